#pragma once

#include <sys/stat.h>

#include <cerrno>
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
  // Closes now, for the error a close can be the first to report (a write
  // the file system deferred); fails with errno. An interrupted close has
  // still closed the descriptor on Linux, and is not tried again.
  tl::expected<void, int> close();

 private:
  int fd_ = -1;
};

// Makes a system call again for as long as a signal interrupts it (EINTR),
// so that a signal caught while it blocks fails nothing.
template <typename Call>
auto retry_on_signal(const Call& call) -> decltype(call()) {
  for (;;) {
    const auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// Opens a file to write to (`flags` as open takes them, access mode included;
// `mode` for one it creates) without blocking: a FIFO that no one reads fails at once with
// ENXIO instead of waiting for a reader. A descriptor that is no regular file
// then writes blocking again, so a slow reader is waited for. Fails with errno.
tl::expected<UniqueFd, int> open_for_writing(const std::filesystem::path& path, int flags,
                                             mode_t mode);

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
// The same for a file already opened, from its descriptor's current offset.
tl::expected<std::string, FileReadError> read_regular_file(const RegularFile& file,
                                                           std::size_t max_bytes);

}  // namespace zoravel
