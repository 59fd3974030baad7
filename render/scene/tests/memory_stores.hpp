#pragma once
// The stores in memory, for CPU tests of what the tables and the geometry write: each store
// starts at 256 zero bytes and grows by the stores' own rule within its limits.

#include <array>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "render/scene/store_kinds.hpp"

namespace qm_render::testing {

class MemoryStores final : public scene::StoreSink {
 public:
  explicit MemoryStores(scene::StoreLimits limits = {.max_buffer_size = 1ull << 30,
                                                     .max_storage_buffer_binding_size = 1ull << 30})
      : limits_(limits) {
    for (auto& store : bytes_) store.assign(256, std::byte{0});
  }

  std::uint64_t max_bytes(scene::StoreKind kind) const override {
    return limits_.max_bytes(scene::store_info(kind).usage);
  }
  std::expected<void, scene::StoreError> ensure(scene::StoreKind kind,
                                                std::uint64_t bytes) override {
    std::vector<std::byte>& store = bytes_[scene::store_index(kind)];
    if (bytes <= store.size()) return {};
    const auto size = scene::grown_size(store.size(), bytes, max_bytes(kind));
    if (!size) return std::unexpected(refuse(kind, bytes));
    store.resize(*size, std::byte{0});
    ++growths_[scene::store_index(kind)];
    return {};
  }
  void write(scene::StoreKind kind, std::uint64_t offset,
             std::span<const std::byte> bytes) override {
    std::vector<std::byte>& store = bytes_[scene::store_index(kind)];
    ASSERT_LE(offset + bytes.size(), store.size()) << scene::store_label(kind);
    if (bytes.empty()) return;
    std::memcpy(store.data() + offset, bytes.data(), bytes.size());
    ++writes_[scene::store_index(kind)];
    log.push_back({kind, offset, bytes.size()});
  }
  scene::StoreError refuse(scene::StoreKind kind, std::uint64_t bytes) override {
    ++refusals_;
    return scene::store_too_large(kind, bytes, limits_);
  }

  // Every write, in order.
  struct Write {
    scene::StoreKind kind;
    std::uint64_t offset;
    std::uint64_t size;
    bool operator==(const Write&) const = default;
  };
  std::vector<Write> log;

  std::uint64_t size(scene::StoreKind kind) const {
    return bytes_[scene::store_index(kind)].size();
  }
  int growths(scene::StoreKind kind) const { return growths_[scene::store_index(kind)]; }
  int writes(scene::StoreKind kind) const { return writes_[scene::store_index(kind)]; }
  int refusals() const { return refusals_; }
  // `count` records of T from record `first`.
  template <class T>
  std::vector<T> read(scene::StoreKind kind, std::uint64_t first, std::uint64_t count) const {
    const std::vector<std::byte>& store = bytes_[scene::store_index(kind)];
    std::vector<T> out(count);
    if (count == 0) return out;
    if ((first + count) * sizeof(T) > store.size()) {
      ADD_FAILURE() << "reading past the " << scene::store_label(kind) << " store";
      return out;
    }
    std::memcpy(out.data(), store.data() + first * sizeof(T), count * sizeof(T));
    return out;
  }

 private:
  scene::StoreLimits limits_;
  std::array<std::vector<std::byte>, scene::STORE_COUNT> bytes_;
  std::array<int, scene::STORE_COUNT> growths_{};
  std::array<int, scene::STORE_COUNT> writes_{};
  int refusals_ = 0;
};

}  // namespace qm_render::testing
