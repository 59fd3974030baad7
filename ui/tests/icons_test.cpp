// Path data parsing, path and icon rasterisation, the path key's hash, and icons and paths in
// the paint walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "ui/icons.hpp"
#include "ui/id.hpp"
#include "ui/path_raster.hpp"
#include "ui/svg_path.hpp"
#include "ui/tests/test_app.hpp"

namespace qm_ui {
namespace {

// ---------------------------------------------------------------- parsing

PathOp M(double x, double y) { return {PathVerb::Move, {PathPoint{x, y}}}; }
PathOp L(double x, double y) { return {PathVerb::Line, {PathPoint{x, y}}}; }
PathOp Q(double cx, double cy, double x, double y) {
  return {PathVerb::Quad, {PathPoint{cx, cy}, PathPoint{x, y}}};
}
PathOp C(double ax, double ay, double bx, double by, double x, double y) {
  return {PathVerb::Cubic, {PathPoint{ax, ay}, PathPoint{bx, by}, PathPoint{x, y}}};
}
PathOp Z() { return {PathVerb::Close, {}}; }

std::string show(const std::vector<PathOp>& ops) {
  std::string out;
  for (const auto& op : ops) {
    out += "MLQCZ"[static_cast<int>(op.verb)];
    for (const auto& p : op.p) out += fmt::format(" {},{}", p.x, p.y);
    out += "; ";
  }
  return out;
}

struct ParseCase {
  const char* text;
  std::vector<PathOp> ops;
};

TEST(SvgPath, ParsesEveryCommandInBothForms) {
  const ParseCase cases[] = {
      {"", {}},
      {" \t\n", {}},
      {"M1 2L3 4", {M(1, 2), L(3, 4)}},
      {"M1 2l3 4", {M(1, 2), L(4, 6)}},
      {"M1 2H5V7h-1v-2", {M(1, 2), L(5, 2), L(5, 7), L(4, 7), L(4, 5)}},
      {"M0 0C1 2 3 4 5 6", {M(0, 0), C(1, 2, 3, 4, 5, 6)}},
      {"M1 1c1 2 3 4 5 6", {M(1, 1), C(2, 3, 4, 5, 6, 7)}},
      {"M0 0C1 1 2 2 3 3S5 5 6 6", {M(0, 0), C(1, 1, 2, 2, 3, 3), C(4, 4, 5, 5, 6, 6)}},
      {"M0 0c1 1 2 2 3 3s2 2 3 3", {M(0, 0), C(1, 1, 2, 2, 3, 3), C(4, 4, 5, 5, 6, 6)}},
      {"M1 1s1 1 2 2", {M(1, 1), C(1, 1, 2, 2, 3, 3)}},  // no curve before: the current point
      {"M0 0L1 1S2 2 3 3", {M(0, 0), L(1, 1), C(1, 1, 2, 2, 3, 3)}},
      {"M0 0Q1 1 2 0T4 0", {M(0, 0), Q(1, 1, 2, 0), Q(3, -1, 4, 0)}},
      {"M0 0q1 1 2 0t2 0t2 0", {M(0, 0), Q(1, 1, 2, 0), Q(3, -1, 4, 0), Q(5, 1, 6, 0)}},
      {"M1 1T3 1", {M(1, 1), Q(1, 1, 3, 1)}},
      {"M0 0C0 0 1 1 2 2T4 4",
       {M(0, 0), C(0, 0, 1, 1, 2, 2), Q(2, 2, 4, 4)}},  // T after C: no reflection
      // implicit repetition: more pairs after a moveto are linetos
      {"M0 0L1 0 1 1", {M(0, 0), L(1, 0), L(1, 1)}},
      {"M0 0 1 0 1 1", {M(0, 0), L(1, 0), L(1, 1)}},
      {"m1 1 1 0 0 1", {M(1, 1), L(2, 1), L(2, 2)}},
      {"M0 0h1 1 1", {M(0, 0), L(1, 0), L(2, 0), L(3, 0)}},
      // closepath, and what follows it
      {"M0 0L1 1ZL2 2", {M(0, 0), L(1, 1), Z(), M(0, 0), L(2, 2)}},
      {"M1 1L2 2zm1 1l1 0", {M(1, 1), L(2, 2), Z(), M(2, 2), L(3, 2)}},
      {"M1 1ZZ", {M(1, 1), Z()}},
      // separators and compact numbers
      {"M1,2,3,4", {M(1, 2), L(3, 4)}},
      {"M 1 , 2 L 3 ,4", {M(1, 2), L(3, 4)}},
      {"M1.5.5L-.59-1.42", {M(1.5, 0.5), L(-0.59, -1.42)}},
      {"M1e1 2E-1l+1e+1-.5e1", {M(10, 0.2), L(20, -4.8)}},
      {"M.5.5.5.5", {M(0.5, 0.5), L(0.5, 0.5)}},
      {"M5.-3", {M(5, -3)}},
  };
  for (const ParseCase& c : cases) {
    const auto got = parse_svg_path(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().to_string();
    ASSERT_EQ(got->size(), c.ops.size()) << c.text << " gave " << show(*got);
    for (std::size_t i = 0; i < c.ops.size(); ++i)
      for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ((*got)[i].verb, c.ops[i].verb) << c.text << " op " << i;
        EXPECT_NEAR((*got)[i].p[k].x, c.ops[i].p[k].x, 1e-12) << c.text << " op " << i;
        EXPECT_NEAR((*got)[i].p[k].y, c.ops[i].p[k].y, 1e-12) << c.text << " op " << i;
      }
  }
}

struct ErrorCase {
  const char* text;
  PathError::Kind kind;
  std::size_t offset;
};

TEST(SvgPath, MalformedTextIsAnErrorWithItsPlace) {
  using K = PathError::Kind;
  const ErrorCase cases[] = {
      {"L1 2", K::NoMoveTo, 0},
      {"  z", K::NoMoveTo, 2},
      {"M1", K::ExpectedNumber, 2},
      {"M1 2L", K::ExpectedNumber, 5},
      {"M1 2L3", K::ExpectedNumber, 6},
      {"M1 2X3", K::UnexpectedCharacter, 4},
      {"M1 2Z3 4", K::UnexpectedCharacter, 5},
      {"M1 2,", K::ExpectedNumber, 5},
      {"M1 2,,3 4", K::ExpectedNumber, 5},
      {"M1 2 .", K::ExpectedNumber, 5},
      {"M--1 2", K::ExpectedNumber, 1},
      {"M1e 2", K::ExpectedNumber, 2},
      {"M1 2A1 1 0 2 0 3 3", K::ExpectedFlag, 11},
      {"M1 2a1 1 0 0", K::ExpectedFlag, 12},
      {"M1e999 0", K::OutOfRange, 1},
      {"m1e308 0 1e308 0", K::OutOfRange, 16},
      {"M1 2 C1 2 3 4 5", K::ExpectedNumber, 15},
  };
  for (const ErrorCase& c : cases) {
    const auto got = parse_svg_path(c.text);
    ASSERT_FALSE(got) << c.text << " gave " << show(*got);
    EXPECT_EQ(got.error().kind, c.kind) << c.text;
    EXPECT_EQ(got.error().offset, c.offset) << c.text;
  }
  EXPECT_EQ(parse_svg_path("M1 2X").error().to_string(),
            "unexpected character in path data at byte 4");
  EXPECT_EQ(parse_svg_path("M1 2A1 1 0 7").error().to_string(),
            "expected an arc flag (0 or 1) in path data at byte 11");
}

// The point a path's cubics pass through halfway, for arcs split into two quarter turns.
PathPoint joint(const std::vector<PathOp>& ops, std::size_t cubic) { return ops[cubic].p[2]; }

TEST(SvgPath, ArcsBecomeCubicsThroughTheRightCentre) {
  // A half circle: two quarter turns; sweep 1 turns the positive way (clockwise on screen).
  auto up = parse_svg_path("M0 0A5 5 0 0 1 10 0");
  ASSERT_TRUE(up);
  ASSERT_EQ(up->size(), 3u);
  EXPECT_NEAR(joint(*up, 1).x, 5, 1e-9);
  EXPECT_NEAR(joint(*up, 1).y, -5, 1e-9);
  EXPECT_EQ(joint(*up, 2), (PathPoint{10, 0})) << "the end point is exact";
  auto down = parse_svg_path("M0 0A5 5 0 0 0 10 0");
  EXPECT_NEAR(joint(*down, 1).y, 5, 1e-9);

  // Radii too small to span the end points grow until they just do.
  auto grown = parse_svg_path("M0 0A1 1 0 0 1 10 0");
  ASSERT_EQ(grown->size(), 3u);
  EXPECT_NEAR(joint(*grown, 1).x, 5, 1e-9);
  EXPECT_NEAR(joint(*grown, 1).y, -5, 1e-9);

  // The large-arc flag picks the 300° arc over the 60° one.
  EXPECT_EQ(parse_svg_path("M0 0A10 10 0 0 1 10 0")->size(), 2u);
  EXPECT_EQ(parse_svg_path("M0 0A10 10 0 1 1 10 0")->size(), 5u);

  // A rotated ellipse: the long axis (rx) turned upright, so the half ellipse from top to
  // bottom bulges 5 units sideways.
  auto rotated = parse_svg_path("M0 0A10 5 90 0 1 0 20");
  ASSERT_EQ(rotated->size(), 3u);
  EXPECT_NEAR(joint(*rotated, 1).x, 5, 1e-9);
  EXPECT_NEAR(joint(*rotated, 1).y, 10, 1e-9);
  // The control points lie on the quarter turns' tangents: a cubic's first control point
  // shares the start's y on an upright ellipse's side.
  EXPECT_NEAR((*rotated)[1].p[0].y, 0, 1e-9);

  // Relative arcs with flags written without separators.
  for (const char* text :
       {"M10 10a2 2 0 0 0-2 2", "M10 10a2,2,0,0,0,-2,2", "M10 10a2 2 0 00-2 2"}) {
    auto rel = parse_svg_path(text);
    ASSERT_TRUE(rel) << text;
    ASSERT_EQ(rel->size(), 2u) << text;
    EXPECT_EQ(rel->back().p[2], (PathPoint{8, 12})) << text;
    // a quarter turn about (10, 12), turning the negative way: it leaves (10, 10) leftwards
    EXPECT_NEAR(rel->back().p[0].y, 10, 1e-9) << text;
    EXPECT_LT(rel->back().p[0].x, 10) << text;
  }

  // Degenerate arcs: zero radius is a line, an arc to its own start is left out.
  EXPECT_EQ(show(*parse_svg_path("M0 0A0 5 0 0 1 4 0")), show({M(0, 0), L(4, 0)}));
  EXPECT_EQ(show(*parse_svg_path("M1 1A5 5 0 0 1 1 1")), show({M(1, 1)}));
  // Negative radii count as their magnitude.
  EXPECT_EQ(show(*parse_svg_path("M0 0A-5 -5 0 0 1 10 0")), show(*up));
}

// ---------------------------------------------------------------- rasterising

std::uint64_t total(const RasterMask& m) {
  std::uint64_t t = 0;
  for (auto c : m.coverage) t += c;
  return t;
}
std::uint8_t at(const RasterMask& m, std::uint32_t x, std::uint32_t y) {
  return m.coverage[y * m.width + x];
}

TEST(PathMask, FillsWithTheNonZeroRuleRightSideUp) {
  const PathIcon band{std::nullopt, "M0 0H24V6H0Z", {24, 24}};
  const auto m = path_mask(band, 24, 24, 1.0f);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->width, 24u);
  EXPECT_EQ(m->left, 0);
  EXPECT_EQ(m->top, 0);
  EXPECT_EQ(m->factor, 1u);
  for (std::uint32_t y = 0; y < 24; ++y)
    for (std::uint32_t x = 0; x < 24; ++x)
      ASSERT_EQ(at(*m, x, y), y < 6 ? 255 : 0) << x << "," << y;

