#include "report/report_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

#include "util/system_failure.h"
#include "util/text.h"

namespace zoravel {
namespace {

namespace fs = std::filesystem;

ContentWriter writer_of(std::string_view text) {
  return [text](int fd) -> tl::expected<void, std::string> {
    if (auto all = write_all(fd, text); !all) return tl::unexpected(errno_text(all.error()));
    return {};
  };
}

ContentWriter writer_of(const StagedText& staged) {
  return [&staged](int fd) { return staged.copy_to(fd); };
}

// Copies `size` bytes of what a descriptor holds from `offset` on.
tl::expected<void, std::string> copy_file(int from, std::uint64_t offset, std::uint64_t size,
                                          int to) {
  std::array<char, 64 * 1024> piece{};
  for (std::uint64_t at = offset; at < offset + size;) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), offset + size - at));
    const ssize_t n =
        retry_on_signal([&] { return ::pread(from, piece.data(), want, static_cast<off_t>(at)); });
    // Shorter than written means the temporary file was cut under us.
    if (n <= 0) return tl::unexpected(errno_text(n < 0 ? errno : EIO));
    if (auto written = write_all(to, std::string_view(piece.data(), static_cast<std::size_t>(n)));
        !written)
      return tl::unexpected(errno_text(written.error()));
    at += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Writes everything and closes; a failed close can be the first sign of a
// failed write.
tl::expected<void, std::string> write_and_close(UniqueFd fd, const ContentWriter& write) {
  auto written = write(fd.get());
  if (auto closed = fd.close(); !closed && written)
    written = tl::unexpected(errno_text(closed.error()));
  return written;
}

