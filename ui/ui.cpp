// The Ui: the rebuild decision, layout and absolute rectangles, the paint walk into the draw
// list, hit testing and input.
//
// Sections: construction and preferences · frame · layout · paint · input.
#include "ui/ui.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "base/assert.hpp"
#include "base/log.hpp"
#include "base/numeric.hpp"
#include "engine/messages/key_codes.hpp"
#include "ui/icons.hpp"
#include "ui/round.hpp"

namespace qm_ui {

namespace {
constexpr const char* kUiTarget = "qm_ui::ui";

// Used for scales and anchor positions, so a NaN in either always reads as a change.
bool same_float(float a, float b) { return a == b; }  // a value that is not a number never equals
}  // namespace

// ---------------------------------------------------------------- construction and preferences
Ui::Ui(std::shared_ptr<UiFonts> fonts, std::unique_ptr<Clipboard> clipboard)
    : clipboard_(clipboard ? std::move(clipboard) : std::make_unique<MemoryClipboard>()),
      fonts_(fonts ? std::move(fonts) : std::make_shared<UiFonts>()) {
  // The Interaction holds a raw pointer to the clipboard the Ui owns. The member initialiser swaps
  // in a MemoryClipboard for a null one, so the pointer is never null here.
  interaction_.clipboard = clipboard_.get();
}

void Ui::set_prefs(ClientPrefs prefs) {
  // Only a change of reduced motion forces a rebuild, because the theme depends on it.
  // prefs_changed_ is left alone, since the change came from the caller and take_prefs_change()
  // should not hand it back.
  if (prefs.reduced_motion != theme_.reduced_motion) {
    theme_.reduced_motion = prefs.reduced_motion;
    force_ = true;
  }
  prefs_ = std::move(prefs);
}

std::optional<ClientPrefs> Ui::take_prefs_change() {
  // Each change made during a build is reported once, then the flag is cleared.
  if (!prefs_changed_) return std::nullopt;
  prefs_changed_ = false;
  return prefs_;
}

std::optional<std::array<float, 4>> Ui::ime_area() const {
  if (!caret_area_) return std::nullopt;
  // The caret area is in physical pixels, and dividing by the display scale gives window units.
  // For example, x 200 at display scale 2 becomes 100. Before the first frame the divisor is 1.
  const float d = viewport_ ? viewport_->display_scale : 1.0f;
  const auto& c = *caret_area_;
  return std::array<float, 4>{c[0] / d, c[1] / d, c[2] / d, c[3] / d};
}

void Ui::set_anchors(std::vector<Anchor> anchors) {
  if (anchors.size() == anchors_.size() &&
      std::equal(anchors.begin(), anchors.end(), anchors_.begin(),
                 [](const Anchor& a, const Anchor& b) {
                   return a.key == b.key && same_float(a.x, b.x) && same_float(a.y, b.y);
                 }))
    return;
  // Anchors are always stored, but they force a rebuild only when the last build read them through
  // read_anchors().
  if (uses_anchors_) force_ = true;
  anchors_ = std::move(anchors);
}

// ---------------------------------------------------------------- frame
UiFrame Ui::frame_with(const std::function<void(UiTree&)>& build,
                       const std::function<bool()>& needs_frame, const Viewport& vp, double time) {
  // There is nothing to reuse before the first frame, so it always rebuilds.
  bool rebuild = force_ || !viewport_;
  if (!rebuild) {
    const Viewport& old = *viewport_;
    rebuild = !same_float(vp.display_scale, old.display_scale) ||
              !same_float(vp.ui_scale, old.ui_scale) || vp.width != old.width ||
              vp.height != old.height;
  }
  // An animating tree, a moving interaction, or a reached wake time also rebuild. needs_frame is
  // asked only when none of these applies.
  rebuild = rebuild || tree_animating_ || interaction_.moving || (wake_at_ && time >= *wake_at_);
  if (!rebuild && needs_frame) rebuild = needs_frame();
  UiFrame out;
  // Without a rebuild, the previous draw list is handed out again along with any pending atlas and
  // image uploads.
  if (!rebuild) {
    out.atlas_uploads = atlas_.take_uploads();
    out.image_uploads = images_.take_uploads();
    out.draw_list = &draw_list_;
    return out;
  }

  // These flags are cleared before the build so the build and the input handlers can set them
  // again.
  force_ = false;
  interaction_.moving = false;
  // Animations the build does not mark as used again are dropped by drop_unused_animations()
  // afterwards.
  for (auto& [key, a] : interaction_.animations) a.used = false;
  // s converts logical units to pixels. For example, 1920×1080 at display scale 2 and ui scale 1.5
  // gives s 3 and a logical size of 640×360.
  const float s = vp.display_scale * vp.ui_scale;
  const std::array<float, 2> logical{static_cast<float>(vp.width) / s,
                                     static_cast<float>(vp.height) / s};

  UiTree tree(TreeContext{theme_, interaction_, images_, prefs_, anchors_, rects_}, time, logical,
              vp.ui_scale);
  // The tree is built into the node array of a rebuild before: a screen rarely changes its
  // node count much, and a fresh array of that size costs more than the rest of the build.
  if (spare_nodes_.capacity() > tree.nodes.capacity()) {
    spare_nodes_.push_back(std::move(tree.nodes.front()));
    tree.nodes.swap(spare_nodes_);
    spare_nodes_.clear();
  }
  // The tree only borrows these stores for the build. They are swapped back before the tree is
  // destroyed so the next frame_with finds them.
  tree.spare_children_.swap(spare_children_);
  tree.spare_texts_.swap(spare_texts_);
  tree.indexed_ids_.swap(indexed_ids_);
  build(tree);
  tree.spare_children_.swap(spare_children_);
  tree.spare_texts_.swap(spare_texts_);
  tree.indexed_ids_.swap(indexed_ids_);

  interaction_.drop_unused_animations();
  interaction_.clear_frame_events();
  tree_animating_ = tree.animating;
  wake_at_ = tree.wake_at;
  rect_queries_ = std::move(tree.rect_queries);
  hotkeys_ = std::move(tree.hotkeys);
  uses_anchors_ = tree.uses_anchors;
  // A focus change made during the build needs another rebuild to show it.
  if (tree.refocus) force_ = true;
  // new_prefs replaces the preferences first, then panel places and reduced motion are applied
  // over it, so later sources win.
  if (tree.new_prefs) {
    prefs_ = std::move(*tree.new_prefs);
    prefs_changed_ = true;
  }
  for (auto& [name, place] : tree.panel_places) {
    prefs_.panels.insert_or_assign(name, place);
    prefs_changed_ = true;
  }
  if (tree.reduced_motion) {
    if (*tree.reduced_motion != theme_.reduced_motion) {
      theme_.reduced_motion = *tree.reduced_motion;
      force_ = true;
    }
    prefs_.reduced_motion = *tree.reduced_motion;
    prefs_changed_ = true;
  }
  // rebuilds_ stamps the text layouts used in this rebuild; text_layouts_.retain() and
  // paint_text() both use it.
  ++rebuilds_;

  // nodes_ still holds the previous tree here, so the comparison must happen before the exchange
  // below.
  const bool keep = keeps_layout(tree.nodes, vp);
  // The engine's answers for the last tree hold for this one where nodes repeat, as long as
  // texts are measured at the same scale.
  const bool carry =
      viewport_ && same_float(viewport_->display_scale * viewport_->ui_scale, s) && !nodes_.empty();
  if (keep) {
    // When the layout is kept, prev_nodes_ stays the tree before the last relayout, which matches
    // prev_engine_nodes_. On a relayout, the old nodes_ becomes prev_nodes_ and the oldest tree
    // becomes spare.
    spare_nodes_ = std::exchange(nodes_, std::move(tree.nodes));
  } else {
    spare_nodes_ = std::exchange(prev_nodes_, std::exchange(nodes_, std::move(tree.nodes)));
  }
  recycle_spare_nodes();
  // viewport_ must be current before paint(), which reads its size for the root clip.
  viewport_ = vp;
  if (!keep) lay_out(s, logical, carry);

  // This tells paint_text() that the text layouts it remembered from the previous paint still
  // hold.
  paint_keeps_layout_ = keep;
  paint(s);
  // paint_text() records a caret area for any text with a caret. It is kept only when the focused
  // node is a text field in this paint's focus list.
  if (!(interaction_.focused &&
        std::any_of(focus_list_.begin(), focus_list_.end(), [&](const auto& e) {
          return e.first == *interaction_.focused && e.second.text;
        })))
    caret_area_.reset();
  text_layouts_.retain(rebuilds_);

  // Each queried id takes the first node with that id. Its box, including translation, is
  // converted to logical units, and any new or changed rectangle forces another rebuild so
  // rect_of() returns it.
  for (NodeId id : rect_queries_) {
    auto it = std::find_if(nodes_.begin(), nodes_.end(), [&](const Node& n) { return n.id == id; });
    if (it == nodes_.end()) continue;
    const auto& b = node_rects_[static_cast<std::size_t>(it - nodes_.begin())].box;
    const UiRect r{b[0] / s, b[1] / s, b[2] / s, b[3] / s};
    auto [slot, inserted] = rects_.try_emplace(id, r);
    if (inserted || !(slot->second == r)) {
      slot->second = r;
      force_ = true;
    }
  }
  // Hover is tested against the rectangles just painted, and update_hover() forces a rebuild when
  // the hovered node changes.
  update_hover();

  out.atlas_uploads = atlas_.take_uploads();
  out.image_uploads = images_.take_uploads();
  out.draw_list = &draw_list_;
  out.rebuilt = true;
  out.relaid = !keep;
  return out;
}

void Ui::recycle_spare_nodes() {
  // The spare stores grow to the largest tree seen and never shrink.
  if (spare_children_.size() < spare_nodes_.size()) {
    spare_children_.resize(spare_nodes_.size());
    spare_texts_.resize(spare_nodes_.size());
  }
  // Only the storage a screen's ordinary nodes need: a long list or text once shown is not
  // held on to for ever.
  constexpr std::size_t kMaxChildren = 1024, kMaxTextBytes = 1024;
  for (std::size_t i = 0; i < spare_nodes_.size(); ++i) {
    Node& old = spare_nodes_[i];
    const std::size_t kids = old.children.capacity();
    // A child list is taken only when it is larger than the one already held, and only up to 1024
    // entries. It is cleared so that add() hands out an empty vector.
    if (kids > spare_children_[i].capacity() && kids <= kMaxChildren) {
      old.children.clear();
      spare_children_[i].swap(old.children);
    }
    // A kept string is not cleared, because text() assigns over it.
    if (auto* t = std::get_if<content::Text>(&old.content);
        t && t->text.capacity() > spare_texts_[i].capacity() && t->text.capacity() <= kMaxTextBytes)
      spare_texts_[i].swap(t->text);
  }
  // Clearing destroys what is left of the old nodes but keeps the array's capacity for
  // frame_with() to reuse.
  spare_nodes_.clear();
}

// ---------------------------------------------------------------- layout
namespace {

// The comparisons below are those the types' defaulted operators make (a NaN never equals),
// written out so that they inline and mostly do not branch: the check runs over every node of
// every rebuild. They give 0 or 1, to be combined with & rather than &&.
[[gnu::always_inline]] inline unsigned same(float a, float b) { return a == b; }
unsigned same(const std::optional<Stroke>& a, const std::optional<Stroke>& b) {
  // Two strokes match when both are absent, or when both are present with equal widths; colours
  // are ignored.
  return a ? b && a->width == b->width : !b;  // only the width takes room
}

// A style's members, byte for byte: no padding lies between them, so two styles lay out alike
// when their bytes are the same.
constexpr std::size_t kStyleBytes = [] {
  using S = layout::Style;
  return sizeof(S::display) + sizeof(S::position) + sizeof(S::box_sizing) + sizeof(S::reserved) +
         sizeof(S::inset) + sizeof(S::size) + sizeof(S::min_size) + sizeof(S::max_size) +
         sizeof(S::aspect_ratio) + sizeof(S::margin) + sizeof(S::padding) + sizeof(S::border) +
         sizeof(S::gap) + sizeof(S::flex_basis) + sizeof(S::flex_grow) + sizeof(S::flex_shrink) +
         sizeof(S::scrollbar_width) + sizeof(S::overflow) + sizeof(S::flex_direction) +
         sizeof(S::flex_wrap) + sizeof(S::align_items) + sizeof(S::align_self) +
         sizeof(S::align_content) + sizeof(S::justify_content);
}();
// same_layout() compares the style as raw bytes, so a member added to layout::Style without being
// counted here stops the build instead of being compared as padding.
static_assert(kStyleBytes == sizeof(layout::Style),
              "a layout style has padding, or a member not counted here");
// A size that is a multiple of 8 lets the 16-byte loop plus one 8-byte tail cover every byte.
static_assert(sizeof(layout::Style) % 8 == 0 && sizeof(layout::Length) == 8);

// Whether two styles lay out alike, as their defaulted operator== says, but compared as bytes:
// the same bytes and no value that is not a number in them (a NaN never equals itself, so a
// style that holds one is never kept). Only a float can read as a NaN: the other four-byte words
// of a style hold small numbers (enums, units, whether the aspect ratio is set). A zero whose
// sign differs reads as a change, and costs a layout.
bool same_layout(const layout::Style& a, const layout::Style& b) {
  const auto* pa = reinterpret_cast<const unsigned char*>(&a);
  const auto* pb = reinterpret_cast<const unsigned char*>(&b);
  constexpr std::size_t kBytes = sizeof(layout::Style);
#if defined(__SSE2__)
  __m128i diff = _mm_setzero_si128();
  __m128 nan = _mm_setzero_ps();
  auto fold = [&](__m128i va, __m128i vb) {
    diff = _mm_or_si128(diff, _mm_xor_si128(va, vb));
    // Every four-byte lane is read as a float, and an unordered compare of a lane with itself is
    // true only for a NaN.
    const __m128 fa = _mm_castsi128_ps(va);
    nan = _mm_or_ps(nan, _mm_cmpunord_ps(fa, fa));
  };
  std::size_t i = 0;
  for (; i + 16 <= kBytes; i += 16)
    fold(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pa + i)),
         _mm_loadu_si128(reinterpret_cast<const __m128i*>(pb + i)));
  if constexpr (kBytes % 16 != 0)  // the last eight bytes, the rest of the lanes zero
    fold(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pa + i)),
         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pb + i)));
  // Only a's lanes are checked for NaN. If any byte differs the result is false anyway, and if
  // none differ, b holds the same NaNs.
  const __m128i any = _mm_or_si128(diff, _mm_castps_si128(nan));
  // The mask is 0xFFFF only when all 16 bytes of the combined difference and NaN flags are zero.
  return _mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xFFFF;
