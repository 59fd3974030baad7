#pragma once
// Text that holds a password, a token or a stored account name. Its storage is its own (never
// a std::string's, whose small-string buffer and reallocations would leave copies behind), it
// cannot be copied by accident, and every byte it ever held is overwritten before release.

#include <cstddef>
#include <string_view>

namespace qm_os {

// Overwrites `size` bytes at `data` in a way the compiler cannot drop.
void cleanse(void* data, std::size_t size);

// Equal length and equal bytes; equal-length texts are compared in full, wherever they differ.
bool equal_in_constant_time(std::string_view a, std::string_view b);

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text) { append(text); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  ~SecretText() { release(); }

  // An explicit copy, for the few places that must keep a second one.
  SecretText clone() const { return SecretText(view()); }

  void reserve(std::size_t capacity);
  void append(std::string_view text);
  void push_back(char c) { append(std::string_view(&c, 1)); }
  // Zeroes the whole storage and forgets the text; the storage is kept for reuse.
  void clear();

  std::string_view view() const { return {data_ == nullptr ? "" : data_, size_}; }
  const char* data() const { return data_ == nullptr ? "" : data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

 private:
  void release();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace qm_os
