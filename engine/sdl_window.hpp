#pragma once
// The window system on SDL2: the event loop, its proxy (SDL user events) and the window.
//
// Platform mappings worth knowing:
// - Minimising reports a 0 × 0 client area (and restoring the real size), so the render
//   thread pauses while the window is minimised.
// - SDL2 has no modifiers event: a change of SDL_GetModState after a key or focus event is
//   reported as ModifiersChanged.
// - Text input stays started for the window's whole life, because SDL2 delivers typed text
//   only while it is: every key that produces text gives TextCommitted, whether the input
//   method is allowed or not. "Input method disallowed" therefore means: pre-edit text is
//   not forwarded, a composition in progress is cancelled (reported as ImeDisabled), and the
//   candidate area is left alone.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "engine/window.hpp"

namespace qm_engine {

// The process's one SDL event loop. Fails when SDL cannot start its video subsystem, or when
// this process already created an event loop.
std::expected<std::unique_ptr<EventLoop>, std::string> make_sdl_event_loop();

// The physical key code of an SDL scancode; none for keys without one.
std::optional<std::uint8_t> key_code_from_scancode(int scancode);

}  // namespace qm_engine
