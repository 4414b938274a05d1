#include "report/report_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "util/fd_io.h"

namespace zoravel {
namespace {

// Opens (links followed), writes everything and closes; a failed close can be
// the first sign of a failed write.
tl::expected<void, std::string> open_and_write(const std::filesystem::path& path, int mode,
                                               std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | mode, 0666);
  if (fd < 0) return tl::unexpected(errno_text(errno));
  tl::expected<void, std::string> written;
  if (auto all = write_all(fd, text); !all) written = tl::unexpected(errno_text(all.error()));
  if (::close(fd) != 0 && written) written = tl::unexpected(errno_text(errno));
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
  // Written in place: the file keeps its inode, mode, hard links and any open
  // descriptor, and its permissions and its folder's are the system's to check.
  auto written = open_and_write(path, O_TRUNC, content);
  if (!written) return tl::unexpected("cannot write " + path.string() + ": " + written.error());
  return {};
}

tl::expected<void, std::string> append_to_file(const std::filesystem::path& path,
                                               std::string_view text) {
  return open_and_write(path, O_APPEND, text);
}

}  // namespace zoravel
