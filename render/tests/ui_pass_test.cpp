// The UI pass's arithmetic (scissors, the quads buffer's room) and its font loading from cooked
// folders, without a device.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "render/pipelines_ui.hpp"
#include "render/shaders.hpp"
#include "render/tests/ui_support.hpp"
#include "render/ui_pass.hpp"
#include "tools/cooked/fixtures.hpp"
#include "ui/fonts/launcher_fonts.hpp"

namespace qm_render {
namespace {

using ::testing::ElementsAre;
using testing::LogCapture;

// Each row gives a batch's clip and a surface size; ui_scissor is expected to return the part of
// the clip that lies on the surface, or nothing when none of it does. For "past the right edge",
// 1900 + 100 = 2000 is cut back to 1920, which leaves a width of 20.
TEST(UiScissor, TheBatchClipIsCutToTheSurface) {
  struct Case {
    const char* name;
    std::uint32_t x, y, width, height;  // the batch's clip
    std::uint32_t surface_width, surface_height;
    std::optional<UiScissor> expected;
  };
  // The kMax rows put offsets and extents where x + width cannot be held in 32 bits. A clip
  // starting at the largest offset is expected to miss the surface, and a huge clip from the
  // origin is expected to come back as the whole surface.
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  const Case cases[] = {
      {"inside", 10, 20, 30, 40, 1920, 1080, UiScissor{10, 20, 30, 40}},
      {"past the right edge", 1900, 0, 100, 50, 1920, 1080, UiScissor{1900, 0, 20, 50}},
      {"at the right edge", 1920, 0, 100, 50, 1920, 1080, std::nullopt},
      {"beyond the right edge", 2500, 0, 100, 50, 1920, 1080, std::nullopt},
      {"past the bottom", 0, 1070, 10, 100, 1920, 1080, UiScissor{0, 1070, 10, 10}},
      {"at the bottom", 0, 1080, 10, 100, 1920, 1080, std::nullopt},
      {"a clip at the largest offset", kMax, kMax, kMax, kMax, 1920, 1080, std::nullopt},
      {"a huge clip from the origin", 0, 0, kMax, kMax, 64, 48, UiScissor{0, 0, 64, 48}},
      {"an empty surface", 0, 0, 10, 10, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    const qm_ui::UiDrawBatch batch{
        .clip_x = c.x, .clip_y = c.y, .clip_width = c.width, .clip_height = c.height};
    // The row's name goes into the failure message so that a failing case can be found in the
    // table.
    EXPECT_EQ(ui_scissor(batch, c.surface_width, c.surface_height), c.expected) << c.name;
  }
}

// The rows expect ui_quad_room to work in three steps. Capacity grows to a power of two at least
// as large as the quads asked for. It never shrinks. It stops at max_bytes / 160 quads, and drawn
// is the smaller of the quads asked for and that capacity.
TEST(UiQuadRoom, TheBufferGrowsToPowersOfTwoWithinTheLargestBuffer) {
  struct Case {
    const char* name;
    std::uint64_t quads, capacity, max_bytes;
    UiQuadRoom expected;
  };
  // 268,435,456 bytes / 160 bytes per quad = 1,677,721.6, which rounds down to 1,677,721 whole
  // quads; 160 is the instance stride that the pipeline test checks.
  constexpr std::uint64_t kLimit = 268435456;  // 256 MiB: 1,677,721 quads
  constexpr std::uint64_t kU64 = std::numeric_limits<std::uint64_t>::max();
  // In the "would pass the limit" row, 1,500,000 would grow to 2,097,152, so capacity stops at the
  // 1,677,721 cap while all 1,500,000 are still drawn. In the last row, the limit is 48,100 bytes,
  // which holds 300 quads, so 400 quads get 300 of capacity and 300 drawn rather than 512.
  const Case cases[] = {
      {"fits", 200, 256, kLimit, {256, 200}},
      {"exactly full", 256, 256, kLimit, {256, 256}},
      {"300 grow to 512", 300, 256, kLimit, {512, 300}},
      {"200 after 300 keep 512", 200, 512, kLimit, {512, 200}},
      {"none", 0, 256, kLimit, {256, 0}},
      {"a power of two itself", 1024, 256, kLimit, {1024, 1024}},
      {"the power of two would pass the limit, the quads do not",
       1'500'000,
       256,
       kLimit,
       {1'677'721, 1'500'000}},
      {"more than the limit holds", 2'000'000, 256, kLimit, {1'677'721, 1'677'721}},
      {"more again at the limit", 3'000'000, 1'677'721, kLimit, {1'677'721, 1'677'721}},
      {"beyond any power of two", kU64, 256, kLimit, {1'677'721, 1'677'721}},
      {"a limit of 300 quads and change", 400, 256, 300 * 160 + 100, {300, 300}},
  };
  for (const Case& c : cases) {
    // Both fields are compared one by one so that a failure shows which of them differs.
    const UiQuadRoom room = ui_quad_room(c.quads, c.capacity, c.max_bytes);
    EXPECT_EQ(room.capacity, c.expected.capacity) << c.name;
    EXPECT_EQ(room.drawn, c.expected.drawn) << c.name;
  }
}

// The plan is expected to hold one pipeline layout with two bind group layouts, ui and image, and
// one render pipeline that reads a single instance-stepped buffer.
TEST(UiPipeline, ThePlanReadsTenInstanceVectorsAndBlendsPremultipliedColours) {
  const qm_gpu::BindGroupLayout ui, image;  // null layouts stand in for the pass's
  const pipelines::BuildPlan plan =
      pipelines::plan_ui("ui", qm_gpu::TextureFormat::Bgra8Unorm, ui, image);
  EXPECT_EQ(plan.program, "ui");
  ASSERT_EQ(plan.layouts.size(), 1U);
  EXPECT_EQ(plan.layouts[0].label, "ui");
  EXPECT_EQ(plan.layouts[0].bind_group_layouts.size(), 2U);
  ASSERT_EQ(plan.pipelines.size(), 1U);
  // std::get throws if the descriptor holds some other pipeline kind, and that ends the test as a
  // failure.
  const auto& d = std::get<qm_gpu::RenderPipelineDescriptor>(plan.pipelines[0].descriptor);
  EXPECT_EQ(d.label, "ui");
  EXPECT_EQ(d.vertex.entry_point, "vs_main");
  ASSERT_EQ(d.vertex.buffers.size(), 1U);
  const qm_gpu::VertexBufferLayout& quads = d.vertex.buffers[0];
  EXPECT_EQ(quads.array_stride, 160U);
  EXPECT_EQ(quads.step_mode, qm_gpu::VertexStepMode::Instance);
  ASSERT_EQ(quads.attributes.size(), 10U);
  // Ten Float32x4 attributes at offsets 0, 16, …, 144 end at byte 160, exactly the stride, so each
  // quad's 160 bytes are read with no gap; shader locations 0 to 9 match.
  for (std::uint32_t i = 0; i < 10; ++i) {
    EXPECT_EQ(quads.attributes[i].format, qm_gpu::VertexFormat::Float32x4);
    EXPECT_EQ(quads.attributes[i].offset, 16U * i);
    EXPECT_EQ(quads.attributes[i].shader_location, i);
  }
  EXPECT_EQ(d.primitive.topology, qm_gpu::PrimitiveTopology::TriangleList);
  EXPECT_EQ(d.primitive.cull_mode, qm_gpu::CullMode::None);
  EXPECT_FALSE(d.depth_stencil);
  EXPECT_EQ(d.multisample.count, 1U);
  EXPECT_FALSE(d.multisample.alpha_to_coverage_enabled);
  ASSERT_TRUE(d.fragment);
  EXPECT_EQ(d.fragment->entry_point, "fs_main");
  ASSERT_EQ(d.fragment->targets.size(), 1U);
  const qm_gpu::ColorTargetState& target = d.fragment->targets[0];
  EXPECT_EQ(target.format, qm_gpu::TextureFormat::Bgra8Unorm);
  ASSERT_TRUE(target.blend);
  // The colour and alpha blends both add the source to the destination times one minus source
  // alpha. So a source of (0.5, 0, 0, 0.5) over opaque white gives red 0.5 + 0.5 = 1.0 and green 0
  // + 0.5 = 0.5.
  for (const qm_gpu::BlendComponent& c : {target.blend->color, target.blend->alpha}) {
    EXPECT_EQ(c.src_factor, qm_gpu::BlendFactor::One);
    EXPECT_EQ(c.dst_factor, qm_gpu::BlendFactor::OneMinusSrcAlpha);
    EXPECT_EQ(c.operation, qm_gpu::BlendOperation::Add);
  }
  EXPECT_EQ(target.write_mask, qm_gpu::ColorWrites(qm_gpu::ColorWrite::All));
}

// ---------------------------------------------------------------------------------------------
// Fonts from a cooked folder

class LoadFonts : public ::testing::Test {
 protected:
  // The folder name joins the process id and the test's name, so that concurrent test processes
  // and the tests in this fixture each get their own folder.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qm_load_fonts_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers from an earlier run that did not reach TearDown are removed first, so that a test
    // starts from an empty folder.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Packs a raw font file into the bytes of a cooked font asset, the form the tests write into a
  // folder.
  static qm_cooked::Bytes font_bytes(std::span<const std::uint8_t> file) {
    const auto bytes = std::as_bytes(file);
    return qm_cooked::font_file("OFL\n", bytes);
  }
  // Returns the latin bytes of the launcher's weight-400 Rajdhani, or an empty span if that font
  // is not listed.
  static std::span<const std::uint8_t> rajdhani_latin() {
    for (const qm_ui::LauncherFont& f : qm_ui::launcher_font_files())
      if (f.family == "Rajdhani" && f.weight == 400) return f.latin;
    return {};
  }
  static std::span<const std::uint8_t> space_mono_latin() {
    for (const qm_ui::LauncherFont& f : qm_ui::launcher_font_files())
      if (f.family == "Space Mono" && f.weight == 400) return f.latin;
    return {};
  }

  std::filesystem::path dir_;
};

TEST_F(LoadFonts, AFolderWithoutAManifestHoldsNoFonts) {
  LogCapture log;
  // Even with no manifest, load_fonts returns a font set that can be dereferenced; it is empty,
  // and exactly one warning names the folder.
  const auto fonts = UiPass::load_fonts(dir_);
  EXPECT_EQ(fonts->font_count(), 0U);
  EXPECT_THAT(log.lines(),
              ElementsAre(fmt::format("WARN qm_render::ui: {} holds no UI fonts; cook again",
                                      dir_.string())));
}

// Non-font assets are skipped, so a manifest holding only a mesh ends the same way as having no
// manifest at all.
TEST_F(LoadFonts, AManifestListingNoFontHoldsNoFonts) {
  qm_cooked::CookedFolder folder;
  folder.assets.push_back(
      {.name = "mesh:box", .kind = "mesh", .bytes = qm_cooked::mesh_file(qm_cooked::box_mesh())});
  qm_cooked::write_cooked_folder(dir_, folder);
  LogCapture log;
  EXPECT_EQ(UiPass::load_fonts(dir_)->font_count(), 0U);
  EXPECT_THAT(log.lines(),
              ElementsAre(fmt::format("WARN qm_render::ui: {} holds no UI fonts; cook again",
                                      dir_.string())));
}

TEST_F(LoadFonts, ABrokenFontIsNamedAndTheOthersLoad) {
  qm_cooked::CookedFolder folder;
  folder.assets.push_back(
      {.name = "font:a-rajdhani", .kind = "font", .bytes = font_bytes(rajdhani_latin())});
  // A container whose header is cut short.
  qm_cooked::Bytes broken = font_bytes(rajdhani_latin());
  // Cutting the container to 20 bytes leaves a header that cannot be read in full.
  broken.resize(20);
  folder.assets.push_back({.name = "font:b-broken", .kind = "font", .bytes = broken});
  // A mesh listed as a font: the container opens but holds no font.
  folder.assets.push_back({.name = "font:c-not-a-font",
                           .kind = "font",
                           .bytes = qm_cooked::mesh_file(qm_cooked::box_mesh())});
  folder.assets.push_back(
      {.name = "font:d-space-mono", .kind = "font", .bytes = font_bytes(space_mono_latin())});
  folder.assets.push_back(
      {.name = "mesh:box", .kind = "mesh", .bytes = qm_cooked::mesh_file(qm_cooked::box_mesh())});
  const auto files = qm_cooked::write_cooked_folder(dir_, folder);
  LogCapture log;
  const auto fonts = UiPass::load_fonts(dir_);
  // The two good fonts load around the two bad entries. Because fonts did load, the "holds no UI
  // fonts" warning is not expected.
  EXPECT_EQ(fonts->font_count(), 2U);
  EXPECT_TRUE(fonts->match("Rajdhani", 400));
  EXPECT_TRUE(fonts->match("Space Mono", 400));
  const auto lines = log.lines();
  // There is one warning for each bad entry and none for the mesh asset, which is not listed as a
  // font.
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_THAT(lines[0], ::testing::StartsWith("WARN qm_render::ui: UI font font:b-broken: "));
  EXPECT_THAT(lines[1], ::testing::StartsWith("WARN qm_render::ui: UI font font:c-not-a-font: "));
}

TEST_F(LoadFonts, AnEntryPointingOutsideTheFolderIsNotRead) {
  // A real font one folder up, named by "../": a manifest from outside may not reach it.
  std::filesystem::create_directories(dir_ / "cooked");
  {
    std::ofstream out(dir_ / "outside.font", std::ios::binary);
    const auto bytes = font_bytes(rajdhani_latin());
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  {
    std::ofstream out(dir_ / "cooked" / "manifest.json");
    // The manifest is written by hand. Its entry's file climbs out of the folder through "../" to
    // a readable font. The expected log shows the entry refused for its path, and the folder then
    // counts as holding no fonts.
    out << R"({"format": 3, "assets": {"font:escape": {"kind": "font", "file": "../outside.font", )"
        << R"("hash": "x", "size": 1}}})";
  }
  LogCapture log;
  EXPECT_EQ(UiPass::load_fonts(dir_ / "cooked")->font_count(), 0U);
  EXPECT_THAT(log.lines(),
              ElementsAre("WARN qm_render::ui: UI font font:escape: its file ../outside.font lies "
                          "outside the cooked folder",
                          fmt::format("WARN qm_render::ui: {} holds no UI fonts; cook again",
                                      (dir_ / "cooked").string())));
}

TEST_F(LoadFonts, AManifestThatCannotBeReadGivesOneWarning) {
  // The temporary stream is flushed and closed at the end of this statement, before load_fonts
  // reads the file.
  std::ofstream(dir_ / "manifest.json") << "{ not json";
  LogCapture log;
  EXPECT_EQ(UiPass::load_fonts(dir_)->font_count(), 0U);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1U);
  // Unreadable JSON gives a single "no UI fonts" warning, with no "holds no UI fonts" warning
  // after it.
  EXPECT_THAT(lines[0], ::testing::StartsWith("WARN qm_render::ui: no UI fonts: "));
}

}  // namespace
}  // namespace qm_render
