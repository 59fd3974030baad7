/*
 * Records per-frame timings in a fixed-capacity ring and derives CSV rows, text and percentile or
 * mean statistics from it. A frame runs begin_frame, any number of add_wait calls, then end_frame
 * or abandon_frame. end_frame subtracts the summed waits from the frame's span to get CPU time and
 * measures the present interval from the previous recorded end. GPU times arrive later by frame
 * number through set_gpu_time. since, records and recent_stats walk the ring oldest first through
 * slot, and summary consumes the pieces since returns.
 */
#include "engine/frame.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/assert.hpp"

namespace qm_engine {

namespace {

// Milliseconds with three decimals, rounded half away from zero from the integer nanoseconds:
// ns / 1e6 in binary floating point lands just below some halves (4,500 ns would print 0.004).
std::string milliseconds(Duration d) {
  // Example: 4,500 ns gives magnitude 4,500 and micros 4 + 1 = 5, printed 0.005; -1,234,567 ns
  // gives micros 1,235, printed -1.235.
  const std::int64_t ns = d.count();
  // The magnitude in unsigned arithmetic, so the most negative count has one too.
  const std::uint64_t magnitude =
      ns < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  const std::uint64_t micros = magnitude / 1000 + (magnitude % 1000 >= 500 ? 1 : 0);
  return fmt::format("{}{}.{:03}", ns < 0 ? "-" : "", micros / 1000, micros % 1000);
}

std::string csv_duration(const std::optional<Duration>& d) {
  return d ? milliseconds(*d) : std::string();
}

// Nearest-rank percentile (1-based rank ⌈n·p/100⌉) of sorted samples.
Duration nearest_rank(const std::vector<Duration>& sorted, std::size_t percent) {
  const std::size_t n = sorted.size();
  // Ceiling division: with n = 10, p = 99 gives rank (990 + 99) / 100 = 10, the largest sample,
  // and p = 50 gives rank 5, index 4. rank is 0 only when n is 0, which stats_of excludes.
  const std::size_t rank = (n * percent + 99) / 100;
  return sorted[rank == 0 ? 0 : rank - 1];
}

std::optional<FrameStats> stats_of(std::vector<Duration> samples) {
  // No samples gives nullopt rather than zeros, so the matching summary field stays empty.
  if (samples.empty()) {
    return std::nullopt;
  }
  std::sort(samples.begin(), samples.end());
  return FrameStats{
      .p50 = nearest_rank(samples, 50),
      .p99 = nearest_rank(samples, 99),
      .max = samples.back(),
  };
}

}  // namespace

// Column order must match kFrameTimesCsvHeader.
std::string FrameTimes::csv_row() const {
  return fmt::format("{},{},{},{},{},{},{}", frame, csv_duration(cpu), csv_duration(wait),
                     csv_duration(present_interval), csv_duration(gpu), draws, prepass_draws);
}

std::string to_string(const std::optional<FrameStats>& stats) {
  if (!stats) {
    return "n/a";
  }
  return fmt::format("p50 {} p99 {} max {} ms", milliseconds(stats->p50), milliseconds(stats->p99),
                     milliseconds(stats->max));
}

std::string FrameSummary::to_string() const {
  return fmt::format("{} frames, {} draws; cpu {}; present {}, {} missed; gpu {}", frames, draws,
                     qm_engine::to_string(cpu), qm_engine::to_string(present), missed,
                     qm_engine::to_string(gpu));
}

FrameHistory::FrameHistory(std::size_t capacity) : capacity_(capacity) {
  QM_ASSERT(capacity > 0, "frame history needs room for at least one frame");
}

// Numbers come from next_frame_, so an abandoned frame still uses one up and ring numbers rise but
// may skip. Resetting wait_ keeps an abandoned frame's waits out of the next record.
std::uint64_t FrameHistory::begin_frame(Instant now) {
  current_ = next_frame_++;
  started_ = now;
  wait_ = Duration(0);
  return current_;
}

void FrameHistory::add_wait(Duration wait) {
  // Only a positive wait can overflow the sum, so zero or negative waits skip the headroom check.
  QM_ASSERT(wait.count() <= 0 ||
                wait_.count() <= std::numeric_limits<Duration::rep>::max() - wait.count(),
            "overflow when adding durations");
  wait_ += wait;
}

void FrameHistory::end_frame(Instant now, std::uint32_t draws, std::uint32_t prepass_draws) {
  // Without a begin_frame since the last end or abandon, nothing is recorded, so a repeated
  // end_frame is ignored.
  if (!started_) {
    return;
  }
  const Instant started = *std::exchange(started_, std::nullopt);
  const Duration elapsed = std::chrono::duration_cast<Duration>(now - started);
  std::optional<Duration> present;
  if (last_end_) {
    present = std::chrono::duration_cast<Duration>(now - *last_end_);
  }
  last_end_ = now;
  // Clamped: 12 ms of waits reported inside a 10 ms span give cpu 0, not a negative time.
  const Duration cpu = wait_ > elapsed ? Duration(0) : elapsed - wait_;
  FrameTimes record{
      .frame = current_,
      .cpu = cpu,
      .wait = wait_,
      .present_interval = present,
      .gpu = std::nullopt,
      .draws = draws,
      .prepass_draws = prepass_draws,
  };
  // Grows until full, then the newest record overwrites the oldest at head_ and head_ advances,
  // keeping slot(0) the oldest. Example: capacity 3 after frames 0 to 3 holds [3, 1, 2] with head_
  // 1.
  if (ring_.size() < capacity_) {
    ring_.push_back(record);
  } else {
    ring_[head_] = record;
    head_ = (head_ + 1) % capacity_;
  }
}

void FrameHistory::abandon_frame() {
  started_.reset();
  // Clearing the previous end too keeps the next present interval from spanning the dropped frame.
  last_end_.reset();
}

void FrameHistory::forget_previous_end() { last_end_.reset(); }

void FrameHistory::set_gpu_time(std::uint64_t frame, Duration gpu) {
  // Walks from the newest record back. Numbers rise oldest to newest, so meeting a lower number
  // means the frame is no longer in the ring.
  for (std::size_t i = ring_.size(); i-- > 0;) {
    FrameTimes& record = ring_[slot(i)];
    if (record.frame == frame) {
      record.gpu = gpu;
      return;
    }
    if (record.frame < frame) {
      return;  // numbers only fall going back
    }
  }
}

std::pair<std::span<const FrameTimes>, std::span<const FrameTimes>> FrameHistory::since(
    std::uint64_t frame) const {
  const std::size_t n = ring_.size();
  // First logical index whose number is at least `frame`; numbers rise oldest to newest.
  std::size_t lo = 0;
  std::size_t hi = n;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (ring_[slot(mid)].frame < frame) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // No record is numbered `frame` or later, so both pieces are empty.
  if (lo == n) {
    return {};
  }
  const std::span<const FrameTimes> all(ring_);
  const std::size_t first = slot(lo);
  if (first >= head_) {
    // The wanted records start in the older piece [head_, n) and go on in [0, head_).
    return {all.subspan(first), all.first(head_)};
  }
  // Here the wanted records lie in [first, head_), the newest part of storage. Before the ring
  // fills, head_ is 0, so the branch above is taken with an empty second piece.
  return {all.subspan(first, head_ - first), {}};
}

std::vector<FrameTimes> FrameHistory::records() const {
  std::vector<FrameTimes> out;
  out.reserve(ring_.size());
  for (std::size_t i = 0; i < ring_.size(); ++i) {
    out.push_back(ring_[slot(i)]);
  }
  return out;
}

// Present intervals and GPU times are collected only where set, so their stats may cover fewer
// frames than cpu.
FrameSummary FrameHistory::summary(std::span<const FrameTimes> records) {
  std::vector<Duration> present;
  std::vector<Duration> cpu;
  std::vector<Duration> gpu;
  std::uint32_t draws = 0;
  for (const FrameTimes& r : records) {
    if (r.present_interval) {
      present.push_back(*r.present_interval);
    }
    if (r.gpu) {
      gpu.push_back(*r.gpu);
    }
    cpu.push_back(r.cpu);
    draws = std::max(draws, r.draws);
  }
  FrameSummary summary;
  summary.frames = records.size();
  summary.draws = draws;
  summary.present = stats_of(std::move(present));
  if (summary.present) {
    // A 16 ms median gives a 24 ms threshold, and only intervals strictly above it count. With no
    // present intervals, missed stays 0.
    const Duration threshold = summary.present->p50 * 3 / 2;
    summary.missed = static_cast<std::size_t>(
        std::count_if(records.begin(), records.end(), [&](const FrameTimes& r) {
          return r.present_interval && *r.present_interval > threshold;
        }));
  }
  summary.cpu = stats_of(std::move(cpu));
  summary.gpu = stats_of(std::move(gpu));
  return summary;
}

RecentStats FrameHistory::recent_stats(std::size_t n) const {
  const std::size_t count = std::min(n, ring_.size());
  RecentStats stats;
  stats.frames = count;
  if (count == 0) {
    return stats;
  }
  Duration cpu_sum{0};
  Duration present_sum{0};
  Duration gpu_sum{0};
  std::size_t present_count = 0;
  std::size_t gpu_count = 0;
  // Takes the last `count` logical indices, so an n above size() uses every record.
  for (std::size_t i = ring_.size() - count; i < ring_.size(); ++i) {
    const FrameTimes& r = ring_[slot(i)];
    cpu_sum += r.cpu;
    stats.cpu_max = std::max(stats.cpu_max, r.cpu);
    if (r.present_interval) {
      present_sum += *r.present_interval;
      stats.present_max = std::max(stats.present_max, *r.present_interval);
      ++present_count;
    }
    if (r.gpu) {
      gpu_sum += *r.gpu;
      // gpu_max starts empty, so value_or(0) lets the first GPU time become the maximum.
      stats.gpu_max = std::max(stats.gpu_max.value_or(Duration(0)), *r.gpu);
      ++gpu_count;
    }
  }
  // Integer nanosecond division truncates: 3 frames totalling 10 ns give 3 ns. Present and GPU
  // means divide by their own counts, not by frames.
  stats.cpu_mean = cpu_sum / static_cast<Duration::rep>(count);
  if (present_count > 0) {
    stats.present_mean = present_sum / static_cast<Duration::rep>(present_count);
  }
  if (gpu_count > 0) {
    stats.gpu_mean = gpu_sum / static_cast<Duration::rep>(gpu_count);
  }
  return stats;
}

}  // namespace qm_engine
