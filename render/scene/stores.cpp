#include "render/scene/stores.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/assert.hpp"
#include "base/log.hpp"

namespace qm_render::scene {
namespace {

constexpr std::string_view kStoresTarget = "qm_render::stores";
constexpr std::uint64_t kFirstStoreSize = 256;
// Writes shorter than this are combined with the writes that continue them.
constexpr std::size_t kCombineBelow = 64 * 1024;

qm_gpu::Buffer make_buffer(qm_gpu::Device& device, std::string_view label, std::uint64_t size,
                           qm_gpu::BufferUsages usage) {
  return device.create_buffer({.label = std::string(label), .size = size, .usage = usage});
}

// The first upload memory of a run of combined writes holds its first write alone: most runs
// are one write (a mesh's stream, placed at a granule), and a page of upload memory for each
// would be touched for a few hundred bytes. Each next one holds as much as the run so far, up
// to the most.
constexpr std::uint64_t kFirstStaging = 4;
constexpr std::uint64_t kMostStaging = 8u << 20;

// Records a copy of the old buffer's bytes [0, size) into the new one, but for those in
// [skip_from, skip_to), and submits it at once: on the same queue as every write, so writes
// queued before it reach the new buffer.
void copy_over(qm_gpu::Device& device, qm_gpu::Queue& queue, std::string_view encoder_label,
               const qm_gpu::Buffer& from, std::uint64_t size, const qm_gpu::Buffer& to,
               std::uint64_t skip_from = 0, std::uint64_t skip_to = 0) {
  skip_to = std::min(skip_to, size);
  skip_from = std::min(skip_from, skip_to);
  if (skip_from == 0 && skip_to == size) return;
  qm_gpu::CommandEncoder encoder =
      device.create_command_encoder({.label = std::string(encoder_label)});
  if (skip_from > 0) encoder.copy_buffer_to_buffer(from, 0, to, 0, skip_from);
  if (skip_to < size) encoder.copy_buffer_to_buffer(from, skip_to, to, skip_to, size - skip_to);
  queue.submit(encoder.finish());
}

}  // namespace

StoreLimits store_limits(const qm_gpu::Limits& limits) {
  return StoreLimits{.max_buffer_size = limits.max_buffer_size,
                     .max_storage_buffer_binding_size = limits.max_storage_buffer_binding_size};
}

// ---------------------------------------------------------------------------------------------
// Stores

Stores::Stores(qm_gpu::Device device, qm_gpu::Queue queue)
    : Stores(device, queue, store_limits(device.limits())) {}

Stores::Stores(qm_gpu::Device device, qm_gpu::Queue queue, StoreLimits limits)
    : device_(std::move(device)), queue_(std::move(queue)), limits_(limits) {
  for (std::size_t i = 0; i < STORE_COUNT; ++i) {
    const StoreInfo& info = store_info(static_cast<StoreKind>(i));
    stores_[i].buffer = make_buffer(device_, info.label, kFirstStoreSize,
                                    qm_gpu::BufferUsages::from_bits(info.usage));
    stores_[i].size = kFirstStoreSize;
    stores_[i].uncleared_from = kFirstStoreSize;
    held_[i] = kFirstStoreSize;
  }
}

void Stores::settle(std::size_t index) {
  AppendRoom& room = rooms_[index];
  if (room.offset == UINT64_MAX) return;
  Store& store = stores_[index];
  const auto used = static_cast<std::uint64_t>(room.at - store.open.bytes().data());
  // The appends were streaming stores: fenced here, before anything hands the run to the
  // queue.
  if (used != store.open_used) stream_fence();
  store.open_used = used;
  store.pending_bytes = room.offset - store.pending_offset;
  room = AppendRoom{};
}

void Stores::open_room(std::size_t index) {
  Store& store = stores_[index];
  if (store.pending_bytes == 0 || !store.open || store.open_used == store.open.size()) return;
  // Never past the store's end: a write there is refused by `write`.
  const std::uint64_t offset = store.pending_offset + store.pending_bytes;
  const std::uint64_t room = std::min(store.open.size() - store.open_used, store.size - offset);
  std::byte* at = store.open.bytes().data() + store.open_used;
  rooms_[index] = AppendRoom{.offset = offset, .at = at, .end = at + room};
}

std::uint64_t Stores::max_bytes(StoreKind kind) const {
  return limits_.max_bytes(store_info(kind).usage);
}

StoreError Stores::refuse(StoreKind kind, std::uint64_t bytes) {
  Store& store = stores_[store_index(kind)];
  const std::string_view label = store_label(kind);
  const std::uint64_t limit = max_bytes(kind);
  if (!store.refused) {
    store.refused = true;
    QM_ERROR(kStoresTarget, "store cannot grow", {"store", label}, {"size", bytes},
             {"limit", limit});
  }
  return store_too_large(kind, bytes, limits_);
}

std::expected<void, StoreError> Stores::ensure(StoreKind kind, std::uint64_t bytes) {
  const std::size_t index = store_index(kind);
  Store& store = stores_[index];
  if (bytes <= store.size) return {};
  settle(index);
  const auto size = grown_size(store.size, bytes, max_bytes(kind));
  if (!size) return std::unexpected(refuse(kind, bytes));
  const StoreInfo& info = store_info(kind);
  // The copy writes the old bytes but for the combined writes still waiting, which go to the
  // new buffer when flushed. While writes wait, the new tail is cleared when they are flushed,
  // and only where they do not land: records inserted one by one fill most of it, and
  // clearing it at each doubling would cost as much as the records themselves.
  const bool waiting = store.pending_bytes > 0;
  const std::uint64_t kept = std::min(store.size, store.uncleared_from);
  qm_gpu::Buffer grown =
      device_.create_buffer({.label = std::string(info.label),
                             .size = *size,
                             .usage = qm_gpu::BufferUsages::from_bits(info.usage),
                             .uncleared_bytes = waiting ? *size : store.size});
  copy_over(device_, queue_, "grow store", store.buffer, kept, grown, store.pending_offset,
            store.pending_offset + store.pending_bytes);
  QM_DEBUG(kStoresTarget, "store grew", {"store", info.label}, {"size", *size});
  store.buffer = std::move(grown);
  store.size = *size;
  store.uncleared_from = waiting ? kept : *size;
  held_[index] = *size;
  ++growths_;
  open_room(index);
  return {};
}

void Stores::write(StoreKind kind, std::uint64_t offset, std::span<const std::byte> bytes) {
  const std::size_t index = store_index(kind);
  Store& store = stores_[index];
  settle(index);
  write(store, kind, offset, bytes);
  open_room(index);
}

void Stores::write(Store& store, StoreKind kind, std::uint64_t offset,
                   std::span<const std::byte> bytes) {
  QM_ASSERT(offset <= store.size && bytes.size() <= store.size - offset,
            "a write of {} bytes at {} is past the {} store's {} bytes", bytes.size(), offset,
            store_label(kind), store.size);
  if (bytes.empty()) return;
  if (store.pending_bytes > 0 && offset == store.pending_offset + store.pending_bytes) {
    // Most writes continue the run and fit the upload memory at hand.
    if (bytes.size() <= store.open.size() - store.open_used) {
      std::memcpy(store.open.bytes().data() + store.open_used, bytes.data(), bytes.size());
      store.open_used += bytes.size();
      store.pending_bytes += bytes.size();
      return;
    }
    combine(store, bytes);
    return;
  }
  flush(store);
  // A large write gains nothing from waiting; small ones wait for what may follow them.
  if (bytes.size() >= kCombineBelow) {
    queue_.write_buffer(store.buffer, offset, bytes);
    return;
  }
  store.pending_offset = offset;
  combine(store, bytes);
}

void Stores::combine(Store& store, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    if (store.open_used == store.open.size()) {
      if (store.open) store.full.push_back(std::move(store.open));
      // Whole words, so that each piece of the run is a write the queue takes.
      const std::uint64_t wanted = std::clamp<std::uint64_t>(
          std::max<std::uint64_t>(store.pending_bytes, bytes.size()), kFirstStaging, kMostStaging);
      store.open = queue_.stage_write((wanted + 3) / 4 * 4);
      store.open_used = 0;
      if (!store.open) {
        // No upload memory: what is gathered goes now, and the rest as a write of its own (which
        // reports the lack of memory).
        const std::uint64_t at = store.pending_offset + store.pending_bytes;
        flush(store);
        queue_.write_buffer(store.buffer, at, bytes);
        return;
      }
    }
    const std::size_t n = std::min<std::size_t>(bytes.size(), store.open.size() - store.open_used);
    std::memcpy(store.open.bytes().data() + store.open_used, bytes.data(), n);
    store.open_used += n;
    store.pending_bytes += n;
    bytes = bytes.subspan(n);
  }
}

