/*
 * Checks the text lines the overlay builds from frame statistics, and the rows of the space
 * picker. hud_lines turns a HudStats record into lines in a set order: a header, then cpu, present
 * and gpu figures, a pass table when any pass has a timing, and the calls count. Optional groups
 * for instances, shadows, animation, world and live text come next, and a closing frame-count line
 * ends the list. When the overlay is hidden it returns no lines. Fixture supplies the minimal
 * record that each test fills further, and picker_rows shows at most 32 entries around the cursor.
 */
#include "render/overlay/hud.hpp"

#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "render/space_picker.hpp"

namespace qm_render {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Every frame time is an offset from this fixed instant, so the expected figures depend only on
// the differences between those times.
const qm_engine::Instant kT0 = qm_engine::Instant{} + 100s;

// Two frames: 10 ms and 20 ms of CPU, one present interval of 26 ms, GPU 4 and 6 ms; the
// newest drew 7 calls.
qm_engine::FrameHistory two_frames() {
  qm_engine::FrameHistory history(4096);
  history.begin_frame(kT0);
  // The first frame takes 10 ms from begin to end and reports 5 calls; the calls line later shows
  // only the newest frame's count.
  history.end_frame(kT0 + 10ms, 5, 0);
  history.begin_frame(kT0 + 16ms);
  // Frame ends at +10 ms and +36 ms give the single 26 ms present interval, which the overlay
  // shows as 1000 / 26, about 38.5 Hz.
  history.end_frame(kT0 + 36ms, 7, 2);
  // GPU times are set by frame index after both frames exist, giving a mean of (4 + 6) / 2 = 5 ms
  // and a max of 6 ms.
  history.set_gpu_time(0, 4ms);
  history.set_gpu_time(1, 6ms);
  return history;
}

// Holds an empty history and empty pass timings, so tests start from zero figures and add only
// what they check.
struct Fixture {
  qm_engine::FrameHistory history{4096};
  PassTimings timings{};

