// The particle pass's CPU side: the instance records, the day schedule and night factor, the
// simulation's input built from the world's answers, and the uniform's bytes (also against
// the WGSL struct the programs read).

#include "render/particles/particles_cpu.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "render/frame_math.hpp"
#include "render/lights/mulberry32.hpp"
#include "render/scene/tests/layout_check.hpp"

namespace qm_render::particles {
namespace {

using ::testing::ElementsAre;

// ---- Instances ----

// The generator written out from its definition: the first draw from `seed`.
double first_draw(std::uint32_t seed) {
  // The state is unsigned 32-bit, so the addition and the multiplications below wrap modulo 2^32
  // rather than overflow.
  std::uint32_t state = seed + 0x6D2B79F5U;
  std::uint32_t t = state;
  t = (t ^ (t >> 15U)) * (t | 1U);
  t ^= t + (t ^ (t >> 7U)) * (t | 61U);
  // Dividing the final 32-bit word by 2^32 puts the draw in [0, 1). Only the first step of the
  // generator is written out here, so it matches a record's first value alone.
  return static_cast<double>(t ^ (t >> 14U)) / 4294967296.0;
}

// Checks that each kind reseeds the generator at its first record rather than continuing from the
// kind before it.
TEST(ParticleInstances, EachKindStartsWithTheFirstDrawOfItsSeed) {
  const std::vector<ParticleInstance> records = instances();
  ASSERT_EQ(records.size(), kInstanceCount);
  // Record 0 is the first drift record. Its seed is written out as 240 here, so a change to the
  // drift kind's seed breaks this line as well as the loop.
  EXPECT_EQ(records[0].offset[0], static_cast<float>(first_draw(240)));
  for (const ParticleKind& kind : kKinds) {
    EXPECT_EQ(records[kind.first].offset[0], static_cast<float>(first_draw(kind.seed)))
        << kind.label;
  }
}

// Pins the four kinds' names, entry points, seeds and abutting ranges, and checks that every
// record's index restarts at zero within its kind.
TEST(ParticleInstances, KindsTakeTheirRangesAndCountTheirIndicesFromZero) {
  struct Range {
    std::string_view label, entry;
    std::uint32_t first, end, seed;
  };
  // The ranges abut: drift has 600 records, plume 984 - 600 = 384, sparks 1176 - 984 = 192 and
  // moths 1272 - 1176 = 96. The seeds run 240 to 243 in the same order.
  constexpr std::array<Range, 4> kWant = {{{"drift", "vs_drift", 0, 600, 240},
                                           {"plume", "vs_plume", 600, 984, 241},
                                           {"sparks", "vs_sparks", 984, 1176, 242},
                                           {"moths", "vs_moths", 1176, 1272, 243}}};
  const std::vector<ParticleInstance> records = instances();
  for (std::size_t k = 0; k < kKinds.size(); ++k) {
    const ParticleKind& kind = kKinds[k];
    const Range& want = kWant[k];
    EXPECT_EQ(kind.label, want.label);
    EXPECT_EQ(kind.vertex_entry, want.entry);
    EXPECT_EQ(kind.first, want.first) << want.label;
    // Checking first + count against the end also ties each kind's count to the next kind's start,
    // so gaps or overlaps between ranges fail here.
    EXPECT_EQ(kind.first + kind.count, want.end) << want.label;
    EXPECT_EQ(kind.seed, want.seed) << want.label;
    for (std::uint32_t i = want.first; i < want.end; ++i) {
      // For example, record 600 must carry index 0 and record 983 index 383. These small integers
      // are exact in a float, so an exact comparison holds.
      ASSERT_EQ(records[i].index, static_cast<float>(i - want.first)) << want.label << " " << i;
    }
  }
  // Seven draws a record, each in [0, 1).
  for (const ParticleInstance& p : records) {
    // The bound is checked after the conversion to float, which is the value the records actually
    // hold.
    for (float v : p.offset) ASSERT_TRUE(v >= 0.0F && v < 1.0F);
    for (float v : p.look) ASSERT_TRUE(v >= 0.0F && v < 1.0F);
  }
  // The second record goes on from the first's state: its offset.x is the eighth draw.
  std::uint32_t state = 240;
  // The first record uses seven draws from seed 240, so seven calls leave `state` where the second
  // record begins. `lights::mulberry32` advances `state` in place.
  for (int i = 0; i < 7; ++i) lights::mulberry32(state);
  // The eighth call's result is compared after the same float conversion the records get.
  EXPECT_EQ(records[1].offset[0], static_cast<float>(lights::mulberry32(state)));
}

// ---- The day ----

TEST(ParticleSchedule, WeightsFollowTheSelectedSegments) {
  // The mask bits used below are 1 for dawn, 2 for day, 4 for dusk and 8 for night. With
  // half-width 1/24, the weight is 0 at an edge minus 1/24, 0.5 at the edge itself and 1 at the
  // edge plus 1/24.
  constexpr double kWidth = 1.0 / 12.0;  // half-width 1/24 round each edge
  struct Case {
    const char* name;
    std::uint32_t mask;
    double hour;
    float want;
  };
  const Case cases[] = {
      {"day at noon", 2, 0.5, 1.0F},
      {"day at midnight", 2, 0.0, 0.0F},
      {"day at sunrise", 2, 0.25, 0.0F},
      {"day at its first edge", 2, 0.25 + 1.0 / 24.0, 0.5F},
      {"day at its last edge", 2, 0.75 - 1.0 / 24.0, 0.5F},
      {"dawn at sunrise", 1, 0.25, 1.0F},
      {"dusk at noon", 4, 0.5, 0.0F},
      // Night and dawn make one run through midnight: from the night's first edge to the
      // dawn's last one on the next day.
      {"night and dawn at midnight", 9, 0.0, 1.0F},
      {"night and dawn at sunrise", 9, 0.25, 1.0F},
      {"night and dawn at noon", 9, 0.5, 0.0F},
      {"night and dawn at the night's first edge", 9, 0.75 + 1.0 / 24.0, 0.5F},
      {"night and dawn at the dawn's last edge", 9, 0.25 + 1.0 / 24.0, 0.5F},
      {"night alone just before midnight", 8, 0.99, 1.0F},
      {"night alone just after midnight", 8, 0.01, 1.0F},
  };
  // Day's first edge sits at 0.25 + 1/24. At sunrise (0.25) the day weight is therefore still 0,
  // and it reaches 1 only at 0.25 + 1/12.
  for (const Case& c : cases) {
    EXPECT_NEAR(schedule_weight(c.hour, 0.5, kWidth, c.mask), c.want, 1e-6) << c.name;
  }
  // The hours step by 1/40 over the whole day, endpoints included, so the wrap at midnight is
  // covered from both sides.
  for (int i = 0; i <= 40; ++i) {
    const double hour = i / 40.0;
    EXPECT_EQ(schedule_weight(hour, 0.5, kWidth, 0), 0.0F) << hour;
    // With all four bits set the weight is exactly 1 at every hour, so adjacent segments' ramps
    // must meet with no dip between them.
    EXPECT_EQ(schedule_weight(hour, 0.5, kWidth, 15), 1.0F) << hour;
    // Bit 16 lies above the four segments and must be ignored, so mask 18 behaves like mask 2.
    EXPECT_EQ(schedule_weight(hour, 0.5, kWidth, 16 | 2), schedule_weight(hour, 0.5, kWidth, 2))
        << "only the low four bits count, at " << hour;
  }
}

// Checks that the 16-entry table holds the weight for every mask. This lets any combination of
// segments be found by indexing with its bits.
TEST(ParticleSchedule, TheTableRampsOverFiveMinutesOfTheDay) {
  // Hour 0.26 sits just past sunrise, inside the day's first ramp, so the entries for the
  // different masks differ from one another.
  const double hour = 0.25 + 1.0 / 100.0;
  // A 60-minute day: ramps 1/12 wide.
  const std::array<float, 16> table = schedule(hour, 0.4, 60.0);
  for (std::uint32_t m = 0; m < 16; ++m) {
    EXPECT_EQ(table[m], schedule_weight(hour, 0.4, 5.0 / 60.0, m)) << m;
  }
  // A day under a minute counts as one: ramps 5 wide, clamped to the least ramp of the rule.
  EXPECT_EQ(schedule(hour, 0.4, 0.25)[2], schedule_weight(hour, 0.4, 5.0, 2));
}

// `day_terms` must agree with the three separate helpers. `day_length` 40 is read as a 40-minute
// day for the schedule.
TEST(ParticleSchedule, TheDaysTermsComeFromTheHourAndTheLightingInput) {
  lighting::LightingInput in;
  in.day_length = 40;
  in.sky = lighting::SkyKind::Airless;
  const DayTerms terms = day_terms(in, 0.3, 0.6);
  EXPECT_EQ(terms.schedule, schedule(0.3, 0.6, 40.0));
  EXPECT_EQ(terms.night, night_factor(in, 0.3, 0.6));
  EXPECT_EQ(terms.key_light, lighting::key_light_colour(in, 0.3, 0.6));
  in.fixed_palette = true;
  // A fixed palette forces the night factor to 0 but leaves the key light to `key_light_colour`.
  EXPECT_EQ(day_terms(in, 0.3, 0.6).night, 0.0F);
  EXPECT_EQ(day_terms(in, 0.3, 0.6).key_light, lighting::key_light_colour(in, 0.3, 0.6));
}

TEST(ParticleNight, TheFactorFollowsTheSunUnlessThePaletteIsFixed) {
  lighting::LightingInput day;
  // With a default `LightingInput`, hour 0 is full night (1) and hour 0.5 full day (0). In
  // between, the factor is `frame::night_weight` narrowed to float.
  EXPECT_FLOAT_EQ(night_factor(day, 0.0, 0.5), 1.0F);
  EXPECT_FLOAT_EQ(night_factor(day, 0.5, 0.5), 0.0F);
  EXPECT_FLOAT_EQ(night_factor(day, 0.3, 0.5), static_cast<float>(frame::night_weight(0.3, 0.5)));
  lighting::LightingInput fixed;
  fixed.fixed_palette = true;
  EXPECT_EQ(night_factor(fixed, 0.0, 0.5), 0.0F);
}

// ---- The simulation's input ----

AmbientSource keyed_source(std::uint32_t x, std::uint32_t y, std::uint32_t index,
                           std::uint32_t kind) {
  // The region coordinates and the index form the source's identity, which is the sort key. The
  // kind serves only as a tag, to see where each source ends up.
  AmbientSource s;
  s.region_x = x;
  s.region_y = y;
  s.index = index;
  s.set_kind(kind);
  return s;
}

TEST(ParticleAmbientInput, SourcesSortByTheirKeysAndEqualKeysKeepTheirOrder) {
  // Keys are (x, y, index). Two pairs share a key: kinds 11 and 15 share (0, 5, 0), and kinds 10
  // and 12 share (1, 0, 2).
  std::vector<AmbientSource> sources = {keyed_source(1, 0, 2, 10), keyed_source(0, 5, 0, 11),
                                        keyed_source(1, 0, 2, 12), keyed_source(0, 0, 9, 13),
                                        keyed_source(1, 0, 1, 14), keyed_source(0, 5, 0, 15)};
  sort_sources(sources);
  std::vector<std::uint32_t> kinds;
  for (const AmbientSource& s : sources) kinds.push_back(s.kind());
  // The order shows that x is compared first, then y, then index: (0,0,9) < (0,5,0) < (1,0,1) <
  // (1,0,2). Tied sources keep their input order, 11 before 15 and 10 before 12.
  EXPECT_THAT(kinds, ElementsAre(13, 11, 15, 14, 10, 12));

  // Longer lists with many equal keys, against a stable sort's order.
  for (const std::uint32_t n : {0U, 1U, 19U, 20U, 21U, 64U}) {
    std::vector<AmbientSource> many;
    // The seed depends on `n`, so each size gets a different list.
    std::uint32_t state = 7 + n;
    for (std::uint32_t i = 0; i < n; ++i) {
      // A draw in [0, 1) times `span`, truncated, gives an integer in [0, span). With 3 * 2 * 4 =
      // 24 possible keys, the 64-source list must repeat keys.
      const auto pick = [&state](double span) {
        return static_cast<std::uint32_t>(lights::mulberry32(state) * span);
      };
      many.push_back(keyed_source(pick(3), pick(2), pick(4), i));  // many equal keys
    }
    std::vector<AmbientSource> want = many;
    // `std::stable_sort` on the identity is the reference order; the kind `i` records each
    // source's input position.
    std::stable_sort(want.begin(), want.end(), [](const AmbientSource& a, const AmbientSource& b) {
      return a.identity() < b.identity();
    });
    sort_sources(many);
    ASSERT_EQ(many.size(), want.size());
    for (std::size_t i = 0; i < many.size(); ++i) {
      EXPECT_EQ(many[i].identity(), want[i].identity()) << n << " " << i;
      // The kinds are compared as well as the identities, because identities alone cannot tell
      // tied sources apart.
      EXPECT_EQ(many[i].kind(), want[i].kind()) << n << " " << i;
    }
  }
}

// Each frame's list sorted by a sorter that keeps its order from frame to frame, against a
// stable sort of the list alone: the world hands over lists that keep, shuffle, grow, shrink
// and reverse their order, with equal identities swapping places between frames.
TEST(ParticleAmbientInput, AKeptOrderSortsEachFrameAsAStableSortWould) {
  // Each row is (x, y, index, kind).
  const auto list = [](std::initializer_list<std::array<std::uint32_t, 4>> rows) {
    std::vector<AmbientSource> out;
    for (const auto& r : rows) out.push_back(keyed_source(r[0], r[1], r[2], r[3]));
    return out;
  };
  // Expected orders for the first three frames, by kind: 2, 3, 1; then 4, 5, 6; then 7, 9, 8. In
  // the third frame the tied pair must follow its new input order, not the order it had in the
  // previous frame.
  std::vector<std::vector<AmbientSource>> frames = {
      // Equal identities (0, 0, 1) behind an unequal one; then the same identities handed
      // over with the equal pair first and swapped: the kept order must not keep their places.
      list({{0, 0, 2, 1}, {0, 0, 1, 2}, {0, 0, 1, 3}}),
      list({{0, 0, 1, 4}, {0, 0, 1, 5}, {0, 0, 2, 6}}),
      list({{0, 0, 1, 7}, {0, 0, 2, 8}, {0, 0, 1, 9}}),
      list({}),
      list({{1, 0, 0, 10}}),
  };
  // Twenty in a fixed shuffle, again, with one moved, one added, one gone, then reversed.
  std::vector<AmbientSource> twenty;
  for (std::uint32_t i = 0; i < 20; ++i) {
    // Since 13 and 20 share no factor, i * 13 % 20 gives each of the twenty a different index, so
    // their identities are all distinct. For example, i = 2 gives (2, 2, 6).
    twenty.push_back(keyed_source((i * 7) % 3, (i * 5) % 4, (i * 13) % 20, 100 + i));
  }
  frames.push_back(twenty);
  frames.push_back(twenty);
  // Rotating [3, 15) left by one moves the element at place 3 to place 14 and shifts the ones
  // between up by one.
  std::rotate(twenty.begin() + 3, twenty.begin() + 4, twenty.begin() + 15);
  frames.push_back(twenty);
  twenty.insert(twenty.begin() + 5, keyed_source(1, 1, 1, 200));
  frames.push_back(twenty);
  // After the insertion above, this removes whatever stands at place 9, so the list is back to
  // twenty with a different member.
  twenty.erase(twenty.begin() + 9);
  frames.push_back(twenty);
  std::reverse(twenty.begin(), twenty.end());
  frames.push_back(twenty);
  // Many, with many equal identities, then the same reversed: past the insertion's budget.
  std::vector<AmbientSource> many;
  std::uint32_t state = 99;
  for (std::uint32_t i = 0; i < 64; ++i) {
    // Same construction as in the previous test: 64 sources over at most 24 keys, with kinds from
    // 300 up to mark input order.
    const auto pick = [&state](double span) {
      return static_cast<std::uint32_t>(lights::mulberry32(state) * span);
    };
    many.push_back(keyed_source(pick(3), pick(2), pick(4), 300 + i));
  }
  frames.push_back(many);
  std::reverse(many.begin(), many.end());
  frames.push_back(many);

  // One `SourceOrder` serves every frame, so whatever it keeps from one frame must never change
  // the result for the next frame.
  SourceOrder order;
  std::vector<AmbientSource> sorted = list({{9, 9, 9, 999}});  // refilled, not added to
  // Frames run in order: the kept order meets a list that grows, shrinks, empties and reverses.
  for (std::size_t f = 0; f < frames.size(); ++f) {
    std::vector<AmbientSource> want = frames[f];
    std::stable_sort(want.begin(), want.end(), [](const AmbientSource& a, const AmbientSource& b) {
      return a.identity() < b.identity();
    });
    order.sort(frames[f], sorted);
    // The sentinel record placed in `sorted` must be gone, so the output size equals the frame's
    // size exactly.
    ASSERT_EQ(sorted.size(), want.size()) << f;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(sorted[i].kind(), want[i].kind()) << "frame " << f << " place " << i;
      // This compares the whole record byte for byte, not only the kind, so every field must come
      // through the sort unchanged.
      EXPECT_EQ(std::memcmp(&sorted[i], &want[i], sizeof(AmbientSource)), 0) << f << " " << i;
    }
  }
}

TEST(ParticleAmbientInput, TheWorldsAnswersBecomeTheInput) {
  // The lowest byte comes first: 0x80402010 gives 0x10, 0x20, 0x40, 0x80.
  EXPECT_THAT(tint_bytes(0x80402010U), ElementsAre(0x10, 0x20, 0x40, 0x80));
  EXPECT_THAT(tint_bytes(0xFF000001U), ElementsAre(0x01, 0x00, 0x00, 0xFF));

  struct Case {
    const char* name;
    std::optional<std::uint32_t> word;
    std::uint8_t roof;
    bool fixed_palette;
    lighting::SkyKind sky;
    std::optional<std::array<std::uint8_t, 4>> tint;
    bool roofed;
    bool airless;
  };
  using Tint = std::array<std::uint8_t, 4>;
  // Any roof byte below 255, or a fixed palette, makes the viewer roofed. An airless sky sets only
  // `airless`. With no unit word there is no tint; otherwise the tint is the word's four bytes.
  const Case cases[] = {
      {"open sky, no roof", 0x80402010U, 255, false, lighting::SkyKind::Atmospheric,
       Tint{0x10, 0x20, 0x40, 0x80}, false, false},
      {"off the resident regions", std::nullopt, 255, false, lighting::SkyKind::Atmospheric,
       std::nullopt, false, false},
      {"under roof 0", 7U, 0, false, lighting::SkyKind::Atmospheric, Tint{7, 0, 0, 0}, true, false},
      {"under roof 254", 7U, 254, false, lighting::SkyKind::Atmospheric, Tint{7, 0, 0, 0}, true,
       false},
      {"fixed palette", 7U, 255, true, lighting::SkyKind::Atmospheric, Tint{7, 0, 0, 0}, true,
       false},
      {"airless sky", 7U, 255, false, lighting::SkyKind::Airless, Tint{7, 0, 0, 0}, false, true},
  };
  const std::vector<AmbientSource> sources = {keyed_source(0, 0, 1, 1), keyed_source(0, 0, 2, 2)};
  for (const Case& c : cases) {
    lighting::LightingInput lighting;
    lighting.fixed_palette = c.fixed_palette;
    lighting.sky = c.sky;
    lighting.day_length = 30;
    // The same day terms feed every case, so `night` and `phase_weights` can be checked as copied
    // from them.
    const DayTerms day = day_terms(lighting, 0.1, 0.5);
    const AmbientInput in = ambient_input({.viewer_world = {12.5, -7.25},
                                           .viewer = {1, 2, 3},
                                           .clock = 42.5,
                                           .day = day,
                                           .lighting = lighting,
                                           .level = 1,
                                           .unit_word = c.word,
                                           .roof_byte = c.roof},
                                          sources);
    EXPECT_EQ(in.dust_tint, c.tint) << c.name;
    EXPECT_EQ(in.roofed, c.roofed) << c.name;
    EXPECT_EQ(in.airless, c.airless) << c.name;
    EXPECT_EQ(in.viewer_world, (std::array<double, 2>{12.5, -7.25})) << c.name;
    EXPECT_EQ(in.viewer, (std::array<float, 3>{1, 2, 3})) << c.name;
    // 42.5 is exact in both double and float, so narrowing the clock can be checked with an exact
    // comparison.
    EXPECT_EQ(in.clock, 42.5F) << c.name;
    EXPECT_EQ(in.level, 1) << c.name;
    // Equal data pointers show the input views the caller's vector rather than copying it.
    // `sources` must therefore outlive `in`.
    EXPECT_EQ(in.sources.data(), sources.data()) << c.name;
    EXPECT_EQ(in.sources.size(), 2U) << c.name;
    EXPECT_EQ(in.night, day.night) << c.name;
    EXPECT_EQ(in.phase_weights, day.schedule) << c.name;
  }
}

TEST(ParticleAmbientInput, TheViewerStandsInTheUnitItsPositionRoundsTo) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    double v;
    std::int64_t want;
  };
  // Halves round away from zero (2.5 to 3, -2.5 to -3, 1.5 to 2). NaN maps to 0, and values beyond
  // the int64 range saturate to its limits.
  const Case cases[] = {
      {2.49, 2},
      {2.5, 3},
      {-2.5, -3},
      {-0.4, 0},
      {kNaN, 0},
      {1e300, kMax},
      {-1e300, kMin},
      {0.5, 1},
      {-0.5, -1},
      {1.5, 2},
      {-1.5, -2},
      // Just under a half: a rounding that adds a half first would carry it to 1.
      {0.49999999999999994, 0},
      {-0.49999999999999994, 0},
      {2.5000000000000004, 3},
      {-0.0, 0},
      // Past 2^52 every double is whole.
      {4503599627370497.0, 4503599627370497},
      {-4503599627370497.0, -4503599627370497},
      // The largest double under 2^63 fits; 2^63 and beyond saturate.
      {9223372036854774784.0, 9223372036854774784},
      {9223372036854775808.0, kMax},
      {-9223372036854775808.0, kMin},
      {-9223372036854774784.0, -9223372036854774784},
      {kInf, kMax},
      {-kInf, kMin},
  };
  // The input value is printed on failure, since several cases differ only past the sixth digit.
  for (const Case& c : cases) EXPECT_EQ(unit_of(c.v), c.want) << c.v;
}

