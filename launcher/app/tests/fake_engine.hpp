#pragma once
// A stand-in for the engine behind the window roads: its run records the window's settings,
// calls the renderer factory once with a fake window (as the engine does when the window
// exists) and keeps the setup, so that tests read the settings, the app and the fonts without a
// window or a GPU. The connector makes no GPU objects; the builder only notes that it was used.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/tests/fakes.hpp"
#include "launcher/window.hpp"

namespace qm_launcher::testing {

struct EngineRecord {
  int runs = 0;
  std::optional<qm_engine::EngineConfig> config;
  std::optional<qm_engine::RendererSetup> setup;
  // What the run gives once the factory has succeeded: an error, or success after `during`.
  std::optional<qm_engine::AppError> fails_with;
  std::function<void()> during;
  bool built = false;  // the stored builder was called
};

inline WindowEngine fake_engine(std::shared_ptr<EngineRecord> record,
                                std::optional<std::string> surface_error = std::nullopt) {
  return WindowEngine{
      .run = [record](qm_engine::EngineConfig config, qm_engine::RendererFactory factory)
          -> std::expected<void, qm_engine::AppError> {
        ++record->runs;
        record->config.emplace(std::move(config));
        auto window = std::make_shared<qm_engine::testing::FakeWindow>(
            std::make_shared<qm_engine::testing::Journal>(),
            std::make_shared<qm_engine::testing::WindowState>());
        auto setup = factory(std::move(window));
        if (!setup)
          return std::unexpected(
              qm_engine::AppError{qm_engine::AppError::Setup{setup.error().to_string()}});
        record->setup.emplace(std::move(*setup));
        if (record->fails_with) return std::unexpected(*record->fails_with);
        if (record->during) record->during();
        return {};
      },
      .gpu = qm_engine::testing::fake_gpu(std::move(surface_error)),
      // The record keeps the setup, which keeps the builder: a weak hold, or neither is freed.
      .builder = qm_engine::renderer_builder(
          [weak = std::weak_ptr<EngineRecord>(record)](qm_engine::RendererSetup&,
                                                       qm_engine::RenderContext)
              -> std::expected<std::unique_ptr<qm_engine::Renderer>, std::string> {
            if (auto held = weak.lock()) held->built = true;
            return std::unexpected(std::string("a fake builder builds nothing"));
          }),
  };
}

// The app the factory stored, as the launcher's.
inline LauncherApp* app_of(EngineRecord& record) {
  if (!record.setup) return nullptr;
  return dynamic_cast<LauncherApp*>(record.setup->app().get());
}

}  // namespace qm_launcher::testing
