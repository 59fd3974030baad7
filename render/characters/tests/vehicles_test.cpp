// The vehicles' geometry and their per-frame tables, over a test ground (a plane with an
// optional hole, its render space shifted from world space so that the code must take x and z
// from the ground point) and a recording instance sink.

#include "render/characters/vehicles_cpu.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>
#include <set>

#include <gtest/gtest.h>

namespace qm_render::vehicles {
namespace {

using namespace std::chrono_literals;

constexpr double kPi = std::numbers::pi;
constexpr double kTwoPi = 2 * kPi;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const Instant kT0 = Instant{} + 1000s;

// y = height + slope_x × x + slope_z × z in world space; render space is world space moved by
// `shift`. No ground within `hole_radius` of `hole`.
struct PlaneGround final : GroundQuery {
  double height = 1.0;
  double slope_x = 0;
  double slope_z = 0;
  std::array<double, 2> shift{100, -50};
  std::array<double, 2> hole{};
  double hole_radius = -1;

  std::optional<std::array<float, 3>> ground(double x, double z) const override {
    if (std::hypot(x - hole[0], z - hole[1]) < hole_radius) return std::nullopt;
    return std::array<float, 3>{static_cast<float>(x + shift[0]),
                                static_cast<float>(height + slope_x * x + slope_z * z),
                                static_cast<float>(z + shift[1])};
  }
};

struct RecordingSink final : InstanceSink {
  bool manifest = true;
  std::set<std::string, std::less<>> listed{"car:body", "car:wheel", "car:hub", "car:whole"};
  std::vector<std::vector<scene::PlacedItem>> synced{};
  std::vector<std::optional<std::uint64_t>> spaces{};

  bool has_manifest() const override { return manifest; }
  bool cooked(std::string_view mesh) const override { return manifest && listed.contains(mesh); }
  void sync(std::optional<std::uint64_t> space_key,
            std::span<const scene::PlacedItem> items) override {
    synced.emplace_back(items.begin(), items.end());
    spaces.push_back(space_key);
  }

  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& item : synced.back()) out.push_back(*item.key + "=" + *item.name);
    return out;
  }
};

SharedText text(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

Rows3x4d placed_at(DVec3 axle, DVec3 centre) {
  return Rows3x4d{
      {{axle[0], 0, 0, centre[0]}, {axle[1], 1, 0, centre[1]}, {axle[2], 0, 1, centre[2]}}};
}

// Four wheels on a 2.4 m wheelbase, front ones steering; the left ones' axles point left.
std::shared_ptr<const VehicleModel> four_wheels(bool hubs = true, double radius = 0.4) {
  VehicleModel model{.body = text("car:body"), .wheelbase = 2.4};
  for (const auto& [a, b] : {std::pair{-0.8, 1.2}, {0.8, 1.2}, {-0.8, -1.2}, {0.8, -1.2}}) {
    const double side = a < 0 ? -1.0 : 1.0;
    model.wheels.push_back(WheelModel{.mesh = text("car:wheel"),
                                      .a = a,
                                      .b = b,
                                      .radius = radius,
                                      .rest = placed_at({side, 0, 0}, {a, radius, -b}),
                                      .hub_mesh = hubs && b > 0 ? text("car:hub") : nullptr,
                                      .hub = placed_at({1, 0, 0}, {a * 0.9, radius, -b}),
                                      .steers = b > 0});
  }
  return std::make_shared<const VehicleModel>(std::move(model));
}

VehicleRecord car(std::string name = "car-1") {
  return VehicleRecord{
      .name = text(std::move(name)),
      .mesh = text("car:whole"),
      .contact_points = std::make_shared<const std::vector<std::array<double, 2>>>(
          std::vector<std::array<double, 2>>{{-0.8, 1.2}, {0.8, 1.2}, {-0.8, -1.2}, {0.8, -1.2}}),
      .lamps = std::make_shared<const std::vector<std::array<double, 3>>>(
          std::vector<std::array<double, 3>>{{-0.7, 2.0, 0.8}, {0.7, 2.0, 0.8}}),
      .model = four_wheels(),
      .speed = 1.0};
}

void expect_near3(const DVec3& got, const DVec3& want, double tolerance = 1e-12) {
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tolerance) << "component " << i;
}

