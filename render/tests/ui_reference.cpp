/*
 * Computes on the CPU, in double precision and one pixel at a time, the colour a UI quad gives, so
 * that tests have expected values. ui_quad_colour grows the quad's rectangle by a margin chosen by
 * kind and returns nothing for pixels outside it. Otherwise it maps the pixel to a texture
 * coordinate and dispatches on params[0] to the shadow, mask, ring or image rule, with any other
 * kind drawn as a bordered box. The rules use signed distances turned into edge coverage. bilinear
 * samples through a texel function the caller supplies, and over() composites source plus
 * destination times one minus source alpha.
 */
#include "render/tests/ui_reference.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qm_render::testing {

namespace {

struct V2 {
  double x = 0, y = 0;
};

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }
double coverage(double d) { return clamp01(0.5 - d); }
double fract(double v) { return v - std::floor(v); }

Colour scaled(const qm_ui::Vec4& c, double k) { return {c[0] * k, c[1] * k, c[2] * k, c[3] * k}; }
Colour mixed(const qm_ui::Vec4& a, const qm_ui::Vec4& b, double t) {
  Colour out{};
  for (int i = 0; i < 4; ++i) out[i] = a[i] + (b[i] - a[i]) * t;
  return out;
}

// Radii: top left, top right, bottom right, bottom left; y grows downwards.
double rounded_box(V2 p, V2 h, const std::array<double, 4>& radii) {
  // Picks the radius of the corner whose quadrant holds p, then returns the rounded-box signed
  // distance. For h = (10, 5), r = 0 and p = (12, 0), qx = 2 and qy = -5, so the distance is 0 +
  // hypot(2, 0) = 2.
  double r = 0;
  if (p.x > 0)
    r = p.y > 0 ? radii[2] : radii[1];
  else
    r = p.y > 0 ? radii[3] : radii[0];
  const double qx = std::abs(p.x) - h.x + r;
  const double qy = std::abs(p.y) - h.y + r;
  return std::min(std::max(qx, qy), 0.0) + std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) - r;
}

double erf_approx(double x) {
  const double ax = std::abs(x);
  const double r = 1.0 + (0.278393 + (0.230389 + 0.078108 * x * x) * ax) * ax;
  // The sign makes the result odd in x; at 0, r is 1 and the result is 0, and large |x| tends to
  // ±1.
  const double sign = x > 0 ? 1.0 : (x < 0 ? -1.0 : 0.0);
  return sign * (1.0 - 1.0 / (r * r * r * r));
}

Colour box(const qm_ui::Quad& q, V2 pixel) {
  const V2 size{q.rect[2], q.rect[3]};
  const V2 h{size.x / 2, size.y / 2};
  const V2 p{pixel.x - (q.rect[0] + h.x), pixel.y - (q.rect[1] + h.y)};
  // Radii are limited to half the shorter side, so a 40×20 quad with a radius of 15 uses 10.
  const double limit = std::min(h.x, h.y);
  std::array<double, 4> radii{};
  for (int i = 0; i < 4; ++i) radii[i] = std::min<double>(q.radii[i], limit);
  const double outer = coverage(rounded_box(p, h, radii));

  const auto& w = q.widths;  // left, top, right, bottom
  const V2 inner_size{size.x - (w[0] + w[2]), size.y - (w[1] + w[3])};
  const V2 inner_h{std::max(inner_size.x / 2, 0.0), std::max(inner_size.y / 2, 0.0)};
  const V2 inner_centre{q.rect[0] + w[0] + inner_size.x / 2, q.rect[1] + w[1] + inner_size.y / 2};
  // Each inner corner's radius shrinks by the wider of its two neighbouring borders; top left uses
  // the left and top widths.
  const std::array<double, 4> less{std::max<double>(w[0], w[1]), std::max<double>(w[2], w[1]),
                                   std::max<double>(w[2], w[3]), std::max<double>(w[0], w[3])};
  std::array<double, 4> inner_radii{};
  for (int i = 0; i < 4; ++i)
    inner_radii[i] = std::min(std::max(radii[i] - less[i], 0.0), std::min(inner_h.x, inner_h.y));
  double inner = 1;
  // With no border, inner stays 1, so outer - inner is never positive and the border below is
  // zero.
  if (w[0] != 0 || w[1] != 0 || w[2] != 0 || w[3] != 0)
    inner = coverage(
        rounded_box({pixel.x - inner_centre.x, pixel.y - inner_centre.y}, inner_h, inner_radii));

  const double a = q.gradient[0];
  // The angle is in radians; 0 points up on screen (y grows down), and π/2 points right. With
  // angle 0 and a height of 100, the top row has p.y = -50, so t = 1 there and t = 0 at the
  // bottom.
  const V2 d{std::sin(a), -std::cos(a)};
  const double span = std::abs(size.x * d.x) + std::abs(size.y * d.y);
  const double t = (p.x * d.x + p.y * d.y) / std::max(span, 0.001) + 0.5;
  // along remaps t between the stops gradient[1] and gradient[2], and the divisor is held above
  // zero. When gradient[3] is 1, stop instead runs as a triangle wave: 0 at along 0, 1 at 0.5, and
  // 0 again at 1.
  const double along =
      (t - q.gradient[1]) / std::max<double>(q.gradient[2] - q.gradient[1], 0.0001);
  double stop = clamp01(along);
  if (q.gradient[3] == 1) stop = 1 - std::abs(2 * fract(along) - 1);
  Colour fill = mixed(q.fill, q.fill_end, stop);
  for (double& c : fill) c *= outer;

  // Pixels within the left border's width take the rule colour, and all others take the border
  // colour.
  const qm_ui::Vec4& edge = pixel.x < q.rect[0] + w[0] ? q.rule : q.border;
  Colour border = scaled(edge, std::max(outer - inner, 0.0));
  const double dash = q.params[2];
  // The border is drawn in dashes along x: with a dash of 4, offsets 0–4 keep it and 4–8 blank it,
  // over and over.
  if (dash > 0 && fract((pixel.x - q.rect[0]) / (2 * dash)) > 0.5) border = {};
  Colour out{};
  for (int i = 0; i < 4; ++i) out[i] = border[i] + fill[i] * (1 - border[3]);
  return out;
}

