// The pure parts of temporal anti-aliasing, ambient occlusion and bloom: the jitter sequence,
// the two uniforms' values and the bloom chain's level sizes.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "render/bloom.hpp"
#include "render/gtao.hpp"
#include "render/taa.hpp"

namespace qm_render {
namespace {

// jitter(frame, false) is the Halton (2, 3) point of index frame % 8 + 1, less a half on each
// axis; with true the period is 16. Frame 0 uses index 1, giving (1/2 - 1/2, 1/3 - 1/2) = (0,
// -1/6).
TEST(TaaJitter, HaltonPointsLessAHalf) {
  // Halton (2, 3) of indices 1 to 8, worked by hand.
  const double base2[8] = {1 / 2., 1 / 4., 3 / 4., 1 / 8., 5 / 8., 3 / 8., 7 / 8., 1 / 16.};
  const double base3[8] = {1 / 3., 2 / 3., 1 / 9., 4 / 9., 7 / 9., 2 / 9., 5 / 9., 8 / 9.};
  for (std::uint64_t frame = 0; frame < 8; ++frame) {
    const auto j = taa::jitter(frame, false);
    EXPECT_FLOAT_EQ(j[0], static_cast<float>(base2[frame] - 0.5)) << frame;
    EXPECT_FLOAT_EQ(j[1], static_cast<float>(base3[frame] - 0.5)) << frame;
  }
  EXPECT_EQ(taa::jitter(0, false), (std::array<float, 2>{0.0f, static_cast<float>(-1.0 / 6.0)}));
  EXPECT_EQ(taa::jitter(8, false), taa::jitter(0, false));
  // 8003 is 1000 whole periods of 8 plus 3.
  EXPECT_EQ(taa::jitter(8 * 1000 + 3, false), taa::jitter(3, false));
  // Below the window's size the sequence is 16 long.
  EXPECT_EQ(taa::jitter(5, true), taa::jitter(5, false));
  EXPECT_NE(taa::jitter(8, true), taa::jitter(0, true));
  // Frame 8 with period 16 uses index 9: 1001 in base 2 reads 0.1001 = 9/16, and 100 in base 3
  // reads 0.001 = 1/27.
  EXPECT_FLOAT_EQ(taa::jitter(8, true)[0], static_cast<float>(9 / 16. - 0.5));  // index 9
  EXPECT_FLOAT_EQ(taa::jitter(8, true)[1], static_cast<float>(1 / 27. - 0.5));
  EXPECT_EQ(taa::jitter(16, true), taa::jitter(0, true));
  // 2^64 - 1 leaves 15 when divided by 16, so the largest frame must land on frame 15's point.
  EXPECT_EQ(taa::jitter(std::numeric_limits<std::uint64_t>::max(), true), taa::jitter(15, true));
}

// The index's digits in the given base are written in reverse after the point; zero stays zero.
TEST(TaaJitter, RadicalInverse) {
  EXPECT_EQ(taa::radical_inverse(0, 2), 0.0);
  EXPECT_EQ(taa::radical_inverse(6, 2), 3 / 8.);                    // 110 -> 0.011
  EXPECT_DOUBLE_EQ(taa::radical_inverse(7, 3), 1 / 3. + 2 / 9.);    // 21 -> 0.12
  EXPECT_DOUBLE_EQ(taa::radical_inverse(10, 3), 1 / 3. + 1 / 27.);  // 101 -> 0.101
}

// taa::uniform copies both matrices as they are and packs jitter as (x, y, render width, render
// height) and output as (window width, window height, exposure, history flag). The rows show that
// the flag is 1 only when history is valid and the view lines up, that an exposure which is zero,
// negative, NaN or infinite is written as 1, and that a zero window side is written as 1.
TEST(TaaUniformValues, FieldsInOrder) {
  TaaView view;
  for (int i = 0; i < 16; ++i) {
    view.inverse[i] = static_cast<float>(i);
    view.previous[i] = static_cast<float>(100 + i);
  }
  view.lines_up = true;
  struct Row {
    const char* what;
    std::array<std::uint32_t, 2> render, window;
    float exposure;
    bool valid, lines_up;
    std::array<float, 4> jitter, output;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Row rows[] = {
      {"usable history",
       {960, 540},
       {1920, 1080},
       1.5f,
       true,
       true,
       {0.25f, -0.125f, 960, 540},
       {1920, 1080, 1.5f, 1.0f}},
      {"first frame after a resize",
       {64, 32},
       {64, 32},
       2.0f,
       false,
       true,
       {0.25f, -0.125f, 64, 32},
       {64, 32, 2.0f, 0.0f}},
      {"camera cut",
       {64, 32},
       {64, 32},
       2.0f,
       true,
       false,
       {0.25f, -0.125f, 64, 32},
       {64, 32, 2.0f, 0.0f}},
      {"zero window", {1, 1}, {0, 0}, 1.0f, true, true, {0.25f, -0.125f, 1, 1}, {1, 1, 1.0f, 1.0f}},
      {"exposure 0", {8, 8}, {8, 8}, 0.0f, true, true, {0.25f, -0.125f, 8, 8}, {8, 8, 1.0f, 1.0f}},
      {"negative exposure",
       {8, 8},
       {8, 8},
       -2.0f,
       true,
       true,
       {0.25f, -0.125f, 8, 8},
       {8, 8, 1.0f, 1.0f}},
      {"NaN exposure", {8, 8}, {8, 8}, nan, true, true, {0.25f, -0.125f, 8, 8}, {8, 8, 1.0f, 1.0f}},
      {"infinite exposure",
       {8, 8},
       {8, 8},
       inf,
       true,
       true,
       {0.25f, -0.125f, 8, 8},
       {8, 8, 1.0f, 1.0f}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    view.lines_up = r.lines_up;
    const TaaUniform u =
        taa::uniform(view, {0.25f, -0.125f}, r.render, r.window, r.exposure, r.valid);
    EXPECT_EQ(u.inverse, view.inverse);
    EXPECT_EQ(u.previous, view.previous);
    EXPECT_EQ(u.jitter, r.jitter);
    EXPECT_EQ(u.output, r.output);
  }
  // The byte layout the WGSL struct reads: two matrices, then the two vectors.
  const TaaUniform u = taa::uniform(view, {0.5f, 0.5f}, {3, 4}, {5, 6}, 7.0f, true);
  // Each matrix takes 16 floats and each vector 4, so the jitter starts at float 32 with the
  // render width at 34, and the output starts at 36 with the exposure at 38.
  const auto* floats = reinterpret_cast<const float*>(&u);
  EXPECT_EQ(floats[0], 0.0f);
  EXPECT_EQ(floats[16], 100.0f);
  EXPECT_EQ(floats[32], 0.5f);
  EXPECT_EQ(floats[34], 3.0f);
  EXPECT_EQ(floats[36], 5.0f);
  EXPECT_EQ(floats[38], 7.0f);
}

// With a 1 radian field of view, t = tan(0.5). unproject holds (t times the 64/32 aspect, t, near
// times far, far minus near). view holds near, then the jitter in clip units: 2 * 0.25 / 64 for x,
// and 2 * 0.5 / 32 for y with the sign of the -0.5 passed in flipped. sizes is the render size
// followed by the occlusion size.
TEST(GtaoUniformValues, FieldsAndNoise) {
  const float fov = 1.0f, near = 0.1f, far = 500.0f;
  const float t = std::tan(0.5f);
  const GtaoUniform u = gtao::uniform(fov, near, far, {0.25f, -0.5f}, {64, 32}, {32, 16}, 5);
  EXPECT_FLOAT_EQ(u.unproject[0], t * 2.0f);
  EXPECT_FLOAT_EQ(u.unproject[1], t);
  EXPECT_FLOAT_EQ(u.unproject[2], near * far);
  EXPECT_FLOAT_EQ(u.unproject[3], far - near);
  EXPECT_EQ(u.view, (std::array<float, 4>{near, 2 * 0.25f / 64, 2 * 0.5f / 32, 1.0f}));
  EXPECT_EQ(u.sizes, (std::array<float, 4>{64, 32, 32, 16}));
  // 0.5 times the 16 row occlusion height, over t; at frame 5, look[1] is five times a fixed step.
  EXPECT_FLOAT_EQ(u.look[0], 0.5f * 16 / t);
  EXPECT_FLOAT_EQ(u.look[1], 5 * 5.588238f);
  EXPECT_EQ(u.look[2], 1.0f);
  EXPECT_EQ(u.look[3], 3.0f);
  // The slices' noise repeats every 64 frames.
  for (std::uint64_t frame : {0u, 1u, 63u}) {
    EXPECT_EQ(gtao::uniform(fov, near, far, {}, {64, 32}, {32, 16}, frame).look,
              gtao::uniform(fov, near, far, {}, {64, 32}, {32, 16}, frame + 64).look);
  }
  EXPECT_NE(gtao::uniform(fov, near, far, {}, {64, 32}, {32, 16}, 1).look[1],
            gtao::uniform(fov, near, far, {}, {64, 32}, {32, 16}, 2).look[1]);
  // Render sizes below 1 are written as 1.
  const GtaoUniform zero = gtao::uniform(fov, near, far, {}, {0, 0}, {1, 1}, 0);
  EXPECT_EQ(zero.sizes[0], 1.0f);
  EXPECT_EQ(zero.sizes[1], 1.0f);
  EXPECT_FLOAT_EQ(zero.unproject[0], t);
}

// Level i is the render size shifted right by i, starting at i = 1. The chain stops at the limit,
// or before any level with a side under 4: 100 by 20 gives 50 by 10 and 25 by 5, then 12 by 2 is
// dropped. 7 by 7 would begin at 3 by 3, so it gets no level.
TEST(BloomLevels, SizesTable) {
  struct Row {
    Extent2 render;
    std::uint32_t limit;
    std::vector<Extent2> levels;
  };
  const Row rows[] = {
      {{1920, 1080}, 6, {{960, 540}, {480, 270}, {240, 135}, {120, 67}, {60, 33}, {30, 16}}},
      {{100, 20}, 6, {{50, 10}, {25, 5}}},
      {{7, 7}, 6, {}},
      {{8, 8}, 6, {{4, 4}}},
      {{1920, 1080}, 0, {}},
      {{1920, 1080},
       40,
       {{960, 540}, {480, 270}, {240, 135}, {120, 67}, {60, 33}, {30, 16}, {15, 8}, {7, 4}}},
      {{32, 32}, 6, {{16, 16}, {8, 8}, {4, 4}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message()
                 << r.render.width << "x" << r.render.height << " limit " << r.limit);
    EXPECT_EQ(Bloom::level_sizes(r.render, r.limit), r.levels);
  }
  // The largest sizes and limits end the chain without shifting by 32 or more.
  const auto widest = Bloom::level_sizes({0xffffffffu, 0xffffffffu}, 0xffffffffu);
  ASSERT_EQ(widest.size(), 29u);  // 2^32 - 1 >> 29 is 7; >> 30 is 3
  EXPECT_EQ(widest.back(), (Extent2{7, 7}));
}

}  // namespace
}  // namespace qm_render