#else
  std::uint32_t diff = 0;
  bool nan = false;
  for (std::size_t i = 0; i < kBytes; i += 4) {
    std::uint32_t wa, wb;
    std::memcpy(&wa, pa + i, 4);
    std::memcpy(&wb, pb + i, 4);
    diff |= wa ^ wb;
    // A magnitude above the infinity pattern 0x7f800000 has an all-ones exponent and a nonzero
    // mantissa, which is a NaN.
    nan |= (wa & 0x7fffffffu) > 0x7f800000u;
  }
  return diff == 0 && !nan;
#endif
}

// Children are compared by index and in order, so a reordered child list counts as a change.
bool same_children(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)  // a few entries: a library call costs more
    if (a[i] != b[i]) return false;
  return true;
}

// The drawn border and rules take layout room. A full border sets all four sides, then the rules
// override one side each: border 1 with left rule 3 gives left 3 and the other sides 1.
layout::Style engine_style(const Node& n) {
  layout::Style st = n.layout;
  if (n.style.border) {
    const auto w = layout::Length::points(n.style.border->width);
    st.border = {w, w, w, w};
  }
  if (n.style.left_rule) st.border.left = layout::Length::points(n.style.left_rule->width);
  if (n.style.bottom_rule) st.border.bottom = layout::Length::points(n.style.bottom_rule->width);
  return st;
}

