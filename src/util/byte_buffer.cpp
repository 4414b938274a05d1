#include "util/byte_buffer.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace zoravel {
namespace {

// Buffers this large are backed by huge pages where the system offers them:
// a 90 MiB file then costs 45 page faults instead of 23,000.
constexpr std::size_t k_huge_page = std::size_t{2} * 1024 * 1024;

void advise(void* address, std::size_t length) {
  if (length >= k_huge_page) (void)::madvise(address, length, MADV_HUGEPAGE);
}

}  // namespace

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

ByteBuffer::~ByteBuffer() { release(); }

void ByteBuffer::release() {
  if (mapped_ > 0) ::munmap(data_, mapped_);
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
}

tl::expected<ByteBuffer, int> ByteBuffer::allocate(std::size_t size) {
  ByteBuffer buffer;
  if (size == 0) return buffer;
  void* address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (address == MAP_FAILED) return tl::unexpected(errno);
  advise(address, size);
  buffer.data_ = static_cast<char*>(address);
  buffer.size_ = size;
  buffer.mapped_ = size;
  return buffer;
}

tl::expected<ByteBuffer, int> ByteBuffer::copy_of(std::string_view bytes) {
  auto buffer = allocate(bytes.size());
  if (buffer && !bytes.empty()) std::memcpy(buffer->data(), bytes.data(), bytes.size());
  return buffer;
}

void ByteBuffer::shrink(std::size_t size) {
  if (size < size_) size_ = size;
}

tl::expected<void, int> ByteBuffer::grow(std::size_t size) {
  if (size <= size_) return {};
  if (size <= mapped_) {
    // Bytes dropped by shrink may still be there; grown bytes read as zero.
    std::memset(data_ + size_, 0, size - size_);
    size_ = size;
    return {};
  }
  if (mapped_ == 0) {
    auto fresh = allocate(size);
    if (!fresh) return tl::unexpected(fresh.error());
    *this = std::move(*fresh);
    return {};
  }
  std::memset(data_ + size_, 0, mapped_ - size_);
  // The pages move to a larger mapping without being copied.
  void* address = ::mremap(data_, mapped_, size, MREMAP_MAYMOVE);
  if (address == MAP_FAILED) return tl::unexpected(errno);
  advise(address, size);
  data_ = static_cast<char*>(address);
  size_ = size;
  mapped_ = size;
  return {};
}

}  // namespace zoravel