// ---- The uniform ----

float float_at(const ParticleUniform& u, std::size_t offset) {
  float v = 0;
  // `memcpy` reads the four bytes at the given offset without the cast pointer aliasing a float.
  std::memcpy(&v, reinterpret_cast<const std::byte*>(&u) + offset, sizeof v);
  return v;
}

std::array<float, 4> vec_at(const ParticleUniform& u, std::size_t offset) {
  // The four floats starting at `offset` form one 16-byte row of the uniform.
  return {float_at(u, offset), float_at(u, offset + 4), float_at(u, offset + 8),
          float_at(u, offset + 12)};
}

// A frame whose every value differs from the others.
AmbientFrame numbered_frame() {
  AmbientFrame f;
  // Values count up from 1000, one per float, so a slot copied to the wrong place shows up as a
  // wrong number. These integers are exact in a float.
  float v = 1000;
  for (AmbientSlot& s : f.plume) {
    for (float& x : s.a) x = v++;
    for (float& x : s.b) x = v++;
  }
  for (AmbientSlot& s : f.sparks) {
    for (float& x : s.a) x = v++;
    for (float& x : s.b) x = v++;
  }
  for (AmbientSlot& s : f.moths) {
    for (float& x : s.a) x = v++;
    for (float& x : s.b) x = v++;
  }
  // The plume (384) and moth (96) counts equal their kinds' full counts, and 600 equals the drift
  // count. Sparks draw 17 of their 192.
  f.drawn = {600, 384, 17, 96};
  f.displacement = {1.5F, -2.5F};
  f.bend = {0.25F, -0.75F};
  f.dust_tint = {0.1F, 0.2F, 0.3F};
  f.moth_opacity = 0.45F;
  return f;
}

