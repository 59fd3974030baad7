#pragma once
// The draw list: the scene's instances as the flat arrays the cull reads. One `Candidate` for
// every submesh of every instance, one `DrawKey` for every (batch, mesh, submesh, level) that
// can be drawn, and a short list of batches, each everything one pipeline draws (a pipeline
// class and sidedness). Candidates, keys and indirect-args slots are laid out batch after
// batch, so each batch is three contiguous runs. Character instances have batches of their
// own at the end, so that a change to characters alone rebuilds and uploads only that tail.
//
// Calling order, once a frame after `Instances::upload_motions`: at change level 2 `refresh`
// and `upload(stores, 0, 0)`; at level 1 `prepare` and `upload` from `character_start()`; at
// level 0 nothing.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "render/pipeline_class.hpp"
#include "render/records.hpp"
#include "render/scene/geometry.hpp"
#include "render/scene/store_kinds.hpp"

namespace qm_render::scene {

namespace draws {

// Tint keys by material name: a material's `tint_key` picks that entry of a palette.
inline constexpr std::uint32_t KEY_LEAF = 1;
inline constexpr std::uint32_t KEY_POD = 2;
inline constexpr std::uint32_t KEY_WOOD = 3;
inline constexpr std::uint32_t KEY_STONE = 4;
inline constexpr std::uint32_t KEY_ROCK = 5;

// The tint key of a material name: its part before the first ".", lower-cased by Unicode's
// full mapping (so "ROC" and the Kelvin sign make "rock"), as leaf 1, pod 2, wood 3, stone 4,
// rock 5, anything else 0.
std::uint32_t name_key(std::string_view name);

// Canopy materials (leaf, pod, wood) may dither away, and the shaders fade them.
inline bool canopy_key(std::uint32_t key) { return key >= KEY_LEAF && key <= KEY_WOOD; }

}  // namespace draws

using pipelines::PipelineClass;
// A batch's key: its class, then single- before double-sided.
using BatchKey = pipelines::ClassKey;

// The class a material gives, first match winning: terrain, blend, cutout (mask), unlit
// (the material's or the instance's), else `otherwise`.
PipelineClass material_class(const GpuMaterial& material, PipelineClass otherwise,
                             bool unlit_instance);

// One batch: what one pipeline draws.
struct DrawBatch {
  std::uint8_t double_sided = 0;
  PipelineClass pipeline_class = PipelineClass::Opaque;
  std::uint32_t first_candidate = 0;
  std::uint32_t end_candidate = 0;  // exclusive

  bool operator==(const DrawBatch&) const = default;
};

// [start, end) of keys or indirect-args slots.
struct IndexRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  bool operator==(const IndexRange&) const = default;
};

// Candidates by batch key, in classification order.
using BatchMap = std::map<BatchKey, std::vector<Candidate>>;

class DrawList {
 public:
  // A list of every instance (hidden ones too: the cull drops them).
  static DrawList refresh(std::span<const GpuInstance> instances, const Geometry& geometry,
                          std::span<const GpuMaterial> materials);
  // Builds the character batches again from `characters` (dense indices, ascending).
  void prepare(std::span<const GpuInstance> instances, const std::set<std::uint32_t>& characters,
               const Geometry& geometry, std::span<const GpuMaterial> materials);
  // Adds instance `i`'s submeshes to `map`; a missing mesh row or material leaves them out.
  static void classify(BatchMap& map, std::uint32_t i, const GpuInstance& instance,
                       const Geometry& geometry, std::span<const GpuMaterial> materials);
  // Appends `map`'s batches, in key order.
  void build(const BatchMap& map, std::span<const GpuInstance> instances, const Geometry& geometry);
  // Writes the candidates from `first_candidate` and the keys from `first_key` and sizes the
  // cull's stores. A store that cannot grow is refused (the scene then draws nothing of the
  // list this frame).
  [[nodiscard]] std::expected<void, StoreError> upload(StoreSink& stores,
                                                       std::uint32_t first_candidate,
                                                       std::uint32_t first_key) const;
  // Where the character batches start: (first candidate, first key), or the ends when there
  // are none.
  std::pair<std::uint32_t, std::uint32_t> character_start() const;
  // Each range's start, for the cull's parameters; more than 32 ranges stop the program.
  static std::array<std::uint32_t, MAX_BATCHES> batch_starts(std::span<const IndexRange> ranges);

  const std::vector<DrawBatch>& batches() const { return batches_; }
  const std::vector<Candidate>& candidates() const { return candidates_; }
  const std::vector<DrawKey>& keys() const { return keys_; }
  const std::vector<IndexRange>& key_ranges() const { return key_ranges_; }
  const std::vector<IndexRange>& args_ranges() const { return args_ranges_; }
  // The number of batches that hold no character instance.
  std::uint32_t first_character_batch() const { return first_character_batch_; }
  // The indirect-args slots of every batch.
  std::uint32_t args_slots() const { return args_ranges_.empty() ? 0 : args_ranges_.back().end; }

 private:
  std::vector<DrawBatch> batches_;
  std::vector<Candidate> candidates_;
  std::vector<DrawKey> keys_;
  std::vector<IndexRange> key_ranges_;
  std::vector<IndexRange> args_ranges_;
  std::uint32_t first_character_batch_ = 0;
};

}  // namespace qm_render::scene
