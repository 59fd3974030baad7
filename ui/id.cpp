#include "ui/id.hpp"

#include <bit>
#include <cstring>

namespace qm_ui {

namespace {

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

struct State {
  std::uint64_t v0, v1, v2, v3;
  State(std::uint64_t k0, std::uint64_t k1)
      : v0(k0 ^ 0x736f6d6570736575ull),
        v1(k1 ^ 0x646f72616e646f6dull),
        v2(k0 ^ 0x6c7967656e657261ull),
        v3(k1 ^ 0x7465646279746573ull) {}
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // `last` holds the final partial word with the length byte on top.
  std::uint64_t finish(std::uint64_t last) {
    compress(last);
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

// Ids are hashed as their bytes arrive, a word at a time: no buffer and no allocation.
class Stream {
 public:
  void u64(std::uint64_t v) {
    const unsigned r = 8 * (n_ % 8);
    n_ += 8;
    if (r == 0) {
      s_.compress(v);
      return;
    }
    s_.compress(tail_ | v << r);
    tail_ = v >> (64 - r);
  }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void byte(std::uint8_t b) {
    tail_ |= std::uint64_t{b} << (8 * (n_ % 8));
    if (++n_ % 8 == 0) {
      s_.compress(tail_);
      tail_ = 0;
    }
  }
  void bytes(std::string_view text) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    std::size_t left = text.size();
    while (left > 0 && n_ % 8 != 0) {
      byte(*p++);
      --left;
    }
    for (; left >= 8; left -= 8, p += 8) {
      s_.compress(load64(p));
      n_ += 8;
    }
    // Fewer than eight bytes left, and the stream at a word's start: they are the whole tail.
    for (std::size_t i = 0; i < left; ++i) tail_ |= std::uint64_t{p[i]} << (8 * i);
    n_ += left;
  }
  std::uint64_t finish() { return s_.finish(tail_ | static_cast<std::uint64_t>(n_ & 0xff) << 56); }

 private:
  State s_{0, 0};
  std::uint64_t tail_ = 0;  // the bytes past the last whole word
  std::size_t n_ = 0;
};

}  // namespace

std::uint64_t siphash13(std::span<const std::uint8_t> bytes, std::uint64_t k0, std::uint64_t k1) {
  State s(k0, k1);
  const std::size_t n = bytes.size();
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load64(bytes.data() + i));
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t i = whole; i < n; ++i)
    last |= static_cast<std::uint64_t>(bytes[i]) << (8 * (i - whole));
  return s.finish(last);
}

NodeId node_id(NodeId parent, std::string_view key) {
  Stream h;
  h.u64(parent);
  h.bytes(key);
  h.byte(0xff);
  return h.finish();
}

NodeId node_id_keyed(NodeId parent, std::string_view key, std::uint64_t index) {
  Stream h;
  h.u64(parent);
  h.bytes(key);
  h.byte(0xff);
  h.u64(index);
  return h.finish();
}

NodeId node_id_indexed(NodeId parent, std::uint64_t index) {
  Stream h;
  h.u64(parent);
  h.u64(index);
  return h.finish();
}

NodeId node_id_u32(NodeId parent, std::uint32_t value) {
  Stream h;
  h.u64(parent);
  h.u32(value);
  return h.finish();
}

}  // namespace qm_ui
