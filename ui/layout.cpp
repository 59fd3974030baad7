// The flexbox engine. One recursive routine sizes or lays out a node given the dimensions its
// parent already fixed, the parent's content size (for percentages) and the space on offer;
// containers run the flex algorithm of CSS Flexible Box Layout section 9 over their items.
//
// Sections: helpers · the engine (compute, leaf, item minimum) · flex containers (items, base
// sizes, lines, main size, flexible lengths, cross sizes, align-content, main-axis and
// cross-axis alignment, placement) · absolute children · LayoutTree.
#include "ui/layout.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qm_ui::layout {

// ---------------------------------------------------------------- helpers
namespace {

using OptF = std::optional<float>;
using OptSize = Size<OptF>;

// Used as the line limit when the container does not wrap or its main space is max-content, so no
// running total can exceed it and every item stays on one line.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Points give their value as is. Percent multiplies the stored value by the basis (value 0.5 with
// a basis of 200 gives 100) and gives nothing while the basis is unknown. Auto always gives
// nothing, so callers can fall back to content.
OptF resolve(const Length& l, OptF basis) {
  switch (l.unit) {
    case Length::Unit::Points: return l.value;
    case Length::Unit::Percent:
      if (basis) return l.value * *basis;
      return std::nullopt;
    case Length::Unit::Auto: break;
  }
  return std::nullopt;
}

// Used for padding, border, margins and gaps, where an unresolvable or auto length counts as 0.
float resolve0(const Length& l, OptF basis) { return resolve(l, basis).value_or(0.0f); }

// The maximum is applied before the minimum, so the minimum wins when the two conflict: v = 50, lo
// = 80, hi = 60 gives 80. An absent bound leaves that side open.
float clampf(float v, OptF lo, OptF hi) {
  if (hi) v = std::min(v, *hi);
  if (lo) v = std::max(v, *lo);
  return v;
}

// Turns a border-box length into a content-box one: an absent length stays absent and the result
// never goes below 0 (10 minus 15 gives 0).
OptF sub(OptF a, float b) {
  if (!a) return std::nullopt;
  return std::max(*a - b, 0.0f);
}

bool row_axis(FlexDirection d) { return d == FlexDirection::Row || d == FlexDirection::RowReverse; }
bool reversed(FlexDirection d) {
  return d == FlexDirection::RowReverse || d == FlexDirection::ColumnReverse;
}

// Picks width or height by axis, so the flex steps are written once and serve rows and columns
// alike; row true means the main axis is the width.
template <class T>
T& main_of(Size<T>& s, bool row) {
  return row ? s.width : s.height;
}
template <class T>
T& cross_of(Size<T>& s, bool row) {
  return row ? s.height : s.width;
}
template <class T>
const T& main_of(const Size<T>& s, bool row) {
  return row ? s.width : s.height;
}
template <class T>
const T& cross_of(const Size<T>& s, bool row) {
  return row ? s.height : s.width;
}

// Builds a Size from main and cross values: for a column (row false) main 30 and cross 40 become
// width 40, height 30.
template <class T>
Size<T> make_size(bool row, T main, T cross) {
  return row ? Size<T>{main, cross} : Size<T>{cross, main};
}

// Only definite space shrinks, floored at 0; min-content and max-content constraints pass through
// unchanged because they carry no amount.
AvailableSpace shrink_space(AvailableSpace a, float by) {
  if (a.is_definite()) return AvailableSpace::definite(std::max(a.value - by, 0.0f));
  return a;
}

}  // namespace

// Sizes in a node's own style, resolved to border-box values. Outside the anonymous namespace:
// the engine's items hold one.
struct Resolved {
  Edges<float> padding;
  Edges<float> border;
  // Used to convert between border box and content box, and as the floor for every size below.
  Size<float> pb;  // padding + border per axis
  // Border-box values; each axis is absent where the length is auto or a percentage with no basis.
  OptSize size;
  OptSize min;
  OptSize max;
};

namespace {

// Every padding and border percentage, the vertical ones too, resolves against the parent's width.
// With content-box sizing the padding and border are added to size, minimum and maximum: width
// 100, padding 10 each side and border 1 each side becomes 122.
Resolved resolve_box(const Style& s, OptSize parent) {
  Resolved r;
  const OptF pw = parent.width;
  r.padding = {resolve0(s.padding.left, pw), resolve0(s.padding.right, pw),
               resolve0(s.padding.top, pw), resolve0(s.padding.bottom, pw)};
  r.border = {resolve0(s.border.left, pw), resolve0(s.border.right, pw), resolve0(s.border.top, pw),
              resolve0(s.border.bottom, pw)};
  // Negative padding or border is raised to 0 before the sums below use it.
  for (auto* e : {&r.padding.left, &r.padding.right, &r.padding.top, &r.padding.bottom,
                  &r.border.left, &r.border.right, &r.border.top, &r.border.bottom})
    *e = std::max(*e, 0.0f);
  r.pb = {r.padding.left + r.padding.right + r.border.left + r.border.right,
          r.padding.top + r.padding.bottom + r.border.top + r.border.bottom};
  const bool content_box = s.box_sizing == BoxSizing::ContentBox;
  // The same conversion serves size, minimum and maximum, so all three end up border-box or
  // absent.
  auto conv = [&](const Size<Length>& in) {
    OptSize out{resolve(in.width, parent.width), resolve(in.height, parent.height)};
    if (content_box) {
      if (out.width) *out.width += r.pb.width;
      if (out.height) *out.height += r.pb.height;
    }
    return out;
  };
  r.size = conv(s.size);
  r.min = conv(s.min_size);
  r.max = conv(s.max_size);
  // A box is never smaller than its padding and border.
  r.min.width = std::max(r.min.width.value_or(0.0f), r.pb.width);
  r.min.height = std::max(r.min.height.value_or(0.0f), r.pb.height);
  return r;
}

}  // namespace

// ---------------------------------------------------------------- the engine
class Engine {
 public:
  // The tree is held by reference and written in place; the measure function may be empty, in
  // which case measured leaves get a zero content size.
  Engine(LayoutTree& tree, MeasureFn measure) : tree_(tree), measure_(measure) {}

  // `content_only` (a bit per axis, 1 width, 2 height) ignores the node's own size, minimum and
  // maximum along that axis: the content size of an item for its flex base and minimum sizes.
  Size<float> compute(NodeRef n, OptSize known, OptSize parent, Size<AvailableSpace> avail,
                      bool perform, unsigned content_only = 0);

