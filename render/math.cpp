/*
 * Implements the column-major math helpers: matrix product and inverse, a look-at view built from
 * guarded forward and right vectors, and index-driven axis_map helpers. project_to_window and
 * Frustum::from_view_proj are built on axis_map. It also holds a least-squares ground-plane fit
 * and the ground-marker band. screen_ellipse projects eight world points to pixels, and prism_mesh
 * joins them into eight vertices and 24 indices. Degenerate input falls back to fixed results such
 * as the identity, (0, 0, -1), (1, 0, 0) or the mean height.
 */
#include "render/math.hpp"

#include <cassert>
#include <cmath>
#include <limits>

#include "render/scene/cull_params.hpp"

namespace qm_render::math {

namespace {

// Below this length a direction has no usable orientation.
constexpr float kDegenerate = 1e-6F;

}  // namespace

// Element (row, j) of the product is the sum over k of a(row, k) * b(k, j); a[4k + row] reads
// a(row, k) directly in the column-major layout, and r[4j + row] stores (row, j).
Mat4 mat4_mul(const Mat4& a, const Mat4& b) {
  Mat4 r{};
  for (std::size_t j = 0; j < 4; ++j) {
    for (std::size_t row = 0; row < 4; ++row) {
      float sum = a[row] * at(b, 0, j);
      sum += a[4 + row] * at(b, 1, j);
      sum += a[8 + row] * at(b, 2, j);
      sum += a[12 + row] * at(b, 3, j);
      r[4 * j + row] = sum;
    }
  }
  return r;
}

Mat4 mat4_inverse(const Mat4& m) {
  // Widened to double so the three-term products and their long signed sums lose less precision
  // before the division.
  std::array<double, 16> a{};
  for (std::size_t i = 0; i < 16; ++i) a[i] = m[i];
  // Cofactors of the column-major array (the classic adjugate expansion).
  std::array<double, 16> inv{};
  inv[0] = a[5] * a[10] * a[15] - a[5] * a[11] * a[14] - a[9] * a[6] * a[15] + a[9] * a[7] * a[14] +
           a[13] * a[6] * a[11] - a[13] * a[7] * a[10];
  inv[4] = -a[4] * a[10] * a[15] + a[4] * a[11] * a[14] + a[8] * a[6] * a[15] -
           a[8] * a[7] * a[14] - a[12] * a[6] * a[11] + a[12] * a[7] * a[10];
  inv[8] = a[4] * a[9] * a[15] - a[4] * a[11] * a[13] - a[8] * a[5] * a[15] + a[8] * a[7] * a[13] +
           a[12] * a[5] * a[11] - a[12] * a[7] * a[9];
  inv[12] = -a[4] * a[9] * a[14] + a[4] * a[10] * a[13] + a[8] * a[5] * a[14] -
            a[8] * a[6] * a[13] - a[12] * a[5] * a[10] + a[12] * a[6] * a[9];
  inv[1] = -a[1] * a[10] * a[15] + a[1] * a[11] * a[14] + a[9] * a[2] * a[15] -
           a[9] * a[3] * a[14] - a[13] * a[2] * a[11] + a[13] * a[3] * a[10];
  inv[5] = a[0] * a[10] * a[15] - a[0] * a[11] * a[14] - a[8] * a[2] * a[15] + a[8] * a[3] * a[14] +
           a[12] * a[2] * a[11] - a[12] * a[3] * a[10];
  inv[9] = -a[0] * a[9] * a[15] + a[0] * a[11] * a[13] + a[8] * a[1] * a[15] - a[8] * a[3] * a[13] -
           a[12] * a[1] * a[11] + a[12] * a[3] * a[9];
  inv[13] = a[0] * a[9] * a[14] - a[0] * a[10] * a[13] - a[8] * a[1] * a[14] + a[8] * a[2] * a[13] +
            a[12] * a[1] * a[10] - a[12] * a[2] * a[9];
  inv[2] = a[1] * a[6] * a[15] - a[1] * a[7] * a[14] - a[5] * a[2] * a[15] + a[5] * a[3] * a[14] +
           a[13] * a[2] * a[7] - a[13] * a[3] * a[6];
  inv[6] = -a[0] * a[6] * a[15] + a[0] * a[7] * a[14] + a[4] * a[2] * a[15] - a[4] * a[3] * a[14] -
           a[12] * a[2] * a[7] + a[12] * a[3] * a[6];
  inv[10] = a[0] * a[5] * a[15] - a[0] * a[7] * a[13] - a[4] * a[1] * a[15] + a[4] * a[3] * a[13] +
            a[12] * a[1] * a[7] - a[12] * a[3] * a[5];
  inv[14] = -a[0] * a[5] * a[14] + a[0] * a[6] * a[13] + a[4] * a[1] * a[14] - a[4] * a[2] * a[13] -
            a[12] * a[1] * a[6] + a[12] * a[2] * a[5];
  inv[3] = -a[1] * a[6] * a[11] + a[1] * a[7] * a[10] + a[5] * a[2] * a[11] - a[5] * a[3] * a[10] -
           a[9] * a[2] * a[7] + a[9] * a[3] * a[6];
  inv[7] = a[0] * a[6] * a[11] - a[0] * a[7] * a[10] - a[4] * a[2] * a[11] + a[4] * a[3] * a[10] +
           a[8] * a[2] * a[7] - a[8] * a[3] * a[6];
  inv[11] = -a[0] * a[5] * a[11] + a[0] * a[7] * a[9] + a[4] * a[1] * a[11] - a[4] * a[3] * a[9] -
            a[8] * a[1] * a[7] + a[8] * a[3] * a[5];
  inv[15] = a[0] * a[5] * a[10] - a[0] * a[6] * a[9] - a[4] * a[1] * a[10] + a[4] * a[2] * a[9] +
            a[8] * a[1] * a[6] - a[8] * a[2] * a[5];
  // The determinant expands along column 0 (a[0..3]) and reuses the cofactors already stored in
  // inv[0], inv[4], inv[8] and inv[12].
  const double det = a[0] * inv[0] + a[1] * inv[4] + a[2] * inv[8] + a[3] * inv[12];
  // Also catches a NaN determinant: the comparison below is false for NaN.
  if (!(std::abs(det) >= std::numeric_limits<double>::min())) return kIdentity;
  // The adjugate is scaled by the reciprocal, then narrowed back to float entry by entry.
  const double f = 1.0 / det;
  Mat4 r{};
  for (std::size_t i = 0; i < 16; ++i) r[i] = static_cast<float>(inv[i] * f);
  return r;
}

// Example: eye (0, 0, 0) and target (3, 0, 4) give d = (3, 0, 4), length 5, and the result (0.6,
// 0, 0.8).
Vec3 look_forward(const Vec3& eye, const Vec3& target) {
  const Vec3 d = sub(target, eye);
  const float len = std::sqrt(dot(d, d));
  // Also false for NaN; an infinite length would divide every component to 0 or NaN.
  if (!(len >= kDegenerate) || !std::isfinite(len)) return {0, 0, -1};
  return {d[0] / len, d[1] / len, d[2] / len};
}

Vec3 look_right(const Vec3& forward, const Vec3& up) {
  const auto across = [&](const Vec3& v) -> std::optional<Vec3> {
    const Vec3 c = cross(forward, v);
    const float len = std::sqrt(dot(c, c));
    if (!(len >= kDegenerate) || !std::isfinite(len)) return std::nullopt;
    return Vec3{c[0] / len, c[1] / len, c[2] / len};
  };
  // The caller's up is tried first, then the two fallbacks. Example: forward (0, 1, 0) with up (0,
  // 1, 0) gives a zero cross product, so (0, 0, -1) is used next and yields right = (-1, 0, 0).
  for (const Vec3& v : {up, Vec3{0, 0, -1}, Vec3{0, 1, 0}}) {
    if (auto right = across(v)) return *right;
  }
  // Only a forward that is not a direction gets here; look_forward never gives one.
  return {1, 0, 0};
}

Mat4 look_at(const Vec3& eye, const Vec3& target, const Vec3& up) {
  const Vec3 f = look_forward(eye, target);
  const Vec3 s = look_right(f, up);
  // Both s and f are unit vectors and s is perpendicular to f, so u needs no normalising.
  const Vec3 u = cross(s, f);
  // Rows 0 to 2 are s, u and -f, each with minus its dot product with the eye as translation.
  // Example: eye (0, 0, 5), target origin, up (0, 1, 0) give s = (1, 0, 0), u = (0, 1, 0), and the
  // origin at view z = -5.
  return {s[0],         u[0],         -f[0],       0,  //
          s[1],         u[1],         -f[1],       0,  //
          s[2],         u[2],         -f[2],       0,  //
          -dot(s, eye), -dot(u, eye), dot(f, eye), 1};
}

Vec3 axis_map(const Mat4& m, const std::array<std::size_t, 3>& rows, const Vec3& p) {
  Vec3 r{};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t k = rows[i];
    assert(k < 4);
    // The column-3 term is added unscaled because p is taken as a point with w = 1.
    r[i] = at(m, k, 0) * p[0] + at(m, k, 1) * p[1] + at(m, k, 2) * p[2] + at(m, k, 3);
  }
  return r;
}