  // The view box is stretched to the mask; a hole wound the other way stays empty.
  const PathIcon frame{std::nullopt, "M0 0H12V12H0Z M3 3V9H9V3Z", {12, 12}};
  const auto f = path_mask(frame, 48, 24, 2.0f);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->width, 48u);
  EXPECT_EQ(f->height, 24u);
  EXPECT_EQ(at(*f, 2, 2), 255);
  EXPECT_EQ(at(*f, 24, 12), 0);
  EXPECT_EQ(total(*f), 255u * (48 * 24 - 24 * 12));
}

TEST(PathMask, StrokesAreStrokeWidthTimesScaleWide) {
  const PathIcon line{2.0f, "M0 12H24", {24, 24}};
  const auto m = path_mask(line, 24, 24, 1.5f);  // 3 pixels: rows 10.5 to 13.5
  ASSERT_TRUE(m);
  EXPECT_NEAR(at(*m, 12, 10), 128, 2);
  EXPECT_EQ(at(*m, 12, 11), 255);
  EXPECT_EQ(at(*m, 12, 12), 255);
  EXPECT_NEAR(at(*m, 12, 13), 128, 2);
  EXPECT_EQ(at(*m, 12, 9), 0);
  EXPECT_EQ(at(*m, 12, 14), 0);
}

