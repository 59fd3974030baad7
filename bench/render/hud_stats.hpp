#pragma once
// A full HudStats for the debug HUD's benchmarks: every group filled, all 20 passes timed on
// both sides, five failed regions, a 100-space picker with its cursor in the middle, over a
// frame history of 4096 records.

#include <chrono>
#include <string>
#include <vector>

#include "render/overlay/hud.hpp"
#include "render/space_picker.hpp"

namespace qm_render::bench {

using namespace std::chrono_literals;

struct FullStats {
  qm_engine::FrameHistory history{4096};
  PassTimings timings{};
  HudWorld world{};
  std::vector<PickerRow> rows{};

  FullStats() {
    auto t = qm_engine::Instant{} + 1s;
    for (int i = 0; i < 5000; ++i) {
      const std::uint64_t frame = history.begin_frame(t);
      history.end_frame(t + 9ms, 1200, 300);
      history.set_gpu_time(frame, 7ms);
      t += 16ms;
    }
    for (const Pass pass : kPasses) {
      timings.record_cpu(pass, 120us);
      timings.record_gpu(pass, 340us);
    }
    world = HudWorld{
        .space = "ring-of-harbours",
        .x = 12345.6,
        .y = -432.1,
        .plane = 1,
        .resident = 49,
        .reach = 192,
        .origin = {12, 34},
        .uploading = 2,
        .loading = 3,
        .waiting = 11,
        .uploaded_bytes = 3 << 20,
        .gpu_bytes = 900ULL << 20,
        .gpu_high_water_bytes = 1100ULL << 20,
        .failed = {"r-0012-0040", "r-0013-0040", "r-0014-0040", "r-0015-0040", "r-0016-0040"}};
    SpacePicker picker;
    for (int i = 0; i < 100; ++i) {
      picker.spaces.push_back(Space{.grid = {.columns = 64, .rows = 64},
                                    .name = "space-" + std::to_string(i),
                                    .title = "A space of the benchmark"});
    }
    picker.cursor = 50;
    rows = picker_rows(picker);
  }

  HudStats stats() const {
    return HudStats{
        .picker_rows = rows,
        .live_line = "42 entities, 3 vehicles",
        .live_status = "streaming the harbour",
        .backend = "vulkan",
        .adapter = "llvmpipe (LLVM 15.0.6, 256 bits)",
        .shadows = HudShadows{.cascades = {{{120, 50000}, {90, 40000}, {60, 20000}, {30, 9000}}},
                              .splits = {12, 40, 120, 400},
                              .cascade_count = 4,
                              .map_size = 2048,
                              .redrawn = {100, 50, 20, 5},
                              .hits = {900, 950, 980, 995},
                              .pcf = 1.25F,
                              .mode = ShadowMode::On,
                              .cache = true},
        .animation =
            HudAnimation{
                .wall = 800us, .busy = 2400us, .near = 12, .mid = 30, .far = 80, .sampled = 42},
        .world = &world,
        .history = history,
        .timings = timings,
        .instances = HudInstances{.lods = {9000, 4000, 2000, 500, 120, 0, 0, 0},
                                  .instances = 20000,
                                  .visible = 15620,
                                  .draws = 1200,
                                  .tris = 3456789},
        .present_mode = "Fifo",
    };
  }
};

}  // namespace qm_render::bench
