// The renderer and its characters on llvmpipe under Xvfb: the built-in characters entry of a
// space with a live-entity source, the skinning counts in the frame's trace sample, and the
// system's report at the end of the run.

#include <filesystem>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/threads.hpp"
#include "render/characters/system.hpp"
#include "render/characters/vehicles.hpp"
#include "render/renderer.hpp"
#include "render/tests/renderer_fixture.hpp"
#include "render/tests/renderer_harness.hpp"
#include "render/tests/support/doubles.hpp"
#include "tools/cooked/characters.hpp"

namespace qm_render::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

// A characters double that counts its skinning where the system does: the update resets the
// counts, the skin row sets them.
class SkinningCharacters : public RecordingCharacters {
 public:
  using RecordingCharacters::RecordingCharacters;
  void update(Scene& scene, double step_seconds, const CameraView& view, float render_height,
              float fov_y) override {
    RecordingCharacters::update(scene, step_seconds, view, render_height, fov_y);
    counts.skinned = 0;
    counts.skinned_vertices = 0;
  }
  void update_palettes(qm_gpu::CommandEncoder& encoder, Scene& scene, const FrustumEye* frustum_eye,
                       const qm_gpu::PassTimestampWrites* writes) override {
    RecordingCharacters::update_palettes(encoder, scene, frustum_eye, writes);
    counts.skinned = 3;
    counts.skinned_vertices = 72;
  }
};

class RendererCharactersTest : public RendererFrameTest {
 protected:
  // A renderer whose start record holds a two-thread job pool, as the engine's does.
  std::unique_ptr<Renderer> build_with_pool(RenderConfig config, RendererExtras extras) {
    auto jobs = qm_engine::JobPool::build(2);
    if (!jobs) {
      ADD_FAILURE() << jobs.error();
      return nullptr;
    }
    return build(std::move(config), 64, 64, {}, std::move(extras),
                 [&](qm_engine::RenderContext& start) { start.jobs = std::move(*jobs); });
  }

  // A space of doubles with a live-entity source; its characters come from the built-in entry.
  static RendererExtras space_extras() {
    RendererExtras extras;
    extras.loaders.space = [](LoadContext&,
                              const choice::Space&) -> std::expected<LoadedContent, CookedError> {
      LoadedContent content;
      auto scene = std::make_unique<RecordingScene>();
      scene->lighting_state.ground = SpaceGround::Void;
      content.scene = std::move(scene);
      return content;
    };
    extras.source = std::make_unique<RecordingLiveSource>();
    return extras;
  }

  // A renderer of `config` on a window of `size` x `size` whose start record holds a
  // two-thread job pool.
  std::unique_ptr<Renderer> build_sized(RenderConfig config, std::uint32_t size) {
    auto jobs = qm_engine::JobPool::build(2);
    if (!jobs) {
      ADD_FAILURE() << jobs.error();
      return nullptr;
    }
    return build(std::move(config), size, size, {}, {},
                 [&](qm_engine::RenderContext& start) { start.jobs = std::move(*jobs); });
  }

  // The character fixture folder, written once per case.
  fs::path character_folder() {
    const fs::path dir = dir_ / "cooked";
    if (!fs::exists(dir)) {
      qm_cooked::write_cooked_folder(
          dir, qm_cooked::character_folder(qm_cooked::character_folder_contents()));
    }
    return dir;
  }

  // The draws of the first frame of `scene` over the character folder, on a 128 x 128 window.
  std::optional<std::uint64_t> first_frame_draws(SceneChoice scene) {
    RenderConfig config = cheap_config(std::move(scene));
    config.cooked_dir = character_folder();
    auto r = build_sized(config, 128);
    if (!r) return std::nullopt;
    EXPECT_EQ(status_text(r->frame()), "Drawn");
    return newest(r->frame_history()).draws;
  }

