/*
 * Test support for the Ui: TestApp runs whatever builder is set into the tree on each frame,
 * counts frames and reports whether it wants another. launcher_fonts shares one registered font
 * set per process. box makes an absolutely placed node at point coordinates, and the remaining
 * helpers wrap pointer, key and text input events.
 */
#pragma once
// A scripted application for Ui tests: each rebuild runs the current builder.
#include <functional>
#include <memory>

#include "ui/fonts/launcher_fonts.hpp"
#include "ui/ui.hpp"

namespace qm_ui::testing {

struct TestApp {
  // The default builder adds nothing, so a frame before a test sets one leaves the tree empty.
  std::function<void(UiTree&)> build = [](UiTree&) {};
  bool wants_frame = false;
  int frames = 0;
  void frame(UiTree& tree) {
    ++frames;
    build(tree);
  }
  bool needs_frame() { return wants_frame; }
};

// The launcher's eight fonts, registered once per test process.
inline std::shared_ptr<UiFonts> launcher_fonts() {
  // A function-local static is initialised once, so every call returns the same font set and the
  // fonts are registered only on the first call.
  static const std::shared_ptr<UiFonts> fonts = [] {
    auto f = std::make_shared<UiFonts>();
    register_launcher_fonts(*f);
    return f;
  }();
  return fonts;
}

inline Node box(UiTree& t, std::string_view key, float x, float y, float w, float h, Hit hit = {}) {
  Node n;
  // The id comes from the current parent's id and the key, so one key can be reused under
  // different parents.
  n.id = node_id(t.parent_id(), key);
  n.layout.position = layout::Position::Absolute;
  n.layout.inset.left = layout::Length::points(x);
  n.layout.inset.top = layout::Length::points(y);
  n.layout.size = {layout::Length::points(w), layout::Length::points(h)};
  n.hit = hit;
  return n;
}

inline qm_engine::InputEvent moved(float x, float y) {
  return qm_engine::InputEvent::PointerMoved{x, y};
}
inline qm_engine::InputEvent button(bool pressed, bool primary = true) {
  qm_engine::InputEvent::PointerButton b;
  b.pressed = pressed;
  if (primary)
    b.button = qm_engine::InputButton::Primary{};
  else
    b.button = qm_engine::InputButton::Secondary{};
  return b;
}
inline qm_engine::InputEvent key(std::uint8_t code, bool pressed = true, bool repeat = false) {
  return qm_engine::InputEvent::Key{code, pressed, repeat};
}
inline qm_engine::InputEvent text(std::string s) {
  return qm_engine::InputEvent::Text{std::move(s)};
}

}  // namespace qm_ui::testing