DVec3 axis_map(const std::array<std::size_t, 3>& idx, const DVec3& a, const DVec3& b) {
  DVec3 r{};
  for (std::size_t i = 0; i < 3; ++i) {
    assert(idx[i] < 3);
    r[i] = a[idx[i]] - b[idx[i]];
  }
  return r;
}

Vec4 axis_map(const Mat4& m, const std::array<std::size_t, 4>& columns, std::size_t row) {
  assert(row < 4);
  Vec4 r{};
  for (std::size_t j = 0; j < 4; ++j) {
    assert(columns[j] < 4);
    r[j] = at(m, row, columns[j]);
  }
  return r;
}

std::optional<std::array<float, 2>> project_to_window(const Mat4& view_proj, const Vec3& p,
                                                      std::array<float, 2> viewport) {
  // Rows 0, 1 and 3 of the view-projection give clip x, y and w. The clip z row is not needed for
  // a window position.
  const Vec3 c = axis_map(view_proj, {0, 1, 3}, p);
  if (!(c[2] > 0.0f)) return std::nullopt;
  const float nx = c[0] / c[2];
  const float ny = c[1] / c[2];
  // NDC [-1, 1] is mapped to pixels with y flipped. Example: on an 800 x 600 viewport, NDC (0, 0)
  // lands at (400, 300) and NDC (1, 1) lands at (800, 0).
  return std::array<float, 2>{(nx + 1.0f) * 0.5f * viewport[0], (1.0f - ny) * 0.5f * viewport[1]};
}