  // Only backend, adapter and present mode are set beyond history and timings; together they give
  // the header "vulkan llvmpipe Fifo", and every optional group stays at its default.
  HudStats stats() const {
    return HudStats{.backend = "vulkan",
                    .adapter = "llvmpipe",
                    .history = history,
                    .timings = timings,
                    .present_mode = "Fifo"};
  }
};

// Joins with newlines and adds a final one, so a whole overlay compares against one string
// literal.
std::string block(const Lines& lines) { return fmt::format("{}\n", fmt::join(lines, "\n")); }

// With no frames every mean and max prints as 0.00, the rate as 0.0 Hz and gpu as n/a, and empty
// timings add no pass table.
TEST(HudLines, AnEmptyHistoryGivesZeroFigures) {
  const Fixture f;
  EXPECT_EQ(block(hud_lines(f.stats(), true)),
            "vulkan llvmpipe Fifo\n"
            "cpu       0.00 ms mean   0.00 ms max\n"
            "present   0.00 ms mean   0.00 ms max   0.0 Hz\n"
            "gpu     n/a\n"
            "calls   0\n"
            "last 0 frames, F3 hides\n");
}

// The shown flag wins over content: real frames and a pass timing still give no lines when it is
// false.
TEST(HudLines, AHiddenOverlayHasNoLines) {
  Fixture f;
  f.history = two_frames();
  f.timings.record_cpu(Pass::Scene, 1ms);
  EXPECT_TRUE(hud_lines(f.stats(), false).empty());
}

// Nine lines here: four header lines, the pass header, one row for each pass that has a timing,
// calls, and the closing line. A side with no value prints n/a in its column.
TEST(HudLines, APassWithOnlyACpuValueShowsNaOnItsGpuSide) {
  Fixture f;
  f.timings.record_cpu(Pass::Scene, 2ms);
  f.timings.record_gpu(Pass::Blend, 1500us);
  const Lines lines = hud_lines(f.stats(), true);
  ASSERT_EQ(lines.size(), 9U);
  EXPECT_EQ(lines[3], "gpu     n/a");
  EXPECT_EQ(lines[4], "pass       cpu ms  gpu ms");
  EXPECT_EQ(lines[5], "scene      2.000     n/a");
  EXPECT_EQ(lines[6], "blend        n/a   1.500");
  EXPECT_EQ(lines[7], "calls   0");
}

// Each case adds one group to empty figures and names the lines that group gives.
TEST(HudLines, GroupTable) {
  // fill adds one group to the fixture's record, and group lists exactly the lines expected
  // between calls and the closing line.
  struct Case {
    const char* name;
    std::function<void(HudStats&)> fill;
    Lines group;  // the lines between "calls" and "last"
  };
  // An infinite reach prints as "whole". The position rounds to 10,21, and each origin part prints
  // as two digits, giving 0307.
  HudWorld whole{.space = "ring",
                 .x = 10.4,
                 .y = 20.6,
                 .plane = 0,
                 .resident = 3,
                 .reach = INFINITY,
                 .origin = {3, 7}};
  // A reach of 64.5 prints as "reach 64". Five failures show three names in sorted order plus "and
  // 2 more".
  HudWorld five_failed = whole;
  five_failed.reach = 64.5;
  five_failed.failed = {"e", "d", "c", "b", "a"};
  // With exactly three failures all three names print, sorted, and no remainder is counted.
  HudWorld three_failed = whole;
  three_failed.failed = {"zeta", "alpha", "mu"};
  // A world with default queue and byte counts gives these four lines, zeros included.
  const std::vector<std::string> world_head = {
      "space   ring at 10,21 plane 0",
      "regions 3 resident, whole, origin 0307",
      "queue   0 uploading 0 loading 0 waiting",
      "upload  0.00 MiB this frame, gpu 0.0 MiB high 0.0 MiB",
  };
  // Each cascade pair gives a csm line's draws and tris. Split 5.4 prints as 5, and count sets how
  // many splits and csm lines appear, capped at the four cascades given.
  const auto shadows_with = [](std::uint32_t count) {
    return HudShadows{.cascades = {{{1, 10}, {2, 20}, {3, 30}, {4, 40}}},
                      .splits = {5.4F, 20, 60, 200},
                      .cascade_count = count,
                      .map_size = 1024,
                      .redrawn = {9, 8, 7, 6},
                      .hits = {1, 2, 3, 4},
                      .pcf = 0.75F,
                      .mode = ShadowMode::On,
                      .cache = false};
  };
  const Case cases[] = {
      {"lods stop at the highest level in use",
       [](HudStats& s) {
         // The lods line ends at the highest level with a nonzero count, so 120 0 3 prints and the
         // trailing zeros do not.
         s.instances = HudInstances{.lods = {120, 0, 3, 0, 0, 0, 0, 0},
                                    .instances = 9,
                                    .visible = 4,
                                    .draws = 2,
                                    .tris = 100,
                                    .cull = CullSide::Cpu};
       },
       {"inst    9 visible 4 (cpu cull)", "draws   2 tris 100", "lods    120 0 3"}},
      {"only level 0",
       [](HudStats& s) {
         // Defaulted counters print as zeros, and the default cull side prints as gpu cull.
         s.instances = HudInstances{.lods = {7, 0, 0, 0, 0, 0, 0, 0}};
       },
       {"inst    0 visible 0 (gpu cull)", "draws   0 tris 0", "lods    7"}},
      {"no level in use",
       [](HudStats& s) { s.instances = HudInstances{}; },
       {"inst    0 visible 0 (gpu cull)", "draws   0 tris 0", "lods    0"}},
      {"one cascade",
       [&](HudStats& s) { s.shadows = shadows_with(1); },
       {"shadow  on pcf 0.75 cache off (F7 view, F5/F6 pcf)", "splits  5 m at 1024",
        "csm 0   redrawn 9 hit 1 draws 1 tris 10"}},
      {"a count of seven shows the four cascades there are",
       [&](HudStats& s) { s.shadows = shadows_with(7); },
       {"shadow  on pcf 0.75 cache off (F7 view, F5/F6 pcf)", "splits  5 20 60 200 m at 1024",
        "csm 0   redrawn 9 hit 1 draws 1 tris 10", "csm 1   redrawn 8 hit 2 draws 2 tris 20",
        "csm 2   redrawn 7 hit 3 draws 3 tris 30", "csm 3   redrawn 6 hit 4 draws 4 tris 40"}},
      {"no cascade",
       [&](HudStats& s) { s.shadows = shadows_with(0); },
       {"shadow  on pcf 0.75 cache off (F7 view, F5/F6 pcf)", "splits   m at 1024"}},
      {"animation",
       [](HudStats& s) {
         // Durations print in milliseconds to three places: 1234567 ns becomes 1.235, and 2 s + 5
         // ms becomes 2005.000.
         s.animation = HudAnimation{
             .wall = 1234567ns, .busy = 2s + 5ms, .near = 1, .mid = 2, .far = 3, .sampled = 4};
       },
       {"anim    1.235 ms wall 2005.000 ms busy", "rings   1 near 2 mid 3 far, 4 sampled"}},
      {"a world loaded whole, origin 3, 7", [&](HudStats& s) { s.world = &whole; }, world_head},
      {"five failed regions",
       [&](HudStats& s) { s.world = &five_failed; },
       {"space   ring at 10,21 plane 0", "regions 3 resident, reach 64, origin 0307", world_head[2],
        world_head[3], "FAILED  c d e and 2 more"}},
      {"exactly three failed regions",
       [&](HudStats& s) { s.world = &three_failed; },
       {world_head[0], world_head[1], world_head[2], world_head[3], "FAILED  alpha mu zeta"}},
      {"a live line", [](HudStats& s) { s.live_line = "hello"; }, {"live    hello"}},
      {"a live status alone adds no line", [](HudStats& s) { s.live_status = "connecting"; }, {}},
  };
  // A fresh fixture for each case keeps groups from leaking between cases. With empty timings
  // there is no pass table, so calls is always at index 4.
  for (const Case& c : cases) {
    const Fixture f;
    HudStats stats = f.stats();
    c.fill(stats);
    const Lines lines = hud_lines(stats, true);
    // At least six lines must exist so the group range from index 5 to one before the end is
    // valid.
    ASSERT_GE(lines.size(), 6U) << c.name;
    ASSERT_EQ(lines[4], "calls   0") << c.name;
    const Lines group(lines.begin() + 5, lines.end() - 1);
    EXPECT_EQ(group, c.group) << c.name;
    EXPECT_EQ(lines.back(), "last 0 frames, F3 hides") << c.name;
  }
}

// Fills every group at once to fix their order: passes, calls, instances, shadows, animation,
// world, live, then the closing line.
TEST(HudLines, AFullRecordAsAGoldenBlock) {
  const qm_engine::FrameHistory history = two_frames();
  PassTimings timings;
  // Pass rows follow a set order, and a side never recorded prints n/a. The light shadow name is
  // wider than its column and pushes its values right, and 12345600 ns prints as 12.346.
  timings.record_cpu(Pass::Cull, 1500us);
  timings.record_gpu(Pass::Cull, 250us);
  timings.record_gpu(Pass::Shadow, 3ms);
  timings.record_cpu(Pass::ToneMap, 125us);
  timings.record_gpu(Pass::ToneMap, 500us);
  timings.record_cpu(Pass::LightShadow, 12345600ns);
  // The position rounds to 1235,-79. Byte counts print in MiB: 1572864 is 1.50, 104857600 is 100.0
  // and 157286400 is 150.0.
  const HudWorld world{.space = "ring",
                       .x = 1234.56,
                       .y = -78.9,
                       .plane = 2,
                       .resident = 9,
                       .reach = 96,
                       .origin = {3, 7},
                       .uploading = 1,
                       .loading = 2,
                       .waiting = 3,
                       .uploaded_bytes = 1572864,
                       .gpu_bytes = 104857600,
                       .gpu_high_water_bytes = 157286400,
                       .failed = {"e", "d", "c", "b", "a"}};
  // The adapter text, spaces included, goes into the header as given. Splits 12.4, 30.4, 80 and
  // 250.6 print rounded as 12 30 80 251.
  const HudStats stats{
      .live_line = "player 42 at dock",
      .backend = "vulkan",
      .adapter = "llvmpipe (LLVM 15.0.6, 256 bits)",
      .shadows = HudShadows{.cascades = {{{10, 1000}, {20, 2000}, {30, 3000}, {40, 4000}}},
                            .splits = {12.4F, 30.4F, 80, 250.6F},
                            .cascade_count = 4,
                            .map_size = 2048,
                            .redrawn = {5, 6, 7, 8},
                            .hits = {1, 2, 3, 4},
                            .pcf = 1.25F,
                            .mode = ShadowMode::Cascades,
                            .cache = true},
      .animation =
          HudAnimation{
              .wall = 2500us, .busy = 7125us, .near = 3, .mid = 5, .far = 8, .sampled = 12},
      .world = &world,
      .history = history,
      .timings = timings,
      .instances = HudInstances{.lods = {120, 0, 3, 0, 0, 0, 0, 0},
                                .instances = 500,
                                .visible = 320,
                                .draws = 210,
                                .tris = 123456,
                                .cull = CullSide::Gpu},
      .present_mode = "Mailbox",
  };
  EXPECT_EQ(block(hud_lines(stats, true)),
            "vulkan llvmpipe (LLVM 15.0.6, 256 bits) Mailbox\n"
            "cpu      15.00 ms mean  20.00 ms max\n"
            "present  26.00 ms mean  26.00 ms max  38.5 Hz\n"
            "gpu       5.00 ms mean   6.00 ms max\n"
            "pass       cpu ms  gpu ms\n"
            "cull       1.500   0.250\n"
            "shadow       n/a   3.000\n"
            "tone map   0.125   0.500\n"
            "light shadow 12.346     n/a\n"
            "calls   7\n"
            "inst    500 visible 320 (gpu cull)\n"
            "draws   210 tris 123456\n"
            "lods    120 0 3\n"
            "shadow  cascades pcf 1.25 cache on (F7 view, F5/F6 pcf)\n"
            "splits  12 30 80 251 m at 2048\n"
            "csm 0   redrawn 5 hit 1 draws 10 tris 1000\n"
            "csm 1   redrawn 6 hit 2 draws 20 tris 2000\n"
            "csm 2   redrawn 7 hit 3 draws 30 tris 3000\n"
            "csm 3   redrawn 8 hit 4 draws 40 tris 4000\n"
            "anim    2.500 ms wall 7.125 ms busy\n"
            "rings   3 near 5 mid 8 far, 12 sampled\n"
            "space   ring at 1235,-79 plane 2\n"
            "regions 9 resident, reach 96, origin 0307\n"
            "queue   1 uploading 2 loading 3 waiting\n"
            "upload  1.50 MiB this frame, gpu 100.0 MiB high 150.0 MiB\n"
            "FAILED  c d e and 2 more\n"
            "live    player 42 at dock\n"
            "last 2 frames, F3 hides\n");
}

// ---- Picker rows ----

SpacePicker picker_of(std::size_t n, std::uint64_t cursor, std::uint64_t selected = 0) {
  // Each space is named by its index, so a row's text starting with "i " identifies which entry it
  // is.
  SpacePicker picker;
  for (std::size_t i = 0; i < n; ++i) {
    picker.spaces.push_back(Space{.grid = {.columns = 2, .rows = 2}, .name = std::to_string(i)});
  }
  picker.cursor = cursor;
  picker.selected = selected;
  return picker;
}

// Rows form a window of 32. Its first entry is cursor minus 16, kept between 0 and n - 32, so
// cursor 50 of 100 starts at 34 and cursor 99 starts at 68. A cursor past the end, even
// UINT64_MAX, behaves like the last entry, and an empty picker gives no rows.
TEST(PickerRows, WhichEntriesShow) {
  struct Case {
    std::size_t n;
    std::uint64_t cursor;
    std::size_t first, count;
  };
  const Case cases[] = {
      {10, 0, 0, 10},
      {10, 5, 0, 10},
      {10, 9, 0, 10},
      {100, 0, 0, 32},
      {100, 50, 34, 32},
      {100, 99, 68, 32},
      {100, 16, 0, 32},
      {100, 17, 1, 32},
      {32, 31, 0, 32},
      {33, 32, 1, 32},
      {0, 0, 0, 0},
      {5, 1000, 0, 5},
      {100, UINT64_MAX, 68, 32},
  };
  for (const Case& c : cases) {
    const std::vector<PickerRow> rows = picker_rows(picker_of(c.n, c.cursor));
    ASSERT_EQ(rows.size(), c.count) << c.n << " " << c.cursor;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_TRUE(rows[i].text.starts_with(std::to_string(c.first + i) + " "))
          << c.n << " " << c.cursor << " " << rows[i].text;
    }
  }
}

