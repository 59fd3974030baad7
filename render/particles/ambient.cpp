#include "render/particles/ambient.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/assert.hpp"
#include "base/numeric.hpp"
#include "render/lights/lighting.hpp"
#include "render/math.hpp"

namespace qm_render::particles {
namespace {

using math::kTwoPi;
constexpr double kWindSpeed = 1.1;       // metres a second at full gust
constexpr double kTurnSeconds = 83;      // the wind's direction swings once in this time
constexpr double kRebuildSeconds = 120;  // the wind history a rebuild integrates
constexpr double kRebuildStep = 0.25;
constexpr std::int64_t kRebuildSteps = 480;  // kRebuildSeconds / kRebuildStep
constexpr double kLongestStep = 1;           // a longer gap rebuilds the wind
constexpr double kRescanSeconds = 0.25;
constexpr double kIncumbentBonus = 3;  // metres: keeps a slot from flickering at the edge
constexpr double kPlumeReach = 28;
constexpr double kMothReach = 22;
constexpr float kMothNight = 0.35f;

struct Wind {
  double gust = 0;
  std::array<double, 2> direction{};
};

// The wind at time `t`, given sin(2π t / 83), which sets its direction.
Wind wind_with(double t, double turn_sine, const std::array<double, 2>& viewer) {
  const double a = 0.55 + 0.5 * turn_sine;
  const double c = std::cos(a);
  const double s = std::sin(a);
  const double x = viewer[0];
  const double z = viewer[1];
  // Gust fronts roll downwind at 3.6 m/s, bands 41 m apart, wavering across the wind.
  const double px = kTwoPi * ((z * s + x * c) - 3.6 * t) / 41.0;
  const double pz = kTwoPi * (z * c - x * s) / 67.0;
  const double gust = 0.35 + 0.65 * (0.5 + 0.5 * std::sin(px + 0.6 * std::sin(pz)));
  return {gust, {c, s}};
}

Wind wind_at(double t, const std::array<double, 2>& viewer) {
  return wind_with(t, std::sin(kTwoPi * t / kTurnSeconds), viewer);
}

const AmbientSource* find_source(std::span<const AmbientSource> sources,
                                 const AmbientIdentity& identity) {
  const auto it = std::lower_bound(
      sources.begin(), sources.end(), identity,
      [](const AmbientSource& s, const AmbientIdentity& id) { return s.identity() < id; });
  if (it == sources.end() || it->identity() != identity) return nullptr;
  return &*it;
}

}  // namespace

namespace ambient {

std::vector<AmbientIdentity> pick_sources(std::span<const Candidate> candidates,
                                          std::span<const AmbientIdentity> incumbents,
                                          std::size_t slots, double reach) {
  QM_ASSERT(std::is_sorted(incumbents.begin(), incumbents.end()),
            "the {} incumbent identities must be sorted", incumbents.size());
  struct Kept {
    double distance;
    std::size_t order;
  };
  std::vector<Kept> kept;
  kept.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    const bool incumbent = std::binary_search(incumbents.begin(), incumbents.end(), c.identity);
    const double limit = incumbent ? reach + kIncumbentBonus : reach;
    if (!(c.distance <= limit)) continue;  // also drops a NaN distance
    kept.push_back({incumbent ? c.distance - kIncumbentBonus : c.distance, i});
  }
  // The candidates' order breaks ties, which makes the partial selection as stable as a
  // stable sort of the whole list, at the cost of a selection.
  const auto nearer = [](const Kept& a, const Kept& b) {
    return a.distance < b.distance || (a.distance == b.distance && a.order < b.order);
  };
  const std::size_t take = std::min(slots, kept.size());
  if (take < kept.size()) {
    std::nth_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(take), kept.end(),
                     nearer);
  }
  std::sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(take), nearer);
  std::vector<AmbientIdentity> chosen;
  chosen.reserve(take);
  for (std::size_t i = 0; i < take; ++i) chosen.push_back(candidates[kept[i].order].identity);
  return chosen;
}

}  // namespace ambient