TEST(ParticleUniform, EveryFieldStandsAtItsOffset) {
  const AmbientFrame f = numbered_frame();
  const CameraView view{.eye = {1, 5, 9}, .target = {2, 1, -3}, .far = 800};
  const ParticleUniform u = pack_uniform({.view = view,
                                          .width = 320,
                                          .height = 200,
                                          .clock = 12.25,
                                          .viewer_world = {2.0 + 40 * 3, 1.0, -3.0 + 40 * 2},
                                          .key_light = {0.9F, 0.8F, 0.7F},
                                          .frame = f});
  const math::Mat4 vp = frame::view_projection(view, 320, 200);
  // The matrix fills the first 64 bytes, column by column, as `frame::view_projection` lays it
  // out.
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(float_at(u, 4 * i), vp[i]) << i;
  // The row at 64 holds 2/width, 2/height, half the height times a fixed factor, and the clock.
  EXPECT_EQ(vec_at(u, 64),
            (std::array<float, 4>{2.0F / 320, 2.0F / 200, 0.5F * 200 * 2.7474775F, 12.25F}));
  // The row at 80 carries the view's far distance, 800, in its second float.
  EXPECT_EQ(vec_at(u, 80), (std::array<float, 4>{0.1F, 800.0F, 0.5F, 0.0F}));
  EXPECT_EQ(vec_at(u, 96), (std::array<float, 4>{2, 1, -3, 0.7F}));
  EXPECT_EQ(vec_at(u, 112), (std::array<float, 4>{2, 1, 37, 0}));
  EXPECT_EQ(vec_at(u, 128), (std::array<float, 4>{1.5F, -2.5F, 0.25F, -0.75F}));
  EXPECT_EQ(vec_at(u, 144), (std::array<float, 4>{0.9F, 0.8F, 0.7F, 0}));
  EXPECT_EQ(vec_at(u, 160), (std::array<float, 4>{0.1F, 0.2F, 0.3F, 0}));
  EXPECT_EQ(vec_at(u, 176), (std::array<float, 4>{600, 384, 17, 96}));
  EXPECT_EQ(vec_at(u, 192), (std::array<float, 4>{0.7F, 1, 1, 0.45F}));
  // The plume slots are 32 bytes each (a then b), from 208 to 720. The spark slots follow from 720
  // to 1232.
  for (std::size_t i = 0; i < kPlumeSlots; ++i) {
    EXPECT_EQ(vec_at(u, 208 + 32 * i), f.plume[i].a) << i;
    EXPECT_EQ(vec_at(u, 208 + 32 * i + 16), f.plume[i].b) << i;
  }
  for (std::size_t i = 0; i < kSparkSlots; ++i) {
    EXPECT_EQ(vec_at(u, 720 + 32 * i), f.sparks[i].a) << i;
    EXPECT_EQ(vec_at(u, 720 + 32 * i + 16), f.sparks[i].b) << i;
  }
  // Moth slots take 16 bytes each and hold only `a`. At 24 of them they end at 1232 + 24 * 16 =
  // 1616, the uniform's end by the comparisons below.
  for (std::size_t i = 0; i < kMothSlots; ++i) {
    EXPECT_EQ(vec_at(u, 1232 + 16 * i), f.moths[i].a) << i;
  }
}

