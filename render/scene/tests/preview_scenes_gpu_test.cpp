// The cooked-selection and region loaders on the software Vulkan device: what they read, what
// they add to a scene, what they warn about and how they fail.
#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "render/scene/cooked_layout.hpp"
#include "render/scene/cooked_scene.hpp"
#include "render/scene/gpu_scene.hpp"
#include "render/scene/region_scene.hpp"
#include "render/scene/tests/scene_fixture.hpp"
#include "render/tests/log_capture.hpp"
#include "render/tests/render_gpu.hpp"
#include "tools/cooked/fixtures.hpp"

namespace {

using namespace qm_render;
using namespace qm_render::testing;
namespace fs = std::filesystem;

class PreviewScenesTest : public RenderGpuTest {
 protected:
  void SetUp() override {
    RenderGpuTest::SetUp();
    ASSERT_TRUE(device_) << "no Vulkan device";
    dir_ = fs::temp_directory_path() /
           fmt::format("qm_preview_{}_{}",
                       ::testing::UnitTest::GetInstance()->current_test_info()->name(), ::getpid());
    fs::remove_all(dir_);
  }
  void TearDown() override {
    device_.poll(qm_gpu::PollType::Wait);
    fs::remove_all(dir_);
    RenderGpuTest::TearDown();
  }

  // An empty scene of the fixture's settings, shared by the cases of this program: loaders
  // add to it, and each case reads what its own fill appended.
  GpuScene& scene() {
    static std::unique_ptr<GpuScene> made;
    if (!made) {
      auto built = GpuScene::create(device_, queue_, fixture_settings(), adapter_.info().backend,
                                    fixture_tables());
      if (!built) throw std::runtime_error(built.error().to_string());
      made = std::move(*built);
      qm_gpu::testing::on_shared_gpu_release([] { made.reset(); });
    }
    return *made;
  }

  fs::path dir_;
};

TEST_F(PreviewScenesTest, RegionFillsTheSceneAsItsChunkSays) {
  qm_cooked::write_cooked_folder(dir_, qm_cooked::sample_tool_folder());
  GpuScene& s = scene();
  const std::size_t instances_before = s.instances().count();
  const std::size_t palettes_before = s.palettes().mirror().size();
  auto source = scene::RegionScene::read(dir_, "region:0_0");
  ASSERT_TRUE(source) << source.error().to_string();
  std::vector<std::string> lines;
  std::expected<ViewSpec, CookedError> view = std::unexpected(CookedError{CookedError::NoBc{}});
  {
    LogCapture log("qm_render=info");
    view = scene::RegionScene::fill(s, dir_, "region:0_0", **source, Instant{});
    lines = log.lines();
  }
  ASSERT_TRUE(view) << view.error().to_string();
  const auto has = [&](std::string_view text) {
    return std::ranges::any_of(
        lines, [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has("cooked region asset=region:0_0 width=3 height=2 pieces=2 models=1"))
      << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_TRUE(has("region scene loaded"));
  // Three instances: piece 0 (palette), piece 1 (colour), the lamp model.
  ASSERT_EQ(s.instances().count(), instances_before + 3);
  const auto& records = s.instances().records();
  const GpuInstance& a = records[instances_before];
  const GpuInstance& b = records[instances_before + 1];
  EXPECT_EQ(a.flags, instance_flags::PALETTE);
  EXPECT_EQ(a.tint, palettes_before);
  EXPECT_EQ(a.rows[0][3], 1.0f);
  EXPECT_EQ(a.reach, 40.0f);
  EXPECT_EQ(b.flags, instance_flags::TINTED | instance_flags::CASTS_SHADOW);
  EXPECT_EQ(b.tint, 0xFF3366CCu);
  EXPECT_FLOAT_EQ(b.sway, 128.0f / 255);
  ASSERT_EQ(s.palettes().mirror().size(), palettes_before + 1);
  EXPECT_EQ(s.palettes().mirror().back(),
            (GpuPalette{.tints = {0xFF0000FF, 0xFF00FF00, 0, 0, 0}, .reserved = {0, 0, 0}}));
  // The terrain set: slot 0 textured, the other eleven as their records say.
  const GpuTerrainSet& set = s.terrain_sets().mirror().back();
  EXPECT_EQ(set.origin, (std::array<float, 4>{0, 0, 0, 0}));
  EXPECT_NE(set.slots[0].texture, NO_TEXTURE);
  EXPECT_FLOAT_EQ(set.slots[0].scale, 0.25f);
  for (std::uint32_t i = 1; i < TERRAIN_SLOTS; ++i) {
    EXPECT_EQ(set.slots[i].texture, NO_TEXTURE) << i;
    EXPECT_EQ(set.slots[i].roughness, 1.0f) << i;
  }
  // 3 x 2 tiles; both pieces' bounds are -0.5..0.5 and -0.25..0.25.
  EXPECT_FLOAT_EQ(view->distance, 4.0f);
  EXPECT_EQ(view->centre, (Vec3f{1.5f, 0.0f, 1.0f}));
}

TEST_F(PreviewScenesTest, ARegionModelThatIsNotCookedIsLeftOutOnce) {
  qm_cooked::CookedFolder folder = qm_cooked::sample_tool_folder();
  std::erase_if(folder.assets,
                [](const qm_cooked::CookedAsset& a) { return a.name == "mesh:lamp"; });
  qm_cooked::write_cooked_folder(dir_, folder);
  GpuScene& s = scene();
  const std::size_t before = s.instances().count();
  auto source = scene::RegionScene::read(dir_, "region:0_0");
  ASSERT_TRUE(source) << source.error().to_string();
  std::vector<std::string> lines;
  {
    LogCapture log("qm_render::region=warn");
    auto view = scene::RegionScene::fill(s, dir_, "region:0_0", **source, Instant{});
    ASSERT_TRUE(view) << view.error().to_string();
    lines = log.lines();
  }
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "WARN qm_render::region: mesh:lamp isn't cooked; leaving its instances out"}));
  EXPECT_EQ(s.instances().count(), before + 2);
}

