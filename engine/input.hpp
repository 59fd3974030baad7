#pragma once
// Input translation: what the UI did not take becomes free-camera and space-picker commands.

#include <optional>
#include <vector>

#include "engine/messages/messages.hpp"

namespace qm_engine::input {

// Kept by the render loop between events, starting zeroed.
struct TranslationState {
  struct Position {
    float x = 0;
    float y = 0;
  };
  std::optional<Position> last_position;  // of the last PointerMoved
  bool dragging = false;                  // the middle button is held for a camera drag
};

// The messages for one input event, in the order they are to be applied. `taken` tells
// whether the UI took the event. Releases of movement keys and the release-all on focus loss
// pass even when taken, so a key held while the UI grabbed the keyboard is still let go.
std::vector<AppEvent> translate(TranslationState& state, const InputEvent& event, bool taken);

}  // namespace qm_engine::input
