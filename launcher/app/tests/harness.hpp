#pragma once
// The UI-tree harness: a real qm_ui::Ui with the launcher's fonts over a LauncherApp at
// 1280 × 720 logical pixels (scale 1), driven the way the UI pass drives it, with a clock the
// test sets. Nodes are found by their key path from the root (ids through node_id), and input
// goes in through Ui::handle_input. Job starts land in the app's JobRecorder.

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/messages/key_codes.hpp"
#include "launcher/app/tests/app_support.hpp"
#include "ui/fonts/launcher_fonts.hpp"
#include "ui/tests/ui_probe.hpp"
#include "ui/ui.hpp"

namespace qm_launcher::testing {

// The launcher's eight fonts, registered once per test process.
inline std::shared_ptr<qm_ui::UiFonts> launcher_fonts() {
  static const std::shared_ptr<qm_ui::UiFonts> fonts = [] {
    auto f = std::make_shared<qm_ui::UiFonts>();
    qm_ui::register_launcher_fonts(*f);
    return f;
  }();
  return fonts;
}

using KeyPath = std::vector<std::string_view>;

// `base` extended by the keys of `rest`.
inline KeyPath under(const KeyPath& base, std::initializer_list<std::string_view> rest) {
  KeyPath p = base;
  p.insert(p.end(), rest.begin(), rest.end());
  return p;
}

class Harness {
 public:
  static constexpr qm_ui::Viewport kView{1280, 720, 1, 1};

  explicit Harness(bool preview = false, bool dev_sign_in = false)
      : under_test_(preview, dev_sign_in) {}
  // Over an app made elsewhere (a preview state) whose jobs go to `jobs`, laid out in `view`.
  Harness(std::unique_ptr<LauncherApp> app, std::shared_ptr<JobRecorder> jobs,
          qm_ui::Viewport view = kView)
      : under_test_(std::move(app), std::move(jobs)), view_(view) {}

  LauncherApp& app() { return *under_test_; }
  JobRecorder& jobs() { return *under_test_.jobs; }
  qm_ui::Ui& ui() { return ui_; }
  double now() const { return now_; }

  // One frame as the UI pass runs it, `dt` seconds after the last: rebuilt only when input,
  // animation or the app asks. True when the tree was rebuilt.
  bool frame(double dt = 0.1) {
    now_ += dt;
    return ui_.frame(app(), view_, now_).rebuilt;
  }
  // Frames until a rebuild was not needed (at most 8), so that one-frame effects settle.
  void settle() {
    for (int i = 0; i < 8 && frame(); ++i) {
    }
  }

  qm_ui::NodeId id_of(const KeyPath& path) const {
    qm_ui::NodeId id = 0;
    for (std::string_view key : path) id = qm_ui::node_id(id, key);
    return id;
  }
  // The first node with the path's id, or null.
  const qm_ui::Node* find(const KeyPath& path) const {
    const auto i = index_of(path);
    return i ? &qm_ui::UiProbe::nodes(ui_)[*i] : nullptr;
  }
  std::optional<std::size_t> index_of(const KeyPath& path) const { return index_of(id_of(path)); }
  std::optional<std::size_t> index_of(qm_ui::NodeId id) const {
    const auto& nodes = qm_ui::UiProbe::nodes(ui_);
    for (std::size_t i = 0; i < nodes.size(); ++i)
      if (nodes[i].id == id) return i;
    return std::nullopt;
  }
  const qm_ui::Node* find(qm_ui::NodeId id) const {
    const auto i = index_of(id);
    return i ? &qm_ui::UiProbe::nodes(ui_)[*i] : nullptr;
  }
  bool has(const KeyPath& path) const { return find(path) != nullptr; }

  // The non-empty texts of the subtree, in tree order.
  std::vector<std::string> texts(const KeyPath& path) const { return texts(id_of(path)); }
  std::vector<std::string> texts(qm_ui::NodeId id) const {
    std::vector<std::string> out;
    if (auto i = index_of(id)) collect(*i, out);
    return out;
  }
  // The ids of a node's children, in order.
  std::vector<qm_ui::NodeId> child_ids(const KeyPath& path) const {
    std::vector<qm_ui::NodeId> out;
    if (const qm_ui::Node* n = find(path))
      for (auto c : n->children) out.push_back(qm_ui::UiProbe::nodes(ui_)[c].id);
    return out;
  }
  // Whether some node with the path's id takes clicks (a field's input box shares its id).
  bool takes_clicks(const KeyPath& path) const {
    const qm_ui::NodeId id = id_of(path);
    for (const auto& n : qm_ui::UiProbe::nodes(ui_))
      if (n.id == id && n.hit.click) return true;
    return false;
  }
  // Whether a button shows its busy spinner.
  bool spinning(const KeyPath& path) const {
    KeyPath spinner = path;
    spinner.push_back("spinner");
    return has(spinner);
  }
  // The node's laid-out rectangle, logical pixels.
  qm_ui::UiRect rect(const KeyPath& path) const { return rect(id_of(path)); }
  qm_ui::UiRect rect(qm_ui::NodeId id) const {
    const auto i = index_of(id);
    if (!i) {
      ADD_FAILURE() << "no node " << id;
      return {};
    }
    const auto& box = qm_ui::UiProbe::node_rects(ui_)[*i].box;
    return {box[0], box[1], box[2], box[3]};
  }

  // Presses and releases the primary button at the centre of the node.
  void click(const KeyPath& path) { click(id_of(path)); }
  void click(qm_ui::NodeId id) {
    const qm_ui::UiRect r = rect(id);
    ui_.handle_input(qm_engine::InputEvent::PointerMoved{r.x + r.width / 2, r.y + r.height / 2});
    qm_engine::InputEvent::PointerButton press;
    press.button = qm_engine::InputButton::Primary{};
    press.pressed = true;
    ui_.handle_input(press);
    press.pressed = false;
    ui_.handle_input(press);
  }
  void type(std::string text) { ui_.handle_input(qm_engine::InputEvent::Text{std::move(text)}); }
  void key(std::uint8_t code) {
    ui_.handle_input(qm_engine::InputEvent::Key{code, true, false});
    ui_.handle_input(qm_engine::InputEvent::Key{code, false, false});
  }
  void focus(const KeyPath& path) { ui_.interaction().set_focus(id_of(path), false); }
  // A wheel movement with the pointer at the node's centre (positive scrolls back up).
  void wheel(const KeyPath& path, float dy) {
    const qm_ui::UiRect r = rect(path);
    ui_.handle_input(qm_engine::InputEvent::PointerMoved{r.x + r.width / 2, r.y + r.height / 2});
    ui_.handle_input(qm_engine::InputEvent::Wheel{0, dy});
  }
  bool focused(const KeyPath& path) {
    return ui_.interaction().focused == std::optional<qm_ui::NodeId>(id_of(path));
  }

  static std::string describe(const KeyPath& path) {
    std::string out;
    for (auto k : path) out += (out.empty() ? "" : "/") + std::string(k);
    return out;
  }

 private:
  void collect(std::size_t i, std::vector<std::string>& out) const {
    const qm_ui::Node& n = qm_ui::UiProbe::nodes(ui_)[i];
    if (const auto* t = std::get_if<qm_ui::content::Text>(&n.content))
      if (!t->text.empty()) out.push_back(t->text);
    for (std::uint64_t c : n.children) collect(static_cast<std::size_t>(c), out);
  }

  AppUnderTest under_test_;
  qm_ui::Viewport view_ = kView;
  qm_ui::Ui ui_{launcher_fonts()};
  double now_ = 0;
};

}  // namespace qm_launcher::testing