TEST(PathMask, NothingForBadPathsEmptyBoxesAndSizes) {
  EXPECT_FALSE(path_mask({std::nullopt, "M0 0L5 5X", {24, 24}}, 24, 24, 1));
  EXPECT_FALSE(path_mask({std::nullopt, "M0 0H24V24H0Z", {0, 24}}, 24, 24, 1));
  EXPECT_FALSE(path_mask({std::nullopt, "M0 0H24V24H0Z", {24, 24}}, 0, 24, 1));
  EXPECT_FALSE(path_mask({std::nullopt, "M0 0H24V24H0Z", {24, 24}}, UiAtlas::kSide - 1, 24, 1))
      << "a mask the atlas cannot hold is never made";
  EXPECT_FALSE(path_mask({std::nullopt, "", {24, 24}}, 24, 24, 1)) << "an empty outline";
  EXPECT_FALSE(path_mask({std::nullopt, "M0 0L24 24", {24, 24}}, 24, 24, 1))
      << "a fill without area";
  EXPECT_FALSE(path_mask({0.0f, "M0 0L24 24", {24, 24}}, 24, 24, 1)) << "a stroke without width";
  EXPECT_FALSE(path_mask({std::nullopt, "M0 0H1e9V1e9Z", {24, 24}}, 24, 24, 1))
      << "beyond the rasteriser";
}

