#pragma once
// The two window roads: the launcher window (run_window) and a preview state (run_preview).
// Both build the renderer's settings and the window's, and hand them with a one-shot renderer
// factory to the engine's run operation, which returns when the window has closed. Main thread
// only.

#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/error.hpp"
#include "engine/app.hpp"
#include "launcher/window_setup.hpp"
#include "render/settings.hpp"

namespace qm_launcher {

// What both roads share: the build line the app shows and the renderer's settings (the default
// ones with the Blank scene, a HUD scale of 1 and the overlay's live list hidden).
struct WindowCommon {
  std::string build_line;
  qm_render::RenderConfig render;
};
WindowCommon window_common(const LaunchOptions& options);

// The engine's run operation (qm_engine::run).
using EngineRun = std::move_only_function<std::expected<void, qm_engine::AppError>(
    qm_engine::EngineConfig, qm_engine::RendererFactory)>;

// What the roads hand their work to. Tests put stand-ins here, so that the settings and the
// app are inspected without a window.
struct WindowEngine {
  EngineRun run;
  qm_engine::GpuConnector gpu;  // the GPU instance and the window's surface
  std::unique_ptr<qm_engine::RendererBuilder> builder;
};
// qm_engine::run, qm_engine::platform_gpu() and the renderer's builder. Defined in the launcher
// executable's library, which links the window system, the GPU layer and the renderer.
WindowEngine real_window_engine();

// The renderer factory: on the main thread, once the window exists, the GPU instance and the
// window's surface through `gpu` (its failure is the factory's error), then the app, the
// launcher's fonts and the builder.
qm_engine::RendererFactory make_renderer(qm_render::RenderConfig config,
                                         std::unique_ptr<qm_engine::App> app,
                                         qm_engine::GpuConnector gpu,
                                         std::unique_ptr<qm_engine::RendererBuilder> builder);

// The launcher window (see window_app for what it builds first). `args` are the process's
// arguments, kept for a self-update's restart.
qm::Result<void> run_window(const LaunchOptions& options, std::span<const std::string> args,
                            WindowEngine engine = real_window_engine(), AppSeams seams = {});

// One preview state (options.preview is set). With capture_images the built-in capture script
// runs in a 1920 × 1080 window without pacing and leaves "launcher-{state}.png" in that folder.
// Nothing of the window road's own set-up runs: no branch file, keychain or update context.
qm::Result<void> run_preview(const LaunchOptions& options,
                             WindowEngine engine = real_window_engine());

}  // namespace qm_launcher
