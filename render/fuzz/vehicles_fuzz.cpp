// The vehicles take every reported vehicle and model from the host: over a few updates of any
// entities (NaN, infinities, empty and long lists, models that change) on a sloped test ground
// with a hole, the update must return, every stored wheel angle must lie in [0, 2π) unless its
// wheel cannot spin, and a vehicle with a fit whose inputs are all finite and moderate must
// draw finite transforms and place finite lamps.
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "render/characters/vehicles_cpu.hpp"

namespace {

using namespace qm_render;
using namespace qm_render::vehicles;

class Input {
 public:
  explicit Input(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool empty() const { return at_ >= bytes_.size(); }
  std::uint8_t byte() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }

  // A moderate value most of the time, a picked edge value or eight raw bytes otherwise.
  double number() {
    static constexpr double kInf = std::numeric_limits<double>::infinity();
    static constexpr std::array<double, 12> kPicked{0,
                                                    -0.0,
                                                    2.0,
                                                    2.01,
                                                    -2.0,
                                                    1e-300,
                                                    1e300,
                                                    -1e300,
                                                    kInf,
                                                    -kInf,
                                                    std::numeric_limits<double>::quiet_NaN(),
                                                    std::numeric_limits<double>::denorm_min()};
    const std::uint8_t b = byte();
    if (b < 200) return static_cast<double>(b) * 0.1 - 10.0;
    if (b < 200 + kPicked.size()) return kPicked[b - 200];
    std::uint64_t raw = 0;
    for (int i = 0; i < 8; ++i) raw = raw << 8 | byte();
    double value = 0;
    std::memcpy(&value, &raw, sizeof value);
    return value;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

bool moderate(double v) { return std::isfinite(v) && std::abs(v) <= 1e6; }

struct SlopedGround final : GroundQuery {
  std::optional<std::array<float, 3>> ground(double x, double z) const override {
    if (std::hypot(x - 3, z + 2) < 1.5) return std::nullopt;
    if (std::abs(x) > 1e6 || std::abs(z) > 1e6) return std::nullopt;
    return std::array<float, 3>{static_cast<float>(x), static_cast<float>(0.2 * x - 0.1 * z + 1),
                                static_cast<float>(z)};
  }
};

struct CheckingSink final : InstanceSink {
  std::size_t items = 0;
  bool has_manifest() const override { return true; }
  bool cooked(std::string_view mesh) const override { return mesh != "raw"; }
  void sync(std::optional<std::uint64_t>, std::span<const scene::PlacedItem> placed) override {
    items = placed.size();
  }
};

SharedText name_of(std::uint8_t b) {
  static const char* kNames[] = {"a", "b", "c", "raw", ""};
  return b % 6 == 5 ? nullptr : std::make_shared<const std::string>(kNames[b % 6]);
}

Rows3x4d rows(Input& in) {
  Rows3x4d m{};
  for (auto& row : m) {
    for (double& v : row) v = in.number();
  }
  return m;
}

bool all_moderate(const Rows3x4d& m) {
  for (const auto& row : m) {
    for (const double v : row) {
      if (!moderate(v)) return false;
    }
  }
  return true;
}

std::shared_ptr<const VehicleModel> model(Input& in, bool& moderate_model) {
  VehicleModel m{.body = name_of(in.byte()), .wheelbase = in.number()};
  moderate_model = moderate(m.wheelbase);
  const std::size_t n = in.byte() % 9;
  for (std::size_t i = 0; i < n; ++i) {
    WheelModel w{.mesh = name_of(in.byte()),
                 .a = in.number(),
                 .b = in.number(),
                 .radius = in.number(),
                 .rest = rows(in),
                 .hub_mesh = in.byte() % 2 ? name_of(in.byte()) : nullptr,
                 .hub = rows(in),
                 .steers = in.byte() % 2 == 1};
    moderate_model = moderate_model && moderate(w.a) && moderate(w.b) && all_moderate(w.rest) &&
                     all_moderate(w.hub);
    m.wheels.push_back(std::move(w));
  }
  return std::make_shared<const VehicleModel>(std::move(m));
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in({data, size});
  SlopedGround ground;
  CheckingSink sink;
  VehicleTables tables;
  std::vector<std::shared_ptr<const VehicleModel>> models;
  std::vector<bool> moderate_models;
  for (int i = 0; i < 3; ++i) {
    bool ok = false;
    models.push_back(model(in, ok));
    moderate_models.push_back(ok);
  }

  Instant now{};
  for (int update = 0; update < 4 && !in.empty(); ++update) {
    std::vector<VehicleRecord> vehicles;
    std::vector<bool> moderate_inputs;
    const std::size_t count = in.byte() % 6;
    for (std::size_t i = 0; i < count; ++i) {
      VehicleRecord v{.x = in.number(), .z = in.number()};
      v.name = name_of(in.byte());
      v.mesh = name_of(in.byte());
      auto contacts = std::make_shared<std::vector<std::array<double, 2>>>();
      const std::size_t points = in.byte() % 2 ? in.byte() % 40 : in.byte() % 5;
      for (std::size_t p = 0; p < points; ++p) contacts->push_back({in.number(), in.number()});
      auto lamps = std::make_shared<std::vector<std::array<double, 3>>>();
      const std::size_t lamp_count = in.byte() % 4;
      for (std::size_t l = 0; l < lamp_count; ++l) {
        lamps->push_back({in.number(), in.number(), in.number()});
      }
      v.y = in.number();
      v.heading = in.number();
      v.yaw = in.number();
      const std::uint8_t which = in.byte() % 4;
      v.model = which < 3 ? models[which] : nullptr;
      v.speed = in.number();
      v.curvature = in.number();
      v.lamps_on = in.byte() % 2 == 1;
      bool ok = moderate(v.x) && moderate(v.z) && moderate(v.heading) && moderate(v.yaw) &&
                moderate(v.curvature) && (which == 3 || moderate_models[which]);
      for (const auto& [r, f] : *contacts) ok = ok && moderate(r) && moderate(f);
      for (const auto& [r, f, u] : *lamps) ok = ok && moderate(r) && moderate(f) && moderate(u);
      v.contact_points = std::move(contacts);
      v.lamps = std::move(lamps);
      vehicles.push_back(std::move(v));
      moderate_inputs.push_back(ok);
    }
    now += std::chrono::milliseconds(in.byte());
    const auto lamps = tables.update(in.byte() % 3, vehicles, ground, sink, now);
    check(sink.items == tables.instances().size());

    for (const auto& [name, state] : tables.wheels()) {
      for (std::size_t i = 0; i < state.angles.size(); ++i) {
        // A wheel that cannot spin keeps its starting angle, 0.
        check(state.angles[i] >= 0 && state.angles[i] < 2 * std::numbers::pi);
      }
    }
    // A listed name stands for every vehicle of that name; check only names listed once whose
    // inputs were all moderate (a repeat shares and overwrites state).
    for (std::size_t i = 0; i < vehicles.size(); ++i) {
      if (!moderate_inputs[i]) continue;
      const std::string name = vehicles[i].name ? *vehicles[i].name : "";
      bool unique = true;
      for (std::size_t j = 0; j < vehicles.size(); ++j) {
        const std::string other = vehicles[j].name ? *vehicles[j].name : "";
        if (j != i && other == name) unique = false;
      }
      if (!unique || !tables.ground().contains(name)) continue;
      for (const auto& item : tables.instances()) {
        const std::string key = item.key ? *item.key : "";
        if (key != name && !key.starts_with(name + "#")) continue;
        for (const auto& row : item.rows) {
          for (const float value : row) check(std::isfinite(value));
        }
      }
    }
    for (const auto& lamp : lamps) {
      for (const float value : lamp.position) check(std::isfinite(value));
    }
  }
  return 0;
}
