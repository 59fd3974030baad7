// The sun shadows without a device: the settings clamp, the uniform's bytes and what the lit
// shaders' lookup makes of them, and the update's decisions frame by frame.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "render/lights/shadows_cpu.hpp"
#include "render/scene/tests/layout_check.hpp"
#include "render/shaders.hpp"

namespace qm_render::lights {
namespace {

using cascades::ShadowDirty;

// The lines of the shadows' log target, without timestamps.
class LogCapture {
 public:
  LogCapture() {
    qm::log::install({.filter = *qm::log::Filter::parse("info"), .colour = false, .out = &out_});
  }
  ~LogCapture() { qm::log::install(qm::log::options_from_environment()); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // "WARN the shadow map size ...", "INFO shadows view=off"
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find(" qm_render::shadows: ");
      if (at == std::string::npos) continue;
      std::string level = line.substr(0, at);
      level = level.substr(level.find_last_of(' ') + 1);
      out.push_back(level + " " + line.substr(at + 21));
    }
    return out;
  }

 private:
  std::ostringstream out_;
};

math::Vec3 normalised(const math::Vec3& v) {
  const float l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  return {v[0] / l, v[1] / l, v[2] / l};
}

const math::Vec3 kSun = normalised({0.3F, 0.8F, 0.2F});

// kSun turned by `degrees` about the horizontal axis across it.
math::Vec3 turned(float degrees) {
  const double a = degrees * std::numbers::pi / 180.0;
  const math::Vec3 axis = normalised({kSun[2], 0.0F, -kSun[0]});  // perpendicular to kSun
  // Rodrigues' rotation; axis ⟂ sun, so the dot term vanishes.
  const math::Vec3 c{axis[1] * kSun[2] - axis[2] * kSun[1], axis[2] * kSun[0] - axis[0] * kSun[2],
                     axis[0] * kSun[1] - axis[1] * kSun[0]};
  math::Vec3 out;
  for (std::size_t k = 0; k < 3; ++k)
    out[k] = static_cast<float>(kSun[k] * std::cos(a) + c[k] * std::sin(a));
  return out;
}

ShadowCamera camera_at(const math::Vec3& position = {0.4F, 1.7F, -0.3F}) {
  return {
      .position = position, .forward = normalised({0.2F, -0.1F, -1.0F}), .viewport = {256, 144}};
}

ShadowState state_with(ShadowSettings settings = {}) { return ShadowState(settings); }

ShadowStep step(ShadowState& s, const ShadowDirty& changes = {}, const math::Vec3& sun = kSun,
                const ShadowCamera& camera = camera_at()) {
  return s.step(camera, sun, {1000.0, 0.0, -2000.0}, changes);
}

ShadowDirty all() { return {.kind = ShadowDirty::Kind::All, .spheres = {}}; }

std::array<std::uint8_t, 4> first(std::uint64_t n) {
  std::array<std::uint8_t, 4> flags{};
  for (std::uint64_t i = 0; i < n; ++i) flags[i] = 1;
  return flags;
}

// The step's slot writes are exactly the flagged cascades' matrices, in cascade order.
void expect_slots_follow_flags(const ShadowStep& st, const ShadowState& s) {
  ASSERT_TRUE(s.last_fit());
  std::vector<FrameSlotWrite> want;
  for (std::size_t i = 0; i < 4; ++i) {
    if (st.redraw[i] != 0) want.push_back({512 * i, (*s.last_fit())[i].view_proj});
  }
  EXPECT_EQ(std::vector<FrameSlotWrite>(st.slots().begin(), st.slots().end()), want);
  EXPECT_EQ(st.redraw, s.redraw());
}

// ---------------------------------------------------------------------------------------------
// ShadowSettingsClamp

TEST(ShadowSettingsClamp, CountsTable) {
  struct Row {
    std::uint64_t count, want;
    const char* warning;  // empty when none
  };
  const Row rows[] = {
      {0, 1, "WARN the shadow cascade count 0 is not 1 to 4; using 1"},
      {1, 1, ""},
      {4, 4, ""},
      {5, 4, "WARN the shadow cascade count 5 is not 1 to 4; using 4"},
      {std::numeric_limits<std::uint64_t>::max(), 4,
       "WARN the shadow cascade count 18446744073709551615 is not 1 to 4; using 4"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.count);
    LogCapture log;
    const ShadowSettings got = clamp_shadow_settings({.cascades = r.count}, 16384);
    EXPECT_EQ(got.cascades, r.want);
    EXPECT_EQ(got.shadow_size, 2048U);
    EXPECT_EQ(log.lines(),
              *r.warning ? std::vector<std::string>{r.warning} : std::vector<std::string>{});
  }
}

TEST(ShadowSettingsClamp, SizesTable) {
  struct Row {
    std::uint64_t size, want;
    const char* warning;
  };
  const Row rows[] = {
      {0, 1, "WARN the shadow map size 0 is not 1 to 16384; using 1"},
      {1, 1, ""},
      {2048, 2048, ""},
      {20000, 16384, "WARN the shadow map size 20000 is not 1 to 16384; using 16384"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.size);
    LogCapture log;
    const ShadowSettings got = clamp_shadow_settings({.shadow_size = r.size}, 16384);
    EXPECT_EQ(got.shadow_size, r.want);
    EXPECT_EQ(got.cascades, 4U);
    EXPECT_EQ(log.lines(),
              *r.warning ? std::vector<std::string>{r.warning} : std::vector<std::string>{});
  }
}

TEST(ShadowSettingsClamp, BothFieldsWarnOnceEachAndTheRestStays) {
  LogCapture log;
  const ShadowSettings in{.cascade_splits = {5, 6, 7, 8},
                          .cascades = 9,
                          .shadow_size = 100,
                          .shadows = ShadowMode::Cascades,
                          .shadow_cache = false};
  const ShadowSettings got = clamp_shadow_settings(in, 64);
  ShadowSettings want = in;
  want.cascades = 4;
  want.shadow_size = 64;
  EXPECT_EQ(got, want);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"WARN the shadow cascade count 9 is not 1 to 4; using 4",
                                      "WARN the shadow map size 100 is not 1 to 64; using 64"}));
}

