#pragma once
// The scene's parts that the world update writes, standing on their own: no pipelines to
// compile, so tests and benchmarks can install regions into them on any device.

#include <array>
#include <span>
#include <stdexcept>

#include "platform/gpu/gpu.hpp"
#include "render/lights/water.hpp"
#include "render/scene/geometry.hpp"
#include "render/scene/instances.hpp"
#include "render/scene/stores.hpp"
#include "render/scene/tables.hpp"
#include "render/scene/texture_table.hpp"
#include "render/streaming/world.hpp"

namespace qm_render::streaming::testing {

struct SceneParts {
  SceneParts(qm_gpu::Device& device, qm_gpu::Queue& queue)
      : stores(device, queue), textures(device, queue, TextureTableMode::ArrayTextures) {
    // Slot 0 is the scene's own zero origin, as the GPU scene keeps it.
    const std::array<float, 4> zero{};
    if (!origins.insert(std::span(&zero, 1), stores)) {
      throw std::runtime_error("the origin store took no slot for the zero origin");
    }
  }
  WorldUpdateContext context() {
    return WorldUpdateContext{.stores = stores,
                              .geometry = geometry,
                              .materials = materials,
                              .instances = instances,
                              .palettes = palettes,
                              .terrain_sets = terrain_sets,
                              .origins = origins,
                              .water = water,
                              .textures = textures.resolver()};
  }

  scene::Stores stores;
  scene::Geometry geometry{false};
  scene::Materials materials;
  scene::Instances instances;
  scene::StoreTable<GpuPalette> palettes{scene::StoreKind::TintPalettes};
  scene::StoreTable<GpuTerrainSet> terrain_sets{scene::StoreKind::TerrainSets};
  scene::StoreTable<std::array<float, 4>> origins{scene::StoreKind::Origins};
  lights::WaterSheets water;
  scene::TextureTable textures;
};

}  // namespace qm_render::streaming::testing