std::optional<double> AmbientParticles::step_wind(double t,
                                                  const std::array<double, 2>& viewer_world) {
  if (!std::isfinite(t)) {
    // A pinned or corrupt clock: no wind, and the next finite clock rebuilds it.
    displacement_ = {0, 0};
    clock_valid_ = false;
    return std::nullopt;
  }
  if (clock_valid_) {
    const double dt = t - last_clock_;
    if (dt >= 0 && dt <= kLongestStep) {
      const Wind w = wind_at(t, viewer_world);
      displacement_[0] += kWindSpeed * w.gust * dt * w.direction[0];
      displacement_[1] += kWindSpeed * w.gust * dt * w.direction[1];
      last_clock_ = t;
      return dt;
    }
  }
  // A first frame, a clock that went back or a gap: integrate the last two minutes at once.
  // The steps are counted, not stepped to t, so a clock where s + 0.25 rounds to s still ends.
  const double start = std::max(t - kRebuildSeconds, 0.0);
  const std::int64_t steps =
      std::min(qm::floor_to<std::int64_t>((t - start) / kRebuildStep), kRebuildSteps);
  // The steps are evenly spaced, so the direction's slow swing turns by a fixed angle each
  // step: a rotation instead of a sine per step (the drift over 480 steps is ~1e-13).
  const double turn = kTwoPi * kRebuildStep / kTurnSeconds;
  const double cos_turn = std::cos(turn);
  const double sin_turn = std::sin(turn);
  double swing_sin = std::sin(kTwoPi * start / kTurnSeconds);
  double swing_cos = std::cos(kTwoPi * start / kTurnSeconds);
  std::array<double, 2> sum{};
  for (std::int64_t k = 1; k <= steps; ++k) {
    const double next_sin = swing_sin * cos_turn + swing_cos * sin_turn;
    swing_cos = swing_cos * cos_turn - swing_sin * sin_turn;
    swing_sin = next_sin;
    const Wind w =
        wind_with(start + kRebuildStep * static_cast<double>(k), swing_sin, viewer_world);
    sum[0] += kWindSpeed * w.gust * kRebuildStep * w.direction[0];
    sum[1] += kWindSpeed * w.gust * kRebuildStep * w.direction[1];
  }
  displacement_ = sum;
  clock_valid_ = true;
  last_clock_ = t;
  return std::nullopt;
}

void AmbientParticles::rescan(const AmbientInput& input, bool high) {
  const bool moths_out = input.night >= kMothNight && high;
  const double vx = input.viewer[0];
  const double vz = input.viewer[2];
  plume_candidates_.clear();
  moth_candidates_.clear();
  for (const AmbientSource& source : input.sources) {
    const double dx = static_cast<double>(source.position[0]) - vx;
    const double dz = static_cast<double>(source.position[2]) - vz;
    const ambient::Candidate candidate{source.identity(), std::sqrt(dx * dx + dz * dz)};
    if (source.kind() != kMothsKind) {
      plume_candidates_.push_back(candidate);
    } else if (moths_out && input.phase_weights[source.phase_mask() & 15u] > 0.5f &&
               source.disabled() == 0) {
      moth_candidates_.push_back(candidate);
    }
  }

  incumbents_.clear();
  for (const AmbientAssignment& a : assignments_) incumbents_.push_back(a.identity);
  std::sort(incumbents_.begin(), incumbents_.end());
  const auto plumes =
      ambient::pick_sources(plume_candidates_, incumbents_, kPlumeSlots, kPlumeReach);
  const auto moths = ambient::pick_sources(moth_candidates_, incumbents_, kMothSlots, kMothReach);

  assignments_.clear();
  std::uint32_t plume_slot = 0;
  std::uint32_t spark_slot = 0;
  for (const AmbientIdentity& identity : plumes) {
    const AmbientSource* source = find_source(input.sources, identity);
    QM_ASSERT(source != nullptr, "picked source ({}, {}, {}) is not in the list", identity[0],
              identity[1], identity[2]);
    AmbientAssignment a{.share = std::min(source->strength() / 6.0f, 1.0f),
                        .rise = source->rise(),
                        .spread = source->spread(),
                        .identity = identity};
    if (source->kind() == kSparksKind) {
      a.volume = Volume::Sparks;
      a.slot = spark_slot++;
    } else {
      a.volume = Volume::Plume;
      a.darkness = source->kind() == kSmokeKind ? 1.0f : 0.0f;
      a.slot = plume_slot++;
    }
    assignments_.push_back(a);
  }
  std::uint32_t moth_slot = 0;
  for (const AmbientIdentity& identity : moths) {
    assignments_.push_back({.slot = moth_slot++, .identity = identity, .volume = Volume::Moths});
  }
}