// The two halves pack what the whole does, each only its own fields; the view terms' key
// follows every input they read and nothing else.
TEST(ParticleUniform, TheHalvesPackTheWholeAndTheKeyFollowsTheViewTerms) {
  const AmbientFrame f = numbered_frame();
  const CameraView view{.eye = {1, 5, 9}, .target = {2, 1, -3}, .far = 800};
  // The same size, jitter, viewer and key light each time; `v` and `frame` must outlive it.
  const auto input = [](const CameraView& v, const AmbientFrame& frame, double clock) {
    // `jitter`, `viewer_world` and `key_light` are fixed, so only the view, the frame and the
    // clock vary between calls.
    return UniformInput{.view = v,
                        .width = 320,
                        .height = 200,
                        .jitter = {0.25F, -0.5F},
                        .clock = clock,
                        .viewer_world = {2.0, 1.0, -3.0},
                        .key_light = {0.9F, 0.8F, 0.7F},
                        .frame = frame};
  };
  const UniformInput in = input(view, f, 12.25);
  const ParticleUniform whole = pack_uniform(in);
  ParticleUniform halves;
  pack_view_terms(in, halves);
  ParticleUniform view_only = halves;
  pack_frame_terms(in, halves);
  // The view terms and the frame terms together must reproduce every byte that `pack_uniform`
  // writes.
  EXPECT_EQ(changed_rows(whole, halves), (std::pair<std::size_t, std::size_t>{0, 0}));
  // The frame terms' head is all of them before the slots, and leaves the slots alone.
  ParticleUniform head = view_only;
  pack_frame_head(in, head);
  // Applied over the view terms, the head makes the first 208 bytes match the whole.
  EXPECT_EQ(changed_rows(whole, head, kSlotsOffset), (std::pair<std::size_t, std::size_t>{0, 0}));
  // The changed span's offset plus its size is where the last differing row ends. That end must be
  // exactly 208, so the head stops at the slots and writes the row just before them.
  EXPECT_EQ(changed_rows(view_only, head, sizeof(ParticleUniform)).first +
                changed_rows(view_only, head, sizeof(ParticleUniform)).second,
            kSlotsOffset);
  EXPECT_EQ(kSlotsOffset, 208U);
  // The view terms leave the clock, the wind, the tint, the counts, opacities and slots.
  EXPECT_EQ(view_only.camera[3], 0.0F);
  // Against a default uniform, the view terms change bytes 0 to 160 only. This covers the matrix
  // through the light row and none of the rows from the tint on.
  EXPECT_EQ(changed_rows(view_only, ParticleUniform{}),
            (std::pair<std::size_t, std::size_t>{0, 160}));

  const ViewTermsKey key = view_terms_key(in);
  CameraView later_view = view;
  later_view.time = 99;  // not read
  AmbientFrame later_frame = f;
  later_frame.moth_opacity = 0.9F;
  // A new time, clock and moth opacity leave the key equal, because none of them is a view-terms
  // input.
  EXPECT_EQ(view_terms_key(input(later_view, later_frame, 99.0)), key);
  // `changed` refers to `v`, which is why `v` must outlive it. Editing `v` after the input is
  // built therefore still reaches the key.
  const auto moved = [&](auto change) {
    CameraView v = view;
    UniformInput changed = input(v, f, 12.25);
    change(v, changed);
    return view_terms_key(changed) != key;
  };
  EXPECT_TRUE(moved([](CameraView& v, UniformInput&) { v.eye[1] = 6; }));
  EXPECT_TRUE(moved([](CameraView& v, UniformInput&) { v.target[2] = 0; }));
  EXPECT_TRUE(moved([](CameraView& v, UniformInput&) { v.far = 700; }));
  EXPECT_TRUE(moved([](CameraView&, UniformInput& u) { u.width = 321; }));
  EXPECT_TRUE(moved([](CameraView&, UniformInput& u) { u.height = 201; }));
  EXPECT_TRUE(moved([](CameraView&, UniformInput& u) { u.jitter[1] = 0.5F; }));
  EXPECT_TRUE(moved([](CameraView&, UniformInput& u) { u.viewer_world[0] = 3.0; }));
  EXPECT_TRUE(moved([](CameraView&, UniformInput& u) { u.key_light[2] = 0.6F; }));
}

