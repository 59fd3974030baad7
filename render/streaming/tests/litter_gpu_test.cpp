// The litter against small cooked folders on the shared device: each model is made once and
// each failure warned about once, the manifest's three states, a mesh the scene refuses, and
// opening any cooked asset by name; then whole syncs placing the items on the world's ground.

#include "render/streaming/litter.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "render/scene/geometry.hpp"
#include "render/scene/stores.hpp"
#include "render/scene/tables.hpp"
#include "render/scene/tests/scene_fixture.hpp"
#include "render/scene/texture_table.hpp"
#include "render/settings.hpp"
#include "render/tests/log_capture.hpp"
#include "render/tests/render_gpu.hpp"
#include "render/tests/support/doubles.hpp"
#include "tools/cooked/fixtures.hpp"

namespace qm_render::testing {
namespace {

using qm_render::scene::ItemMesh;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A cooked folder of its own per case: a box, a box of nine levels, a file that is no mesh.
class LitterFolder {
 public:
  explicit LitterFolder(std::string_view name)
      : dir_(std::filesystem::temp_directory_path() /
             fmt::format("qm_litter_{}_{}", name, getpid())) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  ~LitterFolder() { std::filesystem::remove_all(dir_); }

  const std::filesystem::path& dir() const { return dir_; }
  void write_models() {
    qm_cooked::CookedFolder folder;
    folder.assets = {
        {.name = "mesh:box", .kind = "mesh", .bytes = qm_cooked::mesh_file(qm_cooked::box_mesh())},
        {.name = "mesh:nine",
         .kind = "mesh",
         .bytes = qm_cooked::mesh_file(qm_cooked::box_mesh({.levels = 9}))},
        {.name = "mesh:torn", .kind = "mesh", .bytes = qm_cooked::Bytes(7, std::byte{1})},
    };
    qm_cooked::write_cooked_folder(dir_, folder);
  }
  void write_manifest(std::string_view text) { std::ofstream(dir_ / "manifest.json") << text; }

 private:
  std::filesystem::path dir_;
};

class Litter : public RenderGpuTest {
 protected:
  void SetUp() override {
    RenderGpuTest::SetUp();
    ASSERT_TRUE(device_) << "no Vulkan device";
    stores_.emplace(device_, queue_);
    textures_.emplace(device_, queue_, TextureTableMode::ArrayTextures);
  }
  void TearDown() override {
    target_.reset();
    textures_.reset();
    stores_.reset();
    device_.poll(qm_gpu::PollType::Wait);
    RenderGpuTest::TearDown();
  }
  const litter::MeshTarget& target() {
    if (!target_) target_.emplace(litter::MeshTarget{geometry_, materials_, *stores_, *textures_});
    return *target_;
  }

  scene::Geometry geometry_{false};
  scene::Materials materials_;
  std::optional<scene::Stores> stores_;
  std::optional<scene::TextureTable> textures_;
  std::optional<litter::MeshTarget> target_;
};

TEST_F(Litter, AModelAskedForTwiceIsMadeOnce) {
  LitterFolder folder("twice");
  folder.write_models();
  LogCapture log;
  litter::PlacedLitter litter = litter::load(folder.dir());
  const auto first = litter::mesh_for(litter, target(), "mesh:box");
  ASSERT_TRUE(first);
  EXPECT_EQ(geometry_.row_count(), 1u);
  EXPECT_NE(geometry_.row(first->mesh), nullptr);
  const std::size_t materials = materials_.mirror().size();
  // Without the folder a second making would fail: the answer comes from the cache.
  std::filesystem::remove_all(folder.dir());
  EXPECT_EQ(litter::mesh_for(litter, target(), "mesh:box"), first);
  EXPECT_EQ(geometry_.row_count(), 1u);
  EXPECT_EQ(materials_.mirror().size(), materials);
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(Litter, EachFailureIsWarnedAboutOnceAndCachedAsNone) {
  LitterFolder folder("fail");
  folder.write_models();
  LogCapture log;
  litter::PlacedLitter litter = litter::load(folder.dir());
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(litter::mesh_for(litter, target(), "mesh:x"), std::nullopt);
    EXPECT_EQ(litter::mesh_for(litter, target(), "mesh:torn"), std::nullopt);
  }
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0], "WARN qm_render::litter: mesh:x isn't cooked; leaving its items out");
  EXPECT_THAT(log.lines()[1], ::testing::StartsWith("WARN qm_render::litter: "));
  EXPECT_THAT(log.lines()[1], ::testing::EndsWith("; leaving its items out"));
  EXPECT_EQ(litter.meshes().size(), 2u);
  EXPECT_EQ(geometry_.row_count(), 0u);
}

