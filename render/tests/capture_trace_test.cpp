/*
 * Tests capture traces from end to end. Trace::build folds a TraceRig, the capture settings,
 * per-frame engine times, a FrameStatsTable keyed by frame number and a marker list into one
 * Trace. Its to_json writes JSON with a fixed key order, and under "frames" it writes each
 * per-frame quantity as a column with one entry per frame. Its write puts that text on disk. The
 * json_out number and string writers, trace_ms rounding and the statistics table are also checked
 * on their own. Shared helpers build a fixed script, rig and three-frame set, so the golden text
 * can be compared byte for byte.
 */
#include "render/capture/trace.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "render/tests/capture_files.hpp"

namespace qm_render::capture {
namespace {

using namespace std::chrono_literals;
using qm_engine::FrameTimes;
using testing::listing;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Non-finite inputs; the tests below expect each of them to come out as null.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Shots of 1.5 s and 2.5 s at 60 steps per second give the 240 steps that the golden text expects.
// The shot names are written in this order under "shots".
Script two_shot_script() {
  Script script;
  script.scene = scene::Blank{};
  script.overlay = true;
  script.timestep_hz = 60;
  script.shots = {Shot{.name = "wide", .duration_seconds = 1.5F},
                  Shot{.name = "close", .duration_seconds = 2.5F}};
  return script;
}

// Leaves core_cap, display_name and refresh_hz unset and gpu_timestamps false, and the golden rig
// block writes these as null, null, null and false.
TraceRig llvmpipe_rig() {
  return {.gpu = "llvmpipe (LLVM 15.0.6, 256 bits)",
          .driver = "llvmpipe Mesa 22.3.6",
          .backend = "vulkan",
          .present_mode = "Fifo",
          .resolution = {64, 48}};
}

// Three frames with every kind of column entry: frame 10 has no statistics record, frame 11
// one without GPU times, frame 12 one whose GPU times lack the ao pass.
struct ThreeFrames {
  std::vector<FrameTimes> frames;
  FrameStatsTable stats;
  std::vector<TraceMarker> markers;
};

// Worked values for the golden text. Frame 10 has no record, so its statistics columns show zeros
// while its pass_gpu_ms and shot entries are null. Times round to whole microseconds with halves
// going up, so 124'500 ns becomes 0.125 and 1'500 ns becomes 0.002.
ThreeFrames three_frames() {
  ThreeFrames t;
  t.frames = {
      {.frame = 10,
       .cpu = 16'666'667ns,
       .wait = 1s,
       .present_interval = std::nullopt,
       .gpu = std::nullopt,
       .draws = 3,
       .prepass_draws = 1},
      {.frame = 11,
       .cpu = 124'500ns,
       .wait = 0ns,
       .present_interval = 16ms,
       .gpu = 2ms,
       .draws = 4,
       .prepass_draws = 0},
      {.frame = 12,
       .cpu = 1'500ns,
       .wait = 499ns,
       .present_interval = 16'666'667ns,
       .gpu = std::nullopt,
       .draws = 5,
       .prepass_draws = 2},
  };
  CaptureFrameStats b;
  // Only two passes get CPU times in frame 11. Scene's 1500 ns prints 0.002, Ui's 499 ns rounds
  // down to 0.0, and every other pass stays 0.0.
  b.pass_cpu[index(Pass::Scene)] = 1500ns;
  b.pass_cpu[index(Pass::Ui)] = 499ns;
  b.stream_cpu = 1ms;
  b.submit_cpu = 2ms;
  b.animate_cpu = 3ms;
  b.animate_busy = 4ms;
  b.streamed_bytes = 12345;
  b.merges_landed = 1;
  b.characters_swapped = 2;
  b.characters_skinned = 3;
  b.skinned_vertices = 4;
  // shot is set only in this record, so the shot column reads [null,1,null].
  b.shot = 1;
  b.point_lights = 5;
  b.shadowed_lights = 6;
  b.froxel_lights_mean = 0.1F;
  b.froxel_lights_lit_mean = 2.5F;
  b.froxel_lights_max = 7;
  b.list_rebuilt = true;
  b.origin_moved = true;
  // The bit mask is written as a plain integer: 0b0101 prints 5, and frame 12's 0b1010 prints 10.
  b.shadow_cascades = 0b0101;
  t.stats.store(11, b);

  CaptureFrameStats c;
  PassGpuTimes gpu{};
  // Pass p gets p*1000+500 ns, which rounds to p+1 microseconds. The pass that prints 0.001 is
  // therefore index 0 (cull), and its GPU time of (0+1)*100'000 ns prints 0.1.
  for (std::size_t p = 0; p < kPassCount; ++p) {
    c.pass_cpu[p] = Duration(static_cast<std::int64_t>(p) * 1000 + 500);  // halves round up
    // Ao is skipped, but the array was zero-initialised and set_pass_gpu stores presence for the
    // array as a whole, so ao prints 0.0 rather than null.
    if (static_cast<Pass>(p) != Pass::Ao) gpu[p] = Duration((p + 1) * 100'000);
  }
  c.set_pass_gpu(gpu);
  // Range extremes: this duration prints as 1000000000000.0, the uint64 and uint32 maxima are
  // written with every digit, and the NaN mean becomes null.
  c.stream_cpu = 999'999'999'999'999'999ns;
  c.submit_cpu = 500ns;
  c.animate_busy = 1ns;
  c.streamed_bytes = std::numeric_limits<std::uint64_t>::max();
  c.merges_landed = std::numeric_limits<std::uint32_t>::max();
  c.froxel_lights_mean = std::numeric_limits<float>::quiet_NaN();
  c.characters_rebuilt = true;
  c.shadow_cascades = 0b1010;
  t.stats.store(12, c);

  // Markers are written in the given order with all four fields.
  t.markers = {{.name = "start", .frame = 11, .step = 1, .shot = 0},
               {.name = "cut", .frame = 12, .step = 2, .shot = 1}};
  return t;
}

// The settings leave trace, core_cap and display unset; the rig is the only input that differs
// between callers.
Trace golden_trace(const TraceRig& rig) {
  const ThreeFrames t = three_frames();
  const CaptureSettings settings{
      .script = two_shot_script(), .name = "golden", .commit = "0123abc"};
  return Trace::build(rig, settings, t.frames, t.stats, t.markers);
}

TEST(Trace, GoldenText) {
  const std::string expected =
      R"j({"version":4,"script":"golden","commit":"0123abc","overlay":true,)j"
      R"j("timestep_hz":60,"steps":240,"complete":false,"rig":{"gpu":"llvmpipe (LLVM 15.0.6,)j"
      R"j( 256 bits)","driver":"llvmpipe Mesa 22.3.6","backend":"vulkan",)j"
      R"j("present_mode":"Fifo","core_cap":null,"display_name":null,)j"
      R"j("refresh_hz":null,"resolution":[64,48],"gpu_timestamps":false},)j"
      R"j("scene":{"name":"blank","draws":0,"triangles":0},"shots":["wide",)j"
      R"j("close"],"markers":[{"name":"start","frame":11,"step":1,)j"
      R"j("shot":0},{"name":"cut","frame":12,"step":2,"shot":1}],)j"
      R"j("frames":{"frame":[10,11,12],"cpu_ms":[16.667,0.125,0.002],)j"
      R"j("wait_ms":[1000.0,0.0,0.0],"present_interval_ms":[null,)j"
      R"j(16.0,16.667],"gpu_ms":[null,2.0,null],"draws":[3,4,5],"prepass_draws":[1,)j"
      R"j(0,2],"pass_gpu_ms":{"ao":[null,null,0.0],"blend":[null,)j"
      R"j(null,0.5],"bloom":[null,null,1.6],"casters":[null,null,)j"
      R"j(1.0],"characters":[null,null,0.9],"cull":[null,null,0.1],)j"
      R"j("light_cull":[null,null,1.3],"light_shadow":[null,null,)j"
      R"j(1.4],"overheads":[null,null,1.9],"overlay":[null,null,0.7],)j"
      R"j("particles":[null,null,1.8],"prepass":[null,null,0.3],"scene":[null,)j"
      R"j(null,0.4],"shadow":[null,null,0.2],"skin":[null,null,0.8],)j"
      R"j("sky":[null,null,1.1],"taa":[null,null,1.5],"tone_map":[null,)j"
      R"j(null,0.6],"ui":[null,null,2.0],"water":[null,null,1.2]},)j"
      R"j("pass_cpu_ms":{"ao":[0.0,0.0,0.017],"blend":[0.0,0.0,0.005],)j"
      R"j("bloom":[0.0,0.0,0.016],"casters":[0.0,0.0,0.01],"characters":[0.0,)j"
      R"j(0.0,0.009],"cull":[0.0,0.0,0.001],"light_cull":[0.0,0.0,)j"
      R"j(0.013],"light_shadow":[0.0,0.0,0.014],"overheads":[0.0,)j"
      R"j(0.0,0.019],"overlay":[0.0,0.0,0.007],"particles":[0.0,0.0,)j"
      R"j(0.018],"prepass":[0.0,0.0,0.003],"scene":[0.0,0.002,0.004],)j"
      R"j("shadow":[0.0,0.0,0.002],"skin":[0.0,0.0,0.008],"sky":[0.0,)j"
      R"j(0.0,0.011],"taa":[0.0,0.0,0.015],"tone_map":[0.0,0.0,0.006],)j"
      R"j("ui":[0.0,0.0,0.02],"water":[0.0,0.0,0.012]},"shadow_cascades":[0,)j"
      R"j(5,10],"list_rebuilt":[false,true,false],"characters_rebuilt":[false,)j"
      R"j(false,true],"origin_moved":[false,true,false],"streamed_bytes":[0,)j"
      R"j(12345,18446744073709551615],"stream_cpu_ms":[0.0,1.0,1000000000000.0],)j"
      R"j("submit_cpu_ms":[0.0,2.0,0.001],"animate_cpu_ms":[0.0,3.0,)j"
      R"j(0.0],"animate_busy_ms":[0.0,4.0,0.0],"merges_landed":[0,)j"
      R"j(1,4294967295],"characters_swapped":[0,2,0],"characters_skinned":[0,)j"
      R"j(3,0],"skinned_vertices":[0,4,0],"point_lights":[0,5,0],)j"
      R"j("shadowed_lights":[0,6,0],"froxel_lights_mean":[0.0,0.1,)j"
      R"j(null],"froxel_lights_lit_mean":[0.0,2.5,0.0],"froxel_lights_max":[0,)j"
      R"j(7,0],"shot":[null,1,null]}})j";
  const Trace trace = golden_trace(llvmpipe_rig());
  EXPECT_EQ(trace.to_json(), expected);
  // Three frames set against 240 steps leave the trace incomplete.
  EXPECT_EQ(trace.steps, 240U);
  EXPECT_FALSE(trace.complete);
  EXPECT_TRUE(qm::json::parse(expected)) << "the golden text itself must be JSON";
}

TEST(Trace, RigWithValues) {
  TraceRig rig = llvmpipe_rig();
  rig.core_cap = 8;
  rig.display_name = "DP-1 \"main\"";
  rig.refresh_hz = 143.856;
  rig.resolution = {1920, 1080};
  rig.gpu_timestamps = true;
  const std::string json = golden_trace(rig).to_json();
  const std::string expected =
      R"j("rig":{"gpu":"llvmpipe (LLVM 15.0.6, 256 bits)","driver":"llvmpipe Mesa 22.3.6",)j"
      R"j("backend":"vulkan","present_mode":"Fifo","core_cap":8,"display_name":"DP-1 \"main\"",)j"
      R"j("refresh_hz":143.856,"resolution":[1920,1080],"gpu_timestamps":true},"scene")j";
  // The rig block must sit directly between "rig" and "scene". Quotes inside display_name are
  // escaped, and refresh_hz prints its shortest digits.
  EXPECT_NE(json.find(expected), std::string::npos) << json.substr(0, 400);
}

TEST(Trace, NonFiniteNumbersAreNull) {
  // refresh_hz is a double, and each non-finite value must turn into null because JSON has no
  // literal for it. A whole value such as 60.0 keeps its .0.
  for (const double rate : {kNan, kInf, -kInf}) {
    TraceRig rig = llvmpipe_rig();
    rig.display_name = "x";
    rig.refresh_hz = rate;
    const std::string json = golden_trace(rig).to_json();
    EXPECT_NE(json.find(R"("display_name":"x","refresh_hz":null,)"), std::string::npos) << rate;
  }
  TraceRig rig = llvmpipe_rig();
  rig.refresh_hz = 60.0;
  EXPECT_NE(golden_trace(rig).to_json().find(R"("refresh_hz":60.0,)"), std::string::npos);
}

TEST(Trace, Milliseconds) {
  struct Row {
    Duration d;
    double ms;
    std::string_view text;
  };
  // trace_ms rounds to the nearest whole microsecond with halves going up, so 499 ns gives 0.0 and
  // 500 ns gives 0.001. Negative durations clamp to 0.0, and Duration::max still yields a finite
  // value.
  const Row rows[] = {
      {16'666'667ns, 16.667, "16.667"},
      {1s, 1000.0, "1000.0"},
      {0ns, 0.0, "0.0"},
      {1500ns, 0.002, "0.002"},
      {124'500ns, 0.125, "0.125"},
      {499ns, 0.0, "0.0"},
      {500ns, 0.001, "0.001"},
      {-5ms, 0.0, "0.0"},
      {Duration::max(), 9223372036854.775, "9223372036854.775"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(trace_ms(row.d), row.ms) << row.d.count();
    std::string text;
    json_out::append_number(text, trace_ms(row.d));
    EXPECT_EQ(text, row.text) << row.d.count();
  }
}

TEST(Trace, NumberTexts) {
  struct Row {
    double v;
    std::string_view text;
  };
  // Doubles print in shortest round-trip form. Whole values gain .0, very large or very small
  // magnitudes switch to exponent form with a signed two-digit exponent, 1e12 stays positional,
  // -0.0 keeps its sign, and non-finite values print null.
  const Row doubles[] = {
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1e+21"},
      {1e-5, "1e-05"},
      {-2.5, "-2.5"},
      {-0.0, "-0.0"},
      {1e12, "1000000000000.0"},
      {123456789.125, "123456789.125"},
      {kNan, "null"},
      {-kInf, "null"},
  };
  for (const Row& row : doubles) {
    std::string text;
    json_out::append_number(text, row.v);
    EXPECT_EQ(text, row.text);
  }
  struct FloatRow {
    float v;
    std::string_view text;
  };
  // The float overload prints the float's own shortest form, so 0.1F gives 0.1 rather than the
  // longer digits of its widened double.
  const FloatRow floats[] = {{0.1F, "0.1"},
                             {2.0F, "2.0"},
                             {1e30F, "1e+30"},
                             {std::numeric_limits<float>::infinity(), "null"}};
  for (const FloatRow& row : floats) {
    std::string text;
    json_out::append_number(text, row.v);
    EXPECT_EQ(text, row.text);
  }
}

// The whole-microsecond shortcut must print exactly what the general shortest form gives.
TEST(Trace, MicrosecondShortcutMatchesTheShortestForm) {
  // The fixed seed keeps runs repeatable. Even iterations draw up to 10^18 microseconds and odd
  // ones stay below 100'000, so both huge and short millisecond values are covered.
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t us = random() % (i % 2 == 0 ? 1'000'000'000'000'000ULL : 100'000ULL);
    const double v = static_cast<double>(us) / 1000.0;
    std::string fast;
    json_out::append_number(fast, v);
    std::string general = fmt::format("{}", v);
    // fmt writes whole doubles without a point, so .0 is appended to match the writer's
    // whole-number form.
    if (general.find_first_of(".e") == std::string::npos) general += ".0";
    // ASSERT stops at the first mismatching value instead of reporting thousands.
    ASSERT_EQ(fast, general) << us;
  }
}

TEST(Trace, SceneBlocks) {
  struct Row {
    ScriptScene scene;
    std::string_view name;
    std::uint32_t draws;
    std::uint32_t triangles;
  };
  // Levels reports the same scene name as Lineup. Stress scenes count 12 triangles per draw (1000
  // gives 12000, 7 gives 84), and the indirect path adds a suffix to the name.
  const Row rows[] = {
      {scene::Levels{.asset = "x"}, "lineup", 0, 0},
      {scene::Lineup{.asset = "x"}, "lineup", 0, 0},
      {scene::Stress{.draws = 1000, .path = StressPath::Indirect}, "stress-indirect", 1000, 12000},
      {scene::Stress{.draws = 7, .path = StressPath::Direct}, "stress", 7, 84},
      {scene::Triangle{}, "triangle", 1, 1},
  };
  for (const Row& row : rows) {
    CaptureSettings settings;
    settings.script.scene = row.scene;
    // Empty frames, statistics and markers still produce a full scene block.
    const Trace trace = Trace::build(llvmpipe_rig(), settings, {}, {}, {});
    const std::string block = fmt::format(R"("scene":{{"name":"{}","draws":{},"triangles":{}}})",
                                          row.name, row.draws, row.triangles);
    EXPECT_NE(trace.to_json().find(block), std::string::npos) << block;
  }
}

// Every column of "frames" as parsed back: its length, by key.
std::vector<std::pair<std::string, std::size_t>> column_lengths(const qm::json::Value& trace) {
  std::vector<std::pair<std::string, std::size_t>> out;
  for (const auto& top : trace.members()) {
    if (top.key != "frames") continue;
    for (const auto& column : top.value.members()) {
      // Object-valued columns (pass_gpu_ms and pass_cpu_ms in the golden text) are keyed by pass,
      // so each pass counts as its own column named column.pass.
      if (column.value.kind() == qm::json::Kind::Object) {
        for (const auto& pass : column.value.members()) {
          out.emplace_back(column.key + "." + pass.key, pass.value.elements().size());
        }
      } else {
        out.emplace_back(column.key, column.value.elements().size());
      }
    }
  }
  return out;
}

// Returns the first member with this key by a linear scan, or nullptr if the object has no such
// member.
const qm::json::Value* member(const qm::json::Value& object, std::string_view key) {
  for (const auto& m : object.members()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

TEST(Trace, StepsAndCompleteness) {
  struct Row {
    std::string_view name;
    Script script;
    std::size_t frames;
    std::uint32_t steps;
    bool complete;
    std::string_view shots;
  };
  // 40 Hz for 0.5 s gives 20 steps. A keyframe at 2.0 s raises by_path to 80 steps, so a path that
  // runs longer than the duration sets the count.
  Script by_duration;
  by_duration.timestep_hz = 40;
  by_duration.duration_seconds = 0.5F;
  Script by_path = by_duration;
  by_path.path = {Keyframe{.time = 2.0F}};
  // 79 frames against 80 steps is incomplete. 25 frames against 20 steps counts as complete, and
  // all 25 frames are still written.
  const Row rows[] = {
      {"shots", two_shot_script(), 240, 240, true, R"(["wide","close"])"},
      {"duration", by_duration, 20, 20, true, "[]"},
      {"path longer than the duration", by_path, 79, 80, false, "[]"},
      {"more frames than steps", by_duration, 25, 20, true, "[]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<FrameTimes> frames(row.frames);
    // Frames are numbered from 100 upward, and every other field keeps its default.
    for (std::size_t i = 0; i < frames.size(); ++i) frames[i].frame = 100 + i;
    const Trace trace =
        Trace::build(llvmpipe_rig(), {.script = row.script}, frames, FrameStatsTable{}, {});
    EXPECT_EQ(trace.steps, row.steps);
    EXPECT_EQ(trace.complete, row.complete);
    const std::string json = trace.to_json();
    EXPECT_NE(json.find(fmt::format(R"("steps":{},"complete":{},)", row.steps, row.complete)),
              std::string::npos);
    EXPECT_NE(json.find(fmt::format(R"("shots":{},)", row.shots)), std::string::npos);
    const auto parsed = qm::json::parse(json);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    const auto lengths = column_lengths(*parsed);
    // 28 columns, two of which are per-pass objects replaced by their 20 passes each: 28 + 40 - 2
    // = 66.
    EXPECT_EQ(lengths.size(), 28U + 2 * 20 - 2);
    // Every column, per-pass ones included, has one entry per frame even though no statistics
    // records exist.
    for (const auto& [key, length] : lengths) EXPECT_EQ(length, row.frames) << key;
  }
}

TEST(Trace, StringsStayValidJson) {
  struct Row {
    std::string_view text;
    std::string_view json;  // as written
    std::string_view back;  // as the JSON layer reads it
  };
  const Row rows[] = {
      {"plain", R"("plain")", "plain"},
      {"say \"hi\"", R"("say \"hi\"")", "say \"hi\""},
      {"a\\b", R"("a\\b")", "a\\b"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {std::string_view("\0\x01\x1f\x7f", 4),
       R"("\u0000\u0001\u001f)"
       "\x7f\"",
       std::string_view("\0\x01\x1f\x7f", 4)},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")",
       "line\xE2\x80\xA8para\xE2\x80\xA9"},
      {"caf\xC3\xA9 \xF0\x9F\x9A\x80", "\"caf\xC3\xA9 \xF0\x9F\x9A\x80\"",
       "caf\xC3\xA9 \xF0\x9F\x9A\x80"},
      {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\"", "bad \xEF\xBF\xBD byte"},
      // Maximal ill-formed parts: a truncated three-byte sequence is one U+FFFD, a lone
      // continuation byte is one, a surrogate's encoding is three, an overlong form two.
      {"\xE2\x82z", "\"\xEF\xBF\xBDz\"", "\xEF\xBF\xBDz"},
      {"\x80", "\"\xEF\xBF\xBD\"", "\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"end \xF0\x9F\x9A", "\"end \xEF\xBF\xBD\"", "end \xEF\xBF\xBD"},
  };
  for (const Row& row : rows) {
    std::string json;
    json_out::append_string(json, row.text);
    EXPECT_EQ(json, row.json);
    const auto parsed = qm::json::parse(json);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    // Reading the written text back through the JSON layer must give exactly the expected string.
    EXPECT_EQ(parsed->text(), row.back);
  }
}

TEST(Trace, DriverAndScriptTextsParseBack) {
  // Ten bytes mixing a quote, a backslash, a control byte, a line separator and an invalid byte;
  // the explicit length keeps every one of them.
  const std::string nasty = std::string("q\"b\\c\x01\xE2\x80\xA8\xFE", 10);
  TraceRig rig = llvmpipe_rig();
  rig.gpu = nasty;
  rig.driver = nasty;
  rig.display_name = nasty;
  CaptureSettings settings{.script = two_shot_script(), .name = nasty, .commit = nasty};
  settings.script.shots[0].name = nasty;
  const std::vector<TraceMarker> markers = {{.name = nasty}};
  const Trace trace = Trace::build(rig, settings, {}, {}, markers);
  const auto parsed = qm::json::parse(trace.to_json());
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  // Only the invalid last byte changes, to U+FFFD; every other byte survives the round trip.
  const std::string back = "q\"b\\c\x01\xE2\x80\xA8\xEF\xBF\xBD";
  // Each text field, whether from the settings, the rig, the shots or the markers, reads back the
  // same way.
  EXPECT_EQ(member(*parsed, "script")->text(), back);
  EXPECT_EQ(member(*parsed, "commit")->text(), back);
  EXPECT_EQ(member(*member(*parsed, "rig"), "gpu")->text(), back);
  EXPECT_EQ(member(*member(*parsed, "rig"), "driver")->text(), back);
  EXPECT_EQ(member(*member(*parsed, "rig"), "display_name")->text(), back);
  EXPECT_EQ(member(*parsed, "shots")->elements()[0].text(), back);
  EXPECT_EQ(member(member(*parsed, "markers")->elements()[0], "name")->text(), back);
}

// ---- Statistics table ----

TEST(FrameStatsTable, StoresLooksUpAndReplaces) {
  // Keeps one statistics record within 512 bytes.
  static_assert(sizeof(CaptureFrameStats) <= 512);
  // find returns nullptr on an empty table and for any frame that was never stored, whether it
  // lies before, between or after the stored ones. Storing a frame again leaves the size
  // unchanged.
  FrameStatsTable table;
  EXPECT_EQ(table.find(0), nullptr);
  CaptureFrameStats a;
  a.point_lights = 1;
  CaptureFrameStats b;
  b.point_lights = 2;
  table.store(100, a);
  table.store(101, a);
  table.store(103, a);  // 102 never stored
  table.store(101, b);  // replaces
  EXPECT_EQ(table.size(), 3U);
  EXPECT_EQ(table.find(99), nullptr);
  ASSERT_NE(table.find(100), nullptr);
  EXPECT_EQ(table.find(100)->point_lights, 1U);
  EXPECT_EQ(table.find(101)->point_lights, 2U);
  EXPECT_EQ(table.find(102), nullptr);
  EXPECT_EQ(table.find(103)->point_lights, 1U);
  EXPECT_EQ(table.find(104), nullptr);
  table.store(98, b);  // an earlier frame still finds its place
  EXPECT_EQ(table.find(98)->point_lights, 2U);
  EXPECT_EQ(table.find(99), nullptr);
  EXPECT_EQ(table.find(103)->point_lights, 1U);
  EXPECT_EQ(table.size(), 4U);
}

TEST(FrameStatsTable, GpuTimesKeepPresence) {
  CaptureFrameStats s;
  // A fresh record has no GPU times. After set_pass_gpu the array counts as present even when some
  // or all entries are zero, which is why the golden frame 12 prints ao as 0.0.
  EXPECT_FALSE(s.pass_gpu_times());
  PassGpuTimes times{};
  times[index(Pass::Scene)] = 0ns;
  times[index(Pass::Ui)] = 5us;
  s.set_pass_gpu(times);
  EXPECT_EQ(s.pass_gpu_times(), times);
  s.set_pass_gpu(PassGpuTimes{});
  EXPECT_EQ(s.pass_gpu_times(), PassGpuTimes{});
}

// ---- Writing ----

TEST(TraceWrite, CreatesMissingFoldersAndLeavesNoTemporaryFile) {
  TempDir dir;
  const Trace trace = golden_trace(llvmpipe_rig());
  // Neither a nor b exists yet, so write must create both folders.
  const fs::path path = dir.path() / "a" / "b" / "trace.json";
  ASSERT_TRUE(trace.write(path));
  EXPECT_EQ(read_file(path), trace.to_json());
  // No temporary file remains beside the trace after a successful write.
  EXPECT_EQ(listing(path.parent_path()), std::vector<std::string>{"trace.json"});
  // A second write replaces the first.
  const Trace other = Trace::build(llvmpipe_rig(), {.name = "other"}, {}, {}, {});
  ASSERT_TRUE(other.write(path));
  EXPECT_EQ(read_file(path), other.to_json());
  EXPECT_EQ(listing(path.parent_path()), std::vector<std::string>{"trace.json"});
}

TEST(TraceWrite, ABareNameWritesIntoTheWorkingFolder) {
  TempDir dir;
  const fs::path before = fs::current_path();
  // The working folder is switched so that the bare name resolves inside the temporary folder.
  fs::current_path(dir.path());
  const Trace trace = golden_trace(llvmpipe_rig());
  const auto written = trace.write("bare.json");
  // The old working folder is restored before any assertion can end the test early.
  fs::current_path(before);
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(read_file(dir.path() / "bare.json"), trace.to_json());
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"bare.json"});
}

TEST(TraceWrite, AFolderThatIsAFileFails) {
  TempDir dir;
  write_file(dir.path() / "file", "not a folder");
  const auto written = golden_trace(llvmpipe_rig()).write(dir.path() / "file" / "trace.json");
  ASSERT_FALSE(written);
  // The error names the file that blocks the folder path, not the trace path, and that file keeps
  // its contents.
  EXPECT_EQ(written.error().path, dir.path() / "file");
  EXPECT_FALSE(written.error().to_string().empty());
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"file"});
  EXPECT_EQ(read_file(dir.path() / "file"), "not a folder");
}

