// Widgets: the nodes each widget pushes for its states (ids, layout values, looks) and what it
// returns. Most cases build a tree directly over an Interaction whose state the case sets;
// typing, clicking and the drop-down's keyboard run through a real Ui.
//
// Text widths come from whichever text engine is linked, so no case depends on them.
//
// Sections: helpers · button · text input and field · select · flags of every interactive
// widget · checkbox · layout through a real Ui · divider, badge, notice · progress and loader ·
// message panel.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "engine/messages/key_codes.hpp"
#include "ui/tests/test_app.hpp"
#include "ui/tests/ui_probe.hpp"
#include "ui/widgets/form.hpp"

namespace qm_ui {
namespace {

namespace w = widgets;
namespace key_code = qm_engine::key;
using layout::Length;

// ---------------------------------------------------------------- helpers
Rgba alpha(Rgba c, float a) {
  // Replaces the alpha channel instead of scaling it. alpha(accent, 36/255) is therefore the
  // accent's RGB at that opacity, whatever alpha the theme colour itself carries.
  c[3] = a;
  return c;
}
// Linear interpolation per channel, alpha included: t = 0 gives a and t = 1 gives b. Tests use it
// to predict colours partway through an animation, e.g. mix(line, accent, 0.5) for a border
// halfway from rest to hovered.
Rgba mix(const Rgba& a, const Rgba& b, float t) {
  Rgba r;
  for (int i = 0; i < 4; ++i) r[i] = a[i] + (b[i] - a[i]) * t;
  return r;
}
// Pulls each RGB channel halfway toward the colour's luma, using the Rec. 709 weights, and leaves
// alpha alone. Pure red (1, 0, 0) has luma 0.2126 and becomes (0.6063, 0.1063, 0.1063). This
// predicts the colours of a disabled button.
Rgba grey_half(const Rgba& c) {
  const float l = 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2];
  return {(c[0] + l) / 2, (c[1] + l) / 2, (c[2] + l) / 2, c[3]};
}
constexpr Rgba kClear{0, 0, 0, 0};

::testing::AssertionResult same_colour(const Rgba& got, const Rgba& want) {
  // Colours come out of float arithmetic, so each channel is compared within 1e-5. Returning an
  // AssertionResult lets a failure print both colours in full.
  for (int i = 0; i < 4; ++i)
    if (std::abs(got[i] - want[i]) > 1e-5f)
      return ::testing::AssertionFailure() << "got (" << got[0] << ", " << got[1] << ", " << got[2]
                                           << ", " << got[3] << "), want (" << want[0] << ", "
                                           << want[1] << ", " << want[2] << ", " << want[3] << ")";
  return ::testing::AssertionSuccess();
}

// A non-solid fill records a failure and returns −1 in every channel. No real colour matches that,
// so the caller's comparison also fails instead of reading a wrong variant.
Rgba solid(const Node& n) {
  const auto* s = std::get_if<fill::Solid>(&n.style.fill);
  EXPECT_NE(s, nullptr) << "fill is not solid";
  return s ? s->colour : Rgba{-1, -1, -1, -1};
}

const content::Text& text_of(const Node& n) {
  // Static so the function can still return a reference when the node has no text; the failure is
  // already recorded by then.
  static const content::Text none{};
  const auto* t = std::get_if<content::Text>(&n.content);
  EXPECT_NE(t, nullptr) << "node has no text";
  return t ? *t : none;
}

Length pt(float v) { return Length::points(v); }
// Percent lengths are fractions: pct(1) is the full width of the parent and pct(0.5f) is half.
Length pct(float v) { return Length::percent(v); }

// A tree over state the case sets directly.
struct WidgetTree : ::testing::Test {
  Theme theme;
  Interaction in;
  Images images;
  ClientPrefs prefs;
  std::vector<Anchor> anchors;
  std::map<NodeId, UiRect> rects;
  // The tree's clock. Cases move it to place animations, caret blinks and loops at chosen points.
  double now = 10;
  std::optional<UiTree> tree;

