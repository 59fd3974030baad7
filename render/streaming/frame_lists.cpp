/*
 * Builds the per-frame view of the drawn regions and the roof cut as shared, read-only pieces.
 * frame_lists checks the previous list's resident revision, roof generation and home cell: when
 * all three match it returns the same pointer, and otherwise it makes a new FrameLists that reuses
 * whichever of the region vector and roof cut is unchanged.
 */
#include "render/streaming/frame_lists.hpp"

#include <utility>
#include <variant>

namespace qm_render::streaming {

namespace {

FrameRegion frame_region(RegionCell cell, const Region& region) {
  // loaded is set for every entry made here, including the previous region of an installing slot.
  FrameRegion out{.cell = {cell.x, cell.y}, .loaded = true};
  if (region.lights) {
    // The tables stay the region's: the list shares them through the region's own pointer.
    out.lights =
        std::shared_ptr<const qm_assets::OwnedChunkLights>(region.lights, &region.lights->tables);
    out.light_width = region.lights->width;
    out.light_depth = region.lights->depth;
  }
  if (region.origin_slot) out.origin_slot = region.origin_slot->first;
  return out;
}

}  // namespace

std::shared_ptr<const FrameLists> frame_lists(const std::shared_ptr<const FrameLists>& last,
                                              const ResidentWorld& world,
                                              std::uint64_t resident_revision, const Roofs& roofs) {
  const std::uint64_t roof_revision = roofs.applied.generation;
  const std::array<std::uint32_t, 2> home{world.home.x, world.home.y};
  if (last && last->resident_revision == resident_revision &&
      last->roof_revision == roof_revision && last->home == home) {
    return last;
  }
  auto next = std::make_shared<FrameLists>(FrameLists{.columns = world.grid.columns,
                                                      .cell = world.grid.cell,
                                                      .wraps = world.grid.wraps,
                                                      .home = home,
                                                      .resident_revision = resident_revision,
                                                      .roof_revision = roof_revision});
  // When only the home cell or the cut moved, the previous region vector is shared instead of
  // rebuilt.
  if (last && last->resident_revision == resident_revision) {
    next->regions = last->regions;
  } else {
    auto regions = std::make_shared<std::vector<FrameRegion>>();
    if (world.slots != nullptr) {
      for (const auto& [cell, slot] : *world.slots) {
        if (const Region* region = slot.ready()) {
          regions->push_back(frame_region(cell, *region));
        } else if (const auto* installing = std::get_if<RegionSlot::Installing>(&slot.state)) {
          if (installing->install && installing->install->previous) {
            regions->push_back(frame_region(cell, *installing->install->previous));
          }
        }
      }
    }
    next->regions = std::move(regions);
  }
  if (last && last->roof_revision == roof_revision) {
    next->roof_cut = last->roof_cut;
  } else {
    // The applied cut is copied once per generation, and every later list with that generation
    // shares the copy.
    next->roof_cut = std::make_shared<const RoofCut>(roofs.applied);
  }
  return next;
}

}  // namespace qm_render::streaming
