#pragma once
// Frame timings: one record per drawn frame, kept in a fixed-capacity ring, with the
// statistics the end-of-run report, the frame-times file and the debug overlay read.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/pacing.hpp"

namespace qm_engine {

using Duration = std::chrono::nanoseconds;

struct FrameTimes {
  std::uint64_t frame = 0;  // counted from 0 by the history
  Duration cpu{0};          // the frame's span minus `wait`, 0 when the waits exceed it
  Duration wait{0};         // time blocked acquiring and presenting the window's image
  std::optional<Duration> present_interval;  // since the previous recorded frame's end
  std::optional<Duration> gpu;               // filled in later from the GPU timer
  std::uint32_t draws = 0;
  std::uint32_t prepass_draws = 0;

  // "frame,cpu,wait,present_interval,gpu,draws,prepass_draws", durations in milliseconds
  // with three decimals, an absent duration as an empty field.
  std::string csv_row() const;

  bool operator==(const FrameTimes&) const = default;
};

// The header line of the frame-times file.
inline constexpr const char* kFrameTimesCsvHeader =
    "frame,cpu_ms,wait_ms,present_interval_ms,gpu_ms,draws,prepass_draws";

// Nearest-rank percentiles of a set of samples.
struct FrameStats {
  Duration p50{0};
  Duration p99{0};
  Duration max{0};

  bool operator==(const FrameStats&) const = default;
};

// "p50 {:.3} p99 {:.3} max {:.3} ms", or "n/a" without samples.
std::string to_string(const std::optional<FrameStats>& stats);

struct FrameSummary {
  std::size_t frames = 0;
  std::size_t missed = 0;  // present intervals above 1.5 × the median
  std::optional<FrameStats> cpu;
  std::optional<FrameStats> present;
  std::optional<FrameStats> gpu;
  std::uint32_t draws = 0;  // the largest draw count of any record

  std::string to_string() const;
  bool operator==(const FrameSummary&) const = default;
};

// Means and maxima over the newest records, for the debug overlay.
struct RecentStats {
  std::optional<Duration> gpu_mean;
  std::optional<Duration> gpu_max;
  std::size_t frames = 0;
  Duration cpu_mean{0};
  Duration cpu_max{0};
  Duration present_mean{0};
  Duration present_max{0};

  bool operator==(const RecentStats&) const = default;
};

// The ring of the most recent frame records. Owned by the renderer on the render thread.
class FrameHistory {
 public:
  // `capacity` must be at least 1.
  explicit FrameHistory(std::size_t capacity);

  // Starts a frame at `now`; gives its number.
  std::uint64_t begin_frame(Instant now);
  // Time the frame in progress spent blocked.
  void add_wait(Duration wait);
  // Closes the frame in progress and records it; does nothing without one.
  void end_frame(Instant now, std::uint32_t draws, std::uint32_t prepass_draws);
  // Drops the frame in progress; the next record has no present interval.
  void abandon_frame();
  // The next record has no present interval (the pacing interval changed).
  void forget_previous_end();
  // Stores the GPU time of a frame still in the ring; ignored otherwise.
  void set_gpu_time(std::uint64_t frame, Duration gpu);

  // The records numbered `frame` or later, oldest first, as the ring's two contiguous pieces.
  std::pair<std::span<const FrameTimes>, std::span<const FrameTimes>> since(
      std::uint64_t frame) const;
  // Every record, oldest first.
  std::vector<FrameTimes> records() const;
  std::size_t size() const { return ring_.size(); }
  std::size_t capacity() const { return capacity_; }

  static FrameSummary summary(std::span<const FrameTimes> records);
  // Over the newest min(n, size()) records.
  RecentStats recent_stats(std::size_t n) const;

 private:
  // Logical index (0 = oldest) to storage index.
  std::size_t slot(std::size_t logical) const { return (head_ + logical) % ring_.size(); }

  std::vector<FrameTimes> ring_;  // grows to capacity_, then wraps at head_
  std::size_t head_ = 0;          // storage index of the oldest record once full
  std::size_t capacity_;
  Duration wait_{0};
  std::optional<Instant> last_end_;
  std::uint64_t current_ = 0;
  std::optional<Instant> started_;
  std::uint64_t next_frame_ = 0;
};

}  // namespace qm_engine
