/*
 * Tests of a capture run's state over a scripted run. A Harness drives the run one frame at a
 * time: it takes the run's step, then an optional GPU middle, then closes the frame into a real
 * FrameHistory, the frames CSV and the run's history. Closing the frame also stores the frame's
 * statistics while recording. At the end, finish hands the CSV, run and history to finish_run.
 * LogCapture swaps the global log for a string so the renderer target's lines can be checked. The
 * GPU tests clear a texture to a colour per step and read the PNG stills back with libpng to tell
 * which step each still came from.
 */
#include "render/capture/run.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "base/log.hpp"
#include "platform/gpu/tests/gpu_fixture.hpp"
#include "render/tests/capture_files.hpp"

namespace qm_render::capture {
namespace {

using namespace std::chrono_literals;
using qm_engine::FrameHistory;
using qm_engine::InputEvent;
using testing::FakeFfmpeg;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// A fixed start instant, so every harness's clock begins at the same point and steps are taken at
// known times.
const ScriptRun::Clock::time_point kOrigin = ScriptRun::Clock::time_point{} + 1000h;
// 1/60 s rounded up to whole nanoseconds; 60 frames add up to 1,000,000,020 ns.
constexpr auto kFrameTime = std::chrono::nanoseconds(16'666'667);

// Log lines of the renderer's target, one per event, without timestamps.
class LogCapture {
 public:
  // Replaces the global log for as long as this object lives, so a capture built after some frames
  // holds only the lines logged from then on; several tests rely on this to see only what finish
  // logs.
  LogCapture() {
    qm::log::install({.filter = *qm::log::Filter::parse("info"), .colour = false, .out = &out_});
  }
  // Restores the settings taken from the environment, not whatever was installed before this
  // capture.
  ~LogCapture() { qm::log::install(qm::log::options_from_environment()); }
  std::vector<std::string> lines() const {
    std::vector<std::string> lines;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) {
      // 21 is the length of the target marker searched for here, so each kept line starts just
      // after it; lines of other targets are dropped.
      const auto at = line.find("qm_render::renderer: ");
      if (at != std::string::npos) lines.push_back(line.substr(at + 21));
    }
    return lines;
  }
  // The lines that start with `prefix`.
  std::vector<std::string> starting(std::string_view prefix) const {
    std::vector<std::string> found;
    for (const std::string& line : lines()) {
      if (line.starts_with(prefix)) found.push_back(line);
    }
    return found;
  }

 private:
  std::ostringstream out_;
};

// A script that fails to parse records a test failure with its error and yields a default Script,
// so the test goes on to its own checks.
Script script_of(std::string_view text) {
  auto script = Script::parse(text);
  EXPECT_TRUE(script) << script.error().to_string();
  return script ? *script : Script{};
}

// The renderer's frame as far as the capture run takes part in it, with a fake clock that
// moves 1/60 s per frame and a real frame history.
struct Harness {
  // The run writes its announcements (such as "qm-capture: recording started") into `announce`,
  // which outlives nothing here since both are members.
  explicit Harness(CaptureSettings settings) : run(std::in_place, std::move(settings), &announce) {}

  // One frame: the clock, then `middle` (the frame's GPU work, which may fail the frame),
  // then the frame's close: its record, its statistics, the frame-times rows and the log.
  // A failed frame is neither closed nor counted further.
  template <class Middle>
  RunStep frame(Middle&& middle) {
    // Frame indexes start at 0 and rise by one per frame, so `steps[i]` is the step of frame i.
    const std::uint64_t f = history.begin_frame(now);
    last_frame = f;
    // The step is taken at the frame's start time, before the clock moves on.
    RunStep s = run->step(now, f);
    steps.push_back(s);
    now += kFrameTime;
    // A false result abandons the frame: no end_frame, statistics, CSV rows or history collection,
    // which is why a failed frame is missing from both the trace and the frames file.
    if (!middle(s)) {
      history.abandon_frame();
      return s;
    }
    // The frame ends 4 ms after its start, so every closed frame's CPU time is 4.000 ms, as the
    // CSV rows and the "cpu p50 4.000" report lines show.
    history.end_frame(now - kFrameTime + 4ms, static_cast<std::uint32_t>(f), 0);
    if (run->recording()) {
      CaptureFrameStats stats;
      // The frame index as a statistic lets a test check that each frame in the trace carries its
      // own statistics.
      stats.point_lights = static_cast<std::uint32_t>(f);
      run->store_stats(f, stats);
    }
    // Rows go out for every closed frame, warm-up included; a write failure empties `csv`, after
    // which no rows are written.
    write_frame_rows(csv, history, f);
    run->collect_history(history, f);
    return s;
  }
  RunStep frame() {
    // The default middle never fails, so every frame is closed.
    return frame([](const RunStep&) { return true; });
  }
  // Frames until the run's last step (or `limit` frames).
  void run_to_end(int limit = 1000) {
    // `limit` keeps a script that never reaches its last step from looping forever.
    for (int i = 0; i < limit; ++i) {
      if (frame().step.last) return;
    }
  }
  // Afterwards the tests expect `run` and `csv` to be empty; the rig values go into the trace's
  // "rig" object.
  void finish(TraceRig rig = {}) { finish_run(csv, run, history, std::move(rig)); }

