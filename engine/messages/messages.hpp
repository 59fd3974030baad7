#pragma once
// The messages the engine's main thread sends to its render thread, and the input events and
// key codes they carry. Shared by the engine and the UI toolkit.

namespace qm_engine {}
