#pragma once
// The capture runner's command line, and the engine and capture settings it makes of the
// command line and the script. Nothing here needs a window or a GPU.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "engine/config.hpp"
#include "render/capture/script.hpp"
#include "render/capture/settings.hpp"
#include "render/settings.hpp"

namespace qm_capture_run {

namespace capture = qm_render::capture;

// The command line as given.
struct RunOptions {
  std::filesystem::path script{};
  capture::CaptureTarget target{};  // None unless --stills, --snaps or --clip
  std::optional<std::filesystem::path> trace{};
  std::optional<std::filesystem::path> frames_csv{};
  std::optional<std::string> name{};  // none: the script file's stem
  std::string commit{};
  // none: the renderer's default cooked folder
  std::optional<std::filesystem::path> cooked{};
  bool help = false;  // --help or -h: print the help and run nothing

  bool operator==(const RunOptions&) const = default;
};

// A command line that cannot be run: the message is printed with the usage text.
struct UsageError {
  std::string message;
};

// The usage text, without a final line break.
const std::string& usage();

// The help: the usage, then what a script holds, the scenes with their fields, and where the
// example scripts are. Without a final line break.
const std::string& help();

// The arguments after the program's name.
std::expected<RunOptions, UsageError> parse_command_line(std::span<const std::string> args);

// The run's window: the script's size in physical pixels, drawn as fast as frames come.
qm_engine::EngineConfig engine_config(const capture::Script& script);

// The capture part of the renderer's settings: the script, the run's name (the file's stem
// unless given), the commit text, the trace path and the target.
capture::CaptureSettings capture_settings(const RunOptions& options, capture::Script script);

// The renderer's settings: the capture settings, the scene, the frame-times file, the cooked
// folder when given, the script's overlay flag, its time of day (`time` as the start
// minutes), day speed and shadow cache; every other setting keeps its default.
qm_render::RenderConfig render_config(const RunOptions& options, capture::Script script,
                                      qm_render::SceneChoice scene);

}  // namespace qm_capture_run
