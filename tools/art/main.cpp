// qm-art: draws the launcher's built-in pictures and writes them as PNG files into the folder
// it is given: "badge.png" (119 × 128, transparent around the badge), "feature.png"
// (1104 × 828, opaque) and "icon.png" (64 × 64). Everything is drawn from SVG path data
// through the UI's path rasteriser and a fixed-seed generator, so the files are the same on
// every build.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "render/capture/png.hpp"
#include "ui/path_raster.hpp"
#include "ui/svg_path.hpp"

namespace {

using Colour = std::array<float, 4>;  // straight RGBA, 0 to 1

constexpr Colour hex(std::uint32_t rgb, float a = 1) {
  return {static_cast<float>((rgb >> 16) & 0xff) / 255.0f,
          static_cast<float>((rgb >> 8) & 0xff) / 255.0f, static_cast<float>(rgb & 0xff) / 255.0f,
          a};
}

Colour mix(const Colour& a, const Colour& b, float t) {
  t = std::clamp(t, 0.0f, 1.0f);
  return {a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t,
          a[3] + (b[3] - a[3]) * t};
}

// A picture being drawn: premultiplied RGBA floats, composited with "over".
class Canvas {
 public:
  Canvas(std::uint32_t width, std::uint32_t height)
      : width_(width), height_(height), px_(std::size_t{width} * height * 4, 0.0f) {}

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

  // Coverage (0 to 1 per pixel) times the colour at each pixel, over what is there.
  void paint(const std::vector<float>& coverage, const std::function<Colour(float, float)>& at) {
    for (std::uint32_t y = 0; y < height_; ++y)
      for (std::uint32_t x = 0; x < width_; ++x) {
        const float c = coverage[std::size_t{y} * width_ + x];
        if (c <= 0) continue;
        over(x, y, at(x + 0.5f, y + 0.5f), c);
      }
  }
  void over(std::uint32_t x, std::uint32_t y, const Colour& colour, float coverage) {
    float* p = &px_[(std::size_t{y} * width_ + x) * 4];
    const float a = std::clamp(colour[3] * coverage, 0.0f, 1.0f);
    for (int i = 0; i < 3; ++i) p[i] = colour[i] * a + p[i] * (1 - a);
    p[3] = a + p[3] * (1 - a);
  }
  void add(std::uint32_t x, std::uint32_t y, const Colour& colour, float amount) {
    float* p = &px_[(std::size_t{y} * width_ + x) * 4];
    for (int i = 0; i < 3; ++i) p[i] = std::min(p[i] + colour[i] * amount, 1.0f);
  }

  // Straight 8-bit RGBA.
  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> out(px_.size());
    for (std::size_t i = 0; i < px_.size(); i += 4) {
      const float a = px_[i + 3];
      for (int c = 0; c < 3; ++c) {
        const float v = a > 0 ? px_[i + c] / a : 0.0f;
        out[i + c] = static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255));
      }
      out[i + 3] = static_cast<std::uint8_t>(std::lround(std::clamp(a, 0.0f, 1.0f) * 255));
    }
    return out;
  }

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  std::vector<float> px_;
};

// The coverage of path data drawn at `scale` and moved by (dx, dy): filled, or stroked this
// many pixels wide.
std::vector<float> shape(const Canvas& canvas, std::string_view path, double scale = 1,
                         double dx = 0, double dy = 0, std::optional<double> stroke = {}) {
  auto ops = qm_ui::parse_svg_path(path);
  if (!ops) {
    std::fprintf(stderr, "qm-art: bad path data: %s\n", ops.error().to_string().c_str());
    std::exit(1);
  }
  for (auto& op : *ops)
    for (auto& p : op.p) {
      p.x += dx / scale;
      p.y += dy / scale;
    }
  std::vector<std::uint8_t> mask(std::size_t{canvas.width()} * canvas.height(), 0);
  qm_ui::rasterise_path(*ops, qm_ui::PathRaster{scale, scale, stroke}, canvas.width(),
                        canvas.height(), mask);
  std::vector<float> out(mask.size());
  for (std::size_t i = 0; i < mask.size(); ++i) out[i] = mask[i] / 255.0f;
  return out;
}

