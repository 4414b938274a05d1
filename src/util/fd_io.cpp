#include "util/fd_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <system_error>

namespace zoravel {

std::string errno_text(int err) { return std::generic_category().message(err); }

tl::expected<void, int> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

tl::expected<std::string, int> read_up_to(int fd, std::size_t limit) {
  std::string data;
  std::array<char, 1 << 16> buf{};
  while (data.size() < limit) {
    const std::size_t want = std::min(buf.size(), limit - data.size());
    const ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(errno);
    }
    if (n == 0) break;
    data.append(buf.data(), static_cast<std::size_t>(n));
  }
  return data;
}

tl::expected<std::string, int> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(errno);
  auto data = read_up_to(fd);
  ::close(fd);
  return data;
}

tl::expected<std::string, FileReadError> read_regular_file(const std::filesystem::path& path,
                                                           std::size_t max_bytes) {
  using Kind = FileReadError::Kind;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(FileReadError{Kind::System, errno});
  struct stat st {};
  tl::expected<std::string, FileReadError> result;
  if (::fstat(fd, &st) != 0) {
    result = tl::unexpected(FileReadError{Kind::System, errno});
  } else if (S_ISDIR(st.st_mode)) {
    result = tl::unexpected(FileReadError{Kind::System, EISDIR});
  } else if (!S_ISREG(st.st_mode)) {
    result = tl::unexpected(FileReadError{Kind::NotRegular, 0});
    // Too large when looked at, or grown by the time it is read: one answer for both.
    // NOLINTNEXTLINE(bugprone-branch-clone)
  } else if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    result = tl::unexpected(FileReadError{Kind::TooLarge, 0});
  } else if (auto data = read_up_to(
                 fd, max_bytes + (max_bytes < std::numeric_limits<std::size_t>::max() ? 1 : 0));
             !data) {
    result = tl::unexpected(FileReadError{Kind::System, data.error()});
  } else if (data->size() > max_bytes) {
    // Grew after the size was looked at.
    result = tl::unexpected(FileReadError{Kind::TooLarge, 0});
  } else {
    result = std::move(*data);
  }
  ::close(fd);
  return result;
}

}  // namespace zoravel