// The frame's head fills exactly the rows it names and no other before the slots.
TEST(ParticleUniform, TheFrameHeadFillsOnlyItsNamedRows) {
  const AmbientFrame f = numbered_frame();
  const CameraView view{.eye = {1, 5, 9}, .target = {2, 1, -3}, .far = 800};
  // Jitter, viewer and key light keep their defaults here. Only the rows before the slots are
  // looked at.
  const UniformInput in{.view = view, .width = 320, .height = 200, .clock = 12.25, .frame = f};
  // 208 / 16 gives the 13 rows before the slots.
  constexpr std::size_t kRows = kSlotsOffset / 16;
  // Two fills, so that a row counts as written when it differs from either.
  for (const unsigned char fill : {0x00, 0x5A}) {
    ParticleUniform u;
    // The uniform is overwritten wholesale with one byte value, so any row the head leaves alone
    // keeps exactly that pattern.
    std::memset(reinterpret_cast<void*>(&u), fill, sizeof u);
    const ParticleUniform before = u;
    pack_frame_head(in, u);
    for (std::size_t row = 0; row < kRows; ++row) {
      const bool written =
          std::memcmp(reinterpret_cast<const std::byte*>(&u) + row * 16,
                      reinterpret_cast<const std::byte*>(&before) + row * 16, 16) != 0;
      // By the comparison cases below, rows 4, 8, 10, 11 and 12 are named, and rows 0 to 3, 6 and
      // 9 are not.
      const bool named = std::ranges::find(kFrameHeadRows, row) != kFrameHeadRows.end();
      EXPECT_EQ(written, named) << "row " << row << " fill " << int{fill};
    }
    EXPECT_EQ(changed_rows(before, u, sizeof(ParticleUniform)).first +
                  changed_rows(before, u, sizeof(ParticleUniform)).second,
              kSlotsOffset);
  }
}