 private:
  // One in-flow child of the container being laid out. Fields fill in step order: box and margins
  // when items are collected, base and hypothetical sizes next, then target, cross sizes and
  // positions.
  struct Item {
    NodeRef node = 0;
    const Style* style = nullptr;
    Resolved box;
    Edges<float> margin;
    Edges<bool> margin_auto;
    OptSize size;
    OptSize min;
    OptSize max;
    Align align = Align::Stretch;
    // Flex base size, border-box, before any clamping.
    float base = 0;
    // True when the base came from measuring content; the lower bound then uses the specified
    // minimum instead of the automatic one.
    bool content_base = false;
    // The base clamped between the item's minimum and maximum main sizes.
    float hypothetical = 0;
    // The main size after flexing; place_items lays the item out at this size.
    float target = 0;
    // Final cross size, set by align_cross_axis.
    float cross = 0;
    // Cross size measured at the target main size; left 0 for stretched items whose line is the
    // definite container.
    float hyp_cross = 0;
    // Set once an item's target is settled; reset for each line.
    bool frozen = false;
    // How far the last clamp moved the target: positive when the minimum raised it, negative when
    // the maximum cut it.
    float violation = 0;
    // Cached automatic minimum; auto_min_done guards it because the measurement is a full compute
    // call and resolve_flexible_lengths asks every round.
    OptF auto_min;
    bool auto_min_done = false;
    // The cross size a stretched item is given before its main size is known, if any.
    OptF definite_cross;
    // Offset along the main axis from the content box start, before row-reverse or column-reverse
    // mirrors it.
    float main_pos = 0;
    float cross_pos = 0;
    // Index into Flex::lines, used to mirror items under wrap-reverse.
    std::size_t line = 0;
  };
  // A half-open range [first, end) of items, their shared cross size, and its offset from the
  // content box's cross start.
  struct Line {
    std::size_t first = 0;
    std::size_t end = 0;
    float cross = 0;
    float pos = 0;
  };

  // One flex container's state while its algorithm runs: the container's facts, then what
  // each step adds for the next.
  struct Flex {
    NodeRef node = 0;
    const Style* style = nullptr;
    // Points at the Resolved owned by compute's frame, so a Flex record must not outlive the
    // container() call that builds it.
    const Resolved* box = nullptr;
    bool row = true;
    bool wrap = false;
    // Content-box size from the container's known border-box size; absent on an axis that is still
    // to be found.
    OptSize inner;  // the content box, where known
    // The space the content box offers: its own size where known, otherwise the container's space
    // less padding and border.
    Size<AvailableSpace> inner_avail;
    float main_gap = 0;
    float cross_gap = 0;
    // Copies of inner along each axis, read by steps that need to know whether the main or cross
    // size is already fixed.
    OptF inner_main;
    OptF inner_cross;
    std::vector<Item> items;
    std::vector<Line> lines;
    float main_size = 0;   // the content box's main size
    float cross_size = 0;  // the content box's cross size

    float margin_main(const Item& it) const;
    float margin_cross(const Item& it) const;
    bool auto_cross_margin(const Item& it) const;
    OptF stretched_cross(const Item& it) const;
  };

  Size<float> leaf(LayoutTree::Node& node, const Resolved& r, OptSize size,
                   Size<AvailableSpace> avail);
  Size<float> container(NodeRef n, const Resolved& r, OptSize size, Size<AvailableSpace> avail,
                        bool perform);
  Flex begin_flex(NodeRef n, const Resolved& r, OptSize size, Size<AvailableSpace> avail);
  void collect_items(Flex& f, bool perform);
  void flex_base_sizes(Flex& f);
  void collect_lines(Flex& f);
  void container_main_size(Flex& f);
  void resolve_flexible_lengths(Flex& f, const Line& ln);
  void cross_sizes(Flex& f);
  void align_content(Flex& f);
  void align_main_axis(Flex& f);
  void align_cross_axis(Flex& f);
  void place_items(Flex& f, Size<float> out);
  void absolute_children(NodeRef n, const Resolved& r, Size<float> outer);
  // Zeros the result of a subtree that display: none removes from layout.
  void hide(NodeRef n);
  float item_min_main(Item& it, bool row, OptSize inner, Size<AvailableSpace> inner_avail);

  // The question a compute() call asks, with absent lengths as 0 so that equal questions compare
  // equal field by field.
  static LayoutTree::Question question(OptSize known, OptSize parent, Size<AvailableSpace> avail,
                                       unsigned content_only) {
    // Bits 0 to 3 mark which of the four lengths are present, so an absent length and a real 0
    // differ; the width kind goes from bit 4, the height kind from bit 6, content_only from bit 8.
    std::uint32_t flags =
        (known.width ? 1u : 0u) | (known.height ? 2u : 0u) | (parent.width ? 4u : 0u) |
        (parent.height ? 8u : 0u) | (static_cast<std::uint32_t>(avail.width.kind) << 4) |
        (static_cast<std::uint32_t>(avail.height.kind) << 6) | (content_only << 8);
    // Non-definite space contributes 0, its kind already being in the flags.
    return {known.width.value_or(0.0f),
            known.height.value_or(0.0f),
            parent.width.value_or(0.0f),
            parent.height.value_or(0.0f),
            avail.width.is_definite() ? avail.width.value : 0.0f,
            avail.height.is_definite() ? avail.height.value : 0.0f,
            flags};
  }

  LayoutTree& tree_;
  MeasureFn measure_;
};

// Recurses through every descendant, so a hidden container leaves none of its children with a
// stale position.
void Engine::hide(NodeRef n) {
  auto& node = tree_.nodes_[n];
  node.result = Result{};
  // The zeroed results are no layout: the next one must be made again.
  node.answers.laid = false;
  for (NodeRef c : tree_.children(n)) hide(c);
}

Size<float> Engine::compute(NodeRef n, OptSize known, OptSize parent, Size<AvailableSpace> avail,
                            bool perform, unsigned content_only) {
  // A reference into nodes_; compute only reads and writes existing nodes, never adds any, so it
  // stays valid through the recursion.
  auto& node = tree_.nodes_[n];
  // Without percentages of its own a node's result does not depend on its parent's size, and
  // the space on offer does not matter along an axis whose size is already fixed: one answer
  // then serves every caller.
  if (!node.percentages) parent = {};
  // A fixed size is also the space on offer, so callers passing different spaces with the same
  // known size share one question.
  if (known.width) avail.width = AvailableSpace::definite(*known.width);
  if (known.height) avail.height = AvailableSpace::definite(*known.height);
  // A measured leaf's content flows in lines along the width, so its min-content and
  // max-content heights are one and the same: both questions get one answer.
  if (node.measured && avail.height.kind == AvailableSpace::Kind::MinContent)
    avail.height = AvailableSpace::max_content();
  // Built after the normalisations above, so they widen what a cached answer can match.
  const LayoutTree::Question q = question(known, parent, avail, content_only);
  auto& answers = node.answers;
  // A layout keeps its own record apart from the sizing answers: a matching size answer does not
  // mean the children were positioned for it.
  if (perform) {
    // The subtree still holds the layout it was given for this very question.
    if (answers.laid && answers.laid_for == q) return answers.laid_size;
  } else if (const Size<float>* hit = answers.find(q)) {
    return *hit;
  }
  const Style& s = node.style;
  // A node removed from layout measures 0 by 0 and takes no part in the cached answers.
  if (s.display == Display::None) {
    if (perform) hide(n);
    return {};
  }
  // parent is empty here for nodes without percentages, which is harmless because only percentages
  // read it.
  Resolved r = resolve_box(s, parent);
  // Bit 1 clears the width's size and maximum and lowers its minimum to padding plus border,
  // leaving only the content to decide the width; bit 2 does the same for the height.
  if (content_only & 1u) {
    r.size.width = r.max.width = std::nullopt;
    r.min.width = r.pb.width;
  }
  if (content_only & 2u) {
    r.size.height = r.max.height = std::nullopt;
    r.min.height = r.pb.height;
  }
  // A size the caller fixed wins; otherwise the style's size is used, clamped to the node's own
  // bounds.
  OptSize size = known;
  if (!size.width && r.size.width) size.width = clampf(*r.size.width, r.min.width, r.max.width);
  if (!size.height && r.size.height)
    size.height = clampf(*r.size.height, r.min.height, r.max.height);
  // A ratio fills the missing axis from the known one: width 200 with ratio 2 gives height 100,
  // then clamped.
  if (s.aspect_ratio && *s.aspect_ratio > 0) {
    if (size.width && !size.height)
      size.height = clampf(*size.width / *s.aspect_ratio, r.min.height, r.max.height);
    else if (size.height && !size.width)
      size.width = clampf(*size.height * *s.aspect_ratio, r.min.width, r.max.width);
  }

  Size<float> out;
  // A node with no children that is not measured is sized like a leaf with zero content.
  if (node.measured || node.child_count == 0) {
    out = leaf(node, r, size, avail);
  } else {
    out = container(n, r, size, avail, perform);
  }
  // Only the size, border and padding are stored here; x and y are set by whoever places the node:
  // place_items, absolute_children or LayoutTree::compute for the root.
  if (perform) {
    node.result.width = out.width;
    node.result.height = out.height;
    node.result.border = r.border;
    node.result.padding = r.padding;
    // Absolute children come after the node's own size is final, since their containing block is
    // derived from it.
    if (!node.measured) absolute_children(n, r, out);
    answers.laid = true;
    answers.laid_for = q;
    answers.laid_size = out;
  }
  // A layout's size answers the same question asked for sizing only.
  if (!perform || !answers.find(q)) answers.insert(q, out);
  return out;
}