// Row text pads name and title into columns, and a name longer than its column pushes the rest
// right by one space. Without a start point, a 7 by 10 grid shows 3,4.5. Levels print as p2 and
// p-1.
TEST(PickerRows, FlagsAndText) {
  SpacePicker picker = picker_of(3, 1, 1);
  picker.spaces[0] = Space{
      .grid = {.columns = 7, .rows = 10}, .name = "alpha", .title = "Alpha Station", .level = 2};
  picker.spaces[2] = Space{.grid = {.columns = 7, .rows = 10},
                           .name = "gamma-long-name-over-twenty-six",
                           .title = "G",
                           .start = {{-12.25, 1e21}},
                           .level = -1};
  // is_cursor follows cursor and is_current follows selected, independently; when both point at
  // one entry, that row carries both flags.
  picker.selected = 2;
  const std::vector<PickerRow> rows = picker_rows(picker);
  ASSERT_EQ(rows.size(), 3U);
  EXPECT_EQ(rows[0].text,
            "alpha                      Alpha Station                      3,4.5   p2");
  EXPECT_EQ(rows[2].text,
            "gamma-long-name-over-twenty-six G                              -12.25,1e+21 p-1");
  EXPECT_EQ((std::array<bool, 3>{rows[0].is_cursor, rows[1].is_cursor, rows[2].is_cursor}),
            (std::array<bool, 3>{false, true, false}));
  EXPECT_EQ((std::array<bool, 3>{rows[0].is_current, rows[1].is_current, rows[2].is_current}),
            (std::array<bool, 3>{false, false, true}));
  picker.selected = 1;
  const std::vector<PickerRow> both = picker_rows(picker);
  EXPECT_TRUE(both[1].is_cursor && both[1].is_current);
}

}  // namespace
}  // namespace qm_render
