#include "ui/id.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

namespace qm_ui {

namespace {

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct State {
  std::uint64_t v0, v1, v2, v3;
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
};

// Ids are hashed from a few stack bytes; no allocation on the way.
template <std::size_t N>
struct Bytes {
  std::array<std::uint8_t, N> data{};
  std::size_t size = 0;
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) data[size++] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) data[size++] = static_cast<std::uint8_t>(v >> (8 * i));
  }
};

}  // namespace

std::uint64_t siphash13(std::span<const std::uint8_t> bytes, std::uint64_t k0, std::uint64_t k1) {
  State s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
          k1 ^ 0x7465646279746573ull};
  const std::size_t n = bytes.size();
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load64(bytes.data() + i));
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t i = whole; i < n; ++i)
    last |= static_cast<std::uint64_t>(bytes[i]) << (8 * (i - whole));
  s.compress(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

NodeId node_id(NodeId parent, std::string_view key) {
  if (key.size() <= 48) {
    Bytes<64> b;
    b.u64(parent);
    std::memcpy(b.data.data() + b.size, key.data(), key.size());
    b.size += key.size();
    b.data[b.size++] = 0xff;
    return siphash13({b.data.data(), b.size});
  }
  std::vector<std::uint8_t> b(8 + key.size() + 1);
  for (int i = 0; i < 8; ++i)
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(parent >> (8 * i));
  std::memcpy(b.data() + 8, key.data(), key.size());
  b.back() = 0xff;
  return siphash13(b);
}

NodeId node_id_keyed(NodeId parent, std::string_view key, std::uint64_t index) {
  std::vector<std::uint8_t> b(8 + key.size() + 1 + 8);
  for (int i = 0; i < 8; ++i) {
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(parent >> (8 * i));
    b[9 + key.size() + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(index >> (8 * i));
  }
  std::memcpy(b.data() + 8, key.data(), key.size());
  b[8 + key.size()] = 0xff;
  return siphash13(b);
}

NodeId node_id_indexed(NodeId parent, std::uint64_t index) {
  Bytes<16> b;
  b.u64(parent);
  b.u64(index);
  return siphash13({b.data.data(), b.size});
}

NodeId node_id_u32(NodeId parent, std::uint32_t value) {
  Bytes<12> b;
  b.u64(parent);
  b.u32(value);
  return siphash13({b.data.data(), b.size});
}

}  // namespace qm_ui
