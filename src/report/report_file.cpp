#include "report/report_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

tl::expected<void, std::string> open_and_write(const std::filesystem::path& path, int mode,
                                               std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | mode, 0666);
  if (fd < 0) return tl::unexpected(errno_text(errno));
  return write_and_close(fd, text);
}

// Writes beside the file and renames over it, so a failed write never leaves
// half a report where a whole one was; the old file's mode is kept.
tl::expected<void, std::string> replace_regular_file(const std::filesystem::path& target,
                                                     mode_t mode, std::string_view text) {
  std::string temp =
      (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return tl::unexpected(errno_text(errno));
  tl::expected<void, std::string> written;
  if (::fchmod(fd, mode & 07777) != 0) {
    written = tl::unexpected(errno_text(errno));
    ::close(fd);
  } else {
    written = write_and_close(fd, text);
  }
  if (written && ::rename(temp.c_str(), target.c_str()) != 0)
    written = tl::unexpected(errno_text(errno));
  if (!written) ::unlink(temp.c_str());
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
  // An existing regular file (also behind links) is replaced whole; a new
  // file, a pipe or a device such as /dev/stdout is written in place.
  std::error_code ec;
  const auto target = std::filesystem::canonical(path, ec);
  struct stat st {};
  auto written = (!ec && ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                     ? replace_regular_file(target, st.st_mode, content)
                     : open_and_write(path, O_TRUNC, content);
  if (!written) return tl::unexpected("cannot write " + path.string() + ": " + written.error());
  return {};
}

tl::expected<void, std::string> append_to_file(const std::filesystem::path& path,
                                               std::string_view text) {
  return open_and_write(path, O_APPEND, text);
}

}  // namespace zoravel