// The uniform of a numbered frame: the base that the row comparisons' cases change.
ParticleUniform numbered_uniform() {
  // At 64 by 64 with the numbered frame, every field the cases below change starts from a known
  // value.
  return pack_uniform({.view = CameraView{.eye = {0, 2, 8}, .far = 400},
                       .width = 64,
                       .height = 64,
                       .clock = 3.0,
                       .frame = numbered_frame()});
}

using Range = std::pair<std::size_t, std::size_t>;

// A change to a uniform and the rows (offset, size) a comparison should find changed.
struct RowCase {
  const char* name;
  void (*change)(ParticleUniform&);
  Range want;
};

// Over named rows only: the span from the first to the last named row that differs.
TEST(ParticleUniform, ChangedRowsAmongNamedRowsSkipTheOthers) {
  const ParticleUniform base = numbered_uniform();
  // The comparison runs both ways, so the span must not depend on which uniform comes first.
  const RowCase cases[] = {
      {"nothing", [](ParticleUniform&) {}, {0, 0}},
      {"the clock", [](ParticleUniform& u) { u.camera[3] = 4.0F; }, {64, 16}},
      {"the wind", [](ParticleUniform& u) { u.wind[2] = 4.0F; }, {128, 16}},
      {"the tint", [](ParticleUniform& u) { u.drift_tint[1] = 4.0F; }, {160, 16}},
      {"the counts", [](ParticleUniform& u) { u.drawn[0] = 4.0F; }, {176, 16}},
      {"the opacities", [](ParticleUniform& u) { u.opacity[3] = 0.25F; }, {192, 16}},
      {"the clock and the wind",
       [](ParticleUniform& u) {
         u.camera[3] = 4.0F;
         u.wind[0] = 2.0F;
       },
       {64, 80}},
      {"the clock and the opacities",
       [](ParticleUniform& u) {
         u.camera[3] = 4.0F;
         u.opacity[0] = 0.5F;
       },
       {64, 144}},
      // Rows not named are passed over even when they differ.
      {"the light alone", [](ParticleUniform& u) { u.light[0] += 1.0F; }, {0, 0}},
      {"the view and a plume slot",
       [](ParticleUniform& u) {
         u.view_proj[3] += 1.0F;
         u.plume[0].a[0] += 1.0F;
       },
       {0, 0}},
      {"the centre and the counts",
       [](ParticleUniform& u) {
         u.centre[0] += 1.0F;
         u.drawn[3] = 1.0F;
       },
       {176, 16}},
      {"minus zero in the tint", [](ParticleUniform& u) { u.drift_tint[3] = -0.0F; }, {160, 16}},
  };
  for (const RowCase& c : cases) {
    ParticleUniform changed = base;
    c.change(changed);
    EXPECT_EQ(changed_rows_among(base, changed, kFrameHeadRows), c.want) << c.name;
    EXPECT_EQ(changed_rows_among(changed, base, kFrameHeadRows), c.want) << c.name;
  }
  // A standing NaN is no change; rows past the end are none.
  ParticleUniform a = base, b = base;
  // A NaN never compares equal to itself as a float, but the same bits in both uniforms count as
  // unchanged.
  a.wind[1] = b.wind[1] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(changed_rows_among(a, b, kFrameHeadRows), (Range{0, 0}));
  b.moths[23][0] += 1.0F;
  const std::size_t past[] = {100, 101, 500};
  // 1616 bytes make rows 0 to 100. Rows 101 and 500 lie past the end and are skipped, and row 100
  // is the last moth, at offset 1600.
  EXPECT_EQ(changed_rows_among(a, b, past), (Range{1600, 16}));
}

