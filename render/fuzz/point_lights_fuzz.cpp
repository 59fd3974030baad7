// Point lights take cooked sources, host lamps and views of any value: over a few frames of
// planning, gathering and statistics, nothing may loop, index out of range or break the
// records' bounds (at most 1,024 lights, 16 held slots with distinct identities, 63 lights a
// froxel, shadows only through ready held slots).
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "render/lights/point.hpp"

namespace {

using namespace qm_render;
using namespace qm_render::lights::point;

class Input {
 public:
  explicit Input(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint8_t byte() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }

  // A value the rules care about, or four raw bytes.
  float number() {
    static constexpr float kInf = std::numeric_limits<float>::infinity();
    static constexpr std::array<float, 24> kPicked{0,
                                                   -0.0F,
                                                   1,
                                                   -1,
                                                   0.5F,
                                                   2,
                                                   3,
                                                   6,
                                                   48,
                                                   64,
                                                   127.5F,
                                                   128,
                                                   129,
                                                   0.25F,
                                                   0.3F,
                                                   0.8F,
                                                   0.70710678F,
                                                   1e-6F,
                                                   1e30F,
                                                   -1e30F,
                                                   kInf,
                                                   -kInf,
                                                   std::numeric_limits<float>::quiet_NaN(),
                                                   std::numeric_limits<float>::denorm_min()};
    const std::uint8_t b = byte();
    if (b < 160) return static_cast<float>(b) * 0.25F - 10.0F;
    if (b < 160 + kPicked.size()) return kPicked[b - 160];
    std::uint32_t raw = 0;
    for (int i = 0; i < 4; ++i) raw = raw << 8 | byte();
    return std::bit_cast<float>(raw);
  }
  Vec3 vec3() { return {number(), number(), number()}; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

PointSource read_source(Input& in, std::int64_t copy) {
  PointSource s;
  s.light.tile_x = static_cast<std::int8_t>(in.byte()) + copy * 256;
  s.light.tile_z = static_cast<std::int8_t>(in.byte());
  s.light.plane = in.byte() % 4;
  s.light.kind = static_cast<qm_render::lights::WindowLightKind>(in.byte() % 3);
  s.light.position = in.vec3();
  s.light.range = in.number();
  s.light.colour = in.vec3();
  s.light.channel = in.byte() % 3;
  s.scene = in.vec3();
  return s;
}

LampLight read_lamp(Input& in) {
  LampLight l;
  l.cone = {in.number(), in.number()};
  l.position = in.vec3();
  l.direction = in.vec3();
  l.range = in.number();
  l.colour = in.vec3();
  l.halo_colour = in.vec3();
  l.halo_size = in.number();
  return l;
}

void check(bool ok) {
  if (!ok) std::abort();
}

void check_slots(std::span<const ShadowSlot> slots) {
  check(slots.size() <= kMaxSlots);
  for (std::size_t a = 0; a < slots.size(); ++a) {
    if (!slots[a].held()) continue;
    for (std::size_t b = a + 1; b < slots.size(); ++b)
      check(!slots[b].held() || !(slots[b].identity == slots[a].identity));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(std::span(data, size));
  const auto mode = static_cast<LightMode>(in.byte() % 3);
  PointShadowSettings settings;
  settings.shadowed = in.byte() % 24;
  settings.moving = in.byte() % 24;
  settings.reach = in.byte();
  const int frames = 1 + in.byte() % 4;
  // Copies of the sources read, so that a short input can pass the 1,024-light limit.
  const int copies = 1 + in.byte() % 8;
  // The statistics walk all 3,456 froxels for every light, and each froxel's box even with
  // none: under the fuzzer's instrumentation, 8 lights cost about what planning and gathering
  // 2,000 sources over four frames do, and 64 lights seven times that, and the fuzzer keeps
  // the inputs that measure (they reach more code). So one input in eight measures its last
  // frame, over 2 lights, and one in 256 over one light more than a froxel holds. A zero byte
  // (also what a short input reads) measures nothing: the fuzzer's mutants are full of them.
  const std::uint8_t measure_byte = in.byte();
  const std::size_t measure = measure_byte % 8 != 7  ? 0
                              : measure_byte == 0xFF ? std::size_t{kMaxFroxelLights} + 1
                                                     : 2;

  std::vector<PointSource> read(in.byte());
  for (std::size_t i = 0; i < read.size(); ++i) read[i] = read_source(in, 0);
  std::vector<PointSource> sources;
  for (int c = 0; c < copies; ++c) {
    for (PointSource s : read) {
      s.light.tile_x += c * 256;
      sources.push_back(s);
    }
  }
  std::vector<LampLight> lamps(in.byte() % 40);
  for (LampLight& l : lamps) l = read_lamp(in);

  std::vector<ShadowSlot> slots = empty_slots(settings);
  std::uint64_t redraws = 0;
  Gathered gathered;
  for (int frame = 0; frame < frames; ++frame) {
    const Vec3 viewer = in.vec3();
    const DVec3 origin{in.number() * 1000.0, in.number(), in.number() * 1000.0};
    const std::uint8_t change_byte = in.byte();
    std::vector<ChangeSphere> spheres(change_byte % 8);
    for (ChangeSphere& s : spheres) s = {{in.number(), in.number(), in.number()}, in.number()};
    std::vector<Vec3> casters(in.byte() % 8);
    for (Vec3& c : casters) c = in.vec3();
    std::optional<std::span<const ChangeSphere>> changes;
    if (change_byte < 224) changes = spheres;

    const std::uint64_t before = redraws;
    const ShadowPlan plan = collect_lights({.mode = mode,
                                            .settings = settings,
                                            .sources = sources,
                                            .slots = slots,
                                            .shadow_redraws = redraws},
                                           viewer, origin, changes, casters);
    check_slots(slots);
    check(plan.static_redraws.size() <= kStaticRedrawsPerCall);
    check(redraws - before == plan.static_redraws.size());
    for (const SlotRedraw& r : plan.static_redraws) check(r.slot < slots.size());
    for (const SlotRefresh& r : plan.refreshes) check(r.slot < slots.size());
    for (const SlotRedraw& r : plan.moving_redraws) check(r.slot < slots.size());
    check(plan.refreshes.size() <= slots.size() && plan.moving_redraws.size() <= slots.size());
    if (mode != LightMode::Point) check(plan.empty());

    gather_lights(mode, sources, slots, lamps, viewer, gathered);
    check(gathered.lights.size() <= kMaxLights);
    for (const GpuPointLight& l : gathered.lights) {
      if (l.shadow == kNoShadow) continue;
      check(l.shadow < slots.size() && slots[l.shadow].held() && slots[l.shadow].static_ready);
    }
    for (const ShadowFaces& f : gathered.faces) check(f.slot < slots.size());

    PassView view{.eye = in.vec3(),
                  .right = in.vec3(),
                  .up = in.vec3(),
                  .forward = in.vec3(),
                  .tan_half_width = in.number(),
                  .tan_half_height = in.number(),
                  .near = in.number()};
    const ClusterUniform clusters =
        cluster_uniform(view, static_cast<std::uint32_t>(gathered.lights.size()));
    check(cluster_of(clusters, viewer) < kFroxels);
    if (!gathered.lights.empty())
      check(cluster_of(clusters, gathered.lights[0].position) < kFroxels);
    if (frame + 1 < frames || measure == 0) continue;
    const std::span<const GpuPointLight> measured =
        std::span(gathered.lights).first(std::min(gathered.lights.size(), measure));
    const LightStats stats = light_stats(view, measured);
    check(stats.point_lights == measured.size());
    check(stats.froxel_lights_max <= kMaxFroxelLights);
  }
  return 0;
}