  std::ostringstream announce;
  // Constructed with 4096 so the runs here, at most a few hundred frames, fit.
  FrameHistory history{4096};
  std::optional<CaptureRun> run;
  std::optional<FrameCsv> csv;
  ScriptRun::Clock::time_point now = kOrigin;
  std::uint64_t last_frame = 0;
  // Every step taken, in frame order, including those of abandoned frames.
  std::vector<RunStep> steps;
};

// Unparsable JSON records a failure and yields a default value, so the lookups that follow fail on
// their own rather than crash.
qm::json::Value parse_trace(const fs::path& path) {
  auto parsed = qm::json::parse(read_file(path));
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().to_string());
  return parsed ? *parsed : qm::json::Value{};
}

// Linear search, first matching key wins; a missing key records a failure and returns a shared
// null value so chained lookups can continue.
const qm::json::Value& at(const qm::json::Value& object, std::string_view key) {
  for (const auto& m : object.members()) {
    if (m.key == key) return m.value;
  }
  ADD_FAILURE() << "no member " << key;
  static const qm::json::Value kNull;
  return kNull;
}

std::vector<std::uint64_t> integers(const qm::json::Value& list) {
  std::vector<std::uint64_t> out;
  for (const auto& v : list.elements()) out.push_back(v.magnitude());
  return out;
}

// ---- The clock and the start of recording ----

TEST(CaptureRunState, StartsRecordingOnceAfterTheWarmUp) {
  LogCapture log;
  Harness h({.script = script_of(kPreviewScript)});
  // With no stills or clip target the run asks for no copy source; the stills test below expects
  // the opposite.
  EXPECT_FALSE(h.run->needs_copy_source());
  h.run_to_end();
  ASSERT_EQ(h.steps.size(), 90U);  // 60 warm-up frames at 1/60 s, then steps 0 to 29
  for (std::size_t i = 0; i < 60; ++i) {
    EXPECT_FALSE(h.steps[i].step.recording) << i;
    EXPECT_FALSE(h.steps[i].recording_started) << i;
  }
  EXPECT_TRUE(h.steps[60].recording_started);
  for (std::size_t i = 60; i < 90; ++i) {
    EXPECT_EQ(h.steps[i].step.step, i - 60);
    EXPECT_EQ(h.steps[i].step.last, i == 89);
    EXPECT_EQ(h.steps[i].recording_started, i == 60);
  }
  EXPECT_EQ(h.run->log()->rows().size(), 90U - 60 - 17);  // the log follows 16 frames behind
  EXPECT_EQ(h.announce.str(), "qm-capture: recording started\n");
  // The log line carries the frame index, 60, not the step index, 0.
  EXPECT_EQ(log.starting("recording"), std::vector<std::string>{"recording frame=60"});
}

TEST(CaptureRunState, DueInputBecomesEngineEventsOnItsStep) {
  Script script = script_of("(scene: Blank, duration_seconds: 1.0, timestep_hz: 60)");
  // 0.1 s of warm-up at 60 Hz gives about 6 unrecorded frames, and 1.0 s gives 60 steps, so inputs
  // at 0.5 s fall on step 30.
  script.warmup_seconds = 0.1F;
  script.inputs = {
      {.at = 0.5F, .event = ScriptMove{.x = 640, .y = 360}},
      {.at = 0.5F, .event = ScriptKey{.name = "W", .pressed = true}},
      {.at = 0.5F, .event = ScriptKey{.name = "no such key", .pressed = true}},
      {.at = 0.0F, .event = ScriptText{.text = "hi"}},
  };
  Harness h({.script = script});
  std::vector<std::pair<std::uint32_t, std::vector<InputEvent>>> delivered;
  for (int i = 0; i < 100; ++i) {
    const RunStep s = h.frame();
    // The second argument scales pointer positions: with 2.0 the script's (640, 360) arrives as
    // (320, 180).
    auto events = h.run->due_input(s.step, 2.0);
    if (!events.empty()) delivered.emplace_back(s.step.step, std::move(events));
    if (s.step.last) break;
  }
  ASSERT_EQ(delivered.size(), 2U);
  // Nothing during the warm-up: the text at 0 s comes with the first recorded step.
  EXPECT_EQ(delivered[0].first, 0U);
  EXPECT_EQ(delivered[0].second,
            std::vector<InputEvent>{InputEvent(InputEvent::Text{.text = "hi"})});
  // The unknown key name gives no event, so step 30 delivers only the move and the W key, in
  // script order.
  EXPECT_EQ(delivered[1].first, 30U);
  const std::vector<InputEvent> expected = {
      InputEvent(InputEvent::PointerMoved{.x = 320, .y = 180}),
      InputEvent(InputEvent::Key{.code = qm_engine::key::KeyW, .pressed = true, .repeat = false}),
  };
  EXPECT_EQ(delivered[1].second, expected);
}

