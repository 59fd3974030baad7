#include "platform/os/wiped_memory.hpp"

#include <cstring>
#include <limits>
#include <new>

#include "platform/os/secret_text.hpp"

namespace qm_os {

namespace {

// The size sits in front of the block; 16 bytes keep the block as aligned as malloc's.
constexpr std::size_t kHeader = 16;
static_assert(kHeader >= sizeof(std::size_t) && kHeader % alignof(std::max_align_t) == 0);

std::size_t& size_of(void* block) {
  return *reinterpret_cast<std::size_t*>(static_cast<char*>(block) - kHeader);
}

}  // namespace

// Blocks come from operator new, like the rest of the program's, so that whatever watches the
// C++ allocator sees them too.
void* wiped_malloc(std::size_t size) {
  if (size > std::numeric_limits<std::size_t>::max() - kHeader) return nullptr;
  void* raw = ::operator new(kHeader + size, std::nothrow);
  if (raw == nullptr) return nullptr;
  void* block = static_cast<char*>(raw) + kHeader;
  size_of(block) = size;
  return block;
}

void* wiped_calloc(std::size_t count, std::size_t size) {
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
  void* block = wiped_malloc(count * size);
  if (block != nullptr) std::memset(block, 0, count * size);
  return block;
}

void* wiped_realloc(void* block, std::size_t size) {
  if (block == nullptr) return wiped_malloc(size);
  const std::size_t old = size_of(block);
  if (size <= old) {
    // Shrinking in place: the bytes past the new end are no longer the caller's.
    cleanse(static_cast<char*>(block) + size, old - size);
    size_of(block) = size;
    return block;
  }
  void* grown = wiped_malloc(size);
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, block, old);
  wiped_free(block);
  return grown;
}

void wiped_free(void* block) {
  if (block == nullptr) return;
  cleanse(block, size_of(block));
  ::operator delete(static_cast<char*>(block) - kHeader);
}

char* wiped_strdup(const char* text) {
  const std::size_t length = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(wiped_malloc(length));
  if (copy != nullptr) std::memcpy(copy, text, length);
  return copy;
}

}  // namespace qm_os
