#pragma once
// Reading a fuzz input as a stream of small decisions: bytes, numbers and texts, with zeros
// once the input runs out, so every input is a complete script.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm_launcher::fuzzing {

class FuzzBytes {
 public:
  FuzzBytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  bool flag() { return (byte() & 1) != 0; }
  // `count` bytes, little-endian (count at most 8).
  std::uint64_t number(int count) {
    std::uint64_t v = 0;
    for (int i = 0; i < count; ++i) v |= static_cast<std::uint64_t>(byte()) << (8 * i);
    return v;
  }
  // A length byte (at most `max`), then that many bytes as they are.
  std::string text(std::size_t max = 255) {
    const std::size_t n = std::min<std::size_t>(byte(), max);
    const std::size_t take = std::min(n, size_ - std::min(at_, size_));
    std::string out(reinterpret_cast<const char*>(data_ + std::min(at_, size_)), take);
    at_ += take;
    return out;
  }
  // The rest of the input.
  std::string_view rest() {
    const std::size_t from = std::min(at_, size_);
    at_ = size_;
    return {reinterpret_cast<const char*>(data_ + from), size_ - from};
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace qm_launcher::fuzzing
