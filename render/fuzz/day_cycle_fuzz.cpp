// Any text must read as a day cycle whose keyframes span the day, or be refused with a
// message; a cycle that reads must sample at any hour without undefined behaviour (NaN and
// infinite values included).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "render/lights/lighting.hpp"
#include "render/lights/night_tuning.hpp"

namespace lighting = qm_render::lighting;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto tuning = qm_render::lights::parse_night_tuning(text);
  if (!tuning && tuning.error().empty()) std::abort();

  const auto cycle = lighting::parse_day_cycle(text);
  if (!cycle) {
    if (cycle.error().to_string().empty()) std::abort();
    return 0;
  }
  const auto& kf = cycle->keyframes;
  if (kf.size() < 2 || kf.front().at != 0.0 || kf.back().at != 1.0) std::abort();
  for (std::size_t i = 1; i < kf.size(); ++i) {
    if (kf[i - 1].at > kf[i].at) std::abort();
  }
  const double hours[] = {0.0, 0.1, 0.25, 0.5, 0.74, 0.999, 1.0, -1e-20, NAN};
  for (const double hour : hours) {
    for (const auto sky : {lighting::SkyKind::Atmospheric, lighting::SkyKind::Airless}) {
      const lighting::LightingInput input{.view_distance = 40.0f, .sky = sky};
      const lighting::DaySample s = lighting::sample_cycle(*cycle, input, hour, 0.6);
      (void)lighting::frame_lighting(s.look.grade, {0.5f, 0.5f, 1.0f}, 1.5f, 1.0f);
    }
  }
  return 0;
}