Rows3x4 heading_transform(const Vec3& position, float heading) {
  const float c = std::cos(heading);
  const float s = std::sin(heading);
  // Example: a heading of pi/2 gives c of about 0 and s = 1, so the local +x axis maps to world
  // (0, 0, -1) before the move.
  return {{{c, 0, s, position[0]}, {0, 1, 0, position[1]}, {-s, 0, c, position[2]}}};
}

std::optional<std::array<double, 3>> fit_plane(std::span<const std::array<double, 3>> samples) {
  if (samples.empty()) return std::nullopt;
  double su = 0, sv = 0, sz = 0, suu = 0, svv = 0, suv = 0, suz = 0, svz = 0;
  for (const auto& [u, v, z] : samples) {
    su += u;
    sv += v;
    sz += z;
    suu += u * u;
    svv += v * v;
    suv += u * v;
    suz += u * z;
    svz += v * z;
  }
  const auto n = static_cast<double>(samples.size());
  // This is the determinant of the normal-equation matrix [[suu, suv, su], [suv, svv, sv], [su,
  // sv, n]] expanded in full.
  const double d = n * (suu * svv - suv * suv) - suu * sv * sv + 2 * su * sv * suv - su * su * svv;
  // Example: the single sample (1, 2, 5) gives d = 0 - 4 + 8 - 4 = 0, so the result is (5, 0, 0).
  // Collinear samples or samples at a single (u, v) also reach this line.
  if (std::abs(d) < 1e-9) return std::array<double, 3>{sz / n, 0.0, 0.0};
  // Cramer's rule over [[suu, suv, su], [suv, svv, sv], [su, sv, n]] (a, b, c) = (suz, svz, sz).
  const auto det3 = [](double a11, double a12, double a13, double a21, double a22, double a23,
                       double a31, double a32, double a33) {
    return a11 * (a22 * a33 - a23 * a32) - a12 * (a21 * a33 - a23 * a31) +
           a13 * (a21 * a32 - a22 * a31);
  };
  const double a = det3(suz, suv, su, svz, svv, sv, sz, sv, n) / d;
  const double b = det3(suu, suz, su, suv, svz, sv, su, sz, n) / d;
  const double c = det3(suu, suv, suz, suv, svv, svz, su, sv, sz) / d;
  // The result is reordered as (c, a, b), with the height at u = v = 0 first.
  return std::array<double, 3>{c, a, b};
}

}  // namespace qm_render::math

