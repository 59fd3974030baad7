#pragma once
// The character merge: one skinned mesh with one vertex run, one index list and a few draw
// ranges, built on the CPU from the parts of a character set that a model or an outfit shows.
// Pure functions of their inputs: any number may run at once, on any thread. They trust the
// set's validation (every run, index and material in range), which the fuzz target checks.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "assets/character.hpp"
#include "render/characters/look.hpp"
#include "render/records.hpp"

namespace qm_render::characters::merge {

// A skinning source vertex as the skinning pass reads it: six 32-bit words.
struct SourceVertex {
  std::array<float, 3> position{};
  std::uint32_t normal = 0;  // octahedral, two snorm16
  std::array<std::uint8_t, 4> joints{};
  std::array<std::uint8_t, 4> weights{};  // unorm8

  bool operator==(const SourceVertex&) const = default;
};
static_assert(sizeof(SourceVertex) == 24);

struct DrawRange {
  std::uint32_t first_index = 0;
  std::uint32_t index_count = 0;
  std::uint32_t material = 0;  // material slot

  bool operator==(const DrawRange&) const = default;
};

// A depth-only level: one range per draw range, in the same order and with its material.
struct DepthLevel {
  std::vector<DrawRange> ranges{};
  float error = 0;  // the level's geometric error in model units

  bool operator==(const DepthLevel&) const = default;
};

struct Bounds {
  std::array<float, 3> min{};
  std::array<float, 3> max{};

  bool operator==(const Bounds&) const = default;
};

struct MergedMesh {
  std::vector<SourceVertex> vertices{};
  std::vector<std::array<std::uint16_t, 4>> colours{};  // unorm16 r, g, b, a per vertex
  std::vector<std::uint32_t> slots{};                   // the material slot of each vertex
  // Relative to the mesh's first vertex: the draw ranges' runs, then the depth-only levels'.
  std::vector<std::uint32_t> indices{};
  std::vector<DrawRange> ranges{};
  std::vector<DepthLevel> levels{};  // 3 - the view level of them
  std::vector<GpuMaterial> materials{};
  std::vector<std::uint32_t> colour_table{};  // RGBA8, red in the low byte; tint key k is k - 1
  std::vector<std::uint32_t> sources{};       // a portrait's vertex numbers in the set, or empty
  Bounds bounds{};                            // the parts and every clip of the set

  bool operator==(const MergedMesh&) const = default;
};

// The draw class of a material, as the scene numbers them: class-four flag 4, mask 2, blend 6,
// unlit 3, else 0.
std::uint32_t pipeline_class(const GpuMaterial& material);
// A character material as the scene's record: untextured, MATERIAL_FLAT from the flat-shaded
// bit, the sampler bytes packed, no tint.
GpuMaterial gpu_material(const qm_assets::CharacterMaterialRecord& record);

// Every part of kind kPartModel at view level `level`.
std::expected<MergedMesh, std::string> model(const qm_assets::CharacterAsset& set,
                                             std::uint64_t level);
// The parts `outfit` shows over its body, dressed and tinted.
std::expected<MergedMesh, std::string> outfit(const qm_assets::CharacterAsset& set,
                                              const Outfit& outfit);

// The rules every merged mesh keeps (vertex streams of one length, slots and indices in range,
// the index runs laid end to end, draw ranges grouped by pipeline state, depth-only levels
// matching the draw ranges, tint keys in the colour table, bounds without NaN): the first
// broken one, named.
std::expected<void, std::string> check(const MergedMesh& mesh);

// ---------------------------------------------------------------------------------------------
// The steps the two merges share, for their tests.

inline constexpr std::uint32_t kNoSlot = 0xFFFFFFFF;
inline constexpr std::uint32_t kNoVertex = 0xFFFFFFFF;

// The mesh under construction and the working tables of its steps.
struct Build {
  std::uint64_t level = 0;
  bool keep_sources = false;
  MergedMesh mesh{};                                       // slots hold kNoSlot until `finish`
  std::vector<std::vector<std::uint32_t>> slot_indices{};  // per slot
  // Per depth-only level (view level + i): single- and double-sided shadow indices.
  struct Depth {
    std::vector<std::uint32_t> single_sided{};
    std::vector<std::uint32_t> double_sided{};
    float error = 0;
  };
  std::vector<Depth> depth{};
  std::unordered_map<std::uint64_t, std::uint32_t> copies{};  // (vertex, slot) -> its copy
  std::array<bool, 6> bounds_seen{};                          // min x, y, z, max x, y, z

  explicit Build(std::uint64_t view_level, bool sources = false);
  // A new slot with `material` and an empty index list.
  std::uint32_t add_slot(const GpuMaterial& material);
  void widen(const std::array<float, 3>& min, const std::array<float, 3>& max);
};

// Appends the vertices of part `part` that levels `build.level` to 2 use, positioned with the
// feminine weight `w`; widens the bounds by the part's box. Gives the part's remap table: the
// merged vertex of each of the part's vertices, kNoVertex for one no level uses.
std::vector<std::uint32_t> add_part(Build& build, const qm_assets::CharacterAsset& set,
                                    std::size_t part, float w);
// The vertex that draws merged vertex `vertex` with `slot`: itself when its slot is unset (it
// takes the slot) or already `slot`, else its copy for that slot, made on first need.
std::uint32_t remap(Build& build, std::uint32_t vertex, std::uint32_t slot);
// Widens the bounds by the clips, gives slot 0 to unslotted vertices, groups the slots into
// draw ranges and writes the depth-only levels.
MergedMesh finish(Build&& build, const qm_assets::CharacterAsset& set);

}  // namespace qm_render::characters::merge
