#include "render/tests/post_reference.hpp"

#include <algorithm>
#include <cmath>

#include "render/half.hpp"

namespace qm_render::testing {

namespace {

using C3 = std::array<double, 3>;

double luma(const C3& c) { return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]; }
double smoothstep(double lo, double hi, double x) {
  const double t = std::clamp((x - lo) / (hi - lo), 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}
double mix(double a, double b, double t) { return a + (b - a) * t; }

}  // namespace

Image Image::of(std::uint32_t width, std::uint32_t height, std::span<const Rgba> texels) {
  Image out{width, height, {}};
  for (const Rgba& t : texels) out.texels.push_back({t.r, t.g, t.b, t.a});
  return out;
}

Image Image::as_half(std::uint32_t width, std::uint32_t height, std::span<const Rgba> texels) {
  Image out{width, height, {}};
  auto h = [](float v) { return static_cast<double>(half::to_f32(to_half(v))); };
  for (const Rgba& t : texels) out.texels.push_back({h(t.r), h(t.g), h(t.b), h(t.a)});
  return out;
}

const D4& Image::at(int x, int y) const {
  x = std::clamp(x, 0, static_cast<int>(width) - 1);
  y = std::clamp(y, 0, static_cast<int>(height) - 1);
  return texels[static_cast<std::size_t>(y) * width + x];
}

D4 Image::bilinear(double u, double v) const {
  const double x = u * width - 0.5, y = v * height - 0.5;
  const double fx = std::floor(x), fy = std::floor(y);
  const double ax = x - fx, ay = y - fy;
  const int x0 = static_cast<int>(fx), y0 = static_cast<int>(fy);
  const D4 &a = at(x0, y0), &b = at(x0 + 1, y0), &c = at(x0, y0 + 1), &d = at(x0 + 1, y0 + 1);
  auto lerp2 = [&](double p, double q, double r, double s) {
    return mix(mix(p, q, ax), mix(r, s, ax), ay);
  };
  return {lerp2(a.r, b.r, c.r, d.r), lerp2(a.g, b.g, c.g, d.g), lerp2(a.b, b.b, c.b, d.b),
          lerp2(a.a, b.a, c.a, d.a)};
}

double encode_srgb(double c) {
  c = std::clamp(c, 0.0, 1.0);
  return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
}

double decode_srgb(double c) {
  c = std::max(c, 0.0);
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

C3 neutral(C3 colour) {
  const double start = 0.8 - 0.04, desaturation = 0.15;
  const double x = std::min({colour[0], colour[1], colour[2]});
  const double offset = x < 0.08 ? x - 6.25 * x * x : 0.04;
  for (double& c : colour) c -= offset;
  const double peak = std::max({colour[0], colour[1], colour[2]});
  if (peak < start) return colour;
  const double d = 1.0 - start;
  const double new_peak = 1.0 - d * d / (peak + d - start);
  const double g = 1.0 - 1.0 / (desaturation * (peak - new_peak) + 1.0);
  for (double& c : colour) c = mix(c * new_peak / peak, new_peak, g);
  return colour;
}

std::vector<D4> tone_map(const Image& hdr, const Image* bloom, const ToneMapSettings& s,
                         Extent2 window) {
  const auto& f = s.frame;
  const auto& gr = s.grade;
  std::vector<D4> out;
  out.reserve(std::size_t{window.width} * window.height);
  for (std::uint32_t py = 0; py < window.height; ++py) {
    for (std::uint32_t px = 0; px < window.width; ++px) {
      const double x = px + 0.5, y = py + 0.5;
      const double u = x * f[2], v = y * f[3];
      C3 glow{0, 0, 0};
      if (s.bloom[0] > 0.0f && bloom) {
        const D4 b = bloom->bilinear(u, v);
        const double k = static_cast<double>(s.bloom[0]) * s.bloom[1];
        glow = {b.r * k, b.g * k, b.b * k};
      }
      auto mapped = [&](const D4& c) {
        const C3 in{c.r, c.g, c.b};
        C3 m;
        for (int i = 0; i < 3; ++i)
          m[i] = std::max((in[i] * (1.0 - s.bloom[0]) + glow[i]) * f[0], 0.0);
        return neutral(m);
      };
      C3 colour;
      if (f[1] < 0.0f) {
        colour = mapped(hdr.at(static_cast<int>(px), static_cast<int>(py)));
      } else {
        const double tx = 1.0 / hdr.width, ty = 1.0 / hdr.height;
        const C3 centre = mapped(hdr.bilinear(u, v));
        const C3 taps[4] = {mapped(hdr.bilinear(u, v - ty)), mapped(hdr.bilinear(u, v + ty)),
                            mapped(hdr.bilinear(u - tx, v)), mapped(hdr.bilinear(u + tx, v))};
        for (int i = 0; i < 3; ++i) {
          double lo = centre[i], hi = centre[i], sum = 0;
          for (const C3& t : taps) {
            lo = std::min(lo, t[i]);
            hi = std::max(hi, t[i]);
            sum += t[i];
          }
          colour[i] = std::clamp(centre[i] + (4.0 * centre[i] - sum) * f[1], lo, hi);
        }
      }
      if (gr.sun[3] > 0.0f) {
        const double gu = x * f[2], gv = 1.0 - y * f[3];
        C3 c{encode_srgb(colour[0]), encode_srgb(colour[1]), encode_srgb(colour[2])};
        const double l0 = luma(c);
        for (double& ch : c) ch = mix(l0, ch, gr.curve[0]);
        for (double& ch : c) ch = (ch - 0.5) * gr.curve[1] + 0.5;
        const double l = std::clamp(luma(c), 0.0, 1.0);
        auto tint = [&](const std::array<float, 4>& t, double amount) {
          const C3 tc{t[0], t[1], t[2]};
          const double tl = std::max(luma(tc), 0.001);
          for (int i = 0; i < 3; ++i) c[i] *= mix(1.0, tc[i] / tl, amount);
        };
        tint(gr.shadow, gr.shadow[3] * (1.0 - smoothstep(0.0, 0.5, l)));
        tint(gr.highlight, gr.highlight[3] * smoothstep(0.5, 1.0, l));
        for (int i = 0; i < 3; ++i) c[i] += gr.curve[2] * gr.shadow[i] * (1.0 - c[i]);
        const double ax = (gu - gr.sun[0]) * gr.sun[2], ay = gv - gr.sun[1];
        const double h = gr.haze[3] * std::exp(-1.6 * (ax * ax + ay * ay));
        for (int i = 0; i < 3; ++i) c[i] = 1.0 - (1.0 - c[i]) * (1.0 - gr.haze[i] * h);
        const double vx = (gu - 0.5) * gr.sun[2], vy = gv - 0.5;
        const double vignette = 1.0 - gr.curve[3] * smoothstep(0.35, 1.1, std::hypot(vx, vy));
        for (double& ch : c) ch = std::max(ch * vignette, 0.0);
        colour = {decode_srgb(c[0]), decode_srgb(c[1]), decode_srgb(c[2])};
      }
      out.push_back({colour[0], colour[1], colour[2], 1.0});
    }
  }
  return out;
}

}  // namespace qm_render::testing