namespace qm_render {

Frustum Frustum::from_view_proj(const math::Mat4& m) {
  // row(k) returns clip component k as coefficients (a, b, c, d) over (x, y, z, 1), read from m in
  // column order 0 to 3.
  const auto row = [&](std::size_t k) { return math::axis_map(m, {0, 1, 2, 3}, k); };
  const math::Vec4 r0 = row(0), r1 = row(1), r2 = row(2), r3 = row(3);
  const auto add = [](const math::Vec4& a, const math::Vec4& b) {
    return math::Vec4{a[0] + b[0], a[1] + b[1], a[2] + b[2], a[3] + b[3]};
  };
  const auto sub = [](const math::Vec4& a, const math::Vec4& b) {
    return math::Vec4{a[0] - b[0], a[1] - b[1], a[2] - b[2], a[3] - b[3]};
  };
  Frustum f;
  f.planes =
      scene::cull::planes({add(r3, r0), sub(r3, r0), add(r3, r1), sub(r3, r1), r2, sub(r3, r2)});
  return f;
}

namespace ground_marker {

std::optional<std::array<std::array<float, 2>, 8>> screen_ellipse(const math::Vec3& centre,
                                                                  const math::Mat4& view_proj,
                                                                  std::array<float, 2> viewport) {
  // The band is lifted 0.02 above the given centre height, and every point of both rings shares
  // that height.
  const float x = centre[0], y = centre[1] + 0.02f, z = centre[2];
  std::array<std::array<float, 2>, 8> out{};
  const float radii[2] = {0.35f, 0.3f};
  for (std::size_t ring = 0; ring < 2; ++ring) {
    const float r = radii[ring];
    // The rings share one point order (+x, -z, -x, +z), so outer point k and inner point k + 4 lie
    // on the same side for prism_mesh.
    const math::Vec3 pts[4] = {{x + r, y, z}, {x, y, z - r}, {x - r, y, z}, {x, y, z + r}};
    for (std::size_t k = 0; k < 4; ++k) {
      const auto px = math::project_to_window(view_proj, pts[k], viewport);
      // A single point behind the eye drops the whole marker rather than drawing a partial band.
      if (!px) return std::nullopt;
      out[ring * 4 + k] = *px;
    }
  }
  return out;
}

}  // namespace ground_marker

GuiMesh prism_mesh(const std::array<std::array<float, 2>, 8>& points) {
  GuiMesh mesh;
  mesh.vertices.reserve(8);
  for (const auto& p : points) {
    mesh.vertices.push_back({.pos = p, .uv = {0, 0}, .colour = {57, 194, 255, 255}});
  }
  mesh.indices.reserve(24);
  for (std::uint32_t j = 0; j < 4; ++j) {
    const std::uint32_t n = (j + 1) % 4;
    // Each side j uses two triangles that join outer edge j-n to the inner edge j+4 to n+4.
    // Example: j = 3 wraps to n = 0 and adds 3, 0, 7, 7, 0, 4, so four sides give 24 indices.
    for (std::uint32_t i : {j, n, j + 4, j + 4, n, n + 4}) mesh.indices.push_back(i);
  }
  return mesh;
}

}  // namespace qm_render
