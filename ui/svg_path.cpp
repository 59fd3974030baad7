// The path data grammar of SVG 1.1 (section 8.3.9), with the arc conversion of its
// implementation notes (F.6.5 and F.6.6).
#include "ui/svg_path.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>
#include <optional>

#include <fmt/format.h>

namespace qm_ui {

// Each kind maps to a fixed phrase with the byte offset appended; for example ExpectedNumber at
// offset 4 gives "expected a number in path data at byte 4".
std::string PathError::to_string() const {
  const char* what = "";
  switch (kind) {
    case Kind::NoMoveTo: what = "path data must start with a moveto"; break;
    case Kind::UnexpectedCharacter: what = "unexpected character in path data"; break;
    case Kind::ExpectedNumber: what = "expected a number in path data"; break;
    case Kind::ExpectedFlag: what = "expected an arc flag (0 or 1) in path data"; break;
    case Kind::OutOfRange: what = "number out of range in path data"; break;
  }
  return fmt::format("{} at byte {}", what, offset);
}

namespace {

// Only these five bytes are white space here; any other byte between tokens, such as a vertical
// tab, reaches the command test and is refused as an unexpected character.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// A sign or a dot is enough, so "-.5" begins a number. This is how the parameter loop decides
// whether another parameter set follows.
bool starts_number(char c) { return is_digit(c) || c == '.' || c == '-' || c == '+'; }
// How many numbers one parameter set of each command takes (0: not a command).
int arity(char c) {
  // OR-ing 0x20 folds ASCII upper case onto lower case, so one case covers both "M" and "m". Any
  // byte that is not a command gives -1; z and Z give 0, since a closepath takes no numbers.
  switch (c | 0x20) {
    case 'm':
    case 'l':
    case 't': return 2;
    case 'h':
    case 'v': return 1;
    case 'c': return 6;
    case 's':
    case 'q': return 4;
    case 'a': return 7;
    case 'z': return 0;
    default: return -1;
  }
}

// One left-to-right pass over the text. It keeps the read position, the output ops, the current
// point, the subpath start, the last curve control point, the kind of the last command, and
// whether a subpath is open.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // An empty or all-space text gives an empty path. Otherwise the first non-space byte must be an
  // m or M, and that byte's position is the error offset.
  std::expected<std::vector<PathOp>, PathError> run() {
    skip_space();
    if (pos_ == s_.size()) return std::move(ops_);
    if ((s_[pos_] | 0x20) != 'm') return fail(PathError::Kind::NoMoveTo);
    while (true) {
      skip_space();
      if (pos_ == s_.size()) break;
      const char cmd = s_[pos_];
      if (arity(cmd) < 0) return fail(PathError::Kind::UnexpectedCharacter);
      ++pos_;
      if (arity(cmd) == 0) {
        close();
        continue;
      }
      // One parameter set, then more as long as numbers follow; a moveto's extra pairs are
      // linetos.
      char current = cmd;
      while (true) {
        // The first failing parameter stops the whole parse; no partial path is returned.
        if (auto e = command(current)) return std::unexpected(*e);
        if (current == 'M') current = 'L';
        if (current == 'm') current = 'l';
        // When no further set follows, the position is rewound to just after the last number, and
        // the outer loop skips the spaces again. A comma with no number after it, as in "L1 2,",
        // fails with ExpectedNumber.
        const std::size_t before = pos_;
        skip_space();
        const bool comma = pos_ < s_.size() && s_[pos_] == ',';
        if (comma) {
          ++pos_;
          skip_space();
        }
        // For example "M0 0 10 10" reads its second pair as a lineto to (10, 10), and "L1 2-3 4"
        // reads two line sets, because "-" starts a number.
        if (pos_ < s_.size() && starts_number(s_[pos_])) continue;
        if (comma) return fail(PathError::Kind::ExpectedNumber);
        pos_ = before;
        break;
      }
    }
    return std::move(ops_);
  }

 private:
  // Both helpers record the current position as the error offset, so an error points at the byte
  // where reading stopped.
  std::unexpected<PathError> fail(PathError::Kind kind) const {
    return std::unexpected(PathError{kind, pos_});
  }
  std::optional<PathError> error(PathError::Kind kind) const { return PathError{kind, pos_}; }

