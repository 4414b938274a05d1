#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "test_cmd/idempotency.h"
#include "util/byte_buffer.h"

namespace zoravel {

// One package file as it is uploaded, with the SHA-256 of exactly these bytes.
struct PackageContent {
  std::shared_ptr<const ByteBuffer> bytes;
  Sha256Digest sha256{};
};

// Why a file of `size` bytes cannot be uploaded under `limit`, if it cannot:
// "{shown} is empty" or "{shown} is {size} bytes, over the upload limit of {limit} bytes".
std::optional<std::string> size_problem(const std::string& shown, std::uint64_t size,
                                        std::uint64_t limit);

// Why a package was not read, in a whole message ("cannot read {}: {}").
// `refused`: the system had no descriptor or memory to give, which says
// nothing of the file and may well pass on another run.
struct PackageReadError {
  std::string message;
  bool refused = false;
};

// Reads a package from one descriptor into a buffer of its size, hashing each
// piece as it arrives. Only a regular file is read, and never more than
// `limit` + 1 bytes: a file that changed since it was checked is held to the
// same rules again.
tl::expected<PackageContent, PackageReadError> read_package(const std::filesystem::path& path,
                                                            std::uint64_t limit);

}  // namespace zoravel