// ---------------------------------------------------------------------------------------------
// ShadowUniform

std::array<cascades::CascadeRecord, 4> numbered_records() {
  std::array<cascades::CascadeRecord, 4> records{};
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t k = 0; k < 16; ++k) records[i].view_proj[k] = static_cast<float>(100 * i + k);
    records[i].texel = 0.01F * static_cast<float>(i + 1);
  }
  return records;
}

TEST(ShadowUniform, CountTwoWithTheDefaultSplits) {
  const auto records = numbered_records();
  const ShadowUniform u =
      pack_shadow_uniform(records, {12, 32, 80, 200}, 2, 2048, 1.0F, ShadowMode::On);
  EXPECT_EQ(u.splits, (std::array<float, 4>{12, 32, -1, -1}));
  EXPECT_EQ(u.texels, (std::array<float, 4>{0.01F, 0.02F, 0.03F, 0.04F}));
  EXPECT_FLOAT_EQ(u.settings[0], 1.0F);
  EXPECT_FLOAT_EQ(u.settings[1], 0.0F);
  EXPECT_FLOAT_EQ(u.settings[2], 28.8F);
  EXPECT_FLOAT_EQ(u.settings[3], 1.0F / 2048.0F);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(u.matrices[i], records[i].view_proj);
}

TEST(ShadowUniform, TheModeAsAFloat) {
  const std::pair<ShadowMode, float> rows[] = {
      {ShadowMode::On, 0.0F}, {ShadowMode::Cascades, 1.0F}, {ShadowMode::Off, 2.0F}};
  for (const auto& [mode, want] : rows) {
    EXPECT_EQ(
        pack_shadow_uniform(numbered_records(), {12, 32, 80, 200}, 4, 64, 2.5F, mode).settings,
        (std::array<float, 4>{2.5F, want, 180.0F, 1.0F / 64.0F}))
        << text(mode);
  }
}

// Off still fills every field from this frame's fit: the lit shaders read the mode from it.
TEST(ShadowUniform, ModeOffStillWritesTheUniform) {
  ShadowState s = state_with({.cascades = 2, .shadow_size = 2048, .shadows = ShadowMode::Off});
  const ShadowStep st = step(s, all());
  ASSERT_TRUE(s.last_fit());
  EXPECT_EQ(st.uniform,
            pack_shadow_uniform(*s.last_fit(), {12, 32, 80, 200}, 2, 2048, 1.0F, ShadowMode::Off));
  EXPECT_EQ(st.uniform.settings[1], 2.0F);
  EXPECT_NE(st.uniform.matrices[0], (std::array<float, 16>{}));
  EXPECT_GT(st.uniform.texels[0], 0.0F);
}

