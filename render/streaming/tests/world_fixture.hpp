#pragma once
// Cooked grid folders on disk for the streamed world's tests, and the spaces that match them.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/channel.hpp"
#include "engine/threads.hpp"

#include "render/space.hpp"
#include "render/tests/capture_files.hpp"
#include "render/tests/log_capture.hpp"
#include "tools/cooked/fixtures.hpp"
#include "tools/cooked/grid.hpp"

namespace qm_render::streaming::testing {

using capture::testing::read_file;
using capture::testing::TempDir;
using capture::testing::write_file;

// Writes the grid's folder into `dir` and gives the folder written.
inline qm_cooked::CookedFolder write_grid(const std::filesystem::path& dir,
                                          const qm_cooked::GridSpec& recipe = {}) {
  qm_cooked::CookedFolder folder = qm_cooked::grid_cooked_folder(recipe);
  qm_cooked::write_cooked_folder(dir, folder);
  return folder;
}

// The grid space of a recipe, as `space::find_spaces` describes it.
inline Space grid_space(const qm_cooked::GridSpec& recipe = {}) {
  return Space{
      .grid = {.columns = std::uint64_t{recipe.columns} * recipe.cell,
               .rows = std::uint64_t{recipe.rows} * recipe.cell},
      .name = recipe.key,
      .title = recipe.key,
      .key = recipe.key,
      .regions = {.columns = recipe.columns, .rows = recipe.rows, .cell = recipe.cell},
  };
}

// A grid two regions deep whose columns and regions wrap around, like a ring world.
inline Space planet(std::uint32_t columns, std::uint32_t cell) {
  Space s = grid_space({.key = "ring", .columns = columns, .rows = 2, .cell = cell});
  s.grid.wraps = true;
  s.regions.wraps = true;
  return s;
}

// Whether any line the capture holds contains `text`.
inline bool any_line(const qm_render::testing::LogCapture& log, std::string_view text) {
  for (const auto& line : log.lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// A streaming channel whose receiver runs the jobs by hand.
struct HandJobs {
  std::pair<qm_engine::StreamingSender, qm::Receiver<std::optional<qm_engine::StreamingJob>>>
      channel = qm::channel<std::optional<qm_engine::StreamingJob>>();
  // Runs what was queued; gives how many.
  int run() {
    int n = 0;
    while (auto job = channel.second.try_recv()) {
      if (*job) (**job)();
      ++n;
    }
    return n;
  }
};

}  // namespace qm_render::streaming::testing
