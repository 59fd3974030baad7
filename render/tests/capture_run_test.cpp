/*
 * Drives ScriptRun with a fake clock to check how a parsed capture script becomes frames: first a
 * warm-up measured on the clock, then one fixed step per call whatever the clock says. Each step
 * carries its index, its script time, whether it records, whether it is the last, and the camera
 * pose from a path. The file also checks that queued inputs are handed out by step, and how
 * seconds_to_duration turns a float of seconds into nanoseconds. A ScriptRun is fed instants in
 * call order, so each row of a frame table depends on the rows before it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <sstream>

#include "render/capture/script.hpp"

namespace qm_render::capture {
namespace {

using namespace std::chrono_literals;
using Clock = ScriptRun::Clock;

// Parses the text and records a test failure if it is refused, yet still returns a default Script
// so the rest of the test can run.
Script script_of(std::string_view text) {
  auto script = Script::parse(text);
  EXPECT_TRUE(script) << script.error().to_string();
  return script ? *script : Script{};
}

// A fake clock: instants are offsets from an arbitrary origin.
const Clock::time_point kOrigin = Clock::time_point{} + 1000h;

// One expected frame: the instant to pass, as an offset from kOrigin, and the step index, script
// time in seconds, recording flag and last flag that the call must return.
struct Frame {
  Clock::duration at;
  std::uint32_t step;
  float time;
  bool recording;
  bool last;
};

// Calls step once per row in order, so each row sees the run state left by the rows before it; the
// row index in a failure message points at the bad row.
void expect_frames(ScriptRun& run, std::span<const Frame> frames) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    const ScriptStep step = run.step(kOrigin + f.at);
    EXPECT_EQ(step.step, f.step) << "frame " << i;
    EXPECT_EQ(step.time, f.time) << "frame " << i;
    EXPECT_EQ(step.recording, f.recording) << "frame " << i;
    EXPECT_EQ(step.last, f.last) << "frame " << i;
  }
}

// The preview script runs 0.5 s at 60 Hz, so 0.5 × 60 = 30 steps numbered 0 to 29, after a 1 s
// warm-up on the clock; step n has time n / 60.
TEST(CaptureRun, PreviewScriptWarmsUpThenSteps) {
  std::ostringstream out;
  ScriptRun run(script_of(kPreviewScript), &out);
  EXPECT_EQ(run.step_count(), 30U);
  EXPECT_EQ(run.warmup(), 1s);
  const Frame frames[] = {
      {0ms, 0, 0, false, false},
      {400ms, 0, 0, false, false},
      {999ms, 0, 0, false, false},
      {1000ms, 0, 0, true, false},  // the warm-up ends: this frame is already step 0
      {1001ms, 1, 1.0F / 60.0F, true, false},
      {9000ms, 2, 2.0F / 60.0F, true, false},  // however long a frame takes, one step
  };
  expect_frames(run, frames);
  EXPECT_EQ(out.str(), "qm-capture: recording started\n");
  // Steps 3 to 28 are all taken at one unchanging instant: once recording, each call is simply the
  // next step.
  for (std::uint32_t n = 3; n < 29; ++n) {
    const ScriptStep step = run.step(kOrigin + 10s);
    EXPECT_EQ(step.step, n);
    EXPECT_EQ(step.time, static_cast<float>(n) / 60.0F);
    EXPECT_FALSE(step.last);
  }
  // Step 29 is step_count minus one, the first step flagged last.
  const ScriptStep last = run.step(kOrigin + 10s);
  EXPECT_EQ(last.step, 29U);
  EXPECT_TRUE(last.last);
  EXPECT_EQ(out.str(), "qm-capture: recording started\n");  // printed once
}

// 0.05 s at 40 Hz gives 0.05 × 40 = 2 steps. With no warm-up, step 0 records at once, and step 1
// has time 1 / 40 = 0.025 and is last.
TEST(CaptureRun, NoWarmUpRecordsTheFirstFrame) {
  std::ostringstream out;
  ScriptRun run(script_of("(scene: Blank, duration_seconds: 0.05, timestep_hz: 40)"), &out);
  EXPECT_EQ(run.step_count(), 2U);
  const Frame frames[] = {
      {0ms, 0, 0, true, false},
      {1ms, 1, 0.025F, true, true},
  };
  expect_frames(run, frames);
  EXPECT_EQ(out.str(), "qm-capture: recording started\n");
}

// 0.005 s at the default 60 Hz is 0.3 of a step, so step_count is 0; yet the first frame still
// records as step 0 and is flagged last.
TEST(CaptureRun, RunShorterThanHalfAStepStillRecordsOneFrame) {
  std::ostringstream out;
  ScriptRun run(script_of("(scene: Blank, duration_seconds: 0.005)"), &out);
  EXPECT_EQ(run.step_count(), 0U);
  const Frame frames[] = {{0ms, 0, 0, true, true}};
  expect_frames(run, frames);
}

// The warm-up counts from the first instant, 10 s. Going back to 5 s neither ends nor restarts it,
// and 10.499 s is only 0.499 s in, short of the 0.5 s warm-up.
TEST(CaptureRun, ClockGoingBackDuringWarmUpCountsAsNoTime) {
  std::ostringstream out;
  ScriptRun run(script_of("(scene: Blank, duration_seconds: 1, warmup_seconds: 0.5)"), &out);
  const Frame frames[] = {
      {10s, 0, 0, false, false},
      {5s, 0, 0, false, false},
      {10s + 499ms, 0, 0, false, false},
      {10s + 500ms, 0, 0, true, false},
  };
  expect_frames(run, frames);
}

// A 1 s path at 2 Hz gives two steps. The warm-up frame and step 0 both sit on the first keyframe.
// Step 1 is at 0.5 s, halfway from x 0 to x 4, so x is 2, and it is last.
TEST(CaptureRun, CameraFollowsThePathButNotShots) {
  std::ostringstream out;
  ScriptRun path_run(script_of("(scene: Blank, warmup_seconds: 0.1, timestep_hz: 2, "
                               "path: [(time: 0, position: (0, 1, 0), target: (0, 0, 0)), "
                               "(time: 1, position: (4, 1, 0), target: (0, 0, 0))])"),
                     &out);
  EXPECT_EQ(path_run.step(kOrigin).camera, (CameraPose{{0, 1, 0}, {0, 0, 0}}));  // warm-up: time 0
  EXPECT_EQ(path_run.step(kOrigin + 1s).camera, (CameraPose{{0, 1, 0}, {0, 0, 0}}));
  const ScriptStep second = path_run.step(kOrigin + 2s);
  EXPECT_EQ(second.camera, (CameraPose{{2, 1, 0}, {0, 0, 0}}));
  EXPECT_TRUE(second.last);

  // With shots in place of a path, the run's steps carry no camera pose, during warm-up or after.
  ScriptRun shot_run(script_of("(scene: Blank, shots: [(name: \"a\", duration_seconds: 1, "
                               "path: [(time: 0, position: (0, 1, 0), target: (0, 0, 0))])])"),
                     &out);
  EXPECT_EQ(shot_run.step(kOrigin).camera, std::nullopt);
  EXPECT_EQ(shot_run.step(kOrigin).camera, std::nullopt);
}

// Script::camera_at at 1 s on a 2 s shot running from x 0 to x 2 gives x 1. Before a path's only
// keyframe (at 1 s) the pose holds at that keyframe. A script with neither path nor shots has no
// pose, and only a script with shots yields a sequence.
TEST(CaptureRun, CameraAtAndSequence) {
  const Script shots = script_of(
      "(scene: Blank, shots: [(name: \"a\", duration_seconds: 2, path: [(time: 0, position: (0, 1, "
      "0), "
      "target: (0, 0, 0)), (time: 2, position: (2, 1, 0), target: (0, 0, 0))])])");
  EXPECT_EQ(Script::camera_at(shots, 1), (CameraPose{{1, 1, 0}, {0, 0, 0}}));
  ASSERT_TRUE(Script::sequence(shots));
  EXPECT_EQ(Script::sequence(shots)->shots().size(), 1U);

  const Script path =
      script_of("(scene: Blank, path: [(time: 1, position: (0, 1, 0), target: (0, 0, 0))])");
  EXPECT_EQ(Script::camera_at(path, 0), (CameraPose{{0, 1, 0}, {0, 0, 0}}));
  EXPECT_EQ(Script::sequence(path), std::nullopt);

  const Script blank = script_of("(scene: Blank, duration_seconds: 1)");
  EXPECT_EQ(Script::camera_at(blank, 0), std::nullopt);
}

// At 10 Hz, the input at 0 s falls on step 0, and those at 0.1 s and 0.14 s (0.14 × 10 = 1.4) fall
// on step 1. take_due hands them out in time order, not in the order listed, and the second step
// is taken at the same instant as the first.
TEST(CaptureRun, InputsTakenStepByStep) {
  std::ostringstream out;
  ScriptRun run(
      script_of("(scene: Blank, duration_seconds: 1, warmup_seconds: 1, timestep_hz: 10, inputs: ["
                "(at: 0.1, event: Text(\"b\")), (at: 0, event: Text(\"a\")), (at: 0.14, event: "
                "Text(\"c\"))])"),
      &out);
  // Nothing is taken in the warm-up; the renderer asks only on recorded steps.
  const ScriptStep warm = run.step(kOrigin);
  EXPECT_FALSE(warm.recording);
  const ScriptStep first = run.step(kOrigin + 1s);
  EXPECT_EQ(run.inputs().take_due(first.step), (std::vector<ScriptEvent>{ScriptText{"a"}}));
  const ScriptStep second = run.step(kOrigin + 1s);
  EXPECT_EQ(run.inputs().take_due(second.step),
            (std::vector<ScriptEvent>{ScriptText{"b"}, ScriptText{"c"}}));
}

// seconds_to_duration rounds to the nearest nanosecond, gives zero for negative or NaN seconds,
// and gives the largest duration when the value is too large or infinite.
TEST(CaptureRun, WarmUpDurations) {
  struct Case {
    float seconds;
    std::chrono::nanoseconds duration;
  };
  const Case cases[] = {
      {0.0F, 0ns},
      {1.0F, 1s},
      {0.5F, 500ms},
      // 0.1f is 0.100000001490116...: the nearest nanosecond is 100000001.
      {0.1F, 100000001ns},
      // 2^-31 s = 0.4656612873 ns rounds to 0; 3 × 2^-31 s = 1.397 ns rounds to 1.
      {0x1p-31F, 0ns},
      {0x3p-31F, 1ns},
      // 0x1p-30 s = 0.931 ns rounds up to 1.
      {0x1p-30F, 1ns},
      {-1.0F, 0ns},
      {std::numeric_limits<float>::quiet_NaN(), 0ns},
      {1e30F, std::chrono::nanoseconds::max()},
      {std::numeric_limits<float>::infinity(), std::chrono::nanoseconds::max()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(seconds_to_duration(c.seconds), c.duration) << c.seconds;
  }
}

}  // namespace
}  // namespace qm_render::capture