Size<float> Engine::leaf(LayoutTree::Node& node, const Resolved& r, OptSize size,
                         Size<AvailableSpace> avail) {
  // Both sizes fixed: the measure function is not called at all.
  if (size.width && size.height) return {*size.width, *size.height};
  Size<float> content{};
  if (node.measured && measure_) {
    // The measure function sees content-box sizes and space, with padding and border already taken
    // off.
    OptSize known_content{sub(size.width, r.pb.width), sub(size.height, r.pb.height)};
    Size<AvailableSpace> inner{shrink_space(avail.width, r.pb.width),
                               shrink_space(avail.height, r.pb.height)};
    content = measure_(node.context, known_content, inner);
  }
  const auto& s = node.style;
  // An automatic axis is the content plus padding and border, clamped: text measured 80 wide with
  // 8 of padding each side gives 96 before clamping.
  float w = size.width.value_or(clampf(content.width + r.pb.width, r.min.width, r.max.width));
  float h = size.height.value_or(clampf(content.height + r.pb.height, r.min.height, r.max.height));
  // For a plain leaf with neither size fixed, the height follows the width, which is the padding
  // and border clamped, divided by the ratio.
  if (s.aspect_ratio && *s.aspect_ratio > 0 && !size.width && !size.height && !node.measured) {
    h = clampf(w / *s.aspect_ratio, r.min.height, r.max.height);
  }
  return {w, h};
}

// The automatic minimum size of a flex item (CSS Flexbox 4.5), or its specified minimum.
float Engine::item_min_main(Item& it, bool row, OptSize inner, Size<AvailableSpace> inner_avail) {
  // A minimum given explicitly in the style is used as is; only an auto minimum is computed.
  if (main_of(it.min, row).has_value() && !main_of(it.style->min_size, row).is_auto())
    return *main_of(it.min, row);
  // The result is cached per item, so repeated calls during flexing measure once.
  if (it.auto_min_done) return it.auto_min.value_or(0.0f);
  it.auto_min_done = true;
  const Overflow ov = row ? it.style->overflow.width : it.style->overflow.height;
  // The automatic minimum never goes below the item's padding and border.
  float floor = main_of(it.box.pb, row);
  // An item that does not show its overflow on the main axis may shrink to its padding and border.
  if (ov != Overflow::Visible) {
    it.auto_min = floor;
    return floor;
  }
  // The min-content size along the main axis is taken at the item's own cross size when that
  // is definite (a stretched item's is): text in it wraps at that width, not at its narrowest.
  OptSize known{};
  // A stretched item's cross size, found before flexing, is preferred; otherwise the item's own
  // cross size, if any.
  cross_of(known, row) = it.definite_cross ? it.definite_cross : cross_of(it.size, row);
  Size<AvailableSpace> a =
      make_size(row, AvailableSpace::min_content(),
                shrink_space(cross_of(inner_avail, row), row ? it.margin.top + it.margin.bottom
                                                             : it.margin.left + it.margin.right));
  // Measured with the content-only bit for the main axis, so the item's own main size and bounds
  // do not hide its content's minimum.
  float content = main_of(compute(it.node, known, inner, a, false, row ? 1u : 2u), row);
  // The content minimum is capped by a specified main size and by the maximum, then floored at
  // padding plus border.
  if (main_of(it.size, row)) content = std::min(content, *main_of(it.size, row));
  if (main_of(it.max, row)) content = std::min(content, *main_of(it.max, row));
  it.auto_min = std::max(content, floor);
  return *it.auto_min;
}

// ---------------------------------------------------------------- flex containers
// The steps of CSS Flexbox section 9, in the order container() runs them. Each reads what
// the steps before it left in the Flex record and adds its own part.

float Engine::Flex::margin_main(const Item& it) const {
  return row ? it.margin.left + it.margin.right : it.margin.top + it.margin.bottom;
}

float Engine::Flex::margin_cross(const Item& it) const {
  return row ? it.margin.top + it.margin.bottom : it.margin.left + it.margin.right;
}

// An auto margin on either cross side stops the item from stretching.
bool Engine::Flex::auto_cross_margin(const Item& it) const {
  return row ? (it.margin_auto.top || it.margin_auto.bottom)
             : (it.margin_auto.left || it.margin_auto.right);
}

// A stretched item's cross size is known before its main size when the line is the container.
OptF Engine::Flex::stretched_cross(const Item& it) const {
  // A cross size from the style always wins over stretching.
  if (cross_of(it.size, row)) return cross_of(it.size, row);
  // With one line the line's cross size is the container's, so a stretched item fills it less its
  // margins: inner cross 100 with margins 5 and 5 gives 90, clamped to the item's bounds.
  if (!wrap && it.align == Align::Stretch && inner_cross && !auto_cross_margin(it))
    return clampf(*inner_cross - margin_cross(it), cross_of(it.min, row), cross_of(it.max, row));
  return std::nullopt;
}

// The steps must run in this order: each reads fields the previous ones filled in the Flex record.
Size<float> Engine::container(NodeRef n, const Resolved& r, OptSize size,
                              Size<AvailableSpace> avail, bool perform) {
  Flex f = begin_flex(n, r, size, avail);
  collect_items(f, perform);
  flex_base_sizes(f);
  collect_lines(f);
  container_main_size(f);
  for (const Line& ln : f.lines) resolve_flexible_lengths(f, ln);
  cross_sizes(f);
  align_content(f);
  align_main_axis(f);
  align_cross_axis(f);

  // Content sizes plus padding and border form the border box; a size fixed by the caller replaces
  // the computed one on its axis.
  Size<float> out =
      make_size(f.row, f.main_size + main_of(r.pb, f.row), f.cross_size + cross_of(r.pb, f.row));
  if (size.width) out.width = *size.width;
  if (size.height) out.height = *size.height;
  // Only a full layout recurses into the items with perform set; sizing stops at the container's
  // own size.
  if (perform) place_items(f, out);
  return out;
}