const content::Text* text_of(const Node& n) { return std::get_if<content::Text>(&n.content); }

}  // namespace

// Only what moves boxes is compared: viewport, node count, child lists, layout styles, stroke
// widths, zoom and its origin, and texts. Fills, colours, shadows, opacity and translation change
// only the paint.
bool Ui::keeps_layout(const std::vector<Node>& next, const Viewport& vp) const {
  if (!viewport_) return false;
  const Viewport& old = *viewport_;
  if (!same_float(vp.display_scale, old.display_scale) || !same_float(vp.ui_scale, old.ui_scale) ||
      vp.width != old.width || vp.height != old.height)
    return false;
  // The boxes from the last layout must cover every current node to be reused.
  if (next.size() != nodes_.size() || layout_boxes_.size() != nodes_.size()) return false;
  for (std::size_t i = 0; i < next.size(); ++i) {
    const Node& a = next[i];
    const Node& b = nodes_[i];
    const NodeStyle& sa = a.style;
    const NodeStyle& sb = b.style;
    // & evaluates every comparison without branching, as described above; the child and byte
    // comparisons stay behind || because they cost more.
    if (!(same(sa.border, sb.border) & same(sa.left_rule, sb.left_rule) &
          same(sa.bottom_rule, sb.bottom_rule) & same(sa.zoom, sb.zoom) &
          same(sa.zoom_origin[0], sb.zoom_origin[0]) &
          same(sa.zoom_origin[1], sb.zoom_origin[1])) ||
        !same_children(a.children, b.children) || !same_layout(a.layout, b.layout))
      return false;
    const auto* ta = text_of(a);
    const auto* tb = text_of(b);
    if ((ta == nullptr) != (tb == nullptr)) return false;
    // The whole TextFormat is compared here through its operator==, which takes in more fields
    // than measures_alike() does.
    if (ta && (ta->text != tb->text || !(ta->format == tb->format))) return false;
  }
  return true;
}

// The previous tree's node that each new node repeats: the roots, then child by child, where
// the child at the same place has the same id, else the first old child with that id. Only the
// engine decides what a match may carry over; a poor match only costs answers.
void Ui::match_nodes() {
  constexpr auto kNone = ~std::uint32_t{0};
  match_.assign(nodes_.size(), kNone);
  if (nodes_.empty() || prev_nodes_.empty()) return;
  // Roots always match. Children always have higher indices than their parent (lay_out asserts
  // this), so walking in index order sets a parent's match before its children are reached.
  match_[0] = 0;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (match_[i] == kNone) continue;
    const auto& kids = nodes_[i].children;
    const auto& old_kids = prev_nodes_[match_[i]].children;
    for (std::size_t k = 0; k < kids.size(); ++k) {
      const std::uint64_t c = kids[k];
      // Child indices outside the tree are skipped.
      if (c >= nodes_.size()) continue;
      const NodeId id = nodes_[c].id;
      auto same_id = [&](std::uint64_t o) {
        return o < prev_nodes_.size() && prev_nodes_[o].id == id;
      };
      // The child at the same position is tried first. Otherwise the first old sibling with the id
      // is used, so duplicate sibling ids all map to that first one.
      if (k < old_kids.size() && same_id(old_kids[k])) {
        match_[c] = static_cast<std::uint32_t>(old_kids[k]);
      } else if (auto it = std::find_if(old_kids.begin(), old_kids.end(), same_id);
                 it != old_kids.end()) {
        match_[c] = static_cast<std::uint32_t>(*it);
      }
    }
  }
}

namespace {
// Whether two texts measure alike: what shapes them and whether they wrap.
bool measures_alike(const content::Text& a, const content::Text& b) {
  const TextFormat& f = a.format;
  const TextFormat& g = b.format;
  // Colour and glow are not compared, so a colour change alone still lets the engine keep its
  // measurement.
  return a.text == b.text && f.size == g.size && f.line_height == g.line_height &&
         f.letter_spacing == g.letter_spacing && f.weight == g.weight && f.upper == g.upper &&
         f.single_line == g.single_line && f.centred == g.centred && f.family == g.family;
}
}  // namespace

void Ui::lay_out(float s, std::array<float, 2> logical, bool carry) {
  if (carry) match_nodes();
  layout_tree_.clear();
  // After the swap, prev_engine_nodes_ holds the handles of the last layout, which are indexed
  // like prev_nodes_.
  std::swap(engine_nodes_, prev_engine_nodes_);
  engine_nodes_.assign(nodes_.size(), 0);
  std::vector<layout::NodeRef>& kids = scratch_kids_;
  // Nodes are walked from the last index down, so every child's engine node exists before its
  // parent asks for it.
  for (std::size_t i = nodes_.size(); i-- > 0;) {
    const Node& n = nodes_[i];
    const layout::Style st = engine_style(n);
    const auto* text = text_of(n);
    std::optional<layout::NodeRef> was;
    if (carry && match_[i] < prev_nodes_.size()) {
      const auto* old_text = text_of(prev_nodes_[match_[i]]);
      // A handle is carried over only when both nodes are texts that measure alike, or when
      // neither is a text.
      if (text ? old_text && measures_alike(*text, *old_text) : !old_text)
        was = prev_engine_nodes_[match_[i]];
    }
    if (text) {
      // Text nodes become measured leaves whose context is their node index, which measure()
      // receives back. Their children are not given to the engine.
      engine_nodes_[i] = layout_tree_.new_measured(st, i, was);
      continue;
    }
    kids.clear();
    for (std::uint64_t c : n.children) {
      QM_ASSERT(c > i && c < nodes_.size(), "node {}'s child {} is missing from the tree", i, c);
      kids.push_back(engine_nodes_[c]);
    }
    auto made = layout_tree_.new_node(st, kids, was);
    QM_ASSERT(made.has_value(), "{}", made.error().message);
    engine_nodes_[i] = *made;
  }
  // The engine asks a text once per distinct question; its cache entry is looked up once.
  measured_layouts_.assign(nodes_.size(), nullptr);
  measures_.assign(nodes_.size(), 0);
  // Runs once per distinct size question from the engine. measures_ counts the calls per node, and
  // measured_layouts_ keeps the looked-up layout so the cache is searched once per node per
  // layout.
  auto measure = [&](std::uint64_t ctx, layout::Size<std::optional<float>> known,
                     layout::Size<layout::AvailableSpace> avail) -> layout::Size<float> {
    ++measures_[ctx];
    const auto* t = text_of(nodes_[ctx]);
    if (!t) return {0, 0};
    const bool single = t->format.single_line != 0;
    std::optional<float> width = known.width;
    // A known width wins. Otherwise wrapping text takes a definite available width, or 0 under
    // min-content, so it breaks at every chance. Under max-content, and for single-line text, it
    // is measured unwrapped.
    if (!width && !single) {
      if (avail.width.is_definite())
        width = avail.width.value;
      else if (avail.width.kind == layout::AvailableSpace::Kind::MinContent)
        width = 0.0f;
    }
    TextLayout*& layout = measured_layouts_[ctx];
    if (!layout) layout = &text_layouts_.get(*fonts_, t->text, t->format, s, rebuilds_);
    // The wrap width is converted to pixels with one pixel of slack, matching the +1 in
    // paint_text(): width 100 at s 2 wraps at 201 px. The measured size is converted back to
    // logical units, and known dimensions are returned unchanged.
    const auto m = width ? layout->measure(*fonts_, !single, *width * s + 1.0f)
                         : layout->measure(*fonts_, false, 0);
    return {known.width.value_or(m[0] / s), known.height.value_or(m[1] / s)};
  };
  if (!nodes_.empty()) {
    auto done = layout_tree_.compute(engine_nodes_[0],
                                     {layout::AvailableSpace::definite(logical[0]),
                                      layout::AvailableSpace::definite(logical[1])},
                                     measure);
    // A failed layout is logged but not fatal, and the boxes are still read from the engine below.
    if (!done) QM_ERROR(kUiTarget, fmt::format("UI layout failed: {}", done.error().to_string()));
  }
  layout_boxes_.assign(nodes_.size(), LayoutBox{});
  // The root starts at the origin with no zoom offset and a factor of 1.
  if (!nodes_.empty()) place(0, {0, 0}, 0, 0, 1, s);
}