// ---- What the trace gets ----

TEST(CaptureRunState, MarkersKeepTheirFrameStepAndShot) {
  TempDir dir;
  const fs::path trace = dir.path() / "trace.json";
  // 0.25 s at 60 Hz gives 15 steps after a short warm-up, so frames 5 and 9 both lie inside the
  // recording.
  Harness h({.script = script_of("(scene: Blank, warmup_seconds: 0.05, duration_seconds: 0.25, "
                                 "timestep_hz: 60)"),
             .trace = trace});
  LogCapture log;
  for (int i = 0; i < 100; ++i) {
    const RunStep s = h.frame();
    // Markers are set after frame() has closed the frame they name.
    if (h.last_frame == 5) h.run->marker("first", 5, 0);
    if (h.last_frame == 9) h.run->marker("second \"one\"", 9, 2);
    if (s.step.last) break;
  }
  EXPECT_EQ(log.starting("marker"), (std::vector<std::string>{
                                        "marker first frame=5 shot=0",
                                        "marker second \"one\" frame=9 shot=2",
                                    }));
  const std::uint32_t step5 = h.steps[5].step.step;
  const std::uint32_t step9 = h.steps[9].step.step;
  // Both frames are recorded and each frame is one step, so frame 9 is four steps after frame 5.
  EXPECT_EQ(step9, step5 + 4);
  h.finish();
  const std::string json = read_file(trace);
  // The second name's quotes come out escaped in the JSON, and each marker keeps the frame, step
  // and shot it was given.
  EXPECT_NE(json.find(fmt::format(R"("markers":[{{"name":"first","frame":5,"step":{},"shot":0}},)"
                                  R"({{"name":"second \"one\"","frame":9,"step":{},"shot":2}}],)",
                                  step5, step9)),
            std::string::npos)
      << json.substr(0, 600);
}

