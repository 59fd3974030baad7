#pragma once
// Record views: a section's bytes seen in place as a read-only array of fixed-size records.
//
// A record type is a plain struct of 8-, 16- or 32-bit integers and 32-bit floats (or arrays
// of them) with no gaps, so any bit pattern is a valid record. It declares its file size and
// alignment and lists its fields in file order through `fields`; elements are decoded with
// explicit little-endian loads, never by casting file bytes. Scalars (std::uint32_t, float, ...)
// are record types of their own.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "assets/container.hpp"
#include "base/bytes.hpp"

namespace qm_assets {

// Why a view fails.
enum class CastError { Misaligned, PartialRecord };
std::string_view to_text(CastError error);

namespace detail {

template <class T>
concept Scalar = qm::LoadableScalar<T> &&(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4) &&
                 (std::is_integral_v<T> || std::is_same_v<T, float>);

template <class T>
struct ArrayOf : std::false_type {};
template <class T, std::size_t N>
struct ArrayOf<std::array<T, N>> : std::true_type {};

template <class R>
constexpr std::size_t declared_field_bytes();

// A field is a scalar, an array of fields, or a nested record with `fields` of its own.
template <class F>
constexpr std::size_t field_bytes() {
  if constexpr (Scalar<F>) {
    return sizeof(F);
  } else if constexpr (ArrayOf<F>::value) {
    return field_bytes<typename F::value_type>() * std::tuple_size_v<F>;
  } else {
    return declared_field_bytes<F>();
  }
}

template <class F>
void load_field(const std::byte* p, F& out) {
  if constexpr (Scalar<F>) {
    out = qm::load_le<F>(p);
  } else if constexpr (ArrayOf<F>::value) {
    constexpr std::size_t step = field_bytes<typename F::value_type>();
    for (std::size_t i = 0; i < out.size(); ++i) load_field(p + i * step, out[i]);
  } else {
    std::size_t off = 0;
    F::fields(out, [&]<class G>(G& field) {
      load_field(p + off, field);
      off += field_bytes<G>();
    });
  }
}

template <class F>
void store_field(std::byte* p, F& value) {
  if constexpr (Scalar<F>) {
    qm::store_le<F>(p, value);
  } else if constexpr (ArrayOf<F>::value) {
    constexpr std::size_t step = field_bytes<typename F::value_type>();
    for (std::size_t i = 0; i < value.size(); ++i) store_field(p + i * step, value[i]);
  } else {
    std::size_t off = 0;
    F::fields(value, [&]<class G>(G& field) {
      store_field(p + off, field);
      off += field_bytes<G>();
    });
  }
}

// The bytes a struct record's fields add up to; must equal its declared size.
template <class R>
constexpr std::size_t declared_field_bytes() {
  R r{};
  std::size_t total = 0;
  R::fields(r, [&total]<class F>(F&) { total += field_bytes<F>(); });
  return total;
}

}  // namespace detail

// Size, alignment and the decode and encode of one record type.
template <class R>
struct RecordLayout {
  static_assert(detail::declared_field_bytes<R>() == R::kSize,
                "a record's fields must fill its size");
  static constexpr std::size_t size = R::kSize;
  static constexpr std::size_t align = R::kAlign;

  static R load(const std::byte* p) {
    R r{};
    detail::load_field(p, r);
    return r;
  }
  static void store(std::byte* p, const R& value) {
    R copy = value;
    detail::store_field(p, copy);
  }
};

template <detail::Scalar T>
struct RecordLayout<T> {
  static constexpr std::size_t size = sizeof(T);
  static constexpr std::size_t align = sizeof(T);
  static T load(const std::byte* p) { return qm::load_le<T>(p); }
  static void store(std::byte* p, const T& value) { qm::store_le<T>(p, value); }
};

// The byte offset of R's scalar field `member` inside a record as the file holds it.
template <class R, detail::Scalar F>
consteval std::size_t field_offset(F R::*member) {
  R r{};
  std::size_t off = 0, found = R::kSize;
  R::fields(r, [&]<class G>(G& field) {
    if constexpr (std::is_same_v<G, F>) {
      if (&field == &(r.*member)) found = off;
    }
    off += detail::field_bytes<G>();
  });
  return found;
}

// A borrowed read-only array of records; valid while the container it views lives.
template <class R>
class Records {
 public:
  using Layout = RecordLayout<R>;