TEST_F(PreviewScenesTest, RegionFailures) {
  qm_cooked::CookedFolder folder = qm_cooked::sample_tool_folder();
  qm_cooked::ChunkSpec chunk = qm_cooked::yard_chunk();
  chunk.pieces[1].resize(40);  // a piece that does not parse
  folder.assets.push_back({.name = "region:broken",
                           .kind = "region",
                           .bytes = qm_cooked::region_file(std::nullopt, chunk)});
  qm_cooked::write_cooked_folder(dir_, folder);
  auto absent = scene::RegionScene::read(dir_, "region:x");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().to_string(), "region:x isn't cooked; run qm-cooker cook --all");

  auto source = scene::RegionScene::read(dir_, "region:broken");
  ASSERT_TRUE(source) << source.error().to_string();
  auto broken = scene::RegionScene::fill(scene(), dir_, "region:broken", **source, Instant{});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(std::holds_alternative<CookedError::Asset>(broken.error().value))
      << broken.error().to_string();
}

TEST_F(PreviewScenesTest, CookedSelectionLaysTheMeshesOut) {
  qm_cooked::CookedFolder folder = qm_cooked::sample_tool_folder();
  qm_assets::MeshData grass = qm_cooked::box_mesh();
  grass.materials[0].flags = MATERIAL_MAP_MEAN;
  folder.assets.push_back(
      {.name = "mesh:grass", .kind = "mesh", .bytes = qm_cooked::mesh_file(grass)});
  folder.selections.push_back(
      {.area = "world:field", .assets = {"mesh:grass", "mesh:x", "region:0_0", "font:test"}});
  qm_cooked::write_cooked_folder(dir_, folder);
  GpuScene& s = scene();
  const std::size_t before = s.instances().count();
  auto source = scene::CookedScene::read(dir_, "field");
  ASSERT_TRUE(source) << source.error().to_string();
  std::vector<std::string> lines;
  std::expected<ViewSpec, CookedError> view = std::unexpected(CookedError{CookedError::NoBc{}});
  {
    LogCapture log("qm_render::cooked=info");
    view = scene::CookedScene::fill(s, dir_, *source, Instant{});
    lines = log.lines();
  }
  ASSERT_TRUE(view) << view.error().to_string();
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "WARN qm_render::cooked: mesh:x is in the selection but not cooked; skipping it",
                "INFO qm_render::cooked: cooked selection area=world:field extent=1.5"}));
  // The tinted copy, the plain copy, the ground.
  ASSERT_EQ(s.instances().count(), before + 3);
  const auto& records = s.instances().records();
  EXPECT_EQ(records[before].tint, 0xFF4F9A7Au);
  EXPECT_EQ(records[before].flags, instance_flags::TINTED | instance_flags::CASTS_SHADOW);
  EXPECT_EQ(records[before + 1].tint, 0xFFFFFFFFu);
  EXPECT_EQ(records[before].mesh, records[before + 1].mesh);
  // Cells of 1.5: one a row (the limit is sqrt(4.5)), tinted in front.
  EXPECT_FLOAT_EQ(records[before].rows[2][3], -0.75f);
  EXPECT_FLOAT_EQ(records[before + 1].rows[2][3], 0.75f);
  EXPECT_FLOAT_EQ(records[before].rows[0][3], 0);
  EXPECT_EQ(records[before + 2].rows[1][3], -0.1f);
  EXPECT_FLOAT_EQ(view->distance, 1.3f * 1.5f + 4);
}