AmbientFrame AmbientParticles::update(const AmbientInput& input) {
  const double t = input.clock;
  const std::optional<double> continued = step_wind(t, input.viewer_world);

  if (input.dust_tint) {
    const auto& c = *input.dust_tint;
    const std::array<float, 4> target{static_cast<float>(c[3]) / 255.0f, lighting::linear(c[0]),
                                      lighting::linear(c[1]), lighting::linear(c[2])};
    if (continued) {
      const float k = static_cast<float>(1.0 - std::exp(-*continued / 2.5));
      for (std::size_t i = 0; i < 4; ++i) tint_[i] += (target[i] - tint_[i]) * k;
    } else {
      tint_ = target;
    }
  }
  const float opacity_target = input.roofed || input.airless ? 0.0f : 1.0f - input.night;
  if (continued) {
    opacity_ += (opacity_target - opacity_) * static_cast<float>(1.0 - std::exp(-*continued));
  } else {
    opacity_ = opacity_target;
  }

  const bool high = input.level >= 2;
  if (input.level == 0) {
    rescan_timer_ = std::numeric_limits<float>::infinity();
  } else {
    rescan_timer_ += static_cast<float>(continued.value_or(kRescanSeconds));
    if (rescan_timer_ >= kRescanSeconds) {
      rescan(input, high);
      rescan_timer_ = 0;
      ++picks_;
    }
  }

  AmbientFrame frame;
  for (const AmbientAssignment& a : assignments_) {
    const AmbientSource* source = find_source(input.sources, a.identity);
    if (source == nullptr) continue;  // gone since the rescan: its slot stays off
    AmbientSlot* slot = nullptr;
    switch (a.volume) {
      case Volume::Plume: slot = &frame.plume[a.slot]; break;
      case Volume::Sparks: slot = &frame.sparks[a.slot]; break;
      case Volume::Moths: slot = &frame.moths[a.slot]; break;
    }
    slot->a = {source->position[0], source->position[1], source->position[2], 1.0f};
    slot->b = {a.darkness, a.share, a.rise, a.spread};
  }

  if (input.level != 0) {
    const float dust = std::clamp(opacity_ * tint_[0], 0.0f, 1.0f);  // a NaN stays NaN: 0 below
    frame.drawn =
        high
            ? std::array<std::uint32_t, 4>{qm::floor_to<std::uint32_t>(dust * 600.0f), 384, 192, 96}
            : std::array<std::uint32_t, 4>{qm::floor_to<std::uint32_t>(dust * 300.0f), 192, 96, 0};
  }
  frame.displacement = {static_cast<float>(displacement_[0]), static_cast<float>(displacement_[1])};
  if (std::isfinite(t)) {
    const Wind w = wind_at(t, input.viewer_world);
    frame.bend = {static_cast<float>(w.gust * w.direction[0]),
                  static_cast<float>(w.gust * w.direction[1])};
  }
  frame.dust_tint = {tint_[1], tint_[2], tint_[3]};
  // fmax and fmin take a NaN night to 0 where clamp would pass it on to the shader.
  const double s = std::fmin(std::fmax((static_cast<double>(input.night) - 0.35) / 0.3, 0.0), 1.0);
  frame.moth_opacity = static_cast<float>(0.8 * s * s * (3.0 - 2.0 * s));
  return frame;
}

}  // namespace qm_render::particles
