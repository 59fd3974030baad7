// The crowd and line-up scenes on llvmpipe over the character fixture folder: what the crowd
// build logs and leaves, the character system of such a scene, the line-up's cell rules, and
// the blocking wait for merges.

#include "render/characters/crowd.hpp"

#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "render/scene/gpu_scene.hpp"
#include "render/tests/render_gpu.hpp"
#include "render/tests/renderer_harness.hpp"
#include "tools/cooked/characters.hpp"
#include "tools/cooked/fixtures.hpp"

namespace qm_render::characters {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogLines;
namespace fs = std::filesystem;

// The backend name passed to every crowd and line-up build.
constexpr std::string_view kBackend = "vulkan";

// Builds one fixed masculine look standing at (x, z); tests change single fields afterwards.
// Changing skin to "ashen" makes the look fail to resolve against the fixture folder.
capture::LineupCell cell_at(float x, float z) {
  capture::LineupCell cell;
  cell.worn.look = qm_assets::NpcLook{.body_type = "masculine",
                                      .skin = "pale",
                                      .hair = "hair.short",
                                      .hair_fade = "fade.low",
                                      .hair_colour = "black",
                                      .stubble = "stubble.light"};
  cell.at = {x, z};
  return cell;
}

// The cooked character folder is written once per suite, into a temporary directory named after
// the process id. Each test gets a two-worker job pool and a render height of 64.
class CrowdSceneTest : public testing::SettledGpuTest {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / fmt::format("qm-crowd-{}", ::getpid()));
    // Clears anything left at the path before writing the folder.
    fs::remove_all(*dir_);
    qm_cooked::write_cooked_folder(
        *dir_, qm_cooked::character_folder(qm_cooked::character_folder_contents()));
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override {
    testing::SettledGpuTest::SetUp();
    auto pool = qm_engine::JobPool::build(2);
    ASSERT_TRUE(pool);
    pool_ = std::move(*pool);
    settings_.render_height = 64;
  }
  // The job pool is released before the base class tears down.
  void TearDown() override {
    pool_.reset();
    testing::SettledGpuTest::TearDown();
  }

  // Builds over the flat region with no camera pose.
  std::expected<crowd::CharacterScene, CookedError> crowd_of(
      std::uint32_t characters, std::string_view region = qm_cooked::kFlatRegion) {
    return crowd::build(device_, queue_, *dir_, region, characters, settings_, kBackend,
                        std::nullopt, pool_);
  }
  // Builds over the slope region with no camera pose.
  std::expected<crowd::CharacterScene, CookedError> lineup_of(
      const std::vector<capture::LineupCell>& cells,
      std::string_view region = qm_cooked::kSlopeRegion) {
    return CharacterSystem::lineup(device_, queue_, *dir_, region, cells, settings_, kBackend,
                                   std::nullopt, pool_);
  }
  // The occupied characters' count and whether every look has landed or failed.
  static bool settled(const CharacterSystem& system) {
    return system.character_report().merges_pending == 0;
  }

  static fs::path* dir_;
  SceneSettings settings_{};
  std::shared_ptr<qm_engine::JobPool> pool_;
};

fs::path* CrowdSceneTest::dir_ = nullptr;

// ---- The crowd ----

TEST_F(CrowdSceneTest, TheCrowdEventCarriesTheReportsCounts) {
  // With 0 characters every count is 0 and a crowd log line is still expected. With 12 characters
  // the report shows 14 characters, 12 looks and 2 cache hits. Every character stands at the flat
  // height, has z of at least 44 and has an animation without a turn.
  for (const std::uint32_t characters : {0u, 12u}) {
    LogLines log;
    settings_.character_level = 0;  // one level for all: twins share their partners' looks
    auto built = crowd_of(characters);
    ASSERT_TRUE(built) << built.error().to_string();
    const CharacterSystem& system = *built->characters;
    const CharacterReport report = system.character_report();
    // 12 looks and 2 twins; the twins' looks come from the cache.
    EXPECT_EQ(report.characters, characters == 0 ? 0u : 14u);
    EXPECT_EQ(report.looks, characters);
    EXPECT_EQ(report.cache_hits, characters == 0 ? 0u : 2u);
    EXPECT_TRUE(settled(system));
    EXPECT_THAT(
        log.with("qm_render::crowd: crowd "),
        ElementsAre(HasSubstr(fmt::format("crowd characters={} looks={} cache_hits={}",
                                          report.characters, report.looks, report.cache_hits))));
    for (const Character& c : system.characters()) {
      // On the flat region's single height, in the grid, started in a motion.
      EXPECT_FLOAT_EQ(c.transform[1][3], qm_cooked::kFlatRegionHeight);
      EXPECT_GE(c.transform[2][3], 44.0f);
      EXPECT_TRUE(c.animation);
      EXPECT_FALSE(c.turn);
    }
    EXPECT_TRUE(built->region.scene);
  }
}

