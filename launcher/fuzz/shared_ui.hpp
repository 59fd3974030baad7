#pragma once
// One qm_ui::Ui for many fuzz inputs. A fresh Ui's first frames are dear and are not what the
// launcher's targets test: the feature art is decoded (3.6 MB, the bulk of an input's time),
// every text is shaped and every glyph drawn into a new atlas. What a Ui keeps from one frame
// to the next is caches that check what they hold against the new tree (the layout engine's
// answers for repeated nodes, the shaped texts of the last frame, the glyphs, the pictures by
// name), so an input gives on a shared Ui what it gives on a fresh one: its first frame is
// built whatever its app says, its time runs on from the last input's, and the names it gives
// pictures are its own (a Ui keeps the first picture registered under a name). The Ui is made
// anew every `kInputsPerUi` inputs, which bounds what its caches hold.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ui/ui.hpp"

namespace qm_launcher::fuzzing {

class SharedUi {
 public:
  static constexpr std::uint64_t kInputsPerUi = 1024;

  explicit SharedUi(std::shared_ptr<qm_ui::UiFonts> fonts) : fonts_(std::move(fonts)) {}

  // The Ui for a new input.
  qm_ui::Ui& start_input() {
    if (!ui_ || ++inputs_ % kInputsPerUi == 0) ui_.emplace(fonts_);
    now_ += 1.0;
    first_ = true;
    return *ui_;
  }

  // One frame of `app`, `dt` seconds after the last. The input's first frame is built whatever
  // the app says, as a fresh Ui's is; later ones only when the Ui or the app asks.
  template <class App>
  qm_ui::UiFrame frame(App& app, const qm_ui::Viewport& viewport, double dt) {
    now_ += dt;
    const bool force = std::exchange(first_, false);
    return ui_->frame_with([&](qm_ui::UiTree& tree) { app.frame(tree); },
                           [&] { return force || app.needs_frame(); }, viewport, now_);
  }

  // A suffix that makes a picture's name this input's own.
  std::string name_suffix() const { return "#" + std::to_string(inputs_); }

 private:
  std::shared_ptr<qm_ui::UiFonts> fonts_;
  std::optional<qm_ui::Ui> ui_;
  std::uint64_t inputs_ = 0;
  double now_ = 0;
  bool first_ = true;
};

}  // namespace qm_launcher::fuzzing