  void skip_space() {
    while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
  }
  // Between two numbers of one command: white space with at most one comma.
  void skip_separator() {
    skip_space();
    if (pos_ < s_.size() && s_[pos_] == ',') {
      ++pos_;
      skip_space();
    }
  }

  // The first number of a set may not be preceded by a comma; later ones may. At least one digit
  // is needed in the integer part or the fraction. An exponent is taken only when digits follow
  // it, so in "1e" the "e" is left behind and then fails as an unexpected character. "1.5.5" reads
  // as 1.5 followed by .5.
  std::optional<PathError> number(double& out, bool first) {
    if (first)
      skip_space();
    else
      skip_separator();
    const std::size_t start = pos_;
    std::size_t p = pos_;
    if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) ++p;
    const std::size_t int_start = p;
    while (p < s_.size() && is_digit(s_[p])) ++p;
    bool digits = p > int_start;
    if (p < s_.size() && s_[p] == '.') {
      const std::size_t frac = ++p;
      while (p < s_.size() && is_digit(s_[p])) ++p;
      digits = digits || p > frac;
    }
    if (!digits) return error(PathError::Kind::ExpectedNumber);
    if (p < s_.size() && (s_[p] == 'e' || s_[p] == 'E')) {
      std::size_t q = p + 1;
      if (q < s_.size() && (s_[q] == '+' || s_[q] == '-')) ++q;
      if (q < s_.size() && is_digit(s_[q])) {
        while (q < s_.size() && is_digit(s_[q])) ++q;
        p = q;
      }
    }
    // std::from_chars does not accept a leading plus sign, so it is skipped here; a minus sign is
    // passed through.
    const std::size_t from = s_[start] == '+' ? start + 1 : start;
    const auto [end, ec] =
        std::from_chars(s_.data() + from, s_.data() + p, out, std::chars_format::general);
    // On failure the offset is moved back to the start of the number. An overflowing value such as
    // "1e400" gives OutOfRange; any other mismatch gives ExpectedNumber.
    if (ec != std::errc() || end != s_.data() + p || !std::isfinite(out)) {
      pos_ = start;
      return error(ec == std::errc::result_out_of_range ? PathError::Kind::OutOfRange
                                                        : PathError::Kind::ExpectedNumber);
    }
    pos_ = p;
    return std::nullopt;
  }

  // A flag is exactly one character, with no sign or fraction. So in "a1 1 0 115 5" both flags
  // read as 1, and the end x then reads as 5.
  std::optional<PathError> flag(double& out) {
    skip_separator();
    if (pos_ < s_.size() && (s_[pos_] == '0' || s_[pos_] == '1')) {
      out = s_[pos_++] == '1' ? 1 : 0;
      return std::nullopt;
    }
    return error(PathError::Kind::ExpectedFlag);
  }

  // All parameters are read before any geometry is built, so a short parameter list emits nothing.
  // For an arc, parameters 3 and 4 are read as flags.
  std::optional<PathError> command(char cmd) {
    double v[7] = {};
    const int n = arity(cmd);
    const bool arc = (cmd | 0x20) == 'a';
    for (int i = 0; i < n; ++i) {
      auto e = arc && (i == 3 || i == 4) ? flag(v[i]) : number(v[i], i == 0);
      if (e) return e;
    }
    // Lower-case commands are relative: they add the current point as it stood before this
    // command, and H and V shift only their own axis.
    const bool rel = cmd >= 'a';
    const double bx = rel ? cur_.x : 0, by = rel ? cur_.y : 0;
    auto pt = [&](double x, double y) { return PathPoint{bx + x, by + y}; };
    const char kind = static_cast<char>(cmd | 0x20);
    std::optional<PathError> out;
    switch (kind) {
      case 'm': {
        const PathPoint p = pt(v[0], v[1]);
        out = emit({PathVerb::Move, {p}});
        // The moveto point becomes the subpath start that a later closepath returns to.
        start_ = cur_ = p;
        open_ = true;
        break;
      }
      case 'l': out = line(pt(v[0], v[1])); break;
      case 'h': out = line({bx + v[0], cur_.y}); break;
      case 'v': out = line({cur_.x, by + v[0]}); break;
      case 'c': out = cubic(pt(v[0], v[1]), pt(v[2], v[3]), pt(v[4], v[5])); break;
      case 's': {
        // For example, after C whose second control is (4, 0) and which ends at (5, 0), S reflects
        // that control to (6, 0). After any other command, the first control is the current point.
        const PathPoint c1 = last_ == 'c' ? reflect(ctrl_) : cur_;
        out = cubic(c1, pt(v[0], v[1]), pt(v[2], v[3]));
        break;
      }
      case 'q': out = quad(pt(v[0], v[1]), pt(v[2], v[3])); break;
      case 't': out = quad(last_ == 'q' ? reflect(ctrl_) : cur_, pt(v[0], v[1])); break;
      case 'a': out = arc_to(v[0], v[1], v[2], v[3] != 0, v[4] != 0, pt(v[5], v[6])); break;
      default: break;
    }
    // S reflects the control point of a C or S before it, T that of a Q or T.
    last_ = kind == 's' ? 'c' : kind == 't' ? 'q' : kind;
    return out;
  }

