#include "render/math.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace qm_render {
namespace {

using math::Mat4;

// Columns written out as rows of text for readability.
Mat4 from_columns(std::array<math::Vec4, 4> c) {
  Mat4 m{};
  for (std::size_t j = 0; j < 4; ++j)
    for (std::size_t r = 0; r < 4; ++r) m[4 * j + r] = c[j][r];
  return m;
}

void expect_near(const Mat4& a, const Mat4& b, float tol) {
  for (std::size_t i = 0; i < 16; ++i) EXPECT_NEAR(a[i], b[i], tol) << "element " << i;
}

TEST(RenderMath, LookAtDownNegativeZIsTranslation) {
  // Eye at (1, 2, 3) looking along -z with y up: the view only moves the eye to the origin.
  const Mat4 v = math::look_at({1, 2, 3}, {1, 2, 0}, {0, 1, 0});
  expect_near(v, from_columns({{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {-1, -2, -3, 1}}}),
              1e-6f);
}

TEST(RenderMath, LookAtAlongPositiveX) {
  // f = +x, so s = f x up = +z and u = s x f = +y.
  const Mat4 v = math::look_at({0, 0, 0}, {5, 0, 0}, {0, 1, 0});
  expect_near(v, from_columns({{{0, 0, -1, 0}, {0, 1, 0, 0}, {1, 0, 0, 0}, {0, 0, 0, 1}}}), 1e-6f);
  // The target lands on the view's -z axis.
  const math::Vec3 p = math::axis_map(v, {0, 1, 2}, {5, 0, 0});
  EXPECT_NEAR(p[0], 0, 1e-6);
  EXPECT_NEAR(p[1], 0, 1e-6);
  EXPECT_NEAR(p[2], -5, 1e-6);
}

struct DegenerateView {
  const char* name;
  math::Vec3 eye, target, up;
  math::Vec3 forward, right;  // the view's expected -z and +x in world space
};

// Cameras whose direction or up cannot fix an orientation on their own: the guarded
// substitutes, and a matrix that stays finite and orthonormal.
TEST(RenderMath, LookAtGuardsDegenerateViews) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  const std::vector<DegenerateView> rows = {
      {"target on the eye", {1, 2, 3}, {1, 2, 3}, {0, 1, 0}, {0, 0, -1}, {1, 0, 0}},
      {"target within 1e-6", {0, 0, 0}, {5e-7F, 0, 0}, {0, 1, 0}, {0, 0, -1}, {1, 0, 0}},
      {"target at infinity", {0, 0, 0}, {kInf, 0, 0}, {0, 1, 0}, {0, 0, -1}, {1, 0, 0}},
      {"target NaN", {0, 0, 0}, {kNaN, 0, 0}, {0, 1, 0}, {0, 0, -1}, {1, 0, 0}},
      {"straight down", {0, 10, 0}, {0, 0, 0}, {0, 1, 0}, {0, -1, 0}, {1, 0, 0}},
      {"straight up", {0, 0, 0}, {0, 4, 0}, {0, 1, 0}, {0, 1, 0}, {-1, 0, 0}},
      {"up along the view", {0, 0, 0}, {0, 0, -2}, {0, 0, 1}, {0, 0, -1}, {1, 0, 0}},
      {"no up at all", {0, 0, 0}, {3, 0, 0}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
      // Off the vertical by more than the guard: the true right, not a substitute.
      {"nearly down", {0, 10, 0}, {1e-3F, 0, 0}, {0, 1, 0}, {1e-4F, -1, 0}, {0, 0, 1}},
  };
  for (const DegenerateView& row : rows) {
    SCOPED_TRACE(row.name);
    const math::Vec3 f = math::look_forward(row.eye, row.target);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(f[i], row.forward[i], 1e-6F) << i;
    const math::Vec3 s = math::look_right(f, row.up);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(s[i], row.right[i], 1e-6F) << i;
    const Mat4 v = math::look_at(row.eye, row.target, row.up);
    for (std::size_t i = 0; i < 16; ++i) ASSERT_TRUE(std::isfinite(v[i])) << "element " << i;
    // Rows 0 to 2 of the rotation are right, up and -forward: orthonormal.
    for (std::size_t a = 0; a < 3; ++a) {
      for (std::size_t b = 0; b < 3; ++b) {
        const float d = math::at(v, a, 0) * math::at(v, b, 0) +
                        math::at(v, a, 1) * math::at(v, b, 1) +
                        math::at(v, a, 2) * math::at(v, b, 2);
        EXPECT_NEAR(d, a == b ? 1.0F : 0.0F, 1e-6F) << a << b;
      }
    }
    EXPECT_NEAR(-math::at(v, 2, 1), row.forward[1], 1e-6F);
  }
}

TEST(RenderMath, ProductAppliesRightFactorFirst) {
  const Mat4 scale = from_columns({{{2, 0, 0, 0}, {0, 3, 0, 0}, {0, 0, 4, 0}, {0, 0, 0, 1}}});
  const Mat4 move = from_columns({{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {1, 1, 1, 1}}});
  const Mat4 sm = math::mat4_mul(scale, move);  // move, then scale
  EXPECT_EQ(sm, from_columns({{{2, 0, 0, 0}, {0, 3, 0, 0}, {0, 0, 4, 0}, {2, 3, 4, 1}}}));
  const Mat4 ms = math::mat4_mul(move, scale);
  EXPECT_EQ(ms, from_columns({{{2, 0, 0, 0}, {0, 3, 0, 0}, {0, 0, 4, 0}, {1, 1, 1, 1}}}));
  EXPECT_EQ(math::mat4_mul(math::kIdentity, sm), sm);
}

TEST(RenderMath, InverseTable) {
  const Mat4 zero{};
  EXPECT_EQ(math::mat4_inverse(zero), math::kIdentity);
  Mat4 nan_m = math::kIdentity;
  nan_m[5] = std::nanf("");
  EXPECT_EQ(math::mat4_inverse(nan_m), math::kIdentity);
  const Mat4 m = from_columns({{{2, 0, 0, 0}, {0, 4, 0, 0}, {1, 0, 0.5f, 0}, {3, -2, 1, 1}}});
  const Mat4 inv = math::mat4_inverse(m);
  expect_near(math::mat4_mul(m, inv), math::kIdentity, 1e-6f);
  expect_near(math::mat4_mul(inv, m), math::kIdentity, 1e-6f);
}

TEST(RenderMath, AxisMapForms) {
  const Mat4 m = from_columns({{{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}}});
  // Row 3 of m is (4, 8, 12, 16).
  EXPECT_EQ(math::axis_map(m, {0, 1, 2, 3}, 3), (math::Vec4{4, 8, 12, 16}));
  EXPECT_EQ(math::axis_map(m, {3, 3, 0, 1}, 0), (math::Vec4{13, 13, 1, 5}));
  // Rows 0, 1, 3 applied to (1, 1, 1, 1).
  EXPECT_EQ(math::axis_map(m, {0, 1, 3}, {1, 1, 1}), (math::Vec3{28, 32, 40}));
  EXPECT_EQ(math::axis_map({2, 0, 0}, math::DVec3{1, 2, 3}, math::DVec3{0.5, 0, 1}),
            (math::DVec3{2, 0.5, 0.5}));
}

TEST(RenderMath, FrustumPlanesOfAnOrthographicBox) {
  // x, y in [-2, 2] map to [-1, 1]; z maps to itself.
  const Mat4 m = from_columns({{{0.5f, 0, 0, 0}, {0, 0.5f, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}});
  const Frustum f = Frustum::from_view_proj(m);
  EXPECT_EQ(f.planes[0], (math::Vec4{1, 0, 0, 2}));   // x >= -2
  EXPECT_EQ(f.planes[1], (math::Vec4{-1, 0, 0, 2}));  // x <= 2
  EXPECT_EQ(f.planes[2], (math::Vec4{0, 1, 0, 2}));
  EXPECT_EQ(f.planes[3], (math::Vec4{0, -1, 0, 2}));
  EXPECT_EQ(f.planes[4], (math::Vec4{0, 0, 1, 0}));   // z >= 0
  EXPECT_EQ(f.planes[5], (math::Vec4{0, 0, -1, 1}));  // z <= 1
}

TEST(RenderMath, FrustumKeepsZeroLengthPlaneUnnormalised) {
  // Row 3 = (0, 0, 0, 3) and row 2 = (0, 0, 0, 1): the near plane r3 - r2 has no normal.
  const Mat4 m = from_columns({{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 0, 0}, {0, 0, 1, 3}}});
  const Frustum f = Frustum::from_view_proj(m);
  EXPECT_EQ(f.planes[4], (math::Vec4{0, 0, 0, 1}));
  EXPECT_EQ(f.planes[5], (math::Vec4{0, 0, 0, 2}));
}

// A simple perspective: clip w = -view z, x and y pass through.
Mat4 perspective_like() {
  return from_columns({{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 0, -1}, {0, 0, 1, 0}}});
}

