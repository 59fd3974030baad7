#pragma once
// The widgets every screen is built from. A widget is a plain function: it takes a small record
// describing the widget this rebuild, reads the theme and the interaction state of its ids,
// pushes a few nodes with fixed keys under the open parent and returns what the screen needs to
// know. Nothing is kept between rebuilds except what the Interaction store holds under the
// widget's ids (hover fades, the drop-down's open state, the caret).
//
// Ids: a widget's own id is node_id(parent id, key); its inner parts are node_id(widget id,
// name) with the names "box", "list", "value", "text", "fill", "body", "actions", "dismiss" and
// "spinner", or node_id_indexed / node_id_u32 for repeated parts; every other node takes the
// tree's next positional id.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "ui/interaction.hpp"
#include "ui/tree.hpp"

namespace qm_ui::widgets {

// A built-in icon's index; kNoIcon stands for none.
inline constexpr std::uint8_t kNoIcon = 255;

enum class Variant : std::uint8_t { Primary = 0, Ghost = 1, Warm = 2, Danger = 3 };
enum class Size : std::uint8_t { Small = 0, Medium = 1, Large = 2 };
// Picks a theme colour: text_dim, accent, warm, good, amber, violet, danger, muted.
enum class Tone : std::uint8_t {
  Dim = 0,
  Accent = 1,
  Warm = 2,
  Good = 3,
  Amber = 4,
  Violet = 5,
  Danger = 6,
  Muted = 7
};

// Fills the actions row of a notice or message panel by calling widgets into it.
using ActionsBuilder = std::function<void(UiTree&)>;

struct Button {
  std::string_view key{};
  std::string_view label{};  // empty: an icon-only button
  std::uint8_t icon = kNoIcon;
  Variant variant = Variant::Primary;
  Size size = Size::Medium;
  bool disabled = false;
  bool busy = false;
};

struct Field {
  std::string_view key{};
  std::string_view placeholder{};
  std::string_view label{};
  std::string_view hint{};
  std::string_view error{};  // non-empty: the field is in error
  bool required = false;
  bool disabled = false;
  bool masked = false;
  // Above 0: typing and pasting stop at this many bytes (see Interaction::edit_text).
  std::size_t max_bytes = 0;
};

struct SelectField {
  std::string_view key{};
  std::span<const std::string_view> options{};
  std::string_view label{};
  std::string_view hint{};
  std::string_view error{};
  bool required = false;
  Size size = Size::Medium;
  bool disabled = false;
  bool open_by_default = false;
};

struct Select {
  std::span<const std::string_view> options{};
  Size size = Size::Medium;
  bool disabled = false;
  bool open_by_default = false;
};

struct TextInput {
  std::string_view placeholder{};
  NodeId id = 0;
  float min_height = 0;
  bool disabled = false;
  bool masked = false;
  bool multiline = false;
  std::size_t max_bytes = 0;  // above 0: the text's byte limit
};

struct Checkbox {
  std::string_view key{};
  std::string_view label{};
  bool large = false;
  bool disabled = false;
  bool mixed = false;
};

struct Divider {
  std::string_view label{};  // empty: a plain line
};

struct Badge {
  std::string_view label{};
  std::uint8_t icon = kNoIcon;
  Tone tone = Tone::Dim;
};

enum class NoticeKind : std::uint8_t { Info = 0, Success = 1, Warning = 2, Error = 3 };

struct Notice {
  std::string_view key{};
  std::string_view body{};
  std::uint8_t icon = kNoIcon;  // kNoIcon: the kind's icon
  NoticeKind kind = NoticeKind::Info;
  bool dismissible = false;
  ActionsBuilder actions{};  // empty: no actions row
};

struct StatusDot {
  bool pulsing = false;
  Tone tone = Tone::Dim;  // Dim shows as accent
};

struct Progress {
  bool segmented = false;
  std::uint32_t segments = 0;
  std::string_view key{};
  float value = 0;  // 0 to 1
  Tone tone = Tone::Dim;

  // A continuous bar with the value clamped to [0, 1].
  static Progress make(std::string_view key, float value);
};

enum class LoaderKind : std::uint8_t { Ring = 0, Bar = 1, Dots = 2 };

struct Loader {
  LoaderKind kind = LoaderKind::Ring;
  Size size = Size::Small;
  Tone tone = Tone::Dim;
};

struct MessagePanel {
  std::string_view key{};
  std::uint8_t icon = kNoIcon;
  std::string_view title{};
  std::string_view body{};
  ActionsBuilder actions{};  // empty: no actions row
};

struct InputResult {
  InteractionFlags flags;
  bool changed = false;  // the text was edited this rebuild
};

// The flags of the button's id; all false while it is disabled or busy.
InteractionFlags button(UiTree& tree, const Button& button);
// A labelled single-line text input with a hint or error line under it.
InputResult field(UiTree& tree, const Field& field, std::string& text);
// A labelled drop-down; returns the select's flags (compare `selected` with its old value).
InteractionFlags select_field(UiTree& tree, const SelectField& field, std::size_t& selected);
InteractionFlags select(UiTree& tree, const Select& select, NodeId id, std::size_t& selected,
                        bool error);
InputResult text_input(UiTree& tree, const TextInput& input, std::string& text, bool error);
InteractionFlags checkbox(UiTree& tree, const Checkbox& checkbox, bool& checked);
void divider(UiTree& tree, const Divider& divider);
void badge(UiTree& tree, const Badge& badge);
// The dismiss button's flags; all false for a notice that cannot be dismissed.
InteractionFlags notice(UiTree& tree, const Notice& notice);
// The "×" button of a notice.
InteractionFlags dismiss_button(UiTree& tree, NodeId id, float glyph_size);
void status_dot(UiTree& tree, const StatusDot& dot);
void progress(UiTree& tree, const Progress& progress);
void loader(UiTree& tree, const Loader& loader);
void message_panel(UiTree& tree, const MessagePanel& panel);

// What a text input shows: the text (each character a "•" when masked) with the pre-edit
// inserted at the caret, and the caret as a byte index into that shown text. The caret is
// given as a byte index into the real text; it is moved down to a character boundary, and
// when masked it lands after the same number of characters in the masked text.
struct ShownText {
  std::string text;
  std::uint64_t caret = 0;
};
ShownText shown_text(std::string_view text, std::uint64_t caret, std::string_view preedit,
                     bool masked);

}  // namespace qm_ui::widgets