// A soft copy of a coverage: a box blur of the given radius, three times over (close to a
// Gaussian), for glows. Running sums keep it linear in the picture's size.
std::vector<float> blurred(std::vector<float> c, std::uint32_t w, std::uint32_t h, int r) {
  auto pass = [r](float* data, std::size_t count, std::size_t stride, std::vector<float>& line) {
    line.assign(count, 0.0f);
    for (std::size_t i = 0; i < count; ++i) line[i] = data[i * stride];
    float sum = 0;
    const auto radius = static_cast<std::ptrdiff_t>(r);
    const auto n = static_cast<std::ptrdiff_t>(count);
    for (std::ptrdiff_t i = 0; i < std::min(radius, n); ++i)
      sum += line[static_cast<std::size_t>(i)];
    for (std::ptrdiff_t i = 0; i < n; ++i) {
      if (i + radius < n) sum += line[static_cast<std::size_t>(i + radius)];
      if (i - radius - 1 >= 0) sum -= line[static_cast<std::size_t>(i - radius - 1)];
      data[static_cast<std::size_t>(i) * stride] = sum / static_cast<float>(2 * r + 1);
    }
  };
  std::vector<float> line;
  for (int k = 0; k < 3; ++k) {
    for (std::uint32_t y = 0; y < h; ++y) pass(c.data() + std::size_t{y} * w, w, 1, line);
    for (std::uint32_t x = 0; x < w; ++x) pass(c.data() + x, h, w, line);
  }
  return c;
}

std::function<Colour(float, float)> solid(Colour c) {
  return [c](float, float) { return c; };
}
// From `a` at y0 to `b` at y1.
std::function<Colour(float, float)> vertical(Colour a, Colour b, float y0, float y1) {
  return [=](float, float y) { return mix(a, b, (y - y0) / (y1 - y0)); };
}

// A fixed-seed generator (the numbers of a linear congruential generator), so that every build
// draws the same stars.
struct Lcg {
  std::uint32_t state = 0x2545F491u;
  float next() {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / static_cast<float>(1u << 24);
  }
};

// ---------------------------------------------------------------- the badge
// A hexagonal shield in a 119 × 128 box: a dark face, an accent rim, a "C" arc and a warm star.
constexpr std::string_view kShield = "M59.5 4L113 33.5V94.5L59.5 124L6 94.5V33.5Z";
constexpr std::string_view kInnerShield = "M59.5 14L104 38.5V89.5L59.5 114L15 89.5V38.5Z";
constexpr std::string_view kArc = "M79 47A25 25 0 1 0 79 81";
constexpr std::string_view kStar =
    "M84 33L87.2 41.8L96 45L87.2 48.2L84 57L80.8 48.2L72 45L80.8 41.8Z";

void draw_badge(Canvas& c, double s, double dx, double dy) {
  const float top = static_cast<float>(dy + 4 * s), bottom = static_cast<float>(dy + 124 * s);
  auto glow = blurred(shape(c, kShield, s, dx, dy, 3 * s), c.width(), c.height(),
                      std::max(1, static_cast<int>(3 * s)));
  c.paint(glow, solid(hex(0x39C2FF, 0.55f)));
  c.paint(shape(c, kShield, s, dx, dy), vertical(hex(0x16243D), hex(0x070B14), top, bottom));
  c.paint(shape(c, kInnerShield, s, dx, dy, 1.2 * s), solid(hex(0x1C6E96, 0.9f)));
  c.paint(shape(c, kShield, s, dx, dy, 3 * s), vertical(hex(0x7FDBFF), hex(0x1C6E96), top, bottom));
  auto arc = shape(c, kArc, s, dx, dy, 9 * s);
  c.paint(blurred(arc, c.width(), c.height(), std::max(1, static_cast<int>(2 * s))),
          solid(hex(0x39C2FF, 0.6f)));
  c.paint(arc, vertical(hex(0xEAF4FF), hex(0x39C2FF), static_cast<float>(dy + 40 * s),
                        static_cast<float>(dy + 88 * s)));
  c.paint(shape(c, kStar, s, dx, dy), solid(hex(0xFF8A3D)));
}