void Ui::place(std::uint64_t i, std::array<float, 2> parent_pos, float ox, float oy, float f,
               float S) {
  const Node& n = nodes_[i];
  const layout::Result& r = layout_tree_.layout(engine_nodes_[i]);
  // The engine's positions are relative to the parent, so absolute logical positions are
  // accumulated down the tree.
  const float px = parent_pos[0] + r.x, py = parent_pos[1] + r.y;
  const float w = r.width, h = r.height;
  const float z = n.style.zoom;
  // The map x·f + o is composed with a zoom of z about the origin point c. For example, f 1, o 0,
  // z 2 and c 50 give o −50 and f 2, so 50 stays at 50 and 60 moves to 70.
  if (z != 1.0f) {
    const float cx = px + n.style.zoom_origin[0] * w, cy = py + n.style.zoom_origin[1] * h;
    ox = ox + f * cx - f * z * cx;
    oy = oy + f * cy - f * z * cy;
    f = f * z;
  }
  // Each edge is rounded separately after scaling by S, so the size is the difference of rounded
  // edges and boxes that meet in layout meet on the same pixel.
  auto rect = [&](float x0, float y0, float x1, float y1) {
    const float l = round_pixel((x0 * f + ox) * S), t = round_pixel((y0 * f + oy) * S);
    const float rr = round_pixel((x1 * f + ox) * S), b = round_pixel((y1 * f + oy) * S);
    return ClipRect{l, t, rr - l, b - t};
  };
  LayoutBox& box = layout_boxes_[i];
  box.box = rect(px, py, px + w, py + h);
  const float il = r.border.left + r.padding.left, ir = r.border.right + r.padding.right;
  const float it = r.border.top + r.padding.top, ib = r.border.bottom + r.padding.bottom;
  const float cw = std::max(w - il - ir, 0.0f), ch = std::max(h - it - ib, 0.0f);
  box.content = rect(px + il, py + it, px + il + cw, py + it + ch);
  // The zoom factor is kept so that paint scales strokes, radii and icons with the zoomed box.
  box.factor = f;
  if (text_of(n)) return;  // a text leaf's children are not laid out
  // Children are placed relative to this node's absolute logical position and inherit its zoom
  // map.
  for (std::uint64_t c : n.children) place(c, {px, py}, ox, oy, f, S);
}

// ---------------------------------------------------------------- paint
void Ui::paint(float s) {
  draw_list_.rewind();
  // paints_ counts paints. paint_text() compares it with each node's last paint to know whether
  // that node was drawn in the immediately preceding paint.
  ++paints_;
  atlas_.advance_frame();
  node_rects_.assign(nodes_.size(), NodeRect{});
  paint_order_.clear();
  focus_list_.clear();
  caret_area_.reset();
  floating_.clear();
  floating_pass_ = false;
  paint_scale_ = s;
  if (layout_boxes_.size() != nodes_.size()) layout_boxes_.assign(nodes_.size(), LayoutBox{});
  // These caches are resized but not reset, so their entries are kept by node index from one paint
  // to the next.
  text_paints_.resize(nodes_.size());
  icon_paints_.resize(nodes_.size());
  if (nodes_.empty()) {
    draw_list_.finish();
    return;
  }
  const ClipRect viewport{0, 0, static_cast<float>(viewport_->width),
                          static_cast<float>(viewport_->height)};
  paint_node(0, viewport, 1.0f, {0, 0});
  // Floating nodes, deferred during the main walk, are painted afterwards so they sit on top. They
  // are clipped by the viewport instead of their ancestors and keep the opacity and offset they
  // had when deferred. In this pass a floating node's floating descendants are painted inline, so
  // the list does not grow.
  floating_pass_ = true;
  for (std::size_t i = 0; i < floating_.size(); ++i) {
    const Floating f = floating_[i];
    paint_node(f.node, viewport, f.opacity, f.offset);
  }
  floating_pass_ = false;
  draw_list_.finish();
}

