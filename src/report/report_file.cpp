#include "report/report_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "util/fd_io.h"

namespace zoravel {
namespace {

// Writes everything and closes; a failed close can be the first sign of a
// failed write.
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

// The standard stream (1 or 2) that already writes to this regular file, as
// in `--report-json /dev/stdout >> log`, or -1.
int standard_stream_writing(const struct stat& file) {
  for (const int stream : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat st {};
    if (::fstat(stream, &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino)
      return stream;
  }
  return -1;
}

// Created or truncated, links followed. A report that names the file one of
// our standard streams writes to goes through that stream, after what it
// holds: truncating would wipe the lines already written there.
tl::expected<void, std::string> write_in_place(const std::filesystem::path& path,
                                               std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return tl::unexpected(errno_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (const int stream = standard_stream_writing(st); stream >= 0) {
      ::close(fd);
      if (auto all = write_all(stream, text); !all) return tl::unexpected(errno_text(all.error()));
      return {};
    }
    if (::ftruncate(fd, 0) != 0) {
      const int err = errno;
      ::close(fd);
      return tl::unexpected(errno_text(err));
    }
  }
  return write_and_close(fd, text);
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
  auto written = write_in_place(path, content);
  if (!written) return tl::unexpected("cannot write " + path.string() + ": " + written.error());
  return {};
}

tl::expected<void, std::string> append_to_file(const std::filesystem::path& path,
                                               std::string_view text) {
  return open_and_write(path, O_APPEND, text);
}

}  // namespace zoravel
