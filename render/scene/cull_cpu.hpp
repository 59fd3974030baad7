#pragma once
// The cull on the CPU: what the "cull" program's `count`, `offsets` and `scatter` compute for
// one view, from the same draw list, parameters and mirrors (`cpu_args`), the camera's blend
// list sorted back to front (`reference_view`), and the point-light shadow faces' draw lists
// (`cpu_lists`). Visibility and the level pick are `reference_pick`, exactly as `count` does
// them: a change to one side is a change to both.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "render/records.hpp"
#include "render/scene/cull_params.hpp"
#include "render/scene/draws.hpp"
#include "render/scene/geometry.hpp"

namespace qm_render::scene {

// The counts block as the CPU reads it back: got 1 when a block was read.
struct CullReading {
  std::uint32_t got = 0;
  std::array<std::uint32_t, COUNT_WORDS> counts{};

  bool operator==(const CullReading&) const = default;
};
static_assert(sizeof(CullReading) == 180);

// A counts readback slot, shared with the map callback.
enum class ReadbackState : std::uint32_t { Free, Copied, Mapping, Mapped, Failed };

// What the map callback makes of a slot, and what reading does with one: take its bytes
// (Mapped), free it (Failed), or leave it.
ReadbackState after_map(bool success);
enum class SlotRead : std::uint8_t { Leave, Take, Free };
SlotRead read_action(ReadbackState state);

namespace cull {

// One view's results, laid out as the GPU's from the view's bases.
struct CpuCull {
  std::vector<IndexedArgs> args;  // draw_slots records; slot i is args record output_base + i
  std::vector<GpuDraw> draws;     // one per candidate; entry i is visible record visible_base + i
  std::array<std::uint32_t, COUNT_WORDS> counts{};
};

// One draw of the blend pass.
struct BlendEntry {
  std::uint32_t batch = 0;
  IndexedArgs args{};  // instance_count 1, first_instance its place in the list

  bool operator==(const BlendEntry&) const = default;
};

struct BlendList {
  std::vector<BlendEntry> entries;
  std::vector<GpuDraw> draws;  // draw i belongs to entry i
};

// One shadowed point light: its six cube faces' parameters, position and radius.
struct PointLightFaces {
  std::array<CullParams, 6> faces{};
  std::array<float, 3> position{};
  float radius = 0;
};

// One draw of a point-shadow face: `first_instance` points into the shared draws.
struct FaceDraw {
  std::uint32_t batch = 0;
  IndexedArgs args{};

  bool operator==(const FaceDraw&) const = default;
};
using LightFaces = std::array<std::vector<FaceDraw>, 6>;

// An entry of a face's list before `face_draws`: (batch, key, instance, material).
struct FaceEntry {
  std::uint32_t batch = 0;
  std::uint32_t key = 0;
  std::uint32_t instance = 0;
  std::uint32_t material = 0;
};

// An instance's centre, scale and radius: the mesh's sphere through its rows, plus `offset`.
struct Sphere {
  std::array<float, 3> centre{};
  float scale = 0;
  float radius = 0;
};
Sphere instance_sphere(const GpuInstance& instance, const std::array<float, 4>& offset,
                       const GpuMesh& mesh);

// The level the view picks for the instance, or none when its sphere lies outside.
std::optional<std::uint32_t> reference_pick(const CullParams& params, const GpuInstance& instance,
                                            const std::array<float, 4>& offset,
                                            const GpuMesh& mesh);

// The view's args, visible draws and counts, as the GPU cull gives them, except that the
// instances of one key are in candidate order and a key whose mesh row is free gets no draw.
CpuCull cpu_args(const CullParams& params, const DrawList& list,
                 std::span<const GpuInstance> instances,
                 std::span<const std::array<float, 4>> origins, const Geometry& geometry);

// The camera's blend list: every visible candidate of the blend batches, back to front.
BlendList reference_view(const CullParams& params, const DrawList& list,
                         std::span<const GpuInstance> instances,
                         std::span<const std::array<float, 4>> origins, const Geometry& geometry);

// The batches [first, end) (not unlit, not void) culled into the six faces of each light, per
// light in order; the instances drawn are appended to `shared_draws`. A caster smaller than
// `small_caster` whose sphere encloses a light casts nothing from it. A light whose position or
// radius is not finite gets six empty lists.
std::vector<LightFaces> cpu_lists(std::span<const PointLightFaces> lights, std::uint32_t first,
                                  std::uint32_t end, float small_caster, const DrawList& list,
                                  std::span<const GpuInstance> instances,
                                  std::span<const std::array<float, 4>> origins,
                                  const Geometry& geometry, std::vector<GpuDraw>& shared_draws);

// One face's entries as draws: runs of one key, in key order.
std::vector<FaceDraw> face_draws(std::vector<FaceEntry> entries, const DrawList& list,
                                 const Geometry& geometry, std::vector<GpuDraw>& shared_draws);

}  // namespace cull

}  // namespace qm_render::scene