  // The last still of a two-frame capture run of `scene`, looking from `eye` at `target`.
  std::optional<Still> still_of(SceneChoice scene, std::array<float, 3> eye,
                                std::array<float, 3> target, std::string_view name) {
    const fs::path stills = dir_ / name;
    RenderConfig config = capture_config(
        std::move(scene),
        fmt::format("Script(scene: Region(asset: \"{}\"), window: (128, 128), timestep_hz: 60, "
                    "shots: [Shot(name: \"a\", duration_seconds: 0.05, path: [(time: 0, "
                    "position: ({}, {}, {}), target: ({}, {}, {}))])])",
                    qm_cooked::kFlatRegion, eye[0], eye[1], eye[2], target[0], target[1],
                    target[2]),
        capture::target::Every{.dir = stills, .every = 1});
    config.cooked_dir = character_folder();
    auto r = build_sized(config, 128);
    if (!r) return std::nullopt;
    EXPECT_THAT(run_frames(*r, 10), ElementsAre("Drawn", "Drawn", "Finished"));
    const fs::path last = stills / "frame-00001.png";
    if (fs::exists(last))
      fs::copy_file(last, still_path(name), fs::copy_options::overwrite_existing);
    return read_still(last);
  }

  RenderConfig space_config(const fs::path& cooked) {
    RenderConfig config = cheap_config(choice::Space{.space = {.name = "ring"}});
    config.cooked_dir = cooked;
    return config;
  }
};

TEST_F(RendererCharactersTest, ASpaceWithoutTheCharacterSetWarnsAndRunsOn) {
  qm_cooked::CharacterFolderContents contents = qm_cooked::character_folder_contents();
  contents.body.reset();
  qm_cooked::write_cooked_folder(dir_ / "cooked", qm_cooked::character_folder(contents));
  LogLines log;
  auto r = build_with_pool(space_config(dir_ / "cooked"), space_extras());
  ASSERT_TRUE(r);
  EXPECT_THAT(log.at("WARN"),
              ElementsAre(HasSubstr("WARN qm_render::renderer: live entities won't draw: "
                                    "character:body-v2 isn't cooked; run qm-cooker cook --all")));
  const auto* loaded = std::get_if<LoadedContent>(&r->content());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->characters, nullptr);
  EXPECT_EQ(status_text(r->frame()), "Drawn");
}

// The system loaded through the built-in entry reports at the end of the run; nothing placed
// gives zeros everywhere.
TEST_F(RendererCharactersTest, TheLoadedSystemReportsThroughFinish) {
  qm_cooked::write_cooked_folder(
      dir_ / "cooked", qm_cooked::character_folder(qm_cooked::character_folder_contents()));
  RenderConfig config = space_config(dir_ / "cooked");
  config.frames_csv = dir_ / "frames.csv";
  auto r = build_with_pool(config, space_extras());
  ASSERT_TRUE(r);
  const auto* loaded = std::get_if<LoadedContent>(&r->content());
  ASSERT_NE(loaded, nullptr);
  ASSERT_NE(dynamic_cast<characters::CharacterSystem*>(loaded->characters.get()), nullptr);
  // The vehicles come beside the characters, from the built-in entry.
  EXPECT_NE(dynamic_cast<vehicles::VehicleSystem*>(loaded->vehicles.get()), nullptr);
  ASSERT_EQ(status_text(r->frame()), "Drawn");
  LogLines log;
  r->finish();
  EXPECT_THAT(log.with("characters characters="),
              ElementsAre(HasSubstr("INFO qm_render::renderer: characters characters=0 drawn=0 "
                                    "skinned=0 looks=0 merges_pending=0 rings=\"[0, 0, 0]\" "
                                    "levels=\"[0, 0, 0]\" look_mb=0 view_mb=0")));
}

// The skinning counts are taken after the skin row: the update reset them, the skinning set
// them.
TEST_F(RendererCharactersTest, TheTraceSampleHoldsTheSkinningCounts) {
  RendererExtras extras;
  extras.loaders.cooked = [](LoadContext&,
                             const choice::Cooked&) -> std::expected<LoadedContent, CookedError> {
    LoadedContent content;
    auto scene = std::make_unique<RecordingScene>();
    scene->lighting_state.ground = SpaceGround::Void;
    content.scene = std::move(scene);
    content.characters = std::make_unique<SkinningCharacters>();
    return content;
  };
  RenderConfig config = capture_config(
      choice::Cooked{},
      "Script(scene: Blank, window: (64, 64), timestep_hz: 60, duration_seconds: 0.05)",
      capture::target::None{});
  auto r = build_with_pool(config, std::move(extras));
  ASSERT_TRUE(r);
  EXPECT_EQ(run_frames(*r, 10).back(), "Finished");
  ASSERT_TRUE(r->capture_run());
  std::size_t frames = 0;
  for (std::uint64_t frame = 0; frame < 10; ++frame) {
    const capture::CaptureFrameStats* stats = r->capture_run()->stats().find(frame);
    if (stats == nullptr) continue;
    ++frames;
    EXPECT_EQ(stats->characters_skinned, 3u) << frame;
    EXPECT_EQ(stats->skinned_vertices, 72u) << frame;
  }
  EXPECT_GT(frames, 0u);
}