TEST(ShadowUniform, TheBytesAtTheirOffsets) {
  const ShadowUniform u = pack_shadow_uniform(numbered_records(), {12, 32, 80, 200}, 3, 1024, 0.75F,
                                              ShadowMode::Cascades);
  std::array<std::byte, 304> bytes{};
  std::memcpy(bytes.data(), &u, sizeof u);
  const auto f32 = [&](std::size_t offset) {
    float v = 0;
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
  };
  // Matrix i, column c, row r at 64 i + 16 c + 4 r.
  EXPECT_EQ(f32(0), 0.0F);
  EXPECT_EQ(f32(64 + 16 * 1 + 4 * 2), 106.0F);
  EXPECT_EQ(f32(192 + 60), 315.0F);
  EXPECT_EQ(f32(256), 12.0F);
  EXPECT_EQ(f32(264), 80.0F);
  EXPECT_EQ(f32(268), -1.0F);
  EXPECT_EQ(f32(272), 0.01F);
  EXPECT_EQ(f32(284), 0.04F);
  EXPECT_EQ(f32(288), 0.75F);
  EXPECT_EQ(f32(292), 1.0F);
  EXPECT_EQ(f32(296), 0.9F * 80.0F);
  EXPECT_EQ(f32(300), 1.0F / 1024.0F);
}

// The cooked program's `Shadows`, declared as the lit shaders declare it in group 2.
constexpr std::string_view kShadows = R"(
struct Shadows {
  matrices: array<mat4x4f, 4>,
  splits: vec4f,
  texels: vec4f,
  settings: vec4f,
}
@group(2) @binding(0) var<uniform> shadows: Shadows;
@fragment fn fs_main() -> @location(0) vec4f {
  return shadows.matrices[0] * shadows.splits + shadows.texels + shadows.settings;
}
)";

TEST(ShadowUniform, MatchesTheShadowsStruct) {
  EXPECT_TRUE(testing::layouts_match(
      kShadows,
      {testing::record_layout<ShadowUniform>(
          "Shadows",
          {QM_LAYOUT_MEMBER(ShadowUniform, matrices), QM_LAYOUT_MEMBER(ShadowUniform, splits),
           QM_LAYOUT_MEMBER(ShadowUniform, texels), QM_LAYOUT_MEMBER(ShadowUniform, settings)})}));
}

// The same record against the cooked program's own declaration, once that file is built in.
TEST(ShadowUniform, MatchesTheCookedProgramsShadows) {
  const auto program = shaders::program_source("cooked_arrays");
  if (!program && program.error().kind() == shaders::ShaderError::Kind::Unknown) {
    GTEST_SKIP() << "the cooked program is not built in yet";
  }
  ASSERT_TRUE(program) << program.error().message();
  EXPECT_TRUE(testing::layouts_match(
      program->view(),
      {testing::record_layout<ShadowUniform>(
          "Shadows",
          {QM_LAYOUT_MEMBER(ShadowUniform, matrices), QM_LAYOUT_MEMBER(ShadowUniform, splits),
           QM_LAYOUT_MEMBER(ShadowUniform, texels), QM_LAYOUT_MEMBER(ShadowUniform, settings)})}));
}

// What `sunlight` must give for a count-2 uniform: the cascade, the fade over the last tenth
// of the reach, and the share of a receiver whose comparison gave `lit`.
TEST(ShadowUniform, TheLookupsFadeTable) {
  const ShadowUniform u =
      pack_shadow_uniform(numbered_records(), {12, 32, 80, 200}, 2, 2048, 1.0F, ShadowMode::On);
  struct Row {
    float depth, lit;
    std::optional<std::size_t> cascade;
    float fade, share;
  };
  const Row rows[] = {
      {5, 0.0F, 0, 0.0F, 0.0F},      {12, 0.5F, 0, 0.0F, 0.5F},
      {20, 0.25F, 1, 0.0F, 0.25F},   {28.8F, 0.0F, 1, 0.0F, 0.0F},
      {30, 0.0F, 1, 0.375F, 0.375F}, {30, 0.6F, 1, 0.375F, 0.75F},
      {32, 0.0F, 1, 1.0F, 1.0F},     {40, 0.0F, std::nullopt, 1.0F, 1.0F},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.depth);
    EXPECT_EQ(shadow_cascade(u, r.depth), r.cascade);
    EXPECT_NEAR(shadow_fade(u, r.depth), r.fade, 1e-5);
    EXPECT_NEAR(sun_share(u, r.depth, r.lit), r.share, 1e-5);
  }
  // Mode off: every receiver is fully lit.
  ShadowUniform off = u;
  off.settings[1] = 2.0F;
  EXPECT_EQ(shadow_cascade(off, 5), std::nullopt);
  EXPECT_EQ(sun_share(off, 5, 0.0F), 1.0F);
}

