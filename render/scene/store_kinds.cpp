#include "render/scene/store_kinds.hpp"

#include <fmt/format.h>

#include "base/assert.hpp"

namespace qm_render::scene {
namespace {

constexpr std::uint32_t kStorage = USAGE_STORAGE | USAGE_COPY_DST | USAGE_COPY_SRC;  // 140
constexpr std::uint32_t kIndex = USAGE_INDEX | USAGE_COPY_DST | USAGE_COPY_SRC;      // 28
constexpr std::uint32_t kIndirect = kStorage | USAGE_INDIRECT;                       // 396

constexpr std::array<StoreInfo, STORE_COUNT> kStores = {{
    {"positions", kStorage, 12},
    {"normals", kStorage, 4},
    {"uvs", kStorage, 4},
    {"colours", kStorage, 8},
    {"terrain weights", kStorage, 12},
    {"indices", kIndex, 4},
    {"meshes", kStorage, 80},
    {"draw ranges", kStorage, 16},
    {"materials", kStorage, 80},
    {"instances", kStorage, 80},
    {"draws", kStorage, 8},
    {"indirect args", kIndirect, 20},
    {"cull candidates", kStorage, 20},
    {"cull counts", kIndirect, 176},
    {"draw keys", kStorage, 16},
    {"cull key tally", kStorage, 4},
    {"cull placements", kStorage, 8},
    {"shadow draws", kStorage, 8},
    {"shadow indirect args", kIndirect, 20},
    {"shadow cull counts", kIndirect, 176},
    {"blend draws", kStorage, 8},
    {"point shadow draws", kStorage, 8},
    {"tint palettes", kStorage, 32},
    {"terrain sets", kStorage, 400},
    {"origins", kStorage, 16},
    {"water vertices", kStorage, 48},
    {"water indices", kIndex, 4},
    {"instance motions", kStorage, 48},
}};

}  // namespace

const StoreInfo& store_info(StoreKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  QM_ASSERT(index < STORE_COUNT, "store kind {} is past the {} stores", index, STORE_COUNT);
  return kStores[index];
}

std::uint64_t StoreLimits::max_bytes(std::uint32_t usage) const {
  return (usage & USAGE_STORAGE) != 0 ? std::min(max_buffer_size, max_storage_buffer_binding_size)
                                      : max_buffer_size;
}

std::optional<std::uint64_t> grown_size(std::uint64_t old, std::uint64_t bytes,
                                        std::uint64_t limit) {
  const std::uint64_t cap = limit & ~std::uint64_t{3};
  if (bytes > cap) return std::nullopt;
  // Both below `cap`, a multiple of 4: neither rounding nor doubling can overflow past it.
  const std::uint64_t doubled = old > cap / 2 ? cap : old * 2;
  return std::min((std::max(doubled, bytes) + 3) & ~std::uint64_t{3}, cap);
}

StoreError store_too_large(StoreKind kind, std::uint64_t bytes, const StoreLimits& limits) {
  return StoreError{StoreError::TooLarge{.what = fmt::format("the {} store", store_label(kind)),
                                         .bytes = bytes,
                                         .limit = limits.max_bytes(store_info(kind).usage)}};
}

std::string StoreError::to_string() const {
  if (const auto* large = std::get_if<TooLarge>(&value))
    return fmt::format("{} would need {} bytes; this device allows {}", large->what, large->bytes,
                       large->limit);
  return std::get<AllocationError>(value).to_string();
}

}  // namespace qm_render::scene
