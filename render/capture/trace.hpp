#pragma once
// The trace of a capture run: one compact JSON object saying what ran, on which GPU set-up,
// whether the run got through all its steps, the markers that fired and, per recorded frame,
// columns of timings and counters. Built at the end of the run from what it recorded; tools
// that compare runs read it, nothing here does.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/frame.hpp"
#include "render/capture/settings.hpp"
#include "render/timings.hpp"

namespace qm_render::capture {

// The per-pass GPU durations of one frame as the GPU timer gives them.
using PassGpuTimes = std::array<std::optional<Duration>, kPassCount>;

// What the renderer records of one frame of a capture run, beside the frame history's record.
// One is kept per recorded frame for the whole run, so it stays small: the GPU part is an
// array with a presence mask rather than 20 optionals.
struct CaptureFrameStats {
  PassDurations pass_cpu{};  // by pass id
  Duration stream_cpu{0};    // the world step
  Duration submit_cpu{0};    // submitting the frame's work and presenting it
  Duration animate_cpu{0};
  Duration animate_busy{0};
  PassDurations pass_gpu{};         // meaningful where `pass_gpu_mask` has the pass's bit
  std::uint32_t pass_gpu_mask = 0;  // bit p: pass p has a GPU duration
  bool has_pass_gpu = false;        // the frame's GPU timings have arrived
  bool list_rebuilt = false;
  bool characters_rebuilt = false;
  bool origin_moved = false;
  std::uint8_t shadow_cascades = 0;  // bit k: cascade k was redrawn
  std::optional<std::uint16_t> shot{};
  std::uint64_t streamed_bytes = 0;
  std::uint32_t merges_landed = 0;
  std::uint32_t characters_swapped = 0;
  std::uint32_t characters_skinned = 0;
  std::uint32_t skinned_vertices = 0;
  std::uint32_t point_lights = 0;
  std::uint32_t shadowed_lights = 0;
  float froxel_lights_mean = 0;
  float froxel_lights_lit_mean = 0;
  std::uint32_t froxel_lights_max = 0;

  void set_pass_gpu(const PassGpuTimes& times);
  // None until the GPU timings arrived; then the pass's duration, none for an untimed pass.
  std::optional<PassGpuTimes> pass_gpu_times() const;

  bool operator==(const CaptureFrameStats&) const = default;
};

// The statistics records of a run by frame number. Frames come in increasing order, so the
// table is a vector indexed from its first frame: lookups take constant time.
class FrameStatsTable {
 public:
  // Stores the frame's record, replacing one stored under the same number.
  void store(std::uint64_t frame, const CaptureFrameStats& stats);
  CaptureFrameStats* find(std::uint64_t frame);
  const CaptureFrameStats* find(std::uint64_t frame) const;
  std::size_t size() const { return stored_; }

 private:
  std::uint64_t first_ = 0;
  std::vector<CaptureFrameStats> records_;
  std::vector<bool> present_;
  std::size_t stored_ = 0;
};

struct TraceRig {
  std::string gpu{};
  std::string driver{};
  std::string backend{};
  std::string present_mode{};  // "Fifo", "Mailbox", ...
  std::optional<std::uint64_t> core_cap{};
  std::optional<std::string> display_name{};
  std::optional<double> refresh_hz{};
  std::array<std::uint32_t, 2> resolution{};
  bool gpu_timestamps = false;

  bool operator==(const TraceRig&) const = default;
};

struct TraceMarker {
  std::string name{};
  std::uint64_t frame = 0;
  std::uint32_t step = 0;
  std::uint64_t shot = 0;

  bool operator==(const TraceMarker&) const = default;
};

// One entry per recorded frame in every column; milliseconds as `trace_ms` makes them.
struct TraceFrames {
  std::vector<std::uint64_t> frame;
  std::vector<double> cpu_ms;
  std::vector<double> wait_ms;
  std::vector<std::optional<double>> present_interval_ms;
  std::vector<std::optional<double>> gpu_ms;
  std::vector<std::uint32_t> draws;
  std::vector<std::uint32_t> prepass_draws;
  std::array<std::vector<std::optional<double>>, kPassCount> pass_gpu_ms;  // by pass id
  std::array<std::vector<double>, kPassCount> pass_cpu_ms;                 // by pass id
  std::vector<std::uint8_t> shadow_cascades;
  std::vector<bool> list_rebuilt;
  std::vector<bool> characters_rebuilt;
  std::vector<bool> origin_moved;
  std::vector<std::uint64_t> streamed_bytes;
  std::vector<double> stream_cpu_ms;
  std::vector<double> submit_cpu_ms;
  std::vector<double> animate_cpu_ms;
  std::vector<double> animate_busy_ms;
  std::vector<std::uint32_t> merges_landed;
  std::vector<std::uint32_t> characters_swapped;
  std::vector<std::uint32_t> characters_skinned;
  std::vector<std::uint32_t> skinned_vertices;
  std::vector<std::uint32_t> point_lights;
  std::vector<std::uint32_t> shadowed_lights;
  std::vector<float> froxel_lights_mean;
  std::vector<float> froxel_lights_lit_mean;
  std::vector<std::uint32_t> froxel_lights_max;
  std::vector<std::optional<std::uint16_t>> shot;

  bool operator==(const TraceFrames&) const = default;
};

struct TraceError {
  std::filesystem::path path;  // the folder or file that failed
  std::error_code source;
  // The operating system's text.
  std::string to_string() const;
};

struct Trace {
  std::uint32_t version = 4;
  std::string script{};
  std::string commit{};
  bool overlay = false;
  std::uint32_t timestep_hz = 0;
  std::uint32_t steps = 0;
  bool complete = false;
  TraceRig rig{};
  TraceScene scene{};
  std::vector<std::string> shots{};
  std::vector<TraceMarker> markers{};
  TraceFrames frames{};

  static Trace build(const TraceRig& rig, const CaptureSettings& settings,
                     std::span<const qm_engine::FrameTimes> frames, const FrameStatsTable& stats,
                     std::span<const TraceMarker> markers);

  // The compact JSON text.
  std::string to_json() const;
  // Writes the JSON text beside `path` under a hidden temporary name and renames it over
  // `path`, creating missing folders first. On failure an older trace stays as it was and no
  // temporary file is left.
  std::expected<void, TraceError> write(const std::filesystem::path& path) const;

  bool operator==(const Trace&) const = default;
};

// A duration in the trace's milliseconds: whole microseconds, halves rounded up, / 1000.
double trace_ms(Duration d);

// The pieces of the trace's JSON text.
namespace json_out {
// The shortest text that reads back as the same value, with ".0" when it would otherwise read
// as an integer; null for a value that is not finite.
void append_number(std::string& out, double v);
void append_number(std::string& out, float v);
// A string literal with the standard escapes, other control characters and the line and
// paragraph separators as \u escapes, and each ill-formed UTF-8 sequence as U+FFFD.
void append_string(std::string& out, std::string_view text);
}  // namespace json_out

}  // namespace qm_render::capture
