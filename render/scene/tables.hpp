#pragma once
// Tables of records sub-allocated in one store each, with a CPU mirror of the records: the
// scene's tint palettes, terrain sets, origins and water sheets (`StoreTable`), and the
// materials (`Materials`). They write through a `StoreSink` (the `Stores`, or a recording in
// tests) and keep their allocators within what the store can hold on the device.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/assert.hpp"
#include "render/records.hpp"
#include "render/scene/alloc.hpp"
#include "render/scene/store_kinds.hpp"

namespace qm_render::scene {

// A table's CPU copy of its records, as a vector of them that grows by `realloc`: records are
// trivially copyable, so a growth moves no record one by one (as a std::vector of records
// with member initialisers would) and a large block may move by remapping its pages.
template <class T>
class Mirror {
  static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= alignof(std::max_align_t));

 public:
  using value_type = T;
  using size_type = std::size_t;
  using iterator = const T*;
  using const_iterator = const T*;

  Mirror() = default;
  Mirror(const Mirror& other) { append(std::span<const T>(other.begin(), other.end())); }
  Mirror(Mirror&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  Mirror& operator=(Mirror other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }
  ~Mirror() { std::free(data_); }

  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  const T& back() const { return data_[size_ - 1]; }

  friend bool operator==(const Mirror& a, const std::vector<T>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const Mirror& a, const Mirror& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

  void append(std::span<const T> records) {
    if (capacity_ - size_ < records.size()) grow(size_ + records.size());
    if (!records.empty()) std::memcpy(data_ + size_, records.data(), records.size_bytes());
    size_ += records.size();
  }
  // Copies records over those from `first` on, lengthening the mirror with zero records to
  // reach them.
  void put(std::size_t first, std::span<const T> records) {
    const std::size_t end = first + records.size();
    if (size_ < end) {
      if (capacity_ < end) grow(end);
      std::memset(static_cast<void*>(data_ + size_), 0, (end - size_) * sizeof(T));
      size_ = end;
    }
    if (!records.empty()) std::memcpy(data_ + first, records.data(), records.size_bytes());
  }

 private:
  // Out of line: appends inlined in a loop keep no registers for it.
  [[gnu::noinline]] void grow(std::size_t at_least) {
    const std::size_t capacity = std::max(at_least, 2 * capacity_);
    void* grown = std::realloc(data_, capacity * sizeof(T));
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(grown);
    capacity_ = capacity;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Records of one type sub-allocated in one store, with a CPU mirror indexed like the store:
// record i of the mirror is record i of the store. Freed runs keep their old records until
// they are reused.
template <class T>
class StoreTable {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  explicit StoreTable(StoreKind kind) : kind_(kind) { (void)store_info(kind); }

  // Allocates room for the records, sizes the store to the allocator's whole capacity (and at
  // least one record), writes them there and into the mirror. `first` of the allocation is
  // the first record's index. When the store cannot grow that far, nothing changes.
  [[nodiscard, gnu::always_inline]] std::expected<Allocation, StoreError> insert(
      std::span<const T> records, StoreSink& stores) {
    return insert_records(records, stores, 1);
  }
  // Gives a run back for reuse.
  void free(const Allocation& allocation) { allocator_.free(allocation); }
  // Overwrites record `index` of an allocated run, in the store and the mirror.
  [[nodiscard]] std::expected<void, StoreError> rewrite(std::uint32_t index, const T& record,
                                                        StoreSink& stores) {
    const std::uint64_t held = std::max<std::uint64_t>(allocator_.capacity(), 1);
    if (auto grown = stores.reserve(kind_, held * sizeof(T)); !grown) return grown;
    mirror_.put(index, std::span<const T>(&record, 1));
    stores.write_records(kind_, index, std::span<const T>(&record, 1));
    return {};
  }

  const Mirror<T>& mirror() const { return mirror_; }
  // Record `index` of the mirror; an index past it is a programming error.
  const T& record(std::uint32_t index) const {
    QM_ASSERT(index < mirror_.size(), "record {} is past the {} table's {} records", index,
              store_label(kind_), mirror_.size());
    return mirror_[index];
  }
  const RangeAllocator& allocator() const { return allocator_; }
  StoreKind kind() const { return kind_; }

 protected:
  [[gnu::always_inline]] std::expected<Allocation, StoreError> insert_records(
      std::span<const T> records, StoreSink& stores, std::uint64_t min_records);

 private:
  // The one-record append when the store must grow first (or cannot).
  [[gnu::noinline]] std::expected<Allocation, StoreError> insert_one_growing(
      std::uint32_t first_granule, std::uint32_t first, const T& record, StoreSink& stores,
      std::uint64_t records_held);
  // Past the one-record append: allocations that search or grow, and runs of records.
  [[gnu::noinline]] std::expected<Allocation, StoreError> insert_growing(std::span<const T> records,
                                                                         StoreSink& stores,
                                                                         std::uint64_t min_records);

  RangeAllocator allocator_{1};
  Mirror<T> mirror_;
  StoreKind kind_;
};

// The materials of every mesh and instance set, in the `Materials` store. The draw list reads
// the mirror to classify draws.
class Materials : public StoreTable<GpuMaterial> {
 public:
  Materials() : StoreTable(StoreKind::Materials) {}
  // As a table's insert, but the store is sized to the capacity alone (no minimum of one
  // record); `first` becomes the mesh's or instance's `material_base`.
  [[nodiscard]] std::expected<Allocation, StoreError> insert(std::span<const GpuMaterial> records,
                                                             StoreSink& stores) {
    return insert_records(records, stores, 0);
  }
};

// ---------------------------------------------------------------------------------------------

template <class T>
inline std::expected<Allocation, StoreError> StoreTable<T>::insert_records(
    std::span<const T> records, StoreSink& stores, std::uint64_t min_records) {
  if (records.size() == 1) {
    // Tables are mostly filled a record at a time from their one free run: an append takes
    // a counter's bump and a copy into upload memory and the mirror, all inline in the
    // caller's loop. What grows the store is a call of its own: kept here, its registers and
    // frame would be saved and restored around every record.
    if (const auto in_place = allocator_.allocate_in_place(1)) {
      // Kept as its fields and built again to be returned: the optional lies in memory, and
      // a copy of it reads 16 bytes back that were stored in pieces, which waits until every
      // store before it has landed (the record's, on lines no cache holds).
      const std::uint32_t first_granule = in_place->first_granule;
      const std::uint32_t first = in_place->first;
      const std::uint64_t records_held =
          std::max<std::uint64_t>(allocator_.capacity(), min_records);
      if (!stores.holds(kind_, records_held * sizeof(T)))
        return insert_one_growing(first_granule, first, records.front(), stores, records_held);
      stores.write_records(kind_, first, std::span<const T, 1>(records.data(), 1));
      if (first == mirror_.size())
        mirror_.append(std::span<const T, 1>(records.data(), 1));
      else
        mirror_.put(first, records);
      return Allocation{.first_granule = first_granule, .granules = 1, .first = first, .count = 1};
    }
  }
  return insert_growing(records, stores, min_records);
}

template <class T>
std::expected<Allocation, StoreError> StoreTable<T>::insert_one_growing(
    std::uint32_t first_granule, std::uint32_t first, const T& record, StoreSink& stores,
    std::uint64_t records_held) {
  const Allocation taken{.first_granule = first_granule, .granules = 1, .first = first, .count = 1};
  if (auto grown = stores.ensure(kind_, records_held * sizeof(T)); !grown) {
    allocator_.free(taken);
    return std::unexpected(std::move(grown.error()));
  }
  stores.write_records(kind_, first, std::span<const T, 1>(&record, 1));
  mirror_.put(first, std::span<const T, 1>(&record, 1));
  return taken;
}

template <class T>
std::expected<Allocation, StoreError> StoreTable<T>::insert_growing(std::span<const T> records,
                                                                    StoreSink& stores,
                                                                    std::uint64_t min_records) {
  if (records.size() > UINT32_MAX)
    return std::unexpected(stores.refuse(kind_, std::uint64_t{records.size()} * sizeof(T)));
  const auto n = static_cast<std::uint32_t>(records.size());
  Allocation a;
  if (const auto in_place = allocator_.allocate_in_place(n)) {
    a = *in_place;
  } else {
    // The allocator never grows past what the store can hold, so the store's growth below
    // cannot fail once the allocation is made.
    allocator_.set_max_capacity(stores.max_bytes(kind_) / sizeof(T));
    const auto allocated = allocator_.allocate(n);
    if (!allocated) {
      if (allocated.error().past_element_range())
        return std::unexpected(StoreError{allocated.error()});
      return std::unexpected(stores.refuse(kind_, allocated.error().needed * sizeof(T)));
    }
    a = *allocated;
  }
  const std::uint64_t records_held = std::max<std::uint64_t>(allocator_.capacity(), min_records);
  if (auto grown = stores.reserve(kind_, records_held * sizeof(T)); !grown) {
    allocator_.free(a);
    return std::unexpected(std::move(grown.error()));
  }
  if (!records.empty()) {
    stores.write_records(kind_, a.first, records);
    mirror_.put(a.first, records);
  }
  return a;
}

}  // namespace qm_render::scene
