/*
 * Checks a run's output paths and cooked folder before any window exists, and words what the ended
 * run wrote. output_problem takes the chosen target, then the optional trace and frame CSV,
 * through folder_problem and file_problem. These helpers probe the disk with status() and access()
 * and return an errno-style message or none. make_frames_csv_folder is the only step that changes
 * the disk. Once the engine returns, account compares the options and script with the
 * WrittenOutputs the renderer reported, and engine_failure puts the missing-display notice before
 * window-stage errors.
 */
#include "tools/capture_run/checks.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "platform/os/file.hpp"
#include "platform/os/process.hpp"

namespace qm_capture_run {

namespace {

namespace fs = std::filesystem;
namespace target = capture::target;

// Turns an errno value into the generic category's message, so codes chosen here, such as ENOTDIR,
// read the same as ones taken from a failing access().
std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Why `dir` is not, and cannot be made, a folder this process writes into; none when it can.
// A folder that does not exist yet is judged by its nearest existing ancestor, which the run
// would create it in.
std::optional<std::string> folder_problem(const fs::path& dir) {
  // An empty path, which parent_path() gives for a bare file name, means the working folder.
  fs::path at = dir.empty() ? fs::path(".") : dir;
  for (;;) {
    // Declared on each pass, so an error from a child path does not carry into its ancestor's
    // check.
    std::error_code error;
    const fs::file_status status = fs::status(at, error);
    // A path that does not exist is not an error here, though status() reports one.
    if (error && status.type() != fs::file_type::not_found) return error.message();
    if (fs::exists(status)) {
      // A file stands in the way, so nothing can be created beneath it.
      if (!fs::is_directory(status)) return errno_text(ENOTDIR);
      // Needs both W_OK and X_OK, to add entries and to reach them; errno is read right after the
      // failing call, before anything can overwrite it.
      if (::access(at.c_str(), W_OK | X_OK) != 0) return errno_text(errno);
      return std::nullopt;
    }
    // Walks up one level at a time; a relative path without a parent falls back to ".", so "out/a"
    // with nothing existing is judged by "out", then by ".".
    fs::path up = at.has_parent_path() ? at.parent_path() : fs::path(".");
    if (up == at) return errno_text(ENOENT);  // a root, or a working folder, that is gone
    at = std::move(up);
  }
}

// Why the file `path` cannot be created or replaced; none when it can.
std::optional<std::string> file_problem(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  // Any status error, not only not-found, sends the path on to the check of its folder.
  if (!error && fs::exists(status)) {
    if (fs::is_directory(status)) return errno_text(EISDIR);
    // An existing file is judged by its own write permission, not by its folder's.
    if (::access(path.c_str(), W_OK) != 0) return errno_text(errno);
    return std::nullopt;
  }
  // A file yet to be made is judged by the folder it would go into, or that folder's nearest
  // existing ancestor.
  return folder_problem(path.parent_path());
}

// The kinds that read the cooked folder; any other alternative of the scene gives false, and
// cooked_problem then checks nothing.
bool is_cooked_kind(const capture::ScriptScene& scene) {
  return std::holds_alternative<capture::scene::Cooked>(scene) ||
         std::holds_alternative<capture::scene::Region>(scene) ||
         std::holds_alternative<capture::scene::Crowd>(scene) ||
         std::holds_alternative<capture::scene::Lineup>(scene) ||
         std::holds_alternative<capture::scene::Space>(scene);
}

// Only exactly 1 takes the singular: 0 gives "0 stills", 1 gives "1 still", 2 gives "2 stills".
std::string count_of(std::uint32_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

// Returns at the first problem, so later outputs go unchecked once one fails; at most one of the
// three target branches matches, as the target holds one alternative.
std::optional<std::string> output_problem(const RunOptions& options) {
  if (const auto* every = std::get_if<target::Every>(&options.target)) {
    if (auto problem = folder_problem(every->dir))
      return fmt::format("could not write the stills into {}: {}", every->dir.string(), *problem);
  }
  if (const auto* snaps = std::get_if<target::Snaps>(&options.target)) {
    if (auto problem = folder_problem(snaps->dir))
      return fmt::format("could not write the snaps into {}: {}", snaps->dir.string(), *problem);
  }
  if (const auto* clip = std::get_if<target::Clip>(&options.target)) {
    // The clip's folder is checked on its own first, so a folder that cannot be made gets the
    // folder's wording rather than the file's.
    if (auto problem = folder_problem(clip->path.parent_path())) {
      return fmt::format("could not create the folder of the clip {}: {}", clip->path.string(),
                         *problem);
    }
    // Then the file itself, which fails when a folder or an unwritable file already sits at that
    // path.
    if (auto problem = file_problem(clip->path))
      return fmt::format("could not write the clip {}: {}", clip->path.string(), *problem);
    // ffmpeg is looked for after the paths, so a path problem is reported even when ffmpeg is
    // missing too.
    if (!qm_os::find_program("ffmpeg")) {
      return fmt::format("ffmpeg isn't on PATH, so there is no clip; install it to get {}",
                         clip->path.string());
    }
  }
  if (options.trace) {
    if (auto problem = file_problem(*options.trace))
      return fmt::format("could not write the trace {}: {}", options.trace->string(), *problem);
  }
  if (options.frames_csv) {
    if (auto problem = file_problem(*options.frames_csv)) {
      return fmt::format("could not write the frame CSV {}: {}", options.frames_csv->string(),
                         *problem);
    }
  }
  return std::nullopt;
}

// Gives none when there is no CSV, or when it is a bare file name whose folder is the working one;
// create_directories reports no error for a folder that already exists.
std::optional<std::string> make_frames_csv_folder(const RunOptions& options) {
  if (!options.frames_csv || options.frames_csv->parent_path().empty()) return std::nullopt;
  std::error_code error;
  fs::create_directories(options.frames_csv->parent_path(), error);
  if (!error) return std::nullopt;
  return fmt::format("could not write the frame CSV {}: {}", options.frames_csv->string(),
                     error.message());
}

// Only a warning: the run goes on, and account leaves the snaps out of its missing list, so this
// case is said once.
std::optional<std::string> snaps_warning(const RunOptions& options, const capture::Script& script) {
  const auto* snaps = std::get_if<target::Snaps>(&options.target);
  if (snaps == nullptr || !script.snaps.empty()) return std::nullopt;
  return fmt::format(
      "the script takes no snaps, so --snaps {} writes nothing; add snaps: [ScriptSnap(name: "
      "\"…\", at: seconds)] to the script, or use --stills",
      snaps->dir.string());
}

// Scenes that read no cooked data are never checked, whatever the folder holds.
std::optional<std::string> cooked_problem(const capture::ScriptScene& scene, const fs::path& cooked,
                                          bool given) {
  if (!is_cooked_kind(scene)) return std::nullopt;
  // The wording records whether the folder came from --cooked or from the default, so a wrong
  // default is not mistaken for a wrong argument.
  const std::string read =
      given ? fmt::format("the cooked folder {}", cooked.string())
            : fmt::format("the cooked folder {} (the default, as no --cooked was given)",
                          cooked.string());
  constexpr std::string_view kMake =
      "write one with qm-cooked-fixture FIXTURE DIR or qm-cooker cook --all";
  std::error_code error;
  // Same status handling as folder_problem: not-found is told apart from other read errors.
  const fs::file_status status = fs::status(cooked, error);
  if (error && status.type() != fs::file_type::not_found)
    return fmt::format("{} cannot be read: {}", read, error.message());
  if (!fs::exists(status)) return fmt::format("{} does not exist; {}", read, kMake);
  if (!fs::is_directory(status)) return fmt::format("{} is not a folder", read);
  // A missing manifest gets the hint on how to make one; any other error from file_type is passed
  // on in its own words.
  const auto type = qm_os::file_type(cooked / "manifest.json");
  if (!type && type.error() == std::errc::no_such_file_or_directory) {
    return fmt::format("{} holds no manifest.json, so nothing in it is cooked; {}", read, kMake);
  }
  if (!type)
    return fmt::format("{}: manifest.json cannot be read: {}", read, type.error().message());
  // A folder or other non-regular entry named manifest.json is refused by its type's name.
  if (*type != qm_os::FileType::Regular) {
    return fmt::format("{}: manifest.json is {}, not a regular file", read,
                       qm_os::type_name(*type));
  }
  return std::nullopt;
}

// Sorts each requested output into wrote or missing from the renderer's WrittenOutputs; an output
// that was not asked for adds nothing to either list.
RunAccount account(const RunOptions& options, const capture::Script& script,
                   const capture::WrittenOutputs& written) {
  RunAccount out;
  // Shared by --stills and --snaps, which are both counted by written.stills; `what` names the
  // kind only in the missing line.
  const auto stills = [&](const fs::path& dir, std::string_view what) {
    if (written.stills > 0) {
      out.wrote.push_back(
          fmt::format("wrote {} to {}", count_of(written.stills, "still", "stills"), dir.string()));
    } else {
      out.missing.push_back(fmt::format("no {} was written to {}", what, dir.string()));
    }
  };
  if (const auto* every = std::get_if<target::Every>(&options.target)) {
    stills(every->dir, "still");
  } else if (const auto* snaps = std::get_if<target::Snaps>(&options.target)) {
    if (!script.snaps.empty()) stills(snaps->dir, "snap");  // none asked for: warned before
  } else if (const auto* clip = std::get_if<target::Clip>(&options.target)) {
    // A clip counts only when it was written and holds at least one frame, so a written clip of 0
    // frames lands in missing.
    if (written.clip && written.clip_frames > 0) {
      out.wrote.push_back(fmt::format("wrote the clip {} ({})", clip->path.string(),
                                      count_of(written.clip_frames, "frame", "frames")));
    } else {
      out.missing.push_back(fmt::format("no clip was written to {}", clip->path.string()));
    }
  }
  if (options.trace) {
    if (written.trace) {
      out.wrote.push_back(fmt::format("wrote the trace {}", options.trace->string()));
    } else {
      // The renderer's own trace error, when it gave one, replaces the generic line.
      out.missing.push_back(written.trace_error.value_or(
          fmt::format("no trace was written to {}", options.trace->string())));
    }
  }
  if (options.frames_csv) {
    if (written.frames_csv) {
      out.wrote.push_back(fmt::format("wrote the frame times {}", options.frames_csv->string()));
    } else {
      out.missing.push_back(
          fmt::format("the frame times {} were not written whole", options.frames_csv->string()));
    }
  }
  return out;
}

// Only EventLoop and Window errors get the display notice, and only when no display is set; every
// other case passes on the error's own text.
std::string engine_failure(const qm_engine::AppError& error, bool display_set) {
  // Without a display SDL 2.26 falls back to its offscreen video driver, which starts but makes
  // no window a Vulkan surface can use: the failure then comes at the window's creation.
  const bool window_stage = std::holds_alternative<qm_engine::AppError::EventLoop>(error.value) ||
                            std::holds_alternative<qm_engine::AppError::Window>(error.value);
  if (window_stage && !display_set) return fmt::format("{}: {}", kNoDisplay, error.to_string());
  return error.to_string();
}

}  // namespace qm_capture_run
