#pragma once

#include <cstddef>
#include <string_view>

#include <tl/expected.hpp>

namespace zoravel {

// Bytes in an anonymous mapping of their own. Freeing the buffer gives its
// pages straight back to the system, so a large file's memory leaves the
// process with the file instead of staying in the allocator's free lists.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ~ByteBuffer();

  // A buffer of `size` zero bytes; fails with errno.
  static tl::expected<ByteBuffer, int> allocate(std::size_t size);
  static tl::expected<ByteBuffer, int> copy_of(std::string_view bytes);

  char* data() { return data_; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }

  // Keeps the first `size` bytes (no more than there are).
  void shrink(std::size_t size);
  // Makes room for `size` bytes, keeping the ones there; the new ones are zero.
  tl::expected<void, int> grow(std::size_t size);

 private:
  void release();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;
};

}  // namespace zoravel