  // Each build first clears the moving flag and marks every animation unused, so moving and
  // animation use reflect this build alone. Resetting destroys the previous tree, so any Node
  // reference taken from an earlier build becomes invalid.
  UiTree& fresh() {
    in.moving = false;
    for (auto& [k, a] : in.animations) a.used = false;
    tree.reset();
    tree.emplace(TreeContext{theme, in, images, prefs, anchors, rects}, now,
                 std::array<float, 2>{800, 600}, 1.0f);
    return *tree;
  }
  // Linear search over the current tree's nodes; returns nullptr when no node has the id.
  const Node* find(NodeId id) const {
    for (const auto& n : tree->nodes)
      if (n.id == id) return &n;
    return nullptr;
  }
  // Index 0 precedes the widget under test, so the outer node of the first widget built is at
  // index 1. at() throws on a bad index instead of reading past the end.
  const Node& at(std::uint64_t i) const { return tree->nodes.at(i); }
  const Node& child(const Node& n, std::size_t k) const { return tree->nodes.at(n.children.at(k)); }
  // Sets the live flags of an id.
  void hover(NodeId id) { in.hovered = id; }
  // A press here also sets hover, matching the button case whose pressed state reports both
  // hovered and pressed.
  void press(NodeId id) { in.hovered = in.pressed = id; }
  // visible separates keyboard focus, which shows a ring, from pointer focus, which does not.
  void focus(NodeId id, bool visible) { in.set_focus(id, visible); }
};

// ---------------------------------------------------------------- button
struct ButtonCase {
  const char* name;
  w::Button button;
  bool hovered, pressed, focused, focus_visible, clicked;
  // Expected.
  InteractionFlags flags;
  bool takes_input;
  bool spinner;
};
// Lets googletest print a failing case by its name instead of raw bytes.
void PrintTo(const ButtonCase& c, std::ostream* os) { *os << c.name; }

// The disabled and busy rows set every live flag yet expect empty flags and no input marking:
// either setting silences the button. Only busy adds the spinner.
const ButtonCase kButtonCases[] = {
    {"rest", {.key = "go", .label = "Play"}, false, false, false, false, false, {}, true, false},
    {"hovered",
     {.key = "go", .label = "Play"},
     true,
     false,
     false,
     false,
     false,
     {.hovered = true},
     true,
     false},
    {"pressed",
     {.key = "go", .label = "Play"},
     true,
     true,
     false,
     false,
     false,
     {.hovered = true, .pressed = true},
     true,
     false},
    {"focused_by_pointer",
     {.key = "go", .label = "Play"},
     false,
     false,
     true,
     false,
     false,
     {.focused = true},
     true,
     false},
    {"focus_visible",
     {.key = "go", .label = "Play"},
     false,
     false,
     true,
     true,
     false,
     {.focus_visible = true, .focused = true},
     true,
     false},
    {"clicked",
     {.key = "go", .label = "Play"},
     true,
     false,
     false,
     false,
     true,
     {.hovered = true, .clicked = true},
     true,
     false},
    {"disabled",
     {.key = "go", .label = "Play", .disabled = true},
     true,
     true,
     true,
     true,
     true,
     {},
     false,
     false},
    {"busy",
     {.key = "go", .label = "Play", .busy = true},
     true,
     true,
     true,
     true,
     true,
     {},
     false,
     true},
    {"disabled_and_busy",
     {.key = "go", .label = "Play", .disabled = true, .busy = true},
     true,
     false,
     true,
     true,
     true,
     {},
     false,
     true},
};

struct ButtonStates : WidgetTree, ::testing::WithParamInterface<ButtonCase> {};

TEST_P(ButtonStates, FlagsAndLooksFollowTheState) {
  const ButtonCase& c = GetParam();
  // Built from parent 0 and the key, the same way the button derives its own id from .key, so the
  // live flags land on the button.
  const NodeId id = node_id(0, "go");
  if (c.hovered) hover(id);
  if (c.pressed) in.pressed = id;
  if (c.focused) focus(id, c.focus_visible);
  if (c.clicked) in.clicked = id;
  UiTree& t = fresh();
  const InteractionFlags flags = w::button(t, c.button);
  EXPECT_EQ(flags, c.flags);

  const Node& b = at(1);
  EXPECT_EQ(b.id, id);
  EXPECT_EQ(b.hit, c.takes_input ? (Hit{.click = true, .focusable = true}) : Hit{});
  const bool hovered = c.flags.hovered;  // a fresh hover value starts at its target
  const Rgba& accent = theme.accent;
  // Background is the accent at 61/255 when hovered and 36/255 at rest; the border and label are
  // the plain accent.
  Rgba bg = alpha(accent, (hovered ? 61.0f : 36.0f) / 255), border = accent, label = accent;
  // Only disabled greys the colours, each pulled halfway to its luma. Busy alone keeps full
  // colour.
  if (c.button.disabled) bg = grey_half(bg), border = grey_half(border), label = grey_half(label);
  EXPECT_TRUE(same_colour(solid(b), bg));
  ASSERT_TRUE(b.style.border.has_value());
  EXPECT_TRUE(same_colour(b.style.border->colour, border));
  EXPECT_EQ(b.style.border->width, 1);
  EXPECT_EQ(b.style.radius, 3);
  // Disabled also drops the whole button to 0.4 opacity on top of the greyed colours.
  EXPECT_EQ(b.style.opacity, c.button.disabled ? 0.4f : 1.0f);
  // A pressed button is shifted down by one unit; every other state stays in place.
  EXPECT_EQ(b.style.translate, (std::array<float, 2>{0, c.flags.pressed ? 1.0f : 0.0f}));
  // The focus ring appears only for visible focus; pointer focus alone draws no outline.
  EXPECT_EQ(b.style.outline,
            c.flags.focus_visible ? std::optional<Outline>(Outline{accent, 2, 2}) : std::nullopt);
  if (hovered) {
    ASSERT_EQ(b.style.shadows.size(), 1u);
    EXPECT_TRUE(same_colour(b.style.shadows[0].colour, alpha(accent, 128.0f / 255)));
    // The colour was checked with tolerance on the line above. Rebuilding the expected shadow from
    // the actual colour makes this comparison test only the geometry.
    EXPECT_EQ(b.style.shadows[0], (Shadow{b.style.shadows[0].colour, 0, 0, 16, -4}));
  } else {
    EXPECT_TRUE(b.style.shadows.empty());
  }

  // A busy button keeps its label as the first child and adds the spinner as the second.
  ASSERT_EQ(b.children.size(), c.spinner ? 2u : 1u);
  const auto& lt = text_of(child(b, 0));
  EXPECT_EQ(lt.text, "Play");
  // While busy, the label stays in the tree with alpha 0, so it still takes its place in layout
  // but is not seen.
  EXPECT_TRUE(same_colour(lt.format.colour, c.button.busy ? alpha(label, 0) : label));
  EXPECT_EQ(lt.format.family, 2);
  EXPECT_EQ(lt.format.upper, 1);
  EXPECT_EQ(lt.format.weight, 700);
  EXPECT_FLOAT_EQ(lt.format.line_height, 1.48f);
  EXPECT_FLOAT_EQ(lt.format.letter_spacing, 0.18f);
  // The label has no key, so its id is indexed under the button's id rather than named.
  EXPECT_EQ(child(b, 0).id, node_id_indexed(id, 2));  // positional
  // The spinner is 15×15, placed absolutely at 50% / 50% and pulled back by 8 on both axes, which
  // roughly centres it. Its arc is transparent and its track is the accent.
  if (c.spinner) {
    const Node& s = child(b, 1);
    EXPECT_EQ(s.id, node_id(id, "spinner"));
    const auto* ring = std::get_if<content::Ring>(&s.content);
    ASSERT_NE(ring, nullptr);
    EXPECT_TRUE(same_colour(ring->track, accent));
    EXPECT_TRUE(same_colour(ring->arc, kClear));
    EXPECT_FLOAT_EQ(ring->arc_width, std::numbers::pi_v<float> / 2);
    EXPECT_EQ(ring->thickness, 2);
    EXPECT_EQ(s.layout.size, (layout::Size<Length>{pt(15), pt(15)}));
    EXPECT_EQ(s.layout.position, layout::Position::Absolute);
    EXPECT_EQ(s.layout.inset.left, pct(0.5f));
    EXPECT_EQ(s.layout.inset.top, pct(0.5f));
    EXPECT_EQ(s.layout.margin.left, pt(-8));
    EXPECT_EQ(s.layout.margin.top, pt(-8));
    EXPECT_EQ(s.layout.flex_shrink, 0);
  }
  // Only the spinner makes the tree animate; hover and press states alone do not.
  EXPECT_EQ(t.animating, c.spinner);
}

INSTANTIATE_TEST_SUITE_P(Widgets, ButtonStates, ::testing::ValuesIn(kButtonCases),
                         [](const auto& row) { return std::string(row.param.name); });

struct VariantCase {
  const char* name;
  w::Variant variant;
  // Points at the theme colour the variant is built from, so one table row can name accent, warm
  // or danger.
  Rgba Theme::*colour;
  float rest_alpha;  // 0: transparent at rest
  float hover_alpha;
  bool glows;
  bool ghost;
};
void PrintTo(const VariantCase& c, std::ostream* os) { *os << c.name; }
// Ghost and danger are transparent at rest and tint to 26/255 when hovered. Ghost's border rests
// on theme.line, and ghost is the only variant without a hover glow.
const VariantCase kVariantCases[] = {
    {"primary", w::Variant::Primary, &Theme::accent, 36, 61, true, false},
    {"ghost", w::Variant::Ghost, &Theme::accent, 0, 26, false, true},
    {"warm", w::Variant::Warm, &Theme::warm, 36, 61, true, false},
    {"danger", w::Variant::Danger, &Theme::danger, 0, 26, true, false},
};
struct ButtonVariants : WidgetTree, ::testing::WithParamInterface<VariantCase> {};

TEST_P(ButtonVariants, RestAndHoveredColours) {
  const VariantCase& c = GetParam();
  const Rgba col = theme.*c.colour;
  for (const bool hovered : {false, true}) {
    SCOPED_TRACE(hovered ? "hovered" : "rest");
    in = {};
    if (hovered) hover(node_id(0, "b"));
    w::button(fresh(), {.key = "b", .label = "x", .variant = c.variant});
    const Node& b = at(1);
    const Rgba rest = c.rest_alpha > 0 ? alpha(col, c.rest_alpha / 255) : kClear;
    EXPECT_TRUE(same_colour(solid(b), hovered ? alpha(col, c.hover_alpha / 255) : rest));
    EXPECT_TRUE(same_colour(b.style.border->colour, c.ghost && !hovered ? theme.line : col));
    EXPECT_TRUE(same_colour(text_of(child(b, 0)).format.colour, col));
    EXPECT_EQ(b.style.shadows.size(), hovered && c.glows ? 1u : 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Widgets, ButtonVariants, ::testing::ValuesIn(kVariantCases),
                         [](const auto& row) { return std::string(row.param.name); });

struct SizeCase {
  w::Size size;
  float label, pad_x, pad_y, icon_only_pad;
};
// Each row is: label size, horizontal padding, vertical padding, and the even padding of an
// icon-only button.
const SizeCase kSizes[] = {{w::Size::Small, 11, 13, 7, 8},
                           {w::Size::Medium, 12, 20, 11, 11},
                           {w::Size::Large, 13, 26, 14, 14}};

TEST_F(WidgetTree, ButtonSizesSetLabelPaddingAndIcon) {
  for (const auto& s : kSizes) {
    SCOPED_TRACE(static_cast<int>(s.size));
    UiTree& t = fresh();
    w::button(t, {.key = "a", .label = "Go", .icon = 3, .size = s.size});
    const Node& b = at(1);
    // The first two edges take the horizontal padding and the last two the vertical padding.
    EXPECT_EQ(b.layout.padding,
              (layout::Edges<Length>{pt(s.pad_x), pt(s.pad_x), pt(s.pad_y), pt(s.pad_y)}));
    EXPECT_EQ(b.layout.gap.width, pt(8));
    EXPECT_EQ(b.layout.flex_grow, 0);
    EXPECT_EQ(b.layout.flex_shrink, 0);
    EXPECT_EQ(b.layout.align_items, layout::Align::Center);
    ASSERT_EQ(b.children.size(), 2u);
    const auto* icon = std::get_if<content::Icon>(&child(b, 0).content);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->icon, 3);
    // With a label, the icon is four units larger than the label text, e.g. 15 for a Small 11.
    EXPECT_EQ(icon->size, s.label + 4);
    EXPECT_EQ(text_of(child(b, 1)).format.size, s.label);

    UiTree& t2 = fresh();
    // Without a label the padding becomes even on all four sides, and the icon is 18 at every
    // size.
    w::button(t2, {.key = "a", .icon = 9, .size = s.size});
    const Node& only = at(1);
    const Length p = pt(s.icon_only_pad);
    EXPECT_EQ(only.layout.padding, (layout::Edges<Length>{p, p, p, p}));
    ASSERT_EQ(only.children.size(), 1u);
    EXPECT_EQ(std::get<content::Icon>(child(only, 0).content).size, 18);
  }
}

TEST_F(WidgetTree, GhostBorderIsHalfwayAtHoverValueHalf) {
  const NodeId id = node_id(0, "g");
  hover(id);
  // A straight-line curve: the value is exactly the progress.
  in.animations[{id, "hover"}] =
      Animation{{1.0f / 3, 1.0f / 3, 2.0f / 3, 2.0f / 3}, 0, 1, 1.0f, now - 0.5};
  w::button(fresh(), {.key = "g", .label = "x", .variant = w::Variant::Ghost});
  EXPECT_TRUE(same_colour(at(1).style.border->colour, mix(theme.line, theme.accent, 0.5f)));
  // The ghost fill mixes from fully clear toward its 26/255 hover tint, so halfway gives half of
  // that alpha.
  EXPECT_TRUE(same_colour(solid(at(1)), mix(kClear, alpha(theme.accent, 26.0f / 255), 0.5f)));
}

TEST_F(WidgetTree, HoverFadesInUnlessMotionIsReduced) {
  for (const bool reduced : {false, true}) {
    SCOPED_TRACE(reduced);
    in = {};
    theme.reduced_motion = reduced;
    // The rest build at the same instant creates the hover value at 0, so the hovered build that
    // follows has a fade to run.
    w::button(fresh(), {.key = "b", .label = "x"});  // at rest
    hover(node_id(0, "b"));
    w::button(fresh(), {.key = "b", .label = "x"});  // same instant, now hovered
    // With motion, no time has passed since the fade began, so the fill still shows the rest alpha
    // and the interaction is marked moving. Reduced motion jumps straight to the hovered alpha and
    // moves nothing.
    EXPECT_TRUE(same_colour(solid(at(1)), alpha(theme.accent, (reduced ? 61.0f : 36.0f) / 255)));
    EXPECT_EQ(in.moving, !reduced);
  }
}

TEST_F(WidgetTree, SpinnerTurnsOnceEveryPointSevenSecondsAndStandsStillUnderReducedMotion) {
  // Ten whole turns of 0.7 plus 0.175, which is a quarter of 0.7, so the arc centre lands at π/2.
  now = 0.7 * 10 + 0.175;  // a quarter turn
  UiTree& t = fresh();
  w::button(t, {.key = "b", .label = "x", .busy = true});
  EXPECT_NEAR(std::get<content::Ring>(child(at(1), 1).content).arc_centre,
              std::numbers::pi_v<float> / 2, 1e-3);
  EXPECT_TRUE(t.animating);
  theme.reduced_motion = true;
  UiTree& t2 = fresh();
  w::button(t2, {.key = "b", .label = "x", .busy = true});
  // Under reduced motion the arc stays at 0, and the tree does not animate.
  EXPECT_EQ(std::get<content::Ring>(child(at(1), 1).content).arc_centre, 0);
  EXPECT_FALSE(t2.animating);
}

// ---------------------------------------------------------------- text input and field
struct InputCase {
  const char* name;
  bool focused, error, disabled, multiline;
};
void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }
// The disabled row also requests focus, to check that a disabled input never reports or shows it.
const InputCase kInputCases[] = {
    {"rest", false, false, false, false},   {"focused", true, false, false, false},
    {"error", false, true, false, false},   {"focused_error", true, true, false, false},
    {"disabled", true, false, true, false}, {"multiline_focused", true, false, false, true},
};
struct InputStates : WidgetTree, ::testing::WithParamInterface<InputCase> {};

TEST_P(InputStates, ControlLookAndHitFlags) {
  const InputCase& c = GetParam();
  const NodeId id = node_id(0, "in");
  if (c.focused) focus(id, false);
  // Setting the last edit to now, with no restart pending, puts the caret at the start of a blink,
  // where it is shown.
  in.caret_restart = false;
  in.last_edit = now;
  std::string value = "abc";
  UiTree& t = fresh();
  const auto r = w::text_input(t,
                               {.placeholder = "name",
                                .id = id,
                                .min_height = 30,
                                .disabled = c.disabled,
                                .multiline = c.multiline},
                               value, c.error);
  // A disabled input ignores the focus it was given.
  const bool focused = c.focused && !c.disabled;
  EXPECT_EQ(r.flags.focused, focused);
  EXPECT_FALSE(r.changed);
  const Node& box = at(1);
  EXPECT_EQ(box.id, id);
  const float f = focused ? 1.0f : 0.0f;  // a fresh focus value starts at its target
  // An error border overrides focus. Otherwise the border mixes from line to accent by the focus
  // value.
  EXPECT_TRUE(same_colour(box.style.border->colour,
                          c.error ? theme.danger : mix(theme.line, theme.accent, f)));
  EXPECT_EQ(box.style.border->width, 1);
  // The error glow's alpha is 36/255, rising by 20/255 when focused: 56/255 for a focused error.
  // Its spread is 3.
  if (c.error) {
    ASSERT_EQ(box.style.shadows.size(), 1u);
    EXPECT_TRUE(same_colour(box.style.shadows[0].colour,
                            alpha(theme.danger, 36.0f / 255 + f * 20.0f / 255)));
    EXPECT_EQ(box.style.shadows[0].spread, 3);
  } else if (focused) {
    ASSERT_EQ(box.style.shadows.size(), 1u);
    EXPECT_TRUE(same_colour(box.style.shadows[0].colour, alpha(theme.accent, 36.0f / 255)));
  } else {
    EXPECT_TRUE(box.style.shadows.empty());
  }
  // The background is theme.bg at alpha 0.6 plus 64/255 of focus, about 0.851 when focused.
  EXPECT_TRUE(same_colour(solid(box), alpha(theme.bg, 0.6f + f * 64.0f / 255)));
  EXPECT_EQ(box.style.opacity, c.disabled ? 0.5f : 1.0f);
  EXPECT_FALSE(box.style.outline.has_value());
  // A disabled input marks nothing for input. Otherwise it takes clicks, focus and text, and
  // multiline only when asked.
  EXPECT_EQ(box.hit,
            c.disabled
                ? Hit{}
                : (Hit{.click = true, .focusable = true, .text = true, .multiline = c.multiline}));
  EXPECT_EQ(box.layout.size.width, pct(1));
  EXPECT_EQ(box.layout.min_size.height, pt(30));
  EXPECT_EQ(box.layout.padding, (layout::Edges<Length>{pt(13), pt(13), pt(11), pt(11)}));
  // A multiline input lays its text out in a column, and a single-line input in a row.
  EXPECT_EQ(box.layout.flex_direction,
            c.multiline ? layout::FlexDirection::Column : layout::FlexDirection::Row);

  ASSERT_EQ(box.children.size(), 1u);
  const Node& tn = child(box, 0);
  EXPECT_EQ(tn.id, node_id(id, "text"));
  EXPECT_EQ(tn.layout.flex_grow, 1);
  const auto& tx = text_of(tn);
  EXPECT_EQ(tx.text, "abc");
  EXPECT_EQ(tx.caret, focused ? Caret::Shown : Caret::None);
  if (focused) {
    // The caret sits at byte 3, the end of "abc".
    EXPECT_EQ(tx.caret_index, 3u);
  }
  EXPECT_EQ(tx.format.size, 16);
  // Multiline text uses line height 1.5 and may wrap. Single-line text uses 1.28 and is held to
  // one line.
  EXPECT_FLOAT_EQ(tx.format.line_height, c.multiline ? 1.5f : 1.28f);
  EXPECT_EQ(tx.format.single_line, c.multiline ? 0 : 1);
  EXPECT_EQ(tx.format.weight, 600);
  EXPECT_EQ(tx.format.family, 1);
  EXPECT_TRUE(same_colour(tx.format.colour, theme.text));
}

INSTANTIATE_TEST_SUITE_P(Widgets, InputStates, ::testing::ValuesIn(kInputCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(WidgetTree, EmptyInputShowsThePlaceholderFaintly) {
  std::string value;
  // An empty value shows the placeholder in the faint text colour.
  w::text_input(fresh(), {.placeholder = "E-mail", .id = 7}, value, false);
  const auto& tx = text_of(child(at(1), 0));
  EXPECT_EQ(tx.text, "E-mail");
  EXPECT_TRUE(same_colour(tx.format.colour, theme.text_faint));
  // A pre-edit replaces the placeholder.
  focus(7, false);
  in.preedit = "ka";
  w::text_input(fresh(), {.placeholder = "E-mail", .id = 7}, value, false);
  EXPECT_EQ(text_of(child(at(1), 0)).text, "ka");
  EXPECT_TRUE(same_colour(text_of(child(at(1), 0)).format.colour, theme.text));
}

TEST_F(WidgetTree, CaretBlinksOnHalfSecondEdgesAndWakesTheTreeForTheNext) {
  const NodeId id = 5;
  focus(id, false);
  in.caret_restart = false;
  in.last_edit = 10;
  struct Row {
    double now;
    Caret caret;
    double wake;
  };
  // Edits at 10 put the flips on half-second edges after it, and each row's wake falls just after
  // the next flip. A time before the last edit, 9.0, behaves like the edit moment itself.
  for (const Row& row : {Row{10.0, Caret::Shown, 10.53}, Row{10.6, Caret::Hidden, 11.06},
                         Row{11.1, Caret::Shown, 11.59}, Row{9.0, Caret::Shown, 10.53}}) {
    SCOPED_TRACE(row.now);
    now = row.now;
    std::string v = "x";
    UiTree& t = fresh();
    w::text_input(t, {.id = id}, v, false);
    EXPECT_EQ(text_of(child(at(1), 0)).caret, row.caret);
    ASSERT_TRUE(t.wake_at.has_value());
    EXPECT_NEAR(*t.wake_at, row.wake, 1e-9);
  }
  // Reduced motion keeps the caret shown at 10.6, which would otherwise be a hidden half, and
  // schedules no wake.
  theme.reduced_motion = true;
  now = 10.6;
  std::string v = "x";
  UiTree& t = fresh();
  w::text_input(t, {.id = id}, v, false);
  EXPECT_EQ(text_of(child(at(1), 0)).caret, Caret::Shown);
  EXPECT_FALSE(t.wake_at.has_value());
}

// caret is a byte offset into text, and shown_caret is a byte offset into the shown string. The
// preedit is inserted at the caret.
struct MaskCase {
  const char* name;
  const char* text;
  std::uint64_t caret;
  const char* preedit;
  bool masked;
  const char* shown;
  std::uint64_t shown_caret;
};
void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }
// Each bullet takes three bytes in UTF-8. In "héllo" the é takes two bytes, so byte 3 is after two
// characters and maps to 6. Byte 2 falls inside é, rounds down to after "h", and maps to 3.
const MaskCase kMaskCases[] = {
    {"plain", "héllo", 3, "", false, "héllo", 3},
    {"plain_preedit_at_caret", "héllo", 3, "ü", false, "héüllo", 3},
    // Five characters, six bytes: five bullets of three bytes each.
    {"masked_accent", "héllo", 6, "", true, "•••••", 15},
    {"masked_caret_after_accent", "héllo", 3, "", true, "•••••", 6},
    {"masked_caret_inside_a_character", "héllo", 2, "", true, "•••••", 3},
    {"masked_four_byte_characters", "a😀b", 5, "", true, "•••", 6},
    {"masked_caret_past_the_end", "ab", 99, "", true, "••", 6},
    {"masked_preedit_is_masked_too", "pw", 1, "秘密", true, "••••", 3},
    {"masked_empty_with_preedit", "", 0, "ä", true, "•", 0},
};
struct MaskedText : ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskedText, CaretMapsThroughCharactersAndPreeditIsMasked) {
  const MaskCase& c = GetParam();
  const auto s = w::shown_text(c.text, c.caret, c.preedit, c.masked);
  EXPECT_EQ(s.text, c.shown);
  EXPECT_EQ(s.caret, c.shown_caret);
  // The mapped caret never passes the end of the shown text and always sits on a character
  // boundary.
  EXPECT_LE(s.caret, s.text.size());
  EXPECT_EQ(floor_boundary(s.text, s.caret), s.caret);  // never inside a character
}

INSTANTIATE_TEST_SUITE_P(Widgets, MaskedText, ::testing::ValuesIn(kMaskCases),
                         [](const auto& row) { return std::string(row.param.name); });

struct FieldCase {
  const char* name;
  w::Field field;
  std::size_t label_row_children;  // 0: no label row
  bool error;
  const char* note;  // nullptr: no hint line
};
void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }
// Required adds a second child to the label row, an asterisk. An error replaces the hint as the
// note and turns the label danger.
const FieldCase kFieldCases[] = {
    {"label_and_hint",
     {.key = "mail",
      .placeholder = "you@example.com",
      .label = "E-mail",
      .hint = "We never share it"},
     1,
     false,
     "We never share it"},
    {"required", {.key = "mail", .label = "E-mail", .required = true}, 2, false, nullptr},
    {"error_wins_over_hint",
     {.key = "mail", .label = "E-mail", .hint = "h", .error = "Not an address"},
     1,
     true,
     "Not an address"},
    {"no_label", {.key = "mail"}, 0, false, nullptr},
};
struct FieldStates : WidgetTree, ::testing::WithParamInterface<FieldCase> {};

