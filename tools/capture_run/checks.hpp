#pragma once
// What the capture runner checks before it opens the window (a typo in a path costs a tenth of
// a second, not a whole run), and what it says once the run has ended. Nothing here needs a
// window or a GPU.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/error.hpp"
#include "render/capture/script.hpp"
#include "render/capture/settings.hpp"
#include "tools/capture_run/options.hpp"

namespace qm_capture_run {

// Why the run's output paths cannot be written, or none: each folder exists or can be made
// and is writable, no file path is a folder, and a clip has ffmpeg on PATH. The first problem
// in the order --stills, --snaps, --clip, --trace, --frames-csv, in the words the renderer
// would use once the run had got that far.
std::optional<std::string> output_problem(const RunOptions& options);

// Makes the folder of --frames-csv, or says why it cannot; none when it is made or there is
// none to make. The renderer creates the file but not its folder, while the other outputs make
// their folders as they write: made here, before the window opens, it fails none of them.
std::optional<std::string> make_frames_csv_folder(const RunOptions& options);

// The warning for --snaps with a script that takes no snaps; none otherwise.
std::optional<std::string> snaps_warning(const RunOptions& options, const capture::Script& script);

// Why the cooked folder `cooked` cannot hold the scene's data, or none: it does not exist, is
// not a folder, or holds no manifest. Only scenes that load cooked data ask. `given`: the
// folder came from --cooked, rather than being the renderer's default.
std::optional<std::string> cooked_problem(const capture::ScriptScene& scene,
                                          const std::filesystem::path& cooked, bool given);

// What the ended run wrote, and what it was asked for and did not write.
struct RunAccount {
  std::vector<std::string> wrote;  // "wrote 10 stills to DIR", "wrote the trace FILE", ...
  std::vector<std::string> missing;
};
RunAccount account(const RunOptions& options, const capture::Script& script,
                   const capture::WrittenOutputs& written);

// The engine's failure as one line. Without DISPLAY and WAYLAND_DISPLAY (`display_set` false),
// a window or event loop that could not be made is put down to the missing display first.
std::string engine_failure(const qm_engine::AppError& error, bool display_set);

inline constexpr std::string_view kNoDisplay =
    "no display to open the window on (DISPLAY and WAYLAND_DISPLAY are unset)";

}  // namespace qm_capture_run