DVec3 apply(const Rows3x4d& m, const DVec3& p) {
  DVec3 out{};
  for (std::size_t r = 0; r < 3; ++r) {
    out[r] = m[r][0] * p[0] + m[r][1] * p[1] + m[r][2] * p[2] + m[r][3];
  }
  return out;
}

// ---- Geometry ----

TEST(VehicleGeometry, SmoothingFactorsFollowTheirTimeConstants) {
  const auto at_ground = smoothing(0.15);
  EXPECT_DOUBLE_EQ(at_ground[0], 1 - std::exp(-1.0));
  EXPECT_DOUBLE_EQ(at_ground[1], 1 - std::exp(-0.75));
  const auto at_steer = smoothing(0.2);
  EXPECT_DOUBLE_EQ(at_steer[0], 1 - std::exp(-0.2 / 0.15));
  EXPECT_DOUBLE_EQ(at_steer[1], 1 - std::exp(-1.0));
  EXPECT_EQ(smoothing(0.0), (std::array<double, 2>{0.0, 0.0}));
}

struct AxesCase {
  const char* name;
  double heading;
  GroundFit fit;
  DVec3 right, up, forward;
};

TEST(VehicleGeometry, AxesFollowTheGroundPlane) {
  const double r = 1 / std::sqrt(1.25);
  const AxesCase cases[] = {
      {"flat", 0, {}, {1, 0, 0}, {0, 1, 0}, {0, 0, -1}},
      {"flat, heading east", kPi / 2, {}, {0, 0, 1}, {0, 1, 0}, {1, 0, 0}},
      // Ground rising to the right: up leans left, right climbs.
      {"across", 0, {.across = 0.5}, {r, 0.5 * r, 0}, {-0.5 * r, r, 0}, {0, 0, -1}},
      // Ground rising ahead: up leans back, forward climbs.
      {"along", 0, {.along = 0.5}, {1, 0, 0}, {0, r, 0.5 * r}, {0, 0.5 * r, -r}},
  };
  for (const AxesCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Axes axes = axes_of(c.heading, c.fit);
    expect_near3(axes.right, c.right);
    expect_near3(axes.up, c.up);
    expect_near3(axes.forward, c.forward);
  }
}

TEST(VehicleGeometry, BodyTransformTurnsByYawAndLiftsToTheFit) {
  const Axes flat = axes_of(0, {});
  const Rows3x4d body = body_transform(flat, kPi / 2, 2.5);
  // Model forward (−z) turns from world forward (−z) to the right (+x) by a quarter turn.
  expect_near3(apply(body, {0, 0, -1}), {1, 2.5, 0});
  expect_near3(apply(body, {0, 1, 0}), {0, 3.5, 0});
}

TEST(VehicleGeometry, PositiveCurvatureSteersToTheRight) {
  const auto model = four_wheels();
  const WheelModel& front_left = model->wheels[0];
  const double theta = steering_angle(front_left, 0.1, model->wheelbase);
  EXPECT_DOUBLE_EQ(theta, std::atan2(0.1 * (1.2 + 1.2), 1 + 0.08));
  EXPECT_GT(theta, 0);
  const Rows3x4d s = steer_transform(front_left, theta);
  // The wheel's forward (−z) turns toward +x; its pivot (the hub's translation) stays put.
  const DVec3 pivot{-0.8 * 0.9, 0.4, -1.2};
  const DVec3 ahead = apply(s, {pivot[0], pivot[1], pivot[2] - 1});
  EXPECT_GT(ahead[0] - pivot[0], 0);
  expect_near3(apply(s, pivot), pivot);
  // A rear wheel doesn't steer.
  EXPECT_EQ(steering_angle(model->wheels[2], 0.1, model->wheelbase), 0.0);
}

