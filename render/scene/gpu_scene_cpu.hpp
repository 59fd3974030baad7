#pragma once
// The GPU scene's choices that need no device: how culled draws reach the GPU and where the
// cull runs (from the device's features and the adapter's backend), and what the scene makes
// of the renderer's `SceneSettings`. Pure, so the sanitizer tree tests it too.

#include <array>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "platform/gpu/gpu.hpp"
#include "render/lights/lighting.hpp"
#include "render/lights/night_lights_cpu.hpp"
#include "render/modes.hpp"
#include "render/settings.hpp"

namespace qm_render::scene {

// How the scene submits culled draws; the text is what the "gpu scene" event logs.
enum class SubmissionMode : std::uint8_t { IndirectCount = 0, Indirect = 1, Direct = 2 };

// "indirect count", "indirect", "direct"
std::string_view text(SubmissionMode mode);

struct SubmissionChoice {
  SubmissionMode mode = SubmissionMode::IndirectCount;
  bool cpu_cull = false;  // the cull runs on the CPU

  bool operator==(const SubmissionChoice&) const = default;
};

// Indirect count needs a first instance in indirect arguments and the count draws, and is not
// used on Direct3D 12 (`backend` "dx12", any case); without a first instance every draw is
// direct and culled on the CPU, which `cpu_cull` also asks for.
SubmissionChoice choose_submission(const qm_gpu::Features& features, std::string_view backend,
                                   bool cpu_cull);

// "cpu" or "gpu", as the "gpu scene" event names the cull.
inline std::string_view cull_text(bool cpu_cull) { return cpu_cull ? "cpu" : "gpu"; }

// What the scene reads of `SceneSettings`, named as the scene uses it.
struct GpuSceneConfig {
  std::uint32_t samples = 1;  // of the colour and depth targets
  bool motion = false;        // the lit passes write the motion target
  std::uint32_t water_copy_block = 1;
  bool water_reflections = true;
  ShadowSettings shadow{};
  lights::NightLightSettings lights{};  // the light mode and the point-shadow block
  lighting::LightingInput lighting{};
  SpaceGround ground = SpaceGround::PlanetaryFlat;
  float lod_pixels = 1.0f;
  // The caster reach settings, kept whole for the draw preparation: (reach of cascades 2 and
  // 3, reach of cascades 0 and 1, cap), metres.
  std::array<float, 3> caster_thresholds{};
  TextureTableMode texture_mode = TextureTableMode::ArrayTextures;
  bool cpu_cull = false;
  bool prepass = true;
};

// The first environment byte is the ground: a void ground also fixes the palette. The second
// is the sky kind (non-zero: airless). The prepass runs only when both prepass flags are set:
// the lit class pipelines test depth for equality and would draw nothing over an empty
// prepass.
GpuSceneConfig scene_config(const SceneSettings& settings);

}  // namespace qm_render::scene

template <>
struct fmt::formatter<qm_render::scene::SubmissionMode> : fmt::formatter<std::string_view> {
  auto format(qm_render::scene::SubmissionMode mode, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(qm_render::scene::text(mode), ctx);
  }
};