// The container's own facts: axes, inner size and space, gaps.
Engine::Flex Engine::begin_flex(NodeRef n, const Resolved& r, OptSize size,
                                Size<AvailableSpace> avail) {
  Flex f;
  f.node = n;
  f.style = &tree_.nodes_[n].style;
  // r belongs to compute's frame and outlives this Flex, which is used only within container().
  f.box = &r;
  const Style& s = *f.style;
  f.row = row_axis(s.flex_direction);
  f.wrap = s.flex_wrap != FlexWrap::NoWrap;
  // An inner size is known only along an axis whose border-box size is fixed.
  f.inner = {sub(size.width, r.pb.width), sub(size.height, r.pb.height)};
  f.inner_avail = {f.inner.width ? AvailableSpace::definite(*f.inner.width)
                                 : shrink_space(avail.width, r.pb.width),
                   f.inner.height ? AvailableSpace::definite(*f.inner.height)
                                  : shrink_space(avail.height, r.pb.height)};
  // A gap percentage resolves against the content box along its own axis and counts as 0 while
  // that is unknown.
  const float gap_w = resolve0(s.gap.width, f.inner.width);
  const float gap_h = resolve0(s.gap.height, f.inner.height);
  f.main_gap = f.row ? gap_w : gap_h;
  f.cross_gap = f.row ? gap_h : gap_w;
  f.inner_main = main_of(f.inner, f.row);
  f.inner_cross = cross_of(f.inner, f.row);
  return f;
}

// The in-flow items with their resolved boxes and margins; hidden children are hidden and
// absolute ones are left to absolute_children.
void Engine::collect_items(Flex& f, bool perform) {
  const auto& node = tree_.nodes_[f.node];
  const Style& s = *f.style;
  // The child count is an upper bound: hidden and absolute children are skipped below.
  f.items.reserve(node.child_count);
  for (NodeRef c : tree_.children(f.node)) {
    auto& cn = tree_.nodes_[c];
    // Hidden children are zeroed only during a full layout; a sizing pass leaves them untouched.
    if (cn.style.display == Display::None) {
      if (perform) hide(c);
      continue;
    }
    if (cn.style.position == Position::Absolute) continue;
    Item it;
    it.node = c;
    it.style = &cn.style;
    // Percentages in the item's box resolve against the container's content box.
    it.box = resolve_box(cn.style, f.inner);
    const auto& m = cn.style.margin;
    // All four margins, the vertical ones included, resolve against the content box's width.
    it.margin = {resolve0(m.left, f.inner.width), resolve0(m.right, f.inner.width),
                 resolve0(m.top, f.inner.width), resolve0(m.bottom, f.inner.width)};
    it.margin_auto = {m.left.is_auto(), m.right.is_auto(), m.top.is_auto(), m.bottom.is_auto()};
    it.size = it.box.size;
    it.min = it.box.min;
    it.max = it.box.max;
    // The ratio fills the missing axis without clamping here; clamping happens when base and cross
    // sizes are found.
    if (cn.style.aspect_ratio && *cn.style.aspect_ratio > 0) {
      const float ar = *cn.style.aspect_ratio;
      if (it.size.width && !it.size.height)
        it.size.height = *it.size.width / ar;
      else if (it.size.height && !it.size.width)
        it.size.width = *it.size.height * ar;
    }
    // An item with align-self auto takes the container's align-items.
    it.align = cn.style.align_self == Align::Auto ? s.align_items : cn.style.align_self;
    f.items.push_back(it);
  }
}

// Flex base sizes and hypothetical main sizes (9.2, step 3).
void Engine::flex_base_sizes(Flex& f) {
  const bool row = f.row;
  // Done for all items first because item_min_main, called in the loop below, reads
  // definite_cross.
  for (auto& it : f.items) it.definite_cross = f.stretched_cross(it);
  for (auto& it : f.items) {
    // flex-basis resolves against the container's inner main size; under content-box sizing
    // padding and border are added so the base is border-box like the rest.
    OptF basis = resolve(it.style->flex_basis, f.inner_main);
    if (basis && it.style->box_sizing == BoxSizing::ContentBox) *basis += main_of(it.box.pb, row);
    // Without a usable flex-basis the item's main size serves as the basis.
    if (!basis) basis = main_of(it.size, row);
    if (basis) {
      it.base = *basis;
    } else {
      // A definite cross size and a ratio give the base directly: a row item 50 high with ratio 2
      // gets base 100.
      OptF cross = f.stretched_cross(it);
      if (cross && it.style->aspect_ratio && *it.style->aspect_ratio > 0) {
        it.base = row ? *cross * *it.style->aspect_ratio : *cross / *it.style->aspect_ratio;
      } else {
        OptSize k{};
        cross_of(k, row) = cross;
        // The content is measured at min-content when the container itself is asked its
        // min-content size, otherwise at max-content.
        const AvailableSpace main_space =
            main_of(f.inner_avail, row).kind == AvailableSpace::Kind::MinContent
                ? AvailableSpace::min_content()
                : AvailableSpace::max_content();
        Size<AvailableSpace> a = make_size(
            row, main_space, shrink_space(cross_of(f.inner_avail, row), f.margin_cross(it)));
        // The content-only bit for the main axis keeps the item's own main size out of its content
        // measurement.
        it.base = main_of(compute(it.node, k, f.inner, a, false, row ? 1u : 2u), row);
        it.content_base = true;
      }
    }
    // No item's base goes below its padding and border.
    it.base = std::max(it.base, main_of(it.box.pb, row));
    // A content-measured base uses the specified minimum or 0; any other base uses the automatic
    // minimum.
    float lo = it.content_base ? main_of(it.min, row).value_or(0.0f)
                               : item_min_main(it, row, f.inner, f.inner_avail);
    // A minimum given explicitly always wins; it.min always holds a value after resolve_box
    // floored it.
    if (!main_of(it.style->min_size, row).is_auto()) lo = *main_of(it.min, row);
    // Clamped to the maximum too, so a content base larger than it is cut.
    it.hypothetical = clampf(it.base, lo, main_of(it.max, row));
  }
}

// Collecting items into flex lines (9.3, step 5): a single line unless the container wraps.
void Engine::collect_lines(Flex& f) {
  // A non-wrapping container never breaks lines; a wrapping one breaks at its definite main space,
  // after every item under min-content, and never under max-content.
  float line_limit = kInf;
  if (f.wrap) {
    const AvailableSpace ms = main_of(f.inner_avail, f.row);
    line_limit =
        ms.is_definite() ? ms.value : (ms.kind == AvailableSpace::Kind::MinContent ? 0.0f : kInf);
  }
  float used = 0;
  Line cur{};
  for (std::size_t i = 0; i < f.items.size(); ++i) {
    const float outer = f.items[i].hypothetical + f.margin_main(f.items[i]);
    // A line is broken only when it already holds an item, so an item wider than the limit still
    // gets a line of its own: limit 100, items 60 and 60, no gap, gives two lines.
    if (cur.end > cur.first && used + f.main_gap + outer > line_limit) {
      f.lines.push_back(cur);
      cur = Line{i, i, 0, 0};
      used = 0;
    }
    // A gap counts only between items, never before the first.
    used += (cur.end > cur.first ? f.main_gap : 0.0f) + outer;
    cur.end = i + 1;
  }
  // The final line is kept, and an empty container gets one empty line, so lines[0] always exists
  // for cross_sizes.
  if (cur.end > cur.first || f.lines.empty()) f.lines.push_back(cur);
}

