/*
 * Computes in double precision the images the post passes are expected to produce, so tests can
 * compare them with GPU output. Image widens float texels to double and is read either with edge
 * clamping or bilinearly at texel centres; every pass below samples its inputs through these two
 * reads. tone_map turns HDR plus optional bloom into display colour, taa resolves a jittered frame
 * against history, gtao_apply spreads traced occlusion over the render size, and bloom_chain
 * builds the down and up sampled levels. Values the device keeps as 16-bit floats pass through
 * as_half or truncated_half, so the reference holds the same precision.
 */
#include "render/tests/post_reference.hpp"

#include <algorithm>
#include <cmath>

#include "render/half.hpp"

namespace qm_render::testing {

namespace {

using C3 = std::array<double, 3>;

// Rec. 709 luma weights; they sum to 1, so a grey keeps its value.
double luma(const C3& c) { return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]; }
// Hermite step: 0 at or below lo and 1 at or above hi; smoothstep(0, 0.5, 0.25) is 0.5.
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

// Reads outside the image take the nearest edge texel, which lets bilinear and the 3×3 loops below
// run past the borders.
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

// Values above 1 encode as 1.
double encode_srgb(double c) {
  c = std::clamp(c, 0.0, 1.0);
  return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
}

// Negatives become 0, but there is no upper clamp, so inputs above 1 decode above 1.
double decode_srgb(double c) {
  c = std::fmax(c, 0.0);
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// The smallest channel sets an offset taken from all three: x - 6.25x² below 0.08, which meets the
// constant 0.04 at 0.08. A colour whose peak is then under 0.76 passes unchanged. Above that, a
// peak of 1 gives d = 0.24 and new_peak = 1 - 0.0576 / 0.48 = 0.88; the channels are scaled by
// 0.88 and mixed toward 0.88 by g ≈ 0.018.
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

// Gives one colour per window pixel, row by row. frame holds exposure, the sharpen amount, then
// the two scales from pixel centre to texture coordinate. A negative sharpen amount skips both the
// bilinear read and the sharpen, and reads hdr texel for texel.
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
      // Bloom counts only when its weight is positive and an image is given; the HDR colour is
      // then scaled by 1 - bloom[0] before the glow is added.
      if (s.bloom[0] > 0.0f && bloom) {
        const D4 b = bloom->bilinear(u, v);
        const double k = static_cast<double>(s.bloom[0]) * s.bloom[1];
        glow = {b.r * k, b.g * k, b.b * k};
      }
      auto mapped = [&](const D4& c) {
        const C3 in{c.r, c.g, c.b};
        C3 m;
        for (int i = 0; i < 3; ++i)
          m[i] = std::fmax((in[i] * (1.0 - s.bloom[0]) + glow[i]) * f[0], 0.0);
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
          // The sharpened value is kept inside the five taps' range. A centre of 0.5 with four
          // taps of 0.4 at amount 0.5 gives 0.5 + 0.4 * 0.5 = 0.7, which is clamped back to 0.5,
          // so sharpening adds no new extremes.
          colour[i] = std::clamp(centre[i] + (4.0 * centre[i] - sum) * f[1], lo, hi);
        }
      }
      // Grading runs only when sun[3] is positive. It works on sRGB-encoded values that are
      // decoded at the end, and gv counts from the bottom of the window.
      if (gr.sun[3] > 0.0f) {
        const double gu = x * f[2], gv = 1.0 - y * f[3];
        C3 c{encode_srgb(colour[0]), encode_srgb(colour[1]), encode_srgb(colour[2])};
        const double l0 = luma(c);
        // curve[0] mixes from the luma grey at 0 to the colour at 1; curve[1] scales contrast
        // about 0.5.
        for (double& ch : c) ch = mix(l0, ch, gr.curve[0]);
        for (double& ch : c) ch = (ch - 0.5) * gr.curve[1] + 0.5;
        const double l = std::clamp(luma(c), 0.0, 1.0);
        // Each tint multiplies the channels by the tint colour over its luma, with the luma
        // floored at 0.001. The shadow tint fades out by luma 0.5, and the highlight tint fades in
        // from 0.5.
        auto tint = [&](const std::array<float, 4>& t, double amount) {
          const C3 tc{t[0], t[1], t[2]};
          const double tl = std::max(luma(tc), 0.001);
          for (int i = 0; i < 3; ++i) c[i] *= mix(1.0, tc[i] / tl, amount);
        };
        tint(gr.shadow, gr.shadow[3] * (1.0 - smoothstep(0.0, 0.5, l)));
        tint(gr.highlight, gr.highlight[3] * smoothstep(0.5, 1.0, l));
        for (int i = 0; i < 3; ++i) c[i] += gr.curve[2] * gr.shadow[i] * (1.0 - c[i]);
        // sun[2] scales horizontal distances for both the haze spot and the vignette. The haze is
        // a screen blend with a Gaussian falloff centred on (sun[0], sun[1]).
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

double as_half(double value) {
  return static_cast<double>(half::to_f32(to_half(static_cast<float>(value))));
}

namespace {

using V4 = std::array<double, 4>;

// Column-major: element (r, c) is at 4c + r.
V4 mul(const math::Mat4& m, const V4& v) {
  V4 out{};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) out[r] += static_cast<double>(m[4 * c + r]) * v[c];
  return out;
}

C3 rgb_of(const D4& c) { return {c.r, c.g, c.b}; }

// Forward and inverse YCoCg: (1, 0, 0) goes to (0.25, 0.5, -0.25) and back to (1, 0, 0).
C3 ycocg(const C3& c) {
  return {0.25 * c[0] + 0.5 * c[1] + 0.25 * c[2], 0.5 * c[0] - 0.5 * c[2],
          -0.25 * c[0] + 0.5 * c[1] - 0.25 * c[2]};
}
C3 rgb_from_ycocg(const C3& c) { return {c[0] + c[1] - c[2], c[0] + c[2], c[0] - c[1] - c[2]}; }

}  // namespace

// Each window pixel gathers the 3×3 render texels around its jittered position and builds a colour
// box from them. It then reprojects into history, clips the history colour to the box and blends.
// The output alpha holds view depth, which the next frame's history test reads back.
std::vector<D4> taa(const TaaInputs& in) {
  const TaaUniform& u = in.uniform;
  const double exposure = u.output[2];
  const double out_w = u.output[0], out_h = u.output[1];
  const double rw = u.jitter[2], rh = u.jitter[3];
  const double jx = u.jitter[0], jy = u.jitter[1];
  // compress maps luma L to L / (1 + L), so 1 minus the compressed luma is 1 / (1 + L), and expand
  // divides by that to invert it. The 1e-4 floor keeps a compressed luma of 1 from dividing by
  // zero.
  auto compress = [&](const C3& c) {
    C3 e;
    for (int i = 0; i < 3; ++i) e[i] = std::fmax(c[i], 0.0) * exposure;
    const double l = luma(e);
    for (double& x : e) x /= 1.0 + l;
    return e;
  };
  auto expand = [&](const C3& c) {
    const double k = std::max(1.0 - luma(c), 1e-4) * exposure;
    return C3{c[0] / k, c[1] / k, c[2] / k};
  };
  // A Catmull-Rom filter in five bilinear reads. The two middle texels on each axis merge into one
  // read at offset w2 / (w1 + w2). The four corner taps are dropped, which is why the sum is
  // divided by the weight total.
  auto history_bicubic = [&](double u_, double v_) {
    const double at[2] = {u_ * out_w, v_ * out_h};
    const double size[2] = {out_w, out_h};
    double t0[2], t3[2], t12[2], w0[2], w3[2], w12[2];
    for (int k = 0; k < 2; ++k) {
      const double centre = std::floor(at[k] - 0.5) + 0.5;
      const double f = at[k] - centre;
      w0[k] = f * (-0.5 + f * (1.0 - 0.5 * f));
      const double w1 = 1.0 + f * f * (-2.5 + 1.5 * f);
      const double w2 = f * (0.5 + f * (2.0 - 1.5 * f));
      w3[k] = f * f * (-0.5 + 0.5 * f);
      w12[k] = w1 + w2;
      t0[k] = (centre - 1.0) / size[k];
      t3[k] = (centre + 2.0) / size[k];
      t12[k] = (centre + w2 / w12[k]) / size[k];
    }
    const double ws[5] = {w12[0] * w0[1], w0[0] * w12[1], w12[0] * w12[1], w3[0] * w12[1],
                          w12[0] * w3[1]};
    const D4 taps[5] = {in.history.bilinear(t12[0], t0[1]), in.history.bilinear(t0[0], t12[1]),
                        in.history.bilinear(t12[0], t12[1]), in.history.bilinear(t3[0], t12[1]),
                        in.history.bilinear(t12[0], t3[1])};
    C3 sum{0, 0, 0};
    double total = 0;
    for (int k = 0; k < 5; ++k) {
      total += ws[k];
      const C3 c = rgb_of(taps[k]);
      for (int i = 0; i < 3; ++i) sum[i] += c[i] * ws[k];
    }
    // WGSL's max returns the operand that is a number: a NaN tap becomes 0 here.
    for (double& x : sum) x = std::fmax(x / total, 0.0);
    return sum;
  };

  std::vector<D4> out;
  const int lastx = static_cast<int>(rw) - 1, lasty = static_cast<int>(rh) - 1;
  for (int py = 0; py < static_cast<int>(out_h); ++py) {
    for (int px = 0; px < static_cast<int>(out_w); ++px) {
      const double uvx = (px + 0.5) / out_w, uvy = (py + 0.5) / out_h;
      const double atx = uvx * rw, aty = uvy * rh;
      // Neighbours past the render edge clamp to the border, so border texels can count more than
      // once.
      const int nx = static_cast<int>(std::floor(atx + jx)),
                ny = static_cast<int>(std::floor(aty + jy));
      C3 sum{0, 0, 0}, mean{0, 0, 0}, squares{0, 0, 0};
      double total = 0, largest = 0;
      const int cx = std::clamp(nx, 0, lastx), cy = std::clamp(ny, 0, lasty);
      const double centre_depth = in.depth.at(cx, cy).r;
      double front_depth = -1.0;
      int fx = cx, fy = cy;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const int tx = std::clamp(nx + dx, 0, lastx), ty = std::clamp(ny + dy, 0, lasty);
          const C3 c = compress(rgb_of(in.colour.at(tx, ty)));
          const double ddx = tx + 0.5 - jx - atx, ddy = ty + 0.5 - jy - aty;
          // A Gaussian in render texels, from each texel's jittered centre to this pixel's
          // position; a tap exactly there weighs 1.
          const double w = std::exp(-2.29 * (ddx * ddx + ddy * ddy));
          for (int i = 0; i < 3; ++i) sum[i] += c[i] * w;
          total += w;
          largest = std::max(largest, w);
          const C3 y = ycocg(c);
          for (int i = 0; i < 3; ++i) {
            mean[i] += y[i];
            squares[i] += y[i] * y[i];
          }
          const double z = in.depth.at(tx, ty).r;
          // The neighbour with the greatest depth value supplies the reprojection and the motion.
          // Starting from -1 makes the first tap always taken, and ties keep the first in row
          // order.
          if (z > front_depth) {
            front_depth = z;
            fx = tx;
            fy = ty;
          }
        }
      }
      C3 current, lo, hi;
      for (int i = 0; i < 3; ++i) current[i] = sum[i] / total;
      const C3 cy3 = ycocg(current);
      for (int i = 0; i < 3; ++i) {
        mean[i] /= 9.0;
        squares[i] /= 9.0;
        const double dev = std::sqrt(std::max(squares[i] - mean[i] * mean[i], 0.0));
        // The box is the YCoCg mean ± 1.25 standard deviations over the nine taps, widened to
        // contain the filtered current colour.
        lo[i] = std::min(mean[i] - 1.25 * dev, cy3[i]);
        hi[i] = std::max(mean[i] + 1.25 * dev, cy3[i]);
      }
      const double ndcx = 2.0 * uvx - 1.0, ndcy = 1.0 - 2.0 * uvy;
      const V4 before = mul(u.previous, mul(u.inverse, {ndcx, ndcy, front_depth, 1.0}));
      const V4 surface = mul(u.inverse, {ndcx, ndcy, centre_depth, 1.0});
      const double view_depth = 1.0 / surface[3];
      const double surface_before = mul(u.previous, surface)[3] / surface[3];
      const D4& fm = in.motion.at(fx, fy);
      // Half the NDC difference is the uv distance back to the previous frame, with y negated
      // because NDC y runs up. A motion texel whose alpha exceeds 0.5 replaces it with its own red
      // and green.
      double backx = (ndcx - before[0] / before[3]) * 0.5;
      double backy = (ndcy - before[1] / before[3]) * -0.5;
      if (fm.a > 0.5) {
        backx = fm.r;
        backy = fm.g;
      }
      const double reactive = std::max(fm.b, in.motion.at(cx, cy).b);
      const double pux = uvx - backx, puy = uvy - backy;
      // A tap centred on the pixel gives a current-frame weight of 0.1, and it never falls below
      // 0.03. Reactive values, a history flag of 0 and a position off the history all raise it; at
      // 1, history is ignored.
      double blend = std::clamp(0.1 * largest, 0.03, 1.0);
      blend = std::max(blend, reactive);
      blend = std::max(blend, 1.0 - u.output[3]);
      if (pux < 0.0 || puy < 0.0 || pux > 1.0 || puy > 1.0) blend = 1.0;
      const int hx = std::clamp(static_cast<int>(pux * out_w), 0, static_cast<int>(out_w) - 1);
      const int hy = std::clamp(static_cast<int>(puy * out_h), 0, static_cast<int>(out_h) - 1);
      // If history's depth is under 95% of where this surface sat last frame, something nearer
      // covered the spot and history is dropped.
      if (in.history.at(hx, hy).a < surface_before * 0.95) blend = 1.0;
      C3 resolved = current;
      if (blend < 1.0) {
        C3 past = ycocg(compress(history_bicubic(pux, puy)));
        C3 centre, half_extent, offset;
        double reach = 0;
        for (int i = 0; i < 3; ++i) {
          centre[i] = 0.5 * (hi[i] + lo[i]);
          half_extent[i] = 0.5 * (hi[i] - lo[i]) + 1e-5;
          offset[i] = past[i] - centre[i];
          reach = std::max(reach, std::abs(offset[i] / half_extent[i]));
        }
        // Clips toward the box centre as a whole. With half extent 0.1 and offset 0.3, reach is 3
        // and the offset shrinks to 0.1, on the box face.
        if (reach > 1.0)
          for (int i = 0; i < 3; ++i) past[i] = centre[i] + offset[i] / reach;
        past = rgb_from_ycocg(past);
        for (int i = 0; i < 3; ++i) resolved[i] = mix(past[i], current[i], blend);
      }
      C3 o = expand(resolved);
      // A NaN from the history falls back to the current colour alone.
      if (std::isnan(o[0]) || std::isnan(o[1]) || std::isnan(o[2])) o = expand(current);
      out.push_back({o[0], o[1], o[2], view_depth});
    }
  }
  return out;
}

