// Ambient sources come from cooked regions and the clock from the frame: whatever the kinds,
// positions, strengths, clocks (NaN, infinities, huge, going back), levels, tints and night
// factors, every update must return with counts within the level table, slot numbers below
// 16, 16 and 24, at most that many assignments a volume, and every slot either off (all
// zero) or on at a listed source's position.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <span>
#include <vector>

#include "render/particles/ambient.hpp"

namespace {

using namespace qm_render::particles;

void check(bool ok) {
  if (!ok) std::abort();
}

float any_float(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: return std::bit_cast<float>(in.ConsumeIntegral<std::uint32_t>());
    case 1: return std::numeric_limits<float>::quiet_NaN();
    default: return in.ConsumeFloatingPointInRange(-40.0f, 40.0f);
  }
}

float any_clock(FuzzedDataProvider& in, float last) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0: return std::numeric_limits<float>::quiet_NaN();
    case 1: return in.ConsumeBool() ? kInf : -kInf;
    case 2: return in.ConsumeBool() ? 1e30f : 1e16f;
    case 3: return last - in.ConsumeFloatingPointInRange(0.0f, 200.0f);  // went back
    case 4: return std::bit_cast<float>(in.ConsumeIntegral<std::uint32_t>());
    default: return last + in.ConsumeFloatingPointInRange(0.0f, 1.5f);
  }
}

AmbientSource any_source(FuzzedDataProvider& in) {
  AmbientSource s;
  for (auto& word : s.record.words) word = in.ConsumeIntegral<std::uint32_t>();
  s.set_kind(in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint32_t>(0, 4)
                              : in.ConsumeIntegral<std::uint32_t>());
  s.set_strength(any_float(in));
  s.set_phase_mask(in.ConsumeIntegral<std::uint8_t>());
  s.set_disabled(in.ConsumeBool() ? 0 : in.ConsumeIntegral<std::uint32_t>());
  // Few distinct identities, so duplicates and near-misses in the search are common.
  s.region_x = in.ConsumeIntegralInRange<std::uint32_t>(0, 2);
  s.region_y = in.ConsumeIntegralInRange<std::uint32_t>(0, 2);
  s.index = in.ConsumeIntegralInRange<std::uint32_t>(0, 40);
  s.position = {any_float(in), any_float(in), any_float(in)};
  return s;
}

void check_volume(std::span<const AmbientSlot> slots, std::span<const AmbientSource> sources) {
  for (const AmbientSlot& slot : slots) {
    if (slot == AmbientSlot{}) continue;
    check(slot.a[3] == 1.0f);
    const bool listed = std::any_of(sources.begin(), sources.end(), [&](const AmbientSource& s) {
      return std::bit_cast<std::array<std::uint32_t, 3>>(s.position) ==
             std::bit_cast<std::array<std::uint32_t, 3>>(
                 std::array<float, 3>{slot.a[0], slot.a[1], slot.a[2]});
    });
    check(listed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  AmbientParticles particles;
  std::vector<AmbientSource> sources;
  float clock = 0;
  const int frames = in.ConsumeIntegralInRange(1, 8);
  for (int frame = 0; frame < frames; ++frame) {
    if (frame == 0 || in.ConsumeBool()) {
      sources.resize(in.ConsumeIntegralInRange<std::size_t>(0, 64));
      for (AmbientSource& s : sources) s = any_source(in);
      std::stable_sort(sources.begin(), sources.end(),
                       [](const auto& a, const auto& b) { return a.identity() < b.identity(); });
    }
    AmbientInput input;
    input.viewer_world = {in.ConsumeFloatingPoint<double>(), in.ConsumeFloatingPoint<double>()};
    input.sources = sources;
    for (float& w : input.phase_weights) w = any_float(in);
    clock = any_clock(in, clock);
    input.clock = clock;
    input.viewer = {any_float(in), any_float(in), any_float(in)};
    input.night = any_float(in);
    input.level = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint8_t>(0, 2)
                                   : in.ConsumeIntegral<std::uint8_t>();
    if (in.ConsumeBool()) {
      input.dust_tint = std::array<std::uint8_t, 4>{
          in.ConsumeIntegral<std::uint8_t>(), in.ConsumeIntegral<std::uint8_t>(),
          in.ConsumeIntegral<std::uint8_t>(), in.ConsumeIntegral<std::uint8_t>()};
    }
    input.roofed = in.ConsumeBool();
    input.airless = in.ConsumeBool();

    const AmbientFrame out = particles.update(input);

    const std::array<std::uint32_t, 4> most =
        input.level == 0   ? std::array<std::uint32_t, 4>{0, 0, 0, 0}
        : input.level == 1 ? std::array<std::uint32_t, 4>{300, 192, 96, 0}
                           : std::array<std::uint32_t, 4>{600, 384, 192, 96};
    for (std::size_t i = 0; i < 4; ++i) check(out.drawn[i] <= most[i]);
    for (std::size_t i = 1; i < 4; ++i) check(out.drawn[i] == most[i]);

    std::array<std::size_t, 3> assigned{};
    const std::array<std::size_t, 3> slots{kPlumeSlots, kSparkSlots, kMothSlots};
    for (const AmbientAssignment& a : particles.assignments()) {
      const auto v = static_cast<std::size_t>(a.volume);
      check(v < 3 && a.slot < slots[v]);
      ++assigned[v];
    }
    for (std::size_t v = 0; v < 3; ++v) check(assigned[v] <= slots[v]);
    check(assigned[0] + assigned[1] <= kPlumeSlots);  // the two share one pick
    check_volume(out.plume, sources);
    check_volume(out.sparks, sources);
    check_volume(out.moths, sources);
  }
  return 0;
}