TEST(CaptureRunState, GpuTimesFillTheFramesTheyWereSetFor) {
  TempDir dir;
  const fs::path trace = dir.path() / "trace.json";
  // With no warm-up set, recording starts on frame 0, so the trace lists frames 0 to 5.
  Harness h({.script = script_of("(scene: Blank, duration_seconds: 0.1, timestep_hz: 60)"),
             .trace = trace});
  PassGpuTimes times{};
  times[index(Pass::Ui)] = 250us;
  h.run->set_pass_gpu(0, times);  // before recording: no record for frame 0 yet, ignored
  for (int i = 0; i < 6; ++i) h.frame();
  h.run->set_pass_gpu(1, times);
  h.run->set_pass_gpu(4, times);
  h.run->set_pass_gpu(99, times);  // no such frame
  h.finish();
  const qm::json::Value root = parse_trace(trace);
  const auto& frames = at(root, "frames");
  EXPECT_EQ(integers(at(frames, "frame")), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
  const auto& ui = at(at(frames, "pass_gpu_ms"), "ui").elements();
  const auto& sky = at(at(frames, "pass_gpu_ms"), "sky").elements();
  ASSERT_EQ(ui.size(), 6U);
  for (std::size_t f = 0; f < 6; ++f) {
    const bool set = f == 1 || f == 4;
    // A frame never given pass times has null for every pass; a frame given times has a number for
    // every pass, 0.0 for those not timed. 250 us becomes 0.25 ms.
    EXPECT_EQ(ui[f].kind(), set ? qm::json::Kind::Float : qm::json::Kind::Null) << f;
    if (set) {
      EXPECT_EQ(ui[f].number(), 0.25);
      EXPECT_EQ(sky[f].number(), 0.0);  // timed frame, pass not timed
    } else {
      EXPECT_EQ(sky[f].kind(), qm::json::Kind::Null);
    }
  }
  // The statistics of each frame are its own.
  EXPECT_EQ(integers(at(frames, "point_lights")), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
}

TEST(CaptureRunState, ARunCutShortSaysSoAndWritesAnIncompleteTrace) {
  TempDir dir;
  const fs::path trace = dir.path() / "trace.json";
  Harness h({.script = script_of(kPreviewScript), .trace = trace});
  // The log capture starts only after these frames, so it sees only what finish logs.
  for (int i = 0; i < 70; ++i) h.frame();  // 60 warm-up frames, then 10 of 30 steps
  LogCapture log;
  h.finish();
  EXPECT_EQ(log.starting("the run was cut short"),
            std::vector<std::string>{
                "the run was cut short: 10 of 30 frames recorded, so the trace is incomplete"});
  const qm::json::Value root = parse_trace(trace);
  // The trace still gives the script's 30 steps while holding only the 10 recorded frames, marked
  // incomplete.
  EXPECT_EQ(at(root, "steps").magnitude(), 30U);
  EXPECT_FALSE(at(root, "complete").boolean());
  EXPECT_EQ(integers(at(at(root, "frames"), "frame")),
            (std::vector<std::uint64_t>{60, 61, 62, 63, 64, 65, 66, 67, 68, 69}));
  EXPECT_FALSE(h.run);
}

TEST(CaptureRunState, ARunEndedDuringTheWarmUpWritesNoTrace) {
  TempDir dir;
  const fs::path trace = dir.path() / "trace.json";
  const auto report = std::make_shared<OutputReport>();
  // finish replaces this with an empty record, since nothing was written.
  report->set({.stills = 99});  // replaced at the end
  Harness h({.script = script_of(kPreviewScript), .trace = trace, .report = report});
  for (int i = 0; i < 30; ++i) h.frame();
  LogCapture log;
  h.finish();
  // This is the only renderer line finish logs here: no run summary and no trace line.
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"the script ended before any frame was recorded"});
  EXPECT_FALSE(fs::exists(trace));
  EXPECT_EQ(report->get(), WrittenOutputs{});
}

TEST(CaptureRunState, TheReportSaysWhichOutputsWereWritten) {
  TempDir dir;
  write_file(dir.path() / "file", "x");
  struct Case {
    fs::path trace;
    WrittenOutputs written;
  };
  // "file" is a regular file, so writing a trace beneath it fails with not_a_directory.
  const fs::path blocked = dir.path() / "file" / "trace.json";
  const Case cases[] = {
      {dir.path() / "trace.json", {.frames_csv = true, .trace = true}},
      {blocked,
       {.frames_csv = true,
        .trace_error = "could not write the trace " + blocked.string() + ": " +
                       std::make_error_code(std::errc::not_a_directory).message()}},
  };
  for (const Case& c : cases) {
    const auto report = std::make_shared<OutputReport>();
    Harness h({.script = script_of(kPreviewScript), .trace = c.trace, .report = report});
    // Both calls are assumed to succeed here; the frames file is opened and given to the CSV
    // writer.
    h.csv.emplace(*FrameCsv::create(*FrameCsv::open(dir.path() / "frames.csv"), 0));
    h.run_to_end();
    LogCapture log;
    h.finish();
    EXPECT_EQ(report->get(), c.written) << c.trace;
    if (c.written.trace_error) {
      EXPECT_EQ(log.starting("could not write the trace"),
                std::vector<std::string>{*c.written.trace_error});
    }
  }
}

