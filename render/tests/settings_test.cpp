// The renderer's settings, its errors and the choices construction makes, as tables.

#include "render/settings.hpp"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qm_render {
namespace {

using qm_gpu::CompositeAlphaMode;
using qm_gpu::PresentMode;
using qm_gpu::TextureFormat;
using qm_gpu::TextureUsage;
using qm_gpu::TextureUsages;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---- Settings ----

TEST(RenderConfig, DefaultsAreATriangleAtNoonWithTheFullPostChain) {
  // Checks the renderer's settings as tables of rows: the config record's defaults and equality,
  // the backend numbers, scene kind names, and each error's text and cause chain. It also checks
  // the pure choosers for surface format, present mode, surface usage, alpha mode, texture path,
  // render height and the settings handed to the scene. Each chooser takes plain inputs, so no
  // device or window is needed. Here a default-constructed config is checked field by field.
  const RenderConfig c;
  EXPECT_TRUE(std::holds_alternative<choice::Triangle>(c.scene));
  EXPECT_FALSE(c.capture);
  EXPECT_FALSE(c.frames_csv);
  EXPECT_FALSE(c.prefs_path);
  EXPECT_FALSE(c.hud_scale);
  EXPECT_EQ(c.backend, GpuBackendChoice::Auto);
  EXPECT_FALSE(c.mailbox);
  EXPECT_TRUE(c.show_overlay);
  EXPECT_FALSE(c.array_textures);
  EXPECT_FALSE(c.cpu_submission);
  EXPECT_EQ(c.particles, 2);
  EXPECT_FALSE(c.scene_draw_flag);
  // The post chain defaults to one sample at full render scale, with TAA and grading on.
  EXPECT_EQ(c.post, (PostSettings{.samples = 1,
                                  .render_scale = 1.0f,
                                  .sharpen = 0.2f,
                                  .ao_scale = 1.0f,
                                  .bloom_levels = 6,
                                  .taa = true,
                                  .grade = true}));
  // The defaults are four cascades with four ascending split distances, 2048-texel maps, and
  // shadows on and cached.
  EXPECT_EQ(c.shadow, (ShadowSettings{.cascade_splits = {12.0f, 32.0f, 80.0f, 200.0f},
                                      .cascades = 4,
                                      .shadow_size = 2048,
                                      .shadows = ShadowMode::On,
                                      .shadow_cache = true}));
  EXPECT_EQ(c.water, (std::pair<std::uint32_t, bool>{1, true}));
  // 720 minutes past midnight is noon, and the day speed is zero.
  EXPECT_EQ(c.start_minutes, 720.0);
  EXPECT_EQ(c.day_speed, 0.0);
  EXPECT_EQ(c.load_reach, 128.0);
  EXPECT_FALSE(c.scene_value);
  EXPECT_EQ(c.lights, (std::array<std::uint64_t, 2>{16, 4}));
  EXPECT_EQ(c.tuning, (std::tuple<std::uint8_t, std::uint8_t, std::uint32_t>{0, 1, 48}));
  EXPECT_EQ(c.point_shadow_texels, 256U);
  EXPECT_FALSE(c.area_size);
  EXPECT_EQ(c.light_spread, (std::array<float, 2>{60.0f, 0.7f}));
  EXPECT_EQ(c.environment, (std::pair<SpaceGround, std::uint8_t>{SpaceGround::PlanetaryFlat, 0}));
  EXPECT_EQ(c.lod_pixels, 1.0f);
  EXPECT_EQ(c.view_ranges, (std::array<float, 3>{30.0f, 60.0f, 60.0f}));
  EXPECT_FALSE(c.character_level);
  EXPECT_EQ(c.ring_distances, (std::array<float, 2>{30.0f, 60.0f}));
  EXPECT_TRUE(c.prepass);
  EXPECT_TRUE(c.prepass_flag);
  EXPECT_EQ(c.cooked_dir, default_cooked_dir());
  // The default directory stays relative to the render folder, so only its ending is compared; the
  // path is printed on failure.
  EXPECT_TRUE(c.cooked_dir.string().ends_with("render/../../.local/cooker/cooked")) << c.cooked_dir;
}

TEST(RenderConfig, TheLaunchersSettingsDifferOnlyInTheirThreeFields) {
  RenderConfig launcher;
  launcher.scene = choice::Blank{};
  launcher.show_overlay = false;
  launcher.hud_scale = 1.0f;
  EXPECT_NE(launcher, RenderConfig{});
  // Field by field: putting the three back gives the default record.
  RenderConfig back = launcher;
  back.scene = choice::Triangle{};
  back.show_overlay = true;
  back.hud_scale.reset();
  // Resetting hud_scale to empty, not to some value, is what matches the default.
  EXPECT_EQ(back, RenderConfig{});
  // And each one alone is a difference.
  for (int field = 0; field < 3; ++field) {
    RenderConfig one;
    if (field == 0) one.scene = choice::Blank{};
    if (field == 1) one.show_overlay = false;
    if (field == 2) one.hud_scale = 1.0f;
    EXPECT_NE(one, RenderConfig{}) << field;
  }
}

TEST(RenderConfig, TheBackendChoiceIsTheNumberTheEngineReads) {
  struct Row {
    std::uint8_t choice;
    std::optional<qm_engine::GpuBackend> backend;
  };
  // Direct3D 12 and Metal do not exist here; Auto means the platform's own, Vulkan.
  const Row rows[] = {
      {GpuBackendChoice::Auto, qm_engine::GpuBackend::Vulkan},
      {GpuBackendChoice::Dx12, std::nullopt},
      {GpuBackendChoice::Vulkan, qm_engine::GpuBackend::Vulkan},
      {GpuBackendChoice::Metal, std::nullopt},
  };
  for (const Row& row : rows) {
    RenderConfig config;
    config.backend = row.choice;
    // backend_for_choice returns an optional: empty for Dx12 and Metal on this platform, and
    // Vulkan for both Auto and Vulkan. The values are compared only when both sides hold one.
    const auto backend = qm_engine::backend_for_choice(config.backend);
    EXPECT_EQ(backend.has_value(), row.backend.has_value()) << int(row.choice);
    if (backend && row.backend) {
      EXPECT_EQ(*backend, *row.backend);
    }
  }
  // backend_name still names all three backends, including the two with no choice here.
  EXPECT_EQ(backend_name(qm_engine::GpuBackend::Vulkan), "vulkan");
  EXPECT_EQ(backend_name(qm_engine::GpuBackend::Direct3D12), "dx12");
  EXPECT_EQ(backend_name(qm_engine::GpuBackend::Metal), "metal");
}

TEST(SceneChoice, KindNamesAreTheScriptsVariantNames) {
  const std::pair<SceneChoice, std::string_view> rows[] = {
      {choice::Triangle{}, "Triangle"}, {choice::Blank{}, "Blank"},   {choice::Stress{}, "Stress"},
      {choice::Cooked{}, "Cooked"},     {choice::Region{}, "Region"}, {choice::Crowd{}, "Crowd"},
      {choice::Lineup{}, "Lineup"},     {choice::Space{}, "Space"},
  };
  // scene_kind gives each of the eight scene choices its variant's own name.
  for (const auto& [scene, name] : rows) EXPECT_EQ(scene_kind(scene), name);
}

// ---- Errors ----

TEST(RenderError, TextsAndCauses) {
  using shaders::ShaderError;
  // Each row holds an error, its full text and its causes. The text joins every layer with a
  // colon; the causes list each inner layer's own text, nearest layer first.
  struct Row {
    RenderError error;
    std::string text;
    std::vector<std::string> causes;
  };
  // The system's text for this code, No such file or directory, ends each read and CSV row.
  const std::error_code missing = std::make_error_code(std::errc::no_such_file_or_directory);
  // In the nested adapter row, asking wraps lost, so the text ends in asking: lost and the causes
  // are asking: lost, then lost. NoSurfaceFormat and NoReadback have nothing beneath them and so
  // no causes. FramesCsv's cause is only the system text, without the path.
  const Row rows[] = {
      {{RenderError::Surface{"no window"}},
       "could not create the surface: no window",
       {"no window"}},
      {{RenderError::Adapter{"vulkan", qm::Error("none fits")}},
       "no adapter for vulkan: none fits",
       {"none fits"}},
      {{RenderError::Adapter{"vulkan", qm::Error("asking", qm::Error("lost"))}},
       "no adapter for vulkan: asking: lost",
       {"asking: lost", "lost"}},
      {{RenderError::Device{qm::Error("limit too high")}},
       "could not create the device: limit too high",
       {"limit too high"}},
      {{RenderError::NoSurfaceFormat{}}, "the surface reports no formats for this adapter", {}},
      {{RenderError::Shader{ShaderError::unknown("nope")}},
       "no shader or program named nope",
       {"no shader or program named nope"}},
      {{RenderError::Shader{ShaderError::read("/s/x.wgsl", missing)}},
       "could not read /s/x.wgsl: No such file or directory",
       {"could not read /s/x.wgsl: No such file or directory", "No such file or directory"}},
      {{RenderError::FramesCsv{"/out/frames.csv", missing}},
       "could not write the frame CSV /out/frames.csv: No such file or directory",
       {"No such file or directory"}},
      {{RenderError::NoReadback{}},
       "the surface can't be read back on this adapter, so there are no images or clip",
       {}},
      {{RenderError::Readback{
           capture::ClipError{capture::clip_error::ClipResized{{64, 64}, {96, 64}}}}},
       "the window was resized from (64, 64) to (96, 64) during the clip, so the clip is void",
       {"the window was resized from (64, 64) to (96, 64) during the clip, so the clip is void"}},
      {{RenderError::Cooked{CookedError{CookedError::NotCooked{"x"}}}},
       "the cooked scene: x isn't cooked; run qm-cooker cook --all",
       {"x isn't cooked; run qm-cooker cook --all"}},
      {{RenderError::Cooked{
           CookedError{CookedError::Shader{ShaderError::read("/a.wgsl", missing)}}}},
       "the cooked scene: could not read /a.wgsl: No such file or directory",
       {"could not read /a.wgsl: No such file or directory",
        "could not read /a.wgsl: No such file or directory", "No such file or directory"}},
  };
  // A cooked shader error lists the shader text twice, once as the cooked layer's own text and
  // once as the shader error's, before the system text.
  for (const Row& row : rows) {
    EXPECT_EQ(row.error.to_string(), row.text);
    EXPECT_EQ(row.error.causes(), row.causes) << row.text;
  }
}

TEST(CookedError, TextsAndCauses) {
  struct Row {
    CookedError error;
    std::string text;
    std::vector<std::string> causes;
  };
  // A mesh error prefixes the mesh name, crate, to the geometry text, and that text alone is the
  // cause. NoBc, NotCooked and Characters have no causes, and an asset error's text is just its
  // message.
  const Row rows[] = {
      {{CookedError::Asset{qm_assets::AssetError::message("bad section")}},
       "bad section",
       {"bad section"}},
      {{CookedError::Mesh{"crate", scene::GeometryError{scene::GeometryError::TooManyLevels{9}}}},
       "crate: a mesh with 9 levels; at most 8 are kept",
       {"a mesh with 9 levels; at most 8 are kept"}},
      {{CookedError::Shader{shaders::ShaderError::device("cooked_arrays", "refused")}},
       "cooked_arrays.wgsl was rejected by the device: refused",
       {"cooked_arrays.wgsl was rejected by the device: refused"}},
      {{CookedError::NoBc{}},
       "this adapter can't sample BC textures, which every cooked texture is",
       {}},
      {{CookedError::NotCooked{"town_square"}},
       "town_square isn't cooked; run qm-cooker cook --all",
       {}},
      {{CookedError::Characters{"no catalogue"}}, "characters: no catalogue", {}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.error.to_string(), row.text);
    EXPECT_EQ(row.error.causes(), row.causes) << row.text;
  }
}

// Unlike CookedError's NotCooked, this text carries no hint to run the cooker; Failed joins its
// two parts with a colon.
TEST(MissingCooked, Texts) {
  EXPECT_EQ((MissingCooked{MissingCooked::NotCooked{"region_3_4"}}).to_string(),
            "region_3_4 isn't cooked");
  EXPECT_EQ((MissingCooked{MissingCooked::Failed{"reading region_3_4", "truncated"}}).to_string(),
            "reading region_3_4: truncated");
}

// ---- Choices ----

TEST(SurfaceFormatChoice, PlainFormatsComeFirstAndDrawThroughTheirSrgbView) {
  // Each row gives the offered formats and the expected choice: the surface format, the format
  // drawn through, and the view formats the surface must allow.
  struct Row {
    std::vector<TextureFormat> offered;
    std::optional<SurfaceFormatChoice> chosen;
  };
  // Unorm formats are taken over sRGB ones, and among unorm formats the first offered wins:
  // Rgba8Unorm comes before Bgra8Unorm. An empty offer gives no choice.
  const Row rows[] = {
      // Only sRGB formats: the first, which is its own view; no view formats.
      {{TextureFormat::Bgra8UnormSrgb, TextureFormat::Rgba8UnormSrgb},
       SurfaceFormatChoice{TextureFormat::Bgra8UnormSrgb, TextureFormat::Bgra8UnormSrgb, {}}},
      // sRGB then unorm: the unorm one, drawn through its sRGB form.
      {{TextureFormat::Bgra8UnormSrgb, TextureFormat::Bgra8Unorm},
       SurfaceFormatChoice{TextureFormat::Bgra8Unorm,
                           TextureFormat::Bgra8UnormSrgb,
                           {TextureFormat::Bgra8UnormSrgb}}},
      {{TextureFormat::Rgba8Unorm, TextureFormat::Bgra8Unorm},
       SurfaceFormatChoice{TextureFormat::Rgba8Unorm,
                           TextureFormat::Rgba8UnormSrgb,
                           {TextureFormat::Rgba8UnormSrgb}}},
      // A format without an sRGB form is its own view.
      {{TextureFormat::Rgba16Float},
       SurfaceFormatChoice{TextureFormat::Rgba16Float, TextureFormat::Rgba16Float, {}}},
      {{}, std::nullopt},
  };
  for (const Row& row : rows) {
    // The offered count is printed to tell rows apart on failure.
    EXPECT_EQ(choose_surface_format(row.offered), row.chosen)
        << ::testing::PrintToString(row.offered.size());
  }
}

TEST(PresentChoice, MailboxOnlyWhenAskedAndWarnedOnlyWhenMissing) {
  using Modes = std::vector<PresentMode>;
  struct Row {
    bool mailbox;
    Modes offered;
    PresentChoice chosen;
  };
  // Asking for mailbox gives it when offered. When it is missing, or the offer is empty, the
  // choice falls back to Fifo with the warning flag set. Without asking, the choice is Fifo with
  // no warning, even when Fifo is not offered, as the last row shows.
  const Row rows[] = {
      {true, {PresentMode::Fifo, PresentMode::Mailbox}, {PresentMode::Mailbox, false}},
      {true, {PresentMode::Fifo, PresentMode::Immediate}, {PresentMode::Fifo, true}},
      {true, {}, {PresentMode::Fifo, true}},
      {false, {PresentMode::Fifo, PresentMode::Mailbox}, {PresentMode::Fifo, false}},
      {false, {PresentMode::Immediate}, {PresentMode::Fifo, false}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(choose_present_mode(row.mailbox, row.offered), row.chosen) << row.mailbox;
  }
  // present_mode_name returns each mode's own name for all four modes.
  EXPECT_EQ(present_mode_name(PresentMode::Fifo), "Fifo");
  EXPECT_EQ(present_mode_name(PresentMode::FifoRelaxed), "FifoRelaxed");
  EXPECT_EQ(present_mode_name(PresentMode::Immediate), "Immediate");
  EXPECT_EQ(present_mode_name(PresentMode::Mailbox), "Mailbox");
}

TEST(SurfaceUsage, CopySourceOnlyForACaptureThatReadsBack) {
  const TextureUsages plain = TextureUsage::RenderAttachment;
  const TextureUsages copy = TextureUsage::RenderAttachment | TextureUsage::CopySrc;
  // offered_copy adds CopyDst, which the chosen usage leaves out. Only the render attachment and,
  // for a readback, CopySrc are requested.
  const TextureUsages offered_copy = copy | TextureUsage::CopyDst;

  capture::Script script;
  auto with_target = [&](capture::CaptureTarget target) {
    return std::optional<CaptureConfig>(CaptureConfig{.script = script, .target = target});
  };
  struct Row {
    std::optional<CaptureConfig> capture;
    TextureUsages offered;
    std::optional<TextureUsages> usage;  // none: NoReadback
  };
  // No capture, or a None target, does not read back, so the plain usage is enough. Every, Clip
  // and Snaps read back and add CopySrc. A readback on a surface offering only the attachment
  // gives NoReadback.
  const Row rows[] = {
      {std::nullopt, plain, plain},
      {with_target(capture::target::None{}), plain, plain},
      {with_target(capture::target::Every{"/out", 1}), offered_copy, copy},
      {with_target(capture::target::Clip{"/out/c.mp4"}), offered_copy, copy},
      {with_target(capture::target::Snaps{"/out"}), offered_copy, copy},
      {with_target(capture::target::Every{"/out", 1}), plain, std::nullopt},
  };
  for (const Row& row : rows) {
    // reads_back decides from the capture alone; surface_usage then returns either the usage to
    // request or the error. The error's text must equal RenderError's NoReadback text.
    const auto usage = surface_usage(reads_back(row.capture), row.offered);
    ASSERT_EQ(usage.has_value(), row.usage.has_value());
    if (usage) {
      EXPECT_EQ(*usage, *row.usage);
    } else {
      EXPECT_EQ(usage.error().to_string(),
                "the surface can't be read back on this adapter, so there are no images or clip");
    }
  }
}

TEST(AlphaChoice, TheFirstOfferedElseOpaque) {
  const std::vector<CompositeAlphaMode> offered = {CompositeAlphaMode::PreMultiplied,
                                                   CompositeAlphaMode::Opaque};
  // The first mode offered wins rather than any preference order, so PreMultiplied comes ahead of
  // Opaque. An empty offer falls back to Opaque.
  EXPECT_EQ(choose_alpha_mode(offered), CompositeAlphaMode::PreMultiplied);
  EXPECT_EQ(choose_alpha_mode({}), CompositeAlphaMode::Opaque);
}

TEST(TexturePath, ArrayTexturesUnlessTheBindingArrayFitsAndIsNotRefused) {
  struct Row {
    bool forced;
    bool binding_arrays;
    std::uint32_t limit;
    TextureTableMode mode;
  };
  // The binding array is used only when the feature is offered, the limit is at least 1024 (1023
  // falls back) and array textures aren't forced. The printed row tells failures apart.
  const Row rows[] = {
      {false, true, 1024, TextureTableMode::BindingArray},
      {false, true, 500000, TextureTableMode::BindingArray},
      {false, true, 1023, TextureTableMode::ArrayTextures},
      {false, false, 1024, TextureTableMode::ArrayTextures},  // the feature hidden
      {true, true, 1024, TextureTableMode::ArrayTextures},    // forced
      {false, false, 0, TextureTableMode::ArrayTextures},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(choose_texture_path(row.forced, row.binding_arrays, row.limit), row.mode)
        << row.forced << row.binding_arrays << row.limit;
  }
}

TEST(RenderHeight, RoundedAndClampedToTheWindow) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Row {
    std::uint32_t height;
    float scale;
    float rows;
  };
  // The height is the window height times the scale, rounded and clamped to between 1 and the
  // window height. For example, 901 × 0.5 = 450.5 rounds up to 451 and 64 × 0.75 = 48. A scale of
  // 2 stays at 1080 and infinity gives the full height. Zero, negative, NaN or a zero-height
  // window all give 1.
  const Row rows[] = {
      {1080, 0.5f, 540.0f}, {1080, 1.0f, 1080.0f}, {1080, 2.0f, 1080.0f}, {901, 0.5f, 451.0f},
      {1080, 0.0f, 1.0f},   {1080, nan, 1.0f},     {1080, -1.0f, 1.0f},   {1080, inf, 1080.0f},
      {0, 1.0f, 1.0f},      {0, nan, 1.0f},        {64, 0.75f, 48.0f},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(scene_render_height(row.height, row.scale), row.rows)
        << row.height << " × " << row.scale;
  }
}

TEST(SceneSettings, CarryTheSettingsInTheirOrder) {
  RenderConfig c;
  c.scene_value = 9;
  c.post.samples = 4;
  c.post.render_scale = 0.5f;
  c.water = {3, false};
  c.shadow.cascades = 2;
  c.lights = {1, 2};
  c.tuning = {5, 6, 7};
  c.point_shadow_texels = 64;
  c.area_size = 12.5f;
  c.light_spread = {1.0f, 2.0f};
  c.environment = {SpaceGround::Void, 3};
  c.lod_pixels = 2.0f;
  c.view_ranges = {1.0f, 2.0f, 3.0f};
  c.character_level = 5;
  c.ring_distances = {10.0f, 20.0f};
  c.cpu_submission = true;
  c.prepass = false;
  c.prepass_flag = false;
  // With a 900-row window and render scale 0.5 the render height is 450, by the rule above. The
  // shadow settings are carried whole, and fov_y 0.6981317 radians is 40 degrees.
  const SceneSettings s = scene_settings(c, 900, TextureTableMode::BindingArray);
  EXPECT_EQ(s, (SceneSettings{.scene_value = 9,
                              .samples = {4, false},  // no TAA with multisampling
                              .water = {3, false},
                              .shadow = c.shadow,
                              .render_height = 450.0f,
                              .fov_y = 0.6981317f,
                              .lights = {1, 2},
                              .tuning = {5, 6, 7},
                              .point_shadow_texels = 64,
                              .area_size = 12.5f,
                              .light_spread = {1.0f, 2.0f},
                              .environment = {SpaceGround::Void, 3},
                              .scale = 1.0f,
                              .second = std::nullopt,
                              .lod_pixels = 2.0f,
                              .view_ranges = {1.0f, 2.0f, 3.0f},
                              .character_level = 5,
                              .ring_distances = {10.0f, 20.0f},
                              .texture_path = TextureTableMode::BindingArray,
                              .cpu_submission = true,
                              .prepass = false,
                              .prepass_flag = false}));
  // TAA stays on only with one sample; four samples turn it off even when it is asked for, as in
  // the samples pair above.
  EXPECT_EQ(sample_pair({.samples = 1, .taa = true}), (SamplePair{1, true}));
  EXPECT_EQ(sample_pair({.samples = 1, .taa = false}), (SamplePair{1, false}));
  EXPECT_EQ(sample_pair({.samples = 4, .taa = true}), (SamplePair{4, false}));
}

}  // namespace
}  // namespace qm_render