TEST_P(FieldStates, LabelControlAndNote) {
  const FieldCase& c = GetParam();
  const NodeId id = node_id(0, "mail");
  std::string value = "a@b";
  // The field is a column that holds the optional label row, the input and an optional note line.
  w::field(fresh(), c.field, value);
  const Node& col = at(1);
  EXPECT_EQ(col.id, id);
  EXPECT_EQ(col.layout.flex_direction, layout::FlexDirection::Column);
  EXPECT_EQ(col.layout.max_size.width, pt(420));
  EXPECT_EQ(col.layout.margin.bottom, pt(4));
  std::size_t k = 0;
  if (c.label_row_children > 0) {
    const Node& row = child(col, k++);
    EXPECT_EQ(row.layout.margin.bottom, pt(7));
    EXPECT_EQ(row.layout.align_items, layout::Align::Center);
    ASSERT_EQ(row.children.size(), c.label_row_children);
    const auto& label = text_of(child(row, 0));
    EXPECT_EQ(label.text, "E-mail");
    EXPECT_TRUE(same_colour(label.format.colour, c.error ? theme.danger : theme.accent_soft));
    EXPECT_EQ(label.format.size, 11);
    EXPECT_FLOAT_EQ(label.format.line_height, 1.4f);
    EXPECT_FLOAT_EQ(label.format.letter_spacing, 0.18f);
    EXPECT_EQ(label.format.family, 2);
    EXPECT_EQ(label.format.upper, 1);
    if (c.label_row_children == 2) {
      EXPECT_EQ(text_of(child(row, 1)).text, "*");
      EXPECT_TRUE(same_colour(text_of(child(row, 1)).format.colour, theme.danger));
      EXPECT_EQ(child(row, 1).layout.margin.left, pt(4));
    }
  }
  const Node& box = child(col, k++);
  // The input and the field column share one id. This is why the screen helpers below must pick
  // between nodes with the same id.
  EXPECT_EQ(box.id, id);  // the input takes the field's id
  EXPECT_TRUE(same_colour(box.style.border->colour, c.error ? theme.danger : theme.line));
  // Inside a field the input has no minimum height of its own.
  EXPECT_EQ(box.layout.min_size.height, pt(0));
  EXPECT_EQ(text_of(child(box, 0)).format.single_line, 1);
  if (c.note) {
    ASSERT_EQ(col.children.size(), k + 1);
    const Node& note = child(col, k);
    EXPECT_EQ(text_of(note).text, c.note);
    EXPECT_TRUE(same_colour(text_of(note).format.colour, c.error ? theme.danger : theme.text_dim));
    EXPECT_EQ(text_of(note).format.size, 13);
    EXPECT_EQ(text_of(note).format.family, 1);
    EXPECT_EQ(note.layout.margin.top, pt(6));
  } else {
    EXPECT_EQ(col.children.size(), k);
  }
}

