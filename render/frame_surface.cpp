#include "render/frame_surface.hpp"

#include <fmt/format.h>

namespace qm_render {

using qm_gpu::SurfaceStatus;

std::string acquire_failure_text(std::uint32_t failures) {
  return fmt::format(
      "acquiring a surface texture failed validation {} times in a row; see the {} error logged "
      "above",
      failures, qm_gpu::kShortName);
}

SurfaceEdge::Prepared SurfaceEdge::prepare(SurfaceSize current) {
  Prepared out;
  const std::optional<SurfaceSize> pending = std::exchange(pending_, std::nullopt);
  // A size with a zero side is dropped: a configured surface keeps its old size.
  if (pending && pending->width != 0 && pending->height != 0 &&
      (!configured_ || *pending != current)) {
    out.configure = *pending;
    configured_ = true;
    suboptimal_handled_ = false;
  }
  out.skip = !configured_;
  return out;
}

SurfaceEdge::Acquired SurfaceEdge::acquired(SurfaceStatus status, Clock::time_point now) {
  Acquired out;
  switch (status) {
    case SurfaceStatus::Suboptimal:
      reconfigure_after_present_ = !suboptimal_handled_;
      [[fallthrough]];
    case SurfaceStatus::Acquired:
      consecutive_failures_ = 0;
      out.result = Acquired::Result::Go;
      return out;
    case SurfaceStatus::Timeout:
    case SurfaceStatus::Occluded:
      out.result = Acquired::Result::Skip;
      out.forget_end = true;
      return out;
    case SurfaceStatus::Outdated:
    case SurfaceStatus::Lost:
      configured_ = true;
      suboptimal_handled_ = false;
      out.result = Acquired::Result::Skip;
      out.configure_again = true;
      out.forget_end = true;
      return out;
    case SurfaceStatus::Validation: break;
  }
  out.forget_end = true;
  ++consecutive_failures_;
  ++failures_since_report_;
  if (consecutive_failures_ > kAcquireFailuresTolerated) {
    out.result = Acquired::Result::Fail;
    out.failure = acquire_failure_text(consecutive_failures_);
    return out;
  }
  // At most one line a second: the elapsed time, floored at zero, in whole seconds.
  const bool due = !last_report_ || std::chrono::duration_cast<std::chrono::seconds>(
                                        std::max(now - *last_report_, Clock::duration::zero()))
                                            .count() >= 1;
  if (due) {
    last_report_ = now;
    out.report = failures_since_report_;
    failures_since_report_ = 0;
  }
  out.result = Acquired::Result::Skip;
  return out;
}

bool SurfaceEdge::after_present() {
  if (!reconfigure_after_present_) return false;
  reconfigure_after_present_ = false;
  suboptimal_handled_ = true;
  return true;
}

}  // namespace qm_render
