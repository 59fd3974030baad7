#pragma once
// The scene's GPU data: the 28 stores (`Stores`), a growable buffer outside them
// (`GrowBuffer`), and the tables that sub-allocate records in one store and keep a CPU mirror
// of them (`StoreTable`, `Materials`).
//
// Stores only grow. A growth replaces the buffer and copies the old contents on the queue,
// after every write queued before it, so callers never upload again; whoever keeps a bind
// group over stores rebuilds it when `growths()` changes. A store never grows past what the
// device allows (the buffer size limit, and the storage binding size for the stores bound as
// storage): a request above that is refused with a `StoreError`, and the store keeps its
// buffer and contents.
//
// Writes are combined: a write that continues the last one to the same store joins it, and
// the combined bytes become one queue write at the next `flush` (or before the store grows).
// Loading a scene writes records one at a time, and a queue write each would cost far more
// than the bytes. Call `flush` before submitting work that reads the stores.

#include <array>
#include <bit>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "base/assert.hpp"
#include "platform/gpu/gpu.hpp"
#include "render/records.hpp"
#include "render/scene/alloc.hpp"
#include "render/scene/store_kinds.hpp"

namespace qm_render::scene {

StoreLimits store_limits(const qm_gpu::Limits& limits);

class Stores {
 public:
  // The 28 buffers, 256 bytes each, growing within the device's own limits.
  Stores(qm_gpu::Device device, qm_gpu::Queue queue);
  // The same within `limits` (tests reach the limit rules with small sizes).
  Stores(qm_gpu::Device device, qm_gpu::Queue queue, StoreLimits limits);

  // Makes the store at least `bytes` long. A request past the device's limit is refused
  // (logged as an ERROR once per store) and changes nothing.
  [[nodiscard]] std::expected<void, StoreError> ensure(StoreKind kind, std::uint64_t bytes);
  // Writes `bytes` at `offset`, which must lie inside the store (`ensure` first). The bytes
  // reach the queue at the next `flush` at the latest.
  void write(StoreKind kind, std::uint64_t offset, std::span<const std::byte> bytes);
  // Hands every combined write to the queue: call before submitting work that reads the
  // stores.
  void flush();
  template <class T>
  void write_records(StoreKind kind, std::uint64_t first, std::span<const T> records) {
    static_assert(std::is_trivially_copyable_v<T>);
    write(kind, first * sizeof(T), std::as_bytes(records));
  }

  // The store's current buffer, bound whole; replaced by a growth.
  const qm_gpu::Buffer& buffer(StoreKind kind) const;
  std::uint64_t size(StoreKind kind) const;
  // The stores named, in the order given (a kind given twice gives its store twice).
  std::array<qm_gpu::Buffer, 6> pick(const std::array<StoreKind, 6>& kinds) const;
  // Raised by one each time a store's buffer is replaced.
  std::uint64_t growths() const { return growths_; }
  // The sum of the 28 sizes.
  std::uint64_t total_bytes() const;

  const StoreLimits& limits() const { return limits_; }
  // The most bytes the store may grow to on this device.
  std::uint64_t max_bytes(StoreKind kind) const;
  // The error for a store that would need `bytes`, logged the first time for each store.
  StoreError refuse(StoreKind kind, std::uint64_t bytes);

  const qm_gpu::Device& device() const { return device_; }
  const qm_gpu::Queue& queue() const { return queue_; }

 private:
  struct Store {
    qm_gpu::Buffer buffer;
    std::uint64_t size = 0;
    bool refused = false;  // an ERROR was logged for it
    // Combined writes not yet on the queue: `pending` goes at `pending_offset`.
    std::uint64_t pending_offset = 0;
    std::vector<std::byte> pending;
  };

  void flush(Store& store);

  qm_gpu::Device device_;
  qm_gpu::Queue queue_;
  StoreLimits limits_;
  std::array<Store, STORE_COUNT> stores_;
  std::uint64_t growths_ = 0;
};

// One growable GPU buffer outside the stores (the skinning buffers), growing by the stores'
// rule within the device's limits.
class GrowBuffer {
 public:
  GrowBuffer(qm_gpu::Device& device, std::string label, std::uint64_t size,
             qm_gpu::BufferUsages usage);
  GrowBuffer(qm_gpu::Device& device, std::string label, std::uint64_t size,
             qm_gpu::BufferUsages usage, StoreLimits limits);

  // Makes the buffer at least `bytes` long: true when it replaced the buffer (its owner then
  // rebuilds its bind groups), false when it was long enough. With `keep` the old contents
  // are copied into the new buffer; without, the new one's contents are undefined. A request
  // past the device's limit is refused (an ERROR, logged once) and changes nothing.
  [[nodiscard]] std::expected<bool, StoreError> reserve(qm_gpu::Device& device,
                                                        qm_gpu::Queue& queue, std::uint64_t bytes,
                                                        bool keep);

  const qm_gpu::Buffer& buffer() const { return buffer_; }
  std::uint64_t size() const { return size_; }
  const std::string& label() const { return label_; }
  qm_gpu::BufferUsages usage() const { return usage_; }

 private:
  std::string label_;
  qm_gpu::Buffer buffer_;
  std::uint64_t size_ = 0;
  qm_gpu::BufferUsages usage_;
  StoreLimits limits_;
  bool refused_ = false;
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
  [[nodiscard]] std::expected<Allocation, StoreError> insert(std::span<const T> records,
                                                             Stores& stores) {
    return insert_records(records, stores, 1);
  }
  // Gives a run back for reuse.
  void free(const Allocation& allocation) { allocator_.free(allocation); }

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
  std::expected<Allocation, StoreError> insert_records(std::span<const T> records, Stores& stores,
                                                       std::uint64_t min_records);

 private:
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
                                                             Stores& stores) {
    return insert_records(records, stores, 0);
  }
};

// ---------------------------------------------------------------------------------------------

template <class T>
std::expected<Allocation, StoreError> StoreTable<T>::insert_records(std::span<const T> records,
                                                                    Stores& stores,
                                                                    std::uint64_t min_records) {
  // The allocator never grows past what the store can hold, so the store's growth below
  // cannot fail once the allocation is made.
  allocator_.set_max_capacity(stores.max_bytes(kind_) / sizeof(T));
  if (records.size() > UINT32_MAX)
    return std::unexpected(stores.refuse(kind_, std::uint64_t{records.size()} * sizeof(T)));
  const auto allocated = allocator_.allocate(static_cast<std::uint32_t>(records.size()));
  if (!allocated) {
    if (allocated.error().past_element_range())
      return std::unexpected(StoreError{allocated.error()});
    return std::unexpected(stores.refuse(kind_, allocated.error().needed * sizeof(T)));
  }
  const Allocation a = *allocated;
  const std::uint64_t records_held = std::max<std::uint64_t>(allocator_.capacity(), min_records);
  if (auto grown = stores.ensure(kind_, records_held * sizeof(T)); !grown) {
    allocator_.free(a);
    return std::unexpected(std::move(grown.error()));
  }
  if (!records.empty()) {
    stores.write_records(kind_, a.first, records);
    if (a.first == mirror_.size()) {
      mirror_.insert(mirror_.end(), records.begin(), records.end());
    } else {
      const std::size_t end = std::size_t{a.first} + a.count;
      if (mirror_.size() < end)
        mirror_.resize(end, std::bit_cast<T>(std::array<std::byte, sizeof(T)>{}));
      std::copy(records.begin(), records.end(), mirror_.begin() + a.first);
    }
  }
  return a;
}

}  // namespace qm_render::scene
