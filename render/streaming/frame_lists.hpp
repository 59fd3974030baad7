#pragma once
// What the world hands the frame's night lights each frame: a small read-only view of the
// regions it draws (their light tables and origin slots), the grid they sit on, and the roof
// cut that hides lights above the viewer's storey. `World::collect_frame` fills it; the region
// list is remade only when the resident regions change, and the roof cut only when a new cut is
// applied, so an unchanged frame hands on the same shared pieces.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "assets/light.hpp"
#include "render/streaming/ground.hpp"
#include "render/streaming/roofs.hpp"

namespace qm_render {

// One drawn region, in map order (column, then row).
struct FrameRegion {
  std::array<std::uint32_t, 2> cell{};  // column, row
  bool loaded = false;                  // fully installed, its tables and slot in place
  // The region's light tables (none without), shared read-only with the region.
  std::shared_ptr<const qm_assets::OwnedChunkLights> lights{};
  std::uint32_t light_width = 0;  // its light grid, tiles
  std::uint32_t light_depth = 0;
  std::optional<std::uint32_t> origin_slot{};  // its offset's slot in the origins store
};

struct FrameLists {
  std::uint32_t columns = 0;
  std::uint32_t cell = 0;  // region side in world units (tiles)
  bool wraps = false;
  std::array<std::uint32_t, 2> home{};  // the home cell, whose corner the scene frame counts from
  std::shared_ptr<const std::vector<FrameRegion>> regions{};  // none: nothing is drawn
  std::uint64_t resident_revision = 0;  // moves whenever a region comes in or goes away
  std::uint64_t roof_revision = 0;      // the applied roof cut's generation
  std::shared_ptr<const streaming::RoofCut> roof_cut{};  // none: no roof state

  // The grid's width in tiles on a wrapping space; 0 elsewhere (and on a grid of no width,
  // which therefore never wraps).
  double wrap_width() const {
    return wraps ? static_cast<double>(columns) * static_cast<double>(cell) : 0.0;
  }
};

}  // namespace qm_render

namespace qm_render::streaming {

// This frame's lists for the world's drawn regions (each Ready region, and the previous region
// of each Installing slot, in map order) and its applied roof cut. `last` (none after a space
// entry) is handed on unchanged when neither the resident revision, the cut's generation nor
// the home cell moved; a new cut or home alone keeps the region list.
std::shared_ptr<const FrameLists> frame_lists(const std::shared_ptr<const FrameLists>& last,
                                              const ResidentWorld& world,
                                              std::uint64_t resident_revision, const Roofs& roofs);

}  // namespace qm_render::streaming
