#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "render/lights/lighting.hpp"

namespace qm_render::lighting {
namespace {

Colour hex(const char* t) {
  const std::uint32_t v = parse_hex_colour(t);
  return {static_cast<std::uint8_t>(v & 0xff), static_cast<std::uint8_t>(v >> 8 & 0xff),
          static_cast<std::uint8_t>(v >> 16 & 0xff)};
}

TEST(BuiltInDayCycles, AtmosphericMatchesItsTable) {
  const DayCycle& c = DAY_CYCLES[SkyKind::Atmospheric];
  ASSERT_EQ(c.keyframes.size(), 9u);
  const double at[9] = {0, 0.14, 0.25, 0.33, 0.5, 0.67, 0.75, 0.86, 1};
  const double sun[9] = {0, 0, 1.6, 2.7, 3.3, 2.9, 1.5, 0, 0};
  const double saturation[9] = {0.86, 0.97, 1, 0.98, 0.92, 0.96, 1.02, 0.9506, 0.86};
  const char* horizon[9] = {"#101a30", "#2a3350", "#e3a47c", "#e0c294", "#d2bf98",
                            "#d9b98a", "#dd7f58", "#3a4878", "#101a30"};
  const double cover[9] = {0.45, 0.45, 0.5, 0.45, 0.4, 0.45, 0.5, 0.45, 0.45};
  const double haze[9] = {0, 0.4, 0.55, 0.24, 0, 0.19, 0.6, 0.4, 0};
  for (std::size_t i = 0; i < 9; ++i) {
    const DayKeyframe& k = c.keyframes[i];
    EXPECT_EQ(k.at, at[i]);
    EXPECT_EQ(k.look.sun.intensity, sun[i]) << i;
    EXPECT_EQ(k.look.grade.saturation, saturation[i]) << i;
    EXPECT_EQ(k.look.sky.horizon, hex(horizon[i])) << i;
    EXPECT_EQ(k.look.sky.cloud.strength, cover[i]) << i;
    EXPECT_EQ(k.look.grade.haze.strength, haze[i]) << i;
  }
  // Noon, every field.
  const DayLook& n = c.keyframes[4].look;
  DayLook noon;
  noon.sky = {hex("#d2bf98"), hex("#7d9aa3"), 1, 0, {hex("#ffe6b8"), 0.1}, {hex("#f4f1ea"), 0.4}};
  noon.hemisphere = {hex("#cfebed"), hex("#4c4241"), 2.2};
  noon.sun = {hex("#ffe2b6"), 3.3};
  noon.night_key = {hex("#a7b9e8"), 0.6};
  noon.fog = {1};
  noon.exposure = 1.2;
  noon.grade = {
      0.92, 1.03, 0, {hex("#7a90c8"), 0.15}, {hex("#ffffff"), 0}, 0.12, {hex("#ffffff"), 0}};
  noon.stars = 0;
  EXPECT_EQ(n, noon);
  EXPECT_EQ(c.night.emissive.day, 0.4f);
  EXPECT_EQ(c.night.emissive.night, 2.2f);
}

TEST(BuiltInDayCycles, AirlessMatchesItsTable) {
  const DayCycle& c = DAY_CYCLES[SkyKind::Airless];
  ASSERT_EQ(c.keyframes.size(), 7u);
  const double at[7] = {0, 0.248, 0.252, 0.5, 0.748, 0.752, 1};
  const double sun[7] = {0, 0, 3.6, 3.8, 3.6, 0, 0};
  const double hemi[7] = {0.8, 0.8, 1.3, 1.45, 1.3, 0.8, 0.8};
  const double contrast[7] = {1.06, 1.06, 1.1, 1.1, 1.1, 1.06, 1.06};
  const char* ground[7] = {"#1a1e28", "#1a1e28", "#dcd8d0", "#dcd8d0",
                           "#dcd8d0", "#1a1e28", "#1a1e28"};
  for (std::size_t i = 0; i < 7; ++i) {
    const DayKeyframe& k = c.keyframes[i];
    EXPECT_EQ(k.at, at[i]);
    EXPECT_EQ(k.look.sun.intensity, sun[i]) << i;
    EXPECT_EQ(k.look.hemisphere.intensity, hemi[i]) << i;
    EXPECT_EQ(k.look.grade.contrast, contrast[i]) << i;
    EXPECT_EQ(k.look.hemisphere.ground, hex(ground[i])) << i;
    // The values every Airless keyframe shares.
    EXPECT_EQ(k.look.sky.moon, 0);
    EXPECT_EQ(k.look.sky.glow, Tint{});
    EXPECT_EQ(k.look.sky.cloud, Tint{});
    EXPECT_EQ(k.look.night_key, (KeyLook{hex("#a8bce8"), 0.95}));
    EXPECT_EQ(k.look.fog.scale, 1);
    EXPECT_EQ(k.look.grade.lift, 0);
    EXPECT_EQ(k.look.grade.vignette, 0.1);
    EXPECT_EQ(k.look.grade.shadow, Tint{});
    EXPECT_EQ(k.look.grade.haze, Tint{});
  }
}

// A minimal keyframe with the required fields, `extra` spliced into it.
std::string keyframe(const std::string& at, const std::string& extra = "",
                     const std::string& sky = R"({"horizon": "#000000", "zenith": "#ffffff"})") {
  return R"({"at": )" + at + R"(, "sky": )" + sky + R"(,
    "hemisphere": {"sky": "#102030", "ground": "#000000", "intensity": 1},
    "sun": {"colour": "#ffffff", "intensity": 2}, "nightKey": {"colour": "#0000ff", "intensity": 1},
    "fog": {"scale": 1}, "exposure": 1, "stars": 0)" +
         extra + "}";
}

std::string document(const std::string& keyframes,
                     const std::string& night = R"({"emissive": {"day": 0.5, "night": 2}})") {
  return R"({"version": 1, "keyframes": [)" + keyframes + R"(], "night": )" + night + "}";
}

std::string outcome(const std::string& text) {
  const auto c = parse_day_cycle(text);
  return c ? std::string("ok") : c.error().to_string();
}

TEST(DayCycleReader, ErrorMessages) {
  const std::string k0 = keyframe("0"), k1 = keyframe("1");
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {document(k0 + "," + k1), "ok"},
      {document(k0 + "," + k1) + " \n\t", "ok"},
      {document(k1 + "," + keyframe("0.5", R"(, "name": "x", "odd": [1, {"a": null}])") + "," + k0),
       "ok"},
      {document(k0 + "," + k1) + " 1",
       "a day cycle file parses: syntax error while parsing value - unexpected number literal; "
       "expected end of input at line 7 column 104"},
      {"[]",
       "a day cycle file parses: invalid length 0, expected struct DayCycle with 2 elements "
       "at line 1 column 2"},
      {"7",
       "a day cycle file parses: invalid type: integer `7`, expected struct DayCycle at line 1 "
       "column 1"},
      {R"({"night": {"emissive": {"day": 1, "night": 1}}})",
       "a day cycle file parses: missing field `keyframes` at line 1 column 47"},
      {R"({"keyframes": []})",
       "a day cycle file parses: missing field `night` at line 1 column 17"},
      {document("[0]"),
       "a day cycle file parses: invalid type: sequence, expected struct DayKeyframe at line 1 "
       "column 32"},
      {document(keyframe(R"("0")")),
       "a day cycle file parses: invalid type: string \"0\", expected f64 at line 1 column 39"},
      {document(keyframe("0", R"(, "at": 0)")),
       "a day cycle file parses: duplicate field `at` at line 4 column 56"},
      {document(keyframe("0", R"(, "grade": null)")),
       "a day cycle file parses: invalid type: null, expected struct GradeLook at line 4 column "
       "65"},
      {document(keyframe("0", R"(, "grade": {"shadow": {"amount": 1, "strength": 1}})")),
       "a day cycle file parses: duplicate field `strength` at line 4 column 96"},
      {document(k0 + "," + k1, R"({"emissive": {"night": 2}})"),
       "a day cycle file parses: missing field `day` at line 7 column 88"},
      {document(k0 + "," + k1, R"({"emissive": 2})"),
       "a day cycle file parses: invalid type: integer `2`, expected struct EmissiveTuning at line "
       "7 column 77"},
      {document(R"({"at": 0, "sky": {"zenith": "#000000"}})"),
       "a day cycle file parses: missing field `horizon` at line 1 column 67"},
      {document(R"({"at": 0, "sky": {"horizon": "#12345", "zenith": "#000000"}})"),
       "a day cycle file parses: \"#12345\" is not #rrggbb at line 1 column 66"},
      {document(R"({"at": 0, "sky": {"horizon": 255, "zenith": "#000000"}})"),
       "a day cycle file parses: invalid type: integer `255`, expected a string at line 1 column "
       "61"},
      {document(k0), "a day cycle runs from a keyframe at 0 to one at 1"},
      {document(""), "a day cycle runs from a keyframe at 0 to one at 1"},
      {document(keyframe("0.01") + "," + k1), "a day cycle runs from a keyframe at 0 to one at 1"},
      {document(k0 + "," + k1 + "," + keyframe("1.5")),
       "a day cycle runs from a keyframe at 0 to one at 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

TEST(DayCycleReader, ColoursAcceptBothCasesAndRefuseOtherForms) {
  const auto horizon = [](const std::string& colour) -> std::string {
    const auto c = parse_day_cycle(document(
        keyframe("0", "") + "," + R"({"at": 1, "sky": {"horizon": )" + colour +
        R"(, "zenith": "#000000"}, "hemisphere": {"sky": "#000000", "ground": "#000000", "intensity": 1}, "sun": {"colour": "#ffffff", "intensity": 2}, "nightKey": {"colour": "#0000ff", "intensity": 1}, "fog": {"scale": 1}, "exposure": 1, "stars": 0})"));
    if (!c) return c.error().message;
    const Colour h = c->keyframes[1].look.sky.horizon;
    return std::to_string(h.r) + "," + std::to_string(h.g) + "," + std::to_string(h.b);
  };
  EXPECT_EQ(horizon(R"("#aBcDeF")"), "171,205,239");
  EXPECT_EQ(horizon(R"("#ABCDEF")"), "171,205,239");
  for (const char* bad : {R"("#abc")", R"("abcdef0")", R"("#abcdef00")", R"(" #abcde")",
                          R"("#abcdeg")", R"("#+bcdef")"}) {
    const std::string msg = horizon(bad);
    EXPECT_NE(msg.find(" is not #rrggbb"), std::string::npos) << bad << " gave " << msg;
    EXPECT_EQ(msg.rfind(bad, 0), 0u) << msg;
  }
}

TEST(DayCycleReader, DefaultsSortingAndAliases) {
  const auto c = parse_day_cycle(document(
      keyframe("1") + "," + keyframe("0.5", R"(, "grade": {"vignette": 0.3})") + "," +
      keyframe("0", R"(, "grade": {})") + "," +
      keyframe(
          "0.5", "",
          R"({"horizon": "#010101", "zenith": "#000000", "cloud": {"cover": 0.7}, "glow": {"amount": 0.2}})") +
      "," + keyframe("-0.0")));
  ASSERT_TRUE(c) << c.error().to_string();
  const auto& k = c->keyframes;
  ASSERT_EQ(k.size(), 5u);
  // -0.0 sorts before 0; equal `at`s keep document order.
  EXPECT_TRUE(std::signbit(k[0].at));
  EXPECT_EQ(k[1].at, 0.0);
  EXPECT_FALSE(std::signbit(k[1].at));
  EXPECT_EQ(k[2].look.grade.vignette, 0.3);
  EXPECT_EQ(k[2].look.grade.saturation, 1);
  EXPECT_EQ(k[3].look.sky.cloud.strength, 0.7);
  EXPECT_EQ(k[3].look.sky.glow.strength, 0.2);
  EXPECT_EQ(k[3].look.sky.cloud.colour, (Colour{255, 255, 255}));
  EXPECT_EQ(k[1].look.grade, GradeLook{});
  EXPECT_EQ(k[0].look.sky.sun, 0);
}

}  // namespace
}  // namespace qm_render::lighting

#include "render/lights/night_tuning.hpp"

namespace qm_render::lights {
namespace {

TEST(NightTuningReader, BuiltInTunings) {
  for (auto sky : {lighting::SkyKind::Atmospheric, lighting::SkyKind::Airless}) {
    const NightTuning& n = NIGHT_TUNINGS[sky];
    EXPECT_EQ(n.bloom.threshold, 1.0f);
    EXPECT_EQ(n.emissive.night, 2.2f);
    EXPECT_EQ(n.halo.strength, 0.5f);
    EXPECT_EQ(n.light.strength, 1.3f);
    EXPECT_EQ(n.light.radius, 1.0);
    EXPECT_EQ(n.fill.colour, "#ffd9a8");
    EXPECT_EQ(n.fill.spacing, 4.0);
    EXPECT_EQ(n.fill.strength, 0.9f);
  }
}

TEST(NightTuningReader, ReadsOnlyTheNightBlock) {
  const std::string full =
      R"({"bloom": {"threshold": 1}, "emissive": {"night": 2}, "halo": {"strength": 1},
          "light": {"strength": 1, "radius": 1}, "fill": {"colour": "not a colour", "spacing": 4, "strength": 1}})";
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      // Keyframes the day-cycle reader would refuse are not looked at.
      {R"({"keyframes": 5, "night": )" + full + "}", "ok"},
      {R"({"night": {"emissive": {"day": 1, "night": 2}}})",
       "a day cycle file has its night tuning: missing field `bloom` at line 1 column 46"},
      {R"({"keyframes": []})",
       "a day cycle file has its night tuning: missing field `night` at line 1 column 17"},
      {R"({"night": 1})",
       "a day cycle file has its night tuning: invalid type: integer `1`, expected struct "
       "NightTuning at line 1 column 11"},
      {"[]",
       "a day cycle file has its night tuning: invalid length 0, expected struct Cycle with 1 "
       "element at line 1 column 2"},
      {R"({"night": )" + full + "} x",
       "a day cycle file has its night tuning: syntax error while parsing value - invalid literal; "
       "last read: '1}}} x'; expected end of input at line 2 column 116"},
  };
  for (const Case& c : cases) {
    const auto t = parse_night_tuning(c.text);
    EXPECT_EQ(t ? std::string("ok") : t.error(), c.expected) << c.text;
  }
  // A night block whose emissive lacks `day` passes here and fails the day-cycle reader.
  EXPECT_TRUE(parse_night_tuning(R"({"night": )" + full + "}"));
}

}  // namespace
}  // namespace qm_render::lights
