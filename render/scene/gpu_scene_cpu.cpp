/*
 * Decides, without a device, how the GPU scene submits culled draws and where it culls, and builds
 * its configuration from the renderer's `SceneSettings`. `choose_submission` reads the device
 * features and the backend name. `text` names the chosen mode for logging. `scene_config` renames
 * the settings fields the scene reads into one `GpuSceneConfig`.
 */
#include "render/scene/gpu_scene_cpu.hpp"

#include <algorithm>
#include <cctype>

namespace qm_render::scene {

std::string_view text(SubmissionMode mode) {
  switch (mode) {
    case SubmissionMode::IndirectCount: return "indirect count";
    case SubmissionMode::Indirect: return "indirect";
    case SubmissionMode::Direct: return "direct";
  }
  // Reached only for a value outside the three enumerators; it gets the text of the default mode.
  return "indirect count";
}

namespace {

bool is_dx12(std::string_view backend) {
  constexpr std::string_view kDx12 = "dx12";
  // Only the backend's characters are lowered, so the comparison ignores their case, and
  // `ranges::equal` also requires equal lengths: "DX12" matches, "dx12 " does not.
  return std::ranges::equal(backend, kDx12, [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

}  // namespace

SubmissionChoice choose_submission(const qm_gpu::Features& features, std::string_view backend,
                                   bool cpu_cull) {
  using qm_gpu::Feature;
  // Without first-instance support the caller's `cpu_cull` is ignored and the CPU cull is forced.
  if (!features.contains(Feature::IndirectFirstInstance))
    return {.mode = SubmissionMode::Direct, .cpu_cull = true};
  // Direct3D 12 emulates the count draws; plain indirect draws of whole runs are cheaper there.
  const bool count = features.contains(Feature::IndirectCount) && !is_dx12(backend);
  return {.mode = count ? SubmissionMode::IndirectCount : SubmissionMode::Indirect,
          .cpu_cull = cpu_cull};
}

GpuSceneConfig scene_config(const SceneSettings& settings) {
  // The second environment byte picks the sky: zero is atmospheric, anything else airless.
  const bool void_ground = settings.environment.first == SpaceGround::Void;
  return {
      .samples = settings.samples.samples,
      .motion = settings.samples.taa,
      .water_copy_block = settings.water.first,
      .water_reflections = settings.water.second,
      .shadow = settings.shadow,
      .lights = lights::night_light_settings(settings),
      .lighting = {.view_distance = settings.area_size,
                   .day_length = settings.light_spread[0],
                   .daylight = settings.light_spread[1],
                   .fixed_palette = void_ground,
                   .sky = settings.environment.second != 0 ? lighting::SkyKind::Airless
                                                           : lighting::SkyKind::Atmospheric,
                   .fog_scale = settings.scale,
                   .edge_fog_reach = settings.second},
      .ground = settings.environment.first,
      .lod_pixels = settings.lod_pixels,
      .caster_thresholds = settings.view_ranges,
      .texture_mode = settings.texture_path,
      .cpu_cull = settings.cpu_submission,
      .prepass = settings.prepass && settings.prepass_flag,
  };
}

}  // namespace qm_render::scene
