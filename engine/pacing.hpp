#pragma once
// Frame-rate limits and the pacer that turns them into frame deadlines on a fixed grid.

#include <chrono>
#include <cstdint>
#include <optional>

namespace qm_engine {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// One frame-rate limit. Paces only when enabled and fps is not 0.
struct FrameRateSlot {
  std::uint32_t enabled = 0;  // 0 or 1
  std::uint32_t fps = 0;

  bool operator==(const FrameRateSlot&) const = default;
};

// The limits while the window has the keyboard focus and while it lacks it.
struct FramePacing {
  FrameRateSlot focused{.enabled = 0, .fps = 0};
  FrameRateSlot unfocused{.enabled = 1, .fps = 10};

  // Focused = (enabled, fps); unfocused always paces, at fps when enabled and below 10,
  // else at 10: an unfocused window never draws faster than 10 fps.
  static FramePacing make(bool enabled, std::uint32_t fps);

  bool operator==(const FramePacing&) const = default;
};

// The interval of one slot: none when it does not pace; 1e9 ns / fps, remainder dropped.
std::optional<std::chrono::nanoseconds> slot_interval(const FrameRateSlot& slot);

// The refresh rate assumed for a display that does not tell its own.
inline constexpr std::uint32_t kAssumedRefreshHz = 60;
// One refresh of a display at `millihertz`, remainder dropped; a rate that is unknown or
// below 1 Hz counts as kAssumedRefreshHz.
std::chrono::nanoseconds refresh_interval(std::optional<std::uint32_t> millihertz);

// Frame deadlines for the render thread. A frame that starts a little late is placed on its
// slot of the grid, so later frames are not pushed back; a whole missed interval restarts the
// grid at the late frame.
class FramePacer {
 public:
  explicit FramePacer(const FramePacing& pacing) : pacing_(pacing) {}

  std::optional<std::chrono::nanoseconds> interval(bool focused) const;
  // Frames of a focus state that no slot paces are still held to one per `floor` (none lifts
  // the hold): the display's refresh, where presenting does not wait for it.
  void set_unpaced_floor(std::optional<std::chrono::nanoseconds> floor) { floor_ = floor; }
  // What frames follow now: the current slot's interval, else the floor.
  std::optional<std::chrono::nanoseconds> frame_interval() const;
  // The last mark plus the frame interval; none before the first frame or when unpaced.
  std::optional<Instant> next_deadline() const;
  // Stores the focus state; true when the interval changed (none and some differ).
  bool set_focused(bool focused);
  // Records that a frame starts at `now`.
  void mark_frame(Instant now);

  bool focused() const { return focused_; }
  std::optional<Instant> last_frame() const { return last_frame_; }

 private:
  FramePacing pacing_;
  std::optional<Instant> last_frame_;
  std::optional<std::chrono::nanoseconds> floor_;
  bool focused_ = true;
};

}  // namespace qm_engine

namespace qm_engine {

// `at` + `later`, held at the clock's last instant instead of overflowing; a negative
// `later` counts as zero.
inline Instant saturating_add(Instant at, std::chrono::nanoseconds later) {
  if (later.count() <= 0) {
    return at;
  }
  const auto room = Instant::max() - at;
  if (later >= room) {
    return Instant::max();
  }
  return at + std::chrono::duration_cast<Clock::duration>(later);
}

}  // namespace qm_engine
