// Whole runs of the built qm-capture-run through the engine and the renderer, under Xvfb on
// llvmpipe, with the Khronos validation layer on: stills, snaps, trace, frame-times file, the
// overlay and a clip through the real ffmpeg, checked by what they leave behind.
//
// Sections: the triangle in pixels · runs · validation · stills and files · snaps · overlay · clip.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "assets/catalogue.hpp"
#include "assets/character.hpp"
#include "assets/chunk.hpp"
#include "render/capture/lineup.hpp"
#include "render/capture/script_file.hpp"
#include "render/characters/look.hpp"
#include "render/characters/merge.hpp"
#include "render/frame_math.hpp"
#include "render/lights/lighting.hpp"
#include "render/region_ground.hpp"
#include "tools/capture_run/tests/tool_run.hpp"
#include "tools/cooked/characters.hpp"
#include "tools/cooked/fixtures.hpp"

namespace qm_capture_run {
namespace {

using namespace qm_capture_run::testing;
using qm_render::capture::testing::listing;

// ---------------------------------------------------------------- the triangle in pixels

// The triangle's corners in pixels of a `side` × `side` frame, from its clip-space corners.
std::array<std::array<double, 2>, 3> triangle_corners(double side) {
  const std::array<std::array<double, 2>, 3> clip = {{{0.0, 0.6}, {-0.55, -0.45}, {0.55, -0.45}}};
  std::array<std::array<double, 2>, 3> px{};
  for (std::size_t i = 0; i < 3; ++i) {
    px[i] = {(clip[i][0] + 1.0) * 0.5 * side, (1.0 - clip[i][1]) * 0.5 * side};
  }
  return px;
}

// The signed distance in pixels from the pixel's centre to the triangle's nearest edge:
// positive inside.
double inside_by(const std::array<std::array<double, 2>, 3>& t, std::uint32_t x, std::uint32_t y) {
  const double px = x + 0.5;
  const double py = y + 0.5;
  double nearest = 1e9;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& a = t[i];
    const auto& b = t[(i + 1) % 3];
    const auto& c = t[(i + 2) % 3];
    const double ex = b[0] - a[0];
    const double ey = b[1] - a[1];
    const double len = std::hypot(ex, ey);
    const double side = (ex * (py - a[1]) - ey * (px - a[0])) / len;
    const double third = (ex * (c[1] - a[1]) - ey * (c[0] - a[0]));
    nearest = std::min(nearest, third > 0 ? side : -side);
  }
  return nearest;
}

// How far outside the triangle a pixel is taken as background.
constexpr double kFarOutside = 2.0;

// Triangle's clear colour as the tone map leaves it on the 8-bit surface.
constexpr std::array<std::uint8_t, 4> kTriangleBackground = {39, 44, 53, 255};

// ---------------------------------------------------------------- runs

// The runs' scripts and the outputs they ask for. Each suite runs its script once, with the
// Khronos validation layer on.

// Runs `file` under the validation layer, writing its stills to dir/stills and its trace to
// dir/trace.json, with `more` options after those.
ToolRun run_recording(const fs::path& dir, const fs::path& file,
                      std::vector<std::string> more = {}) {
  fs::create_directories(dir / "stills");
  std::vector<std::string> args = {file.string(), "--stills", (dir / "stills").string(), "--trace",
                                   (dir / "trace.json").string()};
  args.insert(args.end(), more.begin(), more.end());
  return run_tool(dir, std::move(args), validated(dir));
}

class TriangleRun : public SharedRun<TriangleRun> {
 public:
  // The frame times go into a folder that does not exist yet: the run makes it.
  static ToolRun start(const fs::path& dir) {
    return run_recording(dir, script("triangle.ron", kTriangle128),
                         {"--frames-csv", (dir / "times" / "frames.csv").string()});
  }
};

class BlankSnapsRun : public SharedRun<BlankSnapsRun> {
 public:
  static ToolRun start(const fs::path& dir) {
    const fs::path file =
        script("snaps.ron",
               "Script(scene: Blank, window: (128, 128), warmup_seconds: 0.1, timestep_hz: 20, "
               "duration_seconds: 1.0, snaps: [(name: \"dawn\", at: 0.25), (name: \"dusk\", at: "
               "0.75)])");
    fs::create_directories(dir / "snaps");
    return run_tool(dir,
                    {file.string(), "--snaps", (dir / "snaps").string(), "--trace",
                     (dir / "trace.json").string()},
                    validated(dir));
  }
};

class OverlayRun : public SharedRun<OverlayRun> {
 public:
  static ToolRun start(const fs::path& dir) {
    const fs::path file =
        script("overlay.ron",
               "Script(scene: Triangle, window: (128, 128), warmup_seconds: 0.1, timestep_hz: 20, "
               "duration_seconds: 0.2, overlay: true)");
    return run_recording(dir, file, {"--name", "overlay run", "--commit", "9f2c41d"});
  }
};

class ClipRun : public SharedRun<ClipRun> {
 public:
  static ToolRun start(const fs::path& dir) {
    const fs::path file =
        script("clip.ron",
               "Script(scene: Triangle, window: (128, 128), warmup_seconds: 0.1, timestep_hz: 30, "
               "duration_seconds: 1.0)");
    return run_tool(dir, {file.string(), "--clip", (dir / "triangle.mp4").string()},
                    validated(dir));
  }
};

// The direct stress scene of sixteen boxes, seen from a path that swings across the grid.
class StressRun : public SharedRun<StressRun> {
 public:
  static ToolRun start(const fs::path& dir) {
    const fs::path file = script(
        "stress.ron",
        "Script(scene: Stress(draws: 16), window: (128, 128), timestep_hz: 10, "
        "duration_seconds: 1, path: [Keyframe(time: 0, position: (8, 5, 8), target: (0, 0, 0)), "
        "Keyframe(time: 1, position: (-8, 5, 8), target: (0, 0, 0))])");
    return run_recording(dir, file);
  }
};

// The indirect stress scene: 300 boxes as instances of the GPU scene, drawn by its passes.
class StressIndirectRun : public SharedRun<StressIndirectRun> {
 public:
  static ToolRun start(const fs::path& dir) {
    const fs::path file = script(
        "indirect.ron",
        "Script(scene: Stress(path: Indirect, draws: 300), window: (128, 128), timestep_hz: 5, "
        "duration_seconds: 1, path: [Keyframe(time: 0, position: (8, 5, 8), target: (0, 0, 0)), "
        "Keyframe(time: 1, position: (-8, 5, 8), target: (0, 0, 0))])");
    return run_recording(dir, file);
  }
};

// The yard region at 16:00, seen from above and in front of its box.
constexpr std::array<float, 3> kYardEye{8.0f, 14.0f, 13.0f};
constexpr std::array<float, 3> kYardTarget{8.0f, 0.0f, 8.0f};
constexpr std::uint32_t kYardSide = 128;

class YardRun : public SharedRun<YardRun> {
 public:
  static ToolRun start(const fs::path& dir) {
    qm_cooked::write_cooked_folder(dir / "cooked", qm_cooked::sample_tool_folder());
    const fs::path file = script(
        "yard.ron",
        fmt::format("Script(scene: Region(asset: \"region:yard\"), window: ({0}, {0}), "
                    "warmup_seconds: 0.1, timestep_hz: 20, duration_seconds: 0.2, "
                    "time: Some(\"16:00\"), path: [Keyframe(time: 0, position: ({1}, {2}, {3}), "
                    "target: ({4}, {5}, {6}))])",
                    kYardSide, kYardEye[0], kYardEye[1], kYardEye[2], kYardTarget[0],
                    kYardTarget[1], kYardTarget[2]));
    fs::create_directories(dir / "stills");
    return run_tool(dir,
                    {file.string(), "--cooked", (dir / "cooked").string(), "--stills",
                     (dir / "stills").string(), "--trace", (dir / "trace.json").string()},
                    validated(dir));
  }
};

// ---------------------------------------------------------------- validation

TEST_F(TriangleRun, ValidationLayerSaysNothing) { expect_validation_silent(run()); }
TEST_F(BlankSnapsRun, ValidationLayerSaysNothing) { expect_validation_silent(run()); }
TEST_F(OverlayRun, ValidationLayerSaysNothing) { expect_validation_silent(run()); }
TEST_F(ClipRun, ValidationLayerSaysNothing) { expect_validation_silent(run()); }
TEST_F(StressRun, ValidationLayerSaysNothing) { expect_validation_silent(run()); }
TEST_F(StressIndirectRun, ValidationLayerSaysNothing) { expect_validation_silent(run()); }
TEST_F(YardRun, ValidationLayerSaysNothing) { expect_validation_silent(run()); }

// ---------------------------------------------------------------- stills and files

TEST_F(TriangleRun, TwentyStillsHoldTheTriangle) {
  EXPECT_NE(run().out.find("qm-capture: recording started\n"), std::string::npos);
  const fs::path stills = dir() / "stills";
  std::vector<std::string> expected_names;
  for (int step = 0; step < 20; ++step) {
    expected_names.push_back(fmt::format("frame-{:05}.png", step));
  }
  ASSERT_EQ(listing(stills), expected_names);
  const auto corners = triangle_corners(128);
  const std::optional<Image> first = read_png(stills / expected_names[0]);
  ASSERT_TRUE(first);
  const auto background = first->at(0, 0);
  EXPECT_EQ(background, kTriangleBackground);
  std::size_t inside = 0;
  std::size_t outside = 0;
  for (const std::string& name : expected_names) {
    const std::optional<Image> still = read_png(stills / name);
    ASSERT_TRUE(still) << name;
    ASSERT_EQ(still->width, 128U);
    ASSERT_EQ(still->height, 128U);
    for (std::uint32_t y = 0; y < 128; ++y) {
      for (std::uint32_t x = 0; x < 128; ++x) {
        const double d = inside_by(corners, x, y);
        if (d >= 2.0) {
          ++inside;
          // TAA (on by default) resolves every frame with that frame's sub-pixel jitter, so the
          // colour gradient may round to the neighbouring 8-bit value from one still to the next.
          const auto a = still->at(x, y);
          const auto b = first->at(x, y);
          for (std::size_t c = 0; c < 4; ++c) {
            ASSERT_LE(std::abs(int{a[c]} - int{b[c]}), 1)
                << name << " (" << x << ", " << y << ") channel " << c;
          }
          ASSERT_NE(still->at(x, y), background) << name << " (" << x << ", " << y << ")";
        } else if (d <= -kFarOutside) {
          ++outside;
          ASSERT_EQ(still->at(x, y), background) << name << " (" << x << ", " << y << ")";
        }
      }
    }
  }
  // Guards the classification itself: the triangle covers about 2,400 of the 16,384 pixels.
  EXPECT_GT(inside, 20U * 1500U);
  EXPECT_GT(outside, 20U * 12000U);
}

TEST_F(TriangleRun, TraceOfTwentyStepsOfOneDraw) {
  const nlohmann::json t = nlohmann::json::parse(read_file(dir() / "trace.json"));
  EXPECT_EQ(t["script"], "triangle");
  EXPECT_EQ(t["commit"], "");
  EXPECT_EQ(t["overlay"], false);
  EXPECT_EQ(t["scene"], nlohmann::json::parse(R"({"name":"triangle","draws":1,"triangles":1})"));
  EXPECT_EQ(t["steps"], 20);
  EXPECT_EQ(t["complete"], true);
  const auto& frames = t["frames"]["frame"];
  ASSERT_EQ(frames.size(), 20U);
  for (std::size_t i = 1; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].get<std::uint64_t>(), frames[0].get<std::uint64_t>() + i);
  }
  EXPECT_EQ(t["frames"]["draws"], nlohmann::json(std::vector<int>(20, 1)));
  EXPECT_EQ(t["rig"]["resolution"], nlohmann::json::parse("[128,128]"));
}

