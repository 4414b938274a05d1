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

}  // namespace zoravel
