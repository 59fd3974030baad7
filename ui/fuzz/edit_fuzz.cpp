// Text events and pasted text are outside input: whatever bytes arrive, a focused field's text
// must stay valid UTF-8 and its caret on a character boundary within it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/messages/key_codes.hpp"
#include "ui/text.hpp"
#include "ui/ui.hpp"

namespace {

struct FieldApp {
  std::string value;
  void frame(qm_ui::UiTree& t) {
    qm_ui::Node n;
    n.id = qm_ui::node_id(0, "field");
    n.layout.size = {qm_ui::layout::Length::points(200), qm_ui::layout::Length::points(40)};
    n.hit = qm_ui::Hit{.click = true, .focusable = true, .text = true, .multiline = true};
    const auto i = t.push(n);
    const auto r = t.interaction.edit_text(n.id, value, false, t.time);
    if (!qm_ui::valid_utf8(value) || r.caret > value.size() ||
        qm_ui::floor_boundary(value, r.caret) != r.caret)
      std::abort();
    qm_ui::UiTree::set_text(t.node(i),
                            qm_ui::content::Text{value, r.caret, qm_ui::Caret::Shown, {}});
  }
  bool needs_frame() { return true; }
};

constexpr std::uint8_t kKeys[] = {
    qm_engine::key::Backspace,  qm_engine::key::Delete, qm_engine::key::ArrowLeft,
    qm_engine::key::ArrowRight, qm_engine::key::Home,   qm_engine::key::End,
    qm_engine::key::Enter,      qm_engine::key::KeyA,   qm_engine::key::KeyC,
    qm_engine::key::KeyX,       qm_engine::key::KeyV,   qm_engine::key::Tab};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qm_ui::Ui ui{nullptr};
  FieldApp app;
  const qm_ui::Viewport view{256, 64, 1, 1};
  ui.frame(app, view, 0);
  ui.handle_input(qm_engine::InputEvent::PointerMoved{10, 10});
  ui.handle_input(qm_engine::InputEvent::PointerButton{true, qm_engine::InputButton::Primary{}});
  ui.handle_input(qm_engine::InputEvent::PointerButton{false, qm_engine::InputButton::Primary{}});
  std::size_t i = 0;
  double time = 0;
  while (i < size) {
    const std::uint8_t op = data[i++];
    std::size_t len = 0;
    if (i < size) {
      const std::size_t wanted = data[i++] % 16;
      len = std::min(wanted, size - i);
    }
    const std::string chunk(reinterpret_cast<const char*>(data + i), len);
    switch (op % 5) {
      case 0:
        ui.handle_input(qm_engine::InputEvent::Text{chunk});
        i += len;
        break;
      case 1:
        ui.handle_input(qm_engine::InputEvent::Preedit{chunk});
        i += len;
        break;
      case 2:
        ui.clipboard().set_text(chunk);
        i += len;
        break;
      case 3:
        ui.handle_input(
            qm_engine::InputEvent::Modifiers{(op & 8) != 0, (op & 16) != 0, false, false});
        break;
      default:
        ui.handle_input(
            qm_engine::InputEvent::Key{kKeys[(op / 5) % std::size(kKeys)], true, false});
        break;
    }
    time += 0.01;
    ui.frame(app, view, time);
  }
  return 0;
}