// The container's inner main size (9.2, step 4): its own where definite, otherwise the longest
// line of hypothetical sizes (minimum contributions under a min-content constraint).
void Engine::container_main_size(Flex& f) {
  const bool row = f.row;
  // A definite inner main size is used as is, regardless of the items.
  if (f.inner_main) {
    f.main_size = *f.inner_main;
    return;
  }
  const bool min_content = main_of(f.inner_avail, row).kind == AvailableSpace::Kind::MinContent;
  float longest = 0;
  for (const auto& ln : f.lines) {
    float sum = 0;
    for (std::size_t i = ln.first; i < ln.end; ++i) {
      auto& it = f.items[i];
      float contribution = it.hypothetical;
      // Under a min-content constraint an item without a specified main size contributes exactly
      // its minimum main size; the max of the minimum and the smaller of the two always equals
      // that minimum.
      if (min_content && !main_of(it.size, row)) {
        contribution =
            std::max(item_min_main(it, row, f.inner, f.inner_avail),
                     std::min(it.hypothetical, item_min_main(it, row, f.inner, f.inner_avail)));
      }
      sum += contribution + f.margin_main(it) + (i > ln.first ? f.main_gap : 0.0f);
    }
    longest = std::max(longest, sum);
  }
  float main_size = longest;
  const AvailableSpace ms = main_of(f.inner_avail, row);
  // The longest line is capped by definite space, then clamped to the container's own content-box
  // bounds.
  if (ms.is_definite()) main_size = std::min(main_size, ms.value);
  const Resolved& r = *f.box;
  f.main_size = clampf(main_size, sub(main_of(r.min, row), main_of(r.pb, row)),
                       sub(main_of(r.max, row), main_of(r.pb, row)));
}

// Resolving the flexible lengths of one line (9.3, step 6, by 9.7): items grow or shrink towards
// the free space, and those whose minimum or maximum clamps them freeze, until every item is
// frozen.
void Engine::resolve_flexible_lengths(Flex& f, const Line& ln) {
  const bool row = f.row;
  auto& items = f.items;
  const std::size_t count = ln.end - ln.first;
  float sum_hyp = 0;
  for (std::size_t i = ln.first; i < ln.end; ++i)
    sum_hyp += items[i].hypothetical + f.margin_main(items[i]);
  const float gaps = count > 1 ? f.main_gap * static_cast<float>(count - 1) : 0.0f;
  // The line grows when its hypothetical sizes, margins and gaps fall short of the main size, and
  // shrinks otherwise.
  const bool grow = sum_hyp + gaps < f.main_size;
  for (std::size_t i = ln.first; i < ln.end; ++i) {
    auto& it = items[i];
    it.frozen = false;
    it.target = it.hypothetical;
    const float factor = grow ? it.style->flex_grow : it.style->flex_shrink;
    // Items with a zero factor, or whose base lies on the wrong side of their clamped size for
    // this direction, are frozen at their hypothetical size from the start.
    if (factor == 0 || (grow && it.base > it.hypothetical) || (!grow && it.base < it.hypothetical))
      it.frozen = true;
  }
  // Frozen items count at their target, unfrozen ones at their base, so the free space shrinks as
  // items freeze.
  auto free_space = [&] {
    float used = gaps;
    for (std::size_t i = ln.first; i < ln.end; ++i) {
      const auto& it = items[i];
      used += (it.frozen ? it.target : it.base) + f.margin_main(it);
    }
    return f.main_size - used;
  };
  // Kept to cap the distribution when the flex factors sum below 1.
  const float initial_free = free_space();
  // Each round freezes at least one item; the guard only bounds a float oddity.
  for (int guard = 0; guard < 64; ++guard) {
    // Each round flexes the unfrozen items, clamps them, then freezes some; the loop ends when
    // none are left.
    bool any = false;
    float factors = 0;
    for (std::size_t i = ln.first; i < ln.end; ++i) {
      if (items[i].frozen) continue;
      any = true;
      factors += grow ? items[i].style->flex_grow : items[i].style->flex_shrink;
    }
    if (!any) break;
    float free = free_space();
    // Factors summing below 1 hand out only that fraction of the initial free space: one item with
    // grow 0.5 and 100 free gets 50.
    if (factors < 1 && std::abs(initial_free * factors) < std::abs(free))
      free = initial_free * factors;
    if (grow) {
      for (std::size_t i = ln.first; i < ln.end; ++i) {
        auto& it = items[i];
        // Growth is shared by grow factor: 90 free with factors 1 and 2 adds 30 and 60.
        if (!it.frozen)
          it.target = it.base + (factors > 0 ? free * it.style->flex_grow / factors : 0.0f);
      }
    } else {
      // Shrinking is weighted by shrink factor times the base less padding and border: bases 110
      // and 210 with 10 of padding and border and shrink 1 weigh 100 and 200, so 60 of overflow
      // takes 20 and 40.
      float scaled_sum = 0;
      for (std::size_t i = ln.first; i < ln.end; ++i) {
        const auto& it = items[i];
        if (!it.frozen) scaled_sum += it.style->flex_shrink * (it.base - main_of(it.box.pb, row));
      }
      for (std::size_t i = ln.first; i < ln.end; ++i) {
        auto& it = items[i];
        if (it.frozen) continue;
        const float scaled = it.style->flex_shrink * (it.base - main_of(it.box.pb, row));
        it.target = it.base - (scaled_sum > 0 ? std::abs(free) * scaled / scaled_sum : 0.0f);
      }
    }
    // Each unfrozen target is clamped to its automatic or specified minimum and its maximum, and
    // the signed corrections are summed.
    float total_violation = 0;
    for (std::size_t i = ln.first; i < ln.end; ++i) {
      auto& it = items[i];
      if (it.frozen) continue;
      const float lo = item_min_main(it, row, f.inner, f.inner_avail);
      const float clamped = clampf(it.target, lo, main_of(it.max, row));
      it.violation = clamped - it.target;
      it.target = clamped;
      total_violation += it.violation;
    }
    for (std::size_t i = ln.first; i < ln.end; ++i) {
      auto& it = items[i];
      if (it.frozen) continue;
      // A zero total freezes everything; a positive total freezes only items the minimum raised, a
      // negative one only items the maximum cut.
      if (total_violation == 0 || (total_violation > 0 && it.violation > 0) ||
          (total_violation < 0 && it.violation < 0))
        it.frozen = true;
    }
  }
}

