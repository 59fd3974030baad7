#pragma once
// Little-endian loads from byte buffers. File bytes are never reinterpret_cast to records:
// each field is copied out explicitly, which is defined for any alignment.

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

namespace qm {

template <class T>
concept LoadableScalar = std::is_arithmetic_v<T> && !std::same_as<T, bool>;

// Reads a T stored little-endian at `p`. The caller has checked that sizeof(T) bytes exist.
template <LoadableScalar T>
inline T load_le(const std::byte* p) {
  if constexpr (std::is_floating_point_v<T>) {
    using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    static_assert(sizeof(T) == sizeof(Bits));
    return std::bit_cast<T>(load_le<Bits>(p));
  } else {
    T value;
    std::memcpy(&value, p, sizeof(T));
    if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
      value = std::byteswap(value);
    }
    return value;
  }
}

template <LoadableScalar T>
inline T load_le(const std::uint8_t* p) {
  return load_le<T>(reinterpret_cast<const std::byte*>(p));
}

// Bounds-checked form: none when [offset, offset + sizeof(T)) does not lie inside `bytes`.
template <LoadableScalar T>
inline std::optional<T> load_le(std::span<const std::byte> bytes, std::size_t offset) {
  if (sizeof(T) > bytes.size() || offset > bytes.size() - sizeof(T)) {
    return std::nullopt;
  }
  return load_le<T>(bytes.data() + offset);
}

// True when [offset, offset + len) lies inside a buffer of `size` bytes, without overflow.
constexpr bool range_fits(std::uint64_t offset, std::uint64_t len, std::uint64_t size) {
  return len <= size && offset <= size - len;
}

// Writes a T little-endian at `p` (for writers of our own formats and test fixtures).
template <LoadableScalar T>
inline void store_le(std::byte* p, T value) {
  if constexpr (std::is_floating_point_v<T>) {
    using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    store_le<Bits>(p, std::bit_cast<Bits>(value));
  } else {
    if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
      value = std::byteswap(value);
    }
    std::memcpy(p, &value, sizeof(T));
  }
}

}  // namespace qm