// The system's text, except for the pipe that no one reads, which the
// system calls "No such device or address".
std::string open_failure_text(const fs::path& path, int err) {
  struct stat st {};
  if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
    return "no reader on the pipe";
  return errno_text(err);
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

// Whether the path names what one of our standard streams writes to, whatever
// it is (a pipe, a terminal, a file): a CI runner reads it as the step's log.
bool is_standard_stream(const fs::path& path) {
  struct stat file {};
  return ::stat(path.c_str(), &file) == 0 && standard_stream_writing(file) >= 0;
}

// Created or truncated, links followed. A report that names the file one of
// our standard streams writes to goes through that stream, after what it
// holds: truncating would wipe the lines already written there.
tl::expected<void, std::string> write_in_place(const fs::path& path, const ContentWriter& write) {
  auto fd = open_for_writing(path, O_WRONLY | O_CREAT, 0666);
  if (!fd) return tl::unexpected(open_failure_text(path, fd.error()));
  struct stat st {};
  if (retry_on_signal([&] { return ::fstat(fd->get(), &st); }) == 0 && S_ISREG(st.st_mode)) {
    if (const int stream = standard_stream_writing(st); stream >= 0) return write(stream);
    if (retry_on_signal([&] { return ::ftruncate(fd->get(), 0); }) != 0)
      return tl::unexpected(errno_text(errno));
  }
  return write_and_close(std::move(*fd), write);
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

fs::path folder_of(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

// A fresh file beside `target`, named for it, that will be renamed over it.
struct TempFile {
  fs::path name;
  UniqueFd fd;
};

// Nothing when the folder or the file does not let itself be replaced so
// (nothing is left behind then); `existing` is the target's state when there
// is one: its mode and owner go to the new file.
tl::expected<std::optional<TempFile>, std::string> make_temp_beside(const fs::path& target,
                                                                    const struct stat* existing) {
  const std::string name = target.filename().string();
  TempFile temp;
  for (int attempt = 0; attempt < 100 && temp.fd.get() < 0; ++attempt) {
    temp.name = folder_of(target) / temp_name_for(name);
    // A new report gets 0666 less the umask, as any created file; an
    // existing one's mode is set below.
    temp.fd = UniqueFd(retry_on_signal([&] {
      return ::open(temp.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    existing != nullptr ? 0600 : 0666);
    }));
    if (temp.fd.get() < 0 && errno != EEXIST) {
      if (is_folder_refusal(errno)) return std::nullopt;
      return tl::unexpected(errno_text(errno));
    }
  }
  if (temp.fd.get() < 0) return tl::unexpected(errno_text(EEXIST));
  if (existing != nullptr) {
    struct stat made {};
    // Owner first: a change of owner clears the set-id bits that the mode sets.
    const int fd = temp.fd.get();
    const bool owner_kept =
        retry_on_signal([&] { return ::fstat(fd, &made); }) == 0 &&
        ((made.st_uid == existing->st_uid && made.st_gid == existing->st_gid) ||
         retry_on_signal([&] { return ::fchown(fd, existing->st_uid, existing->st_gid); }) == 0);
    if (!owner_kept ||
        retry_on_signal([&] { return ::fchmod(fd, existing->st_mode & 07777); }) != 0) {
      temp.fd = UniqueFd();
      ::unlink(temp.name.c_str());
      return std::nullopt;
    }
  }
  return temp;
}

enum class Replaced { Done, NotHere };

// Syncs the temporary file and renames it over `target`. `NotHere` when the
// target does not let itself be replaced after all. The caller keeps the
// descriptor, and removes the temporary file unless it was renamed.
tl::expected<Replaced, std::string> rename_over(int fd, const fs::path& temp,
                                                const fs::path& target) {
  // On disk before the name points at it, so a crash cannot leave an empty report.
  if (retry_on_signal([&] { return ::fsync(fd); }) != 0 && errno != EINVAL)
    return tl::unexpected(errno_text(errno));
  if (retry_on_signal([&] { return ::rename(temp.c_str(), target.c_str()); }) != 0) {
    const int err = errno;
    // A file bind-mounted into place, or one in a folder that lets us add
    // files but not replace this one.
    if (err == EBUSY || err == EXDEV || is_folder_refusal(err)) return Replaced::NotHere;
    return tl::unexpected(errno_text(err));
  }
  if (const UniqueFd dir(retry_on_signal(
          [&] { return ::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
      dir.get() >= 0) {
    retry_on_signal([&] { return ::fsync(dir.get()); });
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

// Where a report goes: the file to replace through a temporary file, if any,
// and that file's state when it exists.
struct Destination {
  std::optional<fs::path> replaced;
  std::optional<struct stat> existing;
};

Destination destination_of(const fs::path& path) {
  Destination out;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    out.replaced = replaceable_file(path, st);
    out.existing = st;
  } else if (struct stat link{}; errno == ENOENT && ::lstat(path.c_str(), &link) != 0) {
    // Nothing there, not even a dangling link (which is written through in place).
    out.replaced = path;
  }
  return out;
}

// A whole content, through a temporary file where the destination allows one,
// else in place.
tl::expected<void, std::string> write_report(const fs::path& path, const ContentWriter& write) {
  const Destination dest = destination_of(path);
  if (dest.replaced) {
    auto temp = make_temp_beside(*dest.replaced, dest.existing ? &*dest.existing : nullptr);
    if (!temp) return tl::unexpected(std::move(temp.error()));
    if (*temp) {
      TempFile& made = **temp;
      auto replaced = write(made.fd.get()).and_then([&] {
        return rename_over(made.fd.get(), made.name, *dest.replaced);
      });
      if (replaced && *replaced == Replaced::Done) {
        if (auto closed = made.fd.close(); !closed)
          return tl::unexpected(errno_text(closed.error()));
        return {};
      }
      made.fd = UniqueFd();
      ::unlink(made.name.c_str());
      if (!replaced) return tl::unexpected(std::move(replaced.error()));
    }
  }
  return write_in_place(path, write);
}

tl::expected<void, std::string> create_parent(const fs::path& path) {
  const auto parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return tl::unexpected("cannot create " + parent.string() + ": " + ec.message());
  return {};
}

// An unnamed file in `dir`, gone with its descriptor however the process ends;
// on a file system without them, a named one removed at once.
UniqueFd unnamed_file_in(const fs::path& dir) {
  UniqueFd fd(
      retry_on_signal([&] { return ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); }));
  if (fd.get() >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string name = (dir / temp_name_for("zoravel")).string();
  fd = UniqueFd(retry_on_signal([&] {
    return ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }));
  if (fd.get() >= 0) ::unlink(name.c_str());
  return fd;
}

// Whether the file's last line, before its final line feed, is blank.
bool ends_in_blank_line(std::string_view tail, bool whole_file) {
  if (tail.empty() || tail.back() != '\n') return false;
  tail.remove_suffix(1);
  const auto line_start = tail.find_last_of('\n');
  if (line_start == std::string_view::npos && !whole_file) return false;
  const auto line = line_start == std::string_view::npos ? tail : tail.substr(line_start + 1);
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// What goes before the appended text in a regular file of `size` bytes.
std::string_view separator_before(int fd, off_t size, AppendStart start) {
  constexpr off_t k_tail = 4096;
  std::array<char, k_tail> buf{};
  const off_t from = std::max<off_t>(0, size - k_tail);
  const ssize_t n = retry_on_signal(
      [&] { return ::pread(fd, buf.data(), static_cast<std::size_t>(size - from), from); });
  // Unreadable (a file we may only write): appended as it is.
  if (n <= 0) return {};
  const std::string_view tail(buf.data(), static_cast<std::size_t>(n));
  if (start == AppendStart::OwnLine) return tail.back() == '\n' ? "" : "\n";
  if (ends_in_blank_line(tail, from == 0)) return "";
  return tail.back() == '\n' ? "\n" : "\n\n";
}

tl::expected<void, std::string> append_text(const fs::path& path, AppendStart start,
                                            const SizedContent& content) {
  // Read access only serves to look at the end; a file we may only write is
  // appended to all the same. Anything but a regular file is only written,
  // so that a pipe with no reader is not read by us.
  struct stat before {};
  const bool plain = ::stat(path.c_str(), &before) != 0 || S_ISREG(before.st_mode);
  auto fd = open_for_writing(path, (plain ? O_RDWR : O_WRONLY) | O_APPEND | O_CREAT, 0666);
  if (!fd && plain && fd.error() == EACCES)
    fd = open_for_writing(path, O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (!fd) return tl::unexpected(open_failure_text(path, fd.error()));
  struct stat st {};
  const bool regular =
      retry_on_signal([&] { return ::fstat(fd->get(), &st); }) == 0 && S_ISREG(st.st_mode);
  const std::string_view separator =
      regular && st.st_size > 0 ? separator_before(fd->get(), st.st_size, start) : "";
  const ContentWriter write =
      content(regular ? static_cast<std::uint64_t>(st.st_size) + separator.size() : 0);
  if (!write) return fd->close().map_error(errno_text);
  tl::expected<void, std::string> written = writer_of(separator)(fd->get());
  if (written) written = write(fd->get());
  // A line cut halfway would be read as a value; what was there before stays whole.
  if (!written && regular)
    (void)retry_on_signal([&] { return ::ftruncate(fd->get(), st.st_size); });
  if (auto closed = fd->close(); !closed && written)
    written = tl::unexpected(errno_text(closed.error()));
  return written;
}

}  // namespace

void StagedText::append(std::string_view text) {
  if (failure_ || text.empty()) return;
  if (!in_file()) {
    try {
      memory_.append(text);
    } catch (const std::exception& e) {
      fail(system_failure_text(e));
    }
    return;
  }
  if (auto written = write_all(fd_.get(), text); !written) {
    fail(errno_text(written.error()));
    return;
  }
  size_ += text.size();
}

void StagedText::fail(std::string reason) {
  if (failure_) return;
  failure_ = std::move(reason);
  clear();
}

tl::expected<void, std::string> StagedText::close() {
  if (auto closed = fd_.close(); !closed) return tl::unexpected(errno_text(closed.error()));
  return {};
}

void StagedText::clear() {
  std::string().swap(memory_);
  fd_ = UniqueFd();
  size_ = 0;
}

tl::expected<void, std::string> StagedText::copy_to(int fd) const {
  if (failure_) return tl::unexpected(*failure_);
  if (!in_file()) return writer_of(memory_)(fd);
  return copy_file(fd_.get(), 0, size_, fd);
}

tl::expected<void, std::string> StagedText::copy_range_to(int fd, std::uint64_t offset,
                                                          std::uint64_t length) const {
  if (failure_) return tl::unexpected(*failure_);
  if (!in_file()) return writer_of(std::string_view(memory_).substr(offset, length))(fd);
  return copy_file(fd_.get(), offset, length, fd);
}

void StagedText::use_file_beside(const fs::path& file) {
  if (UniqueFd fd = unnamed_file_in(folder_of(file)); fd.get() >= 0) use_file(std::move(fd));
}

ReportFileWriter::ReportFileWriter(fs::path path) : path_(std::move(path)) {
  if (auto created = create_parent(path_); !created) {
    creation_failure_ = std::move(created.error());
    return;
  }
  const Destination dest = destination_of(path_);
  if (!dest.replaced) return;
  auto temp = make_temp_beside(*dest.replaced, dest.existing ? &*dest.existing : nullptr);
  // Where none can be made now, the end tries again, and then writes in place
  // or says why it cannot.
  if (!temp || !*temp) return;
  replaced_ = *dest.replaced;
  temp_ = std::move((*temp)->name);
  staged_.use_file(std::move((*temp)->fd));
}

ReportFileWriter::~ReportFileWriter() { drop_temp(); }

void ReportFileWriter::drop_temp() {
  if (temp_.empty()) return;
  staged_.clear();
  ::unlink(temp_.c_str());
  temp_.clear();
}

void ReportFileWriter::append(std::string_view text) { staged_.append(text); }

void ReportFileWriter::fail(std::string_view reason) {
  staged_.fail(std::string(reason));
  drop_temp();
}

tl::expected<void, std::string> ReportFileWriter::commit() {
  if (creation_failure_) return tl::unexpected(*creation_failure_);
  const auto failed_with = [this](const std::string& text) {
    drop_temp();
    return tl::unexpected("cannot write " + path_.string() + ": " + text);
  };
  if (staged_.failure()) return failed_with(*staged_.failure());
  if (temp_.empty()) {
    // A report on the log must not give the runner a command from the
    // texts it holds; such a report is always held in memory.
    std::string on_log;
    if (is_standard_stream(path_)) on_log = runner_commands_as_references(staged_.memory());
    const std::string_view content = on_log.empty() ? staged_.memory() : on_log;
    if (auto written = write_report(path_, writer_of(content)); !written)
      return failed_with(written.error());
    return {};
  }
  auto renamed = rename_over(staged_.fd(), temp_, replaced_);
  if (!renamed) return failed_with(renamed.error());
  if (*renamed == Replaced::Done) {
    temp_.clear();
    if (auto closed = staged_.close(); !closed) return failed_with(closed.error());
    return {};
  }
  // Not to be replaced after all: the content is copied into it.
  auto written = write_in_place(path_, writer_of(staged_));
  if (!written) return failed_with(written.error());
  drop_temp();
  return {};
}

tl::expected<void, std::string> write_report_file(const fs::path& path, std::string_view content) {
  if (auto created = create_parent(path); !created) return created;
  if (auto written = write_report(path, writer_of(content)); !written)
    return tl::unexpected("cannot write " + path.string() + ": " + written.error());
  return {};
}

AppendWriter::AppendWriter(fs::path path, AppendStart start)
    : path_(std::move(path)), start_(start) {
  staged_.use_file_beside(path_);
}

tl::expected<void, std::string> AppendWriter::commit() {
  if (staged_.failure()) return tl::unexpected(*staged_.failure());
  return append_text(path_, start_, [this](std::uint64_t) { return writer_of(staged_); });
}

tl::expected<void, std::string> append_sized(const fs::path& path, AppendStart start,
                                             const SizedContent& content) {
  return append_text(path, start, content);
}

tl::expected<void, std::string> append_to_file(const fs::path& path, std::string_view text,
                                               AppendStart start) {
  return append_text(path, start, [text](std::uint64_t) { return writer_of(text); });
}

}  // namespace zoravel
