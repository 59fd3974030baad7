#pragma once
// Resident regions built by hand for the query, door and roof tests: Ready slots put straight
// into a resident map, no load and no GPU.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "render/streaming/ground.hpp"
#include "render/streaming/region.hpp"

namespace qm_render::streaming::testing {

inline SharedText shared_text(std::string s) {
  return std::make_shared<const std::string>(std::move(s));
}

// A resident map with its grid, home cell and space hash, handed to the queries as a view.
struct ResidentFixture {
  ResidentSlots slots{};
  RegionGrid grid{};
  RegionCell home{};
  std::uint64_t space_hash = 0;

  explicit ResidentFixture(RegionGrid g) : grid(g) {}

  ResidentWorld view() const {
    return ResidentWorld{.slots = &slots, .grid = grid, .home = home, .space_hash = space_hash};
  }
  // Puts a Ready region at the cell and gives it back for filling.
  Region& ready(std::uint32_t x, std::uint32_t y) {
    RegionSlot& slot =
        slots.insert_or_assign(RegionCell{x, y}, RegionSlot{RegionSlot::Ready{}}).first->second;
    return *slot.ready();
  }
  // A slot that is not Ready: failed to load.
  void failed(std::uint32_t x, std::uint32_t y) {
    slots.insert_or_assign(RegionCell{x, y}, RegionSlot{RegionSlot::Failed{"region"}});
  }
};

}  // namespace qm_render::streaming::testing
