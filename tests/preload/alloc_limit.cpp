// Loaded into a program under test with LD_PRELOAD: every allocation of
// ZORAVEL_TEST_ALLOC_LIMIT bytes or more fails as when the system has no
// memory left, and smaller ones go to the C library's own allocator. Tests
// use it to show what a program does when one large block is refused.

#include <cerrno>
#include <cstddef>
#include <cstdlib>

// The C library's own allocator under the names it exports for this use.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* old, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace {

// Read at the first allocation; 0 (unset) refuses nothing. getenv and
// strtoull allocate nothing, so this cannot recurse.
std::size_t limit() {
  static const std::size_t value = [] {
    const char* text = std::getenv("ZORAVEL_TEST_ALLOC_LIMIT");
    return text ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : std::size_t{0};
  }();
  return value;
}

bool refused(std::size_t size) {
  const std::size_t at = limit();
  if (at == 0 || size < at) return false;
  errno = ENOMEM;
  return true;
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) { return refused(size) ? nullptr : __libc_malloc(size); }

void* calloc(std::size_t count, std::size_t size) {
  const std::size_t total = count * size;
  if (size != 0 && total / size != count) {
    errno = ENOMEM;
    return nullptr;
  }
  return refused(total) ? nullptr : __libc_calloc(count, size);
}

void* realloc(void* old, std::size_t size) {
  return refused(size) ? nullptr : __libc_realloc(old, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  return refused(size) ? nullptr : __libc_memalign(alignment, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
  return refused(size) ? nullptr : __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  if (refused(size)) return ENOMEM;
  void* block = __libc_memalign(alignment, size);
  if (!block) return ENOMEM;
  *out = block;
  return 0;
}

}  // extern "C"