void Ui::paint_node(std::uint64_t n, const ClipRect& clip, float opacity,
                    std::array<float, 2> offset) {
  const Node& node = nodes_[n];
  const NodeStyle& st = node.style;
  // Nothing of a deferred node is recorded now: no rectangle, no hit order and no focus entry
  // until the floating pass.
  if (st.floating && !floating_pass_) {
    floating_.push_back({n, opacity, offset});
    return;
  }
  const LayoutBox& lb = layout_boxes_[n];
  const float s = lb.factor * paint_scale_;
  // Most nodes are not moved, and a zero rounds to itself.
  const float mx = st.translate[0] * s + st.translate_fraction[0] * lb.box[2];
  const float my = st.translate[1] * s + st.translate_fraction[1] * lb.box[3];
  const float tx = (mx == 0.0f ? mx : round_pixel(mx)) + offset[0];
  const float ty = (my == 0.0f ? my : round_pixel(my)) + offset[1];
  const ClipRect box{lb.box[0] + tx, lb.box[1] + ty, lb.box[2], lb.box[3]};
  const ClipRect content{lb.content[0] + tx, lb.content[1] + ty, lb.content[2], lb.content[3]};
  const float o = opacity * st.opacity;

  // The painted box and its clip are kept for hit testing. paint_order_ lets hit_test() walk from
  // the topmost node down.
  node_rects_[n] = {box, clip};
  paint_order_.push_back(n);
  // Focusable nodes are listed in paint order, which is the order Tab moves through.
  if (node.hit.focusable) focus_list_.emplace_back(node.id, node.hit);

  ClipRect sbox = box;
  // Scaling shrinks or grows only the shadows and the box quad about the centre. Content, children
  // and the hit rectangle keep the unscaled box: 0.9 on a 100 px box gives 90 px inset by 5.
  if (st.scale != 1.0f) {
    const float w = box[2] * st.scale, h = box[3] * st.scale;
    sbox = {box[0] + (box[2] - w) / 2, box[1] + (box[3] - h) / 2, w, h};
  }
  const float r = st.radius;

  for (const Shadow& sh : st.shadows) {
    Quad q;
    // Offsets and spread are scaled to pixels. uv carries the unspread box for the shadow shader,
    // and the blur sigma is half the blur in pixels, at least 0.5.
    q.rect = {sbox[0] + sh.x * s - sh.spread * s, sbox[1] + sh.y * s - sh.spread * s,
              sbox[2] + 2 * sh.spread * s, sbox[3] + 2 * sh.spread * s};
    const float rad = std::max(0.0f, r * s + sh.spread * s);
    q.radii = {rad, rad, rad, rad};
    q.fill = premultiply(sh.colour, o);
    q.uv = {sbox[0], sbox[1], sbox[2], sbox[3]};
    q.params = {KIND_SHADOW, std::max(sh.blur * s * 0.5f, 0.5f), r * s, 0};
    draw_list_.push(clip, 0, 0, q);
  }

  const bool has_fill = !std::holds_alternative<fill::None>(st.fill);
  if (has_fill || st.border || st.left_rule || st.bottom_rule) {
    Quad q;
    // Each stroke that is set is at least one pixel wide. Sides without a rule take the border
    // width, which is 0 without a border; the left rule's width comes first and the bottom rule's
    // last.
    const float wb = st.border ? std::max(round_pixel(st.border->width * s), 1.0f) : 0.0f;
    const float wl = st.left_rule ? std::max(round_pixel(st.left_rule->width * s), 1.0f) : wb;
    const float wbot = st.bottom_rule ? std::max(round_pixel(st.bottom_rule->width * s), 1.0f) : wb;
    q.widths = {wl, wb, wb, wbot};
    // The box colour comes from the full border, else from the bottom rule. The left rule is
    // coloured separately through q.rule.
    const Rgba border_colour = st.border        ? st.border->colour
                               : st.bottom_rule ? st.bottom_rule->colour
                                                : Rgba{};
    q.border = premultiply(border_colour, o);
    q.rule = st.left_rule ? premultiply(st.left_rule->colour, o) : q.border;
    if (const auto* solid = std::get_if<fill::Solid>(&st.fill)) {
      q.fill = q.fill_end = premultiply(solid->colour, o);
      q.gradient = {0, 0, 1, 0};
    } else if (const auto* lin = std::get_if<fill::Linear>(&st.fill)) {
      q.fill = premultiply(lin->from, o);
      q.fill_end = premultiply(lin->to, o);
      // The angle is given in degrees and passed to the shader in radians.
      q.gradient = {lin->angle * std::numbers::pi_v<float> / 180.0f, lin->start, lin->end, 0};
    } else if (const auto* sheen = std::get_if<fill::Sheen>(&st.fill)) {
      q.fill = premultiply(sheen->from, o);
      q.fill_end = premultiply(sheen->to, o);
      // A sheen runs at a fixed quarter turn over a span from phase to phase + 2, and the last
      // value 1 marks it.
      q.gradient = {1.5707964f, sheen->phase, sheen->phase + 2.0f, 1};
    } else {
      q.gradient = {0, 0, 1, 0};
    }
    q.radii = {r * s, r * s, r * s, r * s};
    // Dashes are three times the thicker of the border and the bottom rule.
    q.params = {KIND_BOX, 0, st.dashed ? 3.0f * std::max(wb, wbot) : 0.0f, 0};
    q.rect = {sbox[0], sbox[1], sbox[2], sbox[3]};
    draw_list_.push(clip, 0, 0, q);
  }

  auto mask_quad = [&](const AtlasMask& m, const Rgba& colour) {
    Quad q;
    // Masks are placed from the content origin, with top measured upward from it.
    q.rect = {content[0] + static_cast<float>(m.left), content[1] - static_cast<float>(m.top),
              m.width, m.height};
    q.uv = {m.uv[0], m.uv[1], m.uv[2], m.uv[3]};
    q.fill = q.fill_end = premultiply(colour, o);
    q.params = {KIND_MASK, 0, 0, 0};
    draw_list_.push(clip, 0, 0, q);
  };
  if (const auto* text = std::get_if<content::Text>(&node.content)) {
    paint_text(n, *text, content, clip, o);
  } else if (const auto* icon = std::get_if<content::Icon>(&node.content)) {
    // The icon's pixel size is rounded and saturated, and the atlas entry is remembered per node
    // index.
    const auto px = qm::saturate_cast<std::uint32_t>(round_pixel(icon->size * s));
    // The entry this node's icon had last paint names the same mask while the atlas has moved
    // nothing: no lookup.
    IconPaint& last = icon_paints_[n];
    if (!(last.set && last.icon == icon->icon && last.side == px &&
          last.generation == atlas_.generation())) {
      const auto e =
          atlas_.entry(IconMaskKey{icon->icon, px}, [&] { return icon_mask(icon->icon, px); });
      last = {};
      // When the atlas gives no entry, last stays unset so the next paint asks again.
      if (e) last = {*e, px, atlas_.generation(), icon->icon, true};
    }
    // kNoMask is an entry with nothing to draw.
    if (last.set && last.entry != UiAtlas::kNoMask) mask_quad(atlas_.use(last.entry), icon->colour);
  } else if (const auto* path = std::get_if<content::Path>(&node.content)) {
    // Path masks are keyed by the rounded content size and a hash of the path at this scale.
    const PathMaskKey key{qm::saturate_cast<std::uint32_t>(round_pixel(content[2])),
                          qm::saturate_cast<std::uint32_t>(round_pixel(content[3])),
                          path_hash(path->path, s)};
    if (auto m = atlas_.mask(key, [&] { return path_mask(path->path, key.width, key.height, s); }))
      mask_quad(*m, path->colour);
  } else if (const auto* image = std::get_if<content::Image>(&node.content)) {
    const auto& sizes = images_.sizes();
    float iw = 1, ih = 1;
    // An unknown slot is treated as a square image.
    if (image->slot < sizes.size()) {
      iw = static_cast<float>(sizes[image->slot].first);
      ih = static_cast<float>(sizes[image->slot].second);
    }
    // Sizes are clamped to one pixel so the aspect ratios never divide by zero.
    const float W = std::max(content[2], 1.0f), H = std::max(content[3], 1.0f);
    const float a = iw / ih, b = W / H;
    Quad q;
    // Contain letterboxes the whole image, while the other branch crops it to fill the box. For
    // example, a 200×100 image (a 2) in a 100×100 box (b 1) is drawn 50 px tall from y 25 when
    // contained. When cropped, it shows u from 0.25 to 0.75.
    if (image->contain) {
      if (a > b)
        q.rect = {content[0], content[1] + (H - W / a) / 2, W, W / a};
      else
        q.rect = {content[0] + (W - a * H) / 2, content[1], a * H, H};
      q.uv = {0, 0, 1, 1};
    } else {
      q.rect = {content[0], content[1], W, H};
      if (a > b)
        q.uv = {(1 - b / a) / 2, 0, (1 - b / a) / 2 + b / a, 1};
      else
        q.uv = {0, (1 - a / b) / 2, 1, (1 - a / b) / 2 + a / b};
    }
    // The corner radius is limited to half the content's width and height.
    const float rad = std::min({r * s, content[2] / 2, content[3] / 2});
    q.radii = {rad, rad, rad, rad};
    // The image fill is the opacity in every channel, which multiplies the texture by the
    // premultiplied opacity.
    q.fill = {o, o, o, o};
    q.params = {KIND_IMAGE, 0, 0, 0};
    draw_list_.push(clip, 1, image->slot, q);
  } else if (const auto* ring = std::get_if<content::Ring>(&node.content)) {
    Quad q;
    q.rect = {content[0], content[1], content[2], content[3]};
    q.fill = premultiply(ring->track, o);
    q.fill_end = premultiply(ring->arc, o);
    // The ring is at least one pixel thick, and its arc's centre and width in radians travel in
    // the gradient slot.
    q.widths = {std::max(ring->thickness * s, 1.0f), 0, 0, 0};
    q.params = {KIND_RING, 0, 0, 0};
    q.gradient = {ring->arc_centre, ring->arc_width, 0, 0};
    draw_list_.push(clip, 0, 0, q);
  }

  ClipRect child_clip = clip;
  // Clipping applies only to the children, as the intersection of the parent's clip with this box;
  // the node's own quads use the parent's clip.
  if (st.clip) {
    const float l = std::max(clip[0], box[0]), t = std::max(clip[1], box[1]);
    const float rr = std::min(clip[0] + clip[2], box[0] + box[2]),
                b = std::min(clip[1] + clip[3], box[1] + box[3]);
    child_clip = {l, t, std::max(rr - l, 0.0f), std::max(b - t, 0.0f)};
  }
  // This equals the node's own rounded translation, which already includes the inherited offset,
  // so children move with it.
  const std::array<float, 2> child_offset{offset[0] + (tx - offset[0]),
                                          offset[1] + (ty - offset[1])};
  for (std::uint64_t c : node.children) paint_node(c, child_clip, o, child_offset);

  // The outline is drawn after the children so it stays on top. It sits offset plus width outside
  // the box: width 2 px and offset 1 px grow each side by 3.
  if (st.outline) {
    const float w = std::max(round_pixel(st.outline->width * s), 1.0f);
    const float d = round_pixel(st.outline->offset * s) + w;
    Quad q;
    q.rect = {box[0] - d, box[1] - d, box[2] + 2 * d, box[3] + 2 * d};
    const float rad = std::max(0.0f, r * s + st.outline->offset * s + w);
    q.radii = {rad, rad, rad, rad};
    q.border = q.rule = premultiply(st.outline->colour, o);
    q.widths = {w, w, w, w};
    q.gradient = {0, 0, 1, 0};
    q.params = {KIND_BOX, 0, 0, 0};
    draw_list_.push(clip, 0, 0, q);
  }
}