INSTANTIATE_TEST_SUITE_P(Widgets, FieldStates, ::testing::ValuesIn(kFieldCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Typing into fields through the real Ui.
struct FieldScreen : ::testing::Test {
  Ui ui{nullptr};
  testing::TestApp app;
  std::string value;
  bool masked = false;
  w::InputResult result;
  // The build lambda reads masked on every frame, so a test can set it before the first click and
  // the next frame picks it up.
  void SetUp() override {
    app.build = [this](UiTree& t) {
      result = w::field(t, {.key = "pw", .placeholder = "Password", .masked = masked}, value);
    };
    frame();
  }
  // Setting wants_frame makes the Ui run the build again on this frame, with a 400 by 300
  // viewport.
  void frame() {
    app.wants_frame = true;
    ui.frame(app, {400, 300, 1, 1}, 1.0);
  }
  // Finds the text node by the field's id plus "text", and throws if the last build has none.
  const content::Text& shown() const {
    for (const auto& n : UiProbe::nodes(ui))
      if (n.id == node_id(node_id(0, "pw"), "text")) return std::get<content::Text>(n.content);
    throw std::runtime_error("no text node");
  }
  // (20, 20) lies inside the only widget on screen. Press and release focus the field, and one
  // frame lets the build see that focus.
  void click_field() {
    ui.handle_input(testing::moved(20, 20));
    ui.handle_input(testing::button(true));
    ui.handle_input(testing::button(false));
    frame();
  }
};

TEST_F(FieldScreen, TypingChangesTheTextAndReportsIt) {
  click_field();
  EXPECT_TRUE(result.flags.focused);
  EXPECT_FALSE(result.flags.clicked);  // pressing a text input is no click
  // Typed text arrives as one event; the next frame writes it into value and reports the change.
  ui.handle_input(testing::text("héllo"));
  frame();
  EXPECT_TRUE(result.changed);
  EXPECT_EQ(value, "héllo");
  EXPECT_EQ(shown().text, "héllo");
  // The caret is at byte 6, the end of "héllo", where é takes two bytes.
  EXPECT_EQ(shown().caret_index, 6u);
  frame();
  // A frame with no input reports no change, so changed is true only on the frame an edit lands.
  EXPECT_FALSE(result.changed);
}

TEST_F(FieldScreen, MaskedFieldShowsBulletsAndMapsCaretAndPreedit) {
  masked = true;
  click_field();
  ui.handle_input(testing::text("pässwörd"));  // eight characters, ten bytes
  frame();
  EXPECT_EQ(value, "pässwörd");
  std::string bullets8;
  for (int i = 0; i < 8; ++i) bullets8 += "•";
  EXPECT_EQ(shown().text, bullets8);
  // Eight bullets of three bytes give 24, the caret's place after all of them.
  EXPECT_EQ(shown().caret_index, 24u);
  // Three characters back: the caret sits after "pässw", byte 6 of the real text.
  for (int i = 0; i < 3; ++i) ui.handle_input(testing::key(key_code::ArrowLeft));
  frame();
  EXPECT_EQ(ui.interaction().caret, 6u);
  // Five characters before the caret map to five bullets, which is 15 bytes.
  EXPECT_EQ(shown().caret_index, 15u);
  // A composition in progress is masked as well.
  ui.handle_input(qm_engine::InputEvent::Preedit{"ñ"});
  frame();
  EXPECT_EQ(shown().text, bullets8 + "•");
  EXPECT_EQ(shown().text.find("ñ"), std::string::npos);
  // The preedit adds one more bullet after the caret, and the caret stays before it at 15.
  EXPECT_EQ(shown().caret_index, 15u);
}

// ---------------------------------------------------------------- select
const std::string_view kOptions[] = {"Live", "Dev", "Local"};

// Per-select memory is a pair: the highlighted index, then whether the list is open (unset counts
// as closed).
struct SelectTree : WidgetTree {
  std::size_t selected = 0;
  InteractionFlags flags;
  const NodeId id = node_id(0, "slot");
  const NodeId list = node_id(node_id(0, "slot"), "list");
  // Clearing the frame's events after each build consumes clicks and keys once, as a real frame
  // would.
  UiTree* build(w::Select s = {.options = kOptions}, bool error = false) {
    UiTree& t = fresh();
    flags = w::select(t, s, id, selected, error);
    in.clear_frame_events();
    return &t;
  }
  // at() throws if the select stored no memory for its id.
  bool open() const { return in.memory.at(id).second.value_or(false); }
  std::uint64_t highlighted() const { return in.memory.at(id).first; }
  // Keys are queued against the select's own id, the way focused input reaches it.
  void keys(std::initializer_list<std::uint8_t> codes) {
    for (auto c : codes) in.keys.emplace_back(id, c);
  }
};

TEST_F(SelectTree, ClosedControlLook) {
  selected = 1;
  build();
  const Node& c = at(1);
  EXPECT_EQ(c.id, id);
  // The closed control takes clicks, hover, focus and arrow keys.
  EXPECT_EQ(c.hit, (Hit{.click = true, .hover = true, .focusable = true, .arrows = true}));
  EXPECT_EQ(c.layout.size.width, pct(1));
  EXPECT_EQ(c.layout.padding, (layout::Edges<Length>{pt(13), pt(13), pt(11), pt(11)}));
  EXPECT_EQ(c.layout.gap.width, pt(9));
  EXPECT_EQ(c.layout.align_items, layout::Align::Center);
  EXPECT_TRUE(same_colour(c.style.border->colour, theme.line));
  ASSERT_EQ(c.children.size(), 2u);  // closed: no list
  const Node& v = child(c, 0);
  EXPECT_EQ(v.id, node_id(id, "value"));
  EXPECT_EQ(v.layout.flex_grow, 1);
  // The value shows the label of the selected option: index 1, "Dev".
  EXPECT_EQ(text_of(v).text, "Dev");
  EXPECT_EQ(text_of(v).format.size, 16);
  EXPECT_EQ(text_of(v).format.single_line, 1);
  const auto* chevron = std::get_if<content::Path>(&child(c, 1).content);
  ASSERT_NE(chevron, nullptr);
  // The chevron is a stroked path drawn in a 12×8 box, coloured with the accent.
  EXPECT_EQ(chevron->path, (PathIcon{1.6f, "M1 1l5 5 5-5", {12, 8}}));
  EXPECT_TRUE(same_colour(chevron->colour, theme.accent));
  EXPECT_EQ(child(c, 1).layout.size, (layout::Size<Length>{pt(12), pt(8)}));
  EXPECT_FALSE(open());
}

TEST_F(SelectTree, SizesAndFocusRing) {
  const float text[] = {14, 16, 18}, py[] = {8, 11, 14}, px[] = {11, 13, 16};
  focus(id, true);
  for (int s = 0; s < 3; ++s) {
    // Visible focus gives the same ring at each size, and open_by_default opens the list so its
    // rows can be measured.
    build({.options = kOptions, .size = static_cast<w::Size>(s), .open_by_default = true});
    const Node& c = at(1);
    EXPECT_EQ(c.layout.padding,
              (layout::Edges<Length>{pt(px[s]), pt(px[s]), pt(py[s]), pt(py[s])}));
    EXPECT_EQ(text_of(child(c, 0)).format.size, text[s]);
    EXPECT_EQ(c.style.outline, (Outline{theme.accent, 2, 2}));
    const Node& row = child(child(c, 2), 0);
    // Rows are padded 4 less horizontally and 3 less vertically than the control: Medium's 13 and
    // 11 become 9 and 8.
    EXPECT_EQ(row.layout.padding,
              (layout::Edges<Length>{pt(px[s] - 4), pt(px[s] - 4), pt(py[s] - 3), pt(py[s] - 3)}));
    // Clearing the memory makes each size start without a remembered open state.
    in.memory.clear();
  }
}

TEST_F(SelectTree, OpenListNodesAndOptionColours) {
  selected = 1;
  // Highlight and selection differ here so each option row shows a different look.
  in.memory[id] = {2, true};  // highlighted 2, open
  build();
  const Node& c = at(1);
  ASSERT_EQ(c.children.size(), 3u);
  const Node& l = child(c, 2);
  EXPECT_EQ(l.id, list);
  // The list floats and is placed absolutely. It spans the control's width with −1 insets and
  // hangs 4 below the control.
  EXPECT_TRUE(l.style.floating);
  EXPECT_EQ(l.hit, Hit{.hover = true});
  EXPECT_EQ(l.layout.position, layout::Position::Absolute);
  EXPECT_EQ(l.layout.inset.left, pt(-1));
  EXPECT_EQ(l.layout.inset.right, pt(-1));
  EXPECT_EQ(l.layout.inset.top, pct(1));
  EXPECT_EQ(l.layout.margin.top, pt(4));
  EXPECT_EQ(l.layout.flex_direction, layout::FlexDirection::Column);
  EXPECT_EQ(l.layout.padding, (layout::Edges<Length>{pt(4), pt(4), pt(4), pt(4)}));
  EXPECT_EQ(l.style.border, (Stroke{theme.line, 1}));
  EXPECT_TRUE(same_colour(solid(l), theme.bg_raised));
  ASSERT_EQ(l.style.shadows.size(), 1u);
  // A dark drop shadow under the list, at alpha 230/255 of theme.black.
  EXPECT_EQ(l.style.shadows[0], (Shadow{alpha(theme.black, 230.0f / 255), 0, 12, 30, -16}));
  ASSERT_EQ(l.children.size(), 3u);
  const Rgba colours[] = {theme.text, theme.text_bright,
                          theme.accent};  // plain, selected, highlighted
  for (std::size_t i = 0; i < 3; ++i) {
    const Node& row = child(l, i);
    EXPECT_EQ(row.id, node_id_indexed(list, i));
    EXPECT_EQ(row.hit, Hit{.click = true});
    EXPECT_EQ(row.style.radius, 2);
    if (i == 1) {
      EXPECT_TRUE(same_colour(solid(row), alpha(theme.accent, 26.0f / 255)));
    } else {
      EXPECT_TRUE(std::holds_alternative<fill::None>(row.style.fill));
    }
    EXPECT_EQ(text_of(child(row, 0)).text, kOptions[i]);
    EXPECT_TRUE(same_colour(text_of(child(row, 0)).format.colour, colours[i]));
  }
  // Open counts as focus for the look.
  EXPECT_TRUE(same_colour(c.style.border->colour, theme.accent));
}

struct KeyCase {
  const char* name;
  bool open;
  std::size_t selected;
  std::vector<std::uint8_t> keys;
  std::size_t want_selected, want_highlighted;
  bool want_open;
  // Defaults to all three options; a row sets 0 to test an empty list.
  std::size_t options = 3;
};
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }
// While closed, keys move the selection and leave the remembered highlight where it was. While
// open, they move only the highlight, which stops at the last option. Escape closes without
// committing.
const KeyCase kKeyCases[] = {
    {"closed_down_selects_directly", false, 0, {key_code::ArrowDown}, 1, 0, false},
    {"closed_end_and_home", false, 1, {key_code::End}, 2, 1, false},
    {"closed_home", false, 2, {key_code::Home}, 0, 2, false},
    {"closed_up_stops_at_zero", false, 0, {key_code::ArrowUp}, 0, 0, false},
    {"open_down_moves_highlight_and_stops",
     true,
     0,
     {key_code::ArrowDown, key_code::ArrowDown, key_code::ArrowDown},
     0,
     2,
     true},
    {"open_up", true, 2, {key_code::ArrowUp}, 2, 1, true},
    {"escape_closes_without_committing",
     true,
     0,
     {key_code::ArrowDown, key_code::Escape},
     0,
     1,
     false},
    {"no_options_stay_at_zero", false, 0, {key_code::ArrowDown, key_code::End}, 0, 0, false, 0},
    {"other_keys_do_nothing", false, 1, {key_code::KeyA, key_code::Space}, 1, 1, false},
};
struct SelectKeys : SelectTree, ::testing::WithParamInterface<KeyCase> {};

TEST_P(SelectKeys, KeysMoveTheHighlightWhenOpenAndTheSelectionWhenClosed) {
  const KeyCase& c = GetParam();
  selected = c.selected;
  in.memory[id] = {c.selected, c.open};
  // The memory starts with the highlight on the selection. A key queued for another id must be
  // ignored.
  for (auto k : c.keys) in.keys.emplace_back(id, k);
  in.keys.emplace_back(node_id(0, "other"), key_code::ArrowDown);  // for someone else
  // first(c.options) cuts the list short for the no-options row.
  build({.options = std::span(kOptions).first(c.options)});
  EXPECT_EQ(selected, c.want_selected);
  EXPECT_EQ(highlighted(), c.want_highlighted);
  EXPECT_EQ(open(), c.want_open);
}

INSTANTIATE_TEST_SUITE_P(Widgets, SelectKeys, ::testing::ValuesIn(kKeyCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(SelectTree, ClickTogglesAndCommitsTheHighlight) {
  selected = 0;
  in.clicked = id;
  UiTree* t = build();
  EXPECT_TRUE(flags.clicked);
  EXPECT_TRUE(open());
  EXPECT_EQ(highlighted(), 0u);
  // Opening changed the memory, so the tree asks for a wake and another build shows the list.
  EXPECT_TRUE(t->wake_at.has_value());  // memory changed: rebuild again
  keys({key_code::ArrowDown, key_code::ArrowDown, key_code::ArrowDown});
  build();
  // Three Downs clamp the highlight at 2, but the selection holds while the list stays open.
  EXPECT_EQ(selected, 0u);
  in.clicked = id;
  // A second click on the control commits highlight 2 and closes the list.
  build();
  EXPECT_EQ(selected, 2u);
  EXPECT_FALSE(open());
  t = build();
  EXPECT_FALSE(t->wake_at.has_value());  // nothing changed
}

TEST_F(SelectTree, ClosingOnAHighlightPastAShrunkListKeepsTheSelection) {
  selected = 1;
  // Index 5 is past the three options, so closing commits nothing and the selection stays at 1.
  in.memory[id] = {5, true};  // highlighted while the list was longer
  in.clicked = id;
  build();
  EXPECT_FALSE(open());
  EXPECT_EQ(selected, 1u);
}

TEST_F(SelectTree, HoveringAnOptionHighlightsAndClickingItSelects) {
  in.memory[id] = {0, true};
  // Hovering a row moves the highlight to it without selecting.
  hover(node_id_indexed(list, 1));
  build();
  EXPECT_EQ(highlighted(), 1u);
  EXPECT_EQ(selected, 0u);
  // Clicking a row selects it and closes the list.
  in.clicked = node_id_indexed(list, 2);
  build();
  EXPECT_EQ(selected, 2u);
  EXPECT_FALSE(open());
}

struct PressCase {
  const char* name;
  // The outer nullopt means no press this frame. An inner nullopt means a press that landed on no
  // node.
  std::optional<std::optional<NodeId>> press;
  bool stays_open;
};
TEST_F(SelectTree, PressesOutsideCloseTheList) {
  // Presses on the control, its list or a real option keep the list open. Index 3 is past the
  // three options, so that press counts as outside.
  const PressCase cases[] = {
      {"no_press", std::nullopt, true},
      {"press_on_nothing", std::optional<NodeId>{}, false},
      {"press_on_another_node", std::optional<NodeId>{node_id(0, "elsewhere")}, false},
      {"press_on_the_select", std::optional<NodeId>{id}, true},
      {"press_on_the_list", std::optional<NodeId>{list}, true},
      {"press_on_an_option", std::optional<NodeId>{node_id_indexed(list, 2)}, true},
      {"press_past_the_options", std::optional<NodeId>{node_id_indexed(list, 3)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    in.memory[id] = {0, true};
    in.press = c.press;
    build();
    EXPECT_EQ(open(), c.stays_open);
  }
}

TEST_F(SelectTree, OpenByDefaultAndOutOfRangeIndex) {
  selected = 7;
  // An out-of-range selection still opens by default, with the highlight copied from it. The value
  // text is empty, and no row gets the selected fill.
  build({.options = kOptions, .open_by_default = true});
  EXPECT_TRUE(open());
  EXPECT_EQ(highlighted(), 7u);
  EXPECT_EQ(text_of(child(at(1), 0)).text, "");
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_TRUE(std::holds_alternative<fill::None>(child(child(at(1), 2), i).style.fill));
}

TEST_F(SelectTree, DisabledTakesNoInputAndDimsWithErrorLook) {
  focus(id, true);
  in.clicked = id;
  keys({key_code::ArrowDown});
  // Disabled ignores the click, the key and the focus ring, yet the error look still shows: a
  // danger border and a 36/255 danger glow.
  build({.options = kOptions, .disabled = true}, true);
  EXPECT_EQ(flags, InteractionFlags{});
  EXPECT_EQ(selected, 0u);
  EXPECT_FALSE(open());
  const Node& c = at(1);
  EXPECT_EQ(c.hit, Hit{});
  EXPECT_EQ(c.style.opacity, 0.5f);
  EXPECT_FALSE(c.style.outline.has_value());
  EXPECT_TRUE(same_colour(c.style.border->colour, theme.danger));
  EXPECT_TRUE(same_colour(c.style.shadows.at(0).colour, alpha(theme.danger, 36.0f / 255)));
}

// The drop-down driven by pointer and keyboard through a real Ui.
struct SelectScreen : ::testing::Test {
  Ui ui{nullptr};
  testing::TestApp app;
  std::size_t selected = 0;
  InteractionFlags flags;
  void SetUp() override {
    app.build = [this](UiTree& t) {
      flags = w::select_field(t, {.key = "slot", .options = kOptions, .label = "Server"}, selected);
      w::button(t, {.key = "other", .label = "Other"});
    };
    frame();
  }
  void frame() {
    app.wants_frame = true;
    ui.frame(app, {600, 400, 1, 1}, 1.0);
  }
  // The select field's column and its control share an id, so only the node that is a hover
  // target, the control, is aimed at.
  std::array<float, 2> centre(NodeId id) const {
    for (std::size_t i = 0; i < UiProbe::nodes(ui).size(); ++i)
      if (UiProbe::nodes(ui)[i].id == id && UiProbe::nodes(ui)[i].hit.hover_target()) {
        const auto& b = UiProbe::node_rects(ui)[i].box;
        return {b[0] + b[2] / 2, b[1] + b[3] / 2};
      }
    throw std::runtime_error("node not painted");
  }
  // The second frame lets checks and the next click see the list in the state the select settled
  // into.
  void click(NodeId id) {
    const auto c = centre(id);
    ui.handle_input(testing::moved(c[0], c[1]));
    ui.handle_input(testing::button(true));
    ui.handle_input(testing::button(false));
    frame();
    frame();  // the rebuild the select asks for
  }
  bool is_open() { return ui.interaction().memory.at(node_id(0, "slot")).second.value_or(false); }
};

TEST_F(SelectScreen, PointerOpensPicksAndClosesOnPressOutside) {
  const NodeId id = node_id(0, "slot"), list = node_id(id, "list");
  click(id);
  EXPECT_TRUE(is_open());
  click(node_id_indexed(list, 2));
  EXPECT_EQ(selected, 2u);
  EXPECT_FALSE(is_open());
  click(id);
  EXPECT_TRUE(is_open());
  // Pressing the other button counts as a press outside: the list closes and the selection is
  // kept.
  click(node_id(0, "other"));
  EXPECT_FALSE(is_open());
  EXPECT_EQ(selected, 2u);
}

TEST_F(SelectScreen, KeyboardFlowFromTheEdgeCases) {
  const NodeId id = node_id(0, "slot");
  // Tab moves focus to the first focusable widget, the select, with a visible ring.
  ui.handle_input(testing::key(key_code::Tab));
  frame();
  EXPECT_TRUE(flags.focus_visible);
  ui.handle_input(testing::key(key_code::ArrowDown));
  frame();
  EXPECT_EQ(selected, 1u);  // closed: Down selects directly
  ui.handle_input(testing::key(key_code::Enter));
  frame();
  EXPECT_TRUE(is_open());
  // The highlight clamps at the last option, while the selection stays at 1.
  for (int i = 0; i < 3; ++i) ui.handle_input(testing::key(key_code::ArrowDown));
  frame();
  EXPECT_EQ(ui.interaction().memory.at(id).first, 2u);
  EXPECT_EQ(selected, 1u);
  // Space commits the highlight and closes the list.
  ui.handle_input(testing::key(key_code::Space));
  frame();
  EXPECT_EQ(selected, 2u);
  EXPECT_FALSE(is_open());
}

// ---------------------------------------------------------------- flags of every interactive
// widget
enum class Kind { Button, Field, SelectField, Checkbox, Dismiss };
enum class State { Rest, Hovered, Pressed, Focused, FocusVisible, Clicked, Secondary };
struct FlagsCase {
  Kind kind;
  State state;
  bool disabled;
};
// The name arrays follow the enums' declared order, so a new enumerator needs a matching entry
// here.
std::string flags_case_name(const FlagsCase& c) {
  static const char* kinds[] = {"button", "field", "select_field", "checkbox", "dismiss"};
  static const char* states[] = {"rest",          "hovered", "pressed",  "focused",
                                 "focus_visible", "clicked", "secondary"};
  return std::string(kinds[static_cast<int>(c.kind)]) + "_" + states[static_cast<int>(c.state)] +
         (c.disabled ? "_disabled" : "");
}
void PrintTo(const FlagsCase& c, std::ostream* os) { *os << flags_case_name(c); }
// Every kind in every state, with and without disabled. Dismiss has no disabled row because the
// notice call below takes no disabled setting. That gives 63 cases.
std::vector<FlagsCase> flags_cases() {
  std::vector<FlagsCase> out;
  for (Kind k : {Kind::Button, Kind::Field, Kind::SelectField, Kind::Checkbox, Kind::Dismiss})
    for (State s : {State::Rest, State::Hovered, State::Pressed, State::Focused,
                    State::FocusVisible, State::Clicked, State::Secondary})
      for (bool d : {false, true})
        if (!(d && k == Kind::Dismiss)) out.push_back({k, s, d});
  return out;
}
struct WidgetFlags : WidgetTree, ::testing::WithParamInterface<FlagsCase> {};

// Each widget reports the six flags of its own id as the interaction has them, and none while
// disabled; a disabled widget also marks no node for input.
TEST_P(WidgetFlags, ReportTheirIdsFlagsUnlessDisabled) {
  const FlagsCase& c = GetParam();
  // The dismiss button's id is nested under the notice's id.
  const NodeId id = c.kind == Kind::Dismiss ? node_id(node_id(0, "w"), "dismiss") : node_id(0, "w");
  InteractionFlags live;
  // live collects the flags a widget that takes input should report for the state set up here.
  switch (c.state) {
    case State::Rest: break;
    case State::Hovered: hover(id), live.hovered = true; break;
    case State::Pressed: press(id), live.hovered = live.pressed = true; break;
    case State::Focused: focus(id, false), live.focused = true; break;
    case State::FocusVisible: focus(id, true), live.focused = live.focus_visible = true; break;
    case State::Clicked: in.clicked = id, live.clicked = true; break;
    case State::Secondary: in.secondary = id, live.secondary = true; break;
  }
  UiTree& t = fresh();
  InteractionFlags got;
  std::string text = "t";
  std::size_t picked = 0;
  bool checked = false;
  switch (c.kind) {
    case Kind::Button:
      got = w::button(t, {.key = "w", .label = "b", .disabled = c.disabled});
      break;
    case Kind::Field: got = w::field(t, {.key = "w", .disabled = c.disabled}, text).flags; break;
    case Kind::SelectField:
      got = w::select_field(t, {.key = "w", .options = kOptions, .disabled = c.disabled}, picked);
      break;
    case Kind::Checkbox:
      got = w::checkbox(t, {.key = "w", .label = "c", .disabled = c.disabled}, checked);
      break;
    case Kind::Dismiss: got = w::notice(t, {.key = "w", .body = "b", .dismissible = true}); break;
  }
  EXPECT_EQ(got, c.disabled ? InteractionFlags{} : live);
  bool any_hit = false;
  // Any node with a non-empty hit means the widget takes input somewhere in its tree.
  for (const Node& n : t.nodes) any_hit |= n.hit != Hit{};
  EXPECT_EQ(any_hit, !c.disabled);
  // A focused text input shows its caret only when it takes input.
  if (c.kind == Kind::Field && (c.state == State::Focused || c.state == State::FocusVisible)) {
    const Node* tn = find(node_id(id, "text"));
    ASSERT_NE(tn, nullptr);
    EXPECT_EQ(text_of(*tn).caret, c.disabled ? Caret::None : Caret::Shown);
  }
}

INSTANTIATE_TEST_SUITE_P(Widgets, WidgetFlags, ::testing::ValuesIn(flags_cases()),
                         [](const auto& row) { return flags_case_name(row.param); });

// ---------------------------------------------------------------- checkbox
struct CheckCase {
  const char* name;
  bool checked, mixed, disabled, clicked;
  bool want_checked;
};
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }
// Clicking a mixed box always leaves it checked rather than toggling. A disabled box ignores the
// click.
const CheckCase kCheckClicks[] = {
    {"click_unchecked", false, false, false, true, true},
    {"click_checked", true, false, false, true, false},
    {"click_mixed_checks", false, true, false, true, true},
    {"click_mixed_checked_stays", true, true, false, true, true},
    {"no_click", true, false, false, false, true},
    {"disabled_ignores_click", false, false, true, true, false},
};
struct CheckboxClicks : WidgetTree, ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckboxClicks, ClickSetsOrToggles) {
  const CheckCase& c = GetParam();
  const NodeId id = node_id(0, "remember");
  if (c.clicked) in.clicked = id;
  bool checked = c.checked;
  const auto flags = w::checkbox(
      fresh(),
      {.key = "remember", .label = "Remember me", .disabled = c.disabled, .mixed = c.mixed},
      checked);
  EXPECT_EQ(checked, c.want_checked);
  // A click is reported only when the box is enabled.
  EXPECT_EQ(flags.clicked, c.clicked && !c.disabled);
}

INSTANTIATE_TEST_SUITE_P(Widgets, CheckboxClicks, ::testing::ValuesIn(kCheckClicks),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(WidgetTree, CheckboxLooks) {
  const NodeId id = node_id(0, "c");
  struct Row {
    const char* name;
    bool checked, mixed, large, disabled, focus_visible;
  };
  for (const Row& r :
       {Row{"off", false, false, false, false, false}, Row{"on", true, false, false, false, false},
        Row{"mixed_large", false, true, true, false, false},
        Row{"on_large_focus_ring", true, false, true, false, true},
        Row{"disabled", true, false, false, true, true}}) {
    SCOPED_TRACE(r.name);
    in = {};
    if (r.focus_visible) focus(id, true);
    bool checked = r.checked;
    w::checkbox(
        fresh(),
        {.key = "c", .label = "Label", .large = r.large, .disabled = r.disabled, .mixed = r.mixed},
        checked);
    // Checked and mixed look the same apart from the mark.
    const float on = r.checked || r.mixed ? 1.0f : 0.0f;
    const Node& row = at(1);
    EXPECT_EQ(row.id, id);
    EXPECT_EQ(row.layout.gap.width, pt(r.large ? 10 : 8));
    EXPECT_EQ(row.layout.align_items, layout::Align::Center);
    EXPECT_EQ(row.style.opacity, r.disabled ? 0.45f : 1.0f);
    EXPECT_EQ(row.hit, r.disabled ? Hit{} : (Hit{.click = true, .focusable = true}));
    ASSERT_EQ(row.children.size(), 2u);
    const Node& box = child(row, 0);
    EXPECT_EQ(box.id, node_id(id, "box"));
    const float side = r.large ? 20 : 16;
    EXPECT_EQ(box.layout.size, (layout::Size<Length>{pt(side), pt(side)}));
    EXPECT_TRUE(same_colour(box.style.border->colour, mix(theme.line, theme.accent, on)));
    Rgba fill = mix(theme.bg, theme.accent, on);
    // The fill fades from 0.6 alpha unchecked to 0.6 − 112/255, about 0.161, when on.
    fill[3] = 0.6f - on * 112.0f / 255;
    EXPECT_TRUE(same_colour(solid(box), fill));
    // The focus glow needs visible focus and an enabled box; the disabled row has focus but shows
    // no glow.
    EXPECT_EQ(box.style.shadows.size(), r.focus_visible && !r.disabled ? 1u : 0u);
    if (!box.style.shadows.empty()) {
      EXPECT_EQ(box.style.shadows[0], (Shadow{alpha(theme.accent, 56.0f / 255), 0, 0, 0, 3}));
    }
    const auto& mark = std::get<content::Path>(child(box, 0).content);
    const float view = r.large ? 18 : 14;
    EXPECT_EQ(mark.path.view_box, (std::array<float, 2>{view, view}));
    EXPECT_EQ(mark.path.stroke, std::optional<float>(2.0f));
    // Checked draws a tick, and mixed draws a dash, in a 14 or 18 view box. The mark's alpha
    // equals on, so it is invisible when off.
    const std::string_view want = r.large ? (r.mixed ? "M4 9h10" : "M3.1 9L7.3 13.2L14.4 6.1")
                                          : (r.mixed ? "M2 7h10" : "M1.1 7L5.3 11.2L12.4 4.1");
    EXPECT_EQ(mark.path.path, want);
    EXPECT_TRUE(same_colour(mark.colour, alpha(theme.accent, on)));
    const auto& label = text_of(child(row, 1));
    EXPECT_EQ(label.format.size, r.large ? 16 : 14);
    EXPECT_EQ(label.format.single_line, 1);
  }
}

// A button and checkboxes driven through a real Ui.
struct ControlsScreen : ::testing::Test {
  Ui ui{nullptr};
  testing::TestApp app;
  InteractionFlags go, locked;
  int clicks = 0;
  bool remember = false, mixed = true, frozen = false;
  void SetUp() override {
    app.build = [this](UiTree& t) {
      go = w::button(t, {.key = "go", .label = "Go"});
      if (go.clicked) ++clicks;
      w::checkbox(t, {.key = "remember", .label = "Remember"}, remember);
      // The mixed checkbox writes into mixed_checked, a member declared further down.
      w::checkbox(t, {.key = "all", .label = "All", .mixed = mixed}, mixed_checked);
      locked = w::button(t, {.key = "locked", .label = "Locked", .disabled = true});
      w::checkbox(t, {.key = "frozen", .label = "Frozen", .disabled = true}, frozen);
    };
    frame();
  }
  bool mixed_checked = false;
  void frame() {
    app.wants_frame = true;
    ui.frame(app, {800, 200, 1, 1}, 1.0);
  }
  // Aims at the first node with the id and records a failure if none was laid out.
  void click(NodeId id) {
    for (std::size_t i = 0; i < UiProbe::nodes(ui).size(); ++i)
      if (UiProbe::nodes(ui)[i].id == id) {
        const auto& b = UiProbe::node_rects(ui)[i].box;
        ui.handle_input(testing::moved(b[0] + b[2] / 2, b[1] + b[3] / 2));
        ui.handle_input(testing::button(true));
        ui.handle_input(testing::button(false));
        frame();
        return;
      }
    FAIL() << "node not painted";
  }
};

TEST_F(ControlsScreen, ClicksToggleAndDisabledWidgetsTakeNothing) {
  click(node_id(0, "go"));
  EXPECT_EQ(clicks, 1);
  frame();
  // A click is reported for one frame; the next build sees none.
  EXPECT_EQ(clicks, 1);  // one frame only
  click(node_id(0, "remember"));
  EXPECT_TRUE(remember);
  click(node_id(0, "remember"));
  EXPECT_FALSE(remember);
  click(node_id(0, "all"));
  EXPECT_TRUE(mixed_checked);
  click(node_id(0, "locked"));
  EXPECT_EQ(locked, InteractionFlags{});
  // The pointer rests on the disabled button, yet nothing is hovered.
  EXPECT_FALSE(ui.interaction().hovered.has_value());  // a disabled widget is no hover target
  click(node_id(0, "frozen"));
  EXPECT_FALSE(frozen);
}

TEST_F(ControlsScreen, KeyboardFocusRingAndSpace) {
  ui.handle_input(testing::key(key_code::Tab));
  frame();
  EXPECT_TRUE(go.focus_visible);
  // Enter on the focused button counts as one click.
  ui.handle_input(testing::key(key_code::Enter));
  frame();
  EXPECT_EQ(clicks, 1);
  ui.handle_input(testing::key(key_code::Tab));
  ui.handle_input(testing::key(key_code::Space));
  frame();
  EXPECT_TRUE(remember);
  // Tab skips the disabled widgets: from "all" it wraps to "go".
  ui.handle_input(testing::key(key_code::Tab));
  ui.handle_input(testing::key(key_code::Tab));
  frame();
  EXPECT_TRUE(go.focus_visible);
}

// ---------------------------------------------------------------- layout through a real Ui
// Layout values checked where they land, through a real Ui: positions that follow from the
// widgets' own sizes, never from text widths.
struct LaidOut : ::testing::Test {
  Ui ui{nullptr};
  testing::TestApp app;
  std::size_t picked = 1;
  void SetUp() override {
    // A 300-wide column holds an open select field, a busy button and a full-width inner column
    // with two progress bars. push returns the node's index, open makes it the parent of later
    // pushes, and close ends it.
    app.build = [this](UiTree& t) {
      Node col;
      col.id = node_id(0, "col");
      col.layout.flex_direction = layout::FlexDirection::Column;
      col.layout.size.width = Length::points(300);
      const auto index = t.push(std::move(col));
      t.open(index);
      w::select_field(t, {.key = "slot", .options = kOptions, .open_by_default = true}, picked);
      w::button(t, {.key = "busy", .label = "Wait", .busy = true});
      Node full;
      // Children are keyed under the parent's id, so this id is derived from the column's.
      full.id = node_id(t.parent_id(), "full");
      full.layout.flex_direction = layout::FlexDirection::Column;
      full.layout.size.width = Length::percent(1);
      const auto f = t.push(std::move(full));
      t.open(f);
      w::progress(t, w::Progress::make("half", 0.5f));
      w::progress(t, {.segmented = true, .segments = 5, .key = "seg", .value = 0.4f});
      t.close();
      t.close();
    };
    app.wants_frame = true;
    ui.frame(app, {800, 600, 1, 1}, 1.0);
  }
  // hit_only chooses the control over the field column with the same id.
  ClipRect box(NodeId id, bool hit_only = false) const {
    for (std::size_t i = 0; i < UiProbe::nodes(ui).size(); ++i)
      if (UiProbe::nodes(ui)[i].id == id && (!hit_only || UiProbe::nodes(ui)[i].hit != Hit{}))
        return UiProbe::node_rects(ui)[i].box;
    ADD_FAILURE() << "node not painted";
    return {};
  }
};

TEST_F(LaidOut, ListHangsUnderTheSelectAndTheFillFollowsTheValue) {
  const NodeId slot = node_id(node_id(0, "col"), "slot");
  const ClipRect control = box(slot, true);
  const ClipRect list = box(node_id(slot, "list"));
  // Insets are measured from the control's padding box, so the −1 insets line the list up with
  // the control's border, and it hangs 4 below the control's inner bottom edge.
  EXPECT_EQ(list[0], control[0]);
  EXPECT_EQ(list[2], control[2]);
  // The list's top is the control's bottom, 1 up for the border and then 4 down.
  EXPECT_EQ(list[1], control[1] + control[3] - 1 + 4);
  EXPECT_EQ(control[2], 300);  // the field column and its control span the width

  const NodeId busy = node_id(node_id(0, "col"), "busy");
  const ClipRect b = box(busy), spin = box(node_id(busy, "spinner"));
  EXPECT_EQ(spin[2], 15);
  // 15 with a margin of −8 is off centre by 0.5, hence the tolerance of 1.
  EXPECT_NEAR(spin[0] + 7.5f, b[0] + b[2] / 2, 1.0f);
  EXPECT_NEAR(spin[1] + 7.5f, b[1] + b[3] / 2, 1.0f);

  const NodeId full = node_id(node_id(0, "col"), "full");
  const ClipRect track = box(node_id(full, "half")),
                 fill = box(node_id(node_id(full, "half"), "fill"));
  EXPECT_EQ(track[2], 300);
  EXPECT_EQ(track[3], 10);
  EXPECT_EQ(fill[2], 149);  // half of the track inside its 1-unit border
  const NodeId seg = node_id(full, "seg");
  float x = box(seg)[0];
  for (std::uint32_t i = 0; i < 5; ++i) {
    const ClipRect s = box(node_id_u32(seg, i));
    // Five segments share 300 minus four gaps of 4: (300 − 16) / 5 = 56.8 each. Each segment
    // starts 4 after the previous one ends.
    EXPECT_NEAR(s[2], (300 - 4 * 4) / 5.0f, 1.0f);
    EXPECT_NEAR(s[0], x, 1.0f);
    EXPECT_EQ(s[3], 13);
    x = s[0] + s[2] + 4;
  }
}

// ---------------------------------------------------------------- divider, badge, notice
TEST_F(WidgetTree, DividerPlainAndLabelled) {
  // A plain divider is a single node: a 1-unit line with 20 above and below.
  w::divider(fresh(), {});
  ASSERT_EQ(tree->nodes.size(), 2u);
  EXPECT_EQ(at(1).layout.size.height, pt(1));
  EXPECT_EQ(at(1).layout.margin.top, pt(20));
  EXPECT_EQ(at(1).layout.margin.bottom, pt(20));
  EXPECT_TRUE(same_colour(solid(at(1)), theme.line));

  // A labelled divider is a row of two growing lines around the label text.
  w::divider(fresh(), {.label = "or"});
  const Node& row = at(1);
  EXPECT_EQ(row.layout.gap.width, pt(12));
  EXPECT_EQ(row.layout.margin.top, pt(20));
  ASSERT_EQ(row.children.size(), 3u);
  EXPECT_EQ(child(row, 0).layout.flex_grow, 1);
  EXPECT_EQ(child(row, 2).layout.flex_grow, 1);
  const auto& t = text_of(child(row, 1));
  EXPECT_EQ(t.text, "or");
  EXPECT_TRUE(same_colour(t.format.colour, theme.text_dim));
  EXPECT_EQ(t.format.upper, 1);
  EXPECT_EQ(t.format.family, 2);
}

struct ToneCase {
  w::Tone tone;
  Rgba label, border, dot;
  bool dot_glows;
};
// Built from a default Theme, the same as the fixture's, so the expected colours match.
std::vector<ToneCase> tone_cases() {
  const Theme th;
  return {{w::Tone::Dim, th.text_dim, th.line, th.accent, true},
          {w::Tone::Accent, th.accent, th.accent_deep, th.accent, true},
          {w::Tone::Warm, th.warm, th.warm_deep, th.warm, true},
          {w::Tone::Good, th.good, alpha(th.good, 0.45f), th.good, true},
          {w::Tone::Amber, th.amber, alpha(th.amber, 0.4f), th.amber, true},
          {w::Tone::Violet, th.violet, alpha(th.violet, 0.4f), th.violet, true},
          {w::Tone::Danger, th.danger, alpha(th.danger, 0.4f), th.danger, true},
          {w::Tone::Muted, th.muted, th.line, th.muted, false}};
}

TEST_F(WidgetTree, BadgeAndStatusDotByTone) {
  for (const auto& c : tone_cases()) {
    SCOPED_TRACE(static_cast<int>(c.tone));
    w::badge(fresh(), {.label = "Beta", .icon = 5, .tone = c.tone});
    const Node& b = at(1);
    // The badge has no key, so it gets an indexed id under the root.
    EXPECT_EQ(b.id, node_id_indexed(0, 1));
    EXPECT_TRUE(same_colour(b.style.border->colour, c.border));
    EXPECT_TRUE(same_colour(solid(b), alpha(theme.panel, 0.5f)));
    EXPECT_EQ(b.layout.padding, (layout::Edges<Length>{pt(9), pt(9), pt(4), pt(4)}));
    ASSERT_EQ(b.children.size(), 2u);
    EXPECT_EQ(std::get<content::Icon>(child(b, 0).content).size, 13);
    EXPECT_TRUE(same_colour(std::get<content::Icon>(child(b, 0).content).colour, c.label));
    EXPECT_TRUE(same_colour(text_of(child(b, 1)).format.colour, c.label));
    EXPECT_FLOAT_EQ(text_of(child(b, 1)).format.letter_spacing, 0.16f);

    w::status_dot(fresh(), {.tone = c.tone});
    const Node& d = at(1);
    EXPECT_EQ(d.layout.size, (layout::Size<Length>{pt(8), pt(8)}));
    // A radius of 999 on an 8×8 box rounds it into a circle.
    EXPECT_EQ(d.style.radius, 999);
    EXPECT_TRUE(same_colour(solid(d), c.dot));
    ASSERT_EQ(d.style.shadows.size(), c.dot_glows ? 1u : 0u);
    if (c.dot_glows) {
      // Every tone except Muted glows, at 179/255 of the dot colour.
      EXPECT_EQ(d.style.shadows[0], (Shadow{alpha(c.dot, 179.0f / 255), 0, 0, 7, 0}));
    }
    EXPECT_EQ(d.style.opacity, 1);
    EXPECT_EQ(d.style.scale, 1);
  }
}

TEST_F(WidgetTree, PulsingDotFollowsTheLoopPhase) {
  now = 0.35;  // a quarter period: d = 0.5
  UiTree& t = fresh();
  w::status_dot(t, {.pulsing = true, .tone = w::Tone::Good});
  // Opacity falls by 0.4 and scale grows by 0.35 times the eased phase.
  const float p = ease(theme.ease, 0.5f);
  EXPECT_NEAR(at(1).style.opacity, 1 - 0.4f * p, 1e-6);
  EXPECT_NEAR(at(1).style.scale, 1 + 0.35f * p, 1e-6);
  EXPECT_TRUE(t.animating);
  theme.reduced_motion = true;
  UiTree& t2 = fresh();
  w::status_dot(t2, {.pulsing = true});
  // Reduced motion keeps the dot at full opacity, and the tree does not animate.
  EXPECT_EQ(at(1).style.opacity, 1);
  EXPECT_FALSE(t2.animating);
}

struct NoticeCase {
  const char* name;
  w::NoticeKind kind;
  std::uint8_t icon;
  Rgba Theme::*colour;
  std::uint8_t want_icon;
};
void PrintTo(const NoticeCase& c, std::ostream* os) { *os << c.name; }
// kNoIcon picks a default icon by kind. A given icon overrides it, as in the last row.
const NoticeCase kNoticeCases[] = {
    {"info", w::NoticeKind::Info, w::kNoIcon, &Theme::accent, 12},
    {"success", w::NoticeKind::Success, w::kNoIcon, &Theme::good, 8},
    {"warning", w::NoticeKind::Warning, w::kNoIcon, &Theme::warm, 7},
    {"error", w::NoticeKind::Error, w::kNoIcon, &Theme::danger, 7},
    {"own_icon", w::NoticeKind::Error, 2, &Theme::danger, 2},
};
struct NoticeKinds : WidgetTree, ::testing::WithParamInterface<NoticeCase> {};

TEST_P(NoticeKinds, ColourIconAndParts) {
  const NoticeCase& c = GetParam();
  const Rgba col = theme.*c.colour;
  const NodeId id = node_id(0, "n");
  const auto flags =
      w::notice(fresh(), {.key = "n", .body = "Update ready", .icon = c.icon, .kind = c.kind});
  // A notice without a dismiss button reports no flags.
  EXPECT_EQ(flags, InteractionFlags{});
  const Node& row = at(1);
  EXPECT_EQ(row.id, id);
  EXPECT_EQ(row.style.border, (Stroke{theme.line, 1}));
  ASSERT_TRUE(row.style.left_rule.has_value());
  EXPECT_TRUE(same_colour(row.style.left_rule->colour, col));
  EXPECT_EQ(row.style.left_rule->width, 3);
  // A 90° gradient runs from the kind's colour at 20/255 to bg_raised at 128/255.
  const auto& grad = std::get<fill::Linear>(row.style.fill);
  EXPECT_EQ(grad.angle, 90);
  EXPECT_TRUE(same_colour(grad.from, alpha(col, 20.0f / 255)));
  EXPECT_TRUE(same_colour(grad.to, alpha(theme.bg_raised, 128.0f / 255)));
  EXPECT_EQ(row.layout.padding, (layout::Edges<Length>{pt(16), pt(16), pt(12), pt(12)}));
  ASSERT_EQ(row.children.size(), 2u);  // icon, body
  const auto& icon = std::get<content::Icon>(child(row, 0).content);
  EXPECT_EQ(icon.icon, c.want_icon);
  EXPECT_EQ(icon.size, 18);
  EXPECT_TRUE(same_colour(icon.colour, col));
  const Node& body = child(row, 1);
  EXPECT_EQ(body.id, node_id(id, "body"));
  EXPECT_EQ(body.layout.flex_grow, 1);
  EXPECT_EQ(body.layout.min_size.width, pt(0));
  EXPECT_EQ(text_of(child(body, 0)).text, "Update ready");
  EXPECT_EQ(text_of(child(body, 0)).format.size, 15);
}

INSTANTIATE_TEST_SUITE_P(Widgets, NoticeKinds, ::testing::ValuesIn(kNoticeCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(WidgetTree, NoticeActionsAndDismissButtonStates) {
  const NodeId id = node_id(0, "n"), dismiss = node_id(id, "dismiss");
  for (const bool focused : {false, true}) {
    SCOPED_TRACE(focused);
    in = {};
    if (focused) focus(dismiss, true);
    // The click on the dismiss button is what the notice reports as its own flags.
    in.clicked = dismiss;
    const auto flags =
        w::notice(fresh(), {.key = "n", .body = "b", .dismissible = true, .actions = [](UiTree& t) {
                              w::button(t, {.key = "retry", .label = "Retry"});
                            }});
    EXPECT_TRUE(flags.clicked);
    EXPECT_EQ(flags.focus_visible, focused);
    const Node& row = at(1);
    // The children are icon, body, actions and dismiss, in that order.
    ASSERT_EQ(row.children.size(), 4u);
    const Node& actions = child(row, 2);
    EXPECT_EQ(actions.id, node_id(id, "actions"));
    EXPECT_EQ(actions.layout.gap.width, pt(8));
    ASSERT_EQ(actions.children.size(), 1u);
    // Widgets built in the actions callback are keyed under the actions node.
    EXPECT_EQ(child(actions, 0).id, node_id(node_id(id, "actions"), "retry"));
    const Node& x = child(row, 3);
    EXPECT_EQ(x.id, dismiss);
    EXPECT_EQ(x.hit, (Hit{.click = true, .focusable = true}));
    EXPECT_EQ(x.layout.padding, (layout::Edges<Length>{pt(8), pt(8), pt(4), pt(4)}));
    EXPECT_EQ(x.style.outline,
              focused ? std::optional<Outline>(Outline{theme.accent, 2, 2}) : std::nullopt);
    const auto& glyph = text_of(child(x, 0));
    EXPECT_EQ(glyph.text, "×");
    EXPECT_EQ(glyph.format.family, 2);
    EXPECT_EQ(glyph.format.line_height, 1);
    // The × glyph brightens from text_dim to the text colour when focused.
    EXPECT_TRUE(same_colour(glyph.format.colour, focused ? theme.text : theme.text_dim));
  }
}

// ---------------------------------------------------------------- progress and loader
TEST_F(WidgetTree, ContinuousProgressTrackAndFill) {
  const NodeId id = node_id(0, "dl");
  // make clamps 1.7 to 1, so the fill is full width. The default tone is used for its colours.
  w::progress(fresh(), w::Progress::make("dl", 1.7f));
  const Node& track = at(1);
  EXPECT_EQ(track.id, id);
  EXPECT_EQ(track.layout.size, (layout::Size<Length>{pct(1), pt(10)}));
  EXPECT_TRUE(track.style.clip);
  EXPECT_EQ(track.style.radius, 6);
  EXPECT_TRUE(same_colour(solid(track), alpha(theme.bg, 179.0f / 255)));
  const Node& f = child(track, 0);
  EXPECT_EQ(f.id, node_id(id, "fill"));
  EXPECT_EQ(f.layout.size, (layout::Size<Length>{pct(1), pct(1)}));  // clamped by make
  const auto& g = std::get<fill::Linear>(f.style.fill);
  EXPECT_TRUE(same_colour(g.from, theme.line));  // tone 0
  EXPECT_TRUE(same_colour(g.to, theme.text_dim));
  EXPECT_EQ(f.style.shadows.at(0), (Shadow{alpha(theme.text_dim, 128.0f / 255), 0, 0, 12, 0}));
  // A new value slides there over the slow duration.
  w::progress(fresh(), {.key = "dl", .value = 0.0f, .tone = w::Tone::Danger});
  now += 0.12;
  w::progress(fresh(), {.key = "dl", .value = 0.0f, .tone = w::Tone::Danger});
  // The expected width 1 − ease(0.5) puts the slide halfway after 0.12. The fill takes danger_deep
  // and a 115/255 danger glow.
  const float v = 1 - ease(theme.ease, 0.5f);
  EXPECT_NEAR(child(at(1), 0).layout.size.width.value, v, 1e-5);
  EXPECT_TRUE(
      same_colour(std::get<fill::Linear>(child(at(1), 0).style.fill).from, theme.danger_deep));
  EXPECT_TRUE(
      same_colour(child(at(1), 0).style.shadows.at(0).colour, alpha(theme.danger, 115.0f / 255)));
  EXPECT_TRUE(in.moving);
}

TEST_F(WidgetTree, SegmentedProgressFillsRoundedSegments) {
  struct Row {
    std::uint32_t segments;
    float value;
    std::uint32_t filled;
  };
  for (const Row& r :
       {Row{5, 0.5f, 3}, Row{5, 0.09f, 0}, Row{4, 1.0f, 4}, Row{3, 2.0f, 3}, Row{0, 0.5f, 0}}) {
    SCOPED_TRACE(::testing::PrintToString(std::make_pair(r.segments, r.value)));
    in = {};
    w::progress(fresh(), {.segmented = true,
                          .segments = r.segments,
                          .key = "p",
                          .value = r.value,
                          .tone = w::Tone::Good});
    const Node& row = at(1);
    EXPECT_EQ(row.id, node_id(0, "p"));
    EXPECT_EQ(row.layout.gap.width, pt(4));
    ASSERT_EQ(row.children.size(), r.segments);
    for (std::uint32_t i = 0; i < r.segments; ++i) {
      const Node& s = child(row, i);
      EXPECT_EQ(s.id, node_id_u32(node_id(0, "p"), i));
      EXPECT_EQ(s.layout.flex_grow, 1);
      EXPECT_EQ(s.layout.size.height, pt(13));
      const bool on = i < r.filled;
      // Filled segments take the tone's colour and a glow; empty ones get a 31/255 accent tint.
      EXPECT_TRUE(same_colour(solid(s), on ? theme.good : alpha(theme.accent, 31.0f / 255)));
      EXPECT_EQ(s.style.shadows.size(), on ? 1u : 0u);
    }
  }
}

TEST_F(WidgetTree, LoadersMoveAndStandStillUnderReducedMotion) {
  // Passing a quarter of the ring's turn puts its arc centre at π/2.
  now = 0.2;  // a quarter of the ring's turn
  for (const bool reduced : {false, true}) {
    SCOPED_TRACE(reduced);
    theme.reduced_motion = reduced;
    UiTree& t = fresh();
    w::loader(t, {.kind = w::LoaderKind::Ring, .size = w::Size::Medium, .tone = w::Tone::Accent});
    const auto& ring = std::get<content::Ring>(at(1).content);
    EXPECT_EQ(at(1).layout.size, (layout::Size<Length>{pt(34), pt(34)}));
    EXPECT_EQ(ring.thickness, 3);
    EXPECT_TRUE(same_colour(ring.track, alpha(theme.accent, 0.18f)));
    EXPECT_NEAR(ring.arc_centre, reduced ? 0.0f : std::numbers::pi_v<float> / 2, 1e-4);
    EXPECT_EQ(t.animating, !reduced);

    UiTree& bar = fresh();
    w::loader(bar, {.kind = w::LoaderKind::Bar, .tone = w::Tone::Warm});
    const Node& track = at(1);
    EXPECT_EQ(track.layout.size, (layout::Size<Length>{pct(1), pt(4)}));
    EXPECT_TRUE(track.style.clip);
    const Node& b = child(track, 0);
    EXPECT_EQ(b.layout.position, layout::Position::Absolute);
    EXPECT_EQ(b.layout.size.width, pct(0.4f));
    // The expected position runs 0.2 / 1.2 along the ease-in-out and maps 0..1 onto −1..2.5.
    // Reduced motion holds the bar at −1.
    const float p = reduced ? -1.0f : 3.5f * ease({0.42f, 0, 0.58f, 1}, 0.2f / 1.2f) - 1.0f;
    EXPECT_NEAR(b.style.translate_fraction[0], p, 1e-5);
    ASSERT_EQ(b.children.size(), 2u);
    EXPECT_TRUE(same_colour(std::get<fill::Linear>(child(b, 0).style.fill).to, theme.warm));
    EXPECT_TRUE(same_colour(std::get<fill::Linear>(child(b, 1).style.fill).to, kClear));
    EXPECT_EQ(bar.animating, !reduced);

    UiTree& dots = fresh();
    w::loader(dots, {.kind = w::LoaderKind::Dots});
    ASSERT_EQ(at(1).children.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      const Node& d = child(at(1), i);
      if (reduced) {
        // Reduced motion fixes each dot at 0.7 opacity and scale 1. Moving dots stay within
        // opacity 0.25 and up, and scale 0.8 to 1.
        EXPECT_EQ(d.style.opacity, 0.7f);
        EXPECT_EQ(d.style.scale, 1);
      } else {
        EXPECT_GE(d.style.opacity, 0.25f);
        EXPECT_LE(d.style.scale, 1.0f);
        EXPECT_GE(d.style.scale, 0.8f);
      }
      EXPECT_TRUE(same_colour(solid(d), theme.text_dim));
    }
    EXPECT_EQ(dots.animating, !reduced);
  }
}

// ---------------------------------------------------------------- message panel
TEST_F(WidgetTree, MessagePanelParts) {
  const NodeId id = node_id(0, "empty");
  // Icon 0 is still drawn; only leaving the icon out removes it.
  w::message_panel(fresh(),
                   {.key = "empty",
                    .icon = 0,
                    .title = "No news",
                    .body = "Nothing yet",
                    .actions = [](UiTree& t) { w::button(t, {.key = "r", .label = "Reload"}); }});
  const Node& col = at(1);
  EXPECT_EQ(col.id, id);
  EXPECT_TRUE(col.style.dashed);
  EXPECT_TRUE(same_colour(solid(col), alpha(theme.bg, 77.0f / 255)));
  EXPECT_EQ(col.style.radius, 5);
  EXPECT_EQ(col.layout.padding, (layout::Edges<Length>{pt(22), pt(22), pt(42), pt(42)}));
  ASSERT_EQ(col.children.size(), 4u);
  EXPECT_EQ(std::get<content::Icon>(child(col, 0).content).size, 36);
  EXPECT_EQ(child(col, 0).layout.margin.bottom, pt(12));
  EXPECT_EQ(text_of(child(col, 1)).format.family, 0);
  EXPECT_EQ(child(col, 1).layout.margin.bottom, pt(6));
  EXPECT_EQ(text_of(child(col, 2)).format.centred, 1);
  // The body text is centred and kept within 310.8.
  EXPECT_EQ(child(col, 2).layout.max_size.width, pt(310.8f));
  EXPECT_EQ(child(col, 3).id, node_id(id, "actions"));
  EXPECT_EQ(child(col, 3).layout.gap.width, pt(10));
  // Without an icon or actions, only the title and body remain.
  w::message_panel(fresh(), {.key = "empty", .title = "t", .body = "b"});
  EXPECT_EQ(at(1).children.size(), 2u);  // no icon, no actions
}

}  // namespace
}  // namespace qm_ui
