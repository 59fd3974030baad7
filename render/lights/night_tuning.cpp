#include "render/lights/night_tuning.hpp"

#include <mutex>
#include <stdexcept>

#include "base/error.hpp"
#include "base/json/json.hpp"

namespace qm_render::lights {

namespace json = qm::json;

namespace {

template <class T>
using Parsed = json::Result<T>;

Parsed<BloomTuning> read_bloom(const json::Value& v) {
  auto r = QM_TRY(json::Record::open(v, "BloomTuning", {"threshold"}));
  BloomTuning t;
  QM_TRY(r.read("threshold", t.threshold));
  return t;
}

Parsed<EmissiveTuning> read_tuning_emissive(const json::Value& v) {
  auto r = QM_TRY(json::Record::open(v, "EmissiveTuning", {"night"}));
  EmissiveTuning t;
  QM_TRY(r.read("night", t.night));
  return t;
}

Parsed<Strength> read_strength(const json::Value& v) {
  auto r = QM_TRY(json::Record::open(v, "Strength", {"strength"}));
  Strength t;
  QM_TRY(r.read("strength", t.strength));
  return t;
}

Parsed<LightTuning> read_light(const json::Value& v) {
  auto r = QM_TRY(json::Record::open(v, "LightTuning", {"strength", "radius"}));
  LightTuning t;
  QM_TRY(r.read("strength", t.strength));
  QM_TRY(r.read("radius", t.radius));
  return t;
}

Parsed<FillTuning> read_fill(const json::Value& v) {
  auto r = QM_TRY(json::Record::open(v, "FillTuning", {"colour", "spacing", "strength"}));
  FillTuning t;
  QM_TRY(r.read("colour", t.colour));
  QM_TRY(r.read("spacing", t.spacing));
  QM_TRY(r.read("strength", t.strength));
  return t;
}

Parsed<NightTuning> read_tuning_night(const json::Value& v) {
  auto rec =
      QM_TRY(json::Record::open(v, "NightTuning", {"bloom", "emissive", "halo", "light", "fill"}));
  NightTuning n;
  QM_TRY(rec.read("bloom", n.bloom, read_bloom));
  QM_TRY(rec.read("emissive", n.emissive, read_tuning_emissive));
  QM_TRY(rec.read("halo", n.halo, read_strength));
  QM_TRY(rec.read("light", n.light, read_light));
  QM_TRY(rec.read("fill", n.fill, read_fill));
  return n;
}

Parsed<NightTuning> read_tuning_file(const json::Value& v) {
  auto rec = QM_TRY(json::Record::open(v, "Cycle", {"night"}));
  NightTuning n;
  QM_TRY(rec.read("night", n, read_tuning_night));
  return n;
}

}  // namespace

std::expected<NightTuning, std::string> parse_night_tuning(std::string_view text) {
  auto tuning = json::read_document(text, read_tuning_file);
  if (!tuning)
    return std::unexpected("a day cycle file has its night tuning: " + tuning.error().to_string());
  return std::move(*tuning);
}

const NightTuning& BuiltInNightTunings::operator[](lighting::SkyKind sky) const {
  struct Slot {
    std::once_flag once;
    NightTuning tuning;
  };
  static Slot slots[2];
  Slot& slot = slots[sky == lighting::SkyKind::Airless ? 1 : 0];
  std::call_once(slot.once, [&] {
    auto tuning = parse_night_tuning(lighting::day_cycle_text(sky));
    if (!tuning) throw std::runtime_error(tuning.error());
    slot.tuning = std::move(*tuning);
  });
  return slot.tuning;
}

}  // namespace qm_render::lights
