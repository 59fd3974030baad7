#pragma once
// Our flexbox layout engine: the CSS Flexible Box Layout algorithm for the properties the UI
// tree uses (no grid). Defaults are those of a browser flex item inside a flex container with
// `box-sizing: border-box`: relative position, row direction, no wrap, stretch.
//
// Usage: clear(), add nodes children first (new_leaf / new_measured / new_node), then
// compute() on the root and read each node's result with layout(). Results are not rounded.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qm_ui::layout {

// A length in logical units, a percentage (stored as a fraction of the containing block) or auto.
struct Length {
  enum class Unit : std::uint8_t { Auto, Points, Percent };
  Unit unit = Unit::Auto;
  float value = 0.0f;

  static constexpr Length points(float v) { return {Unit::Points, v}; }
  static constexpr Length percent(float fraction) { return {Unit::Percent, fraction}; }
  static constexpr Length auto_() { return {}; }
  bool is_auto() const { return unit == Unit::Auto; }
  bool operator==(const Length&) const = default;
};

template <class T>
struct Edges {
  T left{};
  T right{};
  T top{};
  T bottom{};
  bool operator==(const Edges&) const = default;
};

template <class T>
struct Size {
  T width{};
  T height{};
  bool operator==(const Size&) const = default;
};

enum class Display : std::uint8_t { Flex, None };
enum class Position : std::uint8_t { Relative, Absolute };
enum class FlexDirection : std::uint8_t { Row, Column, RowReverse, ColumnReverse };
enum class FlexWrap : std::uint8_t { NoWrap, Wrap, WrapReverse };
// align-items and align-self; Auto (align-self only) defers to the container's align-items.
enum class Align : std::uint8_t { Auto, Stretch, FlexStart, FlexEnd, Center, Baseline };
// align-content; Normal behaves as Stretch in a flex container.
enum class AlignContent : std::uint8_t {
  Normal,
  Stretch,
  FlexStart,
  FlexEnd,
  Center,
  SpaceBetween,
  SpaceAround,
  SpaceEvenly
};
enum class Justify : std::uint8_t {
  FlexStart,
  FlexEnd,
  Center,
  SpaceBetween,
  SpaceAround,
  SpaceEvenly
};
enum class Overflow : std::uint8_t { Visible, Hidden, Scroll };
enum class BoxSizing : std::uint8_t { BorderBox, ContentBox };

constexpr Edges<Length> kZeroEdges{Length::points(0), Length::points(0), Length::points(0),
                                   Length::points(0)};

struct Style {
  Display display = Display::Flex;
  Position position = Position::Relative;
  BoxSizing box_sizing = BoxSizing::BorderBox;
  Edges<Length> inset{};
  Size<Length> size{};
  Size<Length> min_size{};
  Size<Length> max_size{};
  std::optional<float> aspect_ratio;  // width / height
  Edges<Length> margin = kZeroEdges;  // auto margins absorb free space
  Edges<Length> padding = kZeroEdges;
  Edges<Length> border = kZeroEdges;
  Size<Length> gap{Length::points(0), Length::points(0)};  // width: between columns
  Length flex_basis{};
  float flex_grow = 0.0f;
  float flex_shrink = 1.0f;
  float scrollbar_width = 0.0f;
  Size<Overflow> overflow{};  // width: x, height: y
  FlexDirection flex_direction = FlexDirection::Row;
  FlexWrap flex_wrap = FlexWrap::NoWrap;
  Align align_items = Align::Stretch;
  Align align_self = Align::Auto;
  AlignContent align_content = AlignContent::Normal;
  Justify justify_content = Justify::FlexStart;

  bool operator==(const Style&) const = default;
};

// Space offered to a node along one axis.
struct AvailableSpace {
  enum class Kind : std::uint8_t { Definite, MinContent, MaxContent };
  Kind kind = Kind::MaxContent;
  float value = 0.0f;

  static constexpr AvailableSpace definite(float v) { return {Kind::Definite, v}; }
  static constexpr AvailableSpace min_content() { return {Kind::MinContent, 0.0f}; }
  static constexpr AvailableSpace max_content() { return {Kind::MaxContent, 0.0f}; }
  bool is_definite() const { return kind == Kind::Definite; }
  bool operator==(const AvailableSpace&) const = default;
};

// Measures a measured leaf's content box: (context, known content dimensions, available space).
using MeasureFn = std::function<Size<float>(std::uint64_t context, Size<std::optional<float>> known,
                                            Size<AvailableSpace> available)>;

using NodeRef = std::uint32_t;

// One node's result: position relative to its parent's border box, border-box size.
struct Result {
  float x = 0.0f;
  float y = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
  Edges<float> border;
  Edges<float> padding;
};

struct LayoutError {
  std::string message;
  std::string to_string() const { return message; }
};

class LayoutTree {
 public:
  explicit LayoutTree(std::size_t capacity = 16) { nodes_.reserve(capacity); }

  void clear() { nodes_.clear(); }
  std::size_t size() const { return nodes_.size(); }

  NodeRef new_leaf(const Style& style);
  // A leaf whose content size comes from the measure function, called with `context`.
  NodeRef new_measured(const Style& style, std::uint64_t context);
  // Fails when a child does not name an existing node.
  std::expected<NodeRef, LayoutError> new_node(const Style& style,
                                               std::span<const NodeRef> children);

  const Style& style(NodeRef node) const { return nodes_.at(node).style; }
  std::span<const NodeRef> children(NodeRef node) const { return nodes_.at(node).children; }

  std::expected<void, LayoutError> compute(NodeRef root, Size<AvailableSpace> available,
                                           const MeasureFn& measure = {});

  const Result& layout(NodeRef node) const { return nodes_.at(node).result; }

 private:
  struct CacheEntry {
    Size<std::optional<float>> known;
    Size<std::optional<float>> parent;
    Size<AvailableSpace> available;
    unsigned content_only = 0;
    Size<float> size;
  };
  struct Node {
    Style style;
    bool percentages = false;  // the style resolves lengths against the parent
    std::vector<NodeRef> children{};
    bool measured = false;
    std::uint64_t context = 0;
    Result result{};
    std::vector<CacheEntry> cache{};  // sizing-only answers of this computation
  };
  friend class Engine;
  std::vector<Node> nodes_;
};

}  // namespace qm_ui::layout