void Ui::paint_text(std::uint64_t n, const content::Text& text, const ClipRect& c,
                    const ClipRect& clip, float opacity) {
  const float s = paint_scale_;
  const bool single = text.format.single_line != 0;
  if (n >= text_paints_.size()) text_paints_.resize(n + 1);
  TextPaint& painted = text_paints_[n];
  // The remembered layout is reused only when the tree kept its layout and this node was painted
  // in the paint just before; otherwise the cache is searched.
  if (!(paint_keeps_layout_ && painted.layout && painted.paint + 1 == paints_))
    painted.layout = &text_layouts_.get(*fonts_, text.text, text.format, s, rebuilds_);
  TextLayout& tl = *painted.layout;
  // Stamping with the rebuild count keeps the layout through text_layouts_.retain().
  tl.stamp = rebuilds_;
  painted.paint = paints_;
  // Glyphs wrap at the content width plus the same one pixel of slack that measure() adds.
  const auto glyphs = tl.placements(*fonts_, !single, c[2] + 1.0f);
  // The origin is rounded so glyph masks land on whole pixels.
  const float ox = round_pixel(c[0]), oy = round_pixel(c[1]);
  // One mask per glyph, in glyph order. The entries the last paint of these glyphs used are
  // drawn again as long as the atlas has moved nothing since; otherwise each glyph asks the
  // atlas (which rasterises what it lacks) and the entries are kept for the next paint.
  auto draw_masks = [&](MaskRun& run, RunPaint& last, std::uint32_t sigma_bits, const Rgba& colour,
                        auto&& key_of, auto&& rasterise) {
    const Vec4 fill = premultiply(colour, opacity);
    const std::uint32_t first = draw_list_.size();
    // now records the paint, the run's serial, the quads' first and end indices, and the bits of
    // the origin and fill. Matching it with the last record shows that the same quads already sit
    // in the list.
    RunPaint now{paints_, 0, first, first,
                 std::bit_cast<std::array<std::uint32_t, 6>>(
                     std::array<float, 6>{ox, oy, fill[0], fill[1], fill[2], fill[3]})};
    // The fast path needs every glyph placed, the same atlas generation, the same glow sigma and
    // the same glyph count.
    if (run.complete && run.generation == atlas_.generation() && run.sigma_bits == sigma_bits &&
        run.entries.size() == glyphs.size()) {
      // Marked used even when clipped away; texts that share the layout share the marks.
      if (run.stamped != atlas_.frame_stamp()) {
        for (const std::uint32_t e : run.entries)
          if (e != UiAtlas::kNoMask) atlas_.use(e);
        run.stamped = atlas_.frame_stamp();
      }
      // The list grows by the run's drawn quads in one step. When extend() reports false, nothing
      // is written.
      const bool shown = draw_list_.extend(clip, run.drawn);
      now.run = run.serial;
      now.end = draw_list_.size();
      // The last paint wrote these very quads here, and this paint has written only before them.
      const bool kept = shown && last == RunPaint{paints_ - 1, now.run, first, now.end, now.bits};
      last = now;
      if (!shown || kept) return;
      Quad* out = draw_list_.quads.data() + first;
      for (std::size_t i = 0; i < glyphs.size(); ++i) {
        const std::uint32_t e = run.entries[i];
        if (e == UiAtlas::kNoMask) continue;
        const AtlasMask& m = atlas_.use(e);
        // Each quad is written once, in place: the paint is bound by these stores, and a quad
        // filled aside and copied in costs twice over.
        const GlyphPlacement& g = glyphs[i];
        const float pen_x = ox + static_cast<float>(g.x), pen_y = oy + static_cast<float>(g.y);
        *out++ = Quad{Vec4{pen_x + static_cast<float>(m.left), pen_y - static_cast<float>(m.top),
                           m.width, m.height},
                      Vec4{},
                      fill,
                      fill,
                      Vec4{},
                      Vec4{},
                      Vec4{},
                      Vec4{m.uv[0], m.uv[1], m.uv[2], m.uv[3]},
                      Vec4{KIND_MASK, 0, 0, 0},
                      Vec4{}};
      }
      return;
    }
    // The slow path asks the atlas for each glyph, records the entries for the next paint, and
    // pushes the quads one by one.
    run.entries.resize(glyphs.size());
    run.complete = true;
    run.drawn = 0;
    run.serial = ++mask_runs_;
    for (std::size_t i = 0; i < glyphs.size(); ++i) {
      const auto& g = glyphs[i];
      const auto e = atlas_.entry(key_of(g), [&] { return rasterise(g); });
      run.entries[i] = e.value_or(UiAtlas::kNoMask);
      if (!e) run.complete = false;  // not placed: the next paint asks again
      if (!e || *e == UiAtlas::kNoMask) continue;
      ++run.drawn;
      const AtlasMask& m = atlas_.use(*e);
      const float pen_x = ox + static_cast<float>(g.x), pen_y = oy + static_cast<float>(g.y);
      Quad q;
      q.rect = {pen_x + static_cast<float>(m.left), pen_y - static_cast<float>(m.top), m.width,
                m.height};
      q.uv = {m.uv[0], m.uv[1], m.uv[2], m.uv[3]};
      q.fill = q.fill_end = fill;
      q.params = {KIND_MASK, 0, 0, 0};
      draw_list_.push(clip, 0, 0, q);
    }
    run.generation = atlas_.generation();
    run.sigma_bits = sigma_bits;
    run.stamped = atlas_.frame_stamp();
    // An incomplete run is filled again next time, under a new serial.
    now.run = run.serial;
    now.end = draw_list_.size();
    last = now;
  };
  auto& runs = painted.runs;
  // Glow is drawn only when the format has one and reduced motion is off. Otherwise its run is
  // reset so stale entries are not reused later.
  if (text.format.glow && !theme_.reduced_motion) {
    const float sigma = text.format.glow->blur * s * 0.5f;
    // The sigma's bits are part of the check, so a changed blur misses the fast path.
    draw_masks(
        tl.glow_masks(), runs[0], std::bit_cast<std::uint32_t>(sigma), text.format.glow->colour,
        [&](const GlyphPlacement& g) {
          return GlowMaskKey{sigma, g.key};
        },
        [&](const GlyphPlacement& g) { return glow_mask(*fonts_, g.key, sigma); });
  } else {
    runs[0] = {};
  }
  // Glyphs are drawn after their glow so the text sits on top of it.
  draw_masks(
      tl.glyph_masks(), runs[1], 0, text.format.colour,
      [](const GlyphPlacement& g) { return GlyphMaskKey{g.key}; },
      [&](const GlyphPlacement& g) { return fonts_->glyph_mask(g.key); });
  if (text.caret != Caret::None) {
    const CaretPlace p = tl.caret(text.text, text.caret_index);
    // The caret is trimmed to 1.2 times the font size, centred in the line. For example, a 30 px
    // line at size 10 and s 2 gives a 24 px caret inset by 3, and the caret is at least one pixel
    // wide.
    const float inset = std::max(p.height - 1.2f * text.format.size * s, 0.0f) / 2.0f;
    const std::array<float, 4> rect{round_pixel(ox + p.x), round_pixel(oy + p.top + inset),
                                    std::max(round_pixel(s), 1.0f),
                                    round_pixel(p.height - 2 * inset)};
    if (text.caret == Caret::Shown) {
      Quad q;
      q.rect = rect;
      const auto& col = text.format.colour;
      // The colour is premultiplied by hand, with alpha taken from the opacity alone.
      q.fill = q.fill_end = {col[0] * opacity, col[1] * opacity, col[2] * opacity, opacity};
      q.gradient = {0, 0, 1, 0};
      q.params = {KIND_BOX, 0, 0, 0};
      draw_list_.push(clip, 0, 0, q);
    }
    // The area is recorded even for a hidden caret, so the input method stays placed while the
    // caret blinks.
    caret_area_ = rect;
  }
}

