// Renderer::frame on llvmpipe with real windows under Xvfb: what Blank and Triangle frames
// record and time, the stills of capture runs against a CPU reference, the statuses of a run,
// the surface across size changes, and the frame's closing steps.

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "render/frame_passes.hpp"
#include "render/renderer.hpp"
#include "render/tests/capture_files.hpp"
#include "render/tests/post_reference.hpp"
#include "render/tests/render_gpu.hpp"
#include "render/tests/renderer_fixture.hpp"
#include "render/tests/renderer_harness.hpp"

namespace qm_render::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;
namespace fs = std::filesystem;

// ---- Blank and Triangle frames ----

TEST_F(RendererFrameTest, ABlankFrameOnlyClearsTheSurface) {
  auto r = build(cheap_config());
  ASSERT_TRUE(r);
  EXPECT_THAT(run_frames(*r, 4), ElementsAre("Drawn", "Drawn", "Drawn", "Drawn"));
  qm_gpu::Device device = r->device();
  device.poll(qm_gpu::PollType::Wait);
  EXPECT_EQ(status_text(r->frame()), "Drawn");
  EXPECT_EQ(r->frame_history().size(), 5U);
  // No HDR target, no draw, and no pass timed on either side: the clear is not a timed pass.
  EXPECT_FALSE(r->post().targets());
  EXPECT_EQ(newest(r->frame_history()).draws, 0U);
  EXPECT_THAT(sampled(r->timings(), false), ::testing::IsEmpty());
  EXPECT_THAT(sampled(r->timings(), true), ::testing::IsEmpty());
  EXPECT_FALSE(r->ui_window_request());
}

TEST_F(RendererFrameTest, ATriangleFrameDrawsOnceThroughThePostChain) {
  auto r = build(cheap_config(choice::Triangle{}));
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->has_gpu_timer());
  qm_gpu::Device device = r->device();
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(status_text(r->frame()), "Drawn");
    device.poll(qm_gpu::PollType::Wait);  // each frame's timings are ready for a later poll
  }
  EXPECT_EQ(newest(r->frame_history()).draws, 1U);
  ASSERT_TRUE(r->post().targets());
  EXPECT_EQ(r->post().targets()->window_size(), (Extent2{64, 64}));
  EXPECT_THAT(sampled(r->timings(), false), ElementsAre(Pass::Scene, Pass::ToneMap));
  EXPECT_THAT(sampled(r->timings(), true), ElementsAre(Pass::Scene, Pass::ToneMap));
  EXPECT_EQ(r->timings().cpu(Pass::Scene).count, 6U);
  // The history got GPU times for the frames read back.
  const auto records = r->frame_history().records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(),
                          [](const qm_engine::FrameTimes& t) { return t.gpu.has_value(); }));
}

TEST_F(RendererFrameTest, WithoutTimestampsNoPassIsGpuTimed) {
  recreate(qm_gpu::Features{qm_gpu::Feature::TimestampQuery});
  auto r = build(cheap_config(choice::Triangle{}));
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->has_gpu_timer());
  EXPECT_THAT(run_frames(*r, 3), ElementsAre("Drawn", "Drawn", "Drawn"));
  qm_gpu::Device device = r->device();
  device.poll(qm_gpu::PollType::Wait);
  r->poll_device();
  EXPECT_THAT(sampled(r->timings(), false), ElementsAre(Pass::Scene, Pass::ToneMap));
  EXPECT_THAT(sampled(r->timings(), true), ::testing::IsEmpty());
  EXPECT_FALSE(newest(r->frame_history()).gpu);
}

// ---- Stills of capture runs against the CPU reference ----

// The triangle's colour at a pixel centre of a 64 × 64 frame as the tone map writes it:
// interpolated across the face, stored in a 16-bit float target, tone mapped and sRGB
// encoded. None outside the triangle.
std::optional<std::array<double, 3>> triangle_pixel(double px, double py) {
  const double x = (px + 0.5) / 64.0 * 2.0 - 1.0;
  const double y = 1.0 - (py + 0.5) / 64.0 * 2.0;
  const std::array<std::array<double, 2>, 3> p = {{{0.0, 0.6}, {-0.55, -0.45}, {0.55, -0.45}}};
  const std::array<std::array<double, 3>, 3> c = {
      {{0.95, 0.45, 0.2}, {0.2, 0.75, 0.9}, {0.55, 0.9, 0.4}}};
  auto edge = [](const std::array<double, 2>& a, const std::array<double, 2>& b, double px_,
                 double py_) {
    return (b[0] - a[0]) * (py_ - a[1]) - (b[1] - a[1]) * (px_ - a[0]);
  };
  const double area = edge(p[0], p[1], p[2][0], p[2][1]);
  const double w0 = edge(p[1], p[2], x, y) / area;
  const double w1 = edge(p[2], p[0], x, y) / area;
  const double w2 = edge(p[0], p[1], x, y) / area;
  if (w0 < 0 || w1 < 0 || w2 < 0) return std::nullopt;
  std::array<double, 3> linear{};
  for (int k = 0; k < 3; ++k) linear[k] = as_half(w0 * c[0][k] + w1 * c[1][k] + w2 * c[2][k]);
  return linear;
}

