#pragma once
// Our flexbox layout engine: the CSS Flexible Box Layout algorithm for the properties the UI
// tree uses (no grid). Defaults are those of a browser flex item inside a flex container with
// `box-sizing: border-box`: relative position, row direction, no wrap, stretch.
//
// Usage: clear(), add nodes children first (new_leaf / new_measured / new_node), then
// compute() on the root and read each node's result with layout(). Results are not rounded.
//
// Every node keeps the sizes it answered, keyed by the question (the sizes its parent fixed,
// the parent's size where percentages need it, the space on offer and the sizing mode), and
// its last layout, so that a container's repeated content-size questions cost one lookup per
// subtree and an unchanged subtree is not laid out again. The answers live across compute()
// calls and, for nodes created with the previous build's node as `was`, across builds.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace qm_ui::layout {

// A length in logical units, a percentage (stored as a fraction of the containing block) or auto.
struct Length {
  // As wide as the value: a length has no padding bytes.
  enum class Unit : std::uint32_t { Auto, Points, Percent };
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

// An optional float whose bytes are all set (absent: zero), so that a style compares as bytes.
class OptionalFloat {
 public:
  constexpr OptionalFloat() = default;
  constexpr OptionalFloat(std::nullopt_t) {}                    // NOLINT: as std::optional
  constexpr OptionalFloat(float v) : value_(v), present_(1) {}  // NOLINT: as std::optional
  constexpr explicit operator bool() const { return present_ != 0; }
  constexpr bool has_value() const { return present_ != 0; }
  constexpr float operator*() const { return value_; }
  constexpr float value_or(float fallback) const { return present_ ? value_ : fallback; }
  constexpr bool operator==(const OptionalFloat& o) const {
    return present_ ? o.present_ && value_ == o.value_ : !o.present_;
  }

 private:
  float value_ = 0.0f;
  std::uint32_t present_ = 0;
};

constexpr Edges<Length> kZeroEdges{Length::points(0), Length::points(0), Length::points(0),
                                   Length::points(0)};

struct Style {
  Display display = Display::Flex;
  Position position = Position::Relative;
  BoxSizing box_sizing = BoxSizing::BorderBox;
  std::uint8_t reserved = 0;  // fills what would be padding: every byte of a style is set
  Edges<Length> inset{};
  Size<Length> size{};
  Size<Length> min_size{};
  Size<Length> max_size{};
  OptionalFloat aspect_ratio;         // width / height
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
// Its content flows in lines along the width, so the height on offer is never min-content (the
// min-content height is the max-content height). A reference to a callable, called through one
// function pointer: it must outlive compute().
class MeasureFn {
 public:
  using Call = Size<float> (*)(void* object, std::uint64_t context,
                               Size<std::optional<float>> known, Size<AvailableSpace> available);
  MeasureFn() = default;
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, MeasureFn> &&
           std::is_invocable_r_v<Size<float>, F&, std::uint64_t, Size<std::optional<float>>,
                                 Size<AvailableSpace>>)
      MeasureFn(F&& f)  // NOLINT: converts from any callable, as std::function would
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, std::uint64_t context, Size<std::optional<float>> known,
                 Size<AvailableSpace> available) -> Size<float> {
          return (*static_cast<std::remove_reference_t<F>*>(o))(context, known, available);
        }) {}

  explicit operator bool() const { return call_ != nullptr; }
  Size<float> operator()(std::uint64_t context, Size<std::optional<float>> known,
                         Size<AvailableSpace> available) const {
    return call_(object_, context, known, available);
  }

 private:
  void* object_ = nullptr;
  Call call_ = nullptr;
};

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
  explicit LayoutTree(std::size_t capacity = 16) {
    nodes_.reserve(capacity);
    prev_.reserve(capacity);
  }

  // Starts a new build. The nodes of the build before stay readable as `was` for the new ones.
  void clear();
  std::size_t size() const { return nodes_.size(); }

  // `was`, for each kind of node: the previous build's node this one repeats. The node takes
  // over that node's answers and last layout when its style is the same and its children are,
  // in order, nodes that took over the previous node's children; otherwise it starts empty,
  // and so does every node above it.
  NodeRef new_leaf(const Style& style, std::optional<NodeRef> was = std::nullopt);
  // A leaf whose content size comes from the measure function, called with `context`. With
  // `was` the caller vouches that the measure function answers for it as it did for `was`.
  NodeRef new_measured(const Style& style, std::uint64_t context,
                       std::optional<NodeRef> was = std::nullopt);
  // Fails when a child does not name an existing node.
  std::expected<NodeRef, LayoutError> new_node(const Style& style,
                                               std::span<const NodeRef> children,
                                               std::optional<NodeRef> was = std::nullopt);

  const Style& style(NodeRef node) const { return nodes_.at(node).style; }
  std::span<const NodeRef> children(NodeRef node) const;
  // Whether the node took over the answers of a node of the previous build.
  bool carried(NodeRef node) const { return nodes_.at(node).carried != kNone; }

  // Answers kept from earlier computes are reused: the measure function must answer as it did
  // then (otherwise clear_answers() first).
  std::expected<void, LayoutError> compute(NodeRef root, Size<AvailableSpace> available,
                                           MeasureFn measure = {});
  void clear_answers();

  const Result& layout(NodeRef node) const { return nodes_.at(node).result; }

 private:
  static constexpr NodeRef kNone = ~NodeRef{0};

  // A question asked of a node, in a form cheap to compare: six lengths and which of them are
  // present, the two sizing modes and the content-only bits.
  struct Question {
    float known_w, known_h, parent_w, parent_h, avail_w, avail_h;
    std::uint32_t flags;
    bool operator==(const Question&) const = default;  // a NaN never matches: asked again
  };
  struct Answer {
    Question question;
    Size<float> size;
  };
  // Up to kAnswers sizes per node, replaced round robin, and the last layout.
  static constexpr std::uint32_t kAnswers = 16;
  struct Answers {
    Answers() {}  // NOLINT: entries past `count` stay uninitialised on purpose
    Answers(const Answers& other) { copy_from(other); }
    Answers& operator=(const Answers& other) {
      copy_from(other);
      return *this;
    }
    std::uint32_t count = 0;
    std::uint32_t next = 0;
    bool laid = false;  // `laid_for` and `laid_size` hold the last layout's question and size
    Question laid_for;
    Size<float> laid_size;
    Answer entries[kAnswers];

    void copy_from(const Answers& other);
    const Size<float>* find(const Question& q) const;
    void insert(const Question& q, Size<float> size);
  };
  struct Node {
    Node() {}  // NOLINT: see Answers
    Style style;
    bool percentages = false;  // the style resolves lengths against the parent
    bool measured = false;
    std::uint32_t first_child = 0;  // into children_
    std::uint32_t child_count = 0;
    std::uint64_t context = 0;
    NodeRef carried = kNone;  // the previous build's node whose answers this one took over
    Result result{};
    Answers answers;
  };
  NodeRef add(const Style& style, bool measured, std::uint64_t context,
              std::span<const NodeRef> children, std::optional<NodeRef> was);

  friend class Engine;
  std::vector<Node> nodes_;
  std::vector<NodeRef> children_;
  // The previous build, kept for `was`.
  std::vector<Node> prev_;
  std::vector<NodeRef> prev_children_;
};

}  // namespace qm_ui::layout
