/*
 * Turns frame-rate limits into frame deadlines. FramePacer picks the focused or unfocused slot's
 * interval, or the unpaced floor when that slot does not pace. mark_frame keeps last_frame_ on a
 * grid of that interval, and next_deadline adds one interval to it, throwing overflow_error rather
 * than wrapping.
 */
#include "engine/pacing.hpp"

#include <stdexcept>

namespace qm_engine {

namespace {

// `at` + `step`, or the engine's overflow stop when the clock cannot hold the sum: a wrapped
// instant would put the next deadline in the far past and pace nothing.
Instant add_checked(Instant at, std::chrono::nanoseconds step) {
  const auto ticks = std::chrono::duration_cast<Clock::duration>(step);
  // A negative step moves backwards, so then the bound is the clock's first instant instead of its
  // last.
  const bool fits =
      ticks.count() >= 0 ? at <= Instant::max() - ticks : at >= Instant::min() - ticks;
  if (!fits) {
    throw std::overflow_error("overflow when adding duration to instant");
  }
  return at + ticks;
}

}  // namespace

FramePacing FramePacing::make(bool enabled, std::uint32_t fps) {
  // With pacing on, fps 5 gives unfocused 5 and fps 30 gives 10; with pacing off, any fps gives
  // unfocused 10.
  const std::uint32_t unfocused_fps = enabled && fps < 10 ? fps : 10;
  return FramePacing{
      .focused = {.enabled = enabled ? 1u : 0u, .fps = fps},
      .unfocused = {.enabled = 1, .fps = unfocused_fps},
  };
}

std::optional<std::chrono::nanoseconds> slot_interval(const FrameRateSlot& slot) {
  if (slot.enabled == 0 || slot.fps == 0) {
    return std::nullopt;
  }
  return std::chrono::nanoseconds(1'000'000'000 / static_cast<std::int64_t>(slot.fps));
}

std::chrono::nanoseconds refresh_interval(std::optional<std::uint32_t> millihertz) {
  const std::int64_t rate =
      millihertz && *millihertz >= 1000 ? std::int64_t{*millihertz} : kAssumedRefreshHz * 1000;
  return std::chrono::nanoseconds(1'000'000'000'000 / rate);
}

std::optional<std::chrono::nanoseconds> FramePacer::interval(bool focused) const {
  return slot_interval(focused ? pacing_.focused : pacing_.unfocused);
}

std::optional<std::chrono::nanoseconds> FramePacer::frame_interval() const {
  if (auto paced = interval(focused_)) {
    return paced;
  }
  return floor_;
}

std::optional<Instant> FramePacer::next_deadline() const {
  const auto step = frame_interval();
  if (!last_frame_ || !step) {
    return std::nullopt;
  }
  return add_checked(*last_frame_, *step);
}

bool FramePacer::set_focused(bool focused) {
  const auto before = interval(focused_);
  focused_ = focused;
  // Optionals compare by value, so two slots with different fps also count as a change.
  return interval(focused_) != before;
}

void FramePacer::mark_frame(Instant now) {
  const auto deadline = next_deadline();
  // Before the first frame, when unpaced, or when a frame starts early, the grid restarts at now.
  if (!deadline || now < *deadline) {
    last_frame_ = now;
    return;
  }
  const Instant next = add_checked(*deadline, *frame_interval());
  // With a 10 ms interval and deadline 10: now 13 keeps the grid (last 10, next deadline 20); now
  // 25 missed a whole interval and restarts it at 25.
  last_frame_ = now < next ? *deadline : now;
}

}  // namespace qm_engine