// Asking for 30 looks gives 33 characters. Every look must already be landed, with nothing still
// landing, by the time the build returns.
TEST_F(CrowdSceneTest, EveryMergeHasLandedWhenTheCrowdReturns) {
  auto built = crowd_of(30);
  ASSERT_TRUE(built) << built.error().to_string();
  const CharacterSystem& system = *built->characters;
  EXPECT_EQ(system.character_report().characters, 33u);
  for (const auto& [key, entry] : system.looks()) {
    EXPECT_TRUE(std::holds_alternative<LandedLook>(entry.state)) << to_string(key);
  }
  EXPECT_TRUE(system.landing().empty());
  EXPECT_FALSE(system.paused());
}

// Both build paths must give the same cooked error text for a missing region.
TEST_F(CrowdSceneTest, SetUpErrorsAreTheCookedErrors) {
  auto missing = crowd_of(3, "region:nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "region:nowhere isn't cooked; run qm-cooker cook --all");
  auto lined = lineup_of({}, "region:nowhere");
  ASSERT_FALSE(lined);
  EXPECT_EQ(lined.error().to_string(), missing.error().to_string());
}

// ---- The character system of such a scene ----

TEST_F(CrowdSceneTest, ForSceneHasOnlyTheBodySetAndAKnownViewer) {
  auto base =
      crowd::open_scene(device_, queue_, *dir_, qm_cooked::kSlopeRegion, settings_, kBackend);
  ASSERT_TRUE(base) << base.error().to_string();
  // The slope region's ground is 3 wide.
  EXPECT_EQ(base->ground.ground.width, 3u);
  const ViewSpec& view = base->region.view;
  {
    settings_.character_level = 5;
    auto system =
        CharacterSystem::for_scene(device_, queue_, *base, pool_, settings_, view, std::nullopt);
    ASSERT_TRUE(system) << system.error().to_string();
    EXPECT_EQ((*system)->model_sets().size(), 1u);
    EXPECT_EQ((*system)->forced_level(), 2u);
    EXPECT_TRUE((*system)->viewer_known());
    EXPECT_EQ((*system)->viewer(), views::fixed(view, view.start).eye);
  }
  {
    settings_.character_level.reset();
    const capture::CameraPose camera{.position = {1, 2, 3}, .target = {0, 0, 0}};
    auto system =
        CharacterSystem::for_scene(device_, queue_, *base, pool_, settings_, view, camera);
    ASSERT_TRUE(system);
    EXPECT_FALSE((*system)->forced_level());
    EXPECT_EQ((*system)->viewer(), (Vec3f{1, 2, 3}));
  }
}

// The merge function throws only for level-1 keys, so of the two inserts (levels 0 and 1) one
// merge breaks. Draining must still return settled and log exactly one warning.
TEST_F(CrowdSceneTest, DrainingEndsWhenAMergeJobThrows) {
  auto base =
      crowd::open_scene(device_, queue_, *dir_, qm_cooked::kFlatRegion, settings_, kBackend);
  ASSERT_TRUE(base);
  auto system = CharacterSystem::for_scene(device_, queue_, *base, pool_, settings_,
                                           base->region.view, std::nullopt);
  ASSERT_TRUE(system);
  (*system)->set_merge_function(
      [](const qm_assets::CharacterAsset& set,
         const MergeKey& key) -> std::expected<merge::MergedMesh, std::string> {
        if (key.level() == 1) throw std::runtime_error("the merge broke");
        return merge_key(set, key);
      });
  const qm_assets::NpcLook look = cell_at(0, 0).worn.look;
  LogLines log;
  for (const std::uint64_t level : {0u, 1u}) {
    auto outfit = look::read(look::id_maps(base->catalogue), look, {});
    ASSERT_TRUE(outfit);
    (*system)->insert(MergeKey{MergeKey::Dressed{*outfit}}, kIdentityTransform, false, true, level,
                      true);
  }
  (*system)->drain_merges(*base->region.scene);
  EXPECT_TRUE(settled(**system));
  EXPECT_THAT(log.with("a character didn't merge"),
              ElementsAre(HasSubstr("the merge job stopped: the merge broke")));
}

// ---- The line-up ----

TEST_F(CrowdSceneTest, AnEmptyLineUpIsTheRegionScene) {
  auto built = lineup_of({});
  ASSERT_TRUE(built) << built.error().to_string();
  EXPECT_TRUE(built->region.scene);
  EXPECT_EQ(built->characters->character_report().characters, 0u);
  EXPECT_TRUE(built->characters->paused());
}

// Cell 1 shares cell 0's point but its height of 3 replaces the ground height. Cells are logged at
// debug level, one line each, in order.
TEST_F(CrowdSceneTest, CellsStandOnTheGroundOrAtTheirHeightFacingTheirYaw) {
  std::vector<capture::LineupCell> cells{cell_at(0.5f, 0.5f), cell_at(0.5f, 0.5f), cell_at(9, 9),
                                         cell_at(-4, 0)};
  cells[1].height = 3.0f;
  cells[2].yaw = 90;
  LogLines log("debug");
  auto built = lineup_of(cells);
  ASSERT_TRUE(built) << built.error().to_string();
  const auto& c = built->characters->characters();
  ASSERT_EQ(c.size(), 4u);
  // h(c, r) = 0.1 (2 - c) + 0.2 (2 - r): 0.45 at (0.5, 0.5); 0 past (2, 2); 0.6 + 0 at x < 0.
  EXPECT_FLOAT_EQ(c[0].transform[1][3], 0.45f);
  EXPECT_FLOAT_EQ(c[1].transform[1][3], 3.0f);
  EXPECT_FLOAT_EQ(c[2].transform[1][3], 0.0f);
  EXPECT_FLOAT_EQ(c[3].transform[1][3], 0.6f);
  // Yaw 90: the forward axis (+z) along +x.
  EXPECT_NEAR(c[2].transform[0][2], 1.0f, 1e-6f);
  EXPECT_NEAR(c[2].transform[2][2], 0.0f, 1e-6f);
  EXPECT_EQ(c[2].transform[0][3], 9.0f);
  EXPECT_EQ(c[2].transform[2][3], 9.0f);
  EXPECT_THAT(log.with("lineup cell"),
              ElementsAre(HasSubstr("x=0.5 z=0.5 y=0.45"), HasSubstr("x=0.5 z=0.5 y=3"),
                          HasSubstr("x=9 z=9 y=0"), HasSubstr("x=-4 z=0 y=0.6")));
  EXPECT_THAT(log.with("lineup cell"), ::testing::Each(HasSubstr("DEBUG qm_render::crowd")));
}

// The cell's level wins, then the configured one, and 0 is used when neither is set. Updates with
// the viewer at 1 or at 500 units must leave the level unchanged and nothing pending.
TEST_F(CrowdSceneTest, LevelsComeFromTheCellThenTheSettingsAndNeverChange) {
  struct Row {
    std::optional<std::uint64_t> cell;
    std::optional<std::uint64_t> configured;
    std::uint64_t level;
  };
  for (const Row& row : {Row{std::nullopt, std::nullopt, 0}, Row{std::nullopt, 2, 2}, Row{0, 2, 0},
                         Row{1, std::nullopt, 1}}) {
    capture::LineupCell cell = cell_at(8, 8);
    cell.level = row.cell;
    settings_.character_level = row.configured;
    auto built = lineup_of({cell});
    ASSERT_TRUE(built) << built.error().to_string();
    CharacterSystem& system = *built->characters;
    const Character& c = system.characters().at(0);
    EXPECT_EQ(c.key->level(), row.level);
    EXPECT_TRUE(c.keep_level);
    EXPECT_FALSE(c.held);
    // A viewer far away or close by changes nothing.
    for (const float distance : {1.0f, 500.0f}) {
      system.update(*built->region.scene, 0.1, CameraView{.eye = {8, 1, 8 + distance}}, 64,
                    kFieldOfViewY);
      EXPECT_EQ(system.characters().at(0).key->level(), row.level);
      EXPECT_FALSE(system.characters().at(0).pending);
    }
    EXPECT_TRUE(system.characters().at(0).bound());
  }
}

// Opacities are clamped to 0 to 1. held stays false even for a "mainHand" item, unlike in the
// cast.
TEST_F(CrowdSceneTest, OpacityIsClampedAndTheHeldBoxNeverCarried) {
  std::vector<capture::LineupCell> cells{cell_at(6, 6), cell_at(8, 8), cell_at(10, 10)};
  cells[0].opacity = 2.0f;
  cells[1].opacity = -1.0f;
  cells[2].opacity = 0.25f;
  cells[2].worn.equipment = {{"mainHand", "shirt.red"}};
  auto built = lineup_of(cells);
  ASSERT_TRUE(built) << built.error().to_string();
  const auto& c = built->characters->characters();
  EXPECT_EQ(c[0].opacity, 1.0f);
  EXPECT_EQ(c[1].opacity, 0.0f);
  EXPECT_EQ(c[2].opacity, 0.25f);
  for (const Character& character : c) EXPECT_FALSE(character.held);
}

// The walk phase starts at fmod(seconds / clip length, 1). Three 0.25 s updates must not move it,
// because the line-up is paused.
TEST_F(CrowdSceneTest, AWalkKeepsItsPoseWhilePaused) {
  std::vector<capture::LineupCell> cells{cell_at(8, 8), cell_at(9, 8)};
  cells[0].pose = capture::ScriptPose::Walk;
  cells[0].seconds = 0.5f;
  auto built = lineup_of(cells);
  ASSERT_TRUE(built);
  CharacterSystem& system = *built->characters;
  const ModelSet& set = *system.model_sets()[0];
  const auto walk = set.asset.clip("walk");
  ASSERT_TRUE(walk && set.motion);
  const float length = walk->duration;
  const auto phase = [&](std::size_t i) {
    return system.characters()[i].animation->locomotion.current;
  };
  EXPECT_EQ(phase(0).motion, anim::Motion::Walk);
  EXPECT_NEAR(phase(0).phase, std::fmod(0.5f / length, 1.0f), 1e-5f);
  EXPECT_EQ(phase(1).motion, anim::Motion::Idle);
  EXPECT_EQ(phase(1).phase, 0.0f);
  const float before = phase(0).phase;
  for (int frame = 0; frame < 3; ++frame) {
    system.update(*built->region.scene, 0.25, CameraView{.eye = {8, 2, 14}}, 64, kFieldOfViewY);
  }
  EXPECT_EQ(phase(0).phase, before);
}

// Two equal cells need one look, with one cache hit and one spawned merge.
TEST_F(CrowdSceneTest, EqualCellsShareOneMergedLook) {
  auto built = lineup_of({cell_at(7, 8), cell_at(9, 8)});
  ASSERT_TRUE(built);
  const CharacterReport report = built->characters->character_report();
  EXPECT_EQ(report.characters, 2u);
  EXPECT_EQ(report.looks, 1u);
  EXPECT_EQ(report.cache_hits, 1u);
  EXPECT_EQ(report.merges_spawned, 1u);
}

// Cells resolve in order, so the bad skin in cell 1 ends the build and cell 2's hair fade is never
// reported.
TEST_F(CrowdSceneTest, TheFirstUnresolvedLookEndsTheLineUp) {
  std::vector<capture::LineupCell> cells{cell_at(7, 8), cell_at(8, 8), cell_at(9, 8)};
  cells[1].worn.look.skin = "ashen";
  cells[2].worn.look.hair_fade = "fade.none";
  auto built = lineup_of(cells);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().to_string(), "characters: no skin option ashen");
}

// An unknown level only warns: the build succeeds, cell 0 binds after an update, and cell 1 stays
// unbound at level 3.
TEST_F(CrowdSceneTest, ACellAtLevelThreeStaysUndressed) {
  std::vector<capture::LineupCell> cells{cell_at(7, 8), cell_at(9, 8)};
  cells[1].level = 3;
  LogLines log;
  auto built = lineup_of(cells);
  ASSERT_TRUE(built) << built.error().to_string();
  EXPECT_THAT(log.at("WARN"),
              ElementsAre(HasSubstr("a character didn't merge error=\"no view level 3\"")));
  CharacterSystem& system = *built->characters;
  system.update(*built->region.scene, 0, CameraView{.eye = {8, 2, 14}}, 64, kFieldOfViewY);
  EXPECT_TRUE(system.characters()[0].bound());
  EXPECT_FALSE(system.characters()[1].bound());
  EXPECT_EQ(system.characters()[1].key->level(), 3u);
}

}  // namespace
}  // namespace qm_render::characters