TEST(PathMask, ASubpathThatGoesNowhereShowsARoundDot) {
  const auto m = path_mask({4.0f, "M12 12z", {24, 24}}, 24, 24, 1);
  ASSERT_TRUE(m);
  EXPECT_EQ(at(*m, 11, 11), 255);
  EXPECT_EQ(at(*m, 12, 12), 255);
  EXPECT_EQ(at(*m, 12, 8), 0);
  EXPECT_NEAR(static_cast<double>(total(*m)) / 255, 3.14159 * 4, 1.0);
}

TEST(PathMask, ASubpathOfOnlyVanishingCurvesShowsARoundDot) {
  // An arc to a point 0.04 units away becomes cubics whose points lie within 1/64 pixel of each
  // other, which the stroker drops one by one; the subpath is then drawn as its dot.
  for (const char* path : {"M12 12A10 5 90 0 1 12 12.04", "M12 12C12.004 12 12 12.004 12 12.01",
                           "M12 12Q12.01 12 12 12.01"}) {
    const auto m = path_mask({4.0f, path, {24, 24}}, 24, 24, 1);
    ASSERT_TRUE(m) << path;
    EXPECT_EQ(at(*m, 11, 11), 255) << path;
    EXPECT_EQ(at(*m, 12, 8), 0) << path;
    EXPECT_NEAR(static_cast<double>(total(*m)) / 255, 3.14159 * 4, 1.0) << path;
  }
}