// Hypothetical cross sizes of the items, the cross size of each line and the container's
// inner cross size (9.4, steps 7 and 8; 9.6, step 15).
void Engine::cross_sizes(Flex& f) {
  const bool row = f.row;
  for (auto& it : f.items) {
    OptF cross = cross_of(it.size, row);
    // A stretched item of a single line with a definite cross size needs no content size here:
    // the line is the container's and the stretch below sets the item's size.
    if (!cross && !f.wrap && f.inner_cross && it.align == Align::Stretch &&
        !f.auto_cross_margin(it)) {
      // The line's cross size comes from the container here, so measuring the item's content would
      // be wasted work.
      it.hyp_cross = 0;
      continue;
    }
    if (cross) {
      // A specified cross size is clamped to the item's bounds without measuring.
      it.hyp_cross = clampf(*cross, cross_of(it.min, row), cross_of(it.max, row));
    } else {
      // Otherwise the item is measured at its flexed main size, so wrapping content gets its
      // height for the width it will have.
      OptSize k{};
      main_of(k, row) = it.target;
      Size<AvailableSpace> a =
          make_size(row, AvailableSpace::definite(it.target),
                    shrink_space(cross_of(f.inner_avail, row), f.margin_cross(it)));
      it.hyp_cross = cross_of(compute(it.node, k, f.inner, a, false), row);
    }
  }
  // Each line is as tall as its tallest item's outer cross size.
  for (auto& ln : f.lines) {
    float c = 0;
    for (std::size_t i = ln.first; i < ln.end; ++i)
      c = std::max(c, f.items[i].hyp_cross + f.margin_cross(f.items[i]));
    ln.cross = c;
  }
  const Resolved& r = *f.box;
  const OptF min_cross_inner = sub(cross_of(r.min, row), cross_of(r.pb, row));
  const OptF max_cross_inner = sub(cross_of(r.max, row), cross_of(r.pb, row));
  // A single line fills a definite container exactly, or else takes its items' size clamped to the
  // container's content-box bounds.
  if (!f.wrap && f.inner_cross)
    f.lines[0].cross = *f.inner_cross;
  else if (!f.wrap)
    f.lines[0].cross = clampf(f.lines[0].cross, min_cross_inner, max_cross_inner);

  // The container's cross size is its own if definite, otherwise the sum of lines and gaps,
  // clamped.
  if (f.inner_cross) {
    f.cross_size = *f.inner_cross;
  } else {
    float cross_size = 0;
    for (std::size_t l = 0; l < f.lines.size(); ++l)
      cross_size += f.lines[l].cross + (l > 0 ? f.cross_gap : 0.0f);
    f.cross_size = clampf(cross_size, min_cross_inner, max_cross_inner);
  }
}

// align-content (9.4, step 9; 9.6, step 16): the lines' stretch and positions in the cross
// space the container has left over. A single-line container keeps its line where it is.
void Engine::align_content(Flex& f) {
  auto& lines = f.lines;
  float total = 0;
  for (std::size_t l = 0; l < lines.size(); ++l)
    total += lines[l].cross + (l > 0 ? f.cross_gap : 0.0f);
  // Negative when the lines overflow the container.
  float free = f.cross_size - total;
  const std::size_t nl = lines.size();
  float start = 0, between = 0;
  // Only a wrapping container distributes cross space; a single line stays at offset 0.
  if (f.wrap) {
    switch (f.style->align_content) {
      case AlignContent::Normal:
      case AlignContent::Stretch:
        // Stretch shares positive free space equally: 30 over 3 lines adds 10 to each.
        if (free > 0) {
          for (auto& ln : lines) ln.cross += free / static_cast<float>(nl);
        }
        break;
      case AlignContent::FlexStart: break;
      case AlignContent::FlexEnd: start = free; break;
      case AlignContent::Center: start = free / 2; break;
      case AlignContent::SpaceBetween:
        // One line or no free space leaves space-between packed at the start.
        if (free > 0 && nl > 1) between = free / static_cast<float>(nl - 1);
        break;
      case AlignContent::SpaceAround:
        if (free > 0) {
          // Space-around with 60 free over 3 lines puts 20 between lines and 10 before the first;
          // with negative free space the lines are centred.
          between = free / static_cast<float>(nl);
          start = between / 2;
        } else {
          start = free / 2;
        }
        break;
      case AlignContent::SpaceEvenly:
        if (free > 0) {
          // Space-evenly with 60 free over 2 lines puts 20 before, between and after.
          between = free / static_cast<float>(nl + 1);
          start = between;
        } else {
          start = free / 2;
        }
        break;
    }
  }
  float pos = start;
  // Each line starts after the previous line, the gap and any distributed space.
  for (auto& ln : lines) {
    ln.pos = pos;
    pos += ln.cross + f.cross_gap + between;
  }
}

// Main-axis alignment (9.5, step 12): auto margins take the free space first, otherwise
// justify-content distributes it.
void Engine::align_main_axis(Flex& f) {
  const bool row = f.row;
  for (const Line& ln : f.lines) {
    const std::size_t count = ln.end - ln.first;
    float used = count > 1 ? f.main_gap * static_cast<float>(count - 1) : 0.0f;
    int auto_margins = 0;
    for (std::size_t i = ln.first; i < ln.end; ++i) {
      const auto& it = f.items[i];
      used += it.target + f.margin_main(it);
      auto_margins += row ? (it.margin_auto.left + it.margin_auto.right)
                          : (it.margin_auto.top + it.margin_auto.bottom);
    }
    float free = f.main_size - used;
    float start = 0, between = 0, per_auto = 0;
    // Auto margins absorb positive free space and stop justify-content from applying; with
    // negative free space they stay 0.
    if (auto_margins > 0) {
      if (free > 0) per_auto = free / static_cast<float>(auto_margins);
    } else {
      switch (f.style->justify_content) {
        case Justify::FlexStart: break;
        case Justify::FlexEnd: start = free; break;
        case Justify::Center: start = free / 2; break;
        case Justify::SpaceBetween:
          // One item or no free space leaves space-between at the start.
          if (free > 0 && count > 1) between = free / static_cast<float>(count - 1);
          break;
        case Justify::SpaceAround:
          if (free > 0) {
            // Space-around and space-evenly share free space as for align-content, and centre the
            // items when it is negative.
            between = free / static_cast<float>(count);
            start = between / 2;
          } else {
            start = free / 2;
          }
          break;
        case Justify::SpaceEvenly:
          if (free > 0) {
            between = free / static_cast<float>(count + 1);
            start = between;
          } else {
            start = free / 2;
          }
          break;
      }
    }
    float pos = start;
    for (std::size_t i = ln.first; i < ln.end; ++i) {
      auto& it = f.items[i];
      const bool a0 = row ? it.margin_auto.left : it.margin_auto.top;
      const bool a1 = row ? it.margin_auto.right : it.margin_auto.bottom;
      const float m0 = (row ? it.margin.left : it.margin.top) + (a0 ? per_auto : 0.0f);
      const float m1 = (row ? it.margin.right : it.margin.bottom) + (a1 ? per_auto : 0.0f);
      // The position is after the leading margin, including its share of auto margin space.
      it.main_pos = pos + m0;
      pos += m0 + it.target + m1 + f.main_gap + between;
    }
  }
}

