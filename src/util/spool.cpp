/*
 * Buffers text in a file with no name in `dir`, then copies it out to a descriptor in pieces of 1
 * << 20 bytes. open_unnamed tries O_TMPFILE first. On a file system without it, open_unnamed makes
 * a file with mkostemp and unlinks it at once. The first error, from opening or writing, goes into
 * failure_. Appends after that do nothing, and copy_to returns that error.
 */
#include "util/spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace zoravel {
namespace {

constexpr std::size_t k_copy_piece = std::size_t{1} << 20;

int open_unnamed(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Only the errors that mean O_TMPFILE is unsupported take the fallback; any other failure
  // returns -1 at once.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  // A file system without unnamed files: a named one, unlinked at once.
  std::string name = (dir / ".zoravel-spool.XXXXXX").string();
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  if (named >= 0) ::unlink(name.c_str());
  return named;
}

}  // namespace

Spool::Spool(const std::filesystem::path& dir) : dir_(dir), fd_(open_unnamed(dir)) {
  if (fd_.get() < 0) fail(errno);
}

std::string Spool::error_text(int err) const {
  return "cannot use a temporary file in " + dir_.string() + ": " + errno_text(err);
}

void Spool::fail(int err) {
  if (!failure_) failure_ = error_text(err);
}

void Spool::append(std::string_view text) {
  if (failure_ || text.empty()) return;
  if (auto written = write_all(fd_.get(), text); !written) {
    fail(written.error());
    return;
  }
  size_ += text.size();
}

tl::expected<void, std::string> Spool::copy_to(int fd) const {
  if (failure_) return tl::unexpected(*failure_);
  std::vector<char> piece(k_copy_piece);
  for (std::uint64_t at = 0; at < size_;) {
    // pread at an explicit offset leaves the file position alone, so copy_to can stay const and
    // can be called again.
    const ssize_t n = ::pread(fd_.get(), piece.data(), piece.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The spool shrank under us, or could not be read back.
      return tl::unexpected(error_text(n < 0 ? errno : EIO));
    }
    if (auto written = write_all(fd, std::string_view(piece.data(), static_cast<std::size_t>(n)));
        !written)
      return tl::unexpected(errno_text(written.error()));
    at += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace zoravel