TEST(ShadowUniform, AReachAtTheFadeStartGivesNoFade) {
  const ShadowUniform u =
      pack_shadow_uniform(numbered_records(), {0, 0, 0, 0}, 4, 2048, 1.0F, ShadowMode::On);
  ASSERT_EQ(std::ranges::max(u.splits), u.settings[2]);
  for (const float depth : {-1.0F, 0.0F, 0.05F, 10.0F}) {
    EXPECT_EQ(shadow_fade(u, depth), 0.0F) << depth;
    EXPECT_TRUE(std::isfinite(sun_share(u, depth, 0.5F))) << depth;
  }
  EXPECT_EQ(sun_share(u, 0.0F, 0.5F), 0.5F);
}

// ---------------------------------------------------------------------------------------------
// ShadowUpdate

TEST(ShadowUpdate, TheFirstUpdateRedrawsEveryCascadeInUse) {
  for (std::uint64_t count = 1; count <= 4; ++count) {
    SCOPED_TRACE(count);
    ShadowState s = state_with({.cascades = count});
    EXPECT_FALSE(s.last_fit());
    const ShadowStep st = step(s);
    EXPECT_EQ(st.redraw, first(count));
    EXPECT_EQ(st.slot_write_count, count);
    expect_slots_follow_flags(st, s);
    EXPECT_EQ(s.static_sun(), kSun);
    // The same frame again: every layer is reused.
    const ShadowStep again = step(s);
    EXPECT_EQ(again.redraw, first(0));
    EXPECT_EQ(again.slot_write_count, 0U);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(s.cache().redraws[i], i < count ? 1U : 0U);
      EXPECT_EQ(s.cache().reuses[i], i < count ? 1U : 0U);
    }
  }
}

TEST(ShadowUpdate, CyclingTheModeLogsItAndOffEmptiesTheCache) {
  LogCapture log;
  ShadowState s = state_with();
  step(s);
  s.cycle_mode();
  EXPECT_EQ(s.mode(), ShadowMode::Cascades);
  EXPECT_EQ(step(s).redraw, first(0));  // the cascade tints change nothing drawn

  s.cycle_mode();
  EXPECT_EQ(s.mode(), ShadowMode::Off);
  for (const auto& changes : {ShadowDirty{}, all()}) {
    const ShadowStep off = step(s, changes);
    EXPECT_EQ(off.redraw, first(0));
    EXPECT_EQ(off.slot_write_count, 0U);
    for (const auto& entry : s.cache().entries) EXPECT_EQ(entry.valid, 0U);
  }

  s.cycle_mode();
  EXPECT_EQ(s.mode(), ShadowMode::On);
  const ShadowStep back = step(s);
  EXPECT_EQ(back.redraw, first(4));
  expect_slots_follow_flags(back, s);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"INFO shadows view=cascades", "INFO shadows view=off",
                                      "INFO shadows view=on"}));
}

TEST(ShadowUpdate, ASlightlyTurnedSunKeepsTheStaticSun) {
  ShadowState s = state_with();
  step(s);
  const ShadowStep small = step(s, {}, turned(0.2F));
  EXPECT_EQ(s.static_sun(), kSun);
  EXPECT_EQ(small.redraw, first(0));
  // Measured from the static sun, not from the last frame's: 0.2° twice is still 0.2° away.
  EXPECT_EQ(step(s, {}, turned(-0.2F)).redraw, first(0));
  EXPECT_EQ(s.static_sun(), kSun);
}

