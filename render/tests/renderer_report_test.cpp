// Renderer::finish on llvmpipe under Xvfb: what the end of a run logs and writes, with and
// without a GPU timer, a frame-times file, a capture run or loaded content, and a failure
// inside it.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "render/renderer.hpp"
#include "render/tests/renderer_fixture.hpp"
#include "render/tests/renderer_harness.hpp"
#include "render/tests/support/doubles.hpp"

namespace qm_render::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
namespace fs = std::filesystem;

class RendererReportTest : public RendererFrameTest {
 protected:
  std::unique_ptr<Renderer> build_with(RenderConfig config, RendererExtras extras = {}) {
    return build(std::move(config), 64, 64, {}, std::move(extras));
  }

  RenderConfig with_frames_file(SceneChoice scene) {
    RenderConfig config = cheap_config(std::move(scene));
    config.frames_csv = dir_ / "frames.csv";
    return config;
  }

  // The lines of the end of the run, from the first line `finish` logs.
  static std::vector<std::string> report_lines(const LogLines& log) {
    std::vector<std::string> out;
    for (const std::string& line : log.lines()) {
      if (line.find("qm_render::") != std::string::npos) out.push_back(line);
    }
    return out;
  }
};

// The line that contains `text`, or an empty text.
std::string line_with(const std::vector<std::string>& lines, std::string_view text) {
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) return line;
  }
  return {};
}

TEST_F(RendererReportTest, WithoutAFileOrARunOnlyTheHearingLineIsLogged) {
  for (const bool sink : {true, false}) {
    SCOPED_TRACE(sink ? "with a sound sink" : "without one");
    RendererExtras extras;
    if (sink) extras.sound = std::make_unique<RecordingSink>();
    auto r = build_with(cheap_config(choice::Triangle{}), std::move(extras));
    ASSERT_TRUE(r);
    ASSERT_EQ(status_text(r->frame()), "Drawn");
    LogLines log;
    r->finish();
    r.reset();  // the destructor's finish finds the same: nothing more
    const auto lines = report_lines(log);
    if (sink) {
      ASSERT_EQ(lines.size(), 2U);
      for (const std::string& line : lines) {
        EXPECT_THAT(line, HasSubstr("INFO qm_render::renderer: hearing on the render thread "
                                    "gathers=0 mean_us=0"));
      }
    } else {
      EXPECT_THAT(lines, IsEmpty());
    }
  }
}

TEST_F(RendererReportTest, TheDrainBringsTheLastFramesGpuTimesIntoThePassesLine) {
  auto r = build_with(with_frames_file(choice::Triangle{}));
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->has_gpu_timer());
  // One frame: its GPU times could only arrive in a later frame's poll, which never comes.
  ASSERT_EQ(status_text(r->frame()), "Drawn");
  EXPECT_FALSE(r->timings().gpu(Pass::ToneMap).sampled);
  LogLines log;
  r->finish();
  EXPECT_TRUE(r->timings().gpu(Pass::ToneMap).sampled);
  const std::string passes = line_with(report_lines(log), "passes: ");
  EXPECT_THAT(passes, HasSubstr("scene cpu "));
  EXPECT_THAT(passes, Not(HasSubstr("n/a")));
  EXPECT_THAT(log.at("WARN"), IsEmpty());
  // The file was completed and taken: a second call logs nothing.
  EXPECT_THAT(line_with(report_lines(log), "run: "), HasSubstr("1 frames, 1 draws"));
  EXPECT_FALSE(r->frames_csv());
  log.clear();
  r->finish();
  EXPECT_THAT(report_lines(log), IsEmpty());
}

