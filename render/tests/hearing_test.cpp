#include "render/hearing.hpp"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "engine/tests/fakes.hpp"
#include "render/streaming/probe.hpp"
#include "render/tests/support/doubles.hpp"

namespace qm_render {
namespace {

using namespace std::chrono_literals;
using testing::RecordingSink;
using testing::RecordingWorld;

const Instant kT0 = Instant{} + 10s;

SharedText text(const char* s) { return std::make_shared<const std::string>(s); }

struct Rig {
  RecordingWorld world;
  CollectedFrame frame{.viewer_cell_x = 4, .viewer_cell_y = 5, .level = 1, .viewer = {4.2, 5.1}};
  std::vector<EntityRecord> entities;
  std::vector<VehicleRecord> vehicles;
  Hearing hearing;
  RecordingSink* sink = nullptr;

  Rig() {
    auto owned = std::make_unique<RecordingSink>();
    sink = owned.get();
    hearing.sink = std::move(owned);
    // Ground everywhere at x + z / 10, except where x is negative.
    world.ground = [](double x, double z) -> std::optional<GroundPoint> {
      if (x < 0) return std::nullopt;
      return GroundPoint{static_cast<float>(x), static_cast<float>(x + z / 10),
                         static_cast<float>(z)};
    };
  }

  GatherInput input(Vec3f eye = {0, 10, 10}, Vec3f target = {0, 0, 0}) const {
    return GatherInput{.world = world,
                       .frame = frame,
                       .entities = entities,
                       .vehicles = vehicles,
                       .eye = eye,
                       .target = target,
                       .night = 0.25F,
                       .sky = lighting::SkyKind::Airless};
  }