TEST_F(StressRun, StillsShowTheBoxesAsThePathSwings) {
  EXPECT_EQ(run().out.find("not part of this build"), std::string::npos) << run().out;
  const fs::path stills = dir() / "stills";
  const std::vector<std::string> names = listing(stills);
  ASSERT_EQ(names.size(), 10U);
  const std::optional<Image> first = read_png(stills / names.front());
  const std::optional<Image> last = read_png(stills / names.back());
  ASSERT_TRUE(first && last);
  // The corners look past the grid; the centre looks at its middle, where boxes stand.
  EXPECT_EQ(first->at(0, 0), kTriangleBackground);
  std::size_t boxes = 0;
  for (std::uint32_t y = 32; y < 96; ++y) {
    for (std::uint32_t x = 32; x < 96; ++x) boxes += first->at(x, y) != kTriangleBackground;
  }
  EXPECT_GT(boxes, 64U * 64U / 4);
  EXPECT_NE(first->rgba, last->rgba) << "the view does not turn";
}

TEST_F(StressRun, TraceNamesTheSceneAndItsSixteenDraws) {
  const nlohmann::json t = nlohmann::json::parse(read_file(dir() / "trace.json"));
  EXPECT_EQ(t["scene"], nlohmann::json::parse(R"({"name":"stress","draws":16,"triangles":192})"));
  EXPECT_EQ(t["frames"]["draws"], nlohmann::json(std::vector<int>(10, 16)));
}

