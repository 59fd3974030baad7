#pragma once
// Tables of records sub-allocated in one store each, with a CPU mirror of the records: the
// scene's tint palettes, terrain sets, origins and water sheets (`StoreTable`), and the
// materials (`Materials`). They write through a `StoreSink` (the `Stores`, or a recording in
// tests) and keep their allocators within what the store can hold on the device.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <type_traits>
#include <vector>

#include "base/assert.hpp"
#include "render/records.hpp"
#include "render/scene/alloc.hpp"
#include "render/scene/store_kinds.hpp"

namespace qm_render::scene {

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
  [[nodiscard]] std::expected<Allocation, StoreError> insert(std::span<const T> records,
                                                             StoreSink& stores) {
    return insert_records(records, stores, 1);
  }
  // Gives a run back for reuse.
  void free(const Allocation& allocation) { allocator_.free(allocation); }
  // Overwrites record `index` of an allocated run, in the store and the mirror.
  [[nodiscard]] std::expected<void, StoreError> rewrite(std::uint32_t index, const T& record,
                                                        StoreSink& stores) {
    const std::uint64_t held = std::max<std::uint64_t>(allocator_.capacity(), 1);
    if (auto grown = stores.reserve(kind_, held * sizeof(T)); !grown) return grown;
    if (mirror_.size() <= index)
      mirror_.resize(std::size_t{index} + 1, std::bit_cast<T>(std::array<std::byte, sizeof(T)>{}));
    mirror_[index] = record;
    stores.write_records(kind_, index, std::span<const T>(&record, 1));
    return {};
  }

  const std::vector<T>& mirror() const { return mirror_; }
  // Record `index` of the mirror; an index past it is a programming error.
  const T& record(std::uint32_t index) const {
    QM_ASSERT(index < mirror_.size(), "record {} is past the {} table's {} records", index,
              store_label(kind_), mirror_.size());
    return mirror_[index];
  }
  const RangeAllocator& allocator() const { return allocator_; }
  StoreKind kind() const { return kind_; }

 protected:
  std::expected<Allocation, StoreError> insert_records(std::span<const T> records,
                                                       StoreSink& stores,
                                                       std::uint64_t min_records);

 private:
  // Past the one-record append: allocations that search or grow, and runs of records.
  std::expected<Allocation, StoreError> insert_growing(std::span<const T> records,
                                                       StoreSink& stores,
                                                       std::uint64_t min_records);
  // Copies records into the mirror from record `first` on, lengthening it as needed.
  void put(std::uint32_t first, std::span<const T> records);

  RangeAllocator allocator_{1};
  std::vector<T> mirror_;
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
std::expected<Allocation, StoreError> StoreTable<T>::insert_records(std::span<const T> records,
                                                                    StoreSink& stores,
                                                                    std::uint64_t min_records) {
  if (records.size() == 1) {
    // Tables are mostly filled a record at a time from their one free run: an append takes
    // a counter's bump and a copy into upload memory and the mirror, all inline.
    if (const auto in_place = allocator_.allocate_in_place(1)) {
      const std::uint64_t records_held =
          std::max<std::uint64_t>(allocator_.capacity(), min_records);
      if (auto grown = stores.reserve(kind_, records_held * sizeof(T)); !grown) {
        allocator_.free(*in_place);
        return std::unexpected(std::move(grown.error()));
      }
      stores.write_records(kind_, in_place->first, std::span<const T, 1>(records.data(), 1));
      if (in_place->first == mirror_.size() && mirror_.size() < mirror_.capacity())
        mirror_.push_back(records.front());
      else
        put(in_place->first, records);
      return *in_place;
    }
  }
  return insert_growing(records, stores, min_records);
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
    put(a.first, records);
  }
  return a;
}

template <class T>
void StoreTable<T>::put(std::uint32_t first, std::span<const T> records) {
  if (first == mirror_.size()) {
    if (records.size() == 1)
      mirror_.push_back(records.front());
    else
      mirror_.insert(mirror_.end(), records.begin(), records.end());
    return;
  }
  const std::size_t end = std::size_t{first} + records.size();
  if (mirror_.size() < end)
    mirror_.resize(end, std::bit_cast<T>(std::array<std::byte, sizeof(T)>{}));
  std::copy(records.begin(), records.end(), mirror_.begin() + first);
}

}  // namespace qm_render::scene
