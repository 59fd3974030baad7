/*
 * Tests the ambient particle simulation from the outside: the source record's layout and word
 * accessors, the per-kind draw counts, the rescan timer, the wind's displacement, the eased dust
 * tint and opacity, and how sources are picked into plume, spark and moth slots. Each test builds
 * a fresh `AmbientParticles` and drives it only through `update`, so any state seen comes from
 * earlier calls in that same test. Reference helpers recompute the wind in doubles from its
 * definition, and results are compared within 1e-9.
 */
#include "render/particles/ambient.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace qm_render::particles {
namespace {

using ambient::Candidate;
using ambient::pick_sources;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Every source shares region (3, 4), so identities differ only by index, which is what `ids`
// builds; the fixed height of 1.5 is why slot vectors carry 1.5 as their second value.
AmbientSource source(std::uint32_t kind, std::uint32_t index, float x, float z,
                     float strength = 6.0f) {
  AmbientSource s;
  s.set_kind(kind);
  s.set_strength(strength);
  s.set_rise(2.5f);
  s.set_spread(0.5f);
  s.set_phase_mask(15);
  s.region_x = 3;
  s.region_y = 4;
  s.index = index;
  s.position = {x, 1.5f, z};
  return s;
}

// A calm day at the scene's origin, particles low, a white dust look.
AmbientInput input(float clock, const std::vector<AmbientSource>& sources) {
  // All phase weights are 1, so any phase mask passes; level 1 draws drift, plume and sparks but
  // no moths, as the "low" count case shows.
  AmbientInput in;
  in.viewer_world = {1000.0, -2000.0};
  in.sources = sources;
  in.phase_weights.fill(1.0f);
  in.clock = clock;
  in.level = 1;
  in.dust_tint = std::array<std::uint8_t, 4>{255, 255, 255, 255};
  return in;
}

// The wind written out from its definition, for comparison.
std::array<double, 3> wind(double t, const std::array<double, 2>& viewer) {
  // The direction angle swings about 0.55 rad with an 83 s period; the gust stays in [0.35, 1]
  // because the inner term 0.5 + 0.5 sin lies in [0, 1]. Returned as gust, then the direction's
  // cosine and sine.
  const double pi2 = 2 * std::numbers::pi;
  const double a = 0.55 + 0.5 * std::sin(pi2 * t / 83);
  const double x = viewer[0], z = viewer[1];
  const double px = pi2 * ((z * std::sin(a) + x * std::cos(a)) - 3.6 * t) / 41;
  const double pz = pi2 * (z * std::cos(a) - x * std::sin(a)) / 67;
  const double gust = 0.35 + 0.65 * (0.5 + 0.5 * std::sin(px + 0.6 * std::sin(pz)));
  return {gust, std::cos(a), std::sin(a)};
}

// Sums quarter-second Euler steps at 1.1 times the gust over (max(t − 120, 0), t]: for t = 10 that
// is 40 samples from 0.25 to 10, for t = 305 the 480 samples in (185, 305].
std::array<double, 2> direct_sum(double t, const std::array<double, 2>& viewer) {
  std::array<double, 2> sum{};
  const double start = std::max(t - 120, 0.0);
  for (int k = 1; start + 0.25 * k <= t; ++k) {
    const auto w = wind(start + 0.25 * k, viewer);
    sum[0] += 1.1 * w[0] * 0.25 * w[1];
    sum[1] += 1.1 * w[0] * 0.25 * w[2];
  }
  return sum;
}

// One step using the wind at the new clock `t`, which is what a continued frame is expected to add
// to the previous displacement.
std::array<double, 2> step(std::array<double, 2> d, double t, double dt,
                           const std::array<double, 2>& viewer) {
  const auto w = wind(t, viewer);
  return {d[0] + 1.1 * w[0] * dt * w[1], d[1] + 1.1 * w[0] * dt * w[2]};
}

void expect_near(std::array<double, 2> got, std::array<double, 2> want) {
  EXPECT_NEAR(got[0], want[0], 1e-9);
  EXPECT_NEAR(got[1], want[1], 1e-9);
}

std::vector<AmbientIdentity> ids(std::initializer_list<std::uint32_t> indices) {
  std::vector<AmbientIdentity> out;
  for (const auto i : indices) out.push_back({3, 4, i});
  return out;
}

// Keeps the assignments' own order, so comparisons against `ids` also check slot order.
std::vector<AmbientIdentity> assigned(const AmbientParticles& p, Volume volume) {
  std::vector<AmbientIdentity> out;
  for (const auto& a : p.assignments()) {
    if (a.volume == volume) out.push_back(a.identity);
  }
  return out;
}

// ---- The source record ----

TEST(AmbientParticles, SourceRecordLayoutAndWords) {
  // Twelve 4-byte words (48 bytes), then region x, region y and index, then a 3-float position: 48
  // + 12 + 12 = 72.
  EXPECT_EQ(sizeof(AmbientSource), 72u);
  EXPECT_EQ(offsetof(AmbientSource, record), 0u);
  EXPECT_EQ(offsetof(AmbientSource, region_x), 48u);
  EXPECT_EQ(offsetof(AmbientSource, region_y), 52u);
  EXPECT_EQ(offsetof(AmbientSource, index), 56u);
  EXPECT_EQ(offsetof(AmbientSource, position), 60u);
  // The cooked record's words, as they come from the region.
  AmbientSource s;
  // Each word holds 100 plus its index, so each accessor's result names the word it reads: kind
  // word 3, phase mask word 7, disabled word 11; words 4 to 6 are then overwritten with float bit
  // patterns.
  for (std::uint32_t i = 0; i < 12; ++i) s.record.words[i] = 100 + i;
  s.record.words[4] = 0x40400000;  // 3.0f
  s.record.words[5] = 0x3F000000;  // 0.5f
  s.record.words[6] = 0xC0000000;  // -2.0f
  EXPECT_EQ(s.kind(), 103u);
  EXPECT_EQ(s.strength(), 3.0f);
  EXPECT_EQ(s.rise(), 0.5f);
  EXPECT_EQ(s.spread(), -2.0f);
  EXPECT_EQ(s.phase_mask(), 107u);
  EXPECT_EQ(s.disabled(), 111u);
  s.region_x = 7, s.region_y = 8, s.index = 9;
  EXPECT_EQ(s.identity(), (AmbientIdentity{7, 8, 9}));
}

// ---- Counts and the rescan timer ----

struct CountCase {
  std::string name;
  std::uint8_t level;
  float night;
  std::array<std::uint8_t, 4> tint;
  bool roofed, airless;
  std::array<std::uint32_t, 4> drawn;
};

// Level 1 draws half the drift and no moths, level 2 and above draws the full counts of each kind.
// Only the drift reacts to the night, the dust alpha, a roof or missing air: half night halves it,
// alpha 128 at level 1 gives 150, and alpha 0, a roof, no air or a NaN night remove it. A night
// below 0 acts as full day.
TEST(AmbientParticles, CountsFollowTheLevelAndTheDust) {
  const CountCase cases[] = {
      {"off", 0, 0, {255, 255, 255, 255}, false, false, {0, 0, 0, 0}},
      {"low", 1, 0, {255, 255, 255, 255}, false, false, {300, 192, 96, 0}},
      {"high", 2, 0, {255, 255, 255, 255}, false, false, {600, 384, 192, 96}},
      {"above_high", 9, 0, {255, 255, 255, 255}, false, false, {600, 384, 192, 96}},
      {"half_night", 2, 0.5f, {255, 255, 255, 255}, false, false, {300, 384, 192, 96}},
      {"half_alpha", 1, 0, {9, 9, 9, 128}, false, false, {150, 192, 96, 0}},
      {"no_alpha", 2, 0, {255, 255, 255, 0}, false, false, {0, 384, 192, 96}},
      {"roofed", 2, 0, {255, 255, 255, 255}, true, false, {0, 384, 192, 96}},
      {"airless", 1, 0, {255, 255, 255, 255}, false, true, {0, 192, 96, 0}},
      {"nan_night", 2, kNaN, {255, 255, 255, 255}, false, false, {0, 384, 192, 96}},
      {"night_beyond_day", 1, -3, {255, 255, 255, 255}, false, false, {300, 192, 96, 0}}};
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.name);
    AmbientParticles p;
    const std::vector<AmbientSource> none;
    AmbientInput in = input(50, none);
    in.level = c.level;
    in.night = c.night;
    in.dust_tint = c.tint;
    in.roofed = c.roofed;
    in.airless = c.airless;
    EXPECT_EQ(p.update(in).drawn, c.drawn);
  }
}

