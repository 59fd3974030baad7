// Paths to coverage with FreeType: fills go through one outline (non-zero rule), strokes
// through FT_Stroker one subpath at a time. Each stroked subpath is rendered on its own and
// combined by the larger coverage, because the stroker's contours of two crossing subpaths
// can wind in opposite directions and would cancel under the non-zero rule.
#include "ui/path_raster.hpp"

#include <algorithm>
#include <cmath>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_STROKER_H

namespace qm_ui {

namespace {

// FreeType's rasteriser works in 26.6 fixed point with 32-bit cell arithmetic; this keeps
// every coordinate, and a stroke's reach beyond it, well inside that.
constexpr double kMaxPixels = 32767.0;

// One FreeType instance per thread: FT_Library is not thread-safe.
class Library {
 public:
  Library() {
    if (FT_Init_FreeType(&lib_) != 0) lib_ = nullptr;
  }
  ~Library() {
    if (lib_) FT_Done_FreeType(lib_);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  FT_Library get() const { return lib_; }

 private:
  FT_Library lib_ = nullptr;
};

FT_Library library() {
  thread_local Library lib;
  return lib.get();
}

struct Target {
  std::uint8_t* bytes;
  std::uint32_t width;
  std::uint32_t height;
};

// Spans arrive with y counted upwards from the bottom row.
void max_spans(int y, int count, const FT_Span* spans, void* user) {
  const auto& t = *static_cast<const Target*>(user);
  if (y < 0 || static_cast<std::uint32_t>(y) >= t.height) return;
  std::uint8_t* row = t.bytes + std::size_t{t.height - 1 - static_cast<std::uint32_t>(y)} * t.width;
  for (int i = 0; i < count; ++i) {
    const long x0 = std::max<long>(spans[i].x, 0);
    const long x1 = std::min<long>(long{spans[i].x} + spans[i].len, t.width);
    for (long x = x0; x < x1; ++x) row[x] = std::max(row[x], spans[i].coverage);
  }
}

void render(FT_Outline& outline, Target& target) {
  FT_Raster_Params params{};
  params.source = &outline;
  params.flags = FT_RASTER_FLAG_AA | FT_RASTER_FLAG_DIRECT | FT_RASTER_FLAG_CLIP;
  params.gray_spans = max_spans;
  params.user = &target;
  params.clip_box = {0, 0, static_cast<FT_Pos>(target.width), static_cast<FT_Pos>(target.height)};
  (void)FT_Outline_Render(library(), &outline, &params);  // an outline it refuses draws nothing
}

// A subpath in 26.6 pixel coordinates, y upwards, degenerate segments dropped.
struct Segment {
  PathVerb verb;
  FT_Vector p[3];
};
struct Subpath {
  FT_Vector start{};
  std::vector<Segment> segments;
  bool closed = false;
  bool drawn = false;  // had a drawing command or a close, even if every segment was degenerate
};

bool same(const FT_Vector& a, const FT_Vector& b) { return a.x == b.x && a.y == b.y; }

std::vector<Subpath> subpaths(std::span<const PathOp> ops, const PathRaster& how,
                              std::uint32_t height) {
  const double h = static_cast<double>(height);
  auto vec = [&](const PathPoint& p) {
    return FT_Vector{static_cast<FT_Pos>(std::lround(p.x * how.scale_x * 64.0)),
                     static_cast<FT_Pos>(std::lround((h - p.y * how.scale_y) * 64.0))};
  };
  std::vector<Subpath> out;
  FT_Vector cur{};
  for (const PathOp& op : ops) {
    if (op.verb == PathVerb::Move) {
      out.push_back({vec(op.p[0]), {}, false, false});
      cur = out.back().start;
      continue;
    }
    if (out.empty()) continue;  // the parser always starts with a move
    Subpath& sp = out.back();
    sp.drawn = true;
    switch (op.verb) {
      case PathVerb::Close:
        sp.closed = true;
        cur = sp.start;
        break;
      case PathVerb::Line: {
        const FT_Vector e = vec(op.p[0]);
        if (!same(e, cur)) sp.segments.push_back({PathVerb::Line, {e, {}, {}}});
        cur = e;
        break;
      }
      case PathVerb::Quad: {
        const FT_Vector c = vec(op.p[0]), e = vec(op.p[1]);
        if (!(same(c, cur) && same(e, cur))) sp.segments.push_back({PathVerb::Quad, {c, e, {}}});
        cur = e;
        break;
      }
      case PathVerb::Cubic: {
        const FT_Vector c1 = vec(op.p[0]), c2 = vec(op.p[1]), e = vec(op.p[2]);
        if (!(same(c1, cur) && same(c2, cur) && same(e, cur)))
          sp.segments.push_back({PathVerb::Cubic, {c1, c2, e}});
        cur = e;
        break;
      }
      case PathVerb::Move: break;
    }
  }
  return out;
}

bool fill_paths(const std::vector<Subpath>& paths, Target& target) {
  std::vector<FT_Vector> points;
  std::vector<char> tags;
  std::vector<short> contours;
  for (const Subpath& sp : paths) {
    if (sp.segments.empty()) continue;
    points.push_back(sp.start);
    tags.push_back(FT_CURVE_TAG_ON);
    for (const Segment& s : sp.segments) {
      if (s.verb == PathVerb::Line) {
        points.push_back(s.p[0]);
        tags.push_back(FT_CURVE_TAG_ON);
      } else if (s.verb == PathVerb::Quad) {
        points.insert(points.end(), {s.p[0], s.p[1]});
        tags.insert(tags.end(), {FT_CURVE_TAG_CONIC, FT_CURVE_TAG_ON});
      } else {
        points.insert(points.end(), {s.p[0], s.p[1], s.p[2]});
        tags.insert(tags.end(), {FT_CURVE_TAG_CUBIC, FT_CURVE_TAG_CUBIC, FT_CURVE_TAG_ON});
      }
    }
    if (points.size() > FT_OUTLINE_POINTS_MAX || contours.size() >= FT_OUTLINE_CONTOURS_MAX)
      return false;
    contours.push_back(static_cast<short>(points.size() - 1));
  }
  if (contours.empty()) return true;
  FT_Outline outline{};
  outline.n_points = static_cast<short>(points.size());
  outline.n_contours = static_cast<short>(contours.size());
  outline.points = points.data();
  outline.tags = tags.data();
  outline.contours = contours.data();
  outline.flags = FT_OUTLINE_NONE;
  render(outline, target);
  return true;
}

// FreeType's stroker skips a curve whose points all lie within 1/64 pixel of each other in turn
// (its FT_IS_SMALL test) and a line that does not move. A subpath made only of such segments
// never starts its borders, and ending it then reads outside them, so it is stroked as a dot.
bool stroker_sees_nothing(const Subpath& sp) {
  const auto small = [](const FT_Vector& a, const FT_Vector& b) {
    return a.x - b.x > -2 && a.x - b.x < 2 && a.y - b.y > -2 && a.y - b.y < 2;
  };
  FT_Vector center = sp.start;
  for (const Segment& s : sp.segments) {
    switch (s.verb) {
      case PathVerb::Line:
        if (!same(s.p[0], center)) return false;
        break;
      case PathVerb::Quad:
        if (!(small(center, s.p[0]) && small(s.p[0], s.p[1]))) return false;
        center = s.p[1];
        break;
      default:
        if (!(small(center, s.p[0]) && small(s.p[0], s.p[1]) && small(s.p[1], s.p[2])))
          return false;
        center = s.p[2];
        break;
    }
  }
  return true;
}

bool stroke(const std::vector<Subpath>& paths, double width, Target& target) {
  FT_Library lib = library();
  FT_Stroker stroker = nullptr;
  if (!lib || FT_Stroker_New(lib, &stroker) != 0) return false;
  FT_Stroker_Set(stroker, static_cast<FT_Fixed>(std::lround(width * 32.0)),
                 FT_STROKER_LINECAP_ROUND, FT_STROKER_LINEJOIN_ROUND, FT_Fixed{4} << 16);
  bool ok = true;
  for (const Subpath& sp : paths) {
    if (!sp.drawn) continue;
    FT_Vector start = sp.start;
    // A subpath that goes nowhere still shows its round caps: a dot.
    const bool dot = stroker_sees_nothing(sp);
    if (FT_Stroker_BeginSubPath(stroker, &start, dot || !sp.closed) != 0) {
      FT_Stroker_Rewind(stroker);
      continue;
    }
    FT_Error err = 0;
    if (dot) {
      FT_Vector end{start.x + 1, start.y};
      err = FT_Stroker_LineTo(stroker, &end);
    }
    for (const Segment& s : sp.segments) {
      if (err || dot) break;
      FT_Vector p[3] = {s.p[0], s.p[1], s.p[2]};
      if (s.verb == PathVerb::Line)
        err = FT_Stroker_LineTo(stroker, &p[0]);
      else if (s.verb == PathVerb::Quad)
        err = FT_Stroker_ConicTo(stroker, &p[0], &p[1]);
      else
        err = FT_Stroker_CubicTo(stroker, &p[0], &p[1], &p[2]);
    }
    if (!err) err = FT_Stroker_EndSubPath(stroker);
    FT_UInt n_points = 0, n_contours = 0;
    if (!err) err = FT_Stroker_GetCounts(stroker, &n_points, &n_contours);
    if (!err && (n_points > FT_OUTLINE_POINTS_MAX || n_contours > FT_OUTLINE_CONTOURS_MAX)) {
      ok = false;
      err = 1;
    }
    FT_Outline outline{};
    if (!err && n_points > 0 &&
        FT_Outline_New(lib, n_points, static_cast<FT_Int>(n_contours), &outline) == 0) {
      outline.n_points = 0;
      outline.n_contours = 0;
      FT_Stroker_Export(stroker, &outline);
      render(outline, target);
      FT_Outline_Done(lib, &outline);
    }
    FT_Stroker_Rewind(stroker);
  }
  FT_Stroker_Done(stroker);
  return ok;
}

}  // namespace

bool rasterise_path(std::span<const PathOp> ops, const PathRaster& how, std::uint32_t width,
                    std::uint32_t height, std::vector<std::uint8_t>& coverage) {
  if (coverage.size() != std::size_t{width} * height || width == 0 || height == 0) return false;
  if (!std::isfinite(how.scale_x) || !std::isfinite(how.scale_y)) return false;
  if (how.stroke_width && !(std::isfinite(*how.stroke_width) && *how.stroke_width >= 0 &&
                            *how.stroke_width <= kMaxPixels))
    return false;
  if (width > kMaxPixels || height > kMaxPixels) return false;
  for (const PathOp& op : ops)
    for (const PathPoint& p : op.p) {
      const double x = p.x * how.scale_x, y = p.y * how.scale_y;
      if (!(std::abs(x) <= kMaxPixels && std::abs(y) <= kMaxPixels)) return false;
    }
  if (!library()) return false;
  if (how.stroke_width && *how.stroke_width == 0)
    return true;  // a stroke of no width shows nothing

  Target target{coverage.data(), width, height};
  const auto paths = subpaths(ops, how, height);
  return how.stroke_width ? stroke(paths, *how.stroke_width, target) : fill_paths(paths, target);
}

}  // namespace qm_ui
