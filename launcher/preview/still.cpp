#include "launcher/preview/still.hpp"

#include <string>
#include <system_error>

#include "launcher/files/ops.hpp"

namespace qm_launcher::preview {

namespace fs = std::filesystem;
namespace capture = qm_render::capture;

// What the renderer names the still of step 0.
constexpr std::string_view kFrameName = "frame-00000.png";

fs::path staging_dir(const fs::path& dir, PreviewState state) {
  return dir / (".launcher-" + std::string(state.name()) + ".capture");
}

fs::path still_path(const fs::path& dir, PreviewState state) {
  return dir / ("launcher-" + std::string(state.name()) + ".png");
}

qm::Result<capture::CaptureSettings> capture_settings(PreviewState state, const fs::path& staging) {
  auto script = capture::Script::parse(capture::kPreviewScript);
  if (!script) return qm::fail(script.error().to_string());
  return capture::CaptureSettings{
      .script = std::move(*script),
      .name = "launcher-" + std::string(state.name()),
      .commit = "",
      .trace = std::nullopt,
      .target = capture::target::Every{.dir = staging, .every = 1000},
      .core_cap = std::nullopt,
      .display = std::nullopt,
  };
}

qm::Result<fs::path> make_staging(const fs::path& dir, PreviewState state) {
  fs::path staging = staging_dir(dir, state);
  std::error_code ec;
  fs::create_directories(staging, ec);
  QM_TRY(files::context_creating(files::check(ec), staging));
  return staging;
}

qm::Result<void> finish_still(const fs::path& dir, PreviewState state) {
  const fs::path staging = staging_dir(dir, state);
  const fs::path frame = staging / kFrameName;
  std::error_code ec;
  if (!fs::is_regular_file(frame, ec)) {
    drop_staging(dir, state);
    return qm::fail(std::string(kNoStill));
  }
  const fs::path still = still_path(dir, state);
  auto moved = files::context_moving_to(files::rename_replacing(frame, still), frame, still);
  drop_staging(dir, state);
  return moved;
}

void drop_staging(const fs::path& dir, PreviewState state) {
  std::error_code ec;
  fs::remove_all(staging_dir(dir, state), ec);
}

}  // namespace qm_launcher::preview