// Motion alpha above 0.5 carries an occlusion share of clamp(alpha - 1, 0, 1): 1.5 gives half.
// Alpha from 0.5 to 1 gives none, so those texels stay white.
std::vector<D4> gtao_apply(const GtaoApplyInputs& in) {
  const GtaoUniform& u = in.uniform;
  const int rw = static_cast<int>(u.sizes[0]), rh = static_cast<int>(u.sizes[1]);
  const double aw = u.sizes[2], ah = u.sizes[3];
  std::vector<D4> out;
  for (int y = 0; y < rh; ++y) {
    for (int x = 0; x < rw; ++x) {
      const double w = in.motion.at(x, y).a;
      const double share = w > 0.5 ? std::clamp(w - 1.0, 0.0, 1.0) : 0.0;
      if (share <= 0.0) {
        out.push_back({1, 1, 1, 1});
        continue;
      }
      const double d = in.depth.at(x, y).r;
      // With the values gtao::uniform writes (near times far, far minus near, near), near 0.1 and
      // far 500 map d = 1 to 50 / 500 = 0.1 and d = 0 to 500.
      const double z = static_cast<double>(u.unproject[2]) /
                       (d * static_cast<double>(u.unproject[3]) + static_cast<double>(u.view[0]));
      const int cx = std::clamp(static_cast<int>((x + 0.5) * aw / rw), 0, static_cast<int>(aw) - 1);
      const int cy = std::clamp(static_cast<int>((y + 0.5) * ah / rh), 0, static_cast<int>(ah) - 1);
      double total = 0, sum = 0;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const D4& tap = in.traced.at(cx + dx, cy + dy);
          // Depth-aware weight on the traced green channel: a tap 4% of z away weighs 1/e of an
          // equal-depth tap, and side taps are halved on top.
          double weight = std::exp(-std::abs(tap.g - z) / (0.04 * z));
          if (dx != 0 || dy != 0) weight *= 0.5;
          total += weight;
          sum += weight * tap.r;
        }
      }
      const double visibility = total > 1e-3 ? sum / total : 1.0;
      const double v = 1.0 - (1.0 - visibility) * share;
      out.push_back({v, v, v, 1.0});
    }
  }
  return out;
}