// Cross-axis alignment (9.4, step 11; 9.6, steps 13 and 14): stretched items take their
// line's cross size, then auto margins or align-self place each item in its line; wrap-reverse
// mirrors the lines last.
void Engine::align_cross_axis(Flex& f) {
  const bool row = f.row;
  const Style& s = *f.style;
  for (std::size_t l = 0; l < f.lines.size(); ++l) {
    const auto& ln = f.lines[l];
    for (std::size_t i = ln.first; i < ln.end; ++i) {
      auto& it = f.items[i];
      // A stretched item takes its line's cross size less margins, clamped; an item with its own
      // cross size or an auto cross margin keeps its measured size.
      if (it.align == Align::Stretch && !cross_of(it.size, row) && !f.auto_cross_margin(it))
        it.cross =
            clampf(ln.cross - f.margin_cross(it), cross_of(it.min, row), cross_of(it.max, row));
      else
        it.cross = it.hyp_cross;
      // Every item is at least as thick as its padding and border.
      it.cross = std::max(it.cross, cross_of(it.box.pb, row));
      it.line = l;
    }
    for (std::size_t i = ln.first; i < ln.end; ++i) {
      auto& it = f.items[i];
      const bool a0 = row ? it.margin_auto.top : it.margin_auto.left;
      const bool a1 = row ? it.margin_auto.bottom : it.margin_auto.right;
      const float m0 = row ? it.margin.top : it.margin.left;
      const float m1 = row ? it.margin.bottom : it.margin.right;
      // Negative when the item overflows its line.
      const float cfree = ln.cross - it.cross - m0 - m1;
      float off = 0;
      if (a0 || a1) {
        // With auto margins, both centre the item, only the leading one pushes it to the end, only
        // the trailing one keeps it at the start; negative room keeps it at the start.
        if (cfree > 0) off = a0 && a1 ? cfree / 2 : (a0 ? cfree : 0.0f);
      } else {
        Align al = it.align;
        // Under wrap-reverse the start and end of a line swap; stretch and baseline count as start
        // and so move to the end.
        if (s.flex_wrap == FlexWrap::WrapReverse) {
          if (al == Align::FlexStart || al == Align::Stretch || al == Align::Baseline)
            al = Align::FlexEnd;
          else if (al == Align::FlexEnd)
            al = Align::FlexStart;
        }
        if (al == Align::FlexEnd)
          off = cfree;
        else if (al == Align::Center)
          off = cfree / 2;
      }
      it.cross_pos = ln.pos + m0 + off;
    }
  }
  // Lines are mirrored in the container's cross space while each item keeps its offset within its
  // line: cross size 100, a line at 0 and 30 thick moves to 70.
  if (s.flex_wrap == FlexWrap::WrapReverse) {
    for (auto& it : f.items) {
      const auto& ln = f.lines[it.line];
      const float mirrored_line = f.cross_size - ln.pos - ln.cross;
      it.cross_pos = mirrored_line + (it.cross_pos - ln.pos);
    }
  }
}

// Lays out each item at its final size and places it in the container's content box, with
// its relative offsets; `out` is the container's border-box size.
void Engine::place_items(Flex& f, Size<float> out) {
  const bool row = f.row;
  const Resolved& r = *f.box;
  const float start_x = r.border.left + r.padding.left;
  const float start_y = r.border.top + r.padding.top;
  // The final content box comes from the container's border box, which may be a caller-fixed size
  // different from the flex result.
  const float inner_w = std::max(out.width - r.pb.width, 0.0f);
  const float inner_h = std::max(out.height - r.pb.height, 0.0f);
  const OptSize final_inner{inner_w, inner_h};
  for (auto& it : f.items) {
    Size<float> sz = make_size(row, it.target, it.cross);
    OptSize k{sz.width, sz.height};
    // Each item is laid out at exactly its flexed size, with percentages in its box resolved
    // against the final content box.
    compute(it.node, k, final_inner,
            {AvailableSpace::definite(sz.width), AvailableSpace::definite(sz.height)}, true);
    float mp = it.main_pos;
    // Reversed directions mirror within the main size: main size 200, position 10, size 50 puts
    // the item at 140.
    if (reversed(f.style->flex_direction)) mp = f.main_size - it.main_pos - it.target;
    float x = row ? mp : it.cross_pos;
    float y = row ? it.cross_pos : mp;
    const auto& in = it.style->inset;
    // Relative insets shift the item after placement; left beats right and top beats bottom, with
    // percentages against the content box.
    if (OptF l = resolve(in.left, inner_w))
      x += *l;
    else if (OptF rr = resolve(in.right, inner_w))
      x -= *rr;
    if (OptF t = resolve(in.top, inner_h))
      y += *t;
    else if (OptF b = resolve(in.bottom, inner_h))
      y -= *b;
    auto& res = tree_.nodes_[it.node].result;
    // Stored relative to the container's border-box corner, so border and padding are added here.
    res.x = start_x + x;
    res.y = start_y + y;
  }
}

// ---------------------------------------------------------------- absolute children
void Engine::absolute_children(NodeRef n, const Resolved& r, Size<float> outer) {
  auto& node = tree_.nodes_[n];
  const Style& s = node.style;
  // The containing block is the parent's padding box: its border box less the borders.
  const float cb_w = std::max(outer.width - r.border.left - r.border.right, 0.0f);
  const float cb_h = std::max(outer.height - r.border.top - r.border.bottom, 0.0f);
  const OptSize cb{cb_w, cb_h};
  for (NodeRef c : tree_.children(n)) {
    auto& cn = tree_.nodes_[c];
    const Style& cs = cn.style;
    if (cs.position != Position::Absolute || cs.display == Display::None) continue;
    // The child's percentages resolve against the padding box.
    const Resolved cr = resolve_box(cs, cb);
    const Edges<float> m{resolve0(cs.margin.left, cb_w), resolve0(cs.margin.right, cb_w),
                         resolve0(cs.margin.top, cb_w), resolve0(cs.margin.bottom, cb_w)};
    // Unresolvable insets are absent, leaving that side to the static position.
    const OptF left = resolve(cs.inset.left, cb_w), right = resolve(cs.inset.right, cb_w);
    const OptF top = resolve(cs.inset.top, cb_h), bottom = resolve(cs.inset.bottom, cb_h);
    OptSize sz = cr.size;
    // Both insets fix the size from the room between them: a block 300 wide, left 10, right 20 and
    // no margins gives 270.
    if (!sz.width && left && right) sz.width = cb_w - *left - *right - m.left - m.right;
    if (!sz.height && top && bottom) sz.height = cb_h - *top - *bottom - m.top - m.bottom;
    if (sz.width) sz.width = clampf(*sz.width, cr.min.width, cr.max.width);
    if (sz.height) sz.height = clampf(*sz.height, cr.min.height, cr.max.height);
    // A ratio fills the missing axis from the other, then clamps it, as compute does.
    if (cs.aspect_ratio && *cs.aspect_ratio > 0) {
      if (sz.width && !sz.height)
        sz.height = clampf(*sz.width / *cs.aspect_ratio, cr.min.height, cr.max.height);
      else if (sz.height && !sz.width)
        sz.width = clampf(*sz.height * *cs.aspect_ratio, cr.min.width, cr.max.width);
    }
    // An automatic width shrinks to fit the room the insets leave; an automatic height is the
    // content's, however little room is left below (a drop-down list under its field).
    Size<AvailableSpace> avail{
        AvailableSpace::definite(
            std::max(cb_w - left.value_or(0) - right.value_or(0) - m.left - m.right, 0.0f)),
        sz.height ? AvailableSpace::definite(std::max(
                        cb_h - top.value_or(0) - bottom.value_or(0) - m.top - m.bottom, 0.0f))
                  : AvailableSpace::max_content()};
    // First a sizing pass in the room the insets leave, then a full layout at exactly the size it
    // found.
    Size<float> got = compute(c, sz, cb, avail, false);
    const Size<float> fin = got;
    compute(c, {fin.width, fin.height}, cb,
            {AvailableSpace::definite(fin.width), AvailableSpace::definite(fin.height)}, true);
    const bool row = row_axis(s.flex_direction);
    const float content_x = r.border.left + r.padding.left;
    const float content_y = r.border.top + r.padding.top;
    const float content_w = std::max(outer.width - r.pb.width, 0.0f);
    const float content_h = std::max(outer.height - r.pb.height, 0.0f);
    // Static position: placed as the container's only item would be.
    auto static_pos = [&](bool main_axis, float start, float room, float size, float m0, float m1) {
      // Free space along the axis for a single item; it may be negative.
      float free = room - size - m0 - m1;
      if (main_axis) {
        Justify j = s.justify_content;
        bool end = j == Justify::FlexEnd;
        // Reversing the direction swaps start and end for every value except centre; space-between
        // counts as start and so moves to the end.
        if (reversed(s.flex_direction)) end = !end && j != Justify::Center;
        if (j == Justify::Center || j == Justify::SpaceAround || j == Justify::SpaceEvenly)
          return start + m0 + free / 2;
        return end ? start + m0 + free : start + m0;
      }
      // Under wrap-reverse flex-end becomes the start and every other value except centre becomes
      // the end.
      Align a = cs.align_self == Align::Auto ? s.align_items : cs.align_self;
      if (s.flex_wrap == FlexWrap::WrapReverse) {
        if (a == Align::FlexEnd)
          a = Align::FlexStart;
        else if (a != Align::Center)
          a = Align::FlexEnd;
      }
      if (a == Align::Center) return start + m0 + free / 2;
      if (a == Align::FlexEnd) return start + m0 + free;
      return start + m0;
    };
    float x, y;
    // A left inset is measured from the padding edge, a right inset from the right padding edge
    // back by the child's width; with neither the static position is used.
    if (left)
      x = r.border.left + *left + m.left;
    else if (right)
      x = outer.width - r.border.right - *right - m.right - fin.width;
    else
      x = static_pos(row, content_x, content_w, fin.width, m.left, m.right);
    // Top and bottom follow the same rule as left and right.
    if (top)
      y = r.border.top + *top + m.top;
    else if (bottom)
      y = outer.height - r.border.bottom - *bottom - m.bottom - fin.height;
    else
      y = static_pos(!row, content_y, content_h, fin.height, m.top, m.bottom);
    // Stored relative to the parent's border-box corner, like items placed by place_items.
    cn.result.x = x;
    cn.result.y = y;
  }
}

