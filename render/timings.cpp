#include "render/timings.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/numeric.hpp"

namespace qm_render {
namespace {

constexpr std::array<std::string_view, kPassCount> kNames = {
    "cull", "shadow",     "prepass", "scene",     "blend",     "tone map",   "overlay",
    "skin", "characters", "casters", "sky",       "water",     "light cull", "light shadow",
    "taa",  "bloom",      "ao",      "particles", "overheads", "ui",
};

constexpr std::array<std::string_view, kPassCount> kTraceKeys = {
    "cull", "shadow",     "prepass", "scene",     "blend",     "tone_map",   "overlay",
    "skin", "characters", "casters", "sky",       "water",     "light_cull", "light_shadow",
    "taa",  "bloom",      "ao",      "particles", "overheads", "ui",
};

Duration saturating_add_duration(Duration a, Duration b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a.count(), b.count(), &sum)) {
    return b.count() < 0 ? Duration::min() : Duration::max();
  }
  return Duration{sum};
}

// Milliseconds of a duration the way the smoothed values take them: seconds plus the
// nanoseconds of the second, scaled, so that long totals keep their fraction.
double millis(Duration d) {
  const std::int64_t ns = d.count();
  const auto seconds = static_cast<double>(ns / 1'000'000'000);
  const auto nanos = static_cast<double>(ns % 1'000'000'000);
  return (nanos / 1e9 + seconds) * 1000.0;
}

std::string side_text(const PassStat& stat) {
  const auto mean = stat.mean_ms();
  return mean ? fmt::format("{:.3f}", *mean) : std::string("n/a");
}

}  // namespace

std::string_view pass_name(Pass pass) { return kNames[index(pass)]; }
std::string_view pass_trace_key(Pass pass) { return kTraceKeys[index(pass)]; }

// ---- PassStat ----

void PassStat::add(Duration d) {
  d = std::max(d, Duration{0});
  total = saturating_add_duration(total, d);
  if (count != std::numeric_limits<std::uint32_t>::max()) ++count;
  const double v = millis(d);
  smoothed = sampled ? smoothed + 0.05 * (v - smoothed) : v;
  sampled = true;
}

std::optional<double> PassStat::mean_ms() const {
  if (count == 0) return std::nullopt;
  return millis(total) / static_cast<double>(count);
}

// ---- PassTimings ----

void PassTimings::record_cpu(Pass pass, Duration d) {
  cpu_[index(pass)].add(d);
  Duration& frame = frame_cpu_[index(pass)];
  frame = saturating_add_duration(frame, std::max(d, Duration{0}));
}

void PassTimings::record_gpu(Pass pass, Duration d) { gpu_[index(pass)].add(d); }

PassDurations PassTimings::take_frame() {
  const PassDurations frame = frame_cpu_;
  frame_cpu_.fill(Duration{0});
  return frame;
}

void PassTimings::reset() { *this = PassTimings{}; }

void PassTimings::restart() {
  for (auto* table : {&cpu_, &gpu_}) {
    for (PassStat& stat : *table) {
      stat.total = Duration{0};
      stat.count = 0;
    }
  }
}

std::string PassTimings::to_string() const {
  std::string out;
  for (const Pass pass : kPasses) {
    const PassStat& c = cpu(pass);
    const PassStat& g = gpu(pass);
    if (c.count == 0 && g.count == 0) continue;
    if (!out.empty()) out += "; ";
    fmt::format_to(std::back_inserter(out), "{} cpu {} gpu {} ms", pass_name(pass), side_text(c),
                   side_text(g));
  }
  return out;
}

// ---- GPU timer slot arithmetic ----

Duration ticks_to_duration(std::uint64_t ticks, double period_ns) {
  // A u64 nanosecond count first (negative and NaN give 0), then the signed range.
  const auto ns = qm::saturate_cast<std::uint64_t>(static_cast<double>(ticks) * period_ns);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return Duration{static_cast<std::int64_t>(std::min(ns, kMax))};
}

SlotReading read_slot(std::span<const std::uint64_t> ticks, std::span<const Pass> passes,
                      std::uint64_t frame, double period_ns) {
  if (ticks.empty()) return {.result = std::nullopt, .rejected = true};
  FrameGpuTimes times{.frame = frame};
  const std::size_t pairs = std::min(ticks.size() / 2, passes.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    const std::uint64_t begin = ticks[2 * i];
    const std::uint64_t end = ticks[2 * i + 1];
    if (end < begin) return {.result = std::nullopt, .rejected = true};
    times.passes[index(passes[i])] = ticks_to_duration(end - begin, period_ns);
  }
  const std::uint64_t first = ticks.front();
  const std::uint64_t last = ticks.back();
  if (last <= first) return {.result = std::nullopt, .rejected = true};
  times.total = ticks_to_duration(last - first, period_ns);
  return {.result = times, .rejected = false};
}

std::vector<FrameGpuTimes> read_slots(std::span<const CopiedSlot> slots, double period_ns,
                                      std::uint64_t& read, std::uint64_t& rejected) {
  std::vector<FrameGpuTimes> results;
  for (const CopiedSlot& slot : slots) {
    ++read;
    SlotReading reading = read_slot(slot.ticks, slot.passes, slot.frame, period_ns);
    if (reading.rejected) ++rejected;
    if (reading.result) results.push_back(*reading.result);
  }
  return results;
}

}  // namespace qm_render
