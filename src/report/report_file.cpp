#include "report/report_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>

#include "util/fd_io.h"

namespace zoravel {
namespace {

// Writes and closes; a failed close can be the first sign of a failed write.
tl::expected<void, std::string> write_and_close(int fd, std::string_view text) {
  tl::expected<void, std::string> written;
  if (auto all = write_all(fd, text); !all) written = tl::unexpected(errno_text(all.error()));
  if (::close(fd) != 0 && written) written = tl::unexpected(errno_text(errno));
  return written;
}

std::string random_suffix() {
  std::random_device device;
  std::array<char, 17> text{};
  std::snprintf(text.data(), text.size(), "%08x%08x", device(), device());
  return text.data();
}

// Creates a fresh file beside `path`; the mode follows the umask like any
// file the program creates.
tl::expected<std::pair<int, std::filesystem::path>, std::string> create_temp_beside(
    const std::filesystem::path& path) {
  for (int attempt = 0;; ++attempt) {
    auto temp = path;
    temp.replace_filename("." + path.filename().string() + "." + random_suffix() + ".tmp");
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::pair{fd, temp};
    if (errno != EEXIST || attempt == 8) return tl::unexpected(errno_text(errno));
  }
}

tl::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                             std::string_view content) {
  auto temp = create_temp_beside(path);
  if (!temp) return tl::unexpected(temp.error());
  const auto [fd, temp_path] = *temp;
  auto written = write_and_close(fd, content);
  if (written && ::rename(temp_path.c_str(), path.c_str()) != 0)
    written = tl::unexpected(errno_text(errno));
  if (!written) ::unlink(temp_path.c_str());
  return written;
}

}  // namespace

tl::expected<void, std::string> write_report_file(const std::filesystem::path& path,
                                                  std::string_view content) {
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return tl::unexpected("cannot create " + parent.string() + ": " + ec.message());
  }
  if (auto written = replace_file(path, content); !written) {
    return tl::unexpected("cannot write " + path.string() + ": " + written.error());
  }
  return {};
}

tl::expected<void, std::string> append_to_file(const std::filesystem::path& path,
                                               std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return tl::unexpected(errno_text(errno));
  return write_and_close(fd, text);
}

}  // namespace zoravel