TEST(TraceWrite, AnUnwritableFolderFailsAndKeepsTheOldTrace) {
  TempDir dir;
  const fs::path path = dir.path() / "trace.json";
  write_file(path, "old trace");
  // Read and execute only: the owner can list the folder but normally cannot create files in it.
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  std::error_code probe;
  // Probes whether the permission change really stops file creation; for root it does not.
  const bool writable = [&] {
    std::ofstream test(dir.path() / ".probe");
    return static_cast<bool>(test);
  }();
  if (writable) {
    // Permissions do not bind this user (root): a folder no one may create files in does.
    fs::remove(dir.path() / ".probe", probe);
    // Following the comment above, a file under /sys cannot be created, so write must fail with
    // permission_denied and leave no temporary file.
    const auto written = golden_trace(llvmpipe_rig()).write("/sys/qm-capture-trace.json");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().source, std::errc::permission_denied);
    // The temporary file sits beside the target under a dot-prefixed name ending in .partial.
    EXPECT_FALSE(fs::exists("/sys/.qm-capture-trace.json.partial"));
    // The old trace can still be shown to survive a failed write: the temporary file's name
    // is taken by a folder, so the temporary file cannot be made.
    fs::permissions(dir.path(), fs::perms::owner_all);
    fs::create_directory(dir.path() / ".trace.json.partial");
  }
  // This write fails either for lack of permission or because the temporary file's name is taken;
  // in both cases trace.json must keep its old contents.
  const auto written = golden_trace(llvmpipe_rig()).write(path);
  ASSERT_FALSE(written);
  EXPECT_FALSE(written.error().to_string().empty());
  // Permissions are restored so that the checks below can read and list the folder.
  fs::permissions(dir.path(), fs::perms::owner_all);
  EXPECT_EQ(read_file(path), "old trace");
  std::vector<std::string> expected = {"trace.json"};
  if (writable) expected.insert(expected.begin(), ".trace.json.partial");  // the test's folder
  EXPECT_EQ(listing(dir.path()), expected);
}

}  // namespace
}  // namespace qm_render::capture