double shadow_row(double x, double y, V2 h, double radius, double s) {
  // The row's half width: rows inside the corners lose width along a circle of the corner radius,
  // and other rows get the full h.x.
  const double delta = std::min(h.y - radius - std::abs(y), 0.0);
  const double half_width =
      h.x - radius + std::sqrt(std::max(0.0, radius * radius - delta * delta));
  const double k = 1 / (s * std::numbers::sqrt2);
  // The difference of erf values integrates a Gaussian of sigma s across [-half_width,
  // half_width], which blurs one row horizontally.
  return 0.5 * (erf_approx((x + half_width) * k) - erf_approx((x - half_width) * k));
}

Colour shadow(const qm_ui::Quad& q, V2 pixel) {
  const double s = q.params[1];
  const V2 h{q.rect[2] / 2.0, q.rect[3] / 2.0};
  const double radius = std::min({double{q.radii[0]}, h.x, h.y});
  const V2 p{pixel.x - (q.rect[0] + h.x), pixel.y - (q.rect[1] + h.y)};
  // The vertical blur is summed at four midpoints over ±3 sigma, clamped to the rows the rectangle
  // spans relative to the pixel; g weights each row by a Gaussian of sigma s.
  const double start = std::clamp(-3 * s, p.y - h.y, p.y + h.y);
  const double end = std::clamp(3 * s, p.y - h.y, p.y + h.y);
  const double step = (end - start) / 4;
  double total = 0;
  for (int k = 0; k < 4; ++k) {
    const double y = start + step * (k + 0.5);
    const double g = std::exp(-y * y / (2 * s * s)) / (2.5066283 * s);
    total += shadow_row(p.x, p.y - y, h, radius, s) * g * step;
  }
  // For shadows, uv is read as the caster's rectangle (x, y, width, height) and params[2] as its
  // radius, and the shadow is cut away inside the caster.
  const V2 caster_h{q.uv[2] / 2.0, q.uv[3] / 2.0};
  const double caster_radius = std::min({double{q.params[2]}, caster_h.x, caster_h.y});
  const double inside =
      coverage(rounded_box({pixel.x - (q.uv[0] + caster_h.x), pixel.y - (q.uv[1] + caster_h.y)},
                           caster_h, {caster_radius, caster_radius, caster_radius, caster_radius}));
  return scaled(q.fill, total * (1 - inside));
}

Colour ring(const qm_ui::Quad& q, V2 pixel) {
  const V2 h{q.rect[2] / 2.0, q.rect[3] / 2.0};
  const V2 p{pixel.x - (q.rect[0] + h.x), pixel.y - (q.rect[1] + h.y)};
  const double outer_radius = std::min(h.x, h.y);
  const double d = std::hypot(p.x, p.y);
  // The band lies between the outer radius and that radius less widths[0], with about one pixel of
  // soft edge on each side.
  const double band = std::max(
      clamp01(0.5 - (d - outer_radius)) - clamp01(0.5 - (d - (outer_radius - q.widths[0]))), 0.0);
  const double angle = std::atan2(p.x, -p.y);
  const double two_pi = 2 * std::numbers::pi;
  // Folds the difference between the pixel's angle and the arc's centre, gradient[0], into an
  // angular distance of 0 to π.
  double offset = std::fmod(std::abs(angle - q.gradient[0]), two_pi);
  offset = std::min(offset, two_pi - offset);
  // gradient[1] is the arc's full angle. Multiplying by the distance d turns the angle into about
  // a pixel of arc length, so the edge ramps over about one pixel; fill_end is used on the arc and
  // fill off it.
  const double on_arc = clamp01((q.gradient[1] / 2 - offset) * std::max(d, 1.0) + 0.5);
  Colour out = mixed(q.fill, q.fill_end, on_arc);
  for (double& c : out) c *= band;
  return out;
}

}  // namespace