Pixel tone_mapped(std::array<double, 3> linear) {
  const std::array<double, 3> mapped = neutral(linear);
  Pixel out{0, 0, 0, 255};
  for (int k = 0; k < 3; ++k) {
    out[k] = static_cast<std::uint8_t>(std::lround(encode_srgb(mapped[k]) * 255.0));
  }
  return out;
}

TEST_F(RendererFrameTest, TriangleStillsMatchTheToneMappedReference) {
  const std::array<double, 3> clear = {kTestSceneClear[0], kTestSceneClear[1], kTestSceneClear[2]};
  const Pixel centre = tone_mapped(*triangle_pixel(32, 32));
  const Pixel corner = tone_mapped({as_half(clear[0]), as_half(clear[1]), as_half(clear[2])});
  for (const bool taa : {false, true}) {
    SCOPED_TRACE(taa ? "with TAA" : "without TAA");
    const fs::path stills = dir_ / (taa ? "taa" : "plain");
    RenderConfig config = capture_config(
        choice::Triangle{},
        "Script(scene: Triangle, window: (64, 64), timestep_hz: 60, duration_seconds: 0.05)",
        capture::target::Every{.dir = stills, .every = 1});
    config.post.taa = taa;
    auto r = build(config);
    ASSERT_TRUE(r);
    EXPECT_THAT(run_frames(*r, 10), ElementsAre("Drawn", "Drawn", "Finished"));
    for (int step = 0; step < 3; ++step) {
      const auto still = read_still(stills / fmt::format("frame-{:05}.png", step));
      ASSERT_TRUE(still) << step;
      ASSERT_EQ(still->width, 64U);
      ASSERT_EQ(still->height, 64U);
      expect_near(still->at(32, 32), centre, taa ? 4 : 2, "centre");
      expect_near(still->at(0, 0), corner, taa ? 4 : 2, "corner");
      expect_near(still->at(63, 63), corner, taa ? 4 : 2, "far corner");
    }
    fs::copy_file(stills / "frame-00002.png",
                  still_path(taa ? "renderer_triangle_taa" : "renderer_triangle"),
                  fs::copy_options::overwrite_existing);
  }
}

TEST_F(RendererFrameTest, BlankStillsAreBlack) {
  const fs::path stills = dir_ / "blank";
  auto r = build(capture_config(
      choice::Blank{},
      "Script(scene: Blank, window: (64, 64), timestep_hz: 60, duration_seconds: 0.05)",
      capture::target::Every{.dir = stills, .every = 1}));
  ASSERT_TRUE(r);
  EXPECT_THAT(run_frames(*r, 10), ElementsAre("Drawn", "Drawn", "Finished"));
  for (int step = 0; step < 3; ++step) {
    const auto still = read_still(stills / fmt::format("frame-{:05}.png", step));
    ASSERT_TRUE(still) << step;
    EXPECT_EQ(std::count(still->pixels.begin(), still->pixels.end(), Pixel{0, 0, 0, 255}), 64 * 64)
        << step;
  }
}

// ---- Statuses ----

TEST_F(RendererFrameTest, ACaptureRunFinishesOnItsLastRecordedStep) {
  LogLines log;
  auto r = build(capture_config(choice::Triangle{},
                                "Script(scene: Triangle, window: (64, 64), warmup_seconds: 0.05, "
                                "timestep_hz: 60, duration_seconds: 0.05)",
                                capture::target::None{}));
  ASSERT_TRUE(r);
  const auto statuses = run_frames(*r, 100000);
  ASSERT_GE(statuses.size(), 4U);  // at least one warm-up frame, then the three steps
  EXPECT_EQ(statuses.back(), "Finished");
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Drawn"),
            static_cast<long>(statuses.size() - 1));
  const std::size_t first_recorded = statuses.size() - 3;
  EXPECT_THAT(
      log.with(": recording "),
      ElementsAre(fmt::format("INFO qm_render::renderer: recording frame={}", first_recorded)));
  // The pass totals restarted with the recording: three recorded frames.
  EXPECT_EQ(r->timings().cpu(Pass::ToneMap).count, 3U);
}