// A sun turned 0.4° is taken up, and the cascades adopt it one per frame, the one redrawn
// longest ago first (ties to the lowest index).
TEST(ShadowUpdate, ATurnedSunIsAdoptedOneCascadePerFrame) {
  ShadowState s = state_with();
  step(s);
  const math::Vec3 sun = turned(0.4F);
  std::vector<std::array<std::uint8_t, 4>> flags;
  for (int frame = 0; frame < 5; ++frame) {
    const ShadowStep st = step(s, {}, sun);
    expect_slots_follow_flags(st, s);
    flags.push_back(st.redraw);
    EXPECT_EQ(s.static_sun(), sun);
  }
  EXPECT_EQ(flags, (std::vector<std::array<std::uint8_t, 4>>{
                       {1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}, {0, 0, 0, 0}}));
  for (const auto& entry : s.cache().entries) EXPECT_EQ(entry.sun, sun);
}

TEST(ShadowUpdate, WithTheCacheOffEveryCascadeInUseIsRedrawnEveryFrame) {
  for (std::uint64_t count : {1U, 3U, 4U}) {
    SCOPED_TRACE(count);
    ShadowState s = state_with({.cascades = count, .shadow_cache = false});
    for (int frame = 0; frame < 3; ++frame) {
      const ShadowStep st = step(s);
      EXPECT_EQ(st.redraw, first(count));
      expect_slots_follow_flags(st, s);
    }
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(s.cache().redraws[i], i < count ? 3U : 0U);
      EXPECT_EQ(s.cache().reuses[i], 0U);
    }
  }
}

// Everything that redraws cascades 0 and 1 leaves 2 and 3 alone at count 2: their slots are
// never written.
TEST(ShadowUpdate, CountTwoNeverFlagsCascadesTwoAndThree) {
  ShadowState s = state_with({.cascades = 2});
  std::vector<ShadowStep> steps;
  steps.push_back(step(s));
  steps.push_back(step(s, all()));
  steps.push_back(step(s, {}, turned(2.0F)));
  steps.push_back(step(s, {}, turned(2.0F), camera_at({300, 1.7F, 0})));
  s.cycle_mode();
  s.cycle_mode();
  s.cycle_mode();
  steps.push_back(step(s, all()));
  for (const ShadowStep& st : steps) {
    EXPECT_EQ(st.redraw[2], 0U);
    EXPECT_EQ(st.redraw[3], 0U);
    for (const FrameSlotWrite& w : st.slots()) EXPECT_LT(w.offset, 1024U);
  }
  EXPECT_EQ(s.cache().redraws[2] + s.cache().redraws[3] + s.cache().reuses[2] + s.cache().reuses[3],
            0U);
}

// Over frames with moves, turns and changes, slot i is written exactly in the frames that
// flag cascade i, with that frame's matrix.
TEST(ShadowUpdate, FrameSlotsAreWrittenOnlyForFlaggedCascades) {
  ShadowState s = state_with();
  const ShadowDirty near_camera{.kind = ShadowDirty::Kind::Spheres,
                                .spheres = {{.x = 1000.4, .y = 1.0, .z = -2003.0, .radius = 1.0}}};
  struct Frame {
    ShadowDirty changes;
    math::Vec3 sun;
    math::Vec3 position;
  };
  const Frame frames[] = {
      {{}, kSun, {0.4F, 1.7F, -0.3F}},          {{}, kSun, {0.4F, 1.7F, -0.3F}},
      {near_camera, kSun, {0.4F, 1.7F, -0.3F}}, {{}, kSun, {40.0F, 1.7F, -0.3F}},
      {{}, turned(1.0F), {40.0F, 1.7F, -0.3F}}, {all(), turned(1.0F), {40.0F, 1.7F, -0.3F}},
      {{}, turned(1.0F), {40.0F, 1.7F, -0.3F}},
  };
  std::array<std::uint64_t, 4> flagged{};
  std::vector<std::array<std::uint8_t, 4>> flags;
  for (const Frame& f : frames) {
    const ShadowStep st = step(s, f.changes, f.sun, camera_at(f.position));
    expect_slots_follow_flags(st, s);
    for (std::size_t i = 0; i < 4; ++i) flagged[i] += st.redraw[i];
    flags.push_back(st.redraw);
  }
  EXPECT_EQ(flagged, s.cache().redraws);
  EXPECT_EQ(flags[1], first(0));
  EXPECT_EQ(flags[2][0], 1U);  // the changed caster 3 m ahead of the camera
  EXPECT_EQ(flags[5], first(4));
  EXPECT_EQ(flags[6], first(0));
}

