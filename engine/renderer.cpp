/*
 * Prepares the renderer's setup on the main thread and builds the renderer from it. create_targets
 * maps the backend choice, has the connector make the instance and surface, and stores them with
 * the window. The rvalue-qualified with_* calls then add the app, fonts and builder, and build
 * hands the setup to that builder.
 */
#include "engine/renderer.hpp"

#include <fmt/format.h>

namespace qm_engine {

std::string SetupError::to_string() const {
  // Any other value is Surface, the variant's only other alternative.
  if (const auto* unavailable = std::get_if<UnavailableBackend>(&value)) {
    return fmt::format("the {} backend is not available on this platform", unavailable->backend);
  }
  return fmt::format("could not create the surface: {}", std::get<Surface>(value).cause);
}

std::expected<GpuBackend, SetupError> backend_for_choice(std::uint32_t choice) {
  switch (choice) {
    case 0:
    case 2: return GpuBackend::Vulkan;
    case 1: return std::unexpected(SetupError{SetupError::UnavailableBackend{"Direct3D 12"}});
    case 3: return std::unexpected(SetupError{SetupError::UnavailableBackend{"Metal"}});
    default:
      // Choice 7 reads "the unknown (7) backend is not available on this platform" through
      // to_string.
      return std::unexpected(
          SetupError{SetupError::UnavailableBackend{fmt::format("unknown ({})", choice)}});
  }
}

std::expected<RendererSetup, SetupError> RendererSetup::create_targets(
    std::shared_ptr<Window> window, std::uint32_t backend_choice, GpuConnector gpu) {
  // The backend is checked first, so the connector is never called for a choice that cannot run.
  auto backend = backend_for_choice(backend_choice);
  if (!backend) {
    return std::unexpected(std::move(backend.error()));
  }
  auto targets = gpu(window, *backend);
  if (!targets) {
    // Whatever the connector made is released here, on the main thread.
    return std::unexpected(SetupError{SetupError::Surface{std::move(targets.error())}});
  }
  RendererSetup setup;
  setup.backend_ = *backend;
  setup.gpu_ = std::move(*targets);
  // The surface draws into the window without owning it; the setup keeps it alive.
  setup.gpu_.window = std::move(window);
  return setup;
}

RendererSetup RendererSetup::with_app(std::unique_ptr<App> app) && {
  app_ = std::move(app);
  return std::move(*this);
}

RendererSetup RendererSetup::with_fonts(std::shared_ptr<qm_ui::UiFonts> fonts) && {
  fonts_ = std::move(fonts);
  return std::move(*this);
}

RendererSetup RendererSetup::with_builder(std::unique_ptr<RendererBuilder> builder) && {
  builder_ = std::move(builder);
  return std::move(*this);
}

std::expected<std::unique_ptr<Renderer>, std::string> RendererSetup::build(RendererSetup setup,
                                                                           RenderContext context) {
  // Moved out before it runs, so the setup it receives no longer holds it; the builder and
  // whatever it left in the setup are released when build returns.
  std::unique_ptr<RendererBuilder> builder = std::move(setup.builder_);
  if (!builder) {
    return std::unexpected(std::string("no renderer was given to the setup"));
  }
  return builder->build(setup, std::move(context));
}

}  // namespace qm_engine
