#include "util/fd_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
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

}  // namespace zoravel