TEST(VehicleGeometry, WheelsOnBothSidesRollForward) {
  const auto model = four_wheels();
  for (const std::size_t j : {std::size_t{0}, std::size_t{1}}) {
    const WheelModel& wheel = model->wheels[j];
    const DVec3 centre{wheel.rest[0][3], wheel.rest[1][3], wheel.rest[2][3]};
    const Rows3x4d w = spin_transform(wheel, 0.3, 0);
    // The contact point moves back (+z), the top forward.
    const DVec3 bottom = apply(w, {centre[0], centre[1] - 0.4, centre[2]});
    expect_near3(bottom,
                 {centre[0], centre[1] - 0.4 * std::cos(0.3), centre[2] + 0.4 * std::sin(0.3)});
    expect_near3(apply(w, centre), centre);
  }
  // The left wheel's axle points left of travel: the right-handed turn by +angle about it.
  const Rows3x4d left = spin_transform(model->wheels[0], 0.3, 0);
  EXPECT_NEAR(left[1][2], std::sin(0.3), 1e-12);  // about −x: y gains from z
  EXPECT_NEAR(left[2][1], -std::sin(0.3), 1e-12);
  // An axle of no direction doesn't spin.
  WheelModel flat = model->wheels[0];
  flat.rest = placed_at({0, 0, 0}, {1, 2, 3});
  expect_near3(apply(spin_transform(flat, 1.0, 0), {4, 5, 6}), {4, 5, 6});
}

TEST(VehicleGeometry, RollWrapsAndIgnoresBrokenRadii) {
  EXPECT_NEAR(roll(0, -0.05, 0.5), kTwoPi - 0.1, 1e-12);
  EXPECT_NEAR(roll(6.0, 0.5, 0.5), 7.0 - kTwoPi, 1e-12);
  EXPECT_EQ(roll(1.0, 0.5, 0.0), 1.0);
  EXPECT_EQ(roll(1.0, 0.5, -0.3), 1.0);
  EXPECT_EQ(roll(1.0, 0.5, kNaN), 1.0);
  EXPECT_EQ(roll(1.0, 0.5, kInf), 1.0);
  EXPECT_EQ(roll(1.0, 1e300, 1e-300), 1.0);
  // A tiny negative angle would round to 2π itself.
  const double r = roll(0, -1e-17, 1);
  EXPECT_GE(r, 0);
  EXPECT_LT(r, kTwoPi);
}

TEST(VehicleGeometry, SeatPointIsLowered) {
  const SeatFrame frame{
      .origin = {1, 2, 3}, .right = {1, 0, 0}, .up = {0, 1, 0}, .forward = {0, 0, -1}};
  EXPECT_EQ(seat_point(frame, {0.5, 1, 1}), (Vec3f{1.5f, 2.55f, 2.0f}));
}

TEST(VehicleGeometry, LampsAreTurnedOutwardsAndDown) {
  const Axes flat = axes_of(0, {});
  const double out = 5 * kPi / 180;
  const double down = 9 * kPi / 180;
  for (const double side : {-1.0, 1.0}) {
    SCOPED_TRACE(side);
    const auto lamp = lamp_light({10, 1, 20}, flat, {0.7 * side, 2.0, 0.8});
    EXPECT_EQ(lamp.position, (math::Vec3{static_cast<float>(10 + 0.7 * side), 1.8f, 18.0f}));
    const math::Vec3 direction{static_cast<float>(side * std::sin(out) * std::cos(down)),
                               static_cast<float>(-std::sin(down)),
                               static_cast<float>(-std::cos(out) * std::cos(down))};
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(lamp.direction[i], direction[i], 1e-6f);
    EXPECT_EQ(lamp.cone, (std::array<float, 2>{static_cast<float>(std::cos(14 * kPi / 180)),
                                               static_cast<float>(std::cos(6 * kPi / 180))}));
    EXPECT_EQ(lamp.range, 18.0f);
    EXPECT_EQ(lamp.colour, (math::Vec3{260.0f, 223.6f, 176.8f}));
    EXPECT_EQ(lamp.halo_colour, (math::Vec3{1.0f, 0.9f, 0.75f}));
    EXPECT_EQ(lamp.halo_size, 0.55f);
  }
}

// ---- The per-frame tables ----