// The manifest's file names come from outside: a mesh whose entry climbs out of the cooked
// folder is not read from there, and the load says why.
TEST_F(PreviewScenesTest, ASelectedMeshOutsideTheFolderFailsTheLoadSayingSo) {
  qm_cooked::CookedFolder folder;
  folder.assets.push_back({.name = "mesh:out",
                           .kind = "mesh",
                           .bytes = qm_cooked::mesh_file(qm_cooked::box_mesh()),
                           .file = "../outside.qmc"});
  folder.selections.push_back({.area = "world:out", .assets = {"mesh:out"}});
  qm_cooked::write_cooked_folder(dir_ / "cooked", folder);
  ASSERT_TRUE(fs::is_regular_file(dir_ / "outside.qmc"));
  auto source = scene::CookedScene::read(dir_ / "cooked", "out");
  ASSERT_TRUE(source) << source.error().to_string();
  auto view = scene::CookedScene::fill(scene(), dir_ / "cooked", *source, Instant{});
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().to_string(), "mesh:out: its manifest entry leaves the cooked folder");
}

TEST_F(PreviewScenesTest, AnAllMissingSelectionGivesTheGroundAlone) {
  qm_cooked::CookedFolder folder;
  folder.selections.push_back({.area = "world:void", .assets = {"mesh:a", "mesh:b"}});
  qm_cooked::write_cooked_folder(dir_, folder);
  GpuScene& s = scene();
  const std::size_t before = s.instances().count();
  auto source = scene::CookedScene::read(dir_, "void");
  ASSERT_TRUE(source) << source.error().to_string();
  auto view = scene::CookedScene::fill(s, dir_, *source, Instant{});
  ASSERT_TRUE(view) << view.error().to_string();
  ASSERT_EQ(s.instances().count(), before + 1);
  const GpuInstance& ground = s.instances().records()[before];
  const scene::MeshRow* row = s.geometry().row(ground.mesh);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ((std::array<float, 4>{view->distance, view->height, view->period, view->far}),
            (std::array<float, 4>{4, 3, 60, 100}));
}

TEST_F(PreviewScenesTest, WithoutBcTexturesNothingIsMade) {
  recreate(qm_gpu::Features{qm_gpu::Feature::TextureCompressionBc});
  qm_cooked::write_cooked_folder(dir_, qm_cooked::sample_tool_folder());
  LogCapture log("qm_render=info");
  auto cooked = scene::CookedScene::load(device_, queue_, dir_, "test", fixture_settings(),
                                         adapter_.info().backend);
  auto region = scene::RegionScene::load(device_, queue_, dir_, "region:yard", fixture_settings(),
                                         adapter_.info().backend);
  ASSERT_FALSE(cooked);
  ASSERT_FALSE(region);
  EXPECT_TRUE(std::holds_alternative<CookedError::NoBc>(cooked.error().value));
  EXPECT_TRUE(std::holds_alternative<CookedError::NoBc>(region.error().value));
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

}  // namespace