// ---------------------------------------------------------------- input
std::optional<std::uint64_t> Ui::hit_test(bool (*accept)(const Node&)) const {
  if (!interaction_.pointer) return std::nullopt;
  const float d = viewport_ ? viewport_->display_scale : 1.0f;
  // The pointer is in window units, and multiplying by the display scale matches the pixel
  // rectangles recorded by paint.
  const float px = (*interaction_.pointer)[0] * d, py = (*interaction_.pointer)[1] * d;
  auto inside = [&](const ClipRect& r) {
    return px >= r[0] && px < r[0] + r[2] && py >= r[1] && py < r[1] + r[3];
  };
  // Walking the paint order backwards finds the topmost node. It must lie inside both its box and
  // its clip (half-open edges) and pass accept.
  for (auto it = paint_order_.rbegin(); it != paint_order_.rend(); ++it) {
    const NodeRect& nr = node_rects_[*it];
    if (inside(nr.box) && inside(nr.clip) && accept(nodes_[*it])) return *it;
  }
  return std::nullopt;
}

void Ui::update_hover() {
  auto hit = hit_test([](const Node& n) { return n.hit.hover_target(); });
  std::optional<NodeId> next;
  if (hit) next = nodes_[*hit].id;
  // A change of hovered node forces a rebuild so hover styles follow.
  if (next != interaction_.hovered) force_ = true;
  interaction_.hovered = next;
}

bool Ui::over_ui() const {
  // The pointer counts as over the UI when it is over a drawn box or a hover target.
  return hit_test([](const Node& n) {
           return !std::holds_alternative<fill::None>(n.style.fill) || n.style.border ||
                  n.style.left_rule || n.style.bottom_rule || n.hit.hover_target();
         })
      .has_value();
}

std::optional<Hit> Ui::focused_hit() const {
  if (!interaction_.focused) return std::nullopt;
  // Only ids in the last paint's focus list are found, so a focused id that is no longer painted
  // gives nothing.
  for (const auto& [id, hit] : focus_list_)
    if (id == *interaction_.focused) return hit;
  return std::nullopt;
}