TEST(VehicleUpdate, FirstUpdateIsNotSmoothedAndLaterOnesAre) {
  PlaneGround ground;
  RecordingSink sink;
  VehicleTables tables;
  VehicleRecord v = car();
  v.x = 3;
  v.z = 4;
  tables.update(std::nullopt, {&v, 1}, ground, sink, kT0);
  EXPECT_EQ(tables.ground().at("car-1"), (GroundFit{.a = 1.0}));
  EXPECT_EQ(tables.wheels().at("car-1").angles, (std::vector<double>(4, 0.0)));

  // Moved 1 m forward (−z) onto higher ground 0.1 s later.
  ground.height = 2.0;
  v.z = 3;
  tables.update(std::nullopt, {&v, 1}, ground, sink, kT0 + 100ms);
  EXPECT_NEAR(tables.ground().at("car-1").a, 1.0 + 1.0 * smoothing(0.1)[0], 1e-12);
  EXPECT_NEAR(tables.wheels().at("car-1").angles[0], 1.0 / 0.4, 1e-12);

  // A clock that went back gives no time: nothing moves toward the new ground.
  const double a = tables.ground().at("car-1").a;
  ground.height = 5.0;
  tables.update(std::nullopt, {&v, 1}, ground, sink, kT0);
  EXPECT_EQ(tables.ground().at("car-1").a, a);
}

TEST(VehicleUpdate, EmptyContactListNeverDraws) {
  PlaneGround ground;
  RecordingSink sink;
  VehicleTables tables;
  VehicleRecord v = car();
  v.lamps_on = true;
  v.contact_points = std::make_shared<const std::vector<std::array<double, 2>>>();
  for (int i = 0; i < 2; ++i) {
    const auto lamps = tables.update(7, {&v, 1}, ground, sink, kT0 + i * 16ms);
    EXPECT_TRUE(lamps.empty());
    EXPECT_TRUE(sink.synced.back().empty());
  }
  EXPECT_TRUE(tables.ground().empty());
  EXPECT_TRUE(tables.wheels().empty());
  EXPECT_FALSE(tables.seat("car-1", {0, 0, 0}));
  EXPECT_EQ(sink.spaces.back(), 7u);
}

TEST(VehicleUpdate, OneContactPointGivesAFlatPlane) {
  PlaneGround ground;
  ground.slope_x = 0.3;
  ground.slope_z = -0.2;
  RecordingSink sink;
  VehicleTables tables;
  VehicleRecord v = car();
  v.contact_points = std::make_shared<const std::vector<std::array<double, 2>>>(
      std::vector<std::array<double, 2>>{{1.0, 2.0}});
  tables.update(std::nullopt, {&v, 1}, ground, sink, kT0);
  // Heading 0: (r, f) = (1, 2) lies at world (1, −2).
  const double h = static_cast<float>(1.0 + 0.3 * 1 - 0.2 * -2);
  EXPECT_EQ(tables.ground().at("car-1"), (GroundFit{.a = h}));
}

TEST(VehicleUpdate, DisplacementsUpToTwoMetresRoll) {
  struct Case {
    double dz;
    double speed;
    double angle;
  };
  const Case cases[] = {
      {-2.0, 1, 2.0 / 0.4},            // exactly 2 m forward still rolls
      {-2.01, 1, 0.0},                 // a teleport
      {1.0, 0, kTwoPi - 1.0 / 0.4},    // standing, pushed back along its forward axis
      {-1.0, -1, kTwoPi - 1.0 / 0.4},  // reversing by the sign of its speed
      {1.0, 1, 1.0 / 0.4},             // the speed's sign wins over the displacement
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "dz " << c.dz << " speed " << c.speed);
    PlaneGround ground;
    RecordingSink sink;
    VehicleTables tables;
    VehicleRecord v = car();
    v.speed = c.speed;
    tables.update(std::nullopt, {&v, 1}, ground, sink, kT0);
    v.z += c.dz;
    tables.update(std::nullopt, {&v, 1}, ground, sink, kT0 + 16ms);
    for (const double angle : tables.wheels().at("car-1").angles)
      EXPECT_NEAR(angle, c.angle, 1e-12);
  }
}

