#pragma once
// Residency: which region cells of the current space are wanted around the viewer, which are
// tracked (asked for, loaded or failed), and, once a frame, the plan of the cells to request
// and the cells to forget.
//
// A cell's life: untracked -> Loading (its request is planned) -> Loaded or Failed (its result
// has arrived) -> untracked (forgotten beyond the keep reach, or at the next space entry). A
// Failed cell is not asked for again while it stays tracked. Render thread only.

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "render/seams/entities.hpp"
#include "render/space.hpp"
#include "render/streaming/space.hpp"

namespace qm_render::streaming {

enum class CellState : std::uint8_t {
  Loading = 0,  // a load job is out
  Loaded = 1,   // its result arrived and was installed
  Failed = 2,   // its result arrived as an error
};

// A cell and its distance from the viewer.
struct WantedCell {
  RegionCell cell{};
  double distance = 0;

  bool operator==(const WantedCell&) const = default;
};

struct ResidencyPlan {
  std::vector<RegionRequest> requests{};  // nearest first: send them in this order
  std::vector<std::pair<RegionCell, CellState>> forgotten{};
};

struct ResidencyCounts {
  std::uint64_t loading = 0;
  std::uint64_t loaded = 0;
  std::uint64_t failed = 0;
  std::uint64_t waiting = 0;

  bool operator==(const ResidencyCounts&) const = default;
};

// Most cells in Loading at once.
inline constexpr std::uint64_t kLoadLimit = 4;

struct Residency {
  double load_reach = 0;  // cells whose rectangle lies this near the viewer are wanted
  double keep_reach = 0;  // tracked cells farther than this are forgotten
  SharedText space{};     // copied into every request
  std::uint64_t load_limit = kLoadLimit;
  std::map<RegionCell, CellState> cells{};  // every cell requested and not yet forgotten
  std::uint64_t waiting = 0;  // wanted cells the last plan left unrequested at the limit
  std::uint32_t generation = 0;
  RegionGrid grid{};

  // Starts afresh for a newly entered space: its name, grid and reaches, the next generation,
  // nothing waiting. A whole space is the one cell (0, 0) whatever its grid says. Gives back
  // every cell that was tracked, so that their slots can be dropped.
  std::map<RegionCell, CellState> reset(SharedText space_name, RegionGrid space_grid, bool whole,
                                        double load, double keep);
};

namespace residency {

// The cells within `reach` of (x, z), nearest first; equal distances by column, then row. An
// infinite reach wants every cell of the grid; a grid without cells wants none.
std::vector<WantedCell> wanted_cells(const RegionGrid& grid, double x, double z, double reach);

// The tracked cells beyond the keep reach, in map order.
std::vector<std::pair<RegionCell, CellState>> far_cells(const Residency& residency, double x,
                                                        double z);

// Once a frame, with the viewer's point: forgets the far cells, then tracks the nearest wanted
// untracked cells as Loading up to the load limit and counts the rest as waiting.
ResidencyPlan plan(Residency& residency, double x, double z);

ResidencyCounts counts(const Residency& residency);

}  // namespace residency

}  // namespace qm_render::streaming