  const HearingSnapshot& last() const { return *sink->received.back(); }
};

TEST(Hearing, GathersAtMostEveryTwentyMilliseconds) {
  Rig rig;
  hearing::gather(rig.hearing, kT0, rig.input());
  hearing::gather(rig.hearing, kT0 + 10ms, rig.input());
  EXPECT_EQ(rig.hearing.gathers, 1U);
  hearing::gather(rig.hearing, kT0 + 25ms, rig.input());
  EXPECT_EQ(rig.hearing.gathers, 2U);
  hearing::gather(rig.hearing, kT0 + 44ms, rig.input());
  EXPECT_EQ(rig.hearing.gathers, 2U);
  hearing::gather(rig.hearing, kT0 + 45ms, rig.input());  // exactly 20 ms on
  EXPECT_EQ(rig.hearing.gathers, 3U);
  EXPECT_EQ(rig.sink->received.size(), 3U);
  EXPECT_EQ(rig.hearing.last, kT0 + 45ms);
  EXPECT_GT(rig.hearing.total.count(), 0);
}

TEST(Hearing, TheSnapshotsFrame) {
  Rig rig;
  rig.world.sky_open = false;
  rig.world.cells = [](std::int64_t x, std::int64_t y,
                       std::int64_t level) -> std::optional<CellRecord> {
    return CellRecord{.kind = static_cast<std::uint32_t>(x * 100 + y * 10 + level),
                      .value = 0.5F,
                      .handle = text("harbour"),
                      .sound = text("gulls")};
  };
  hearing::gather(rig.hearing, kT0, rig.input({1, 2, 3}, {4, 5, 6}));
  const HearingSnapshot& s = rig.last();
  EXPECT_EQ(s.place.kind, 451U);
  EXPECT_EQ(*s.place.handle, "harbour");
  EXPECT_EQ(*s.place.sound, "gulls");  // forwarded whole
  EXPECT_EQ(s.listener, (std::array<float, 3>{4, 5, 6}));
  EXPECT_EQ(s.night, 0.25F);
  EXPECT_TRUE(s.covered);
  EXPECT_EQ(s.sky, lighting::SkyKind::Airless);
  ASSERT_EQ(rig.world.near_queries.size(), 1U);
  EXPECT_EQ(rig.world.near_queries[0], (std::array<double, 3>{4.2, 5.1, 2.0}));

  // No data for the cell: zero and none.
  rig.world.cells = nullptr;
  rig.world.sky_open = true;
  hearing::gather(rig.hearing, kT0 + 1s, rig.input());
  EXPECT_EQ(rig.last().place, CellRecord{});
  EXPECT_FALSE(rig.last().covered);
}

TEST(Hearing, RegionSourcesAndVehicles) {
  Rig rig;
  const auto source = [](const char* sound, float radius, float second, std::uint8_t flag) {
    return std::make_shared<const SoundSource>(
        SoundSource{.sound = text(sound), .radius = radius, .second = second, .flag = flag});
  };
  rig.world.near = {
      {.id = 11, .position = {10, 20}, .values = {7, 8}, .source = source("surf", 6, 0.3F, 2)},
      {.id = 12, .position = {-1, 0}, .values = {0, 0}, .source = source("none", 1, 1, 1)},
      {.id = 13, .position = {3, 0}, .values = {0, 0}, .source = source("wind", 9, 0.1F, 0)},
  };
  rig.vehicles = {
      {.sound_id = 21, .x = 5, .z = 10, .sound = text("engine"), .values = {0.25F, 0.75F}},
      {.sound_id = 22, .x = 5, .z = 10, .sound = nullptr, .values = {1, 1}},         // silent
      {.sound_id = 23, .x = -5, .z = 0, .sound = text("engine"), .values = {1, 1}},  // no ground
  };
  hearing::gather(rig.hearing, kT0, rig.input());
  const std::vector<SoundEntry> want = {
      {.sound = rig.world.near[0].source->sound,
       .id = 11,
       .position = {10, 13, 20},
       .params = {6, 0.3F, 1.0F},
       .flag = 2},
      {.sound = rig.world.near[2].source->sound,
       .id = 13,
       .position = {3, 4, 0},
       .params = {9, 0.1F, 1.0F},
       .flag = 0},
      {.sound = rig.vehicles[0].sound,
       .id = 21,
       .position = {5, 7, 10},
       .params = {24.0F, 0.75F, 0.25F},
       .flag = 0},
  };
  EXPECT_EQ(rig.last().sounds, want);
}

TEST(Hearing, NearbyEntities) {
  Rig rig;
  rig.world.cells = [](std::int64_t x, std::int64_t y,
                       std::int64_t level) -> std::optional<CellRecord> {
    if (x == 5) return std::nullopt;
    return CellRecord{.kind = static_cast<std::uint32_t>(x * 1000 + y * 10 + level), .value = 2.0F};
  };
  const double vx = rig.frame.viewer[0];
  const double vz = rig.frame.viewer[1];
  rig.entities = {
      {.id = 1, .x = vx + 3, .z = vz + 4, .level = 2, .weights = {0.5F, 0}},  // 5 away
      {.id = 2, .x = vx + 16, .z = vz, .level = 0, .weights = {1, 0}},        // exactly 16
      {.id = 3, .x = vx, .z = vz + 16.5, .level = 0, .weights = {1, 0}},      // 16.5 away
      {.id = 4, .x = vx + 1, .z = vz, .level = 0, .weights = {0, 0}},         // not present
      {.id = 5, .x = vx + 1, .z = vz, .level = 0, .weights = {NAN, 0}},       // not a weight
      {.id = 6, .x = -0.5, .z = vz, .level = 0, .weights = {1, 0}},           // no ground
      {.id = 7, .x = 5.4, .z = 5.0, .level = 1, .weights = {0.75F, 0}},       // no cell data
  };
  hearing::gather(rig.hearing, kT0, rig.input());
  const auto& nearby = rig.last().nearby;
  ASSERT_EQ(nearby.size(), 3U);
  const std::uint64_t two_bits = std::bit_cast<std::uint32_t>(2.0F);
  EXPECT_EQ(nearby[0], (NearbyEntity{.cell = {7 * 1000 + 9 * 10 + 2, two_bits},
                                     .id = 1,
                                     .ground = {7.2F, static_cast<float>(7.2 + 9.1 / 10), 9.1F},
                                     .presence = 0.5F}));
  EXPECT_EQ(nearby[1].id, 2U);
  EXPECT_EQ(nearby[1].cell, (std::array<std::uint64_t, 2>{20 * 1000 + 5 * 10, two_bits}));
  EXPECT_EQ(
      nearby[2],
      (NearbyEntity{.cell = {0, 0}, .id = 7, .ground = {5.4F, 5.9F, 5.0F}, .presence = 0.75F}));
}

TEST(Hearing, ProbeAtRoundsTheCellAndSaturates) {
  RecordingWorld world;
  world.ground = [](double, double) { return GroundPoint{1, 2, 3}; };
  const EntityRecord far{.id = 9, .x = 1e300, .z = -2.5, .level = UINT64_MAX, .weights = {1, 0}};
  ASSERT_TRUE(streaming::probe_at(world, far));
  EXPECT_EQ(world.probes.back(),
            (std::array<std::int64_t, 3>{INT64_MAX, -3, INT64_MAX}));  // half away from zero
  world.ground = nullptr;
  EXPECT_FALSE(streaming::probe_at(world, far));
}

TEST(Hearing, OrientationOfViews) {
  const double h = std::sqrt(0.5);
  const double s = std::sin(std::numbers::pi / 8);
  const double c = std::cos(std::numbers::pi / 8);
  struct Case {
    Vec3f eye, target;
    std::array<double, 4> q;
  };
  const Case cases[] = {
      {{0, 0, 0}, {0, 0, -1}, {0, 0, 0, 1}},   // looking along −z: the identity
      {{0, 0, 0}, {1, 0, 0}, {0, -h, 0, h}},   // along +x: −90° about y
      {{0, 0, 0}, {-5, 0, 0}, {0, h, 0, h}},   // along −x
      {{0, 0, 0}, {0, 0, 3}, {0, 1, 0, 0}},    // along +z: half a turn
      {{0, 1, 0}, {0, 0, -1}, {-s, 0, 0, c}},  // 45° down toward −z
      {{0, 10, 0}, {0, 0, 0}, {0, 0, 0, 1}},   // straight down: no heading
      {{0, 0, 0}, {0, 7, 0}, {0, 0, 0, 1}},    // straight up
      {{1, 1, 1}, {1, 1, 1}, {0, 0, 0, 1}},    // no direction
      {{0, 0, 0}, {NAN, 0, 1}, {0, 0, 0, 1}}, {{0, 0, 0}, {INFINITY, 0, 1}, {0, 0, 0, 1}},
  };
  for (const Case& k : cases) {
    const auto q = hearing::orientation(k.eye, k.target);
    const double length = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    EXPECT_NEAR(length, 1.0, 1e-6);
    for (int i = 0; i < 4; ++i) {
      EXPECT_NEAR(q[i], k.q[i], 1e-6) << k.target[0] << " " << k.target[1] << " " << k.target[2];
    }
  }
}

// The quaternion turns −z (the view direction at rest) into the view's forward.
TEST(Hearing, OrientationTurnsTheRestDirectionIntoTheView) {
  for (const Vec3f target : {Vec3f{3, -1, 2}, Vec3f{-2, 0.5F, -7}, Vec3f{0.2F, -4, 0.1F}}) {
    const auto q = hearing::orientation({0, 0, 0}, target);
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    // The rotated (0, 0, −1).
    const double fx = -(2 * (x * z + w * y));
    const double fy = -(2 * (y * z - w * x));
    const double fz = -(1 - 2 * (x * x + y * y));
    const double n =
        std::sqrt(target[0] * target[0] + target[1] * target[1] + target[2] * target[2]);
    EXPECT_NEAR(fx, target[0] / n, 1e-6);
    EXPECT_NEAR(fy, target[1] / n, 1e-6);
    EXPECT_NEAR(fz, target[2] / n, 1e-6);
  }
}

TEST(Hearing, ARefusalWarnsOnceAndStopsTheGathering) {
  qm_engine::testing::LogCapture log;
  Rig rig;
  rig.sink->answers = {true, false};
  hearing::gather(rig.hearing, kT0, rig.input());
  hearing::gather(rig.hearing, kT0 + 30ms, rig.input());
  EXPECT_FALSE(rig.hearing.sink);
  EXPECT_EQ(rig.hearing.gathers, 2U);
  hearing::gather(rig.hearing, kT0 + 60ms, rig.input());
  hearing::gather(rig.hearing, kT0 + 90ms, rig.input());
  hearing::stop(rig.hearing);
  EXPECT_EQ(rig.hearing.gathers, 2U);
  EXPECT_EQ(log.count("hearing stopped listening; the scene's sound is no longer gathered"), 1);
  EXPECT_EQ(log.count("WARN qm_render::hearing"), 1);
}

TEST(Hearing, StopSendsSilenceOnce) {
  Rig rig;
  hearing::stop(rig.hearing);  // nothing gathered yet: nothing to stop
  EXPECT_TRUE(rig.sink->received.empty());
  hearing::gather(rig.hearing, kT0, rig.input());
  hearing::stop(rig.hearing);
  hearing::stop(rig.hearing);
  ASSERT_EQ(rig.sink->received.size(), 2U);
  EXPECT_FALSE(rig.sink->received[1]);
  EXPECT_FALSE(rig.hearing.last);
  // A later frame with a world gathers again at once.
  hearing::gather(rig.hearing, kT0 + 1ms, rig.input());
  EXPECT_EQ(rig.hearing.gathers, 2U);
}

TEST(Hearing, QueuedSoundsWithAWorld) {
  Rig rig;
  const std::vector<QueuedSound> sounds = {
      {"bell", std::array<std::int64_t, 2>{3, 20}},
      {"gull", std::nullopt},
      {"splash", std::array<std::int64_t, 2>{-2, 0}},  // no ground there
  };
  const GatherInput input = rig.input();
  hearing::frame(rig.hearing, kT0, &input, sounds);
  EXPECT_EQ(rig.sink->journal->calls,
            (std::vector<std::string>{"sink.receive", "sink.play bell", "sink.play gull",
                                      "sink.play splash"}));
  EXPECT_EQ(rig.sink->played[0].second, (std::array<float, 3>{3, 6, 20}));
  EXPECT_FALSE(rig.sink->played[1].second);
  EXPECT_FALSE(rig.sink->played[2].second);
}

TEST(Hearing, QueuedSoundsWithoutAWorld) {
  Rig rig;
  const GatherInput input = rig.input();
  hearing::frame(rig.hearing, kT0, &input, {});
  const std::vector<QueuedSound> sounds = {{"bell", std::array<std::int64_t, 2>{3, 20}}};
  hearing::frame(rig.hearing, kT0 + 1s, nullptr, sounds);
  hearing::frame(rig.hearing, kT0 + 2s, nullptr, sounds);
  EXPECT_EQ(rig.sink->journal->calls,
            (std::vector<std::string>{"sink.receive", "sink.receive silence", "sink.play bell",
                                      "sink.play bell"}));
  EXPECT_FALSE(rig.sink->played[0].second);
}

TEST(Hearing, TheClockGoesToTheSinkOnRecordingStepsOnly) {
  Rig rig;
  hearing::clock(rig.hearing, std::nullopt);
  hearing::clock(rig.hearing, 1.5F);
  EXPECT_EQ(rig.sink->clocks, (std::vector<double>{1.5}));
  Hearing deaf;
  hearing::clock(deaf, 2.0F);  // no sink: nothing to call
  EXPECT_FALSE(deaf.sink);
}

TEST(Hearing, WithoutASinkNothingIsGathered) {
  RecordingWorld world;
  const CollectedFrame frame;
  Hearing hearing;
  hearing::gather(hearing, kT0, GatherInput{.world = world, .frame = frame});
  EXPECT_EQ(hearing.gathers, 0U);
  EXPECT_FALSE(hearing.last);
  EXPECT_TRUE(world.near_queries.empty());
}

TEST(Hearing, ReportLine) {
  qm_engine::testing::LogCapture log;
  Hearing hearing{.total = 3000us, .gathers = 4};
  hearing::log_report(hearing);
  Hearing idle;
  hearing::log_report(idle);
  EXPECT_EQ(log.count("INFO qm_render::renderer: hearing on the render thread gathers=4 "
                      "mean_us=750"),
            1)
      << log.text();
  EXPECT_EQ(log.count("hearing on the render thread gathers=0 mean_us=0"), 1) << log.text();
}

}  // namespace
}  // namespace qm_render
