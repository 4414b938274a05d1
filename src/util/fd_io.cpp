/*
 * Wraps POSIX descriptors in a single owner and builds open, read and write helpers on them,
 * retrying any call that a signal interrupts. open_regular_file opens without blocking and checks
 * the status of that same descriptor. read_regular_file then reads through it up to a byte limit,
 * so the file that was checked is the file that is read. Failures come back as errno values or as
 * a FileReadError kind.
 */
#include "util/fd_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>

namespace zoravel {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

tl::expected<void, int> UniqueFd::close() {
  if (fd_ < 0) return {};
  // std::exchange sets fd_ to -1 before the call, so a failed close leaves nothing for the
  // destructor to close again; EINTR counts as success.
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) return tl::unexpected(errno);
  return {};
}

tl::expected<UniqueFd, int> open_for_writing(const std::filesystem::path& path, int flags,
                                             mode_t mode) {
  UniqueFd fd(retry_on_signal(
      [&] { return ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode); }));
  if (fd.get() < 0) return tl::unexpected(errno);
  struct stat st {};
  if (retry_on_signal([&] { return ::fstat(fd.get(), &st); }) != 0) return tl::unexpected(errno);
  // O_NONBLOCK is cleared only for targets that are not regular files, such as a FIFO that now has
  // a reader or a terminal; a regular file keeps the flags it was opened with.
  if (!S_ISREG(st.st_mode)) {
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
      return tl::unexpected(errno);
  }
  return fd;
}

std::string errno_text(int err) { return std::generic_category().message(err); }

tl::expected<void, int> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = retry_on_signal([&] { return ::write(fd, text.data(), text.size()); });
    if (n < 0) return tl::unexpected(errno);
    // A short write drops only what was written, and the next pass writes the rest.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

tl::expected<std::string, int> read_up_to(int fd, std::size_t limit) {
  std::string data;
  std::array<char, 1 << 16> buf{};
  while (data.size() < limit) {
    // Each read asks for no more than is left under `limit`, so the result never holds more than
    // `limit` bytes; the 64 KiB buffer bounds a single read.
    const std::size_t want = std::min(buf.size(), limit - data.size());
    const ssize_t n = retry_on_signal([&] { return ::read(fd, buf.data(), want); });
    if (n < 0) return tl::unexpected(errno);
    if (n == 0) break;
    data.append(buf.data(), static_cast<std::size_t>(n));
  }
  return data;
}

tl::expected<std::string, int> read_whole_file(const std::filesystem::path& path) {
  // Unlike open_regular_file, this open blocks and checks no file type.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return tl::unexpected(errno);
  return read_up_to(fd.get());
}

tl::expected<RegularFile, FileReadError> open_regular_file(const std::filesystem::path& path) {
  using Kind = FileReadError::Kind;
  RegularFile file{UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC))};
  if (file.fd.get() < 0) return tl::unexpected(FileReadError{Kind::System, errno});
  if (::fstat(file.fd.get(), &file.info) != 0)
    return tl::unexpected(FileReadError{Kind::System, errno});
  // A directory carries EISDIR as its err, while other kinds of file that are not regular carry 0.
  if (S_ISDIR(file.info.st_mode)) return tl::unexpected(FileReadError{Kind::Directory, EISDIR});
  if (!S_ISREG(file.info.st_mode)) return tl::unexpected(FileReadError{Kind::NotRegular, 0});
  return file;
}

tl::expected<std::string, FileReadError> read_regular_file(const std::filesystem::path& path,
                                                           std::size_t max_bytes) {
  auto file = open_regular_file(path);
  if (!file) return tl::unexpected(file.error());
  return read_regular_file(*file, max_bytes);
}

tl::expected<std::string, FileReadError> read_regular_file(const RegularFile& file,
                                                           std::size_t max_bytes) {
  using Kind = FileReadError::Kind;
  // Too large when looked at, or grown by the time it is read: one answer for both.
  if (static_cast<std::uintmax_t>(file.info.st_size) > max_bytes)
    return tl::unexpected(FileReadError{Kind::TooLarge, 0});
  // One byte past the limit is asked for, so a file that grew after fstat shows up: with max_bytes
  // 100 and a file now 150 bytes, 101 bytes come back and the result is TooLarge. At SIZE_MAX the
  // +1 would wrap to 0, so there it is left off.
  auto data = read_up_to(file.fd.get(),
                         max_bytes + (max_bytes < std::numeric_limits<std::size_t>::max() ? 1 : 0));
  if (!data) return tl::unexpected(FileReadError{Kind::System, data.error()});
  if (data->size() > max_bytes) return tl::unexpected(FileReadError{Kind::TooLarge, 0});
  return std::move(*data);
}

}  // namespace zoravel