// ---------------------------------------------------------------- the feature art
// A planet's lit limb rising at the bottom right, a ring, a small moon, a ship and its trail,
// under a star field with two faint nebulae.
void draw_feature(Canvas& c) {
  const float w = static_cast<float>(c.width()), h = static_cast<float>(c.height());
  std::vector<float> all(std::size_t{c.width()} * c.height(), 1.0f);
  c.paint(all, [&](float x, float y) {
    Colour sky = mix(hex(0x04070E), hex(0x0E1A33), y / h);
    const float d1 = std::hypot(x - 290, y - 250) / 380;
    const float d2 = std::hypot(x - 860, y - 170) / 320;
    sky = mix(sky, hex(0x3A2E66), 0.45f * std::exp(-d1 * d1 * 2.2f));
    sky = mix(sky, hex(0x1C6E96), 0.35f * std::exp(-d2 * d2 * 2.5f));
    return sky;
  });
  Lcg rng;
  for (int i = 0; i < 1400; ++i) {
    const float x = rng.next() * w, y = rng.next() * h, b = rng.next();
    const float bright = 0.25f + 0.75f * b * b * b;
    const Colour tint = rng.next() < 0.15f ? hex(0xFFD9B0) : hex(0xDCEBFF);
    const auto px = static_cast<std::uint32_t>(x), py = static_cast<std::uint32_t>(y);
    c.add(px, py, tint, bright);
    if (b > 0.93f && px + 1 < c.width() && py + 1 < c.height()) {
      c.add(px + 1, py, tint, bright * 0.5f);
      c.add(px, py + 1, tint, bright * 0.5f);
      c.add(px + 1, py + 1, tint, bright * 0.3f);
    }
  }
  // The moon, lit from the upper left like the planet.
  const std::string moon = "M214 210A46 46 0 1 0 306 210A46 46 0 1 0 214 210Z";
  c.paint(shape(c, moon), [](float x, float y) {
    const float lit = std::clamp((290 - x) / 80 + (230 - y) / 160, 0.0f, 1.0f);
    return mix(hex(0x1A2233), hex(0x9FB3C8), lit);
  });
  // The planet: a disc of radius 620 centred below the picture's bottom right.
  const float cx = 820, cy = 1180, r = 620;
  const std::string disc = "M200 1180A620 620 0 1 0 1440 1180A620 620 0 1 0 200 1180Z";
  auto planet = shape(c, disc);
  c.paint(blurred(shape(c, disc, 1, 0, 0, 10.0), c.width(), c.height(), 14),
          solid(hex(0x39C2FF, 0.55f)));
  c.paint(planet, [&](float x, float y) {
    const float edge = (std::hypot(x - cx, y - cy) - (r - 90)) / 90;  // 0 inside, 1 at the rim
    const float lit = std::clamp((cx - x) / r * 0.8f + (cy - y) / r * 0.6f, 0.0f, 1.0f);
    Colour ground = mix(hex(0x0A1426), hex(0x1F4F78), lit);
    const float bands = 0.5f + 0.5f * std::sin((y + 0.15f * x) / 23.0f);
    ground = mix(ground, hex(0x2A3F5C), 0.18f * bands * lit);
    return mix(ground, hex(0x7FDBFF), std::clamp(edge, 0.0f, 1.0f) * 0.55f * lit + 0.05f);
  });
  c.paint(shape(c, disc, 1, 0, 0, 2.0), solid(hex(0xB8ECFF, 0.9f)));
  // The ring, crossing in front of the planet.
  const std::string ring = "M60 760C320 610 900 520 1090 560";
  c.paint(blurred(shape(c, ring, 1, 0, 0, 5.0), c.width(), c.height(), 4),
          solid(hex(0xFF8A3D, 0.5f)));
  c.paint(shape(c, ring, 1, 0, 0, 2.0), solid(hex(0xFFC08A, 0.85f)));
  // The ship and its trail.
  const std::string trail = "M250 520C330 500 400 482 452 470";
  c.paint(blurred(shape(c, trail, 1, 0, 0, 4.0), c.width(), c.height(), 3),
          solid(hex(0xFF8A3D, 0.7f)));
  const std::string ship = "M452 462L492 468L452 476L460 469Z";
  c.paint(shape(c, ship), vertical(hex(0xEAF4FF), hex(0x7C93AD), 462, 476));
}

int write(const std::filesystem::path& path, const Canvas& canvas) {
  auto done = qm_render::capture::write_png(path, canvas.width(), canvas.height(), canvas.bytes());
  if (!done) {
    std::fprintf(stderr, "qm-art: %s\n", done.error().to_string().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

constexpr const char* kUsage =
    "usage: qm-art <output folder>\n"
    "\n"
    "Draws the launcher's built-in pictures into the folder (made when missing): badge.png\n"
    "(119 x 128), feature.png (1104 x 828) and icon.png (64 x 64), the same on every build.\n"
    "\n"
    "  -h, --help   print this and end\n";

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  const std::string_view first = argc > 1 ? argv[1] : "";
  // A word that looks like an option is never taken for the folder (write "./-x" for one).
  if (argc != 2 || first.starts_with('-')) {
    if (first.starts_with('-')) std::fprintf(stderr, "qm-art: unknown option %s\n\n", argv[1]);
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::filesystem::path out = argv[1];
  std::error_code error;
  std::filesystem::create_directories(out, error);
  Canvas badge(119, 128);
  draw_badge(badge, 1, 0, 0);
  Canvas feature(1104, 828);
  draw_feature(feature);
  // The icon: the badge's shield scaled into 64 × 64, centred.
  Canvas icon(64, 64);
  draw_badge(icon, 0.5, (64 - 119 * 0.5) / 2, 0);
  return write(out / "badge.png", badge) | write(out / "feature.png", feature) |
         write(out / "icon.png", icon);
}