void Stores::clear_uncleared(Store& store) {
  const std::uint64_t from = store.uncleared_from;
  const std::uint64_t to = store.size;
  if (from >= to) return;
  store.uncleared_from = to;
  // Whole words, as every queue write is.
  const std::uint64_t run_from = std::clamp(store.pending_offset, from, to);
  const std::uint64_t run_to = std::clamp(store.pending_offset + store.pending_bytes, from, to);
  qm_gpu::CommandEncoder encoder = device_.create_command_encoder({.label = "clear store"});
  if (run_from > from) encoder.clear_buffer(store.buffer, from, run_from - from);
  if (to > run_to) encoder.clear_buffer(store.buffer, run_to, to - run_to);
  queue_.submit(encoder.finish());
}

void Stores::flush(Store& store) {
  if (store.pending_bytes == 0) return;
  clear_uncleared(store);
  std::uint64_t at = store.pending_offset;
  for (qm_gpu::StagedWrite& staged : store.full) {
    const std::uint64_t n = staged.size();
    queue_.write_staged(std::move(staged), store.buffer, at, n);
    at += n;
  }
  store.full.clear();
  queue_.write_staged(std::move(store.open), store.buffer, at, store.open_used);
  store.open_used = 0;
  store.pending_bytes = 0;
}

