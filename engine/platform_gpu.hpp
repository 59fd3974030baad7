#pragma once
// The GPU layer as the engine's setup uses it: the instance and a surface of a window of the
// SDL event loop. Part of qm_engine, so the CPU-only core never links the GPU layer.

#include "engine/renderer.hpp"

namespace qm_engine {

// A GpuConnector over the GPU layer: an instance with its default settings (no validation)
// and a surface of the window. Call it on the main thread, with a window of the SDL event
// loop (created for Vulkan); the surface may then be driven on the render thread.
GpuConnector platform_gpu();

}  // namespace qm_engine
