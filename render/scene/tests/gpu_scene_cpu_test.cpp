/*
 * Tests two pure mappings that need no device. The first is choose_submission, which picks a
 * submission mode and a cull side from the device features, the backend name and the CPU-cull
 * setting. The second turns a RenderConfig into SceneSettings with scene_settings, then into a
 * GpuSceneConfig with scene_config. The submission test is table-driven: each row removes some
 * features from a full set and names the texts it expects. The mapping tests change one
 * RenderConfig or SceneSettings field at a time and check the field it should reach.
 */
#include "render/scene/gpu_scene_cpu.hpp"

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "render/settings.hpp"

namespace {

using namespace qm_render;
using namespace qm_render::scene;
using qm_gpu::Feature;
using qm_gpu::Features;

// Every feature the submission choice looks at; each row hides a subset of these with without()
// instead of listing what remains.
constexpr Features kAll{Feature::BindingArrays,        Feature::MultiDrawIndirect,
                        Feature::IndirectCount,        Feature::IndirectFirstInstance,
                        Feature::TextureCompressionBc, Feature::TimestampQuery};

// One submission case, named for SCOPED_TRACE; submission and cull are the expected texts,
// compared as strings, not enum values.
struct SubmissionRow {
  std::string_view name;
  Features hidden;
  std::string_view backend;
  bool cpu_cull_setting;
  std::string_view submission;  // the text logged
  std::string_view cull;
};

// In these rows, Direct3D 12 never gets indirect count, even with the feature present; the backend
// name matches in any letter case ("Dx12"); and the CPU-cull setting changes only the cull side,
// never the submission.
constexpr SubmissionRow kSubmissionRows[] = {
    {"none hidden", {}, "vulkan", false, "indirect count", "gpu"},
    {"indirect count hidden", {Feature::IndirectCount}, "vulkan", false, "indirect", "gpu"},
    {"first instance hidden", {Feature::IndirectFirstInstance}, "vulkan", false, "direct", "cpu"},
    // Without a first instance the cull is on the CPU whatever the setting says.
    {"first instance hidden, cpu cull",
     {Feature::IndirectFirstInstance},
     "vulkan",
     true,
     "direct",
     "cpu"},
    {"cpu cull setting", {}, "vulkan", true, "indirect count", "cpu"},
    {"direct3d 12", {}, "dx12", false, "indirect", "gpu"},
    {"direct3d 12, any case", {}, "Dx12", false, "indirect", "gpu"},
    {"direct3d 12 without the count", {Feature::IndirectCount}, "dx12", true, "indirect", "cpu"},
};

TEST(SubmissionChoice, FollowsTheFeaturesTheBackendAndTheSetting) {
  for (const SubmissionRow& row : kSubmissionRows) {
    SCOPED_TRACE(row.name);
    const scene::SubmissionChoice got =
        choose_submission(kAll.without(row.hidden), row.backend, row.cpu_cull_setting);
    EXPECT_EQ(text(got.mode), row.submission);
    EXPECT_EQ(cull_text(got.cpu_cull), row.cull);
    // The fmt formatter for the mode must print the same text as text().
    EXPECT_EQ(fmt::format("{}", got.mode), row.submission);
  }
}

TEST(SceneSettingsMapping, DefaultConfigurationGivesTheSceneDefaults) {
  // Built from a default RenderConfig, so every checked value is a default that flows through both
  // mappings unchanged.
  const SceneSettings settings =
      scene_settings(RenderConfig{}, 720, TextureTableMode::ArrayTextures);
  const GpuSceneConfig c = scene_config(settings);
  // Motion follows the sample pair: TAA without multisampling.
  EXPECT_EQ(c.samples, 1u);
  EXPECT_EQ(c.motion, sample_pair(PostSettings{}).taa);
  EXPECT_EQ(c.water_copy_block, 1u);
  EXPECT_TRUE(c.water_reflections);
  EXPECT_EQ(c.shadow, ShadowSettings{});
  EXPECT_EQ(c.lights.mode, LightMode::Tile);
  EXPECT_EQ(c.lights.shadows.shadowed, 16u);
  EXPECT_EQ(c.lights.shadows.moving, 4u);
  EXPECT_EQ(c.lights.shadows.reach, 48u);
  EXPECT_EQ(c.lights.shadows.face_texels, 256u);

  EXPECT_EQ(c.lighting.view_distance, std::nullopt);
  EXPECT_EQ(c.lighting.day_length, 60.0f);
  EXPECT_EQ(c.lighting.daylight, 0.7f);
  EXPECT_EQ(c.ground, SpaceGround::PlanetaryFlat);
  EXPECT_FALSE(c.lighting.fixed_palette);
  EXPECT_EQ(c.lighting.sky, lighting::SkyKind::Atmospheric);
  EXPECT_EQ(c.lighting.fog_scale, std::optional<float>(1.0f));
  EXPECT_EQ(c.lighting.edge_fog_reach, std::nullopt);

  EXPECT_EQ(c.lod_pixels, 1.0f);
  EXPECT_EQ(c.caster_thresholds, (std::array<float, 3>{30.0f, 60.0f, 60.0f}));
  EXPECT_EQ(c.texture_mode, TextureTableMode::ArrayTextures);
  EXPECT_FALSE(c.cpu_cull);
  EXPECT_TRUE(c.prepass);
}

// Each non-default config field must reach its scene field; area_size 300 becomes the lighting
// view distance, which is nullopt by default.
TEST(SceneSettingsMapping, SamplesMotionWaterAndCullComeThrough) {
  RenderConfig config;
  config.post.taa = true;
  config.water = {4, false};
  config.cpu_submission = true;
  config.lod_pixels = 2.5f;
  config.area_size = 300.0f;
  const GpuSceneConfig c =
      scene_config(scene_settings(config, 720, TextureTableMode::BindingArray));
  EXPECT_EQ(c.samples, sample_pair(config.post).samples);
  EXPECT_EQ(c.motion, sample_pair(config.post).taa);
  EXPECT_EQ(c.water_copy_block, 4u);
  EXPECT_FALSE(c.water_reflections);
  EXPECT_TRUE(c.cpu_cull);
  EXPECT_EQ(c.lod_pixels, 2.5f);
  EXPECT_EQ(c.lighting.view_distance, std::optional<float>(300.0f));
  EXPECT_EQ(c.texture_mode, TextureTableMode::BindingArray);
}

TEST(SceneSettingsMapping, ThePrepassRunsOnlyWithBothFlags) {
  // All four combinations of the two flags; the prepass is on only in the true/true case.
  for (const bool prepass : {false, true}) {
    for (const bool flag : {false, true}) {
      RenderConfig config;
      config.prepass = prepass;
      config.prepass_flag = flag;
      const GpuSceneConfig c =
          scene_config(scene_settings(config, 720, TextureTableMode::ArrayTextures));
      EXPECT_EQ(c.prepass, prepass && flag) << "prepass " << prepass << ", flag " << flag;
    }
  }
}

TEST(SceneSettingsMapping, AVoidEnvironmentSetsTheGroundAndTheFixedPalette) {
  RenderConfig config;
  config.environment = {SpaceGround::Void, 1};
  const GpuSceneConfig c =
      scene_config(scene_settings(config, 720, TextureTableMode::ArrayTextures));
  EXPECT_EQ(c.ground, SpaceGround::Void);
  EXPECT_TRUE(c.lighting.fixed_palette);
  // The second byte is the sky kind.
  EXPECT_EQ(c.lighting.sky, lighting::SkyKind::Airless);
}

TEST(SceneSettingsMapping, FogScaleEdgeFogAndLightModeComeFromTheSettings) {
  // The fields are set on SceneSettings after scene_settings has run, so these cases exercise
  // scene_config alone.
  SceneSettings settings = scene_settings(RenderConfig{}, 720, TextureTableMode::ArrayTextures);
  settings.scale = 1.75f;
  settings.second = 112.0f;
  settings.tuning = {2, 1, 48};
  const GpuSceneConfig c = scene_config(settings);
  EXPECT_EQ(c.lighting.fog_scale, std::optional<float>(1.75f));
  EXPECT_EQ(c.lighting.edge_fog_reach, std::optional<float>(112.0f));
  EXPECT_EQ(c.lights.mode, LightMode::Off);
}

}  // namespace