TEST(ShadowUpdate, AViewportOfHeightZeroFitsAsHeightOne) {
  ShadowState zero = state_with();
  ShadowState one = state_with();
  ShadowCamera c = camera_at();
  c.viewport = {256, 0};
  zero.step(c, kSun, {}, {});
  c.viewport = {256, 1};
  one.step(c, kSun, {}, {});
  ASSERT_TRUE(zero.last_fit() && one.last_fit());
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*zero.last_fit())[i].view_proj, (*one.last_fit())[i].view_proj);
    EXPECT_TRUE(std::isfinite((*zero.last_fit())[i].texel));
  }
}

TEST(ShadowUpdate, PcfStepsStayWithinZeroToFour) {
  LogCapture log;
  ShadowState s = state_with();
  EXPECT_EQ(s.pcf_texels(), 1.0F);
  for (int i = 0; i < 12; ++i) s.nudge_pcf(1);
  EXPECT_EQ(s.pcf_texels(), 4.0F);
  s.nudge_pcf(1);
  EXPECT_EQ(s.pcf_texels(), 4.0F);
  for (int i = 0; i < 16; ++i) s.nudge_pcf(-1);
  EXPECT_EQ(s.pcf_texels(), 0.0F);
  s.nudge_pcf(-1);
  EXPECT_EQ(s.pcf_texels(), 0.0F);
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 12U + 1 + 16 + 1);
  EXPECT_EQ(lines[0], "INFO shadows pcf_texels=1.25");
  EXPECT_EQ(lines[11], "INFO shadows pcf_texels=4");
  EXPECT_EQ(lines[12], "INFO shadows pcf_texels=4");
  EXPECT_EQ(lines[13], "INFO shadows pcf_texels=3.75");
  EXPECT_EQ(lines.back(), "INFO shadows pcf_texels=0");
  // The spacing reaches the uniform.
  EXPECT_EQ(step(s).uniform.settings[0], 0.0F);
}

// After three updates with known flags (all, none, all), the overlay's and the report's
// figures are the cache's counts.
TEST(ShadowUpdate, TheSeamsFiguresAreTheCachesCounts) {
  ShadowState s = state_with({.cascades = 3, .shadow_size = 1024});
  EXPECT_EQ(step(s, all()).redraw, first(3));
  EXPECT_EQ(step(s).redraw, first(0));
  EXPECT_EQ(step(s, all()).redraw, first(3));
  s.nudge_pcf(2);
  s.cycle_mode();
  s.count_copies(5);

  const HudShadows hud = s.hud_shadows();
  EXPECT_EQ(hud.splits, (std::array<float, 4>{12, 32, 80, 200}));
  EXPECT_EQ(hud.cascade_count, 3U);
  EXPECT_EQ(hud.map_size, 1024U);
  EXPECT_EQ(hud.redrawn, (std::array<std::uint64_t, 4>{2, 2, 2, 0}));
  EXPECT_EQ(hud.hits, (std::array<std::uint64_t, 4>{1, 1, 1, 0}));
  EXPECT_EQ(hud.redrawn, s.cache().redraws);
  EXPECT_EQ(hud.hits, s.cache().reuses);
  EXPECT_EQ(hud.pcf, 1.5F);
  EXPECT_EQ(hud.mode, ShadowMode::Cascades);
  EXPECT_TRUE(hud.cache);
  EXPECT_EQ(hud.cascades, (std::array<CascadeDraws, 4>{}));

  const SunShadowReport report = s.sun_shadow_report();
  EXPECT_EQ(report.view, ShadowMode::Cascades);
  EXPECT_TRUE(report.cached);
  EXPECT_EQ(report.copies, 5U);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(report.cascades[i].redraws, s.cache().redraws[i]);
    EXPECT_EQ(report.cascades[i].hits, s.cache().reuses[i]);
  }
}

TEST(ShadowUpdate, TheRedrawWordHoldsByteIForCascadeI) {
  ShadowState s = state_with({.cascades = 3});
  step(s);
  EXPECT_EQ(s.redraw_word(), 0x00010101U);
  step(s);
  EXPECT_EQ(s.redraw_word(), 0U);
}

}  // namespace
}  // namespace qm_render::lights
