// qm-capture-run: runs one capture script through the engine and the renderer.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/app.hpp"
#include "engine/platform_gpu.hpp"
#include "platform/os/session_bus.hpp"
#include "render/capture/scene_choice.hpp"
#include "render/capture/script_file.hpp"
#include "render/renderer.hpp"
#include "render/streaming/world_cpu.hpp"
#include "tools/capture_run/checks.hpp"
#include "tools/capture_run/options.hpp"

namespace {

namespace capture = qm_render::capture;

constexpr std::string_view kTarget = "qm_capture_run";

bool variable_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

qm::Result<void> run(const std::vector<std::string>& args) {
  auto options = qm_capture_run::parse_command_line(args);
  if (!options) {
    return qm::fail(options.error().message + "\n\n" + qm_capture_run::usage());
  }
  if (options->help) {
    fmt::print("{}\n", qm_capture_run::help());
    return {};
  }
  auto script = capture::read_script_file(options->script);
  if (!script) {
    return qm::fail(script.error().to_string());
  }
  if (auto problem = qm_capture_run::output_problem(*options)) {
    return qm::fail(*problem);
  }
  if (auto warning = qm_capture_run::snaps_warning(*options, *script)) {
    QM_WARN(kTarget, *warning);
  }
  // A Space script names one of the grid spaces of the cooked folder the run reads.
  const std::filesystem::path cooked =
      qm_capture_run::render_config(*options, *script, qm_render::SceneChoice{}).cooked_dir;
  if (auto problem =
          qm_capture_run::cooked_problem(script->scene, cooked, options->cooked.has_value())) {
    return qm::fail(*problem);
  }
  const auto find_space = [&cooked](std::string_view name) -> std::optional<qm_render::Space> {
    for (qm_render::Space& space : qm_render::streaming::space::find_spaces(cooked)) {
      if (space.name == name) return std::move(space);
    }
    return std::nullopt;
  };
  auto scene = capture::scene_choice(script->scene, find_space);
  if (!scene) {
    return qm::fail(scene.error());
  }
  // Last of the checks, so that a run refused before its window leaves no folder behind.
  if (auto problem = qm_capture_run::make_frames_csv_folder(*options)) {
    return qm::fail(*problem);
  }
  const capture::Script kept = *script;
  qm_engine::EngineConfig engine = qm_capture_run::engine_config(*script);
  qm_render::RenderConfig config =
      qm_capture_run::render_config(*options, std::move(*script), std::move(*scene));
  const auto report = std::make_shared<capture::OutputReport>();
  config.capture->report = report;
  auto ran =
      qm_engine::run(std::move(engine),
                     [config = std::move(config)](std::shared_ptr<qm_engine::Window> window) mutable
                     -> std::expected<qm_engine::RendererSetup, qm::Error> {
                       auto setup = qm_engine::RendererSetup::create(
                           std::move(window), std::move(config), qm_engine::platform_gpu());
                       if (!setup) {
                         return std::unexpected(qm::Error(setup.error().to_string()));
                       }
                       return std::move(*setup).with_builder(qm_render::renderer_builder());
                     });
  if (!ran) {
    return qm::fail(qm_capture_run::engine_failure(
        ran.error(), variable_set("DISPLAY") || variable_set("WAYLAND_DISPLAY")));
  }
  // Asked for output and wrote none: the run failed, whatever else went well.
  const qm_capture_run::RunAccount account = qm_capture_run::account(*options, kept, report->get());
  for (const std::string& line : account.wrote) fmt::print("{}\n", line);
  if (!account.missing.empty()) {
    return qm::fail(fmt::format("{}", fmt::join(account.missing, "; ")));
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // A capture run keeps no sign-in: no library of ours may start a session bus for it (SDL's
  // libdbus would launch a dbus-daemon on the X display that outlives the run).
  qm_os::limit_session_bus(qm_os::SessionBus::Forgo);
  qm::log::install(qm::log::options_from_environment());
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto status = run(args);
  std::fflush(stdout);
  if (!status) {
    // The failure may quote a cooked file's names and bytes: never raw on the terminal.
    std::fprintf(stderr, "qm-capture-run: %s\n",
                 qm::utf8::escape_controls(status.error().to_string(), true).c_str());
    return 1;
  }
  return 0;
}