// The bounding box of a part's points in view-box units (control points included, so it
// holds the curves), grown by half the stroke.
std::array<double, 4> part_bounds(const IconPart& part) {
  std::array<double, 4> b{1e9, 1e9, -1e9, -1e9};
  const auto ops = parse_svg_path(part.path);
  for (const PathOp& op : *ops) {
    const int n = op.verb == PathVerb::Cubic   ? 3
                  : op.verb == PathVerb::Quad  ? 2
                  : op.verb == PathVerb::Close ? 0
                                               : 1;
    for (int i = 0; i < n; ++i) {
      b[0] = std::min(b[0], op.p[i].x);
      b[1] = std::min(b[1], op.p[i].y);
      b[2] = std::max(b[2], op.p[i].x);
      b[3] = std::max(b[3], op.p[i].y);
    }
  }
  const double grow = part.stroked ? kIconStroke / 2 : 0;
  return {b[0] - grow, b[1] - grow, b[2] + grow, b[3] + grow};
}

class EveryIcon : public ::testing::TestWithParam<std::uint8_t> {};

TEST_P(EveryIcon, RasterisesWithPlausibleCoverageAtTwoSizes) {
  const std::uint8_t index = GetParam();
  const auto parts = icon_parts(index);
  ASSERT_FALSE(parts.empty());
  for (const IconPart& part : parts) ASSERT_TRUE(parse_svg_path(part.path)) << part.path;
  for (std::uint32_t side : {16u, 48u}) {
    const auto m = icon_mask(index, side);
    ASSERT_TRUE(m) << side;
    ASSERT_EQ(m->width, side);
    ASSERT_EQ(m->height, side);
    EXPECT_EQ(m->left, 0);
    EXPECT_EQ(m->top, 0);
    const double k = side / 24.0;

    // Nothing outside the parts' bounds (one pixel of anti-aliasing allowed).
    std::array<double, 4> b{1e9, 1e9, -1e9, -1e9};
    for (const IconPart& part : parts) {
      const auto pb = part_bounds(part);
      b = {std::min(b[0], pb[0]), std::min(b[1], pb[1]), std::max(b[2], pb[2]),
           std::max(b[3], pb[3])};
    }
    for (std::uint32_t y = 0; y < side; ++y)
      for (std::uint32_t x = 0; x < side; ++x) {
        const bool inside = x + 1 >= b[0] * k - 1 && x <= b[2] * k + 1 && y + 1 >= b[1] * k - 1 &&
                            y <= b[3] * k + 1;
        if (!inside) {
          ASSERT_EQ(at(*m, x, y), 0)
              << "icon " << int(index) << " side " << side << " at " << x << "," << y;
        }
      }

    // A fair share of ink: more than a 14-unit stroke (the minus sign), less than half the box.
    const double ink = static_cast<double>(total(*m)) / 255.0 / (k * k);
    EXPECT_GT(ink, 14 * kIconStroke * 0.9) << "icon " << int(index) << " side " << side;
    EXPECT_LT(ink, 24 * 24 * 0.5) << "icon " << int(index) << " side " << side;

    // Filled parts (dots of radius 0.7 to 1) are solid in their middle at the larger size.
    if (side == 48)
      for (const IconPart& part : parts) {
        if (part.stroked) continue;
        const auto pb = part_bounds(part);
        const double cx = (pb[0] + pb[2]) / 2 * k, cy = (pb[1] + pb[3]) / 2 * k;
        const auto x = static_cast<std::uint32_t>(cx), y = static_cast<std::uint32_t>(cy);
        EXPECT_GE(at(*m, x, y), 230) << "icon " << int(index) << " dot at " << cx << "," << cy;
        EXPECT_GE(at(*m, x - 1, y - 1), 230) << "icon " << int(index);
      }
  }
}

