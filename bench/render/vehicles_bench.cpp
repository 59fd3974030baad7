// The vehicles' and the cast's per-frame cost, each against a baseline of the same frame's
// plainest work, alternated in one loop:
// - VehiclesUpdate: an update of 200 vehicles with 4 wheels, 4 contact points and 2 lit lamps
//   each, against the same update of 200 vehicles without a model or lamps (one instance
//   each); at most 4x.
// - CastRedress: a redress of 2,000 unchanged entities against 2,000 hash-map lookups of their
//   ids plus their 2,000 ground queries; at most 2x (one pointer comparison each, no look
//   resolution).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "render/characters/cast.hpp"
#include "render/characters/vehicles_cpu.hpp"

namespace {

using namespace qm_render;
using Clock = std::chrono::steady_clock;

// Each per-frame counter is the total divided by the iteration count, so 400,000 µs over 1,000
// iterations reports 400 µs. The ratio divides the two totals directly, so it does not depend on
// that count.
void report_vehicles(benchmark::State& state, Clock::duration subject, Clock::duration baseline) {
  const double n = static_cast<double>(state.iterations());
  state.counters["subject_us"] = std::chrono::duration<double, std::micro>(subject).count() / n;
  state.counters["baseline_us"] = std::chrono::duration<double, std::micro>(baseline).count() / n;
  state.counters["ratio"] =
      std::chrono::duration<double>(subject) / std::chrono::duration<double>(baseline);
}

// One object serves both interfaces. The ground is flat at height 1 under any x and z, and no seat
// is ever found.
class FlatGround final : public vehicles::GroundQuery, public cast::CastPlaces {
 public:
  // Not inlined: a baseline that calls it must pay for a real query, as the cast does through
  // its interface, rather than see it folded into a constant.
  [[gnu::noinline]] std::optional<std::array<float, 3>> ground(double x, double z) const override {
    return std::array<float, 3>{static_cast<float>(x), 1.0F, static_cast<float>(z)};
  }
  std::optional<Vec3f> seat(std::string_view, const std::array<double, 3>&) const override {
    return std::nullopt;
  }
};

// Both answers are yes whatever the name. `items` adds up the placed items of every sync, from
// both tables and every frame.
class CountingSink final : public vehicles::InstanceSink {
 public:
  std::size_t items = 0;
  bool has_manifest() const override { return true; }
  bool cooked(std::string_view) const override { return true; }
  void sync(std::optional<std::uint64_t>, std::span<const scene::PlacedItem> placed) override {
    items += placed.size();
  }
};

SharedText text(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// The equipped fleet shares one model and one lamp list among all its records. The plain fleet has
// neither, and its lamps are off. Records sit on a grid of 20 columns, 6 units apart: car 45 is at
// x = 30, z = 12. Its heading is 0.45.
std::vector<VehicleRecord> fleet(bool equipped) {
  auto model =
      std::make_shared<VehicleModel>(VehicleModel{.body = text("car:body"), .wheelbase = 2.4});
  for (const auto& [a, b] : {std::pair{-0.8, 1.2}, {0.8, 1.2}, {-0.8, -1.2}, {0.8, -1.2}}) {
    // Left wheels (a < 0) get their rest transform's x axis negated. Hubs keep +1 on every wheel.
    const double side = a < 0 ? -1.0 : 1.0;
    model->wheels.push_back(WheelModel{.mesh = text("car:wheel"),
                                       .a = a,
                                       .b = b,
                                       .radius = 0.4,
                                       .rest = {{{side, 0, 0, a}, {0, 1, 0, 0.4}, {0, 0, 1, -b}}},
                                       .hub_mesh = b > 0 ? text("car:hub") : nullptr,
                                       .hub = {{{1, 0, 0, a}, {0, 1, 0, 0.4}, {0, 0, 1, -b}}},
                                       .steers = b > 0});
  }
  const auto contacts = std::make_shared<const std::vector<std::array<double, 2>>>(
      std::vector<std::array<double, 2>>{{-0.8, 1.2}, {0.8, 1.2}, {-0.8, -1.2}, {0.8, -1.2}});
  const auto lamps = std::make_shared<const std::vector<std::array<double, 3>>>(
      std::vector<std::array<double, 3>>{{-0.7, 2.0, 0.8}, {0.7, 2.0, 0.8}});
  std::vector<VehicleRecord> out;
  for (int i = 0; i < 200; ++i) {
    out.push_back(VehicleRecord{.x = (i % 20) * 6.0,
                                .z = (i / 20) * 6.0,
                                .name = text(fmt::format("car-{}", i)),
                                .mesh = text("car:whole"),
                                .contact_points = contacts,
                                .lamps = equipped ? lamps : nullptr,
                                .heading = 0.01 * i,
                                .model = equipped ? model : nullptr,
                                .speed = 1,
                                .curvature = 0.05,
                                .lamps_on = equipped});
  }
  return out;
}

// Each side keeps its own tables across frames, so every update after the first meets vehicles it
// already knows.
void VehiclesUpdate(benchmark::State& state) {
  std::vector<VehicleRecord> equipped = fleet(true);
  std::vector<VehicleRecord> plain = fleet(false);
  const FlatGround ground;
  CountingSink sink;
  vehicles::VehicleTables subject_tables;
  vehicles::VehicleTables baseline_tables;
  Instant now{};
  Clock::duration subject{}, baseline{};
  for (auto _ : state) {
    // The shared clock moves one 16 ms frame per iteration.
    now += std::chrono::milliseconds(16);
    // Every vehicle rolls a little each frame.
    for (auto& v : equipped) v.z -= 0.2;
    // Both fleets move identically before the timed span, so the move counts on neither side.
    for (auto& v : plain) v.z -= 0.2;
    const auto start = Clock::now();
    // The first argument is empty, and the same ground and sink serve both sides.
    auto lamps = subject_tables.update(std::nullopt, equipped, ground, sink, now);
    benchmark::DoNotOptimize(lamps.data());
    const auto middle = Clock::now();
    auto none = baseline_tables.update(std::nullopt, plain, ground, sink, now);
    benchmark::DoNotOptimize(none.data());
    subject += middle - start;
    baseline += Clock::now() - middle;
  }
  // The expected count is seven instances for each of the 200 vehicles. That is the body, four
  // wheels, and the hubs of the two front wheels, since only wheels with b > 0 have a hub mesh.
  if (subject_tables.instances().size() != 200 * 7) state.SkipWithError("wrong instance count");
  report_vehicles(state, subject, baseline);
}
BENCHMARK(VehiclesUpdate)->Unit(benchmark::kMicrosecond);

// The character operations do nothing: only the cast's own work is timed.
class IdleCharacters final : public cast::CastCharacters {
 public:
  // Both placing methods hand out `next` and advance it. After the first redress it therefore
  // equals the number of placements made.
  std::uint32_t next = 0;
  std::expected<std::uint32_t, std::string> place(const Appearance::Worn&,
                                                  const characters::Transform&, bool) override {
    return next++;
  }
  std::expected<std::uint32_t, std::string> place_model(std::string_view,
                                                        const characters::Transform&) override {
    return next++;
  }
  std::expected<characters::MergeKey, std::string> model_set(std::string_view) override {
    return characters::MergeKey{};
  }
  std::expected<characters::MergeKey, std::string> outfit(const Appearance::Worn&) override {
    return characters::MergeKey{};
  }
  void restyle(std::uint32_t, characters::MergeKey, bool) override {}
  std::expected<void, std::string> set_idles(std::uint32_t, std::span<const qm_assets::NpcIdle>,
                                             std::uint64_t) override {
    return {};
  }
  // The arguments are marked as used, so the call's argument passing is not optimised away.
  void steer(std::uint32_t slot, const std::optional<Vec3f>& position,
             const anim::LocomotionInput& input) override {
    benchmark::DoNotOptimize(slot);
    benchmark::DoNotOptimize(position);
    benchmark::DoNotOptimize(input);
  }
  void play_clip(std::uint32_t, std::string_view, bool) override {}
  void set_opacity(std::uint32_t, float) override {}
  void release(std::uint32_t) override {}
};

// The ids 1000 + i·7919 are all distinct. The coats cycle through seven names. Entities stand 50
// to a row: entity 120 is at x = 20, z = 2.
void CastRedress(benchmark::State& state) {
  constexpr std::uint64_t kEntities = 2'000;
  std::vector<EntityRecord> entities;
  std::unordered_map<std::uint64_t, std::uint32_t> plain;
  for (std::uint64_t i = 0; i < kEntities; ++i) {
    Appearance::Worn worn;
    worn.look.body_type = "feminine";
    worn.equipment = {{"body", fmt::format("coat-{}", i % 7)}};
    entities.push_back(EntityRecord{
        .id = 1000 + i * 7919,
        .x = static_cast<double>(i % 50),
        .z = static_cast<double>(i / 50),
        .facing = {0.6, 0.8},
        .appearance = std::make_shared<const Appearance>(Appearance{.form = std::move(worn)}),
        .speed = 1.2f,
        .motion = 1});
    // The baseline's map holds every id, so each later find succeeds.
    plain.emplace(entities.back().id, static_cast<std::uint32_t>(i));
  }
  const FlatGround ground;
  // Queried through the interface the cast queries, so that the baseline's 2,000 ground
  // queries cost what the cast's do.
  const cast::CastPlaces* query = &ground;
  // Hiding the pointer from the optimiser keeps the baseline's ground call virtual, like the
  // cast's.
  benchmark::DoNotOptimize(query);
  IdleCharacters characters;
  cast::Cast cast;
  // This untimed redress dresses all 2,000 entities. Each timed redress then meets only entities
  // that have not changed.
  cast::redress(cast, characters, entities, {}, ground);
  if (cast.entries.size() != kEntities) state.SkipWithError("the entities were not dressed");

  Clock::duration subject{}, baseline{};
  for (auto _ : state) {
    const auto start = Clock::now();
    cast::redress(cast, characters, entities, {}, ground);
    // Memory writes of the redress must finish before the middle timestamp is taken.
    benchmark::ClobberMemory();
    const auto middle = Clock::now();
    std::uint64_t sum = 0;
    float height = 0;
    for (const EntityRecord& e : entities) {
      // The lookup and the ground query are the per-entity work the header names as the baseline.
      sum += plain.find(e.id)->second;
      if (const auto g = query->ground(e.x, e.z)) {
        height += (*g)[1];
      }
    }
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(height);
    baseline += Clock::now() - middle;
    subject += middle - start;
  }
  // If `next` still equals 2,000, no timed redress placed a character again.
  if (characters.next != kEntities) state.SkipWithError("an unchanged entity was dressed again");
  // This benchmark reuses the vehicles' report, with the same per-iteration and ratio counters.
  report_vehicles(state, subject, baseline);
}
BENCHMARK(CastRedress)->Unit(benchmark::kMicrosecond);

}  // namespace