// ---- The crowd and line-up scenes ----

capture::LineupCell lineup_cell(float x, float z, const char* skin, const char* hair) {
  capture::LineupCell cell;
  cell.worn.look = qm_assets::NpcLook{.body_type = "masculine",
                                      .skin = skin,
                                      .hair = hair,
                                      .hair_fade = "fade.low",
                                      .hair_colour = "auburn",
                                      .stubble = "stubble.light"};
  cell.worn.equipment = {{"body", "shirt.red"}, {"legs", "trousers.red"}};
  cell.at = {x, z};
  return cell;
}

std::vector<capture::LineupCell> three_cells() {
  // In front of the yard's box, which stands at (8, 1, 8).
  std::vector<capture::LineupCell> cells{lineup_cell(6.5f, 11, "pale", "hair.short"),
                                         lineup_cell(8, 11, "dark", "hair.long"),
                                         lineup_cell(9.5f, 11, "pale", "hair.long")};
  cells[1].worn.look.body_type = "feminine";
  cells[1].pose = capture::ScriptPose::Walk;
  cells[1].seconds = 0.5f;
  cells[2].yaw = 45;
  return cells;
}

// How many pixels of two stills of one size differ.
std::size_t pixels_apart(const Still& a, const Still& b) {
  std::size_t apart = 0;
  for (std::size_t i = 0; i < a.pixels.size() && i < b.pixels.size(); ++i) {
    apart += a.pixels[i] != b.pixels[i];
  }
  return apart;
}

TEST_F(RendererCharactersTest, CrowdAndLineupScenesDrawMoreThanTheirRegion) {
  const auto flat = first_frame_draws(choice::Region{.asset = std::string(qm_cooked::kFlatRegion)});
  const auto crowd = first_frame_draws(
      choice::Crowd{.asset = std::string(qm_cooked::kFlatRegion), .characters = 12});
  ASSERT_TRUE(flat && crowd);
  EXPECT_GT(*crowd, *flat);
  const auto slope =
      first_frame_draws(choice::Region{.asset = std::string(qm_cooked::kSlopeRegion)});
  const auto lineup = first_frame_draws(
      choice::Lineup{.asset = std::string(qm_cooked::kSlopeRegion), .cells = three_cells()});
  ASSERT_TRUE(slope && lineup);
  EXPECT_GT(*lineup, *slope);
}

TEST_F(RendererCharactersTest, CrowdAndLineupStillsShowTheirCharacters) {
  // Looking down the crowd's grid from its near edge.
  const std::array<float, 3> crowd_eye{11, 7, 38};
  const std::array<float, 3> crowd_target{11, 0.5f, 54};
  const auto ground = still_of(choice::Region{.asset = std::string(qm_cooked::kFlatRegion)},
                               crowd_eye, crowd_target, "renderer_crowd_ground");
  const auto crowd =
      still_of(choice::Crowd{.asset = std::string(qm_cooked::kFlatRegion), .characters = 40},
               crowd_eye, crowd_target, "renderer_crowd");
  ASSERT_TRUE(ground && crowd);
  EXPECT_GT(pixels_apart(*ground, *crowd), 400u);

  const std::array<float, 3> lineup_eye{8, 2, 16};
  const std::array<float, 3> lineup_target{8, 0.9f, 11};
  const auto yard = still_of(choice::Region{.asset = std::string(qm_cooked::kSlopeRegion)},
                             lineup_eye, lineup_target, "renderer_lineup_ground");
  const auto lineup = still_of(
      choice::Lineup{.asset = std::string(qm_cooked::kSlopeRegion), .cells = three_cells()},
      lineup_eye, lineup_target, "renderer_lineup");
  ASSERT_TRUE(yard && lineup);
  EXPECT_GT(pixels_apart(*yard, *lineup), 400u);
}

}  // namespace
}  // namespace qm_render::testing