  PathPoint reflect(PathPoint c) const { return {2 * cur_.x - c.x, 2 * cur_.y - c.y}; }

  // Only the points this verb uses are checked. A relative coordinate added to a huge current
  // point can overflow to infinity, and that path is then refused with OutOfRange at the position
  // after the parameters.
  std::optional<PathError> emit(PathOp op) {
    const int points = op.verb == PathVerb::Cubic ? 3 : op.verb == PathVerb::Quad ? 2 : 1;
    for (int i = 0; i < points; ++i)
      if (!std::isfinite(op.p[static_cast<std::size_t>(i)].x) ||
          !std::isfinite(op.p[static_cast<std::size_t>(i)].y))
        return error(PathError::Kind::OutOfRange);
    ops_.push_back(op);
    return std::nullopt;
  }
  // A drawing command after a closepath starts a new subpath at the old one's start.
  std::optional<PathError> reopen() {
    if (open_) return std::nullopt;
    open_ = true;
    return emit({PathVerb::Move, {start_}});
  }
  std::optional<PathError> line(PathPoint p) {
    if (auto e = reopen()) return e;
    if (auto e = emit({PathVerb::Line, {p}})) return e;
    cur_ = p;
    return std::nullopt;
  }
  // The control is kept so that a following T can reflect it.
  std::optional<PathError> quad(PathPoint c, PathPoint p) {
    if (auto e = reopen()) return e;
    if (auto e = emit({PathVerb::Quad, {c, p}})) return e;
    ctrl_ = c;
    cur_ = p;
    return std::nullopt;
  }
  std::optional<PathError> cubic(PathPoint c1, PathPoint c2, PathPoint p) {
    if (auto e = reopen()) return e;
    if (auto e = emit({PathVerb::Cubic, {c1, c2, p}})) return e;
    ctrl_ = c2;
    cur_ = p;
    return std::nullopt;
  }
  // A Close is emitted only while a subpath is open, so "zz" gives one Close. Setting last_ to 'z'
  // makes an S or T right after it start from the current point.
  void close() {
    if (open_) ops_.push_back({PathVerb::Close, {}});
    open_ = false;
    cur_ = start_;
    last_ = 'z';
  }

