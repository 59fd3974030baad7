// The post chain's sizing rules and the tone curve's CPU reference, without a device.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "platform/wgsl/wgsl.hpp"
#include "render/hdr.hpp"
#include "render/shaders.hpp"
#include "render/tests/post_reference.hpp"

namespace qm_render {
namespace {

TEST(PostSizing, RenderSizeSharpeningAndAoSize) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Row {
    Extent2 window;
    float scale;
    Extent2 render;
    float sharpening;  // with sharpen 0.2
  };
  const Row rows[] = {
      {{1920, 1080}, 0.5f, {960, 540}, 0.2f},
      {{1920, 1080}, 1.0f, {1920, 1080}, -1.0f},
      {{1920, 1080}, 1.5f, {1920, 1080}, -1.0f},  // clamped to the window
      {{1920, 1080}, nan, {1, 1}, 0.2f},
      {{1920, 1080}, -1.0f, {1, 1}, 0.2f},
      {{1920, 1080}, 0.0f, {1, 1}, 0.2f},
      {{1920, 1080}, std::numeric_limits<float>::infinity(), {1920, 1080}, -1.0f},
      {{0, 0}, 1.0f, {1, 1}, 0.2f},  // a zero side still gives a pixel
      {{5, 3}, 0.5f, {3, 2}, 0.2f},  // 2.5 and 1.5 round away from zero
      {{1, 1}, 0.25f, {1, 1}, -1.0f},
      {{4000000000u, 7}, 2.0f, {4000000000u, 7}, -1.0f},  // saturates, then clamps
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message()
                 << r.window.width << "x" << r.window.height << " at " << r.scale);
    const Extent2 render = render_size(r.window, r.scale);
    EXPECT_EQ(render, r.render);
    EXPECT_EQ(sharpening(r.window, render, 0.2f), r.sharpening);
  }
  EXPECT_EQ(ao_size({1920, 1080}, 0.5f), (Extent2{960, 540}));
  EXPECT_EQ(ao_size({1920, 1080}, 1.0f), (Extent2{1920, 1080}));
  EXPECT_EQ(ao_size({1920, 1080}, 1e-6f), (Extent2{1, 1}));
  EXPECT_EQ(ao_size({1920, 1080}, 3.0f), (Extent2{1920, 1080}));
}

TEST(PostSettingsRecord, Defaults) {
  const PostSettings s;
  EXPECT_EQ(s.samples, 1u);
  EXPECT_EQ(s.render_scale, 1.0f);
  EXPECT_EQ(s.sharpen, 0.2f);
  EXPECT_EQ(s.ao_scale, 1.0f);
  EXPECT_EQ(s.bloom_levels, 6u);
  EXPECT_TRUE(s.taa);
  EXPECT_TRUE(s.grade);
}

// The tone map is built as one pipeline of the whole program: nothing in it waits for a
// pipeline constant.
TEST(ToneMapProgram, DeclaresNoPipelineOverridableConstant) {
  const auto text = shaders::program_source("tonemap");
  ASSERT_TRUE(text) << text.error().fmt();
  const auto checked = qm_wgsl::check(text->view());
  ASSERT_TRUE(checked) << checked.error().to_string();
  for (const qm_wgsl::Decl* d : checked->module->decls)
    EXPECT_NE(d->kind, qm_wgsl::DeclKind::Override) << d->name;
}

// Golden values of the curve, worked by hand, so the reference the pixel tests trust is
// itself checked.
TEST(ToneCurveReference, GoldenValues) {
  struct Row {
    std::array<double, 3> in, out;
  };
  const Row rows[] = {
      // Under the knee: only the toe offset (0.04 once the least channel reaches 0.08).
      {{0.5, 0.3, 0.1}, {0.46, 0.26, 0.06}},
      // Least channel below 0.08: offset x - 6.25 x^2.
      {{0.5, 0.3, 0.05}, {0.465625, 0.265625, 0.015625}},
      {{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}},
      // Above: peak 1.96 compresses to 0.96 and desaturates by 1 - 1/1.15.
      {{2.0, 1.0, 0.5},
       {0.96, 0.4702040816 + (0.96 - 0.4702040816) * (1.0 - 1.0 / 1.15),
        0.2253061224 + (0.96 - 0.2253061224) * (1.0 - 1.0 / 1.15)}},
  };
  for (const Row& r : rows) {
    const auto out = testing::neutral(r.in);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[i], r.out[i], 1e-9) << i;
  }
}

}  // namespace
}  // namespace qm_render