namespace {
// The software device stores 16-bit float targets by truncation, not rounding.
double truncated_half(double value) {
  return static_cast<double>(half::to_f32(half::from_f32_truncating(static_cast<float>(value))));
}
}  // namespace

// Level 0 is filtered from source with thirteen taps weighted by brightness. Each further level
// uses fixed weights from the level above it. Then, from the smallest level up, each level adds a
// tent-filtered upsample of the level below. Every write goes through truncated_half.
std::vector<Image> bloom_chain(const Image& source, std::span<const Extent2> levels) {
  std::vector<Image> out;
  for (const Extent2& e : levels)
    out.push_back({e.width, e.height, std::vector<D4>(std::size_t{e.width} * e.height)});
  auto for_each = [](Image& target, auto&& f) {
    for (std::uint32_t y = 0; y < target.height; ++y)
      for (std::uint32_t x = 0; x < target.width; ++x) {
        const double u = (x + 0.5) / target.width, v = (y + 0.5) / target.height;
        const C3 c = f(u, v);
        D4& t = target.texels[std::size_t{y} * target.width + x];
        t = {truncated_half(c[0]), truncated_half(c[1]), truncated_half(c[2]), 1.0};
      }
  };
  auto tap = [](const Image& src, double u, double v, double x, double y) {
    return rgb_of(src.bilinear(u + x / src.width, v + y / src.height));
  };
  auto thirteen = [&](const Image& src, double u, double v) {
    std::array<C3, 13> t;
    const double offsets[13][2] = {{-2, -2}, {0, -2}, {2, -2},  {-2, 0}, {0, 0},  {2, 0}, {-2, 2},
                                   {0, 2},   {2, 2},  {-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
    for (int i = 0; i < 13; ++i) t[i] = tap(src, u, v, offsets[i][0], offsets[i][1]);
    return t;
  };
  auto add = [](C3 a, const C3& b, double k) {
    for (int i = 0; i < 3; ++i) a[i] += b[i] * k;
    return a;
  };
  enum { A, B, C, D, E, F, G, H, I, J, K, L, M };
  // With no levels there is nothing to seed, and out.size() - 1 below would wrap.
  if (out.empty()) return out;
  for_each(out[0], [&](double u, double v) {
    const auto t = thirteen(source, u, v);
    auto box = [&](int p, int q, int r, int s) {
      C3 b{0, 0, 0};
      for (int i : {p, q, r, s}) b = add(b, t[i], 0.25);
      return b;
    };
    const C3 boxes[5] = {box(J, K, L, M), box(A, B, D, E), box(B, C, E, F), box(D, E, G, H),
                         box(E, F, H, I)};
    C3 sum{0, 0, 0};
    double total = 0;
    for (int i = 0; i < 5; ++i) {
      // The centre box weighs 0.5 and the four corner boxes 0.125 each, each divided by 1 + its
      // luma so one very bright box cannot dominate. The sum is then renormalised.
      const double w = (i == 0 ? 0.5 : 0.125) / (1.0 + luma(boxes[i]));
      sum = add(sum, boxes[i], w);
      total += w;
    }
    for (double& x : sum) x /= total;
    return sum;
  });
  for (std::size_t j = 0; j + 1 < out.size(); ++j) {
    for_each(out[j + 1], [&](double u, double v) {
      const auto t = thirteen(out[j], u, v);
      C3 c{0, 0, 0};
      // The weights sum to 1: 0.125 for the centre, 4 × 0.03125 for the corners, 4 × 0.0625 for
      // the edges and 4 × 0.125 for the inner diagonals.
      c = add(c, t[E], 0.125);
      for (int i : {A, C, G, I}) c = add(c, t[i], 0.03125);
      for (int i : {B, D, F, H}) c = add(c, t[i], 0.0625);
      for (int i : {J, K, L, M}) c = add(c, t[i], 0.125);
      return c;
    });
  }
  // Runs from the smallest level up, so each level adds a level below that already holds
  // everything under it. A single level skips the loop.
  for (std::size_t k = out.size() - 1; k >= 1; --k) {
    const Image below = out[k];
    Image& above = out[k - 1];
    const Image before = above;
    for_each(above, [&](double u, double v) {
      C3 c = tap(below, u, v, 0, 0);
      // A 1-2-1 tent: weights 4, 4 × 2 and 4 × 1 sum to 16, which is divided out below.
      for (double& x : c) x *= 4.0;
      for (auto [x, y] : {std::pair{0, -1}, {-1, 0}, {1, 0}, {0, 1}})
        c = add(c, tap(below, u, v, x, y), 2.0);
      for (auto [x, y] : {std::pair{-1, -1}, {1, -1}, {-1, 1}, {1, 1}})
        c = add(c, tap(below, u, v, x, y), 1.0);
      // u, v is this texel's centre, so xi, yi is the texel being written, read as it was before
      // the blend.
      const auto xi = static_cast<int>(u * above.width), yi = static_cast<int>(v * above.height);
      const C3 kept = rgb_of(before.at(xi, yi));
      // The blend adds the upsample's output as stored in the target's format.
      C3 src;
      for (int i = 0; i < 3; ++i) src[i] = truncated_half(c[i] / 16.0);
      return add(kept, src, 1.0);
    });
  }
  return out;
}

}  // namespace qm_render::testing