  // Endpoint to centre parameterisation, then at most a quarter turn per cubic.
  std::optional<PathError> arc_to(double rx, double ry, double rotation_deg, bool large, bool sweep,
                                  PathPoint p) {
    const PathPoint p0 = cur_;
    // Nothing is drawn for such an arc, but a subpath closed before it is still reopened at its
    // start.
    if (p0 == p) return reopen();  // an arc to its own start is left out
    rx = std::abs(rx);
    ry = std::abs(ry);
    // A zero radius degenerates the arc to a straight line.
    if (rx == 0 || ry == 0) return line(p);
    // fmod keeps the angle within ±360 degrees before it is converted to radians.
    const double phi = std::fmod(rotation_deg, 360.0) * std::numbers::pi / 180.0;
    const double cs = std::cos(phi), sn = std::sin(phi);
    // (x1, y1) is half the chord from the end point to the start, rotated into the ellipse's own
    // axes.
    const double dx = (p0.x - p.x) / 2, dy = (p0.y - p.y) / 2;
    const double x1 = cs * dx + sn * dy, y1 = -sn * dx + cs * dy;
    // Radii too small to reach the end point are scaled up until they just do.
    const double lambda = (x1 * x1) / (rx * rx) + (y1 * y1) / (ry * ry);
    if (lambda > 1) {
      rx *= std::sqrt(lambda);
      ry *= std::sqrt(lambda);
    }
    const double rx2 = rx * rx, ry2 = ry * ry;
    const double den = rx2 * y1 * y1 + ry2 * x1 * x1;
    // After the radii are scaled up, den equals rx2·ry2 up to rounding. The clamp at zero then
    // keeps rounding from giving the square root a negative value, and the centre falls on the
    // chord's midpoint.
    double co = den > 0 ? std::sqrt(std::max(0.0, (rx2 * ry2 - den) / den)) : 0.0;
    if (large == sweep) co = -co;
    const double cxp = co * rx * y1 / ry, cyp = -co * ry * x1 / rx;
    const double cx = cs * cxp - sn * cyp + (p0.x + p.x) / 2,
                 cy = sn * cxp + cs * cyp + (p0.y + p.y) / 2;
    auto angle = [](double ux, double uy, double vx, double vy) {
      return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
    };
    const double ux = (x1 - cxp) / rx, uy = (y1 - cyp) / ry, vx = (-x1 - cxp) / rx,
                 vy = (-y1 - cyp) / ry;
    const double theta = angle(1, 0, ux, uy);
    double delta = angle(ux, uy, vx, vy);
    // The swept angle is wrapped so that its sign matches the sweep flag.
    if (!sweep && delta > 0) delta -= 2 * std::numbers::pi;
    if (sweep && delta < 0) delta += 2 * std::numbers::pi;
    // Near-degenerate input can make the centre or the angles non-finite; the arc then becomes a
    // line to its end.
    if (!std::isfinite(theta) || !std::isfinite(delta) || !std::isfinite(cx) || !std::isfinite(cy))
      return line(p);

    // The epsilon keeps an exact quarter turn from rounding up to two segments. For example, a
    // delta of π gives two segments of π/2 each.
    const int segments = std::clamp(
        static_cast<int>(std::ceil(std::abs(delta) / (std::numbers::pi / 2) - 1e-9)), 1, 4);
    const double step = delta / segments;
    // This is the handle length of a cubic that approximates a circular arc of one step on the
    // unit circle; it is about 0.5523 for a quarter turn.
    const double k = 4.0 / 3.0 * std::tan(step / 4);
    // Maps a point on the unit circle onto the ellipse: it scales by the radii, rotates by phi,
    // then moves to the centre.
    auto map = [&](double x, double y) {
      return PathPoint{cs * rx * x - sn * ry * y + cx, sn * rx * x + cs * ry * y + cy};
    };
    double t = theta;
    for (int i = 0; i < segments; ++i) {
      const double t2 = t + step;
      const double c0 = std::cos(t), s0 = std::sin(t), c1 = std::cos(t2), s1 = std::sin(t2);
      // The last segment ends exactly at the requested point, so no rounding gap opens between the
      // arc and what follows.
      const PathPoint end = i + 1 == segments ? p : map(c1, s1);
      // Each control point lies along the circle's tangent at the start or end of the step, k away
      // from that point.
      if (auto e = cubic(map(c0 - k * s0, s0 + k * c0), map(c1 + k * s1, s1 - k * c1), end))
        return e;
      t = t2;
    }
    return std::nullopt;
  }

  // A view only: the text must outlive the parser. parse_svg_path runs the parser within the same
  // call.
  std::string_view s_;
  std::size_t pos_ = 0;
  std::vector<PathOp> ops_;
  PathPoint cur_{}, start_{}, ctrl_{};
  // Starting at 'm' means an S or T can never reflect a control point that was never set.
  char last_ = 'm';
  bool open_ = false;
};

}  // namespace

// The parser is built and run in one expression, so its view of `text` cannot outlive the call.
std::expected<std::vector<PathOp>, PathError> parse_svg_path(std::string_view text) {
  return Parser(text).run();
}

}  // namespace qm_ui
