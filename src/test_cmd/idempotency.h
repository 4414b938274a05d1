#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "config/ci.h"

namespace zoravel {

using Sha256Digest = std::array<unsigned char, 32>;

// Fails only when OpenSSL cannot allocate its context.
tl::expected<Sha256Digest, std::string> sha256_digest(std::string_view bytes);

// 64 lower-case hexadecimal digits, high nibble first.
std::string hex_digest(const Sha256Digest& digest);

// The Idempotency-Key of one upload. Inside a CI job whose run is identified,
// it is derived from the run, the attempt and the upload's inputs, so a rerun
// of the same job attempt is answered with the run it already made; elsewhere
// it is a fresh random UUID. `sha256` is the hex digest of the file. Fails
// only when the system cannot give the random bytes or the memory.
tl::expected<std::string, std::string> idempotency_key(const std::optional<CiInfo>& ci,
                                                       std::string_view sha256,
                                                       const std::vector<std::string>& distros,
                                                       const std::optional<std::string>& name,
                                                       const std::optional<std::string>& command);

}  // namespace zoravel