// ---------------------------------------------------------------- LayoutTree
namespace {
// Checks exactly the fields resolve_box resolves against the parent size; when none is a
// percentage, compute drops the parent size from the question.
bool has_percentages(const Style& s) {
  auto pct = [](const Length& l) { return l.unit == Length::Unit::Percent; };
  auto edges = [&](const Edges<Length>& e) {
    return pct(e.left) || pct(e.right) || pct(e.top) || pct(e.bottom);
  };
  auto size = [&](const Size<Length>& z) { return pct(z.width) || pct(z.height); };
  return size(s.size) || size(s.min_size) || size(s.max_size) || edges(s.padding) ||
         edges(s.border);
}
}  // namespace

// ---------------------------------------------------------------- answers
void LayoutTree::Answers::copy_from(const Answers& other) {
  // laid_for and laid_size are copied only when there is a layout to describe.
  count = other.count;
  next = other.next;
  laid = other.laid;
  if (laid) {
    laid_for = other.laid_for;
    laid_size = other.laid_size;
  }
  // Only the filled entries are copied.
  std::copy_n(other.entries, count, entries);
}

const Size<float>* LayoutTree::Answers::find(const Question& q) const {
  // A linear scan: the table is small and fixed in size.
  for (std::uint32_t i = 0; i < count; ++i)
    if (entries[i].question == q) return &entries[i].size;
  return nullptr;
}

void LayoutTree::Answers::insert(const Question& q, Size<float> size) {
  // The table fills up first; once full, each new answer replaces the oldest in turn, next cycling
  // through every slot.
  if (count < kAnswers) {
    entries[count++] = {q, size};
    return;
  }
  entries[next] = {q, size};
  next = (next + 1) % kAnswers;
}

NodeRef LayoutTree::add(const Style& style, bool measured, std::uint64_t context,
                        std::span<const NodeRef> children, std::optional<NodeRef> was) {
  // A node's reference is its index in nodes_, so references stay valid until clear().
  const auto ref = static_cast<NodeRef>(nodes_.size());
  Node& n = nodes_.emplace_back();
  n.style = style;
  n.percentages = has_percentages(style);
  n.measured = measured;
  n.context = context;
  // A node's children are stored as one contiguous run in children_, appended in the order given.
  n.first_child = static_cast<std::uint32_t>(children_.size());
  n.child_count = static_cast<std::uint32_t>(children.size());
  children_.insert(children_.end(), children.begin(), children.end());
  // Without a valid previous node the new one starts with no results or answers.
  if (!was || *was >= prev_.size()) return ref;
  const Node& p = prev_[*was];
  // Reuse needs the same kind of node, child count and style.
  if (p.measured != measured || p.child_count != n.child_count || !(p.style == style)) return ref;
  // Each child must itself have been carried over from the previous node's child at the same
  // position, so reuse only happens when the whole subtree matched.
  for (std::uint32_t k = 0; k < n.child_count; ++k)
    if (nodes_[children[k]].carried != prev_children_[p.first_child + k]) return ref;
  // The previous layout and cached answers carry over, so an unchanged subtree is not measured
  // again.
  n.carried = *was;
  n.result = p.result;
  n.answers = p.answers;
  return ref;
}

void LayoutTree::clear() {
  // The finished tree becomes the previous one that the next build's `was` references index into;
  // the tree before it is dropped.
  std::swap(nodes_, prev_);
  std::swap(children_, prev_children_);
  nodes_.clear();
  children_.clear();
}

std::span<const NodeRef> LayoutTree::children(NodeRef node) const {
  // at() throws std::out_of_range for a reference that does not exist.
  const Node& n = nodes_.at(node);
  return {children_.data() + n.first_child, n.child_count};
}

NodeRef LayoutTree::new_leaf(const Style& style, std::optional<NodeRef> was) {
  return add(style, false, 0, {}, was);
}

NodeRef LayoutTree::new_measured(const Style& style, std::uint64_t context,
                                 std::optional<NodeRef> was) {
  return add(style, true, context, {}, was);
}

std::expected<NodeRef, LayoutError> LayoutTree::new_node(const Style& style,
                                                         std::span<const NodeRef> children,
                                                         std::optional<NodeRef> was) {
  // Children must be added before their parent, so a tree is built from the leaves up.
  for (NodeRef c : children) {
    if (c >= nodes_.size())
      return std::unexpected(LayoutError{"child node " + std::to_string(c) + " does not exist"});
  }
  return add(style, false, 0, children, was);
}

void LayoutTree::clear_answers() {
  // Drops every cached answer and layout record, so the next compute measures each node afresh.
  for (auto& n : nodes_) n.answers = Answers{};
}

std::expected<void, LayoutError> LayoutTree::compute(NodeRef root, Size<AvailableSpace> available,
                                                     MeasureFn measure) {
  // A missing root is reported as an error instead of reaching the engine.
  if (root >= nodes_.size()) return std::unexpected(LayoutError{"the root node does not exist"});
  Engine engine(*this, measure);
  // The root's percentages resolve against the space offered where it is definite.
  const OptSize parent{
      available.width.is_definite() ? OptF(available.width.value) : std::nullopt,
      available.height.is_definite() ? OptF(available.height.value) : std::nullopt};
  // The root has no fixed size; the root is then placed at the origin.
  engine.compute(root, {}, parent, available, true);
  nodes_[root].result.x = 0;
  nodes_[root].result.y = 0;
  return {};
}

}  // namespace qm_ui::layout