TEST_F(RendererFrameTest, AWindowWithoutWidthSkipsUntilASizeArrives) {
  auto r = build(cheap_config(), 0, 64);
  ASSERT_TRUE(r);
  EXPECT_THAT(run_frames(*r, 3), ElementsAre("Skipped", "Skipped", "Skipped"));
  EXPECT_EQ(r->frame_history().size(), 0U);
  window_->resize(64, 64);
  r->apply_app_event(qm_engine::AppEvent::Resized{64, 64});
  EXPECT_THAT(run_frames(*r, 2), ElementsAre("Drawn", "Drawn"));
  EXPECT_TRUE(r->surface_configured());
  EXPECT_EQ(r->surface_configuration().width, 64U);
  EXPECT_EQ(r->frame_history().size(), 2U);
}

// ---- The surface across size changes ----

TEST_F(RendererFrameTest, StillsFollowAResizedWindow) {
  const fs::path stills = dir_ / "stills";
  auto r = build(capture_config(
      choice::Blank{},
      "Script(scene: Blank, window: (64, 64), timestep_hz: 60, duration_seconds: 0.1)",
      capture::target::Every{.dir = stills, .every = 1}));
  ASSERT_TRUE(r);
  EXPECT_THAT(run_frames(*r, 3), ElementsAre("Drawn", "Drawn", "Drawn"));
  window_->resize(96, 64);
  r->apply_app_event(qm_engine::AppEvent::Resized{96, 64});
  const auto rest = run_frames(*r, 10);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), "Finished");
  for (int step = 0; step < 6; ++step) {
    const auto still = read_still(stills / fmt::format("frame-{:05}.png", step));
    ASSERT_TRUE(still) << step;
    EXPECT_EQ(still->width, step < 3 ? 64U : 96U) << step;
    EXPECT_EQ(still->height, 64U);
  }
  EXPECT_EQ(r->surface_configuration().width, 96U);
}

using capture::testing::FakeFfmpeg;

TEST_F(RendererFrameTest, AClipEndsTheRunWhenTheWindowIsResized) {
  const FakeFfmpeg ffmpeg(dir_ / "bin", dir_ / "clip-frames");
  const fs::path clip = dir_ / "clip.mp4";
  auto r = build(capture_config(
      choice::Blank{},
      "Script(scene: Blank, window: (64, 64), timestep_hz: 60, duration_seconds: 0.5)",
      capture::target::Clip{.path = clip}));
  ASSERT_TRUE(r);
  EXPECT_THAT(run_frames(*r, 3), ElementsAre("Drawn", "Drawn", "Drawn"));
  window_->resize(96, 64);
  r->apply_app_event(qm_engine::AppEvent::Resized{96, 64});
  const auto rest = run_frames(*r, 5);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(
      rest.back(),
      "the window was resized from (64, 64) to (96, 64) during the clip, so the clip is void");
  EXPECT_FALSE(fs::exists(clip));
}

// ---- Closing steps ----

TEST_F(RendererFrameTest, TheFrameTimesFileStaysSixteenFramesBehind) {
  RenderConfig config = cheap_config();
  config.frames_csv = dir_ / "frames.csv";
  auto r = build(config);
  ASSERT_TRUE(r);
  for (int frame = 0; frame < 40; ++frame) ASSERT_EQ(status_text(r->frame()), "Drawn");
  // By the end of frame 39 the rows below 39 − 16 are written: 0 to 22.
  ASSERT_TRUE(r->frames_csv());
  EXPECT_EQ(r->frames_csv()->next_frame(), 23U);
}

TEST_F(RendererFrameTest, AFailedCollectEndsTheFrameUnpresentedAndUnrecorded) {
  const fs::path stills = dir_ / "stills";
  fs::create_directories(stills / "frame-00001.png");  // the still's name is a folder
  auto r = build(capture_config(
      choice::Blank{},
      "Script(scene: Blank, window: (64, 64), timestep_hz: 60, duration_seconds: 0.5)",
      capture::target::Every{.dir = stills, .every = 1}));
  ASSERT_TRUE(r);
  EXPECT_EQ(status_text(r->frame()), "Drawn");
  EXPECT_EQ(r->frame_history().size(), 1U);
  const std::string failed = status_text(r->frame());
  EXPECT_THAT(failed, ::testing::StartsWith(fmt::format("could not write {}",
                                                        (stills / "frame-00001.png").string())));
  EXPECT_EQ(r->frame_history().size(), 1U);  // frame 1 was not closed
}

}  // namespace
}  // namespace qm_render::testing
