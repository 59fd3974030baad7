/*
 * Checks CaptureSettings as a plain value: a default instance records nothing and holds an empty
 * Script, the four CaptureTarget alternatives keep fixed variant indices and only None needs no
 * readback, and equality looks at every field, including fields inside the target alternative and
 * inside the optional display.
 */
#include "render/capture/settings.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace qm_render::capture {
namespace {

// Sets every optional field, so each single-field change in ComparesFieldByField has something to
// differ from. A script that fails to parse fails the test and falls back to an empty Script.
CaptureSettings full_settings() {
  auto script = Script::parse(kPreviewScript);
  EXPECT_TRUE(script);
  return {.script = script.value_or(Script{}),
          .name = "launcher-home",
          .commit = "abc123",
          .trace = "out/trace.json",
          .target = target::Every{.dir = "shots", .every = 1000},
          .core_cap = 4,
          .display = CaptureDisplay{.name = "DP-1", .refresh_hz = 144.0}};
}

TEST(CaptureSettings, DefaultsRecordNothing) {
  const CaptureSettings settings;
  EXPECT_EQ(settings.target.index(), 0U);
  EXPECT_FALSE(needs_readback(settings.target));
  EXPECT_FALSE(settings.trace);
  EXPECT_FALSE(settings.core_cap);
  EXPECT_FALSE(settings.display);
  EXPECT_EQ(settings.script, Script{});
}

TEST(CaptureSettings, TargetKindsAndReadback) {
  struct Row {
    CaptureTarget target;
    std::size_t kind;
    bool readback;
  };
  // Index order is None 0, Every 1, Clip 2, Snaps 3. An Every with every = 0 still needs readback,
  // so None is the only row that reports false.
  const Row rows[] = {
      {target::None{}, 0, false},
      {target::Every{.dir = "d", .every = 0}, 1, true},
      {target::Clip{.path = "c.mp4"}, 2, true},
      {target::Snaps{.dir = "d"}, 3, true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.target.index(), row.kind);
    EXPECT_EQ(needs_readback(row.target), row.readback) << row.kind;
  }
}

TEST(CaptureSettings, ComparesFieldByField) {
  const CaptureSettings base = full_settings();
  EXPECT_EQ(base, full_settings());
  const std::pair<const char*, std::function<void(CaptureSettings&)>> changes[] = {
      {"script", [](CaptureSettings& s) { s.script.timestep_hz = 30; }},
      {"name", [](CaptureSettings& s) { s.name = "launcher-sign-in"; }},
      {"commit", [](CaptureSettings& s) { s.commit.clear(); }},
      {"trace", [](CaptureSettings& s) { s.trace.reset(); }},
      {"trace path", [](CaptureSettings& s) { s.trace = "out/other.json"; }},
      {"target kind", [](CaptureSettings& s) { s.target = target::Snaps{.dir = "shots"}; }},
      {"target dir",
       [](CaptureSettings& s) { s.target = target::Every{.dir = "x", .every = 1000}; }},
      {"target every",
       [](CaptureSettings& s) { s.target = target::Every{.dir = "shots", .every = 1}; }},
      {"core_cap", [](CaptureSettings& s) { s.core_cap = 8; }},
      {"display", [](CaptureSettings& s) { s.display.reset(); }},
      {"display name", [](CaptureSettings& s) { s.display->name = "HDMI-1"; }},
      {"display rate", [](CaptureSettings& s) { s.display->refresh_hz.reset(); }},
  };
  for (const auto& [what, change] : changes) {
    // Each change starts from a fresh copy of base, so exactly one field differs when EXPECT_NE
    // runs.
    CaptureSettings changed = base;
    change(changed);
    EXPECT_NE(changed, base) << what;
  }
  EXPECT_EQ(target::Clip{.path = "a.mp4"}, target::Clip{.path = "a.mp4"});
  // The same string held by two different alternatives still compares unequal, because the
  // alternative itself differs.
  EXPECT_NE(CaptureTarget{target::Clip{.path = "a"}}, CaptureTarget{target::Snaps{.dir = "a"}});
}

}  // namespace
}  // namespace qm_render::capture
