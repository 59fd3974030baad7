#pragma once
// Pointer and keyboard state kept across rebuilds, keyed by node id: hover, press, focus, the
// one-frame events the next rebuild reads, the edit queue of the focused text, widget memory
// and animated values.

#include <any>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ui/id.hpp"
#include "ui/theme.hpp"

namespace qm_ui {

class Clipboard;

enum class DragState : std::uint8_t { Pending = 0, Dragging = 1, Idle = 2 };

struct Drop {
  NodeId dragged = 0;
  std::optional<NodeId> target;
  std::array<float, 2> delta{};  // window units
};

struct EditAction {
  enum class Kind : std::uint8_t {
    Insert,
    Backspace,
    Delete,
    Left,
    Right,
    Home,
    End,
    SelectAll,
    Copy,
    Cut,
    Paste
  };
  Kind kind = Kind::Insert;
  std::string text;               // Insert
  bool keep_line_breaks = false;  // Paste
};

struct Animation {
  Bezier curve{};
  float from = 0;
  float to = 0;
  float duration = 0;  // seconds
  double start = 0;    // seconds
  bool used = false;
};

struct InteractionFlags {
  bool hovered = false;
  bool pressed = false;
  bool focus_visible = false;
  bool focused = false;
  bool clicked = false;
  bool secondary = false;
  bool operator==(const InteractionFlags&) const = default;
};

struct EditResult {
  bool focused = false;
  std::uint64_t caret = 0;
  std::string preedit;
  bool changed = false;
};

struct Interaction {
  std::optional<NodeId> hovered;
  std::optional<NodeId> pressed;
  std::optional<NodeId> focused;
  bool focus_visible = false;
  // One frame: cleared by each rebuild after the application has read them.
  std::optional<NodeId> clicked;
  std::optional<NodeId> secondary;
  std::optional<std::optional<NodeId>> press;
  std::optional<Drop> drop;
  std::vector<std::pair<NodeId, float>> wheel;
  std::vector<std::pair<NodeId, std::uint8_t>> keys;
  std::vector<std::uint8_t> hotkey_presses;
  std::vector<EditAction> edits;
  bool escape = false;
  // Kept.
  std::string preedit;
  NodeId drag_source = 0;
  std::array<float, 2> press_position{};
  DragState drag = DragState::Idle;
  std::optional<std::array<float, 2>> pointer;
  std::array<bool, 4> modifiers{};  // shift, ctrl, alt, super
  std::uint64_t caret = 0;
  std::optional<std::uint64_t> anchor;
  double last_edit = 0;
  bool caret_restart = false;
  std::map<NodeId, std::pair<std::uint64_t, std::optional<bool>>> memory;
  // Values builders keep for a node across rebuilds (UiTree::node_state).
  std::map<NodeId, std::any> node_states;
  std::map<NodeId, std::array<bool, 4>> forced;  // hovered, pressed, focus visible, focused
  std::map<std::pair<NodeId, std::string>, Animation, std::less<>> animations;
  bool moving = false;
  // The clipboard that Copy, Cut and Paste use; owned by the Ui.
  Clipboard* clipboard = nullptr;

  InteractionFlags state(NodeId id) const;
  void set_focus(std::optional<NodeId> target, bool visible);
  float animate(NodeId id, std::string_view name, float target, float duration, const Bezier& curve,
                double now);
  // With `max_bytes` above 0, typing and pasting stop where the text would pass that many
  // bytes (at a character boundary), so a buffer reserved to that size never moves.
  EditResult edit_text(NodeId id, std::string& text, bool masked, double now,
                       std::size_t max_bytes = 0);

  // The end of a rebuild: drops what it did not animate and clears the one-frame events.
  void drop_unused_animations();
  void clear_frame_events();
};

// Removes characters below U+0020 and from U+007F to U+009F (line feeds too unless kept).
std::string strip_controls(std::string_view text, bool keep_line_feeds);

}  // namespace qm_ui