void Stores::flush() {
  for (std::size_t i = 0; i < STORE_COUNT; ++i) {
    settle(i);
    flush(stores_[i]);
  }
}

const qm_gpu::Buffer& Stores::buffer(StoreKind kind) const {
  return stores_[store_index(kind)].buffer;
}

std::uint64_t Stores::size(StoreKind kind) const { return stores_[store_index(kind)].size; }

std::array<qm_gpu::Buffer, 6> Stores::pick(const std::array<StoreKind, 6>& kinds) const {
  std::array<qm_gpu::Buffer, 6> picked;
  for (std::size_t i = 0; i < kinds.size(); ++i) picked[i] = buffer(kinds[i]);
  return picked;
}

std::uint64_t Stores::total_bytes() const {
  std::uint64_t total = 0;
  for (const Store& store : stores_) total += store.size;
  return total;
}

// ---------------------------------------------------------------------------------------------
// GrowBuffer

GrowBuffer::GrowBuffer(qm_gpu::Device& device, std::string label, std::uint64_t size,
                       qm_gpu::BufferUsages usage)
    : GrowBuffer(device, std::move(label), size, usage, store_limits(device.limits())) {}

GrowBuffer::GrowBuffer(qm_gpu::Device& device, std::string label, std::uint64_t size,
                       qm_gpu::BufferUsages usage, StoreLimits limits)
    : label_(std::move(label)),
      buffer_(make_buffer(device, label_, size, usage)),
      size_(size),
      usage_(usage),
      limits_(limits) {}

std::expected<bool, StoreError> GrowBuffer::reserve(qm_gpu::Device& device, qm_gpu::Queue& queue,
                                                    std::uint64_t bytes, bool keep) {
  if (bytes <= size_) return false;
  const std::uint64_t limit = limits_.max_bytes(usage_.bits());
  const auto size = grown_size(size_, bytes, limit);
  if (!size) {
    if (!refused_) {
      refused_ = true;
      QM_ERROR(kStoresTarget, "buffer cannot grow", {"buffer", label_}, {"size", bytes},
               {"limit", limit});
    }
    return std::unexpected(StoreError{StoreError::TooLarge{
        .what = fmt::format("the {} buffer", label_), .bytes = bytes, .limit = limit}});
  }
  qm_gpu::Buffer grown = device.create_buffer(
      {.label = label_, .size = *size, .usage = usage_, .uncleared_bytes = keep ? size_ : 0});
  if (keep) copy_over(device, queue, "grow skinning buffer", buffer_, size_, grown);
  buffer_ = std::move(grown);
  size_ = *size;
  return true;
}

}  // namespace qm_render::scene