TEST_F(Litter, AMeshTheSceneRefusesGivesItsMaterialsBack) {
  LitterFolder folder("nine");
  folder.write_models();
  LogCapture log;
  litter::PlacedLitter litter = litter::load(folder.dir());
  EXPECT_EQ(litter::mesh_for(litter, target(), "mesh:nine"), std::nullopt);
  const std::string refused = CookedError{
      CookedError::Mesh{"mesh:nine",
                        scene::GeometryError{scene::GeometryError::TooManyLevels{
                            9}}}}.to_string();
  EXPECT_THAT(log.lines(), ElementsAre(fmt::format(
                               "WARN qm_render::litter: {}; leaving its items out", refused)));
  EXPECT_EQ(geometry_.row_count(), 0u);
  // Every material run it took is free again: a box now starts at material 0.
  const auto box = litter::mesh_for(litter, target(), "mesh:box");
  ASSERT_TRUE(box);
  EXPECT_EQ(box->material_base, 0u);
}

TEST_F(Litter, TheManifestsThreeStates) {
  struct Row {
    const char* name;
    const char* manifest;  // null: no manifest file
    std::vector<std::string> at_load;
    std::vector<std::string> after;  // the lines after asking for two models, each twice
  };
  const std::vector<Row> rows = {
      {"a manifest that does not read",
       "{ not json",
       {"load"},
       {"WARN qm_render::litter: no cooked manifest; leaving its items out",
        "WARN qm_render::litter: no cooked manifest; leaving its items out"}},
      {"no manifest file: an empty manifest",
       nullptr,
       {},
       {"WARN qm_render::litter: mesh:box isn't cooked; leaving its items out",
        "WARN qm_render::litter: mesh:crate isn't cooked; leaving its items out"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LitterFolder folder("manifest");
    if (row.manifest) folder.write_manifest(row.manifest);
    LogCapture log;
    litter::PlacedLitter litter = litter::load(folder.dir());
    EXPECT_EQ(litter.manifest().has_value(), row.manifest == nullptr);
    EXPECT_EQ(litter.cooked_dir(), folder.dir());
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), row.at_load.size());
    if (!lines.empty()) {
      EXPECT_THAT(lines[0], ::testing::StartsWith(
                                "WARN qm_render::litter: no cooked manifest; items won't draw "
                                "error="));
    }
    for (int round = 0; round < 2; ++round) {
      EXPECT_FALSE(litter::mesh_for(litter, target(), "mesh:box"));
      EXPECT_FALSE(litter::mesh_for(litter, target(), "mesh:crate"));
    }
    lines = log.lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(row.at_load.size()));
    EXPECT_EQ(lines, row.after);
  }
}

TEST_F(Litter, OpenCookedNamesWhatIsMissingAndLogsNothing) {
  LitterFolder folder("open");
  folder.write_models();
  LogCapture log;
  EXPECT_TRUE(litter::open_cooked(folder.dir(), "mesh:box"));
  EXPECT_EQ(litter::open_cooked(folder.dir(), "mesh:absent").error(), "mesh:absent isn't cooked");
  EXPECT_FALSE(litter::open_cooked(folder.dir(), "mesh:torn"));
  folder.write_manifest("[");
  const auto broken = litter::open_cooked(folder.dir(), "mesh:box");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), qm_assets::Manifest::load(folder.dir()).error().to_string());
  EXPECT_THAT(log.lines(), IsEmpty());
}