TEST(RenderMath, WindowProjection) {
  const Mat4 vp = perspective_like();
  const auto centre = math::project_to_window(vp, {0, 0, -5}, {200, 100});
  ASSERT_TRUE(centre);
  EXPECT_EQ(*centre, (std::array<float, 2>{100, 50}));
  // ndc (0.5, 0.5): right of centre and above it (y counts down).
  const auto p = math::project_to_window(vp, {1, 1, -2}, {200, 100});
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (std::array<float, 2>{150, 25}));
  EXPECT_FALSE(math::project_to_window(vp, {0, 0, 0}, {200, 100}));  // w = 0
  EXPECT_FALSE(math::project_to_window(vp, {0, 0, 5}, {200, 100}));  // behind
  EXPECT_FALSE(math::project_to_window(vp, {0, 0, std::nanf("")}, {200, 100}));
}

TEST(RenderMath, GroundMarkerPointsAndRefusal) {
  const Mat4 vp = perspective_like();
  const auto pts = ground_marker::screen_ellipse({0, -0.02f, -4}, vp, {100, 100});
  ASSERT_TRUE(pts);
  // First point (x + 0.35, y + 0.02 = 0, z) at depth 4: ndc x = 0.0875.
  EXPECT_NEAR((*pts)[0][0], (0.35f / 4 + 1) * 50, 1e-4);
  EXPECT_NEAR((*pts)[0][1], 50, 1e-4);
  // Point 1 is (x, y, z - 0.35), further away; point 4 starts the inner ring.
  EXPECT_NEAR((*pts)[4][0], (0.3f / 4 + 1) * 50, 1e-4);
  // The eye between the marker's near and far points: no marker at all.
  EXPECT_FALSE(ground_marker::screen_ellipse({0, 0, -0.33f}, vp, {100, 100}));
}

