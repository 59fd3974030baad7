#pragma once
// The still of a preview state: the capture run that takes it and the files around it.
//
// The renderer writes the run's one still as "frame-00000.png" into the folder it is given; the
// launcher names it "launcher-{state}.png". So the run writes into a staging folder of its own,
// "{dir}/.launcher-{state}.capture", and the still is moved out once the run has ended: several
// states can share one folder, and nothing else in it is touched.

#include <filesystem>

#include "base/error.hpp"
#include "launcher/preview_state.hpp"
#include "render/capture/settings.hpp"

namespace qm_launcher::preview {

// The capture script's window: the still's size, in physical pixels.
inline constexpr std::uint32_t kStillWidth = 1920;
inline constexpr std::uint32_t kStillHeight = 1080;

inline constexpr std::string_view kNoStill = "the preview capture ended before its still was taken";

std::filesystem::path staging_dir(const std::filesystem::path& dir, PreviewState state);
std::filesystem::path still_path(const std::filesystem::path& dir, PreviewState state);

// The built-in capture script read with its reader, and the run that writes into `staging`:
// named "launcher-{state}", no commit text, trace, core cap or display record, every 1000th
// recorded step (so only step 0) as a still. The script's error when it does not read.
qm::Result<qm_render::capture::CaptureSettings> capture_settings(
    PreviewState state, const std::filesystem::path& staging);

// Creates the staging folder with its parents: "creating {path}: {cause}" on failure.
qm::Result<std::filesystem::path> make_staging(const std::filesystem::path& dir,
                                               PreviewState state);

// After a run that ended without error: moves the still out of the staging folder to its name,
// replacing an older one, then removes the folder. A run closed before it took its still (during
// the warm-up) left none: kNoStill.
qm::Result<void> finish_still(const std::filesystem::path& dir, PreviewState state);

// Removes the staging folder and what is in it; a failure is not reported.
void drop_staging(const std::filesystem::path& dir, PreviewState state);

}  // namespace qm_launcher::preview