TEST_F(RendererReportTest, WithoutAGpuTimerThereIsNoDrainAndEveryGpuSideIsNotAvailable) {
  recreate(qm_gpu::Features{qm_gpu::Feature::TimestampQuery});
  auto r = build_with(with_frames_file(choice::Triangle{}));
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->has_gpu_timer());
  ASSERT_EQ(status_text(r->frame()), "Drawn");
  LogLines log;
  r->finish();
  const auto lines = report_lines(log);
  EXPECT_THAT(line_with(lines, "passes: "), HasSubstr("passes: scene cpu "));
  const std::string passes = line_with(lines, "passes: ");
  EXPECT_THAT(passes, HasSubstr("scene cpu "));
  EXPECT_THAT(passes, HasSubstr(" gpu n/a ms; tone map cpu "));
  EXPECT_TRUE(passes.ends_with("gpu n/a ms"));
  EXPECT_THAT(log.at("WARN"), IsEmpty());
}

TEST_F(RendererReportTest, ACaptureRunLogsItsReportInOrderAndWritesTheTrace) {
  RenderConfig config = with_frames_file(choice::Triangle{});
  auto script = capture::Script::parse(
      "Script(scene: Triangle, window: (64, 64), timestep_hz: 60, duration_seconds: 0.05)");
  ASSERT_TRUE(script);
  const fs::path trace = dir_ / "trace.json";
  config.capture = CaptureConfig{.script = *script, .name = "report"};
  config.capture->target = capture::target::None{};
  config.capture->trace = trace;
  auto r = build_with(config);
  ASSERT_TRUE(r);
  EXPECT_THAT(run_frames(*r, 100000).back(), "Finished");
  LogLines log;
  r.reset();  // the destructor finishes the run
  std::vector<std::string> order;
  for (const std::string& line : report_lines(log)) {
    for (std::string_view head : {"passes: ", "run: ", "capture: ", "wrote the trace"}) {
      if (line.find(head) != std::string::npos) order.emplace_back(head);
    }
  }
  EXPECT_THAT(order, ElementsAre("passes: ", "run: ", "capture: ", "wrote the trace"));
  EXPECT_THAT(log.at("WARN"), IsEmpty());
  std::ifstream in(trace);
  std::stringstream text;
  text << in.rdbuf();
  const std::string json = text.str();
  EXPECT_THAT(json, HasSubstr("\"vulkan\""));
  EXPECT_THAT(json, HasSubstr("\"Fifo\""));
  EXPECT_THAT(json, HasSubstr("\"resolution\""));
  EXPECT_THAT(json, HasSubstr("64"));
  EXPECT_THAT(json, HasSubstr("\"gpu_timestamps\""));
  EXPECT_THAT(json, HasSubstr("llvmpipe"));
}