TEST_F(StressIndirectRun, TheGpuSceneDrawsTheBoxes) {
  EXPECT_EQ(run().out.find("not part of this build"), std::string::npos) << run().out;
  const nlohmann::json t = nlohmann::json::parse(read_file(dir() / "trace.json"));
  EXPECT_EQ(t["scene"]["name"], "stress-indirect");
  EXPECT_EQ(t["scene"]["draws"], 300);
  const fs::path stills = dir() / "stills";
  const std::vector<std::string> names = listing(stills);
  ASSERT_EQ(names.size(), 5U);
  for (const std::string& name : names) {
    const std::optional<Image> still = read_png(stills / name);
    ASSERT_TRUE(still) << name;
    // The camera looks at the grid's middle: a box, not the clear colour, fills the centre.
    EXPECT_NE(still->at(64, 64), kTriangleBackground) << name;
    // Boxes of many colours: far more than the sky's few shades.
    std::vector<std::array<std::uint8_t, 4>> seen;
    for (std::uint32_t y = 0; y < 128; y += 4) {
      for (std::uint32_t x = 0; x < 128; x += 4) {
        const auto p = still->at(x, y);
        if (std::find(seen.begin(), seen.end(), p) == seen.end()) seen.push_back(p);
      }
    }
    EXPECT_GT(seen.size(), 50U) << name;
  }
}

TEST_F(TriangleRun, FramesFileHasEveryFrameFromZero) {
  // Every frame from 0, the warm-up's too, up to the last recorded one (the trace's last).
  const std::vector<std::string> rows = lines_of(read_file(dir() / "times" / "frames.csv"));
  ASSERT_GE(rows.size(), 22U);
  EXPECT_EQ(rows[0], "frame,cpu_ms,wait_ms,present_interval_ms,gpu_ms,draws,prepass_draws");
  for (std::size_t i = 1; i < rows.size(); ++i) {
    std::vector<std::string> cells;
    std::istringstream row(rows[i]);
    for (std::string cell; std::getline(row, cell, ',');) {
      cells.push_back(cell);
    }
    ASSERT_GE(cells.size(), 6U) << rows[i];
    EXPECT_EQ(cells[0], std::to_string(i - 1)) << rows[i];
    EXPECT_EQ(cells[5], "1") << rows[i];
  }
  const nlohmann::json t = nlohmann::json::parse(read_file(dir() / "trace.json"));
  ASSERT_EQ(t["frames"]["frame"].size(), 20U);
  EXPECT_EQ(rows.size() - 2, t["frames"]["frame"].back().get<std::uint64_t>());
}

// ---------------------------------------------------------------- snaps

TEST_F(BlankSnapsRun, TwoBlackStillsNamedAfterTheSnaps) {
  const fs::path snaps = dir() / "snaps";
  ASSERT_EQ(listing(snaps), (std::vector<std::string>{"dawn.png", "dusk.png"}));
  for (const char* name : {"dawn.png", "dusk.png"}) {
    const std::optional<Image> still = read_png(snaps / name);
    ASSERT_TRUE(still) << name;
    ASSERT_EQ(still->width, 128U);
    ASSERT_EQ(still->height, 128U);
    for (std::uint32_t y = 0; y < 128; ++y) {
      for (std::uint32_t x = 0; x < 128; ++x) {
        ASSERT_EQ(still->at(x, y), (std::array<std::uint8_t, 4>{0, 0, 0, 255}))
            << name << " (" << x << ", " << y << ")";
      }
    }
  }
}

TEST_F(BlankSnapsRun, TraceHasNoDraws) {
  const nlohmann::json t = nlohmann::json::parse(read_file(dir() / "trace.json"));
  EXPECT_EQ(t["script"], "snaps");
  EXPECT_EQ(t["scene"], nlohmann::json::parse(R"({"name":"blank","draws":0,"triangles":0})"));
  EXPECT_EQ(t["frames"]["draws"], nlohmann::json(std::vector<int>(20, 0)));
}

// ---------------------------------------------------------------- overlay

