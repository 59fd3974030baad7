// The frame's pass table and its two cross-row rules.

#include "render/frame_passes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "render/seams/scene.hpp"

namespace qm_render {
namespace {

TEST(PassTable, RowsAreTheFrameOrderOfTheTimedPasses) {
  for (std::size_t i = 0; i < kPassTable.size(); ++i) {
    const PassRow& row = kPassTable[i];
    EXPECT_EQ(row.number, i + 1);
    EXPECT_EQ(row.pass, kPassFrameOrder[i]) << row.label;
    EXPECT_EQ(row.label, pass_name(row.pass));
  }
  // The loaded rows are exactly 1 to 14 but the scene's; the cull row counts the scene update,
  // and the particles, overheads and overlay rows add a preparation.
  for (const PassRow& row : kPassTable) {
    EXPECT_EQ(row.loaded_only, row.number <= 14 && row.pass != Pass::Scene) << row.label;
    const CpuTimeRule rule =
        row.pass == Pass::Cull ? CpuTimeRule::SceneUpdate
        : row.pass == Pass::Particles || row.pass == Pass::Overheads || row.pass == Pass::Overlay
            ? CpuTimeRule::PassPlus
            : CpuTimeRule::Pass;
    EXPECT_EQ(row.cpu, rule) << row.label;
  }
}

TEST(ResolveRule, TheLastHdrPassThatRunsResolves) {
  // Every combination of the five later HDR passes, against the rule written out: each pass
  // is last when none of the ones after it runs; blend always is.
  for (unsigned bits = 0; bits < 32; ++bits) {
    const HdrRuns runs{.characters = (bits & 1) != 0,
                       .sky = (bits & 2) != 0,
                       .water = (bits & 4) != 0,
                       .particles = (bits & 8) != 0,
                       .blend = (bits & 16) != 0};
    const ResolveFlags f = resolve_flags(runs);
    SCOPED_TRACE(bits);
    EXPECT_EQ(f.scene,
              !runs.characters && !runs.sky && !runs.water && !runs.particles && !runs.blend);
    EXPECT_EQ(f.characters, !runs.sky && !runs.water && !runs.particles && !runs.blend);
    EXPECT_EQ(f.sky, !runs.water && !runs.particles && !runs.blend);
    EXPECT_EQ(f.water, !runs.particles && !runs.blend);
    EXPECT_TRUE(f.blend);
    EXPECT_EQ(f.particles_keep_samples, runs.blend);
  }
  // Two rows spelled out.
  EXPECT_EQ(resolve_flags({}), (ResolveFlags{.scene = true,
                                             .characters = true,
                                             .sky = true,
                                             .water = true,
                                             .blend = true,
                                             .particles_keep_samples = false}));
  EXPECT_EQ(resolve_flags({.sky = true, .particles = true}),
            (ResolveFlags{.scene = false,
                          .characters = false,
                          .sky = false,
                          .water = false,
                          .blend = true,
                          .particles_keep_samples = false}));
}

TEST(CastersRule, SomeCascadeNeedsItsCasters) {
  const CascadeFlags none{};
  const CascadeFlags redraw{.redraw = true};
  const CascadeFlags dynamic{.dynamic_casters = true};
  const CascadeFlags marked{.casters_marked = true};
  struct Row {
    std::vector<CascadeFlags> cascades;
    bool needed;
  };
  const Row rows[] = {
      {{}, false},
      {{none}, false},
      {{none, none, none, none}, false},
      {{redraw}, true},
      {{none, dynamic}, true},
      {{none, none, marked}, true},
      {{none, none, none, redraw}, true},
      {{none, none, none, none, redraw}, false},  // no fifth cascade
      {{marked, none, none, none}, true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(casters_needed(row.cascades), row.needed) << row.cascades.size();
  }
}

}  // namespace
}  // namespace qm_render
