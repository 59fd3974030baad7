// The capture trace and the frame-times file at the end of long runs, beside the general tools
// they replace: nlohmann-json for the trace's document, bare row formatting for the CSV.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "engine/frame.hpp"
#include "render/capture/frame_csv.hpp"
#include "render/capture/trace.hpp"

namespace {

using namespace std::chrono_literals;
using namespace qm_render;
using namespace qm_render::capture;
using qm_engine::FrameTimes;

// Ten minutes at 60 Hz.
constexpr std::size_t kTraceFrames = 36'000;

// The inputs to Trace::build, made once and shared by both trace benchmarks, so both serialise
// identical data.
struct RunRecord {
  CaptureSettings settings;
  TraceRig rig;
  std::vector<FrameTimes> frames;
  FrameStatsTable stats;
  std::vector<TraceMarker> markers;
};

// Plausible, varied values: every frame has its record and GPU times for most passes.
const RunRecord& run_record() {
  // Built on the first call and kept for the rest of the process. It is never freed, so nothing is
  // destroyed at exit.
  static const RunRecord* record = [] {
    auto* r = new RunRecord;
    r->settings.name = "bench";
    r->settings.commit = "0123456789abcdef";
    r->settings.script.timestep_hz = 60;
    r->settings.script.duration_seconds = 600;
    r->rig = {.gpu = "llvmpipe (LLVM 15.0.6, 256 bits)",
              .driver = "llvmpipe Mesa 22.3.6",
              .backend = "vulkan",
              .present_mode = "Fifo",
              .resolution = {1920, 1080},
              .gpu_timestamps = true};
    // A fixed seed gives the same values on every run, so file sizes and times can be compared
    // between runs.
    std::uint64_t seed = 1;
    // A linear congruential step. The upper bits (seed >> 33), taken modulo range, give a value in
    // [0, range), so range must be positive. For example, next(50) is 0 to 49, which makes draws
    // fall between 100 and 149.
    auto next = [&seed](std::int64_t range) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<std::int64_t>((seed >> 33) % static_cast<std::uint64_t>(range));
    };
    r->frames.reserve(kTraceFrames);
    for (std::size_t i = 0; i < kTraceFrames; ++i) {
      // Frame numbers run from 60 to 36,059.
      const std::uint64_t frame = 60 + i;
      r->frames.push_back({.frame = frame,
                           .cpu = Duration(4'000'000 + next(2'000'000)),
                           .wait = Duration(10'000'000 + next(2'000'000)),
                           .present_interval = Duration(16'000'000 + next(1'333'334)),
                           .gpu = Duration(3'000'000 + next(1'000'000)),
                           .draws = static_cast<std::uint32_t>(100 + next(50)),
                           .prepass_draws = static_cast<std::uint32_t>(next(40))});
      CaptureFrameStats s;
      PassGpuTimes gpu{};
      for (std::size_t p = 0; p < kPassCount; ++p) {
        s.pass_cpu[p] = Duration(next(300'000));
        // Passes whose index modulo 7 is 3 (3, 10, 17, …) keep the empty GPU time from gpu{}.
        if (p % 7 != 3) gpu[p] = Duration(next(900'000));
      }
      s.set_pass_gpu(gpu);
      s.stream_cpu = Duration(next(500'000));
      s.submit_cpu = Duration(next(200'000));
      // Grows by 4096 each frame, so frame index 10 reports 40,960.
      s.streamed_bytes = static_cast<std::uint64_t>(i) * 4096;
      s.point_lights = static_cast<std::uint32_t>(next(64));
      s.froxel_lights_mean = static_cast<float>(next(1000)) / 97.0F;
      s.froxel_lights_lit_mean = static_cast<float>(next(1000)) / 31.0F;
      // 6000 frames per shot, so the 36,000 frames fall in shots 0 to 5.
      s.shot = static_cast<std::uint16_t>(i / 6000);
      r->stats.store(frame, s);
    }
    // Twenty markers, one every 1000 frames starting at frame 60, with the shot number equal to
    // the marker index.
    for (std::uint64_t m = 0; m < 20; ++m) {
      r->markers.push_back({.name = "marker", .frame = 60 + m * 1000, .step = 0, .shot = m});
    }
    return r;
  }();
  return *record;
}

std::filesystem::path bench_file(const char* name) {
  return std::filesystem::temp_directory_path() / name;
}

void BM_TraceBuildAndWrite(benchmark::State& state) {
  const RunRecord& r = run_record();
  const auto path = bench_file("qm-bench-trace.json");
  for (auto _ : state) {
    const Trace trace = Trace::build(r.rig, r.settings, r.frames, r.stats, r.markers);
    // Each iteration rebuilds the whole document from the records and overwrites the same file.
    if (!trace.write(path)) state.SkipWithError("could not write the trace");
  }
  // The size of the file written by the last iteration, read before the file is removed.
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(path));
  state.counters["stats_bytes_per_frame"] = static_cast<double>(sizeof(CaptureFrameStats));
  std::filesystem::remove(path);
}
BENCHMARK(BM_TraceBuildAndWrite)->Unit(benchmark::kMillisecond);

// The same document as nlohmann's ordered JSON value, built from the same records and dumped.
void BM_TraceAsNlohmannOrderedJson(benchmark::State& state) {
  using Json = nlohmann::ordered_json;
  const RunRecord& r = run_record();
  const auto path = bench_file("qm-bench-trace-nlohmann.json");
  // An empty duration becomes JSON null, not zero.
  auto ms = [](const std::optional<Duration>& d) -> Json {
    return d ? Json(trace_ms(*d)) : Json(nullptr);
  };
  // The pass indices are sorted by trace key once, outside the loop. ordered_json keeps insertion
  // order, so inserting in this order gives keys sorted by trace key.
  std::vector<std::size_t> by_key(kPassCount);
  for (std::size_t i = 0; i < kPassCount; ++i) by_key[i] = i;
  std::sort(by_key.begin(), by_key.end(), [](std::size_t a, std::size_t b) {
    return pass_trace_key(static_cast<Pass>(a)) < pass_trace_key(static_cast<Pass>(b));
  });
  for (auto _ : state) {
    Json doc;
    const Script& s = r.settings.script;
    doc["version"] = 4;
    doc["script"] = r.settings.name;
    doc["commit"] = r.settings.commit;
    doc["overlay"] = s.overlay;
    doc["timestep_hz"] = s.timestep_hz;
    // complete is true only when at least as many frames were recorded as the script's step count.
    const std::uint32_t steps = step_of(Script::run_seconds(s), s.timestep_hz);
    doc["steps"] = steps;
    doc["complete"] = r.frames.size() >= steps;
    // Fields that TraceRig does not carry are written as null.
    doc["rig"] = {{"gpu", r.rig.gpu},
                  {"driver", r.rig.driver},
                  {"backend", r.rig.backend},
                  {"present_mode", r.rig.present_mode},
                  {"core_cap", nullptr},
                  {"display_name", nullptr},
                  {"refresh_hz", nullptr},
                  {"resolution", {r.rig.resolution[0], r.rig.resolution[1]}},
                  {"gpu_timestamps", r.rig.gpu_timestamps}};
    const TraceScene scene = trace_scene(s.scene);
    doc["scene"] = {{"name", scene.name}, {"draws", scene.draws}, {"triangles", scene.triangles}};
    doc["shots"] = Json::array();
    Json markers = Json::array();
    for (const TraceMarker& m : r.markers) {
      markers.push_back({{"name", m.name}, {"frame", m.frame}, {"step", m.step}, {"shot", m.shot}});
    }
    doc["markers"] = std::move(markers);
    // One array per field, each with one entry per frame, assembled into the frames object after
    // the loop.
    Json frame = Json::array(), cpu = Json::array(), wait = Json::array(), present = Json::array(),
         gpu = Json::array(), draws = Json::array(), prepass = Json::array();
    // Per-pass arrays are indexed by the pass's numeric value and reordered by key only when they
    // are moved into the objects.
    std::vector<Json> pass_gpu(kPassCount, Json::array()), pass_cpu(kPassCount, Json::array());
    std::vector<Json> other(21, Json::array());
    for (const FrameTimes& f : r.frames) {
      frame.push_back(f.frame);
      cpu.push_back(trace_ms(f.cpu));
      wait.push_back(trace_ms(f.wait));
      present.push_back(ms(f.present_interval));
      gpu.push_back(ms(f.gpu));
      draws.push_back(f.draws);
      prepass.push_back(f.prepass_draws);
      // Dereferenced without a check; run_record stored stats for every frame, so the lookup finds
      // each one.
      const CaptureFrameStats& st = *r.stats.find(f.frame);
      const auto gpu_times = st.pass_gpu_times();
      for (std::size_t p = 0; p < kPassCount; ++p) {
        pass_cpu[p].push_back(trace_ms(st.pass_cpu[p]));
        pass_gpu[p].push_back(
            !gpu_times ? Json(nullptr) : Json((*gpu_times)[p] ? trace_ms(*(*gpu_times)[p]) : 0.0));
      }
      other[0].push_back(st.shadow_cascades);
      other[1].push_back(st.list_rebuilt);
      other[2].push_back(st.characters_rebuilt);
      other[3].push_back(st.origin_moved);
      other[4].push_back(st.streamed_bytes);
      other[5].push_back(trace_ms(st.stream_cpu));
      other[6].push_back(trace_ms(st.submit_cpu));
      other[7].push_back(trace_ms(st.animate_cpu));
      other[8].push_back(trace_ms(st.animate_busy));
      other[9].push_back(st.merges_landed);
      other[10].push_back(st.characters_swapped);
      other[11].push_back(st.characters_skinned);
      other[12].push_back(st.skinned_vertices);
      other[13].push_back(st.point_lights);
      other[14].push_back(st.shadowed_lights);
      other[15].push_back(st.froxel_lights_mean);
      other[16].push_back(st.froxel_lights_lit_mean);
      other[17].push_back(st.froxel_lights_max);
      // An empty shot becomes null.
      other[18].push_back(st.shot ? Json(*st.shot) : Json(nullptr));
    }
    Json frames;
    frames["frame"] = std::move(frame);
    frames["cpu_ms"] = std::move(cpu);
    frames["wait_ms"] = std::move(wait);
    frames["present_interval_ms"] = std::move(present);
    frames["gpu_ms"] = std::move(gpu);
    frames["draws"] = std::move(draws);
    frames["prepass_draws"] = std::move(prepass);
    Json gpu_object, cpu_object;
    for (const std::size_t p : by_key) {
      gpu_object[std::string(pass_trace_key(static_cast<Pass>(p)))] = std::move(pass_gpu[p]);
    }
    for (const std::size_t p : by_key) {
      cpu_object[std::string(pass_trace_key(static_cast<Pass>(p)))] = std::move(pass_cpu[p]);
    }
    frames["pass_gpu_ms"] = std::move(gpu_object);
    frames["pass_cpu_ms"] = std::move(cpu_object);
    // These names pair with other[0] to other[18] by position, so adding or reordering a field
    // means changing both lists together.
    const char* names[] = {"shadow_cascades",
                           "list_rebuilt",
                           "characters_rebuilt",
                           "origin_moved",
                           "streamed_bytes",
                           "stream_cpu_ms",
                           "submit_cpu_ms",
                           "animate_cpu_ms",
                           "animate_busy_ms",
                           "merges_landed",
                           "characters_swapped",
                           "characters_skinned",
                           "skinned_vertices",
                           "point_lights",
                           "shadowed_lights",
                           "froxel_lights_mean",
                           "froxel_lights_lit_mean",
                           "froxel_lights_max",
                           "shot"};
    // Moving the arrays empties them, so each iteration builds them again from scratch.
    for (std::size_t i = 0; i < std::size(names); ++i) frames[names[i]] = std::move(other[i]);
    doc["frames"] = std::move(frames);
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the next iteration or the size read.
    std::ofstream(path, std::ios::binary) << doc.dump();
  }
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(path));
  std::filesystem::remove(path);
}
BENCHMARK(BM_TraceAsNlohmannOrderedJson)->Unit(benchmark::kMillisecond);

// ---- Frame-times file ----

constexpr std::size_t kCsvRows = 100'000;

// 100,000 frames, built once and kept for the process, shared by both CSV benchmarks.
const qm_engine::FrameHistory& csv_history() {
  static const qm_engine::FrameHistory* history = [] {
    auto* h = new qm_engine::FrameHistory(kCsvRows);
    const auto origin = qm_engine::Instant{} + 1000h;
    for (std::size_t i = 0; i < kCsvRows; ++i) {
      // Frame i ends at origin + (i + 1) × 16,666,667 ns and begins 5,123,456 ns earlier.
      const auto end = origin + 16'666'667ns * static_cast<std::int64_t>(i + 1);
      const std::uint64_t frame = h->begin_frame(end - 5'123'456ns);
      // The wait is 1,000,000 plus 1000 × (i % 977). For example, i = 1000 gives 1,023,000.
      h->add_wait(Duration(1'000'000 + static_cast<std::int64_t>(i % 977) * 1000));
      h->end_frame(end, 120, 40);
      // Frames with i divisible by 3 (0, 3, 6, …) get no GPU time, which exercises the writer's
      // missing-value path.
      if (i % 3 != 0) h->set_gpu_time(frame, Duration(2'000'000 + static_cast<std::int64_t>(i)));
    }
    return h;
  }();
  return *history;
}

// Arg 0 writes to /dev/null (the writer's own cost), 1 to a file in the temporary folder
// (with the file system's). Opening (truncating) the file is not timed.
void BM_FrameCsvWriteNew(benchmark::State& state) {
  const qm_engine::FrameHistory& history = csv_history();
  const std::filesystem::path path =
      state.range(0) == 0 ? std::filesystem::path("/dev/null") : bench_file("qm-bench-frames.csv");
  for (auto _ : state) {
    state.PauseTiming();
    // Removing the file first means every timed write starts from an empty file.
    if (state.range(0) != 0) std::filesystem::remove(path);
    auto file = FrameCsv::open(path);
    auto csv = FrameCsv::create(std::move(*file), 0);
    state.ResumeTiming();
    if (!csv->write_new(history, kNoFrameLimit)) state.SkipWithError("write failed");
    // Dropping the writer writes out the rest of its buffer.
    FrameCsv done = std::move(*csv);
  }
  // Items are rows, so the library reports rows per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCsvRows));
  if (state.range(0) != 0) std::filesystem::remove(path);
}
BENCHMARK(BM_FrameCsvWriteNew)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_CsvRowsAlone(benchmark::State& state) {
  const qm_engine::FrameHistory& history = csv_history();
  for (auto _ : state) {
    // The rows of both pieces are formatted and thrown away, with no I/O, which is the row cost
    // that BM_FrameCsvWriteNew adds writing to.
    const auto [older, newer] = history.since(0);
    for (const auto piece : {older, newer}) {
      for (const FrameTimes& record : piece) benchmark::DoNotOptimize(record.csv_row());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCsvRows));
}
BENCHMARK(BM_CsvRowsAlone)->Unit(benchmark::kMillisecond);

}  // namespace
