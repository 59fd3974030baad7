// Character model sets come from disk: any bytes must be refused with a message or give a set
// whose every index was proven, so that posing and skinning never read out of range. An
// accepted set is walked the way the character system and the animation would use it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "anim/locomotion.hpp"
#include "assets/character.hpp"
#include "assets/container.hpp"

namespace {

using namespace qm_assets;

volatile float sink;

void walk(const CharacterAsset& set) {
  float sum = 0;
  for (std::size_t p = 0; p < set.parts.size(); ++p) {
    const PartRecord part = set.parts[p];
    for (std::size_t l = 0; l < 3; ++l) {
      const PartLevel level = set.part_level(p, l);
      for (std::uint32_t i = 0; i < level.index_count; ++i) {
        const std::uint32_t v = part.first_vertex + set.indices[std::size_t{level.first_index} + i];
        sum += set.positions[v].xyz[0] + set.feminine_positions[v].xyz[1];
        sum += static_cast<float>(set.skin_weights[v].joints[0] < set.joint_count());
      }
      for (std::uint32_t s = 0; s < level.submesh_count; ++s) {
        sum +=
            static_cast<float>(set.materials[set.submeshes[level.first_submesh + s].material].name);
      }
    }
    for (const HiddenRegion r : set.index_run(part))
      sum += static_cast<float>(set.strings.get(r.name)->size());
  }
  for (const MorphRecord m : set.morphs) {
    for (const MorphDeltaRecord d : set.morph_deltas(m)) sum += set.normals[d.vertex].packed != 0;
  }
  const std::size_t n = set.joint_count();
  std::vector<Mat4> models(n);
  set.model_poses(set.rest_pose(), models);
  std::vector<PaletteMatrix> palette(n), attach(2);
  set.palette(models, palette, attach);

  // Animation over whatever clips there are, at awkward times.
  std::vector<JointTransform> out(n);
  for (const ClipRecord clip : set.clips) {
    for (const float t : {0.0f, 0.37f, 1.0f, 1.5f, -3.0f}) anim::sample_clip(set, clip, t, out);
  }
  if (auto motions = anim::MotionSet::create(set, {})) {
    anim::Locomotion loco;
    anim::PoseScratch scratch;
    for (const anim::Motion m :
         {anim::Motion::Walk, anim::Motion::Run, anim::Motion::SitDrive, anim::Motion::Idle}) {
      loco.update(*motions, {.speed = 1.5f, .heading = 1.0f, .motion = m}, 0.07f);
      loco.pose(*motions, scratch, palette, attach);
    }
  }
  sink = sum + (palette.empty() ? 0.0f : palette[0][0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  auto container = CookedContainer::parse(AlignedBytes::copy_from(bytes));
  if (!container) return 0;
  if (auto set = CharacterAsset::parse(*container)) walk(*set);
  return 0;
}