TEST_F(OverlayRun, TraceSaysTheOverlayWasOnScreen) {
  const nlohmann::json t = nlohmann::json::parse(read_file(dir() / "trace.json"));
  EXPECT_EQ(t["overlay"], true);
  EXPECT_EQ(t["script"], "overlay run");
  EXPECT_EQ(t["commit"], "9f2c41d");
}

TEST_F(OverlayRun, PanelOnEveryStill) {
  const fs::path stills = dir() / "stills";
  ASSERT_EQ(listing(stills), (std::vector<std::string>{"frame-00000.png", "frame-00001.png",
                                                       "frame-00002.png", "frame-00003.png"}));
  for (const std::string& name : listing(stills)) {
    const std::optional<Image> still = read_png(stills / name);
    ASSERT_TRUE(still) << name;
    // Just inside the panel, which sits in the top-left corner over the scene's background.
    EXPECT_NE(still->at(12, 12), kTriangleBackground) << name;
  }
}

// ---------------------------------------------------------------- clip

TEST_F(ClipRun, FfprobeSeesThirtyFramesOfH264) {
  const fs::path clip = dir() / "triangle.mp4";
  ASSERT_TRUE(fs::exists(clip));
  const TempDir probe_dir;  // the run's folder is shared: read only
  const ToolRun probe =
      qm_os::testing::run_program(probe_dir.path(), "ffprobe",
                                  {"-v", "error", "-count_frames", "-select_streams", "v:0",
                                   "-show_entries", "stream=codec_name,width,height,nb_read_frames",
                                   "-of", "default=noprint_wrappers=1", clip.string()});
  ASSERT_EQ(probe.status, 0) << probe.err;
  EXPECT_EQ(probe.out, "codec_name=h264\nwidth=128\nheight=128\nnb_read_frames=30\n");
}

TEST_F(YardRun, TraceNamesTheRegionAndItsFramesCountTheDraws) {
  // The scene block describes the script's scene: a loaded scene's draws are not known from
  // the script, so the block carries 0 and the frames' columns carry what each frame drew.
  const nlohmann::json t = nlohmann::json::parse(read_file(dir() / "trace.json"));
  EXPECT_EQ(t["scene"], nlohmann::json::parse(R"({"name":"region","draws":0,"triangles":0})"));
  const auto& draws = t["frames"]["draws"];
  ASSERT_EQ(draws.size(), t["steps"].get<std::size_t>());
  for (const auto& n : draws) EXPECT_GE(n.get<int>(), 2) << draws;  // the box and the ground
}

// ---------------------------------------------------------------- the yard's shadow

TEST_F(YardRun, TheBoxShadesTheGroundAwayFromTheSun) {
  const fs::path stills = dir() / "stills";
  const std::vector<std::string> names = listing(stills);
  ASSERT_FALSE(names.empty());
  const std::optional<Image> still = read_png(stills / names.back());
  ASSERT_TRUE(still);
  ASSERT_EQ(still->width, kYardSide);

  // The afternoon sun of the default lighting; the ground point behind the box's upper part.
  const std::array<float, 3> d =
      qm_render::lighting::sample(qm_render::lighting::LightingInput{}, 960.0 / 1440.0, 0.5)
          .key_direction;
  ASSERT_GT(d[1], 0.1f);
  const float h = 1.6f;  // the box stands 2 m tall on the yard's centre
  const std::array<float, 3> shadow{8.0f - d[0] * h / d[1], 0.0f, 8.0f - d[2] * h / d[1]};
  // The same distance on the sun's side of the box: lit ground.
  const std::array<float, 3> lit{8.0f + d[0] * h / d[1], 0.0f, 8.0f + d[2] * h / d[1]};
  const qm_render::math::Mat4 vp = qm_render::frame::view_projection(
      qm_render::CameraView{.eye = kYardEye, .target = kYardTarget, .far = 200.0f}, kYardSide,
      kYardSide);
  const auto luma = [&](const std::array<float, 3>& p) {
    const float x = vp[0] * p[0] + vp[4] * p[1] + vp[8] * p[2] + vp[12];
    const float y = vp[1] * p[0] + vp[5] * p[1] + vp[9] * p[2] + vp[13];
    const float w = vp[3] * p[0] + vp[7] * p[1] + vp[11] * p[2] + vp[15];
    const auto px = static_cast<std::uint32_t>(
        std::clamp((x / w * 0.5f + 0.5f) * kYardSide, 0.0f, kYardSide - 1.0f));
    const auto py = static_cast<std::uint32_t>(
        std::clamp((0.5f - y / w * 0.5f) * kYardSide, 0.0f, kYardSide - 1.0f));
    const auto c = still->at(px, py);
    return int{c[0]} + int{c[1]} + int{c[2]};
  };
  EXPECT_LT(luma(shadow) * 10, luma(lit) * 8)
      << "shadow " << luma(shadow) << " against lit " << luma(lit);
}

}  // namespace
}  // namespace qm_capture_run

// ---------------------------------------------------------------- cooked scenes