// The rows between the first and the last that differ, by their bytes.
TEST(ParticleUniform, ChangedRowsSpanTheFirstToTheLastDifferingRow) {
  const ParticleUniform base = numbered_uniform();
  const RowCase cases[] = {
      {"nothing", [](ParticleUniform&) {}, {0, 0}},
      {"the first float", [](ParticleUniform& u) { u.view_proj[0] += 1.0F; }, {0, 16}},
      {"the clock", [](ParticleUniform& u) { u.camera[3] = 4.0F; }, {64, 16}},
      {"the clock and a plume slot's b",
       [](ParticleUniform& u) {
         u.camera[3] = 4.0F;
         u.plume[2].b[3] = 9.0F;
       },
       {64, 208 + 32 * 2 + 16 + 16 - 64}},
      {"the last moth", [](ParticleUniform& u) { u.moths[23][3] += 1.0F; }, {1600, 16}},
      {"the first float and the last moth",
       [](ParticleUniform& u) {
         u.view_proj[0] += 1.0F;
         u.moths[23][0] += 1.0F;
       },
       {0, 1616}},
      // Moths 15 and 16 (rows 92 and 93) stand either side of the eighth row from the end.
      {"the clock and moth 15",
       [](ParticleUniform& u) {
         u.camera[3] = 4.0F;
         u.moths[15][1] += 1.0F;
       },
       {64, 1488 - 64}},
      {"the clock and moth 16",
       [](ParticleUniform& u) {
         u.camera[3] = 4.0F;
         u.moths[16][1] += 1.0F;
       },
       {64, 1504 - 64}},
      {"the clock and the opacities, eight rows apart",
       [](ParticleUniform& u) {
         u.camera[3] = 4.0F;
         u.opacity[2] = 0.5F;
       },
       {64, 208 - 64}},
      {"a zero turned to minus zero", [](ParticleUniform& u) { u.wrapped[3] = -0.0F; }, {112, 16}},
  };
  for (const RowCase& c : cases) {
    ParticleUniform changed = base;
    c.change(changed);
    EXPECT_EQ(changed_rows(base, changed), c.want) << c.name;
    EXPECT_EQ(changed_rows(changed, base), c.want) << c.name;
  }
  // Only the rows before the slots, when asked.
  const RowCase heads[] = {
      {"a plume slot", [](ParticleUniform& u) { u.plume[0].a[0] += 1.0F; }, {0, 0}},
      {"the last moth", [](ParticleUniform& u) { u.moths[23][3] += 1.0F; }, {0, 0}},
      {"the opacities and a plume slot",
       [](ParticleUniform& u) {
         u.opacity[3] = 0.5F;
         u.plume[0].a[0] += 1.0F;
       },
       {192, 16}},
      {"the clock and the wind",
       [](ParticleUniform& u) {
         u.camera[3] = 4.0F;
         u.wind[0] = 2.0F;
       },
       {64, 80}},
  };
  for (const RowCase& c : heads) {
    ParticleUniform changed = base;
    c.change(changed);
    // With a limit of `kSlotsOffset`, only bytes before 208 count, so slot-only changes give an
    // empty span.
    EXPECT_EQ(changed_rows(base, changed, kSlotsOffset), c.want) << c.name;
  }
  // A NaN that stands, bit for bit, is no change.
  ParticleUniform a = base, b = base;
  a.wind[1] = b.wind[1] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(changed_rows(a, b), (Range{0, 0}));
}