TEST(VehicleUpdate, RiderGetsNoSeatWithoutGroundUnderTheVehicle) {
  PlaneGround ground;
  RecordingSink sink;
  VehicleTables tables;
  VehicleRecord v = car();
  v.lamps_on = true;
  tables.update(std::nullopt, {&v, 1}, ground, sink, kT0);
  const auto seat = tables.seat("car-1", {0.4, 0.3, 1.0});
  ASSERT_TRUE(seat);
  // The origin is the ground point's render x and z at the fitted height.
  EXPECT_EQ(*seat, (Vec3f{100.4f, 1.55f, -50.3f}));

  // A hole under its centre only: still drawn from its wheels' ground, but no seat and no
  // lamps this frame.
  ground.hole_radius = 0.5;
  const auto lamps = tables.update(std::nullopt, {&v, 1}, ground, sink, kT0 + 16ms);
  EXPECT_FALSE(tables.seat("car-1", {0.4, 0.3, 1.0}));
  EXPECT_TRUE(lamps.empty());
  EXPECT_EQ(sink.synced.back().size(), 7u);
  EXPECT_FALSE(tables.seat("another", {0, 0, 0}));
}

TEST(VehicleUpdate, CookedModelDrawsBodyWheelsAndHubs) {
  PlaneGround ground;
  RecordingSink sink;
  VehicleTables tables;
  VehicleRecord v = car();
  v.y = 12.5;
  v.lamps_on = true;
  const auto lamps = tables.update(std::nullopt, {&v, 1}, ground, sink, kT0);
  EXPECT_EQ(sink.keys(),
            (std::vector<std::string>{"car-1=car:body", "car-1#0=car:wheel", "car-1#4=car:hub",
                                      "car-1#1=car:wheel", "car-1#5=car:hub", "car-1#2=car:wheel",
                                      "car-1#3=car:wheel"}));
  for (const auto& item : sink.synced.back()) {
    EXPECT_EQ(item.position, (std::array<double, 2>{0, 0}));
    EXPECT_EQ(item.y, 12.5);
  }
  // The body stands at the fitted height; the sink adds the ground's x and z.
  EXPECT_EQ(sink.synced.back()[0].rows, (scene::Rows{{{1, 0, 0, 0}, {0, 1, 0, 1}, {0, 0, 1, 0}}}));
  ASSERT_EQ(lamps.size(), 2u);
  EXPECT_EQ(lamps[1].position, (math::Vec3{100.7f, 1.8f, -52.0f}));
}

