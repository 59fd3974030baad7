#pragma once
// The water: region sheets (each resident region's small water mesh, split into a sea run and
// an authored run), the open sea (one square of sea-level surface under the camera, kept where
// the space's sea chart says sea and no resident region draws its own water), and the scene
// copy the water shader reads to see the bed through the surface.
//
// Per frame, on the render thread: `resize_scene_copy`, then `prepare` (inside the scene's
// draw recording), then, after the sky and only when `visible`: `record_scene_copy`, and
// `record` inside the "water" pass (HDR colour, the motion target when motion is on, the
// frame's depth). Call `Stores::flush` before submitting what `record` recorded.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "assets/chunk.hpp"
#include "platform/gpu/gpu.hpp"
#include "render/lights/lighting.hpp"
#include "render/lights/water_cpu.hpp"
#include "render/pipelines.hpp"
#include "render/scene/stores.hpp"
#include "render/shaders.hpp"
#include "render/space.hpp"

namespace qm_render::lights {

// The wave and caustic images the water samples: water_look::kSide² texels each, RGBA8 slopes
// around 0.5 and one-byte caustic brightness.
struct WaterImages {
  std::span<const std::uint8_t> waves;
  std::span<const std::uint8_t> caustics;
};

// What the water has made since its construction, for tests and reports.
struct WaterCounts {
  std::uint64_t water_groups = 0;    // "water" bind groups
  std::uint64_t copy_groups = 0;     // "water scene copy" bind groups
  std::uint64_t textures = 0;        // scene copies, sea charts and resident maps
  std::uint64_t texture_writes = 0;  // chart and resident-map writes
};

// The shared chart and the region grid of a space with a sea.
using SeaPair = std::pair<std::shared_ptr<const SeaChart>, RegionGrid>;

class Water {
 public:
  // The looks come from the water-look generator unless `images` gives others (tests use
  // flat ones). Fails only as the pipeline builders do.
  static std::expected<Water, shaders::ShaderError> create(qm_gpu::Device& device,
                                                           qm_gpu::Queue& queue,
                                                           std::uint32_t samples, bool motion,
                                                           std::uint32_t copy_block, bool trace,
                                                           const WaterImages* images = nullptr);

  // The sea of the space being entered: none for a whole space or one without a chart. The
  // same chart and grid as the applied sea change nothing; anything else drops the applied sea
  // and the next `prepare` builds the new one. A chart or grid the device cannot hold as a
  // texture is refused with a WARN and counts as no sea.
  void set_space(std::optional<SeaPair> sea);

  // Registers a region's sheet (`water::register_sheet`): the first `sea_count` indices are
  // sea. A sheet without vertices still keeps the open sea out of its cell.
  static std::expected<WaterSheet, scene::StoreError> add_region_sheet(
      WaterSheets& sheets, scene::StoreSink& stores, std::uint32_t column, std::uint32_t row,
      std::span<const qm_assets::WaterVertexRecord> vertices,
      std::span<const std::uint32_t> indices, std::uint32_t sea_count, std::uint32_t origin) {
    return water::register_sheet(sheets, stores, column, row, vertices, indices, sea_count, origin);
  }

  // Keeps the scene copy at the frame's size divided by the copy block, over the frame's
  // colour and depth views (remade when the targets' `generation` changes).
  void resize_scene_copy(qm_gpu::Device& device, const qm_gpu::TextureView& colour,
                         const qm_gpu::TextureView& depth, std::array<std::uint32_t, 2> size,
                         std::uint64_t generation);

  // Applies a pending sea, rewrites the resident map when the sheets changed, remakes the
  // water bind group when its inputs changed, and writes both uniforms.
  void prepare(qm_gpu::Device& device, qm_gpu::Queue& queue, const scene::Stores& stores,
               WaterSheets& sheets, const WaterView& view, const lighting::DaySample& day);

  // Whether there is anything to draw: the open sea, or a sheet with a non-empty run.
  bool visible(const WaterSheets& sheets) const;
  // The "water scene copy" pass; false (nothing recorded) before the first resize.
  bool record_scene_copy(qm_gpu::CommandEncoder& encoder,
                         const qm_gpu::PassTimestampWrites* writes) const;
  // Draws into the open "water" pass; gives the number of draws (0 before the first prepare).
  std::uint64_t record(qm_gpu::RenderPassEncoder& pass, const scene::Stores& stores,
                       const WaterSheets& sheets) const;

  // ---- State, for tests and reports ----
  std::uint64_t change_count() const { return change_count_; }
  bool sea_pending() const { return pending_.has_value(); }
  bool sea_applied() const { return sea_.has_value(); }
  // The ring was given a size by the last preparation.
  bool open_sea() const { return open_sea_; }
  std::uint64_t copy_generation() const { return copy_generation_; }
  std::optional<std::array<std::uint32_t, 2>> scene_copy_size() const;
  // The scene copy's view; null before the first resize.
  const qm_gpu::TextureView* scene_copy() const { return copy_ ? &copy_->view : nullptr; }
  const WaterCounts& counts() const { return counts_; }
  std::uint32_t copy_block() const { return copy_block_; }

 private:
  Water() = default;

  struct SeaState {
    SeaPair pair;
    qm_gpu::TextureView chart;
    qm_gpu::Texture resident_texture;
    qm_gpu::TextureView resident;
  };
  struct SceneCopy {
    qm_gpu::Texture texture;
    qm_gpu::TextureView view;
    std::array<std::uint32_t, 2> size{};
  };
  struct GroupKey {
    std::uint64_t growths = 0;
    std::uint64_t change_count = 0;
    std::uint64_t copy_generation = 0;
    bool operator==(const GroupKey&) const = default;
  };

  void apply_sea(qm_gpu::Device& device, qm_gpu::Queue& queue, SeaPair pair);
  void make_water_group(qm_gpu::Device& device, const scene::Stores& stores);

  std::uint32_t samples_ = 1;
  bool motion_ = false;
  std::uint32_t copy_block_ = 1;
  bool trace_ = false;
  std::uint32_t max_texture_side_ = 0;

  qm_gpu::BindGroupLayout layout_;
  qm_gpu::BindGroupLayout copy_layout_;
  qm_gpu::Buffer uniform_;
  qm_gpu::Buffer copy_uniform_;
  qm_gpu::Sampler chart_sampler_, tiling_, clamped_;
  qm_gpu::TextureView waves_, caustics_;
  qm_gpu::TextureView no_chart_, no_resident_, no_copy_;
  pipelines::WaterPipelines pipelines_;
  qm_gpu::RenderPipeline copy_pipeline_;

  std::optional<SceneCopy> copy_;
  std::uint64_t copy_generation_ = 0;
  qm_gpu::BindGroup copy_group_;
  std::uint64_t copy_group_generation_ = 0;

  qm_gpu::BindGroup water_group_;
  GroupKey water_key_;

  std::optional<SeaPair> pending_;
  std::optional<SeaState> sea_;
  std::uint64_t change_count_ = 0;
  bool open_sea_ = false;

  WaterCounts counts_;
};

}  // namespace qm_render::lights
