#pragma once
// SVG path data ("M12 2c2.5 2.2 4 5.2 4 9l-1.8 2H9.8z") read into absolute moves, lines and
// Bézier curves. Arcs become cubic Béziers; H, V, S and T become their plain forms, so a
// rasteriser needs only four verbs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qm_ui {

struct PathPoint {
  double x = 0;
  double y = 0;
  bool operator==(const PathPoint&) const = default;
};

enum class PathVerb : std::uint8_t {
  Move,   // p[0]: starts a subpath
  Line,   // p[0]: end
  Quad,   // p[0]: control, p[1]: end
  Cubic,  // p[0], p[1]: controls, p[2]: end
  Close,  // back to the subpath's start; the next drawing command starts there
};

struct PathOp {
  PathVerb verb = PathVerb::Move;
  std::array<PathPoint, 3> p{};
  bool operator==(const PathOp&) const = default;
};

struct PathError {
  enum class Kind : std::uint8_t {
    NoMoveTo,             // the data does not start with M or m
    UnexpectedCharacter,  // neither a command nor where a number may stand
    ExpectedNumber,       // a command's parameters end early
    ExpectedFlag,         // an arc flag that is not 0 or 1
    OutOfRange,           // a number or a coordinate beyond double precision
  };
  Kind kind = Kind::UnexpectedCharacter;
  std::size_t offset = 0;  // byte offset into the path text

  std::string to_string() const;
};

// Every point of the result is finite. An empty or all-whitespace text is an empty path.
std::expected<std::vector<PathOp>, PathError> parse_svg_path(std::string_view text);

}  // namespace qm_ui
