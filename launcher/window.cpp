/*
 * Builds and runs the engine for the two window roads. window_common supplies the renderer
 * settings both roads share. make_renderer wraps those settings, the app, the GPU connector and
 * the builder in a factory that the engine calls once the window exists. run_window and
 * run_preview each build an app and the window settings, pass them to engine.run, and map its
 * failure through engine_error. In capture mode, run_preview also sizes the window from the
 * capture script and manages a staging folder around the run.
 */
#include "launcher/window.hpp"

#include <utility>

#include "launcher/preview/still.hpp"

namespace qm_launcher {

WindowCommon window_common(const LaunchOptions&) {
  WindowCommon common{.build_line = launcher_build_line(), .render = {}};
  // The launcher draws only its UI.
  common.render.scene = qm_render::choice::Blank{};
  common.render.hud_scale = 1.0f;
  common.render.show_overlay = false;
  return common;
}

qm_engine::RendererFactory make_renderer(qm_render::RenderConfig config,
                                         std::unique_ptr<qm_engine::App> app,
                                         qm_engine::GpuConnector gpu,
                                         std::unique_ptr<qm_engine::RendererBuilder> builder) {
  // The lambda is mutable so that its captured members can be moved out when it is called, which
  // leaves them empty after the first call.
  return [config = std::move(config), app = std::move(app), gpu = std::move(gpu),
          builder = std::move(builder)](std::shared_ptr<qm_engine::Window> window) mutable
         -> std::expected<qm_engine::RendererSetup, qm::Error> {
    auto setup =
        qm_engine::RendererSetup::create(std::move(window), std::move(config), std::move(gpu));
    // Only the text of the setup error is kept; the engine sees a plain qm::Error.
    if (!setup) return std::unexpected(qm::Error(setup.error().to_string()));
    // The app, the fonts and the builder are attached in this order to the setup, which is moved
    // out as an rvalue.
    return std::move(*setup)
        .with_app(std::move(app))
        .with_fonts(launcher_fonts())
        .with_builder(std::move(builder));
  };
}

qm::Result<void> run_window(const LaunchOptions& options, std::span<const std::string> args,
                            WindowEngine engine, AppSeams seams) {
  WindowCommon common = window_common(options);
  // If window_app fails, the run ends here with its error, before any window is opened.
  auto app = QM_TRY(window_app(options, args, common.build_line, std::move(seams)));
  qm_engine::EngineConfig config = window_settings(kWindowSize, false);
  auto ran = engine.run(std::move(config),
                        make_renderer(std::move(common.render), std::move(app),
                                      std::move(engine.gpu), std::move(engine.builder)));
  // engine_error can put the no-display message in front of the engine's own text.
  if (!ran) return std::unexpected(engine_error(ran.error()));
  return {};
}

qm::Result<void> run_preview(const LaunchOptions& options, WindowEngine engine) {
  // Precondition: options.preview is set, because it is dereferenced without a check.
  const PreviewState state = *options.preview;
  WindowCommon common = window_common(options);
  qm_engine::PhysicalSize size = kWindowSize;
  const bool capture = options.capture_images.has_value();
  if (capture) {
    const std::filesystem::path& dir = *options.capture_images;
    // The settings are computed for the staging folder before that folder exists, so failing
    // settings create nothing on disk.
    auto settings = QM_TRY(preview::capture_settings(state, preview::staging_dir(dir, state)));
    // The script's window[0] is the width and window[1] is the height, so the window matches the
    // still's size.
    size = {.width = settings.script.window[0], .height = settings.script.window[1]};
    common.render.capture = std::move(settings);
    QM_TRY(preview::make_staging(dir, state));
  }
  auto app = LauncherApp::preview(state, common.build_line);
  auto ran = engine.run(window_settings(size, capture),
                        make_renderer(std::move(common.render), std::move(app),
                                      std::move(engine.gpu), std::move(engine.builder)));
  if (!ran) {
    // The staging folder is removed only on failure; on success finish_still still needs it.
    if (capture) preview::drop_staging(*options.capture_images, state);
    return std::unexpected(engine_error(ran.error()));
  }
  // The still's result, failure included, becomes the run's result.
  if (capture) return preview::finish_still(*options.capture_images, state);
  return {};
}

}  // namespace qm_launcher