TEST(VehicleUpdate, UncookedPartsDrawTheWholeMesh) {
  struct Case {
    const char* name;
    bool manifest;
    std::vector<std::string> missing;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"a wheel mesh missing", true, {"car:wheel"}, {"car-1=car:whole"}},
      {"no manifest", false, {}, {"car-1=car:whole"}},
      {"a hub missing",
       true,
       {"car:hub"},
       {"car-1=car:body", "car-1#0=car:wheel", "car-1#1=car:wheel", "car-1#2=car:wheel",
        "car-1#3=car:wheel"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlaneGround ground;
    RecordingSink sink;
    sink.manifest = c.manifest;
    for (const auto& name : c.missing) sink.listed.erase(name);
    VehicleTables tables;
    VehicleRecord v = car();
    tables.update(std::nullopt, {&v, 1}, ground, sink, kT0);
    v.z -= 1;
    tables.update(std::nullopt, {&v, 1}, ground, sink, kT0 + 16ms);
    EXPECT_EQ(sink.keys(), c.keys);
    // The wheels still roll in the state.
    EXPECT_NEAR(tables.wheels().at("car-1").angles[0], 1 / 0.4, 1e-12);
  }
}

TEST(VehicleUpdate, NoModelDrawsOneInstanceAndKeepsNoWheels) {
  PlaneGround ground;
  RecordingSink sink;
  VehicleTables tables;
  VehicleRecord v = car();
  v.model = nullptr;
  tables.update(std::nullopt, {&v, 1}, ground, sink, kT0);
  EXPECT_EQ(sink.keys(), (std::vector<std::string>{"car-1=car:whole"}));
  EXPECT_TRUE(tables.wheels().empty());
}

TEST(VehicleUpdate, ModelChangeStartsFreshWheels) {
  PlaneGround ground;
  RecordingSink sink;
  VehicleTables tables;
  VehicleRecord v = car();
  auto two = std::make_shared<VehicleModel>(*four_wheels(false));
  two->wheels.resize(2);
  v.model = two;
  tables.update(std::nullopt, {&v, 1}, ground, sink, kT0);
  v.z -= 1;
  tables.update(std::nullopt, {&v, 1}, ground, sink, kT0 + 16ms);
  EXPECT_NE(tables.wheels().at("car-1").angles[0], 0.0);

  // More wheels: a fresh state for the new model, with its names and no step.
  v.model = four_wheels();
  v.z -= 1;
  tables.update(std::nullopt, {&v, 1}, ground, sink, kT0 + 32ms);
  const WheelState& four = tables.wheels().at("car-1");
  EXPECT_EQ(four.model, v.model);
  EXPECT_EQ(four.angles, (std::vector<double>(4, 0.0)));
  EXPECT_EQ(four.names.size(), 8u);
  EXPECT_EQ(four.hubs, (std::vector<bool>{true, true, false, false}));
  EXPECT_EQ(sink.synced.back().size(), 7u);

  // An equal model in another object, after rolling: fresh again.
  v.z -= 1;
  tables.update(std::nullopt, {&v, 1}, ground, sink, kT0 + 48ms);
  EXPECT_NE(tables.wheels().at("car-1").angles[0], 0.0);
  v.model = four_wheels();
  tables.update(std::nullopt, {&v, 1}, ground, sink, kT0 + 64ms);
  EXPECT_EQ(tables.wheels().at("car-1").angles, (std::vector<double>(4, 0.0)));
}

TEST(VehicleUpdate, ZeroRadiusWheelDoesNotSpin) {
  PlaneGround ground;
  RecordingSink sink;
  VehicleTables tables;
  VehicleRecord v = car();
  v.model = four_wheels(true, 0.0);
  tables.update(std::nullopt, {&v, 1}, ground, sink, kT0);
  v.z -= 1;
  tables.update(std::nullopt, {&v, 1}, ground, sink, kT0 + 16ms);
  EXPECT_EQ(tables.wheels().at("car-1").angles, (std::vector<double>(4, 0.0)));
  for (const auto& item : sink.synced.back()) {
    for (const auto& row : item.rows) {
      for (const float value : row) EXPECT_TRUE(std::isfinite(value)) << *item.key;
    }
  }
}

TEST(VehicleUpdate, VehicleStateLastsWhileListed) {
  PlaneGround ground;
  RecordingSink sink;
  VehicleTables tables;
  VehicleRecord a = car("a");
  VehicleRecord b = car("b");
  b.x = 10;
  const std::vector<VehicleRecord> both{a, b};
  tables.update(std::nullopt, both, ground, sink, kT0);
  EXPECT_EQ(tables.ground().size(), 2u);
  tables.update(std::nullopt, {&a, 1}, ground, sink, kT0 + 16ms);
  EXPECT_EQ(tables.ground().size(), 1u);
  EXPECT_FALSE(tables.wheels().contains("b"));
  EXPECT_FALSE(tables.seat("b", {0, 0, 0}));

  // Without ground under any contact point a vehicle keeps its last fit.
  ground.hole_radius = 100;
  tables.update(std::nullopt, {&a, 1}, ground, sink, kT0 + 32ms);
  EXPECT_EQ(tables.ground().at("a"), (GroundFit{.a = 1.0}));
  EXPECT_EQ(sink.synced.back().size(), 7u);
  // ... and one that never had ground is left out.
  tables.update(std::nullopt, {&b, 1}, ground, sink, kT0 + 48ms);
  EXPECT_TRUE(sink.synced.back().empty());
}

}  // namespace
}  // namespace qm_render::vehicles