bool Ui::handle_input(const qm_engine::InputEvent& event) {
  using qm_engine::InputEvent;
  auto& in = interaction_;
  if (const auto* moved = event.get_if<InputEvent::PointerMoved>()) {
    in.pointer = std::array<float, 2>{moved->x, moved->y};
    if (in.drag != DragState::Idle) {
      const float dx = moved->x - in.press_position[0], dy = moved->y - in.press_position[1];
      // A press becomes a drag once the pointer moves more than 4 units from the press point;
      // moving 3 and 3 gives 4.24. Once dragging, it stays so.
      if (std::sqrt(dx * dx + dy * dy) > 4.0f || in.drag == DragState::Dragging) {
        in.drag = DragState::Dragging;
        force_ = true;
      }
    }
    update_hover();
    // The return value says whether the event was consumed by the UI.
    return in.drag == DragState::Dragging || over_ui();
  }
  if (const auto* button = event.get_if<InputEvent::PointerButton>()) {
    const bool primary = button->button.is<qm_engine::InputButton::Primary>();
    const bool secondary = button->button.is<qm_engine::InputButton::Secondary>();
    if (primary && button->pressed) {
      // Whether the press lands on the UI is decided before any state changes.
      const bool taken = over_ui();
      in.pressed = in.hovered;
      in.press = in.hovered;
      const auto listed =
          in.hovered && std::any_of(focus_list_.begin(), focus_list_.end(),
                                    [&](const auto& e) { return e.first == *in.hovered; });
      // Focus moves to the pressed node only when it is focusable; otherwise it is cleared.
      in.set_focus(listed ? in.hovered : std::nullopt, false);
      in.drag_source = in.hovered.value_or(0);
      in.press_position = in.pointer.value_or(std::array<float, 2>{0, 0});
      bool draggable = false;
      // The first hover target with the hovered id decides whether the press may start a drag.
      if (in.hovered)
        for (const Node& n : nodes_)
          if (n.id == *in.hovered && n.hit.hover_target()) {
            draggable = n.hit.drag;
            break;
          }
      // A drag can only start when the pointer position is known.
      in.drag = draggable && in.pointer ? DragState::Pending : DragState::Idle;
      force_ = true;
      return taken;
    }
    if (primary) {
      const auto was = std::exchange(in.pressed, std::nullopt);
      const DragState drag = std::exchange(in.drag, DragState::Idle);
      // A release after dragging produces a drop with the source, the target under the pointer and
      // the offset, and no click.
      if (drag == DragState::Dragging) {
        const auto at = in.pointer.value_or(in.press_position);
        in.drop = Drop{in.drag_source,
                       in.hovered,
                       {at[0] - in.press_position[0], at[1] - in.press_position[1]}};
        force_ = true;
        return true;
      }
      // A release with no recorded press only reports whether it was over the UI.
      if (!was) return over_ui();
      bool text_node = false;
      // The node that took the press: a field's column shares its input's id but takes no input.
      for (const Node& n : nodes_)
        if (n.id == *was && n.hit.hover_target()) {
          text_node = n.hit.text;
          break;
        }
      // A click needs the release over the node that was pressed, and a text field's press is
      // never a click.
      if (in.hovered == was && !text_node) in.clicked = was;
      force_ = true;
      return true;
    }
    if (secondary && button->pressed) {
      in.secondary = in.hovered;
      in.press = in.hovered;
      force_ = true;
      return over_ui();
    }
    return over_ui();
  }
  if (event.is<InputEvent::PointerLeft>()) {
    in.pointer.reset();
    update_hover();
    return false;
  }
  if (const auto* wheel = event.get_if<InputEvent::Wheel>()) {
    if (in.pointer) {
      // The wheel goes to the topmost scroll target. dy is stored raw, and wheel_delta() scales
      // it.
      if (auto hit = hit_test([](const Node& n) { return n.hit.scroll; })) {
        in.wheel.emplace_back(nodes_[*hit].id, wheel->dy);
        force_ = true;
        return true;
      }
    }
    return over_ui();
  }
  if (const auto* key = event.get_if<InputEvent::Key>()) return handle_key(*key);
  if (const auto* text = event.get_if<InputEvent::Text>()) {
    const auto hit = focused_hit();
    if (!hit || !hit->text) return false;
    // The caret arithmetic needs valid UTF-8; text from the window system is outside input.
    if (!valid_utf8(text->text)) return true;
    // Text that is empty once control characters are stripped adds no edit but is still consumed.
    std::string clean = strip_controls(text->text, false);
    if (!clean.empty()) {
      in.edits.push_back({EditAction::Kind::Insert, std::move(clean), false});
      force_ = true;
    }
    return true;
  }
  if (const auto* pre = event.get_if<InputEvent::Preedit>()) {
    const auto hit = focused_hit();
    if (!hit || !hit->text) return false;
    // Invalid composition text is replaced by an empty one.
    in.preedit = valid_utf8(pre->text) ? pre->text : std::string();
    force_ = true;
    return true;
  }
  if (const auto* mods = event.get_if<InputEvent::Modifiers>()) {
    // handle_key() reads the modifiers by position, in this order.
    const std::array<bool, 4> next{mods->shift, mods->ctrl, mods->alt, mods->super};
    if (next != in.modifiers) {
      in.modifiers = next;
      force_ = true;
    }
    return false;
  }
  if (event.is<InputEvent::FocusLost>()) {
    // Losing focus drops the press and any drag without a drop.
    in.pressed.reset();
    in.drag = DragState::Idle;
    force_ = true;
    return false;
  }
  return false;
}

bool Ui::handle_key(const qm_engine::InputEvent::Key& key) {
  namespace k = qm_engine::key;
  auto& in = interaction_;
  const auto F = focused_hit();
  const bool text_focus = F && F->text;
  const bool shift = in.modifiers[0], ctrl = in.modifiers[1], alt = in.modifiers[2],
             super = in.modifiers[3];

  // Tab cycles through the focus list and wraps around, and Shift reverses. For example, Shift at
  // 0 of 3 goes to 2. With nothing focused, Tab picks the first entry and Shift+Tab the last.
  // Releases are consumed.
  if (key.code == k::Tab && !focus_list_.empty()) {
    if (!key.pressed) return true;
    const std::size_t count = focus_list_.size();
    std::optional<std::size_t> at;
    if (in.focused)
      for (std::size_t i = 0; i < count; ++i)
        if (focus_list_[i].first == *in.focused) {
          at = i;
          break;
        }
    std::size_t next;
    if (at)
      next = shift ? (*at + count - 1) % count : (*at + 1) % count;
    else
      next = shift ? count - 1 : 0;
    in.set_focus(focus_list_[next].first, true);
    force_ = true;
    return true;
  }
  // Hotkeys apply only without Ctrl, Alt or Super and outside text fields. Repeats and releases
  // are consumed but not recorded.
  if (std::find(hotkeys_.begin(), hotkeys_.end(), key.code) != hotkeys_.end() && !ctrl && !alt &&
      !super && !text_focus) {
    if (key.pressed && !key.repeat) {
      in.hotkey_presses.push_back(key.code);
      force_ = true;
    }
    return true;
  }
  // Without focus, only Escape is recorded.
  if (!in.focused) {
    if (key.code == k::Escape && key.pressed) {
      in.escape = true;
      force_ = true;
    }
    return false;
  }
  const bool enter = key.code == k::Enter || key.code == k::NumpadEnter;
  std::optional<EditAction> action;
  using K = EditAction::Kind;
  switch (key.code) {
    case k::Backspace: action = EditAction{K::Backspace, {}, false}; break;
    case k::Delete: action = EditAction{K::Delete, {}, false}; break;
    case k::ArrowLeft: action = EditAction{K::Left, {}, false}; break;
    case k::ArrowRight: action = EditAction{K::Right, {}, false}; break;
    case k::Home: action = EditAction{K::Home, {}, false}; break;
    case k::End: action = EditAction{K::End, {}, false}; break;
    default: break;
  }
  // Enter inserts a newline only in a multiline field; elsewhere it has no edit action and
  // activates the node below.
  if (enter && F && F->multiline) action = EditAction{K::Insert, "\n", false};
  if (ctrl || super) {
    if (key.code == k::KeyA)
      action = EditAction{K::SelectAll, {}, false};
    else if (key.code == k::KeyC)
      action = EditAction{K::Copy, {}, false};
    else if (key.code == k::KeyX)
      action = EditAction{K::Cut, {}, false};
    else if (key.code == k::KeyV)
      action = EditAction{K::Paste, {}, F && F->multiline};
  }
  const bool navigation = key.code == k::Home || key.code == k::End || key.code == k::ArrowDown ||
                          key.code == k::ArrowLeft || key.code == k::ArrowRight ||
                          key.code == k::ArrowUp;
  // Keys outside this set go back to the caller unconsumed.
  const bool takes = text_focus || (navigation && F && F->arrows) || key.code == k::Space ||
                     key.code == k::Escape || enter;
  if (!takes) return false;
  if (!key.pressed) return true;
  in.keys.emplace_back(*in.focused, key.code);
  force_ = true;
  // In order of priority: an edit for a text field, then Enter or Space activating the node, then
  // Escape, which also clears focus. Repeats do not activate.
  if (text_focus && action) {
    in.edits.push_back(std::move(*action));
  } else if (enter && !key.repeat) {
    in.clicked = in.focused;
  } else if (key.code == k::Space && !key.repeat && !text_focus) {
    in.clicked = in.focused;
  } else if (key.code == k::Escape) {
    in.escape = true;
    in.set_focus(std::nullopt, false);
  }
  return true;
}

}  // namespace qm_ui
