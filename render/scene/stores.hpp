#pragma once
// The scene's GPU data: the 28 stores (`Stores`) and a growable buffer outside them
// (`GrowBuffer`). The tables that sub-allocate records in the stores are in tables.hpp.
//
// Stores only grow. A growth replaces the buffer and copies the old contents on the queue,
// after every write queued before it, so callers never upload again; whoever keeps a bind
// group over stores rebuilds it when `growths()` changes. A store never grows past what the
// device allows (the buffer size limit, and the storage binding size for the stores bound as
// storage): a request above that is refused with a `StoreError`, and the store keeps its
// buffer and contents.
//
// Writes are combined: a write that continues the last one to the same store joins it, and
// the combined bytes become queue writes at the next `flush`. Loading a scene writes records
// one at a time, and a queue write each would cost far more than the bytes. The combined
// bytes are gathered in upload memory, and a store that grows meanwhile takes them into its
// new buffer rather than copying them over from the old one; `write_records` copies a record
// that continues the run straight there. Call `flush` before submitting work that reads the
// stores.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "render/scene/store_kinds.hpp"

namespace qm_render::scene {

StoreLimits store_limits(const qm_gpu::Limits& limits);

class Stores final : public StoreSink {
 public:
  // The 28 buffers, 256 bytes each, growing within the device's own limits.
  Stores(qm_gpu::Device device, qm_gpu::Queue queue);
  // The same within `limits` (tests reach the limit rules with small sizes).
  Stores(qm_gpu::Device device, qm_gpu::Queue queue, StoreLimits limits);

  // Makes the store at least `bytes` long. A request past the device's limit is refused
  // (logged as an ERROR once per store) and changes nothing.
  [[nodiscard]] std::expected<void, StoreError> ensure(StoreKind kind,
                                                       std::uint64_t bytes) override;
  // Writes `bytes` at `offset`, which must lie inside the store (`ensure` first). The bytes
  // reach the queue at the next `flush` at the latest.
  void write(StoreKind kind, std::uint64_t offset, std::span<const std::byte> bytes) override;
  // Hands every combined write to the queue: call before submitting work that reads the
  // stores.
  void flush();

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
  std::uint64_t max_bytes(StoreKind kind) const override;
  // The error for a store that would need `bytes`, logged the first time for each store.
  StoreError refuse(StoreKind kind, std::uint64_t bytes) override;

  const qm_gpu::Device& device() const { return device_; }
  const qm_gpu::Queue& queue() const { return queue_; }

 private:
  struct Store {
    qm_gpu::Buffer buffer;
    std::uint64_t size = 0;
    bool refused = false;  // an ERROR was logged for it
    // Combined writes not yet on the queue: `pending_bytes` bytes from `pending_offset`, in
    // the upload memory of `full` (each filled whole) and then of `open` (`open_used` bytes).
    std::uint64_t pending_offset = 0;
    std::uint64_t pending_bytes = 0;
    std::vector<qm_gpu::StagedWrite> full;
    qm_gpu::StagedWrite open;
    std::uint64_t open_used = 0;
    // Bytes from here to `size` are not cleared yet: a growth while combined writes waited
    // left them, since a run of one-record writes mostly covers what it grows into. They are
    // cleared, but for the run, before the run reaches the queue. Equal to `size` otherwise.
    std::uint64_t uncleared_from = 0;
  };

  // Takes in what was copied into the store's append room since it was opened.
  void settle(std::size_t index);
  // Opens the append room on the rest of the upload memory at hand, when a run waits.
  void open_room(std::size_t index);
  void write(Store& store, StoreKind kind, std::uint64_t offset, std::span<const std::byte> bytes);
  void flush(Store& store);
  // Clears what a growth left uncleared, but for the waiting run; before the run is queued.
  void clear_uncleared(Store& store);
  // Adds `bytes` to the store's combined writes.
  void combine(Store& store, std::span<const std::byte> bytes);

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

}  // namespace qm_render::scene