TEST(CaptureRunState, FramesFileAndTraceOfAWholeRun) {
  TempDir dir;
  // The "out" directory does not exist beforehand, yet the trace is written into it.
  const fs::path trace = dir.path() / "out" / "trace.json";
  const fs::path frames = dir.path() / "frames.csv";
  Harness h({.script = script_of(kPreviewScript),
             .trace = trace,
             .target = target::None{},
             .core_cap = 6,
             .display = CaptureDisplay{.name = "Xvfb", .refresh_hz = 60.0}});
  h.csv.emplace(*FrameCsv::create(*FrameCsv::open(frames), 0));
  h.run_to_end();
  ASSERT_EQ(h.last_frame, 89U);
  LogCapture log;
  h.finish({.gpu = "llvmpipe", .present_mode = "Fifo", .resolution = {64, 64}});
  EXPECT_FALSE(h.csv);
  // The report's order: the frames file, the capture, the trace.
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3U) << fmt::format("{}", fmt::join(lines, "\n"));
  // The run line counts all 90 frames, warm-up included, while the capture line counts only the 30
  // recorded ones.
  EXPECT_TRUE(lines[0].starts_with("run: 90 frames, 89 draws; cpu p50 4.000 ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("capture: 30 frames, 89 draws; cpu p50 4.000 ")) << lines[1];
  EXPECT_EQ(lines[2], fmt::format("wrote the trace path={}", trace.string()));

  const qm::json::Value root = parse_trace(trace);
  EXPECT_EQ(at(root, "steps").magnitude(), 30U);
  EXPECT_TRUE(at(root, "complete").boolean());
  std::vector<std::uint64_t> recorded;
  // Recording covers frames 60 to 89, after the 60 warm-up frames.
  for (std::uint64_t f = 60; f < 90; ++f) recorded.push_back(f);
  EXPECT_EQ(integers(at(at(root, "frames"), "frame")), recorded);
  const auto& rig = at(root, "rig");
  EXPECT_EQ(at(rig, "core_cap").magnitude(), 6U);
  EXPECT_EQ(at(rig, "display_name").text(), "Xvfb");
  EXPECT_EQ(at(rig, "refresh_hz").number(), 60.0);
  EXPECT_EQ(at(rig, "gpu").text(), "llvmpipe");

  // Every frame from 0, warm-up included, once.
  std::istringstream csv(read_file(frames));
  std::string line;
  std::getline(csv, line);
  EXPECT_EQ(line, qm_engine::kFrameTimesCsvHeader);
  std::uint64_t expected = 0;
  while (std::getline(csv, line)) {
    // Each row starts with its frame index and the harness's 4.000 ms CPU time, with no index
    // skipped or repeated.
    EXPECT_TRUE(line.starts_with(fmt::format("{},4.000,", expected))) << line;
    ++expected;
  }
  EXPECT_EQ(expected, 90U);
}

TEST(CaptureRunState, AFullFramesFileStopsOnce) {
  // Writes to /dev/full fail with "No space left on device", which stops the frames file.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no always-full device";
  Harness h({.script = script_of(kPreviewScript)});
  h.csv.emplace(*FrameCsv::create(*FrameCsv::open("/dev/full"), 0));
  LogCapture log;
  // Frames run until the frames file is dropped, at most 600.
  for (int i = 0; i < 600 && h.csv; ++i) h.frame();
  EXPECT_FALSE(h.csv);
  // More frames after the stop must not log the stop again.
  for (int i = 0; i < 20; ++i) h.frame();
  EXPECT_EQ(log.starting("frame CSV"),
            std::vector<std::string>{"frame CSV stopped: No space left on device"});
  h.finish();
  EXPECT_EQ(log.starting("frame CSV").size(), 1U);
  // With the frames file stopped, finish logs no run summary.
  EXPECT_TRUE(log.starting("run:").empty());
}

// ---- The capture stage on llvmpipe ----

// The colour the stand-in surface is cleared to on a step, as stored in Rgba8Unorm.
struct Rgba {
  std::uint8_t r, g, b, a;
  bool operator==(const Rgba&) const = default;
};
// Lets googletest print an Rgba as its four channel values in failure messages.
void PrintTo(const Rgba& c, std::ostream* os) {
  *os << "(" << int(c.r) << ", " << int(c.g) << ", " << int(c.b) << ", " << int(c.a) << ")";
}
// Red is step*37 mod 256 and green 255-step*5, so steps 0 to 29 each get a distinct colour; step 3
// gives (111, 240, 200, 255) and step 6 gives (222, 225, 200, 255).
Rgba colour_of(std::uint32_t step) {
  return {static_cast<std::uint8_t>(step * 37 % 256), static_cast<std::uint8_t>(255 - step * 5),
          200, 255};
}

struct Still {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<Rgba> pixels;
};

// A still as libpng reads it.
std::optional<Still> read_still(const fs::path& path) {
  const std::string bytes = read_file(path);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  Still still{.width = image.width, .height = image.height};
  // The width is widened to size_t before the multiply so large sizes cannot overflow 32 bits.
  still.pixels.resize(std::size_t{image.width} * image.height);
  if (!png_image_finish_read(&image, nullptr, still.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return still;
}

// Every pixel of the still is `colour`, at the given size.
void expect_still(const fs::path& path, FrameSize size, Rgba colour) {
  SCOPED_TRACE(path.filename().string());
  const auto still = read_still(path);
  ASSERT_TRUE(still) << "not a PNG";
  EXPECT_EQ(still->width, size.width);
  EXPECT_EQ(still->height, size.height);
  const auto wrong = std::count_if(still->pixels.begin(), still->pixels.end(),
                                   [&](const Rgba& p) { return p != colour; });
  EXPECT_EQ(wrong, 0) << "first pixel " << ::testing::PrintToString(still->pixels.front())
                      << ", wanted " << ::testing::PrintToString(colour);
}

class CaptureRunGpu : public qm_gpu::testing::GpuTest {
 protected:
  // The surface can be drawn into by the clear pass and copied from by the capture stage.
  qm_gpu::Texture surface(FrameSize size) {
    return device_.create_texture(
        {.label = "surface",
         .size = {size.width, size.height, 1},
         .format = qm_gpu::TextureFormat::Rgba8Unorm,
         .usage = qm_gpu::TextureUsage::RenderAttachment | qm_gpu::TextureUsage::CopySrc});
  }

  // The frame's GPU part as the frame driver does it: on a recorded step, clear the surface to
  // the step's colour, the capture stage, submission, and the collect. A capture error ends
  // the frame (and the run) with its text in `failure`.
  bool gpu_frame(Harness& h, const RunStep& s, const qm_gpu::Texture& texture) {
    // Warm-up frames do no GPU work and always succeed.
    if (!s.step.recording) return true;
    qm_gpu::CommandEncoder encoder = device_.create_command_encoder({.label = "frame"});
    const Rgba c = colour_of(s.step.step);
    qm_gpu::RenderPassColorAttachment colour{
        .view = texture.create_view(),
        .clear_value = {c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}};
    encoder.begin_render_pass({.label = "clear", .color_attachments = {colour}}).end();
    const FrameSize size{texture.size().width, texture.size().height};
    // An error ends the frame; an empty result means this step has nothing to collect.
    auto pending = h.run->capture(device_, encoder, texture, texture.format(), size, s.step);
    if (!pending) {
      failure = pending.error().to_string();
      return false;
    }
    // Submission comes before collect, since the capture's copy is recorded into this encoder.
    queue_.submit(encoder.finish());
    if (*pending) {
      auto collected = h.run->collect(device_, **pending);
      if (!collected) {
        failure = collected.error().to_string();
        return false;
      }
    }
    return true;
  }

  // Frames until the run's last step, a failure, or `limit` frames; `texture_of` gives each
  // frame's surface texture by frame index.
  template <class TextureOf>
  void run_frames(Harness& h, TextureOf texture_of, int limit = 1000) {
    for (int i = 0; i < limit; ++i) {
      const qm_gpu::Texture texture = texture_of(i);
      // The middle's result decides whether the harness closes the frame.
      const RunStep s = h.frame([&](const RunStep& step) { return gpu_frame(h, step, texture); });
      if (failure || s.step.last) return;
    }
  }

  std::optional<std::string> failure;
};

TEST_F(CaptureRunGpu, ThePreviewScriptSavesOneStill) {
  TempDir dir;
  const fs::path stills = dir.path() / "stills";
  Harness h({.script = script_of(kPreviewScript),
             .name = "launcher-home",
             .target = target::Every{.dir = stills, .every = 1000}});
  EXPECT_TRUE(h.run->needs_copy_source());
  const qm_gpu::Texture texture = surface({64, 64});
  run_frames(h, [&](int) { return texture; });
  ASSERT_FALSE(failure) << *failure;
  ASSERT_EQ(h.steps.size(), 90U);
  EXPECT_EQ(h.steps[59].step.recording, false);
  EXPECT_EQ(h.steps[60].step.step, 0U);
  EXPECT_EQ(h.steps[89].step.step, 29U);
  EXPECT_TRUE(h.steps[89].step.last);
  EXPECT_EQ(testing::listing(stills), std::vector<std::string>{"frame-00000.png"});
  expect_still(stills / "frame-00000.png", {64, 64}, colour_of(0));
  EXPECT_EQ(h.announce.str(), "qm-capture: recording started\n");
  h.finish();
  // No trace path was given, so only the stills directory exists.
  EXPECT_EQ(testing::listing(dir.path()), std::vector<std::string>{"stills"});  // no trace
}

TEST_F(CaptureRunGpu, EveryStepWithATraceAndAFramesFile) {
  TempDir dir;
  const fs::path stills = dir.path() / "stills";
  const fs::path trace = dir.path() / "trace.json";
  const fs::path frames = dir.path() / "frames.csv";
  const auto report = std::make_shared<OutputReport>();
  Harness h({.script = script_of(kPreviewScript),
             .trace = trace,
             .target = target::Every{.dir = stills, .every = 1},
             .report = report});
  h.csv.emplace(*FrameCsv::create(*FrameCsv::open(frames), 0));
  const qm_gpu::Texture texture = surface({64, 64});
  run_frames(h, [&](int) { return texture; });
  ASSERT_FALSE(failure) << *failure;
  h.finish();
  EXPECT_EQ(report->get(), (WrittenOutputs{.stills = 30, .frames_csv = true, .trace = true}));
  const auto names = testing::listing(stills);
  ASSERT_EQ(names.size(), 30U);
  for (std::uint32_t step = 0; step < 30; ++step) {
    const std::string name = fmt::format("frame-{:05}.png", step);
    EXPECT_EQ(names[step], name);
    expect_still(stills / name, {64, 64}, colour_of(step));
  }
  const qm::json::Value root = parse_trace(trace);
  EXPECT_EQ(at(root, "steps").magnitude(), 30U);
  EXPECT_TRUE(at(root, "complete").boolean());
  std::vector<std::uint64_t> recorded;
  for (std::uint64_t f = 60; f < 90; ++f) recorded.push_back(f);
  EXPECT_EQ(integers(at(at(root, "frames"), "frame")), recorded);
  std::istringstream csv(read_file(frames));
  std::string line;
  std::getline(csv, line);
  std::uint64_t expected = 0;
  while (std::getline(csv, line)) {
    // Only the frame index is checked per row here, for all 90 frames.
    EXPECT_TRUE(line.starts_with(fmt::format("{},", expected))) << line;
    ++expected;
  }
  EXPECT_EQ(expected, 90U);
}

TEST_F(CaptureRunGpu, TwoSnapsOnOneStepGiveOneStillNamedAfterTheFirst) {
  TempDir dir;
  Script script = script_of("(scene: Blank, duration_seconds: 0.2, timestep_hz: 60)");
  // 0.05 s is step 3 and 0.1 s is step 6; the two snaps on step 3 share one still, named after the
  // first.
  script.snaps = {
      {.at = 0.05F, .name = "dawn"}, {.at = 0.05F, .name = "dusk"}, {.at = 0.1F, .name = "noon"}};
  Harness h({.script = script, .target = target::Snaps{.dir = dir.path()}});
  const qm_gpu::Texture texture = surface({64, 64});
  run_frames(h, [&](int) { return texture; });
  ASSERT_FALSE(failure) << *failure;
  EXPECT_EQ(testing::listing(dir.path()), (std::vector<std::string>{"dawn.png", "noon.png"}));
  expect_still(dir.path() / "dawn.png", {64, 64}, colour_of(3));
  expect_still(dir.path() / "noon.png", {64, 64}, colour_of(6));
}

TEST_F(CaptureRunGpu, StillsFollowASizeChange) {
  TempDir dir;
  Harness h({.script = script_of("(scene: Blank, duration_seconds: 0.1, timestep_hz: 60)"),
             .target = target::Every{.dir = dir.path(), .every = 1}});
  const qm_gpu::Texture small = surface({64, 64});
  const qm_gpu::Texture wide = surface({96, 64});
  // With no warm-up, frame index equals step, so steps 0 to 2 use the 64x64 surface and steps 3 to
  // 5 the 96x64 one.
  run_frames(h, [&](int i) { return i < 3 ? small : wide; });
  ASSERT_FALSE(failure) << *failure;
  h.finish();
  ASSERT_EQ(testing::listing(dir.path()).size(), 6U);
  for (std::uint32_t step = 0; step < 6; ++step) {
    expect_still(dir.path() / fmt::format("frame-{:05}.png", step),
                 step < 3 ? FrameSize{64, 64} : FrameSize{96, 64}, colour_of(step));
  }
}

TEST_F(CaptureRunGpu, AClipVoidedByASizeChangeIsRemovedAndTheRunStillReports) {
  TempDir dir;
  // The fake encoder keeps the raw bytes it receives in "clip-frames".
  const FakeFfmpeg ffmpeg(dir.path() / "bin", dir.path() / "clip-frames");
  const fs::path clip = dir.path() / "clip.mp4";
  const fs::path trace = dir.path() / "trace.json";
  const fs::path frames = dir.path() / "frames.csv";
  const auto report = std::make_shared<OutputReport>();
  Harness h({.script = script_of("(scene: Blank, duration_seconds: 0.5, timestep_hz: 60)"),
             .trace = trace,
             .target = target::Clip{.path = clip},
             .report = report});
  h.csv.emplace(*FrameCsv::create(*FrameCsv::open(frames), 0));
  const qm_gpu::Texture small = surface({64, 64});
  const qm_gpu::Texture wide = surface({96, 64});
  run_frames(h, [&](int i) { return i < 4 ? small : wide; });
  ASSERT_TRUE(failure);
  EXPECT_EQ(
      *failure,
      "the window was resized from (64, 64) to (96, 64) during the clip, so the clip is void");
  // ffmpeg had the four frames before the resize, and its clip is gone.
  EXPECT_EQ(fs::file_size(dir.path() / "clip-frames"), 4U * 64 * 64 * 4);
  EXPECT_FALSE(fs::exists(clip));
  LogCapture log;
  h.finish();
  const auto lines = log.lines();
  // The resize ended the run after 4 of 30 steps, yet finish still logs the summaries, the
  // cut-short line and the trace.
  ASSERT_EQ(lines.size(), 4U) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_TRUE(lines[0].starts_with("run: 4 frames")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("capture: 4 frames")) << lines[1];
  EXPECT_EQ(lines[2], "the run was cut short: 4 of 30 frames recorded, so the trace is incomplete");
  EXPECT_TRUE(lines[3].starts_with("wrote the trace")) << lines[3];
  EXPECT_EQ(integers(at(at(parse_trace(trace), "frames"), "frame")),
            (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_FALSE(fs::exists(clip));
  // Frames went to ffmpeg, but no clip came of them.
  EXPECT_EQ(report->get(),
            (WrittenOutputs{.clip_frames = 4, .clip = false, .frames_csv = true, .trace = true}));
}

TEST_F(CaptureRunGpu, AFinishedClipReportsItsFrames) {
  TempDir dir;
  const FakeFfmpeg ffmpeg(dir.path() / "bin", dir.path() / "clip-frames");
  const auto report = std::make_shared<OutputReport>();
  Harness h({.script = script_of("(scene: Blank, duration_seconds: 0.1, timestep_hz: 60)"),
             .target = target::Clip{.path = dir.path() / "clip.mp4"},
             .report = report});
  const qm_gpu::Texture texture = surface({64, 64});
  run_frames(h, [&](int) { return texture; });
  ASSERT_FALSE(failure) << *failure;
  h.finish();
  // Six frames of 64x64 at 4 bytes a pixel: 98,304 bytes.
  EXPECT_EQ(fs::file_size(dir.path() / "clip-frames"), 6U * 64 * 64 * 4);
  EXPECT_EQ(report->get(), (WrittenOutputs{.clip_frames = 6, .clip = true}));
}

TEST_F(CaptureRunGpu, AFailedCollectEndsTheRunButNotItsReport) {
  TempDir dir;
  const fs::path stills = dir.path() / "stills";
  const fs::path trace = dir.path() / "trace.json";
  const fs::path frames = dir.path() / "frames.csv";
  // A directory at the still's path makes step 2's write fail during collect.
  fs::create_directories(stills / "frame-00002.png");  // the still's name is taken by a folder
  Harness h({.script = script_of("(scene: Blank, duration_seconds: 0.5, timestep_hz: 60)"),
             .trace = trace,
             .target = target::Every{.dir = stills, .every = 1}});
  h.csv.emplace(*FrameCsv::create(*FrameCsv::open(frames), 0));
  const qm_gpu::Texture texture = surface({64, 64});
  run_frames(h, [&](int) { return texture; });
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->starts_with(
      fmt::format("could not write {}: ", (stills / "frame-00002.png").string())))
      << *failure;
  LogCapture log;
  h.finish();
  EXPECT_EQ(log.starting("the run was cut short"),
            std::vector<std::string>{
                "the run was cut short: 2 of 30 frames recorded, so the trace is incomplete"});
  EXPECT_EQ(log.starting("wrote the trace").size(), 1U);
  // The failed frame was never closed: the trace and the frames file hold frames 0 and 1.
  EXPECT_EQ(integers(at(at(parse_trace(trace), "frames"), "frame")),
            (std::vector<std::uint64_t>{0, 1}));
  // Frame 1's row holds 16.667 where frame 0's is empty, the 1/60 s between the two frames'
  // starts.
  EXPECT_EQ(read_file(frames), fmt::format("{}\n0,4.000,0.000,,,0,0\n1,4.000,0.000,16.667,,1,0\n",
                                           qm_engine::kFrameTimesCsvHeader));
}

}  // namespace
}  // namespace qm_render::capture
