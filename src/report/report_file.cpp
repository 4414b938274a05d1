#include "report/report_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>

#include "util/fd_io.h"
#include "util/system_failure.h"

namespace zoravel {
namespace {

namespace fs = std::filesystem;

ContentWriter writer_of(std::string_view text) {
  return [text](int fd) -> tl::expected<void, std::string> {
    if (auto all = write_all(fd, text); !all) return tl::unexpected(errno_text(all.error()));
    return {};
  };
}

// A writer that runs short of memory fails this one file as a failed write
// would, so the caller can clean up and go on with the other outputs.
tl::expected<void, std::string> run_writer(const ContentWriter& write, int fd) {
  try {
    return write(fd);
  } catch (const std::exception& e) {
    return tl::unexpected(system_failure_text(e));
  }
}

// Writes everything and closes; a failed close can be the first sign of a
// failed write.
tl::expected<void, std::string> write_and_close(int fd, const ContentWriter& write) {
  auto written = run_writer(write, fd);
  if (::close(fd) != 0 && written) written = tl::unexpected(errno_text(errno));
  return written;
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
tl::expected<void, std::string> write_in_place(const fs::path& path, const ContentWriter& write) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return tl::unexpected(errno_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (const int stream = standard_stream_writing(st); stream >= 0) {
      ::close(fd);
      return run_writer(write, stream);
    }
    if (::ftruncate(fd, 0) != 0) {
      const int err = errno;
      ::close(fd);
      return tl::unexpected(errno_text(err));
    }
  }
  return write_and_close(fd, write);
}

// ".{name}.{six random letters or digits}.tmp", the name cut so that the
// whole stays within the longest file name the system takes.
std::string temp_name_for(std::string_view name) {
  constexpr std::string_view k_letters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  constexpr std::size_t k_random_len = 6;
  constexpr std::size_t k_room = NAME_MAX - (1 + 1 + k_random_len + 4);
  std::array<unsigned char, k_random_len> bytes{};
  if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    // Only uniqueness matters here; the exclusive create catches a clash.
    auto seed = static_cast<std::uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^ ::getpid());
    for (auto& b : bytes) {
      b = static_cast<unsigned char>(seed);
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    }
  }
  std::string out = ".";
  out += name.substr(0, k_room);
  out += '.';
  for (const unsigned char b : bytes) out += k_letters[b % k_letters.size()];
  out += ".tmp";
  return out;
}

bool is_folder_refusal(int err) {
  return err == EACCES || err == EPERM || err == EROFS || err == ENAMETOOLONG;
}

enum class Replaced { Done, NotHere };

// Writes the content to a fresh file beside `target` and renames it over.
// `existing` is the target's state when there is one: its mode and owner go
// to the new file. `NotHere` when the folder or the file does not let itself
// be replaced so; nothing is left behind then.
tl::expected<Replaced, std::string> replace_by_rename(const fs::path& target,
                                                      const struct stat* existing,
                                                      const ContentWriter& write) {
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string name = target.filename().string();
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = dir / temp_name_for(name);
    // A new report gets 0666 less the umask, as any created file; an
    // existing one's mode is set below.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                existing != nullptr ? 0600 : 0666);
    if (fd < 0 && errno != EEXIST) {
      if (is_folder_refusal(errno)) return Replaced::NotHere;
      return tl::unexpected(errno_text(errno));
    }
  }
  if (fd < 0) return tl::unexpected(errno_text(EEXIST));
  const auto drop = [&] {
    ::close(fd);
    ::unlink(temp.c_str());
  };
  if (existing != nullptr) {
    struct stat made {};
    // Owner first: a change of owner clears the set-id bits that the mode sets.
    const bool owner_kept = ::fstat(fd, &made) == 0 &&
                            ((made.st_uid == existing->st_uid && made.st_gid == existing->st_gid) ||
                             ::fchown(fd, existing->st_uid, existing->st_gid) == 0);
    if (!owner_kept || ::fchmod(fd, existing->st_mode & 07777) != 0) {
      drop();
      return Replaced::NotHere;
    }
  }
  if (auto written = run_writer(write, fd); !written) {
    drop();
    return tl::unexpected(std::move(written.error()));
  }
  // On disk before the name points at it, so a crash cannot leave an empty report.
  if (::fsync(fd) != 0 && errno != EINVAL) {
    const int err = errno;
    drop();
    return tl::unexpected(errno_text(err));
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return tl::unexpected(errno_text(err));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    // A file bind-mounted into place, or one in a folder that lets us add
    // files but not replace this one.
    if (err == EBUSY || err == EXDEV || is_folder_refusal(err)) return Replaced::NotHere;
    return tl::unexpected(errno_text(err));
  }
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Replaced::Done;
}

// The file that the path names once symbolic links are followed, when it can
// be replaced: a regular file of one link that we may write and that no
// standard stream of ours writes to. A link's target is replaced and the link
// stays.
std::optional<fs::path> replaceable_file(const fs::path& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || standard_stream_writing(st) >= 0)
    return std::nullopt;
  // A file we may not write is refused, as it would be in place.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return std::nullopt;
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0) return std::nullopt;
  if (!S_ISLNK(link.st_mode)) return path;
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr),
                                                         &std::free);
  if (!real) return std::nullopt;
  return fs::path(real.get());
}

tl::expected<void, std::string> write_report(const fs::path& path, const ContentWriter& write) {
  struct stat st {};
  std::optional<fs::path> target;
  const struct stat* existing = nullptr;
  if (::stat(path.c_str(), &st) == 0) {
    target = replaceable_file(path, st);
    existing = &st;
  } else if (struct stat link{}; errno == ENOENT && ::lstat(path.c_str(), &link) != 0) {
    // Nothing there, not even a dangling link (which is written through in place).
    target = path;
  }
  if (target) {
    auto replaced = replace_by_rename(*target, existing, write);
    if (!replaced) return tl::unexpected(std::move(replaced.error()));
    if (*replaced == Replaced::Done) return {};
  }
  return write_in_place(path, write);
}

}  // namespace

tl::expected<void, std::string> write_report_file(const fs::path& path, std::string_view content) {
  return write_report_file(path, writer_of(content));
}

tl::expected<void, std::string> write_report_file(const fs::path& path,
                                                  const ContentWriter& write) {
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return tl::unexpected("cannot create " + parent.string() + ": " + ec.message());
  }
  auto written = write_report(path, write);
  if (!written) return tl::unexpected("cannot write " + path.string() + ": " + written.error());
  return {};
}

tl::expected<void, std::string> append_to_file(const fs::path& path, std::string_view text) {
  return append_to_file(path, writer_of(text));
}

tl::expected<void, std::string> append_to_file(const fs::path& path, const ContentWriter& write) {
  // Read access only serves to look at the last byte; a file we may only
  // write is appended to all the same.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EACCES)
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return tl::unexpected(errno_text(errno));
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  tl::expected<void, std::string> written;
  if (regular && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') written = writer_of("\n")(fd);
  }
  if (written) written = run_writer(write, fd);
  // A line cut halfway would be read as a value; what was there before stays whole.
  if (!written && regular) (void)::ftruncate(fd, st.st_size);
  if (::close(fd) != 0 && written) written = tl::unexpected(errno_text(errno));
  return written;
}

}  // namespace zoravel
