// The run clock: a wall-clock warm-up, then one fixed step of script time per frame.
#include <cmath>
#include <iostream>

#include "base/numeric.hpp"
#include "render/capture/script.hpp"

namespace qm_render::capture {

std::chrono::nanoseconds seconds_to_duration(float seconds) {
  if (!(seconds > 0)) {
    return std::chrono::nanoseconds(0);
  }
  // A float's 24-bit significand times 10^9 fits the 64-bit significand of long double, so
  // the product is exact and the rounding below is the only one (to nearest, ties to even).
  const long double nanos = std::nearbyint(static_cast<long double>(seconds) * 1e9L);
  return std::chrono::nanoseconds(qm::saturate_cast<std::int64_t>(nanos));
}

ScriptRun::ScriptRun(Script script, std::ostream* announce)
    : script_(std::move(script)),
      inputs_(script_.inputs, script_.timestep_hz),
      step_count_(step_of(Script::run_seconds(script_), script_.timestep_hz)),
      warmup_(seconds_to_duration(script_.warmup_seconds)),
      announce_(announce) {}

ScriptStep ScriptRun::step(Clock::time_point now) {
  const bool has_shots = !script_.shots.empty();
  if (!recording_) {
    if (!warmup_start_) {
      warmup_start_ = now;
    }
    const auto elapsed = now > *warmup_start_ ? now - *warmup_start_ : Clock::duration::zero();
    if (elapsed < warmup_) {
      return ScriptStep{
          .camera = has_shots ? std::nullopt : Keyframe::sample_path(script_.path, 0.0F),
          .step = 0,
          .time = 0,
          .recording = false,
          .last = false,
      };
    }
    recording_ = true;
    std::ostream& out = announce_ != nullptr ? *announce_ : std::cout;
    out << "qm-capture: recording started\n";
    out.flush();
  }
  const std::uint32_t n = next_step_;
  if (next_step_ < UINT32_MAX) {
    ++next_step_;
  }
  const float time = static_cast<float>(n) / static_cast<float>(script_.timestep_hz);
  return ScriptStep{
      .camera = has_shots ? std::nullopt : Keyframe::sample_path(script_.path, time),
      .step = n,
      .time = time,
      .recording = true,
      .last = std::uint64_t{n} + 1 >= step_count_,
  };
}

}  // namespace qm_render::capture