TEST(ParticleUniform, TheWrappedViewerIsNeverNegative) {
  struct Case {
    std::array<double, 3> world;
    std::array<float, 3> want;
  };
  // The cases fit a wrap of 40 on x and z and 14 on y. For example, -15 + 28 = 13 and 1e9 + 0.25
  // leaves 0.25.
  const Case cases[] = {
      {{-1, -15, -41}, {39, 13, 39}},
      {{-40, -14, -80}, {0, 0, 0}},
      {{41.5, 28.5, 0}, {1.5F, 0.5F, 0}},
      {{-0.0, -1e-300, 1e9 + 0.25}, {0, 0, 0.25F}},
  };
  const AmbientFrame f;
  const CameraView view{.eye = {0, 1, 5}, .target = {0, 0, 0}, .far = 100};
  for (const Case& c : cases) {
    const ParticleUniform u = pack_uniform({.view = view, .viewer_world = c.world, .frame = f});
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_GE(u.wrapped[i], 0.0F);
      // The sign bit is checked separately, because -0.0 passes `EXPECT_GE` against 0.
      EXPECT_FALSE(std::signbit(u.wrapped[i])) << c.world[i];
      // -1e-300 must give 0, not a value just under the period.
      EXPECT_NEAR(u.wrapped[i], c.want[i], 1e-5) << c.world[i];
    }
  }
  const double kInf = std::numeric_limits<double>::infinity();
  const ParticleUniform bad =
      pack_uniform({.view = view, .viewer_world = {kInf, -kInf, std::nan("")}, .frame = f});
  // Infinite and NaN positions give all zeros, the fourth float included.
  EXPECT_EQ(bad.wrapped, (std::array<float, 4>{0, 0, 0, 0}));
}

TEST(ParticleUniform, TheJitterMovesEachColumnInProportionToItsW) {
  const CameraView view{.eye = {3, 4, 10}, .target = {-1, 0.5F, 0}, .far = 300};
  const math::Mat4 plain = frame::view_projection(view, 256, 128);
  const std::array<float, 2> jitter{0.3F, -0.2F};
  const math::Mat4 m = jittered_view_projection(view, 256, 128, jitter);
  for (std::size_t c = 0; c < 4; ++c) {
    // Column c's w term is row 3, at index 4c + 3, because the matrix is column-major.
    const float w = plain[4 * c + 3];
    EXPECT_FLOAT_EQ(m[4 * c + 0], plain[4 * c + 0] + 2.0F * 0.3F / 256 * w) << c;
    // The y term subtracts, so a positive y jitter moves the image down while clip y points up.
    EXPECT_FLOAT_EQ(m[4 * c + 1], plain[4 * c + 1] - 2.0F * -0.2F / 128 * w) << c;
    EXPECT_EQ(m[4 * c + 2], plain[4 * c + 2]) << c;
    // Depth and w are untouched, so the jitter shears only x and y.
    EXPECT_EQ(m[4 * c + 3], plain[4 * c + 3]) << c;
  }
  // A point's clip position moves by the jitter in pixels once divided by w.
  const math::Vec4 p{1, 2, -3, 1};
  const auto apply = [&p](const math::Mat4& mat) {
    math::Vec4 out{};
    for (std::size_t r = 0; r < 4; ++r)
      for (std::size_t c = 0; c < 4; ++c) out[r] += mat[4 * c + r] * p[c];
    return out;
  };
  const math::Vec4 a = apply(plain), b = apply(m);
  // Clip x grows by 2 * jx / width * w, so after the divide by w the point moves 2 * jx / width in
  // normalised units. That is jx pixels: 0.3.
  EXPECT_NEAR((b[0] / b[3] - a[0] / a[3]) * 256 / 2, 0.3, 1e-4);
  EXPECT_NEAR((b[1] / b[3] - a[1] / a[3]) * 128 / 2, 0.2, 1e-4);  // y up: down is negative
  // Zero jitter must give exactly the unjittered matrix, bit for bit.
  EXPECT_EQ(jittered_view_projection(view, 256, 128, {0, 0}), plain);

  const AmbientFrame f;
  const ParticleUniform u =
      pack_uniform({.view = view, .width = 256, .height = 128, .jitter = jitter, .frame = f});
  // `pack_uniform` stores the same jittered matrix.
  EXPECT_EQ(u.view_proj, m);
}

TEST(ParticleUniform, AZeroSizedFrameCountsAsOnePixel) {
  const CameraView view{.eye = {0, 2, 6}, .target = {0, 0, 0}, .far = 50};
  const AmbientFrame f;
  const ParticleUniform u =
      pack_uniform({.view = view, .width = 0, .height = 0, .jitter = {0.5F, 0.5F}, .frame = f});
  // A width and height of 0 are treated as 1, so 2 / 1 = 2 and no division by zero reaches the
  // matrix.
  EXPECT_EQ(u.camera[0], 2.0F);
  EXPECT_EQ(u.camera[1], 2.0F);
  EXPECT_FLOAT_EQ(u.camera[2], 0.5F * 2.7474775F);
  EXPECT_EQ(u.view_proj, jittered_view_projection(view, 1, 1, {0.5F, 0.5F}));
  // Every matrix entry stays finite even with a zero-sized target.
  for (float v : u.view_proj) EXPECT_TRUE(std::isfinite(v));
}

TEST(ParticleUniform, MatchesTheParticleProgramsStruct) {
  using testing::builtin_text;
  using testing::layouts_match;
  using testing::record_layout;
  // The listed members of the C++ record are checked against the `Particles` struct in the three
  // named programs' source, so a moved field fails here as well as in the offset test above.
  EXPECT_TRUE(layouts_match(
      builtin_text({"particles_depth_single", "light_field", "particles"}),
      {record_layout<ParticleUniform>(
          "Particles",
          {QM_LAYOUT_MEMBER(ParticleUniform, view_proj), QM_LAYOUT_MEMBER(ParticleUniform, camera),
           QM_LAYOUT_MEMBER(ParticleUniform, depth), QM_LAYOUT_MEMBER(ParticleUniform, centre),
           QM_LAYOUT_MEMBER(ParticleUniform, wrapped), QM_LAYOUT_MEMBER(ParticleUniform, wind),
           QM_LAYOUT_MEMBER(ParticleUniform, light), QM_LAYOUT_MEMBER(ParticleUniform, drift_tint),
           QM_LAYOUT_MEMBER(ParticleUniform, drawn), QM_LAYOUT_MEMBER(ParticleUniform, opacity),
           QM_LAYOUT_MEMBER(ParticleUniform, plume), QM_LAYOUT_MEMBER(ParticleUniform, sparks),
           QM_LAYOUT_MEMBER(ParticleUniform, moths)})}));
}

}  // namespace
}  // namespace qm_render::particles