  Records() = default;
  // Unchecked; use cast_records.
  explicit Records(std::span<const std::byte> bytes) : bytes_(bytes) {}

  std::size_t size() const { return bytes_.size() / Layout::size; }
  bool empty() const { return bytes_.empty(); }
  // Indexing past the end is a caller's bug; the debug build's span checks catch it.
  R operator[](std::size_t i) const {
    return Layout::load(bytes_.subspan(i * Layout::size, Layout::size).data());
  }
  // One scalar field of record i alone: a scan that needs one field of many records would
  // otherwise decode each record whole.
  template <auto Member>
  auto field(std::size_t i) const {
    constexpr std::size_t offset = field_offset(Member);
    static_assert(offset < Layout::size, "the member is no field of the record");
    using F = std::remove_cvref_t<decltype(std::declval<const R&>().*Member)>;
    return qm::load_le<F>(bytes_.subspan(i * Layout::size + offset, sizeof(F)).data());
  }
  // The records' bytes as they stand in the file, for uploads.
  std::span<const std::byte> bytes() const { return bytes_; }

  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = R;
    using difference_type = std::ptrdiff_t;
    using reference = R;
    using pointer = void;
    Iterator() = default;
    Iterator(const std::byte* p) : p_(p) {}
    R operator*() const { return Layout::load(p_); }
    Iterator& operator++() {
      p_ += Layout::size;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iterator&) const = default;

   private:
    const std::byte* p_ = nullptr;
  };
  Iterator begin() const { return Iterator(bytes_.data()); }
  Iterator end() const { return Iterator(bytes_.data() + size() * Layout::size); }

 private:
  std::span<const std::byte> bytes_{};
};

// The two checks of every view, in order: the start is aligned for the record, and the length
// is a whole number of records. Gives the record count.
// Inline, so a record type's constant size and alignment turn the divisions into shifts and
// multiplies: in a parse of a small mesh they were the largest cost.
inline std::expected<std::size_t, CastError> check_records(std::span<const std::byte> bytes,
                                                           std::size_t size, std::size_t align) {
  if (align > 1 && std::bit_cast<std::uintptr_t>(bytes.data()) % align != 0) {
    return std::unexpected(CastError::Misaligned);
  }
  if (bytes.size() % size != 0) return std::unexpected(CastError::PartialRecord);
  return bytes.size() / size;
}

// Views `bytes` as records of R, or fails with "{label}: {reason}".
template <class R>
AssetResult<Records<R>> cast_records(std::span<const std::byte> bytes, std::string_view label) {
  auto checked = check_records(bytes, RecordLayout<R>::size, RecordLayout<R>::align);
  if (!checked)
    return asset_fail(std::string(label) + ": " + std::string(to_text(checked.error())));
  return Records<R>(bytes);
}

// A required record section: "no {} section" when absent, else its view.
template <class R>
AssetResult<Records<R>> section_records(const CookedContainer& container, SectionTag tag,
                                        std::string_view label) {
  auto bytes = container.section(tag);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return cast_records<R>(*bytes, label);
}

// Writes records back to back, little-endian, as the readers expect them.
template <class R>
std::vector<std::byte> encode_records(std::span<const R> records) {
  std::vector<std::byte> out(records.size() * RecordLayout<R>::size);
  for (std::size_t i = 0; i < records.size(); ++i) {
    RecordLayout<R>::store(out.data() + i * RecordLayout<R>::size, records[i]);
  }
  return out;
}

}  // namespace qm_assets