// The loaded content's doubles, with the figures the report prints.
RendererExtras reporting_extras(JournalPtr journal, std::function<void(RecordingScene&)> more) {
  RendererExtras extras;
  extras.loaders.cooked = [journal, more](
                              LoadContext&,
                              const choice::Cooked&) -> std::expected<LoadedContent, CookedError> {
    LoadedContent content;
    auto scene = std::make_unique<RecordingScene>(journal);
    scene->lighting_state.ground = SpaceGround::Void;
    scene->cull_counts = {.instances = 50,
                          .visible = 40,
                          .draws = 30,
                          .triangles = 20000,
                          .lods = {1, 2, 3, 4, 5, 6, 7, 8}};
    scene->cpu = true;
    scene->sun_report.view = ShadowMode::Cascades;
    scene->sun_report.cached = true;
    for (std::uint32_t i = 0; i < 4; ++i) {
      scene->sun_report.cascades[i] = {.redraws = 10 + i,
                                       .hits = 20 + i,
                                       .caster_draws = 30 + i,
                                       .dynamic_casters = 40 + i,
                                       .dynamic_draws = 50 + i,
                                       .dynamic_lods = {i, i, i, i},
                                       .dynamic_triangles = 60 + i};
    }
    scene->sun_report.copies = 7;
    scene->point_report = {.lights = LightMode::Point, .shadow_redraws = 9};
    if (more) more(*scene);
    content.scene = std::move(scene);
    auto characters = std::make_unique<RecordingCharacters>(journal);
    characters->statistics = {.characters = 12,
                              .drawn = 11,
                              .skinned = 10,
                              .looks = 3,
                              .merges_pending = 1,
                              .rings = {4, 5, 6},
                              .levels = {7, 8, 9},
                              .look_bytes = 2'500'000,
                              .view_bytes = 1'000};
    content.characters = std::move(characters);
    return content;
  };
  return extras;
}

TEST_F(RendererReportTest, LoadedContentReportsItsCullShadowsAndCharacters) {
  auto r = build_with(with_frames_file(choice::Cooked{}),
                      reporting_extras(std::make_shared<Journal>(), nullptr));
  ASSERT_TRUE(r);
  ASSERT_EQ(status_text(r->frame()), "Drawn");
  LogLines log;
  r->finish();
  const auto lines = report_lines(log);
  EXPECT_THAT(line_with(lines, "last cull"),
              HasSubstr("last cull instances=50 visible=40 draws=30 triangles=20000 "
                        "lods=\"[1, 2, 3, 4, 5, 6, 7, 8]\" cpu_cull=true"));
  EXPECT_THAT(line_with(lines, "shadow cascades"),
              HasSubstr("shadow cascades view=cascades cached=true redraws=\"[10, 11, 12, 13]\" "
                        "hits=\"[20, 21, 22, 23]\" caster_draws=\"[30, 31, 32, 33]\" "
                        "dynamic_casters=\"[40, 41, 42, 43]\" dynamic_draws=\"[50, 51, 52, 53]\" "
                        "dynamic_lods=\"[[0, 0, 0, 0], [1, 1, 1, 1], [2, 2, 2, 2], [3, 3, 3, 3]]\" "
                        "dynamic_triangles=\"[60, 61, 62, 63]\" copies=7"));
  EXPECT_THAT(line_with(lines, "point shadows"),
              HasSubstr("point shadows lights=point shadow_redraws=9"));
  EXPECT_THAT(line_with(lines, "characters characters="),
              HasSubstr("characters characters=12 drawn=11 skinned=10 looks=3 merges_pending=1 "
                        "rings=\"[4, 5, 6]\" levels=\"[7, 8, 9]\" look_mb=2.5 view_mb=0.001"));
  // In the report's order, after the passes line.
  std::vector<std::string> order;
  for (const std::string& line : lines) {
    for (std::string_view head : {"passes: ", "last cull", "shadow cascades", "point shadows",
                                  "characters characters=", "run: "}) {
      if (line.find(head) != std::string::npos) order.emplace_back(head);
    }
  }
  EXPECT_THAT(order, ElementsAre("passes: ", "last cull", "shadow cascades", "point shadows",
                                 "characters characters=", "run: "));
}

// A scene whose statistics fail.
class ThrowingScene : public RecordingScene {
 public:
  using RecordingScene::RecordingScene;
  SunShadowReport sun_shadow_report() const override {
    throw std::runtime_error("the shadow statistics are gone");
  }
};

TEST_F(RendererReportTest, AFailureInsideTheReportIsLoggedAndTheDestructorReturns) {
  RendererExtras extras;
  extras.loaders.cooked = [](LoadContext&,
                             const choice::Cooked&) -> std::expected<LoadedContent, CookedError> {
    LoadedContent content;
    auto scene = std::make_unique<ThrowingScene>();
    scene->lighting_state.ground = SpaceGround::Void;
    content.scene = std::move(scene);
    return content;
  };
  auto r = build_with(with_frames_file(choice::Cooked{}), std::move(extras));
  ASSERT_TRUE(r);
  ASSERT_EQ(status_text(r->frame()), "Drawn");
  LogLines log;
  r.reset();
  EXPECT_THAT(log.at("ERROR"),
              ElementsAre(HasSubstr("the end-of-run report failed: the shadow statistics are "
                                    "gone")));
}

}  // namespace
}  // namespace qm_render::testing
