#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace zoravel {

// The system's text for an errno value, e.g. "No such file or directory".
std::string errno_text(int err);

// Writes everything, resuming after short writes and signals; fails with errno.
tl::expected<void, int> write_all(int fd, std::string_view text);

// Reads until end of input or `limit` bytes, whichever comes first; fails with errno.
tl::expected<std::string, int> read_up_to(
    int fd, std::size_t limit = std::numeric_limits<std::size_t>::max());

// Reads a whole file (links followed); fails with errno, ENOENT for a missing file.
tl::expected<std::string, int> read_whole_file(const std::filesystem::path& path);

// Why `read_regular_file` gave up.
struct FileReadError {
  enum class Kind { System, NotRegular, TooLarge };
  Kind kind = Kind::System;
  int err = 0;  // errno, for System (ENOENT for a missing file)
};

// Reads a regular file (links followed) of at most `max_bytes` through one
// descriptor. It is opened without blocking, so a FIFO or a device in its
// place fails at once instead of hanging or reading without end.
tl::expected<std::string, FileReadError> read_regular_file(const std::filesystem::path& path,
                                                           std::size_t max_bytes);

}  // namespace zoravel
