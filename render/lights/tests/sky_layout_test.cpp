// The scene frame and sky records against the WGSL structs the shaders read them as.

#include <string>

#include <gtest/gtest.h>

#include "render/lights/tests/frame_wgsl.hpp"
#include "render/records.hpp"
#include "render/scene/tests/layout_check.hpp"

namespace qm_render {
namespace {

using testing::builtin_text;
using testing::layouts_match;
using testing::record_layout;

TEST(SkyUniform, MatchesTheSkyProgramsStruct) {
  EXPECT_TRUE(layouts_match(
      builtin_text({"sky"}),
      {record_layout<SkyUniform>(
          "Sky", {QM_LAYOUT_MEMBER(SkyUniform, view_proj), QM_LAYOUT_MEMBER(SkyUniform, forward),
                  QM_LAYOUT_MEMBER(SkyUniform, right), QM_LAYOUT_MEMBER(SkyUniform, up),
                  QM_LAYOUT_MEMBER(SkyUniform, sun), QM_LAYOUT_MEMBER(SkyUniform, moon),
                  QM_LAYOUT_MEMBER(SkyUniform, horizon), QM_LAYOUT_MEMBER(SkyUniform, zenith),
                  QM_LAYOUT_MEMBER(SkyUniform, glow), QM_LAYOUT_MEMBER(SkyUniform, cloud),
                  QM_LAYOUT_MEMBER(SkyUniform, stars)})}));
}

// The cooked program's `Frame` as the lights' test programs declare it; the cooked shader file
// checks its own declaration against the same record.
TEST(FrameUniform, MatchesTheFrameStruct) {
  const std::string frame = std::string(lights::test_support::kFrameStruct) + R"(
@group(0) @binding(0) var<uniform> frame: Frame;
@vertex fn vs_main() -> @builtin(position) vec4f { return frame.view_proj * frame.eye; }
)";
  EXPECT_TRUE(layouts_match(
      frame, {record_layout<Frame>(
                 "Frame", {QM_LAYOUT_MEMBER(Frame, view_proj), QM_LAYOUT_MEMBER(Frame, eye),
                           QM_LAYOUT_MEMBER(Frame, forward), QM_LAYOUT_MEMBER(Frame, sun_direction),
                           QM_LAYOUT_MEMBER(Frame, sun), QM_LAYOUT_MEMBER(Frame, sky),
                           QM_LAYOUT_MEMBER(Frame, ground), QM_LAYOUT_MEMBER(Frame, fog_colour),
                           QM_LAYOUT_MEMBER(Frame, fog), QM_LAYOUT_MEMBER(Frame, wind),
                           QM_LAYOUT_MEMBER(Frame, canopy), QM_LAYOUT_MEMBER(Frame, edge),
                           QM_LAYOUT_MEMBER(Frame, previous), QM_LAYOUT_MEMBER(Frame, jitter),
                           QM_LAYOUT_MEMBER(Frame, motion)})}));
}

}  // namespace
}  // namespace qm_render
