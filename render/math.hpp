#pragma once
// Small numeric routines shared by the frame driver, the overlays and the lighting code.
// Matrices are 4 x 4 f32, column-major: element (row r, column c) is at index 4c + r, and a
// point is a column vector multiplied on the right.

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <numbers>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace qm_render::math {

using Vec3 = std::array<float, 3>;
using Vec4 = std::array<float, 4>;
using DVec3 = std::array<double, 3>;
using Mat4 = std::array<float, 16>;

inline constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Three-component vector arithmetic, for the f32 and the f64 vectors alike.
template <std::floating_point T>
constexpr std::array<T, 3> sub(const std::array<T, 3>& a, const std::array<T, 3>& b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
template <std::floating_point T>
constexpr std::array<T, 3> scaled(const std::array<T, 3>& v, std::type_identity_t<T> k) {
  return {v[0] * k, v[1] * k, v[2] * k};
}
template <std::floating_point T>
constexpr T dot(const std::array<T, 3>& a, const std::array<T, 3>& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
template <std::floating_point T>
constexpr std::array<T, 3> cross(const std::array<T, 3>& a, const std::array<T, 3>& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
// The point (or direction, w = 0) in homogeneous coordinates.
constexpr Vec4 with_w(const Vec3& v, float w) { return {v[0], v[1], v[2], w}; }

// An sRGB-encoded channel in [0, 1] to linear light.
template <std::floating_point T>
T srgb_to_linear(T c) {
  return c <= T(0.04045) ? c / T(12.92) : std::pow((c + T(0.055)) / T(1.055), T(2.4));
}

inline constexpr Mat4 kIdentity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Element (row, column).
constexpr float at(const Mat4& m, std::size_t row, std::size_t column) {
  return m[4 * column + row];
}

Mat4 mat4_mul(const Mat4& a, const Mat4& b);
// m^-1, or the identity when m is singular (|det| below the smallest normal double).
Mat4 mat4_inverse(const Mat4& m);
// The unit vector from `eye` toward `target`; (0, 0, -1) when they lie within 1e-6 of each
// other or their difference is not finite (scripted cameras do put the target on the eye).
Vec3 look_forward(const Vec3& eye, const Vec3& target);
// unit(forward x up). When forward lies within 1e-6 of parallel to `up` (a camera looking
// straight up or down), the first of (0, 0, -1) and (0, 1, 0) that is not parallel to forward
// stands in for `up`, so the result is always a unit vector.
Vec3 look_right(const Vec3& forward, const Vec3& up);
// Right-handed view matrix from look_forward and look_right: finite for any finite eye.
Mat4 look_at(const Vec3& eye, const Vec3& target, const Vec3& up);

// Point form: component i = row rows[i] of m applied to (p, 1). Indices must be below 4.
Vec3 axis_map(const Mat4& m, const std::array<std::size_t, 3>& rows, const Vec3& p);
// Difference form: component i = a[idx[i]] - b[idx[i]]. Indices must be below 3.
DVec3 axis_map(const std::array<std::size_t, 3>& idx, const DVec3& a, const DVec3& b);
// Row form: element j = m(row, columns[j]). Indices must be below 4.
Vec4 axis_map(const Mat4& m, const std::array<std::size_t, 4>& columns, std::size_t row);

// Window pixels of a world point under a view-projection: x from the left, y from the top.
// None when the point is not in front of the eye (clip w not above 0, or NaN).
std::optional<std::array<float, 2>> project_to_window(const Mat4& view_proj, const Vec3& p,
                                                      std::array<float, 2> viewport);

// Three rows of a 3 x 4 row-major affine transform: rotation, and translation in column 3.
using Rows3x4 = std::array<Vec4, 3>;
// A rotation of `heading` radians about the vertical axis, then a move to `position`: the rows
// (cos a, 0, sin a, x), (0, 1, 0, y), (-sin a, 0, cos a, z). A heading that is not finite
// gives NaN rotation rows and leaves the translation as given.
Rows3x4 heading_transform(const Vec3& position, float heading);

// Least-squares plane z = a*u + b*v + c over (u, v, z) samples; gives (c, a, b), the mean
// height and a flat plane when the samples do not span a plane, none without samples.
std::optional<std::array<double, 3>> fit_plane(std::span<const std::array<double, 3>> samples);

}  // namespace qm_render::math

namespace qm_render {

// Six planes (a, b, c, d), p inside when a*x + b*y + c*z + d >= 0, in the order left, right,
// bottom, top, z >= 0 (the far plane under reversed depth), z <= w (the near plane).
struct Frustum {
  std::array<math::Vec4, 6> planes{};

  static Frustum from_view_proj(const math::Mat4& m);
};

namespace ground_marker {
// The eight window points of the ground marker's band round `centre` (outer ring of 0.35,
// then inner ring of 0.3), or none when any of them is behind the eye.
std::optional<std::array<std::array<float, 2>, 8>> screen_ellipse(const math::Vec3& centre,
                                                                  const math::Mat4& view_proj,
                                                                  std::array<float, 2> viewport);
}  // namespace ground_marker

// A mesh for the immediate-mode GUI: pixel positions, texture coordinates, RGBA8 colours.
struct GuiVertex {
  std::array<float, 2> pos{};
  std::array<float, 2> uv{};
  std::array<std::uint8_t, 4> colour{};
};
struct GuiMesh {
  std::vector<GuiVertex> vertices;
  std::vector<std::uint32_t> indices;
};

// The band between the outer quad (points 0..3) and the inner quad (points 4..7).
GuiMesh prism_mesh(const std::array<std::array<float, 2>, 8>& points);

}  // namespace qm_render
