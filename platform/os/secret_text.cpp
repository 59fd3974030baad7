#include "platform/os/secret_text.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace qm_os {

void cleanse(void* data, std::size_t size) {
  if (data != nullptr && size > 0) {
    OPENSSL_cleanse(data, size);
  }
}

bool equal_in_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

SecretText::SecretText(SecretText&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void SecretText::reserve(std::size_t capacity) {
  if (capacity <= capacity_) {
    return;
  }
  // Grown by hand so that the old block is wiped before it goes back to the allocator.
  char* grown = new char[capacity];
  std::size_t size = size_;
  if (size > 0) {
    std::memcpy(grown, data_, size);
  }
  release();
  data_ = grown;
  size_ = size;
  capacity_ = capacity;
}

void SecretText::append(std::string_view text) {
  if (text.empty()) {
    return;
  }
  if (size_ + text.size() > capacity_) {
    reserve(std::max({size_ + text.size(), capacity_ * 2, std::size_t{32}}));
  }
  std::memcpy(data_ + size_, text.data(), text.size());
  size_ += text.size();
}

void SecretText::clear() {
  cleanse(data_, capacity_);
  size_ = 0;
}

void SecretText::release() {
  cleanse(data_, capacity_);
  delete[] data_;
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

}  // namespace qm_os