namespace qm_capture_run {
namespace {

using namespace qm_capture_run::testing;
using qm_render::capture::testing::listing;

// A folder of this test process's own, removed when the process ends. ctest runs every test in a
// process of its own and several at once, so nothing one process writes may be another's input.
class ProcessDir {
 public:
  explicit ProcessDir(std::string_view what)
      : path_(fs::temp_directory_path() /
              fmt::format("qm-capture-run-{}-{}", what, static_cast<long>(::getpid()))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ProcessDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ProcessDir(const ProcessDir&) = delete;
  ProcessDir& operator=(const ProcessDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A cooked folder written by the fixture tool's own writers, once per test process.
const fs::path& cooked_folder(bool bad) {
  static const ProcessDir folders("folders");
  static const fs::path& base = folders.path();
  static const bool written = [] {
    qm_cooked::write_cooked_folder(base / "characters", qm_cooked::characters_tool_folder(false));
    qm_cooked::write_cooked_folder(base / "characters-bad",
                                   qm_cooked::characters_tool_folder(true));
    qm_cooked::write_cooked_folder(base / "sample", qm_cooked::sample_tool_folder());
    return true;
  }();
  (void)written;
  static const fs::path good = base / "characters", wrong = base / "characters-bad";
  return bad ? wrong : good;
}
const fs::path& sample_folder() {
  static const fs::path sample = cooked_folder(false).parent_path() / "sample";
  return sample;
}

// Ten recorded steps at 128 × 128 from a still camera (a path of two equal keys).
std::string cooked_script(std::string_view scene, std::string_view eye, std::string_view target) {
  return fmt::format(
      "Script(scene: {}, window: (128, 128), warmup_seconds: 0.1, timestep_hz: 20, "
      "duration_seconds: 0.5, path: [Keyframe(time: 0, position: {}, target: {}), "
      "Keyframe(time: 1, position: {}, target: {})])",
      scene, eye, target, eye, target);
}

// One line-up cell of the dressable catalogue, with `rest` appended to its fields.
std::string cell(std::string_view skin, std::string_view hair_fade, std::string_view stubble,
                 std::string_view rest) {
  return fmt::format(
      "ScriptCell(body: \"masculine\", skin: \"{}\", hair: Some(\"hair.short\"), hair_fade: "
      "\"{}\", hair_colour: \"auburn\", stubble: \"{}\", equipment: [(\"body\", \"shirt.red\"), "
      "(\"legs\", \"trousers.red\")], {})",
      skin, hair_fade, stubble, rest);
}

// The line-up: the first cell on the slope's raised corner, walking at 0.5 s; the second
// further on, held at height 0.5. The camera looks between them, so each takes its own half.
constexpr std::string_view kLineupEye = "(2, 3, 14)";
constexpr std::string_view kLineupTarget = "(2, 0.8, 4)";
std::string lineup_cells(bool third) {
  std::string cells =
      cell("pale", "fade.low", "stubble.light", "pose: Walk, seconds: 0.5, at: (1, 1)") + ", " +
      cell("dark", "fade.full", "stubble.none", "at: (3, 6), height: Some(0.5)");
  if (third) cells += ", " + cell("pale", "fade.mid", "stubble.none", "at: (2, 3), level: Some(3)");
  return cells;
}

// Copies the finished run `from` to `kept`, replacing what another process may have kept there.
void keep(const fs::path& from, const fs::path& kept) {
  std::error_code ignored;
  const fs::path staging = kept.string() + "." + std::to_string(static_cast<long>(::getpid()));
  fs::remove_all(staging, ignored);
  fs::copy(from, staging, fs::copy_options::recursive, ignored);
  fs::remove_all(kept, ignored);
  std::error_code renamed;
  fs::rename(staging, kept, renamed);
  if (renamed) fs::remove_all(staging, ignored);  // another process kept its run meanwhile
}

// A run kept under the build tree (runs/<Self::kName>: script, stills, trace, log), so that its
// stills can be looked at and its script run again by hand. It is made once for the test run
// (see `run_once`), at the first suite that needs it, in a folder that the tests read; a copy
// then replaces the kept folder whole, so a process never reads what another is writing.
// Skipped without a display.
template <class Self>
class KeptRun : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    if (!has_display() || state_) return;
    state_ = std::make_unique<SharedFolderRun>(run_once(Self::kName, [](const fs::path& dir) {
      fs::create_directories(dir / "stills");
      const fs::path script = dir / "script.ron";
      write_file(script, Self::script());
      EnvChanges env = validated(dir);
      env["CINDRAL_LOG"] = "info,qm_render::crowd=debug";
      ToolRun run =
          run_tool(dir,
                   {script.string(), "--cooked", cooked_folder(false).string(), "--stills",
                    (dir / "stills").string(), "--trace", (dir / "trace.json").string()},
                   env);
      write_file(dir / "log.txt", run.out + run.err);
      keep(dir, fs::path(QM_CAPTURE_RUNS_DIR) / Self::kName);
      return run;
    }));
  }
  // The run's stills, in order; the run is made first when it has not been.
  static std::vector<Image> stills() {
    SetUpTestSuite();
    std::vector<Image> out;
    if (!state_) return out;
    for (const std::string& name : listing(dir() / "stills")) {
      auto image = read_png(dir() / "stills" / name);
      EXPECT_TRUE(image) << name;
      if (image) out.push_back(std::move(*image));
    }
    return out;
  }

 protected:
  void SetUp() override {
    if (!state_) GTEST_SKIP() << "no X display";
    ASSERT_EQ(run().status, 0) << run().err << run().out;
  }
  static const ToolRun& run() { return state_->run; }
  static const fs::path& dir() { return state_->dir; }
  static nlohmann::json trace() { return nlohmann::json::parse(read_file(dir() / "trace.json")); }
  // The log lines holding every one of `parts`, in order.
  static std::vector<std::string> log_lines(std::initializer_list<std::string_view> parts) {
    std::vector<std::string> found;
    for (const std::string& line : lines_of(run().out + run().err)) {
      bool all = true;
      for (const std::string_view part : parts) all &= line.find(part) != std::string::npos;
      if (all) found.push_back(line);
    }
    return found;
  }

 private:
  static inline std::unique_ptr<SharedFolderRun> state_;
};

class LineupRun : public KeptRun<LineupRun> {
 public:
  static constexpr const char* kName = "LineupRun";
  static std::string script() {
    return cooked_script(
        fmt::format("Lineup(asset: \"region:slope\", cells: [{}])", lineup_cells(false)),
        kLineupEye, kLineupTarget);
  }
};
class LineupEmptyRun : public KeptRun<LineupEmptyRun> {
 public:
  static constexpr const char* kName = "LineupEmptyRun";
  static std::string script() {
    return cooked_script("Lineup(asset: \"region:slope\", cells: [])", kLineupEye, kLineupTarget);
  }
};
class LineupLevelThreeRun : public KeptRun<LineupLevelThreeRun> {
 public:
  static constexpr const char* kName = "LineupLevelThreeRun";
  static std::string script() {
    return cooked_script(
        fmt::format("Lineup(asset: \"region:slope\", cells: [{}])", lineup_cells(true)), kLineupEye,
        kLineupTarget);
  }
};
// Down the crowd's grid from its near edge, the sky along the top rows.
class CrowdRun : public KeptRun<CrowdRun> {
 public:
  static constexpr const char* kName = "CrowdRun";
  static std::string script() {
    return cooked_script("Crowd(asset: \"region:flat\", characters: 12)", "(11, 3, 36)",
                         "(11, 1, 55)");
  }
};
// The sample selection's meshes on their ground box, the clear colour beyond it.
class CookedRun : public KeptRun<CookedRun> {
 public:
  static constexpr const char* kName = "CookedRun";
  static std::string script() {
    return cooked_script("Cooked(area: \"test\")", "(0, 3, 8)", "(0, 0, 0)");
  }
};

// How many pixels of two stills differ by more than 4/255 in some channel, within columns
// [x0, x1).
std::size_t pixels_apart(const Image& a, const Image& b, std::uint32_t x0, std::uint32_t x1) {
  std::size_t apart = 0;
  for (std::uint32_t y = 0; y < a.height; ++y) {
    for (std::uint32_t x = x0; x < x1; ++x) {
      const auto p = a.at(x, y), q = b.at(x, y);
      bool differ = false;
      for (std::size_t c = 0; c < 3; ++c) differ |= std::abs(int{p[c]} - int{q[c]}) > 4;
      apart += differ ? 1 : 0;
    }
  }
  return apart;
}

TEST_F(LineupRun, ValidationLayerSaysNothing) { expect_validation_silent(run()); }
TEST_F(LineupEmptyRun, ValidationLayerSaysNothing) { expect_validation_silent(run()); }
TEST_F(LineupLevelThreeRun, ValidationLayerSaysNothing) { expect_validation_silent(run()); }
TEST_F(CrowdRun, ValidationLayerSaysNothing) { expect_validation_silent(run()); }
TEST_F(CookedRun, ValidationLayerSaysNothing) { expect_validation_silent(run()); }

// Whether the line-up holds still under TAA. The jitter moves an edge by up to a pixel from
// one frame to the next, and the history blends the colours on either side of it, so an edge
// pixel of a still picture wanders between the colours around it: on the fixture's figures,
// small at this size and so mostly edge, a plain per-pixel comparison of two stills finds
// pixels apart along every edge, while two stills 8 apart (the jitter's cycle), drawn with
// the same offset once the history has settled, nearly match. A still therefore equals the
// first when each of its pixels lies, within 4/255 per channel, inside the colour range of
// the same pixel's 3 × 3 neighbourhood in the first; anything that moves by two pixels or
// more leaves that range.
std::size_t pixels_beyond_jitter(const Image& first, const Image& later) {
  std::size_t apart = 0;
  for (std::uint32_t y = 0; y < first.height; ++y) {
    for (std::uint32_t x = 0; x < first.width; ++x) {
      std::array<int, 3> lo{255, 255, 255}, hi{0, 0, 0};
      for (std::uint32_t v = y == 0 ? 0 : y - 1; v <= std::min(y + 1, first.height - 1); ++v) {
        for (std::uint32_t u = x == 0 ? 0 : x - 1; u <= std::min(x + 1, first.width - 1); ++u) {
          const auto q = first.at(u, v);
          for (std::size_t c = 0; c < 3; ++c) {
            lo[c] = std::min(lo[c], int{q[c]});
            hi[c] = std::max(hi[c], int{q[c]});
          }
        }
      }
      const auto p = later.at(x, y);
      bool beyond = false;
      for (std::size_t c = 0; c < 3; ++c) beyond |= p[c] + 4 < lo[c] || p[c] > hi[c] + 4;
      apart += beyond ? 1 : 0;
    }
  }
  return apart;
}

// `image` moved `by` pixels to the right, its first columns repeated.
Image moved_right(const Image& image, std::uint32_t by) {
  Image out = image;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const auto p = image.at(x < by ? 0 : x - by, y);
      std::copy(p.begin(), p.end(), out.rgba.begin() + (std::size_t{y} * image.width + x) * 4);
    }
  }
  return out;
}

TEST_F(LineupRun, EveryStillIsTheFirst) {
  // Paused line-up, still camera: in at least 99 % of the pixels every still is the first.
  const std::vector<Image> all = stills();
  ASSERT_EQ(all.size(), trace()["steps"].get<std::size_t>());
  ASSERT_GE(all.size(), 10u);
  const std::size_t pixels = std::size_t{all[0].width} * all[0].height;
  for (std::size_t i = 1; i < all.size(); ++i) {
    EXPECT_LE(pixels_beyond_jitter(all[0], all[i]), pixels / 100) << "still " << i;
  }
  // The comparison sees a move of two pixels, and the characters themselves: the two slim
  // figures part from the empty line-up in over three times the pixels it lets pass.
  EXPECT_GT(pixels_beyond_jitter(all[0], moved_right(all[0], 2)), pixels / 100);
  const std::vector<Image> empty = LineupEmptyRun::stills();
  ASSERT_FALSE(empty.empty());
  EXPECT_GT(pixels_beyond_jitter(empty[0], all[0]), pixels * 3 / 100);
}

TEST_F(LineupRun, TheCharactersShowOverTheEmptyLineup) {
  const std::vector<Image> mine = stills();
  const std::vector<Image> empty = LineupEmptyRun::stills();
  ASSERT_FALSE(mine.empty());
  ASSERT_FALSE(empty.empty());
  EXPECT_GT(pixels_apart(mine[0], empty[0], 0, 128), 400u);
}

// Where a line-up's characters stand in its stills: per cell, the pixel onto which the centre
// of its look's bounds, moved by the cell's placement, projects with the script's camera at
// time 0; none for a cell whose look does not merge. The looks are merged here as the line-up
// merges them, from the folder, cells and ground of the run.
std::vector<std::optional<std::array<std::uint32_t, 2>>> lineup_look_pixels(
    const fs::path& script_file) {
  namespace capture = qm_render::capture;
  namespace characters = qm_render::characters;
  std::vector<std::optional<std::array<std::uint32_t, 2>>> pixels;
  const auto script = capture::read_script_file(script_file);
  if (!script) {
    ADD_FAILURE() << script.error().to_string();
    return pixels;
  }
  const auto& lineup = std::get<capture::scene::Lineup>(script->scene);
  const qm_cooked::CookedFolder folder = qm_cooked::characters_tool_folder(false);
  const auto container = [&](std::string_view name) {
    for (const qm_cooked::CookedAsset& asset : folder.assets) {
      if (asset.name == name) return qm_cooked::parse(asset.bytes);
    }
    throw std::runtime_error(fmt::format("no {} in the folder", name));
  };
  const qm_assets::CookedContainer body = container("character:body-v2");
  const qm_assets::CookedContainer catalogue = container("catalogue:world");
  const qm_assets::CookedContainer region = container(lineup.asset);
  const auto set = qm_assets::CharacterAsset::parse(body);
  const auto options = qm_assets::CatalogueAsset::parse(catalogue);
  const auto chunk = qm_assets::ChunkAsset::parse(region);
  if (!set || !options || !chunk) {
    ADD_FAILURE() << "the folder's body set, catalogue or region does not parse";
    return pixels;
  }
  const qm_render::RegionGround g = qm_render::region_ground(region, *chunk);
  const capture::LineupGround ground{.heights = g.heights, .side = g.width, .height = g.flat};
  const characters::look::Wardrobe wardrobe = characters::look::id_maps(*options);

  const std::optional<capture::CameraPose> camera = capture::Script::camera_at(*script, 0);
  if (!camera) {
    ADD_FAILURE() << "the script has no camera";
    return pixels;
  }
  const auto [width, height] = script->window;
  const qm_render::math::Mat4 vp = qm_render::frame::view_projection(
      qm_render::CameraView{.eye = camera->position, .target = camera->target, .far = 200.0f},
      width, height);

  for (const capture::LineupCell& cell : capture::to_lineup_cells(lineup.cells)) {
    std::vector<qm_assets::CataloguePair> equipment;
    for (const auto& [slot, item] : cell.worn.equipment) equipment.push_back({slot, item});
    auto outfit = characters::look::read(wardrobe, cell.worn.look, equipment);
    if (!outfit) {
      ADD_FAILURE() << outfit.error();
      pixels.emplace_back();
      continue;
    }
    outfit->level = capture::lineup_view_level(cell, std::nullopt);
    const auto mesh = characters::merge::outfit(*set, *outfit);
    if (!mesh) {
      pixels.emplace_back();
      continue;
    }
    const capture::Placement place = capture::lineup_cell_placement(cell, ground);
    std::array<float, 3> centre{};
    for (std::size_t r = 0; r < 3; ++r) {
      centre[r] = place[4 * r + 3];
      for (std::size_t c = 0; c < 3; ++c) {
        centre[r] += place[4 * r + c] * 0.5f * (mesh->bounds.min[c] + mesh->bounds.max[c]);
      }
    }
    const float x = vp[0] * centre[0] + vp[4] * centre[1] + vp[8] * centre[2] + vp[12];
    const float y = vp[1] * centre[0] + vp[5] * centre[1] + vp[9] * centre[2] + vp[13];
    const float w = vp[3] * centre[0] + vp[7] * centre[1] + vp[11] * centre[2] + vp[15];
    const float px = (x / w * 0.5f + 0.5f) * static_cast<float>(width);
    const float py = (0.5f - y / w * 0.5f) * static_cast<float>(height);
    EXPECT_TRUE(w > 0 && px >= 0 && py >= 0 && px < width && py < height)
        << "the look's centre (" << centre[0] << ", " << centre[1] << ", " << centre[2]
        << ") is outside the frame at (" << px << ", " << py << ")";
    pixels.push_back(std::array<std::uint32_t, 2>{
        static_cast<std::uint32_t>(std::clamp(px, 0.0f, static_cast<float>(width - 1))),
        static_cast<std::uint32_t>(std::clamp(py, 0.0f, static_cast<float>(height - 1)))});
  }
  return pixels;
}

// Whether two stills differ at a pixel by more than 4/255 in some channel.
bool pixel_differs(const Image& a, const Image& b, const std::array<std::uint32_t, 2>& at) {
  const auto p = a.at(at[0], at[1]), q = b.at(at[0], at[1]);
  bool differ = false;
  for (std::size_t c = 0; c < 3; ++c) differ |= std::abs(int{p[c]} - int{q[c]}) > 4;
  return differ;
}

TEST_F(LineupRun, EachCharacterShowsAtItsLooksCentre) {
  const auto pixels = lineup_look_pixels(dir() / "script.ron");
  ASSERT_EQ(pixels.size(), 2u);
  const std::vector<Image> mine = stills();
  const std::vector<Image> empty = LineupEmptyRun::stills();
  ASSERT_FALSE(mine.empty());
  ASSERT_FALSE(empty.empty());
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    ASSERT_TRUE(pixels[i]) << "cell " << i << " merges";
    const auto [x, y] = *pixels[i];
    const auto p = mine[0].at(x, y), q = empty[0].at(x, y);
    EXPECT_TRUE(pixel_differs(mine[0], empty[0], *pixels[i]))
        << "cell " << i << " at pixel (" << x << ", " << y << "): " << int{p[0]} << " " << int{p[1]}
        << " " << int{p[2]} << " over the empty line-up's " << int{q[0]} << " " << int{q[1]} << " "
        << int{q[2]};
  }
}

