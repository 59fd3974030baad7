#pragma once
// The ambient particles' CPU side: drifting dust carried by a slowly turning, gusting wind
// around the viewer, plumes of smoke or steam, bursts of sparks and moths circling lamps at
// night. Every sprite moves in the vertex shader from its seeded attributes and the render
// clock; here the wind is integrated, a few values are smoothed over time and, four times a
// second, the nearest sources are given the uniform's 16 plume, 16 spark and 24 moth slots.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "render/seams/world.hpp"

namespace qm_render::particles {

// One placed source of the resident world, as the world hands it over (see `RoofRecord`).
using AmbientSource = RoofRecord;
// (region x, region y, index in the region), compared as a triple.
using AmbientIdentity = std::array<std::uint32_t, 3>;

inline constexpr std::uint32_t kSmokeKind = 1;
inline constexpr std::uint32_t kSparksKind = 2;
inline constexpr std::uint32_t kMothsKind = 3;

inline constexpr std::size_t kPlumeSlots = 16;
inline constexpr std::size_t kSparkSlots = 16;
inline constexpr std::size_t kMothSlots = 24;

struct AmbientInput {
  std::array<double, 2> viewer_world{};  // the viewer's world position (x, z)
  // Sorted by identity (a duplicate identity finds either record).
  std::span<const AmbientSource> sources{};
  std::array<float, 16> phase_weights{};                   // by phase mask, for the current hour
  float clock = 0;                                         // render clock, seconds
  std::array<float, 3> viewer{};                           // the viewer in the scene frame
  float night = 0;                                         // 0 by day .. 1 by night
  std::uint8_t level = 0;                                  // 0 off, 1 low, 2 (or more) high
  std::optional<std::array<std::uint8_t, 4>> dust_tint{};  // sRGB r, g, b and alpha
  bool roofed = false;   // under a roof, or the fixed palette is on: no dust
  bool airless = false;  // the space's sky has no air: no dust
};

// A slot of the uniform: a = position and 1 when on (all zero when off); b = darkness, share,
// rise height and spread.
struct AmbientSlot {
  std::array<float, 4> a{};
  std::array<float, 4> b{};

  bool operator==(const AmbientSlot&) const = default;
};

struct AmbientFrame {
  std::array<AmbientSlot, kPlumeSlots> plume{};
  std::array<AmbientSlot, kSparkSlots> sparks{};
  std::array<AmbientSlot, kMothSlots> moths{};
  std::array<std::uint32_t, 4> drawn{};  // drift, plume, sparks, moths
  std::array<float, 2> displacement{};   // the wind's, metres along x and z
  std::array<float, 2> bend{};           // gust × direction, for the plumes and sparks
  std::array<float, 3> dust_tint{};      // linear
  float moth_opacity = 0;
};

enum class Volume : std::uint8_t { Plume = 0, Sparks = 1, Moths = 2 };

// A source that holds a slot from one rescan to the next.
struct AmbientAssignment {
  std::uint32_t slot = 0;  // counted from 0 in each volume
  float darkness = 0;      // 1 smoke, 0 steam and sparks
  float share = 0;         // the part of the slot's particles drawn
  float rise = 0;
  float spread = 0;
  AmbientIdentity identity{};
  Volume volume = Volume::Plume;

  bool operator==(const AmbientAssignment&) const = default;
};

namespace ambient {

struct Candidate {
  AmbientIdentity identity{};
  double distance = 0;  // horizontal, metres
};

// The sources that get the `slots` slots, nearest first. A candidate is kept within `reach`
// metres, an incumbent (it holds a slot now; `incumbents` is sorted) within reach + 3 m with its
// distance counting 3 m less; ties keep the candidates' order. A NaN distance is never kept.
std::vector<AmbientIdentity> pick_sources(std::span<const Candidate> candidates,
                                          std::span<const AmbientIdentity> incumbents,
                                          std::size_t slots, double reach);

}  // namespace ambient

// State kept across frames; one per particle pass.
class AmbientParticles {
 public:
  // Once per frame, before the particle uniform is written. Always returns: a clock that is
  // not finite gives no wind and leaves the clock invalid, so the next good clock rebuilds it.
  AmbientFrame update(const AmbientInput& input);

  const std::vector<AmbientAssignment>& assignments() const { return assignments_; }
  std::array<double, 2> displacement() const { return displacement_; }
  float rescan_timer() const { return rescan_timer_; }
  // How many times the sources have been picked for the slots. A frame's slots follow only
  // the picks and the sources' records, so while neither changes they stand.
  std::uint64_t picks() const { return picks_; }
  bool clock_valid() const { return clock_valid_; }
  // Alpha, then linear r, g, b.
  std::array<float, 4> dust_tint() const { return tint_; }
  float dust_opacity() const { return opacity_; }

 private:
  // Advances the wind to `t`; the seconds since the last update when the frame continues it.
  std::optional<double> step_wind(double t, const std::array<double, 2>& viewer_world);
  void rescan(const AmbientInput& input, bool high);

  std::vector<AmbientAssignment> assignments_{};
  bool clock_valid_ = false;
  double last_clock_ = 0;
  std::array<double, 2> displacement_{};
  std::array<float, 4> tint_{};  // no dust until the ground gives a look
  float opacity_ = 0;
  // Infinite for a new state, so the first update with particles on rescans at once.
  float rescan_timer_ = std::numeric_limits<float>::infinity();
  std::uint64_t picks_ = 0;

  // Scratch lists, kept to spare the rescans their allocations.
  std::vector<ambient::Candidate> plume_candidates_{};
  std::vector<ambient::Candidate> moth_candidates_{};
  std::vector<AmbientIdentity> incumbents_{};
};

}  // namespace qm_render::particles
