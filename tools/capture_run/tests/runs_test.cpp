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
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "render/frame_math.hpp"
#include "render/lights/lighting.hpp"
#include "tools/capture_run/tests/tool_run.hpp"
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

class TriangleRun : public SharedRun<TriangleRun> {
 public:
  static ToolRun start(const fs::path& dir) {
    fs::create_directories(dir / "stills");
    return run_tool(
        dir,
        {script("triangle.ron", kTriangle128).string(), "--stills", (dir / "stills").string(),
         "--trace", (dir / "trace.json").string(), "--frames-csv", (dir / "frames.csv").string()},
        validated(dir));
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
    fs::create_directories(dir / "stills");
    return run_tool(dir,
                    {file.string(), "--stills", (dir / "stills").string(), "--trace",
                     (dir / "trace.json").string(), "--name", "overlay run", "--commit", "9f2c41d"},
                    validated(dir));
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

TEST_F(TriangleRun, FramesFileHasEveryFrameFromZero) {
  // Every frame from 0, the warm-up's too, up to the last recorded one (the trace's last).
  const std::vector<std::string> rows = lines_of(read_file(dir() / "frames.csv"));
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
  const fs::path probe_dir = dir() / "probe";
  fs::create_directories(probe_dir);
  const ToolRun probe =
      qm_os::testing::run_program(probe_dir, "ffprobe",
                                  {"-v", "error", "-count_frames", "-select_streams", "v:0",
                                   "-show_entries", "stream=codec_name,width,height,nb_read_frames",
                                   "-of", "default=noprint_wrappers=1", clip.string()});
  ASSERT_EQ(probe.status, 0) << probe.err;
  EXPECT_EQ(probe.out, "codec_name=h264\nwidth=128\nheight=128\nnb_read_frames=30\n");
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