// Level 0 never starts the timer or picks; the first update at level 1 rescans at once. After
// that, the timer is the time since the last rescan and a pick happens once it reaches 0.25 s:
// 11.11 is 0.1 s on with no pick, 11.31 is 0.3 s on and resets it to 0.
TEST(AmbientParticles, LevelOffNeverRescansAndLevelOneRescansAtOnce) {
  const std::vector<AmbientSource> sources{source(1, 0, 3, 0)};
  AmbientParticles p;
  EXPECT_EQ(p.rescan_timer(), kInf);  // a new state
  EXPECT_EQ(p.picks(), 0u);
  AmbientInput in = input(10, sources);
  in.level = 0;
  for (const float t : {10.0f, 10.5f, 11.0f}) {
    in.clock = t;
    const AmbientFrame f = p.update(in);
    EXPECT_EQ(f.drawn, (std::array<std::uint32_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(p.rescan_timer(), kInf);
    EXPECT_TRUE(p.assignments().empty());
    EXPECT_EQ(p.picks(), 0u);
  }
  in.level = 1;
  in.clock = 11.01f;  // a continued frame with a tiny dt still rescans
  const AmbientFrame f = p.update(in);
  EXPECT_EQ(p.rescan_timer(), 0.0f);
  EXPECT_EQ(p.picks(), 1u);
  EXPECT_EQ(assigned(p, Volume::Plume), ids({0}));
  // Slot vector `a` is the source's position with 1 in w while the slot is filled.
  EXPECT_EQ(f.plume[0].a, (std::array<float, 4>{3, 1.5f, 0, 1}));
  // Then every 0.25 s of continued frames, and no sooner.
  in.clock = 11.11f;
  p.update(in);
  EXPECT_NEAR(p.rescan_timer(), 0.1f, 1e-5);
  EXPECT_EQ(p.picks(), 1u);
  in.clock = 11.31f;
  p.update(in);
  EXPECT_EQ(p.rescan_timer(), 0.0f);
  EXPECT_EQ(p.picks(), 2u);
}

// ---- The wind ----

TEST(AmbientParticles, WindRebuildsTheLastTwoMinutesAfterAPause) {
  // The first update at 10 s sums from the clock's start; 300 s sums its last 120 s; 305 s lies
  // more than a second after 300 s, so it rebuilds from 185 s rather than stepping. The bend is
  // gust times direction at the current clock.
  const std::vector<AmbientSource> none;
  const std::array<double, 2> viewer{1000.0, -2000.0};
  AmbientParticles p;
  // Less than 120 s since the clock started: from 0.25 s on.
  p.update(input(10, none));
  expect_near(p.displacement(), direct_sum(10, viewer));
  p.update(input(300, none));
  const auto before = p.displacement();
  expect_near(before, direct_sum(300, viewer));
  // A pause of 5 s: the sum over (185, 305] only, not 300's history plus more.
  const AmbientFrame f = p.update(input(305, none));
  expect_near(p.displacement(), direct_sum(305, viewer));
  EXPECT_FLOAT_EQ(f.displacement[0], static_cast<float>(direct_sum(305, viewer)[0]));
  EXPECT_FLOAT_EQ(f.displacement[1], static_cast<float>(direct_sum(305, viewer)[1]));
  const auto w = wind(305, viewer);
  EXPECT_FLOAT_EQ(f.bend[0], static_cast<float>(w[0] * w[1]));
  EXPECT_FLOAT_EQ(f.bend[1], static_cast<float>(w[0] * w[2]));
}

struct ClockCase {
  std::string name;
  float first, second;
  bool continues;
};

// A gap of up to 1 s inclusive, including 0, continues with one step; a longer gap or a backward
// step rebuilds from the direct sum.
TEST(AmbientParticles, WindContinuesWithinASecondElseRebuilds) {
  const ClockCase cases[] = {{"same", 200, 200, true},          {"quarter", 200, 200.25f, true},
                             {"one_second", 200, 201, true},    {"just_over", 200, 201.01f, false},
                             {"went_back", 200, 199.5f, false}, {"restart", 200, 0.5f, false}};
  for (const ClockCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<AmbientSource> none;
    const std::array<double, 2> viewer{1000.0, -2000.0};
    AmbientParticles p;
    p.update(input(c.first, none));
    const auto before = p.displacement();
    p.update(input(c.second, none));
    const double t = c.second;
    expect_near(p.displacement(),
                c.continues ? step(before, t, t - double{c.first}, viewer) : direct_sum(t, viewer));
    EXPECT_TRUE(p.clock_valid());
  }
}

// A clock that is not finite zeroes the displacement and the bend and marks the clock invalid, yet
// counts and slots are still produced. The next finite clock rebuilds even though 0.5 s after 100
// would otherwise count as continued.
TEST(AmbientParticles, ClocksThatAreNotFiniteGiveNoWind) {
  const std::vector<AmbientSource> sources{source(1, 0, 3, 0)};
  for (const float bad : {kNaN, kInf, -kInf}) {
    SCOPED_TRACE(bad);
    AmbientParticles p;
    p.update(input(100, sources));
    ASSERT_NE(p.displacement()[0], 0.0);
    const AmbientFrame f = p.update(input(bad, sources));
    EXPECT_EQ(f.displacement, (std::array<float, 2>{0, 0}));
    EXPECT_EQ(f.bend, (std::array<float, 2>{0, 0}));
    EXPECT_EQ(p.displacement(), (std::array<double, 2>{0, 0}));
    EXPECT_FALSE(p.clock_valid());
    EXPECT_EQ(f.drawn, (std::array<std::uint32_t, 4>{300, 192, 96, 0}));
    EXPECT_EQ(f.plume[0].a[3], 1.0f);
    // The next good clock rebuilds, even one that looks continued.
    p.update(input(100.5f, sources));
    EXPECT_TRUE(p.clock_valid());
    expect_near(p.displacement(), direct_sum(100.5, {1000.0, -2000.0}));
  }
}

TEST(AmbientParticles, HugeClocksStillReturn) {
  // Where s + 0.25 rounds back to s, a walk to t in quarter seconds would never end.
  const std::vector<AmbientSource> none;
  for (const float t : {1e16f, 1e30f, std::numeric_limits<float>::max()}) {
    SCOPED_TRACE(t);
    AmbientParticles p;
    p.update(input(t, none));
    const auto d = p.displacement();
    EXPECT_TRUE(std::isfinite(d[0]) && std::isfinite(d[1]));
    // Each of at most 480 steps moves at most 1.1 × 0.25 m, since the gust is at most 1 and the
    // direction is a unit vector.
    EXPECT_LE(std::hypot(d[0], d[1]), 1.1 * 120);
    EXPECT_TRUE(p.clock_valid());
  }
}

// ---- Smoothing ----

TEST(AmbientParticles, TintAndOpacityEaseOnContinuedFramesOnly) {
  const std::vector<AmbientSource> none;
  AmbientParticles p;
  AmbientInput in = input(20, none);
  in.dust_tint = std::array<std::uint8_t, 4>{0, 0, 0, 0};
  in.night = 1;
  p.update(in);  // a first frame sets
  EXPECT_EQ(p.dust_tint(), (std::array<float, 4>{0, 0, 0, 0}));
  EXPECT_EQ(p.dust_opacity(), 0.0f);

  in.clock = 20.5f;
  in.dust_tint = std::array<std::uint8_t, 4>{255, 128, 10, 51};
  in.night = 0;
  const AmbientFrame f = p.update(in);
  const float k = 1.0f - std::exp(-0.5f / 2.5f);
  EXPECT_NEAR(p.dust_tint()[0], 0.2f * k, 1e-6);
  EXPECT_NEAR(p.dust_tint()[1], 1.0f * k, 1e-6);
  EXPECT_NEAR(p.dust_tint()[2], 0.2158605f * k, 1e-6);     // sRGB 128
  EXPECT_NEAR(p.dust_tint()[3], 0.0030352698f * k, 1e-8);  // sRGB 10, on the straight part
  EXPECT_EQ(f.dust_tint,
            (std::array<float, 3>{p.dust_tint()[1], p.dust_tint()[2], p.dust_tint()[3]}));
  EXPECT_NEAR(p.dust_opacity(), 1.0f - std::exp(-0.5f), 1e-6);

  // No tint this frame: the stored one stays.
  in.clock = 20.75f;
  in.dust_tint.reset();
  const auto kept = p.dust_tint();
  p.update(in);
  EXPECT_EQ(p.dust_tint(), kept);

  // A jump takes the new values at once.
  in.clock = 25;
  in.dust_tint = std::array<std::uint8_t, 4>{255, 255, 255, 255};
  in.airless = true;
  p.update(in);
  EXPECT_EQ(p.dust_tint(), (std::array<float, 4>{1, 1, 1, 1}));
  EXPECT_EQ(p.dust_opacity(), 0.0f);
}

// ---- Picking sources ----

struct PickCase {
  std::string name;
  std::vector<Candidate> candidates;
  std::vector<AmbientIdentity> incumbents;
  std::size_t slots;
  std::vector<AmbientIdentity> chosen;
};

Candidate at(std::uint32_t index, double distance) { return {{3, 4, index}, distance}; }

// With a reach of 28 m, newcomers are picked up to 28 m inclusive and incumbents up to 31 m. The
// incumbent bonus also ranks: with one slot, an incumbent at 29 m beats a newcomer at 27 m. Ties
// keep candidate order, and NaN or infinite distances are never picked, not even for an incumbent.
TEST(AmbientParticles, PickKeepsTheNearestWithABonusForIncumbents) {
  const PickCase cases[] = {
      {"nearest_first", {at(0, 9), at(1, 2), at(2, 5)}, {}, 16, ids({1, 2, 0})},
      {"reach_inclusive", {at(0, 28), at(1, 28.01)}, {}, 16, ids({0})},
      {"29_m_newcomer", {at(0, 29)}, {}, 16, {}},
      {"29_m_incumbent", {at(0, 29)}, ids({0}), 16, ids({0})},
      {"31_m_incumbent", {at(0, 31)}, ids({0}), 16, ids({0})},
      {"past_31_m", {at(0, 31.01)}, ids({0}), 16, {}},
      {"bonus_counts", {at(0, 27), at(1, 29)}, ids({1}), 1, ids({1})},
      {"ties_keep_order", {at(5, 4), at(2, 4), at(9, 4)}, {}, 2, ids({5, 2})},
      {"nan_never", {at(0, kNaN), at(1, 1)}, ids({0}), 16, ids({1})},
      {"infinite_never", {at(0, kInf), at(1, 1)}, {}, 16, ids({1})},
      {"no_slots", {at(0, 1)}, {}, 0, {}}};
  for (const PickCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pick_sources(c.candidates, c.incumbents, c.slots, 28), c.chosen);
  }
}

// Each call advances the clock 0.25 s so every frame rescans: 29 m is too far for a new source,
// but once picked at 27.5 m it holds through 31 m and is dropped at 31.25 m.
TEST(AmbientParticles, PlumeSlotHoldsUpTo31Metres) {
  std::vector<AmbientSource> sources{source(1, 0, 29, 0)};
  AmbientParticles p;
  float t = 40;
  const auto at_distance = [&](float x) {
    sources[0].position[0] = x;
    t += 0.25f;  // every frame rescans
    return p.update(input(t, sources));
  };
  at_distance(29);
  EXPECT_TRUE(p.assignments().empty());
  at_distance(27.5f);
  EXPECT_EQ(assigned(p, Volume::Plume), ids({0}));
  EXPECT_EQ(at_distance(29).plume[0].a, (std::array<float, 4>{29, 1.5f, 0, 1}));
  EXPECT_EQ(assigned(p, Volume::Plume), ids({0}));
  at_distance(31);
  EXPECT_EQ(assigned(p, Volume::Plume), ids({0}));
  at_distance(31.25f);
  EXPECT_TRUE(p.assignments().empty());
}

// Since 7 and 20 share no factor, (i × 7) % 20 + 1 gives each distance from 1 to 20 exactly once;
// kinds cycle 1, 2, 7 and strengths alternate 3 and 12.
TEST(AmbientParticles, NearestSixteenShareThePlumeAndSparkSlots) {
  // 20 sources 1 to 20 m away, listed by identity but not by distance: smoke, sparks, steam.
  std::vector<AmbientSource> sources;
  const std::uint32_t kinds[] = {1, 2, 7};
  for (std::uint32_t i = 0; i < 20; ++i) {
    const float distance = static_cast<float>((i * 7) % 20 + 1);
    sources.push_back(source(kinds[i % 3], i, 0, -distance, i % 2 == 0 ? 3.0f : 12.0f));
  }
  AmbientParticles p;
  AmbientInput in = input(60, sources);
  in.level = 2;
  const AmbientFrame f = p.update(in);
  ASSERT_EQ(p.assignments().size(), 16u);
  // Indexed by whether the source is sparks, counting each volume's slots from 0 in distance
  // order.
  std::uint32_t next[2] = {0, 0};
  for (std::size_t n = 0; n < 16; ++n) {
    const AmbientAssignment& a = p.assignments()[n];
    const AmbientSource& s = sources[a.identity[2]];
    SCOPED_TRACE(a.identity[2]);
    EXPECT_EQ(-s.position[2], static_cast<float>(n + 1));  // nearest first
    const bool sparks = s.kind() == 2;
    EXPECT_EQ(a.volume, sparks ? Volume::Sparks : Volume::Plume);
    EXPECT_EQ(a.slot, next[sparks]++);
    const AmbientSlot& slot = sparks ? f.sparks[a.slot] : f.plume[a.slot];
    EXPECT_EQ(slot.a, (std::array<float, 4>{0, 1.5f, s.position[2], 1}));
    // Slot vector `b` is expected to hold a darkness of 1 for kind 1 only, a share of 0.5 for
    // strength 3 and 1 for strength 12, then the rise and spread the helper sets.
    const float darkness = s.kind() == 1 ? 1.0f : 0.0f;
    const float share = s.strength() == 3.0f ? 0.5f : 1.0f;
    EXPECT_EQ(slot.b, (std::array<float, 4>{darkness, share, 2.5f, 0.5f}));
  }
  EXPECT_EQ(next[0] + next[1], 16u);
  for (std::uint32_t i = next[0]; i < kPlumeSlots; ++i) EXPECT_EQ(f.plume[i], AmbientSlot{});
  for (std::uint32_t i = next[1]; i < kSparkSlots; ++i) EXPECT_EQ(f.sparks[i], AmbientSlot{});
}

struct MothCase {
  std::string name;
  std::uint8_t level;
  float night;
  std::uint32_t mask;
  std::uint32_t disabled;
  float distance;
  bool shown;
};

// Only phase weights 5 (0.75) and 6 (0.5) are non-zero: mask 5 shows, mask 6 with weight 0.5 does
// not, and mask 7 with weight 0 does not. Only the low four mask bits count, so 0xF5 acts as 5.
// Moths also need level 2, a night of at least 0.35, no disabled flag and a distance of at most 22
// m.
TEST(AmbientParticles, MothsOnlyAtHighLevelAtNightInTheirPhases) {
  const MothCase cases[] = {{"shown", 2, 0.35f, 5, 0, 10, true},
                            {"mask_high_bits_ignored", 2, 1, 0xF5, 0, 10, true},
                            {"low_level", 1, 1, 5, 0, 10, false},
                            {"dusk", 2, 0.34f, 5, 0, 10, false},
                            {"half_weight", 2, 1, 6, 0, 10, false},
                            {"phase_off", 2, 1, 7, 0, 10, false},
                            {"disabled", 2, 1, 5, 1, 10, false},
                            {"reach", 2, 1, 5, 0, 22, true},
                            {"beyond_reach", 2, 1, 5, 0, 22.5f, false}};
  for (const MothCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<AmbientSource> sources{source(3, 0, c.distance, 0)};
    sources[0].set_phase_mask(c.mask);
    sources[0].set_disabled(c.disabled);
    AmbientInput in = input(70, sources);
    in.level = c.level;
    in.night = c.night;
    in.phase_weights.fill(0);
    in.phase_weights[5] = 0.75f;
    in.phase_weights[6] = 0.5f;
    AmbientParticles p;
    const AmbientFrame f = p.update(in);
    EXPECT_EQ(assigned(p, Volume::Moths), c.shown ? ids({0}) : ids({}));
    EXPECT_EQ(f.moths[0].a[3], c.shown ? 1.0f : 0.0f);
    EXPECT_EQ(f.moths[0].b, (std::array<float, 4>{0, 0, 0, 0}));
    EXPECT_TRUE(assigned(p, Volume::Plume).empty());  // a moth source is never a plume
  }
}

// The expected opacity is 0 up to a night of 0.35, 0.4 at 0.5, and 0.8 from 0.65 on; a NaN night
// gives 0.
TEST(AmbientParticles, MothOpacityRisesWithTheNight) {
  const std::vector<AmbientSource> none;
  const std::pair<float, float> cases[] = {{0, 0},        {0.35f, 0}, {0.5f, 0.4f},
                                           {0.65f, 0.8f}, {1, 0.8f},  {kNaN, 0}};
  for (const auto& [night, opacity] : cases) {
    SCOPED_TRACE(night);
    AmbientParticles p;
    AmbientInput in = input(80, none);
    in.night = night;
    EXPECT_NEAR(p.update(in).moth_opacity, opacity, 1e-6);
  }
}

// The first update rescans at 90 s. At 90.1 s the timer is 0.1 s, so assignments stay, but slots
// follow the current list by identity: the moved plume is updated and the missing spark source's
// slot is empty. At 90.3 s, 0.3 s since the rescan, a new pick drops it.
TEST(AmbientParticles, SlotsFollowTheListBetweenRescans) {
  std::vector<AmbientSource> sources{source(1, 0, 4, 0), source(2, 1, 5, 0), source(3, 2, 6, 0)};
  AmbientParticles p;
  AmbientInput in = input(90, sources);
  in.level = 2;
  in.night = 1;
  AmbientFrame f = p.update(in);
  ASSERT_EQ(p.assignments().size(), 3u);
  // 0.1 s later, no rescan: the plume source has moved, the sparks' is gone.
  std::vector<AmbientSource> later{source(1, 0, 4, 2), source(3, 2, 6, 0)};
  in.sources = later;
  in.clock = 90.1f;
  f = p.update(in);
  EXPECT_EQ(p.assignments().size(), 3u);
  EXPECT_EQ(f.plume[0].a, (std::array<float, 4>{4, 1.5f, 2, 1}));
  EXPECT_EQ(f.sparks[0], AmbientSlot{});
  EXPECT_EQ(f.moths[0].a, (std::array<float, 4>{6, 1.5f, 0, 1}));
  // The next rescan lets it go.
  in.clock = 90.3f;
  p.update(in);
  EXPECT_TRUE(assigned(p, Volume::Sparks).empty());
}

// Sources with a NaN x, an infinite x or an infinite z are never picked. The fourth is within
// reach and is picked even though its NaN strength gives a NaN share.
TEST(AmbientParticles, BadSourcesAreNeverPicked) {
  std::vector<AmbientSource> sources{source(1, 0, kNaN, 0), source(2, 1, kInf, 0),
                                     source(4, 2, 1, -kInf), source(5, 3, 2, 0, kNaN)};
  AmbientParticles p;
  p.update(input(95, sources));
  // Only the last is within reach; its NaN strength gives a share that draws nothing.
  ASSERT_EQ(assigned(p, Volume::Plume), ids({3}));
  EXPECT_TRUE(std::isnan(p.assignments()[0].share));
}

}  // namespace
}  // namespace qm_render::particles