// Three items of one model on a ground at height 1.5 (one over no ground yet): one mesh, an
// instance each as their ground arrives, all gone with an empty list.
TEST_F(Litter, SyncPlacesItemsOnTheGroundWithOneMesh) {
  LitterFolder folder("sync");
  folder.write_models();
  RecordingWorld world;
  bool far_ground = false;
  world.ground = [&](double x, double z) -> std::optional<GroundPoint> {
    if (x > 10 && !far_ground) return std::nullopt;
    return GroundPoint{static_cast<float>(x), 1.5f, static_cast<float>(z)};
  };
  scene::Instances instances;
  litter::PlacedLitter litter = litter::load(folder.dir());
  const litter::SyncTarget sync{.meshes = target(), .instances = instances};
  const auto item = [](const char* key, double x) {
    return scene::PlacedItem{.key = std::make_shared<const std::string>(key),
                             .name = std::make_shared<const std::string>("mesh:box"),
                             .position = {x, 2},
                             .rows = {{{1, 0, 0, 0}, {0, 1, 0, 0.25f}, {0, 0, 1, 0}}}};
  };
  const std::vector<scene::PlacedItem> items = {item("a", 1), item("b", 3), item("c", 12)};
  litter.sync(sync, 4, items, world);
  ASSERT_EQ(instances.count(), 2u);
  far_ground = true;
  litter.sync(sync, 4, items, world);
  ASSERT_EQ(instances.count(), 3u);
  EXPECT_EQ(geometry_.row_count(), 1u);
  EXPECT_EQ(litter.meshes().size(), 1u);
  for (const GpuInstance& r : instances.records()) {
    EXPECT_EQ(r.mesh, litter.meshes().at("mesh:box")->mesh);
    EXPECT_EQ(r.rows[1][3], 1.75f);
    EXPECT_EQ(r.rows[2][3], 2.0f);
  }
  EXPECT_EQ(litter.item_sync().space_key(), 4u);
  litter.sync(sync, 4, {}, world);
  EXPECT_EQ(instances.count(), 0u);
  EXPECT_TRUE(litter.item_sync().items().empty());
}

// Through the seam, on the scene's own GPU data: three crates stand on the fixture's ground in
// front of its boxes (the still `litter_items`), and an empty list takes them away. A scene
// without GPU data gets nothing done.
TEST_F(Litter, TheSeamsSyncPlacesItemsInTheScene) {
  LitterFolder folder("seam");
  folder.write_models();
  litter::PlacedLitter litter = litter::load(folder.dir());
  RecordingWorld world;
  world.ground = [](double x, double z) -> std::optional<GroundPoint> {
    return GroundPoint{static_cast<float>(x), 0.0f, static_cast<float>(z)};
  };
  const auto crate = [](const char* key, double x) {
    return scene::PlacedItem{.key = std::make_shared<const std::string>(key),
                             .name = std::make_shared<const std::string>("mesh:box"),
                             .position = {x, 2.5},
                             .rows = {{{0.6f, 0, 0, 0}, {0, 0.6f, 0, 0.3f}, {0, 0, 0.6f, 0}}}};
  };
  LitterItems items{.items = {crate("a", -2.0), crate("b", 0.0), crate("c", 2.0)}};

  RecordingScene recording;
  litter.sync(recording, 1, items, world);
  EXPECT_EQ(litter.item_sync().generation(), 0u);

  FixtureScene* fixture = shared_fixture();
  ASSERT_NE(fixture, nullptr);
  GpuScene& s = *fixture->scene;
  const std::size_t before = s.instances().count();
  Scene& seam = s;
  litter.sync(seam, 1, items, world);
  ASSERT_EQ(s.instances().count(), before + 3);
  ASSERT_EQ(litter.item_sync().items().size(), 3u);

  const FixtureView view{};
  const FixtureFrame frame = prepare_frame(s, view);
  const FixtureTargets targets = make_targets(device_, view.width, view.height, 1, true);
  const std::vector<Rgba> texels = render_fixture(device_, s, targets);
  write_still("litter_items", view.width, view.height, texels);
  if (real_cooked_program()) {
    // Each crate's centre shows the crate, not the ground's colour an empty frame has there.
    for (const double x : {-2.0, 0.0, 2.0}) {
      const auto at = math::project_to_window(
          frame.frame.view_proj, {static_cast<float>(x), 0.3f, 2.5f},
          {static_cast<float>(view.width), static_cast<float>(view.height)});
      ASSERT_TRUE(at);
      const auto px = static_cast<std::size_t>(std::clamp((*at)[0], 0.0f, 63.0f));
      const auto py = static_cast<std::size_t>(std::clamp((*at)[1], 0.0f, 63.0f));
      const Rgba& t = texels[py * view.width + px];
      SCOPED_TRACE(fmt::format("crate at x {}: pixel ({}, {}) {} {} {}", x, px, py, t.r, t.g, t.b));
      EXPECT_GT(t.r + t.g + t.b, 0.05f);
    }
  }

  litter.sync(seam, 1, LitterItems{}, world);
  EXPECT_EQ(s.instances().count(), before);
  EXPECT_TRUE(litter.item_sync().items().empty());
  (void)prepare_frame(s, view);
}

}  // namespace
}  // namespace qm_render::testing