std::optional<Colour> ui_quad_colour(const qm_ui::Quad& q, double x, double y,
                                     const QuadTextures& textures) {
  const float kind = q.params[0];
  // One pixel of margin leaves room for the soft edges. Shadows grow by 3 sigma, so params[1] = 4
  // lets a 100-wide quad cover 124 pixels; masks and images get no margin.
  double margin = 1;
  if (kind == qm_ui::KIND_SHADOW) margin = 3 * q.params[1];
  if (kind == qm_ui::KIND_MASK || kind == qm_ui::KIND_IMAGE) margin = 0;
  const double left = q.rect[0] - margin;
  const double top = q.rect[1] - margin;
  const double width = q.rect[2] + 2 * margin;
  const double height = q.rect[3] + 2 * margin;
  if (x < left || y < top || x >= left + width || y >= top + height) return std::nullopt;
  // The texel coordinate, interpolated across the grown rectangle.
  const V2 c{(x - left) / width, (y - top) / height};
  const V2 texel{q.uv[0] + (q.uv[2] - q.uv[0]) * c.x, q.uv[1] + (q.uv[3] - q.uv[1]) * c.y};
  const V2 pixel{x, y};

  if (kind == qm_ui::KIND_SHADOW) return shadow(q, pixel);
  if (kind == qm_ui::KIND_MASK) return scaled(q.fill, textures.atlas(texel.x, texel.y));
  if (kind == qm_ui::KIND_RING) return ring(q, pixel);
  if (kind == qm_ui::KIND_IMAGE) {
    const V2 h{q.rect[2] / 2.0, q.rect[3] / 2.0};
    const double limit = std::min(h.x, h.y);
    std::array<double, 4> radii{};
    for (int i = 0; i < 4; ++i) radii[i] = std::min<double>(q.radii[i], limit);
    const double shape =
        coverage(rounded_box({x - (q.rect[0] + h.x), y - (q.rect[1] + h.y)}, h, radii));
    const Colour s = textures.image(texel.x, texel.y);
    const double k = q.fill[3] * shape;
    // The image's colour channels are multiplied by its own alpha, then everything is scaled by
    // the fill's alpha and the rounded-shape coverage.
    return Colour{s[0] * s[3] * k, s[1] * s[3] * k, s[2] * s[3] * k, s[3] * k};
  }
  return box(q, pixel);
}

Colour bilinear(double u, double v, std::uint32_t width, std::uint32_t height,
                const std::function<Colour(std::uint32_t, std::uint32_t)>& texel) {
  // Texel centres sit at (i + 0.5) / width. With width 4 and u = 0.5, tx = 1.5, so texels 1 and 2
  // are mixed half and half.
  const double tx = u * width - 0.5;
  const double ty = v * height - 0.5;
  const double fx = std::floor(tx);
  const double fy = std::floor(ty);
  const double ax = tx - fx;
  const double ay = ty - fy;
  // Neighbour indices are clamped to the texture, so samples past an edge repeat the edge texel.
  const auto at = [&](double i, double j) {
    const auto ci = static_cast<std::uint32_t>(std::clamp(i, 0.0, double(width - 1)));
    const auto cj = static_cast<std::uint32_t>(std::clamp(j, 0.0, double(height - 1)));
    return texel(ci, cj);
  };
  const Colour a = at(fx, fy), b = at(fx + 1, fy), c = at(fx, fy + 1), d = at(fx + 1, fy + 1);
  Colour out{};
  for (int k = 0; k < 4; ++k) {
    const double top = a[k] + (b[k] - a[k]) * ax;
    const double bottom = c[k] + (d[k] - c[k]) * ax;
    out[k] = top + (bottom - top) * ay;
  }
  return out;
}

Colour over(const Colour& source, const Colour& destination) {
  Colour out{};
  // Applies the same rule as the UI pipeline's blend: source plus destination times one minus
  // source alpha, for every channel including alpha.
  for (int k = 0; k < 4; ++k) out[k] = source[k] + destination[k] * (1 - source[3]);
  return out;
}

}  // namespace qm_render::testing
