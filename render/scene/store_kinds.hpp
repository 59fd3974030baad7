#pragma once
// The scene's 28 stores by kind, the rule by which a store grows, and the error of a store
// that cannot hold what it is asked to. CPU only; `Stores` (stores.hpp) owns the buffers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "render/scene/alloc.hpp"

namespace qm_render::scene {

// A store's one-byte index. A kind of 28 or more is a programming error.
enum class StoreKind : std::uint8_t {
  Positions,
  Normals,
  Uvs,
  Colours,
  TerrainWeights,
  Indices,
  Meshes,
  DrawRanges,
  Materials,
  Instances,
  Draws,
  IndirectArgs,
  CullCandidates,
  CullCounts,
  DrawKeys,
  CullKeyTally,
  CullPlacements,
  ShadowDraws,
  ShadowIndirectArgs,
  ShadowCullCounts,
  BlendDraws,
  PointShadowDraws,
  TintPalettes,
  TerrainSets,
  Origins,
  WaterVertices,
  WaterIndices,
  InstanceMotions,
};
inline constexpr std::size_t STORE_COUNT = 28;

// Buffer usage bits as the GPU layer (and WebGPU) numbers them.
inline constexpr std::uint32_t USAGE_COPY_SRC = 4;
inline constexpr std::uint32_t USAGE_COPY_DST = 8;
inline constexpr std::uint32_t USAGE_INDEX = 16;
inline constexpr std::uint32_t USAGE_STORAGE = 128;
inline constexpr std::uint32_t USAGE_INDIRECT = 256;

struct StoreInfo {
  std::string_view label;     // the buffer's label and the growth event's `store`
  std::uint32_t usage = 0;    // 140, 28 or 396
  std::uint32_t element = 0;  // bytes of one element
};

// The kind's row; stops the program for a kind past the table.
const StoreInfo& store_info(StoreKind kind);
inline std::string_view store_label(StoreKind kind) { return store_info(kind).label; }
inline std::size_t store_index(StoreKind kind) {
  (void)store_info(kind);
  return static_cast<std::size_t>(kind);
}

// What a store or buffer may grow to: stores bound whole as storage also stay within the
// storage binding size (128 MiB on llvmpipe).
struct StoreLimits {
  std::uint64_t max_buffer_size = 0;
  std::uint64_t max_storage_buffer_binding_size = 0;

  std::uint64_t max_bytes(std::uint32_t usage) const;
};

// The size a buffer of `old` bytes grows to when asked for `bytes` (more than `old`): the
// larger of twice the old size and the request, raised to a multiple of 4, but never past
// `limit` (taken down to a multiple of 4). None when even the request is past the limit.
std::optional<std::uint64_t> grown_size(std::uint64_t old, std::uint64_t bytes,
                                        std::uint64_t limit);

// A store, or a buffer sub-allocated like one, cannot hold what it was asked to. Nothing
// changed: the old buffer and its contents are kept.
class StoreError {
 public:
  struct TooLarge {
    std::string what;  // "the positions store", "the palette ring buffer"
    std::uint64_t bytes = 0;
    std::uint64_t limit = 0;
  };

  std::variant<TooLarge, AllocationError> value;

  // "the positions store would need 140000000 bytes; this device allows 134217728"
  std::string to_string() const;
};

// The error for a store of `kind` that would need `bytes` under `limits`.
StoreError store_too_large(StoreKind kind, std::uint64_t bytes, const StoreLimits& limits);

// Copies `n` bytes into upload memory, which the CPU writes once and never reads back: whole
// 16-byte blocks to a 16-byte boundary go as streaming stores, which skip fetching each line
// before overwriting it (a record appended to a large table lands on lines no cache holds).
// Streaming stores are weakly ordered: whoever hands the memory on calls `stream_fence` first.
// Elsewhere, and without SSE2, a plain copy.
[[gnu::always_inline]] inline void stream_copy(std::byte* to, const void* from, std::size_t n) {
#if defined(__SSE2__)
  if (((reinterpret_cast<std::uintptr_t>(to) | n) & 15) == 0) {
    const auto* source = static_cast<const std::byte*>(from);
    for (std::size_t i = 0; i < n; i += 16) {
      _mm_stream_si128(reinterpret_cast<__m128i*>(to + i),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i)));
    }
    return;
  }
#endif
  std::memcpy(to, from, n);
}

// Makes the streaming stores made so far visible before any later store (of a submission that
// reads the memory).
inline void stream_fence() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

// Where the scene's tables and geometry write: the stores (`Stores`), or a recording in tests.
// The tables keep their allocators within `max_bytes`, so `ensure` refuses only what they
// could not foresee.
class StoreSink {
 public:
  virtual ~StoreSink() = default;
  // The most bytes the store may grow to.
  virtual std::uint64_t max_bytes(StoreKind kind) const = 0;
  // Makes the store at least `bytes` long, or refuses and changes nothing.
  [[nodiscard]] virtual std::expected<void, StoreError> ensure(StoreKind kind,
                                                               std::uint64_t bytes) = 0;
  // Writes inside the store's current size.
  virtual void write(StoreKind kind, std::uint64_t offset, std::span<const std::byte> bytes) = 0;
  // The error for a store that would need `bytes` (logged by the stores once per store).
  virtual StoreError refuse(StoreKind kind, std::uint64_t bytes) = 0;

  // As `ensure`, without the call when the sink has told that the store is long enough.
  [[nodiscard]] std::expected<void, StoreError> reserve(StoreKind kind, std::uint64_t bytes) {
    if (holds(kind, bytes)) return {};
    return ensure(kind, bytes);
  }
  // Whether the sink has told that the store is at least `bytes` long; when not, `ensure`
  // decides.
  bool holds(StoreKind kind, std::uint64_t bytes) const {
    const auto i = static_cast<std::size_t>(kind);
    return i < STORE_COUNT && bytes <= held_[i];
  }
  // As `write`. Tables are filled a record at a time: a write that continues the sink's open
  // append room is copied there inline, with no call.
  template <class T, std::size_t Extent>
  void write_records(StoreKind kind, std::uint64_t first, std::span<T, Extent> records) {
    static_assert(std::is_trivially_copyable_v<T>);
    const std::uint64_t offset = first * sizeof(T);
    const std::size_t n = records.size_bytes();
    const auto i = static_cast<std::size_t>(kind);
    if (i < STORE_COUNT) {
      AppendRoom& room = rooms_[i];
      if (offset == room.offset && n != 0 && n <= static_cast<std::size_t>(room.end - room.at)) {
        stream_copy(room.at, records.data(), n);
        room.at += n;
        room.offset += n;
        return;
      }
    }
    write(kind, offset, std::as_bytes(records));
  }

 protected:
  // Memory where the bytes from `offset` on go, up to `end`: a write there is the same as a
  // `write` at that offset. A sink that opens one keeps it inside the store's size and reads
  // back how far it was filled (`at`, `offset`) before it touches that store again. The bytes
  // are copied in by `stream_copy`: the sink calls `stream_fence` before it hands them on.
  // Closed, it has no room and an offset no write reaches.
  struct AppendRoom {
    std::uint64_t offset = UINT64_MAX;
    std::byte* at = nullptr;
    std::byte* end = nullptr;
  };
  std::array<AppendRoom, STORE_COUNT> rooms_{};
  // Bytes each store is known to hold; 0 when the sink does not say, so `reserve` asks it.
  std::array<std::uint64_t, STORE_COUNT> held_{};
};

}  // namespace qm_render::scene