TEST_F(LineupRun, LogNamesEachCellWithItsHeight) {
  const std::vector<std::string> cells = log_lines({"DEBUG", "qm_render::crowd", "lineup cell"});
  ASSERT_EQ(cells.size(), 2u);
  EXPECT_NE(cells[0].find("x=1 z=1 y="), std::string::npos) << cells[0];
  EXPECT_EQ(cells[0].find("y=0.5"), std::string::npos) << cells[0];
  EXPECT_NE(cells[1].find("x=3 z=6 y=0.5"), std::string::npos) << cells[1];
}

TEST_F(LineupRun, TraceNamesTheLineup) {
  EXPECT_EQ(trace()["scene"]["name"], "lineup");
  EXPECT_EQ(trace()["scene"]["draws"], 0);
}

TEST_F(LineupLevelThreeRun, TheThirdCellDoesNotMergeAndTheOthersShow) {
  EXPECT_FALSE(log_lines({"a character didn't merge", "no view level 3"}).empty());
  EXPECT_EQ(log_lines({"lineup cell"}).size(), 3u);
  EXPECT_EQ(trace()["scene"]["name"], "lineup");
  const std::vector<Image> mine = stills();
  const std::vector<Image> empty = LineupEmptyRun::stills();
  ASSERT_FALSE(mine.empty());
  ASSERT_FALSE(empty.empty());
  EXPECT_GT(pixels_apart(mine[0], empty[0], 0, 128), 400u);
  // The two that merge stand at their looks' centres; the third's look has no level 3.
  const auto pixels = lineup_look_pixels(dir() / "script.ron");
  ASSERT_EQ(pixels.size(), 3u);
  EXPECT_FALSE(pixels[2]);
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(pixels[i]) << "cell " << i << " merges";
    EXPECT_TRUE(pixel_differs(mine[0], empty[0], *pixels[i])) << "cell " << i;
  }
}

