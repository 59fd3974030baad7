// The renderer's scene for each kind of script scene.
#include "render/capture/scene_choice.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm_render::capture {
namespace {

// The one space that the lookup in EveryKind knows; the scene choice must carry it whole.
const Space kMoon{.grid = {.columns = 8, .rows = 4, .wraps = true},
                  .name = "moon",
                  .title = "The Moon",
                  .start = std::array<double, 2>{2.5, 1.0},
                  .level = -1};

// Cell a sets only the fields a cell needs; b copies a and adds hair, equipment, pose, yaw, height
// and opacity, so the pair covers a bare cell and a full one.
std::vector<ScriptCell> two_cells() {
  ScriptCell a;
  a.body = "b";
  a.skin = "pale";
  a.hair_fade = "fade-low";
  a.hair_colour = "brown";
  a.stubble = "none";
  a.at = {1.5F, -2.0F};
  a.level = 2;
  ScriptCell b = a;
  b.hair = "crop";
  b.equipment = {{"head", "helmet"}};
  b.pose = ScriptPose::Run;
  b.yaw = 90.0F;
  b.height = 2.5F;
  b.opacity = 0.5F;
  return {a, b};
}

TEST(SceneChoice, EveryKind) {
  std::vector<std::string> asked;
  // Records each name asked for, so the test can check which scene kinds consult the lookup; only
  // moon is found.
  const SpaceLookup lookup = [&](std::string_view name) -> std::optional<Space> {
    asked.emplace_back(name);
    return name == "moon" ? std::optional<Space>(kMoon) : std::nullopt;
  };
  const std::vector<ScriptCell> cells = two_cells();
  struct Case {
    ScriptScene scene;
    std::expected<SceneChoice, std::string> expected;
  };
  // One case per scene kind: an empty lineup stays empty, an unknown space gives an error naming
  // it, and levels has no renderer scene at all.
  const Case cases[] = {
      {scene::Triangle{}, choice::Triangle{}},
      {scene::Blank{}, choice::Blank{}},
      {scene::Stress{.draws = 1000, .path = StressPath::Direct},
       choice::Stress{.draws = 1000, .path = StressPath::Direct}},
      {scene::Stress{.draws = 7, .path = StressPath::Indirect},
       choice::Stress{.draws = 7, .path = StressPath::Indirect}},
      {scene::Cooked{"harbour"}, choice::Cooked{.area = "harbour"}},
      {scene::Region{"region:a"}, choice::Region{.asset = "region:a"}},
      {scene::Crowd{"region:b", 12}, choice::Crowd{.asset = "region:b", .characters = 12}},
      {scene::Lineup{"region:c", cells},
       choice::Lineup{.asset = "region:c", .cells = to_lineup_cells(cells)}},
      {scene::Lineup{"region:d", {}}, choice::Lineup{.asset = "region:d", .cells = {}}},
      {scene::Space{"moon"}, choice::Space{.space = kMoon}},
      {scene::Space{"mars"}, std::unexpected(std::string("no space named mars"))},
      {scene::Levels{"lv"},
       std::unexpected(std::string("the levels scene has no renderer scene, so a levels script "
                                   "can be read and checked but not run"))},
  };
  // The variant index in a failure message tells which scene kind failed.
  for (const Case& c : cases) {
    const auto got = scene_choice(c.scene, lookup);
    EXPECT_EQ(got, c.expected) << "scene kind " << c.scene.index();
  }
  // Only the space kinds ask, each by its own name.
  EXPECT_EQ(asked, (std::vector<std::string>{"moon", "mars"}));
}

// A null lookup is enough here, since a lineup asks for no space. The cell fields are regrouped:
// hair goes under worn.look, equipment under worn, and level becomes an optional number.
TEST(SceneChoice, LineupCellsAreTheRenderersForm) {
  const std::vector<ScriptCell> cells = two_cells();
  auto got = scene_choice(scene::Lineup{"r", cells}, nullptr);
  ASSERT_TRUE(got);
  const auto& lineup = std::get<choice::Lineup>(*got);
  ASSERT_EQ(lineup.cells.size(), 2U);
  EXPECT_EQ(lineup.cells[1].worn.look.hair, std::optional<std::string>("crop"));
  EXPECT_EQ(lineup.cells[1].worn.equipment,
            (std::vector<std::pair<std::string, std::string>>{{"head", "helmet"}}));
  EXPECT_EQ(lineup.cells[1].pose, ScriptPose::Run);
  EXPECT_EQ(lineup.cells[0].level, std::optional<std::uint64_t>(2));
}

// A null lookup refuses every space just as a lookup that finds nothing does, and an empty name
// leaves the message ending right after "named ".
TEST(SceneChoice, WithoutALookupNoSpaceIsKnown) {
  EXPECT_EQ(scene_choice(scene::Space{"moon"}, nullptr),
            (std::expected<SceneChoice, std::string>(std::unexpected("no space named moon"))));
  const SpaceLookup none = [](std::string_view) { return std::optional<Space>(); };
  EXPECT_EQ(scene_choice(scene::Space{""}, none),
            (std::expected<SceneChoice, std::string>(std::unexpected("no space named "))));
}

}  // namespace
}  // namespace qm_render::capture