std::string icon_name(const ::testing::TestParamInfo<std::uint8_t>& param) {
  static constexpr const char* kNames[] = {"Rocket", "Planet", "Cube",    "Fuel", "Bolt",
                                           "Signal", "Link",   "Warning", "Tick", "Cross",
                                           "Gear",   "Search", "Info",    "Plus", "Minus"};
  return kNames[param.param];
}
INSTANTIATE_TEST_SUITE_P(Icons, EveryIcon, ::testing::Range<std::uint8_t>(0, 15), icon_name);

TEST(IconMask, StrokesAreSolidAcrossTheirWidth) {
  // Plus at 48: strokes 3.2 pixels wide centred on row and column 24.
  const auto m = icon_mask(static_cast<std::uint8_t>(BuiltinIcon::Plus), 48);
  ASSERT_TRUE(m);
  for (std::uint32_t i : {12u, 20u, 30u, 36u}) {
    EXPECT_EQ(at(*m, i, 23), 255) << i;
    EXPECT_EQ(at(*m, i, 24), 255) << i;
    EXPECT_EQ(at(*m, 23, i), 255) << i;
    EXPECT_EQ(at(*m, i, 21), 0) << i;
  }
  // Crossing subpaths of one part add up rather than cancel where they overlap.
  const auto cross = icon_mask(static_cast<std::uint8_t>(BuiltinIcon::Cross), 48);
  ASSERT_TRUE(cross);
  for (std::uint32_t i : {22u, 23u, 24u, 25u}) EXPECT_EQ(at(*cross, i, i), 255) << i;
  EXPECT_EQ(at(*cross, 23, 24), 255);
  // The gear's outline is a closed ring: its middle (inside the inner circle) stays empty.
  const auto gear = icon_mask(static_cast<std::uint8_t>(BuiltinIcon::Gear), 48);
  ASSERT_TRUE(gear);
  EXPECT_EQ(at(*gear, 23, 23), 0);
  EXPECT_EQ(at(*gear, 24, 4), 255) << "the top tooth";
  EXPECT_EQ(at(*gear, 24, 30), 255) << "the inner circle";
}

TEST(IconMask, NothingForAnUnknownIconOrNoSize) {
  EXPECT_FALSE(icon_mask(15, 24));
  EXPECT_FALSE(icon_mask(0, 0));
  EXPECT_FALSE(icon_mask(0, UiAtlas::kSide - 1));
  EXPECT_TRUE(icon_mask(0, UiAtlas::kSide - 2));
}

// ---------------------------------------------------------------- the path key

TEST(PathHash, CoversPathStrokeViewBoxAndScaleInTheirByteOrder) {
  const PathIcon stroked{1.5f, "M0 0L1 1", {24, 20}};
  std::vector<std::uint8_t> bytes{'M', '0', ' ', '0', 'L', '1', ' ', '1', 0xFF,
                                  1,   0,   0,   0,   0,   0,   0,   0};
  auto f32 = [&](float v) {
    std::uint32_t u;
    std::memcpy(&u, &v, 4);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
  };
  f32(1.5f);
  for (std::uint8_t b : {2, 0, 0, 0, 0, 0, 0, 0}) bytes.push_back(b);
  f32(24);
  f32(20);
  f32(2.0f);
  EXPECT_EQ(path_hash(stroked, 2.0f), siphash13(bytes));

  const PathIcon filled{std::nullopt, "M0 0L1 1", {24, 20}};
  std::vector<std::uint8_t> fbytes{'M', '0', ' ', '0', 'L', '1', ' ', '1', 0xFF, 0, 0, 0, 0,
                                   0,   0,   0,   0,   2,   0,   0,   0,   0,    0, 0, 0};
  bytes.swap(fbytes);
  f32(24);
  f32(20);
  f32(1.0f);
  EXPECT_EQ(path_hash(filled, 1.0f), siphash13(bytes));

  EXPECT_NE(path_hash(stroked, 1.0f), path_hash(stroked, 2.0f));
  EXPECT_NE(path_hash(stroked, 1.0f), path_hash(filled, 1.0f));
  EXPECT_NE(path_hash(filled, 1.0f), path_hash({std::nullopt, "M0 0L1 1", {24, 21}}, 1.0f));
  EXPECT_EQ(path_hash(filled, 1.0f),
            path_hash({std::nullopt, std::string_view("M0 0L1 1 ").substr(0, 8), {24, 20}}, 1.0f));
}

