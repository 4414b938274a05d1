#include "test_cmd/package_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include <openssl/evp.h>

#include "util/fd_io.h"
#include "util/text.h"

namespace zoravel {
namespace {

// Small enough that each piece is still in cache when it is hashed.
constexpr std::size_t k_piece = 256 * 1024;

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// One read that resumes after signals; 0 at the end of the file.
ssize_t read_some(int fd, char* into, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, into, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

std::optional<std::string> size_problem(const std::string& shown, std::uint64_t size,
                                        std::uint64_t limit) {
  if (size == 0) return shown + " is empty";
  if (size > limit) {
    return shown + " is " + std::to_string(size) + " bytes, over the upload limit of " +
           std::to_string(limit) + " bytes";
  }
  return std::nullopt;
}

tl::expected<PackageContent, std::string> read_package(const std::filesystem::path& path,
                                                       std::uint64_t limit) {
  const std::string shown = lossy_utf8(path.string());
  auto cannot_read = [&shown](const std::string& why) {
    return tl::unexpected("cannot read " + shown + ": " + why);
  };
  // Non-blocking, so a FIFO put in the file's place cannot hold the open.
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return cannot_read(errno_text(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return cannot_read(errno_text(errno));
  if (!S_ISREG(info.st_mode)) return cannot_read("not a regular file");
  std::uint64_t expected = static_cast<std::uint64_t>(info.st_size);
  if (auto problem = size_problem(shown, expected, limit)) return tl::unexpected(*problem);

  auto buffer = ByteBuffer::allocate(expected);
  if (!buffer) return cannot_read(errno_text(buffer.error()));
  const std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
    return cannot_read("cannot start SHA-256");

  std::size_t total = 0;
  for (;;) {
    while (total < expected) {
      const std::size_t want = std::min<std::size_t>(k_piece, expected - total);
      const ssize_t n = read_some(fd.get(), buffer->data() + total, want);
      if (n < 0) return cannot_read(errno_text(errno));
      if (n == 0) break;
      EVP_DigestUpdate(digest.get(), buffer->data() + total, static_cast<std::size_t>(n));
      total += static_cast<std::size_t>(n);
    }
    if (total < expected) {
      buffer->shrink(total);  // cut short since the check: what is there now is sent
      break;
    }
    // One byte past the size seen tells whether the file has grown meanwhile.
    char probe = 0;
    const ssize_t n = read_some(fd.get(), &probe, 1);
    if (n < 0) return cannot_read(errno_text(errno));
    if (n == 0) break;
    if (::fstat(fd.get(), &info) != 0) return cannot_read(errno_text(errno));
    const std::uint64_t now = std::max<std::uint64_t>(static_cast<std::uint64_t>(info.st_size),
                                                      static_cast<std::uint64_t>(total) + 1);
    if (auto problem = size_problem(shown, now, limit)) return tl::unexpected(*problem);
    if (auto grown = buffer->grow(now); !grown) return cannot_read(errno_text(grown.error()));
    buffer->data()[total] = probe;
    EVP_DigestUpdate(digest.get(), &probe, 1);
    ++total;
    expected = now;
  }
  if (total == 0) return tl::unexpected(shown + " is empty");

  PackageContent content;
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(digest.get(), content.sha256.data(), &length) != 1 ||
      length != content.sha256.size())
    return cannot_read("cannot finish SHA-256");
  content.bytes = std::make_shared<const ByteBuffer>(std::move(*buffer));
  return content;
}

}  // namespace zoravel
