#pragma once
// The renderer's table of 20 timed passes and their CPU and GPU timings: running totals and
// counts for the end-of-run report, smoothed milliseconds for the debug HUD, and the current
// frame's CPU durations for the capture trace. Also the arithmetic that turns one GPU timer
// slot's timestamps into per-pass durations, kept free of the GPU so it can be tested alone.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm_render {

// Signed 64-bit nanoseconds, as the engine's frame history keeps them.
using Duration = std::chrono::nanoseconds;

// The timed passes by one-byte id. The id order is the order of every table and listing
// (report, HUD, trace); the frame records them in `kPassFrameOrder`.
enum class Pass : std::uint8_t {
  Cull = 0,
  Shadow = 1,
  Prepass = 2,
  Scene = 3,
  Blend = 4,
  ToneMap = 5,
  Overlay = 6,
  Skin = 7,
  Characters = 8,
  Casters = 9,
  Sky = 10,
  Water = 11,
  LightCull = 12,
  LightShadow = 13,
  Taa = 14,
  Bloom = 15,
  Ao = 16,
  Particles = 17,
  Overheads = 18,
  Ui = 19,
};
inline constexpr std::size_t kPassCount = 20;

// Every pass in id order.
inline constexpr std::array<Pass, kPassCount> kPasses = [] {
  std::array<Pass, kPassCount> passes{};
  for (std::size_t i = 0; i < kPassCount; ++i) passes[i] = static_cast<Pass>(i);
  return passes;
}();

// The order in which a frame records its passes.
inline constexpr std::array<Pass, kPassCount> kPassFrameOrder = {
    Pass::Skin,        Pass::Cull,    Pass::LightCull, Pass::Shadow,     Pass::Casters,
    Pass::LightShadow, Pass::Prepass, Pass::Scene,     Pass::Characters, Pass::Ao,
    Pass::Sky,         Pass::Water,   Pass::Particles, Pass::Blend,      Pass::Taa,
    Pass::Bloom,       Pass::ToneMap, Pass::Overheads, Pass::Ui,         Pass::Overlay,
};

constexpr std::size_t index(Pass pass) { return static_cast<std::size_t>(pass); }

// The name the report and the HUD print ("tone map").
std::string_view pass_name(Pass pass);
// The key of the pass in the capture trace ("tone_map").
std::string_view pass_trace_key(Pass pass);

// One pass on one side (CPU or GPU).
struct PassStat {
  bool sampled = false;   // false until the first sample
  double smoothed = 0.0;  // milliseconds; meaningful only when sampled
  Duration total{0};      // sum of the samples, saturating
  std::uint32_t count = 0;

  // Adds a sample: the first sets the smoothed value, each later one moves it 5 % of the way.
  // A negative duration counts as zero.
  void add(Duration d);
  // The mean of the samples in milliseconds; none without samples.
  std::optional<double> mean_ms() const;

  bool operator==(const PassStat&) const = default;
};

using PassDurations = std::array<Duration, kPassCount>;

class PassTimings {
 public:
  // One CPU sample of a pass; also added to the pass's time in the current frame.
  void record_cpu(Pass pass, Duration d);
  // One GPU sample of a pass.
  void record_gpu(Pass pass, Duration d);
  // The current frame's CPU durations, which are then set to zero.
  PassDurations take_frame();
  // Clears both tables and the current frame.
  void reset();
  // Zeroes totals and counts on both sides, keeping the smoothed values and sampled flags so
  // that the next sample is smoothed rather than taken as is.
  void restart();

  const PassStat& cpu(Pass pass) const { return cpu_[index(pass)]; }
  const PassStat& gpu(Pass pass) const { return gpu_[index(pass)]; }
  const PassDurations& frame_cpu() const { return frame_cpu_; }

  // "{name} cpu {mean} gpu {mean} ms" per pass with a sample on either side, in id order and
  // joined by "; "; means with three decimals, "n/a" for a side without samples.
  std::string to_string() const;

 private:
  std::array<PassStat, kPassCount> cpu_{};
  std::array<PassStat, kPassCount> gpu_{};
  PassDurations frame_cpu_{};
};

// One frame's GPU result.
struct FrameGpuTimes {
  std::array<std::optional<Duration>, kPassCount> passes{};  // by pass id; absent if not timed
  std::uint64_t frame = 0;
  Duration total{0};  // from the frame's first timestamp to its last

  bool operator==(const FrameGpuTimes&) const = default;
};

// A tick difference as a duration: `ticks` × `period_ns` in f64, then saturated, so that a
// period that is zero, negative or NaN gives zero and an enormous product the largest value.
Duration ticks_to_duration(std::uint64_t ticks, double period_ns);

// What one read timer slot gave.
struct SlotReading {
  std::optional<FrameGpuTimes> result;  // none when rejected
  bool rejected = false;
};

// The timestamps a slot copied (begin and end of each pass, in the order `passes` lists the
// passes), turned into durations. A slot is rejected when nothing was copied, when a pass ends
// before it begins, or when the last timestamp is not above the first. Pass pairs beyond the
// copied ticks stay absent.
SlotReading read_slot(std::span<const std::uint64_t> ticks, std::span<const Pass> passes,
                      std::uint64_t frame, double period_ns);

// A mapped slot's copied contents, as `GpuTimer::collect` gathers them.
struct CopiedSlot {
  std::uint64_t frame = 0;
  std::span<const Pass> passes;
  std::span<const std::uint64_t> ticks;
};

// The results of several slots in the order given (slot-index order), counting each slot in
// `read` and each unusable one in `rejected`.
std::vector<FrameGpuTimes> read_slots(std::span<const CopiedSlot> slots, double period_ns,
                                      std::uint64_t& read, std::uint64_t& rejected);

}  // namespace qm_render
