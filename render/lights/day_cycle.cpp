// The day-cycle document reader and the built-in cycles built from it.

#include <algorithm>
#include <bit>
#include <mutex>
#include <stdexcept>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "base/json/json.hpp"
#include "render/lights/lighting.hpp"

namespace qm_render::lighting {

namespace json = qm::json;

namespace {

template <class T>
using R = json::Result<T>;

using qm::hex_digit;

R<Colour> read_colour(const json::Value& v) {
  if (v.kind() != json::Kind::String) return json::invalid_type(v, "a string");
  const std::string& t = v.text();
  const auto refuse = [&] { return json::error_at(v, json::quote(t) + " is not #rrggbb"); };
  if (t.size() != 7 || t[0] != '#') return refuse();
  std::uint8_t ch[3] = {};
  for (std::size_t i = 0; i < 3; ++i) {
    const int hi = hex_digit(t[1 + 2 * i]);
    const int lo = hex_digit(t[2 + 2 * i]);
    if (hi < 0 || lo < 0) return refuse();
    ch[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return Colour{ch[0], ch[1], ch[2]};
}

R<Tint> read_tint(const json::Value& v) {
  auto rec = QM_TRY(json::Record::open(v, "Tint", {"colour", {"strength", {"amount", "cover"}}}));
  Tint t;
  QM_TRY(rec.read_optional("colour", t.colour, read_colour));
  QM_TRY(rec.read_optional("strength", t.strength));
  return t;
}

R<SkyLook> read_sky(const json::Value& v) {
  auto rec = QM_TRY(
      json::Record::open(v, "SkyLook", {"horizon", "zenith", "sun", "moon", "glow", "cloud"}));
  SkyLook s;
  QM_TRY(rec.read("horizon", s.horizon, read_colour));
  QM_TRY(rec.read("zenith", s.zenith, read_colour));
  QM_TRY(rec.read_optional("sun", s.sun));
  QM_TRY(rec.read_optional("moon", s.moon));
  QM_TRY(rec.read_optional("glow", s.glow, read_tint));
  QM_TRY(rec.read_optional("cloud", s.cloud, read_tint));
  return s;
}

R<HemisphereLook> read_hemisphere(const json::Value& v) {
  auto rec = QM_TRY(json::Record::open(v, "HemisphereLook", {"sky", "ground", "intensity"}));
  HemisphereLook h;
  QM_TRY(rec.read("sky", h.sky, read_colour));
  QM_TRY(rec.read("ground", h.ground, read_colour));
  QM_TRY(rec.read("intensity", h.intensity));
  return h;
}

R<KeyLook> read_key(const json::Value& v) {
  auto rec = QM_TRY(json::Record::open(v, "KeyLook", {"colour", "intensity"}));
  KeyLook k;
  QM_TRY(rec.read("colour", k.colour, read_colour));
  QM_TRY(rec.read("intensity", k.intensity));
  return k;
}

R<FogLook> read_fog(const json::Value& v) {
  auto rec = QM_TRY(json::Record::open(v, "FogLook", {"scale"}));
  FogLook f;
  QM_TRY(rec.read("scale", f.scale));
  return f;
}

R<GradeLook> read_grade(const json::Value& v) {
  auto rec = QM_TRY(json::Record::open(
      v, "GradeLook",
      {"saturation", "contrast", "lift", "shadow", "highlight", "vignette", "haze"}));
  GradeLook g;
  QM_TRY(rec.read_optional("saturation", g.saturation));
  QM_TRY(rec.read_optional("contrast", g.contrast));
  QM_TRY(rec.read_optional("lift", g.lift));
  QM_TRY(rec.read_optional("shadow", g.shadow, read_tint));
  QM_TRY(rec.read_optional("highlight", g.highlight, read_tint));
  QM_TRY(rec.read_optional("vignette", g.vignette));
  QM_TRY(rec.read_optional("haze", g.haze, read_tint));
  return g;
}

// A keyframe is always an object: `at` beside the look's fields, never a positional list.
R<DayKeyframe> read_keyframe(const json::Value& v) {
  auto rec = QM_TRY(json::Record::open(
      v, "DayKeyframe",
      {"at", "sky", "hemisphere", "sun", "nightKey", "fog", "exposure", "grade", "stars"},
      {.positional = false}));
  DayKeyframe k;
  QM_TRY(rec.read("at", k.at));
  DayLook& l = k.look;
  QM_TRY(rec.read("sky", l.sky, read_sky));
  QM_TRY(rec.read("hemisphere", l.hemisphere, read_hemisphere));
  QM_TRY(rec.read("sun", l.sun, read_key));
  QM_TRY(rec.read("nightKey", l.night_key, read_key));
  QM_TRY(rec.read("fog", l.fog, read_fog));
  QM_TRY(rec.read("exposure", l.exposure));
  QM_TRY(rec.read_optional("grade", l.grade, read_grade));
  QM_TRY(rec.read("stars", l.stars));
  return k;
}

R<EmissiveTuning> read_emissive(const json::Value& v) {
  auto rec = QM_TRY(json::Record::open(v, "EmissiveTuning", {"day", "night"}));
  EmissiveTuning e;
  QM_TRY(rec.read("day", e.day));
  QM_TRY(rec.read("night", e.night));
  return e;
}

R<NightTuning> read_night(const json::Value& v) {
  auto rec = QM_TRY(json::Record::open(v, "NightTuning", {"emissive"}));
  NightTuning n;
  QM_TRY(rec.read("emissive", n.emissive, read_emissive));
  return n;
}

R<DayCycle> read_cycle(const json::Value& v) {
  auto rec = QM_TRY(json::Record::open(v, "DayCycle", {"keyframes", "night"}));
  DayCycle c;
  QM_TRY(rec.read("keyframes", c.keyframes,
                  [](const json::Value& a) { return json::read_array(a, read_keyframe); }));
  QM_TRY(rec.read("night", c.night, read_night));
  return c;
}

// IEEE 754 total order as a signed integer key: negative zero before zero, NaNs at the ends.
std::int64_t total_order_key(double d) {
  const auto bits = std::bit_cast<std::int64_t>(d);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace

std::string DayCycleError::to_string() const {
  if (kind == Kind::Keyframes) return "a day cycle runs from a keyframe at 0 to one at 1";
  return "a day cycle file parses: " + message;
}

std::expected<DayCycle, DayCycleError> parse_day_cycle(std::string_view text) {
  auto cycle = json::read_document(text, read_cycle);
  if (!cycle) {
    return std::unexpected(DayCycleError{DayCycleError::Kind::Read, cycle.error().to_string()});
  }
  auto& kf = cycle->keyframes;
  std::stable_sort(kf.begin(), kf.end(), [](const DayKeyframe& a, const DayKeyframe& b) {
    return total_order_key(a.at) < total_order_key(b.at);
  });
  if (kf.size() < 2 || kf.front().at != 0.0 || kf.back().at != 1.0) {
    return std::unexpected(DayCycleError{DayCycleError::Kind::Keyframes, {}});
  }
  return std::move(*cycle);
}

const DayCycle& BuiltInDayCycles::operator[](SkyKind sky) const {
  // One slot per sky kind, each built at its first access. A failed build throws out of
  // call_once, which leaves the flag unset, so a later access tries again.
  struct Slot {
    std::once_flag once;
    DayCycle cycle;
  };
  static Slot slots[2];
  Slot& slot = slots[sky == SkyKind::Airless ? 1 : 0];
  std::call_once(slot.once, [&] {
    auto cycle = parse_day_cycle(day_cycle_text(sky));
    if (!cycle) throw std::runtime_error(cycle.error().to_string());
    slot.cycle = std::move(*cycle);
  });
  return slot.cycle;
}

}  // namespace qm_render::lighting
