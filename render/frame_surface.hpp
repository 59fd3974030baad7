#pragma once
// The frame's edge at the window surface, kept apart from the surface calls so that every
// outcome can be tested as a table: a pending window size and whether the surface is
// configured, what each acquisition outcome does, the policy for repeated validation
// failures, and the one re-configuration after a suboptimal frame. Instants come from the
// caller; nothing here touches the GPU.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/gpu/gpu.hpp"

namespace qm_render {

struct SurfaceSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const SurfaceSize&) const = default;
};

// Validation failures in a row that end the run: the fifth one fails.
inline constexpr std::uint32_t kAcquireFailuresTolerated = 4;

// "acquiring a surface texture failed validation 5 times in a row; see the qm_gpu error
// logged above"
std::string acquire_failure_text(std::uint32_t failures);

class SurfaceEdge {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SurfaceEdge(bool configured = false) : configured_(configured) {}

  // A resized message: kept for the next frame, replacing one kept before.
  void set_pending(SurfaceSize size) { pending_ = size; }

  // Before the acquisition: takes the pending size. `configure` is the size to configure the
  // surface with now (a non-zero size that differs from `current`, or any non-zero size while
  // unconfigured); `skip` is true when the surface is still not configured, and the frame
  // then ends as skipped.
  struct Prepared {
    std::optional<SurfaceSize> configure{};
    bool skip = false;
    bool operator==(const Prepared&) const = default;
  };
  Prepared prepare(SurfaceSize current);

  // What the frame does after asking for the surface's texture.
  struct Acquired {
    enum class Result : std::uint8_t { Go, Skip, Fail };
    Result result = Result::Go;
    bool configure_again = false;  // outdated or lost: configure with the current settings
    bool forget_end = false;       // no texture: the next recorded frame has no present interval
    // Log the validation failures: this many since the last report (this one included).
    std::optional<std::uint32_t> report{};
    std::string failure{};  // the run's error, with Fail
    bool operator==(const Acquired&) const = default;
  };
  Acquired acquired(qm_gpu::SurfaceStatus status, Clock::time_point now);

  // After the present: true once per suboptimal streak, when the surface is to be configured
  // again now.
  bool after_present();

  bool configured() const { return configured_; }
  bool reconfigure_after_present() const { return reconfigure_after_present_; }
  bool suboptimal_handled() const { return suboptimal_handled_; }
  std::uint32_t consecutive_failures() const { return consecutive_failures_; }
  std::uint32_t failures_since_report() const { return failures_since_report_; }

 private:
  std::optional<SurfaceSize> pending_{};
  bool configured_ = false;
  bool reconfigure_after_present_ = false;
  bool suboptimal_handled_ = false;
  std::uint32_t consecutive_failures_ = 0;
  std::uint32_t failures_since_report_ = 0;
  std::optional<Clock::time_point> last_report_{};
};

}  // namespace qm_render
