#include "render/scene/stores.hpp"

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

// Records a copy of the whole old buffer into the new one and submits it at once: on the
// same queue as every write, so writes queued before it reach the new buffer.
void copy_over(qm_gpu::Device& device, qm_gpu::Queue& queue, std::string_view encoder_label,
               const qm_gpu::Buffer& from, std::uint64_t size, const qm_gpu::Buffer& to) {
  qm_gpu::CommandEncoder encoder =
      device.create_command_encoder({.label = std::string(encoder_label)});
  encoder.copy_buffer_to_buffer(from, 0, to, 0, size);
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
  }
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
  Store& store = stores_[store_index(kind)];
  if (bytes <= store.size) return {};
  const auto size = grown_size(store.size, bytes, max_bytes(kind));
  if (!size) return std::unexpected(refuse(kind, bytes));
  const StoreInfo& info = store_info(kind);
  // Writes waiting for the old buffer reach it before the copy that carries them over. The
  // copy writes the old bytes, so only the new tail is cleared.
  flush(store);
  qm_gpu::Buffer grown =
      device_.create_buffer({.label = std::string(info.label),
                             .size = *size,
                             .usage = qm_gpu::BufferUsages::from_bits(info.usage),
                             .uncleared_bytes = store.size});
  copy_over(device_, queue_, "grow store", store.buffer, store.size, grown);
  QM_DEBUG(kStoresTarget, "store grew", {"store", info.label}, {"size", *size});
  store.buffer = std::move(grown);
  store.size = *size;
  ++growths_;
  return {};
}

void Stores::write(StoreKind kind, std::uint64_t offset, std::span<const std::byte> bytes) {
  Store& store = stores_[store_index(kind)];
  QM_ASSERT(offset <= store.size && bytes.size() <= store.size - offset,
            "a write of {} bytes at {} is past the {} store's {} bytes", bytes.size(), offset,
            store_label(kind), store.size);
  if (bytes.empty()) return;
  if (!store.pending.empty() && offset == store.pending_offset + store.pending.size()) {
    store.pending.insert(store.pending.end(), bytes.begin(), bytes.end());
    return;
  }
  flush(store);
  // A large write gains nothing from waiting; small ones wait for what may follow them.
  if (bytes.size() >= kCombineBelow) {
    queue_.write_buffer(store.buffer, offset, bytes);
    return;
  }
  store.pending_offset = offset;
  store.pending.assign(bytes.begin(), bytes.end());
}

void Stores::flush(Store& store) {
  if (store.pending.empty()) return;
  queue_.write_buffer(store.buffer, store.pending_offset, store.pending);
  store.pending.clear();
}

void Stores::flush() {
  for (Store& store : stores_) flush(store);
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
