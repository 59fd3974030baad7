// The debug HUD's CPU cost, with every group filled, all 20 passes timed on both sides and
// five failed regions, over a full frame history of 4096 records:
// - hud_lines_full: the lines alone (goal: at most 20 µs);
// - hud_frame_1920x1080: the lines, one Dear ImGui frame of the three debug windows and its
//   tessellation (Render) on a bare context at 1920 × 1080 (goal for the whole layer frame,
//   buffer writes included: at most 1 ms).
#include <benchmark/benchmark.h>
#include <imgui.h>

#include "bench/render/hud_stats.hpp"
#include "render/overlay/hud.hpp"
#include "render/overlay/windows.hpp"

namespace {

using namespace qm_render;
using qm_render::bench::FullStats;

void hud_lines_full(benchmark::State& state) {
  const FullStats full;
  const HudStats stats = full.stats();
  for (auto _ : state) {
    auto lines = hud_lines(stats, true);
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(hud_lines_full);

void hud_frame_1920x1080(benchmark::State& state) {
  const FullStats full;
  const HudStats stats = full.stats();
  ImGuiContext* context = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(1920, 1080);
  io.DeltaTime = 1.0F / 60;
  unsigned char* pixels = nullptr;
  int w = 0;
  int h = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  for (auto _ : state) {
    const auto lines = hud_lines(stats, true);
    ImGui::NewFrame();
    DebugWindows::show(lines, stats);
    ImGui::Render();
    benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
  }
  ImGui::DestroyContext(context);
}
BENCHMARK(hud_frame_1920x1080);

}  // namespace