TEST_F(CrowdRun, TwelveLooksAndTheirTwinsOverTheGround) {
  EXPECT_EQ(trace()["scene"]["name"], "crowd");
  const std::vector<std::string> crowd = log_lines({"INFO", "qm_render::crowd", "crowd "});
  ASSERT_EQ(crowd.size(), 1u);
  // Twelve distinct looks, and a twin for every ten of them (rounded up) beside looks 0 and
  // 10: fourteen characters, the twins served from the merge cache.
  EXPECT_TRUE(crowd[0].ends_with("crowd characters=14 looks=12 cache_hits=2")) << crowd[0];
  for (const Image& still : stills()) EXPECT_NE(still.at(64, 64), still.at(64, 0));
}

TEST_F(CookedRun, TheSelectionOverItsGround) {
  EXPECT_EQ(trace()["scene"]["name"], "cooked");
  EXPECT_FALSE(log_lines({"cooked scene loaded"}).empty());
  for (const Image& still : stills()) EXPECT_NE(still.at(64, 64), still.at(64, 0));
}

// What a user meets with a folder or a cell the scene cannot take: status 1, no still, and
// the renderer's reason on the last line.
class CookedRefusals : public CaptureRunOnScreen {};

TEST_F(CookedRefusals, EachStopsTheRunWithItsReasonAndNoStill) {
  struct Case {
    const char* what;
    std::string scene;
    bool bad_folder;
    std::string ending;
  };
  const auto lineup = [](const std::string& one) {
    return fmt::format("Lineup(asset: \"region:slope\", cells: [{}])", one);
  };
  const std::vector<Case> cases = {
      {"a skin the catalogue lacks",
       lineup(cell("ashen", "fade.low", "stubble.none", "at: (1, 1)")), true,
       "the cooked scene: characters: no skin option ashen"},
      {"a hair fade and stubble no look reads",
       lineup(cell("pale", "fade.long", "stubble.light", "at: (1, 1)")), true,
       "the cooked scene: characters: unknown hair fade long or stubble light"},
      {"a skin that is not a colour",
       lineup(cell("sallow", "fade.low", "stubble.none", "at: (1, 1)")), true,
       "the cooked scene: characters: sallow: \"#12\" isn't a colour"},
      {"a crowd without its region", "Crowd(asset: \"region:flat\", characters: 4)", false,
       "the cooked scene: region:flat isn't cooked; run qm-cooker cook --all"},
      {"a line-up without its region", lineup(""), false,
       "the cooked scene: region:slope isn't cooked; run qm-cooker cook --all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path stills = dir_.path() / "stills";
    fs::remove_all(stills);
    fs::create_directories(stills);
    const fs::path file =
        script("refused.ron", cooked_script(c.scene, "(2, 3, 14)", "(2, 0.8, 4)"));
    const ToolRun run =
        run_tool(dir_.path(), {file.string(), "--cooked",
                               (c.bad_folder ? cooked_folder(true) : sample_folder()).string(),
                               "--stills", stills.string()});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    const std::vector<std::string> lines = lines_of(run.err);
    ASSERT_FALSE(lines.empty()) << run.out;
    const std::string& last = lines.back();
    EXPECT_TRUE(last.starts_with("qm-capture-run: ") && last.ends_with(c.ending)) << last;
    EXPECT_TRUE(listing(stills).empty());
  }
}

}  // namespace
}  // namespace qm_capture_run
