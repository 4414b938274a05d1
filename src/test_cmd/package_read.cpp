#include "test_cmd/package_read.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include <openssl/evp.h>

#include "util/fd_io.h"
#include "util/text.h"

namespace zoravel {
namespace {

// Read and hashed on one thread: small enough to stay in the core's cache.
constexpr std::size_t k_piece = std::size_t{256} * 1024;
// Read on one thread and hashed on another: pieces large enough that handing
// them over costs few wake-ups, and a lead small enough for the shared cache.
constexpr std::size_t k_handoff = std::size_t{1024} * 1024;
constexpr std::uint64_t k_lead = 4 * k_handoff;
// Below this a second thread costs more than it saves.
constexpr std::size_t k_threaded_from = std::size_t{4} * 1024 * 1024;
constexpr std::uint64_t k_done = 1ULL << 63;

struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// One read that resumes after signals; 0 at the end of the file.
ssize_t read_some(int fd, char* into, std::size_t size) {
  return retry_on_signal([&] { return ::read(fd, into, size); });
}

// What the reader and the hash tell each other, in bytes from the start.
struct Progress {
  std::atomic<std::uint64_t> filled{0};  // read so far; k_done is added at the end
  std::atomic<std::uint64_t> hashed{0};
  int error = 0;  // errno of a failed read, set before k_done
};

void fill(int fd, char* into, std::size_t size, Progress& progress) {
  std::uint64_t total = 0;
  while (total < size) {
    for (auto h = progress.hashed.load(std::memory_order_acquire); total - h >= k_lead;
         h = progress.hashed.load(std::memory_order_acquire))
      progress.hashed.wait(h, std::memory_order_acquire);
    const ssize_t n = read_some(fd, into + total, std::min<std::uint64_t>(k_handoff, size - total));
    if (n < 0) progress.error = errno;
    if (n <= 0) break;
    total += static_cast<std::uint64_t>(n);
    progress.filled.store(total, std::memory_order_release);
    progress.filled.notify_one();
  }
  progress.filled.store(total | k_done, std::memory_order_release);
  progress.filled.notify_one();
}

void hash_behind(const char* data, Progress& progress, EVP_MD_CTX* digest) {
  std::uint64_t hashed = 0;
  for (;;) {
    const auto state = progress.filled.load(std::memory_order_acquire);
    const auto filled = state & ~k_done;
    if (filled > hashed) {
      const auto upto = std::min<std::uint64_t>(filled, hashed + k_handoff);
      EVP_DigestUpdate(digest, data + hashed, upto - hashed);
      hashed = upto;
      progress.hashed.store(hashed, std::memory_order_release);
      progress.hashed.notify_one();
    } else if (state & k_done) {
      return;
    } else {
      progress.filled.wait(state, std::memory_order_acquire);
    }
  }
}

// Reads up to `size` bytes (fewer at the end of the file) and hashes them,
// piece by piece. A large file is read on a thread of its own while this one
// hashes close behind, so the copy and the page faults do not wait for the hash.
tl::expected<std::size_t, int> read_and_hash(int fd, char* into, std::size_t size,
                                             EVP_MD_CTX* digest) {
  if (size >= k_threaded_from) {
    Progress progress;
    try {
      std::thread reader([&] { fill(fd, into, size, progress); });
      hash_behind(into, progress, digest);
      reader.join();
      if (progress.error != 0) return tl::unexpected(progress.error);
      return static_cast<std::size_t>(progress.filled.load() & ~k_done);
    } catch (const std::system_error&) {
      // No thread to be had: nothing was read, so this one does it all.
    }
  }
  std::size_t total = 0;
  while (total < size) {
    const ssize_t n = read_some(fd, into + total, std::min(k_piece, size - total));
    if (n < 0) return tl::unexpected(errno);
    if (n == 0) break;
    EVP_DigestUpdate(digest, into + total, static_cast<std::size_t>(n));
    total += static_cast<std::size_t>(n);
  }
  return total;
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

tl::expected<PackageContent, PackageReadError> read_package(const std::filesystem::path& path,
                                                            std::uint64_t limit) {
  const std::string shown = lossy_utf8(path.string());
  auto unfit = [](std::string message) {
    return tl::unexpected(PackageReadError{std::move(message), false});
  };
  auto cannot_read = [&shown](const std::string& why) {
    return tl::unexpected(PackageReadError{"cannot read " + shown + ": " + why, false});
  };
  // Out of descriptors or memory is the system's shortage, not the file's fault.
  auto cannot_read_errno = [&shown](int err) {
    const bool refused = err == EMFILE || err == ENFILE || err == ENOMEM;
    return tl::unexpected(
        PackageReadError{"cannot read " + shown + ": " + errno_text(err), refused});
  };
  auto file = open_regular_file(path);
  if (!file) {
    if (file.error().kind == FileReadError::Kind::System)
      return cannot_read_errno(file.error().err);
    return cannot_read("not a regular file");
  }
  const UniqueFd& fd = file->fd;
  struct stat& info = file->info;
  std::uint64_t expected = static_cast<std::uint64_t>(info.st_size);
  if (auto problem = size_problem(shown, expected, limit)) return unfit(std::move(*problem));

  auto buffer = ByteBuffer::allocate(expected);
  if (!buffer) return cannot_read_errno(buffer.error());
  const std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
    return cannot_read("cannot start SHA-256");

  std::size_t total = 0;
  for (;;) {
    const auto got =
        read_and_hash(fd.get(), buffer->data() + total, expected - total, digest.get());
    if (!got) return cannot_read_errno(got.error());
    total += *got;
    if (total < expected) {
      buffer->shrink(total);  // cut short since the check: what is there now is sent
      break;
    }
    // One byte past the size seen tells whether the file has grown meanwhile.
    char probe = 0;
    const ssize_t n = read_some(fd.get(), &probe, 1);
    if (n < 0) return cannot_read_errno(errno);
    if (n == 0) break;
    if (::fstat(fd.get(), &info) != 0) return cannot_read_errno(errno);
    const std::uint64_t now = std::max<std::uint64_t>(static_cast<std::uint64_t>(info.st_size),
                                                      static_cast<std::uint64_t>(total) + 1);
    if (auto problem = size_problem(shown, now, limit)) return unfit(std::move(*problem));
    if (auto grown = buffer->grow(now); !grown) return cannot_read_errno(grown.error());
    buffer->data()[total] = probe;
    EVP_DigestUpdate(digest.get(), &probe, 1);
    ++total;
    expected = now;
  }
  if (total == 0) return unfit(shown + " is empty");

  PackageContent content;
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(digest.get(), content.sha256.data(), &length) != 1 ||
      length != content.sha256.size())
    return cannot_read("cannot finish SHA-256");
  content.bytes = std::make_shared<const ByteBuffer>(std::move(*buffer));
  return content;
}

}  // namespace zoravel