TEST(RenderMath, PrismMeshBand) {
  std::array<std::array<float, 2>, 8> pts{};
  for (std::size_t i = 0; i < 8; ++i) pts[i] = {static_cast<float>(i), 0};
  const GuiMesh mesh = prism_mesh(pts);
  ASSERT_EQ(mesh.vertices.size(), 8u);
  EXPECT_EQ(mesh.vertices[3].pos[0], 3);
  EXPECT_EQ(mesh.vertices[0].colour, (std::array<std::uint8_t, 4>{57, 194, 255, 255}));
  const std::vector<std::uint32_t> expected{0, 1, 4, 4, 1, 5, 1, 2, 5, 5, 2, 6,
                                            2, 3, 6, 6, 3, 7, 3, 0, 7, 7, 0, 4};
  EXPECT_EQ(mesh.indices, expected);
}

TEST(RenderMath, FitPlaneTable) {
  using S = std::array<double, 3>;
  EXPECT_FALSE(math::fit_plane({}));
  const std::vector<S> one{{1, 2, 7}};
  EXPECT_EQ(math::fit_plane(one), (S{7, 0, 0}));
  const std::vector<S> collinear{{0, 0, 1}, {1, 1, 2}, {2, 2, 6}};
  EXPECT_EQ(math::fit_plane(collinear), (S{3, 0, 0}));
  // Exact plane z = 2u - 3v + 5.
  const std::vector<S> plane{{0, 0, 5}, {1, 0, 7}, {0, 1, 2}, {2, 3, 0}};
  const auto fit = math::fit_plane(plane);
  ASSERT_TRUE(fit);
  EXPECT_NEAR((*fit)[0], 5, 1e-9);
  EXPECT_NEAR((*fit)[1], 2, 1e-9);
  EXPECT_NEAR((*fit)[2], -3, 1e-9);
}

// The rows (cos a, 0, sin a, x), (0, 1, 0, y), (-sin a, 0, cos a, z).
TEST(CharacterTransform, RotationAboutTheVerticalThenTheMove) {
  const float half_pi = std::acos(-1.0f) / 2;
  struct Case {
    float heading;
    float c, s;
  };
  for (const Case k :
       {Case{0, 1, 0}, Case{half_pi, 0, 1}, Case{-half_pi, 0, -1}, Case{2 * half_pi, -1, 0}}) {
    const math::Rows3x4 t = math::heading_transform({3, -2, 5}, k.heading);
    const math::Rows3x4 want{{{k.c, 0, k.s, 3}, {0, 1, 0, -2}, {-k.s, 0, k.c, 5}}};
    for (std::size_t r = 0; r < 3; ++r) {
      for (std::size_t c = 0; c < 4; ++c) {
        EXPECT_NEAR(t[r][c], want[r][c], 1e-6f) << k.heading << " row " << r << " col " << c;
      }
    }
  }
  // A quarter turn takes the model's +z (its front) to +x.
  const math::Rows3x4 t = math::heading_transform({0, 0, 0}, half_pi);
  EXPECT_NEAR(t[0][2], 1.0f, 1e-6f);
  EXPECT_NEAR(t[2][2], 0.0f, 1e-6f);
}

// Headings and positions that are not finite reach no integer conversion: the rotation is NaN
// for a heading that is not finite, and the translation is the position as given.
TEST(CharacterTransform, NotFiniteInputs) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    math::Vec3 position;
    float heading;
    bool rotation_finite;
  };
  for (const Case k :
       {Case{{nan, 0, 0}, 0, true}, Case{{inf, -inf, 1}, 0, true}, Case{{1, 2, 3}, nan, false},
        Case{{1, 2, 3}, inf, false}, Case{{nan, nan, nan}, -inf, false}}) {
    const math::Rows3x4 t = math::heading_transform(k.position, k.heading);
    for (std::size_t r = 0; r < 3; ++r) {
      const float got = t[r][3], want = k.position[r];
      EXPECT_TRUE(got == want || (std::isnan(got) && std::isnan(want))) << r;
    }
    EXPECT_EQ(std::isfinite(t[0][0]) && std::isfinite(t[0][2]), k.rotation_finite);
    EXPECT_EQ(t[1][1], 1.0f);
  }
}

}  // namespace
}  // namespace qm_render