// ---------------------------------------------------------------- in the paint walk

using namespace qm_ui::testing;

struct IconPaint : ::testing::Test {
  Ui ui{nullptr};
  TestApp app;
  UiFrame draw(Viewport vp) {
    app.wants_frame = true;
    return ui.frame(app, vp, 0);
  }
  std::vector<Quad> masks() const {
    std::vector<Quad> out;
    for (const Quad& q : ui.draw_list().quads)
      if (q.params[0] == KIND_MASK) out.push_back(q);
    return out;
  }
};

TEST_F(IconPaint, IconSideFollowsThePaintScaleAndEachSideIsItsOwnMask) {
  app.build = [](UiTree& t) {
    Node n = box(t, "fuel", 10, 20, 16, 16);
    n.content = content::Icon{3, 16, {1, 1, 1, 0.5f}};
    t.push(n);
  };
  const UiFrame first = draw({200, 200, 1.5f, 1});
  auto quads = masks();
  ASSERT_EQ(quads.size(), 1u);
  EXPECT_EQ(quads[0].rect, (std::array<float, 4>{15, 30, 24, 24}));
  EXPECT_EQ(quads[0].uv[2] - quads[0].uv[0], 24.0f);
  EXPECT_EQ(quads[0].fill, (std::array<float, 4>{0.5f, 0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(quads[0].fill_end, quads[0].fill);
  ASSERT_EQ(first.atlas_uploads.size(), 1u);
  EXPECT_EQ(first.atlas_uploads[0].width, 26u);

  const UiFrame again = draw({200, 200, 1.5f, 1});
  EXPECT_TRUE(again.atlas_uploads.empty()) << "served from the atlas";

  const UiFrame smaller = draw({200, 200, 1, 1});
  quads = masks();
  ASSERT_EQ(quads.size(), 1u);
  EXPECT_EQ(quads[0].rect, (std::array<float, 4>{10, 20, 16, 16}));
  ASSERT_EQ(smaller.atlas_uploads.size(), 1u);
  EXPECT_EQ(smaller.atlas_uploads[0].width, 18u);
}

TEST_F(IconPaint, PathIconsFillTheirContentBoxAndBadPathsDrawNothing) {
  app.build = [](UiTree& t) {
    Node n = box(t, "path", 4, 6, 30, 20);
    n.content = content::Path{PathIcon{std::nullopt, "M0 0H15V10H0Z", {30, 20}}, {0, 1, 0, 1}};
    t.push(n);
    Node bad = box(t, "bad", 40, 6, 30, 20);
    bad.content = content::Path{PathIcon{std::nullopt, "M0 0H15V10H0 Q", {30, 20}}, {0, 1, 0, 1}};
    t.push(bad);
  };
  const UiFrame f = draw({200, 200, 2, 1});
  const auto quads = masks();
  ASSERT_EQ(quads.size(), 1u);
  EXPECT_EQ(quads[0].rect, (std::array<float, 4>{8, 12, 60, 40}));
  ASSERT_EQ(f.atlas_uploads.size(), 1u);
  const AtlasUpload& up = f.atlas_uploads[0];
  ASSERT_EQ(up.width, 62u);
  ASSERT_EQ(up.height, 42u);
  // the top-left quarter of the box is filled, border texels excluded
  EXPECT_EQ(up.bytes[1 * 62 + 1], 255);
  EXPECT_EQ(up.bytes[20 * 62 + 30], 255);
  EXPECT_EQ(up.bytes[21 * 62 + 31], 0);
  EXPECT_EQ(up.bytes[0], 0);
}

}  // namespace
}  // namespace qm_ui
