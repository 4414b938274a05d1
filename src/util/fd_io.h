#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace zoravel {

// A descriptor with one owner, closed when the owner goes; -1 holds none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// The system's text for an errno value, e.g. "No such file or directory".
std::string errno_text(int err);

// Writes everything, resuming after short writes and signals; fails with errno.
tl::expected<void, int> write_all(int fd, std::string_view text);

// Reads until end of input or `limit` bytes, whichever comes first; fails with errno.
tl::expected<std::string, int> read_up_to(
    int fd, std::size_t limit = std::numeric_limits<std::size_t>::max());

// Reads a whole file (links followed); fails with errno, ENOENT for a missing file.
tl::expected<std::string, int> read_whole_file(const std::filesystem::path& path);

// Why `open_regular_file` or `read_regular_file` gave up.
struct FileReadError {
  enum class Kind { System, Directory, NotRegular, TooLarge };
  Kind kind = Kind::System;
  int err = 0;  // errno, for System (ENOENT for a missing file)
};

// A regular file open for reading, with the status of that descriptor.
struct RegularFile {
  UniqueFd fd;
  struct stat info {};
};

// Opens a regular file (links followed) for reading. It is opened without
// blocking, so a FIFO or a device in its place fails at once instead of
// hanging or reading without end; what is checked is what will be read.
tl::expected<RegularFile, FileReadError> open_regular_file(const std::filesystem::path& path);

// Reads a regular file (`open_regular_file`) of at most `max_bytes`.
tl::expected<std::string, FileReadError> read_regular_file(const std::filesystem::path& path,
                                                           std::size_t max_bytes);

}  // namespace zoravel
