#pragma once
// The night lights: the scene's light mode, the light window's sources and halos, the
// vehicles' lamps, the point-shadow slots, and `LightsGpu`, every GPU resource the lit
// shaders read through group 3 ("lights") plus the compute pass that bins the point lights.
// One `NightLights` lives as long as its scene, on the render thread.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "render/lights/lighting.hpp"
#include "render/lights/night_lights_cpu.hpp"
#include "render/lights/point.hpp"
#include "render/lights/window.hpp"
#include "render/modes.hpp"
#include "render/seams/scene.hpp"
#include "render/shaders.hpp"

namespace qm_render::lights {

using shaders::ShaderError;

// Sizes of the fixed buffers.
inline constexpr std::uint64_t kPointLightBytes = std::uint64_t{point::kMaxLights} * 64;
inline constexpr std::uint64_t kClusterBytes =
    std::uint64_t{point::kFroxels} * point::kFroxelWords * 4;
inline constexpr std::uint64_t kFaceMatrixBytes =
    std::uint64_t{point::kMaxSlots} * point::kFacesPerSlot * 64;
// Each face layer's window of the face frames buffer; its first 64 bytes are the face's
// view-projection, laid out as the scene frame uniform.
inline constexpr std::uint64_t kFaceFrameBytes = 512;
inline constexpr std::uint32_t kBinWorkgroups = point::kFroxels / 64;
inline constexpr std::uint32_t kMapSide = 128;
inline constexpr std::uint32_t kMapLayers = 4;

// Every GPU resource of the night lights; made once, except the halos buffer and the "lights"
// bind group, which follow the halo count upward.
class LightsGpu {
 public:
  // Group 3 of the cooked, water, particle and character programs, and the binning's group 0.
  static qm_gpu::BindGroupLayoutDescriptor lights_layout_descriptor();
  static qm_gpu::BindGroupLayoutDescriptor cluster_layout_descriptor();

  // Fails only when the bin pipeline (program "clusters") cannot be built. A face side above
  // `limits.max_texture_dimension_2d` is clamped to it; atlases the device cannot make are
  // made again without slots at a side of 1, and the lights go unshadowed. `limits` are the
  // device's unless a test lowers them.
  static std::expected<LightsGpu, ShaderError> create(qm_gpu::Device& device,
                                                      const point::PointShadowSettings& settings,
                                                      const qm_gpu::Limits& limits,
                                                      const shaders::ShaderTables& tables = {});
  static std::expected<LightsGpu, ShaderError> create(qm_gpu::Device& device,
                                                      const point::PointShadowSettings& settings) {
    return create(device, settings, device.limits());
  }

  // Writes `records` from the first halo on and makes their number the halo count; the buffer
  // grows to the next power of two of records first when it is too small (the "lights" bind
  // group is then rebuilt). Records past what one storage binding holds are dropped with a
  // WARN.
  void write_halos(qm_gpu::Device& device, qm_gpu::Queue& queue, std::span<const GpuHalo> records);
  // Writes `records` from halo `first` on, into a buffer that holds them, and makes
  // first + their number the halo count.
  void write_halos_at(qm_gpu::Queue& queue, std::uint32_t first, std::span<const GpuHalo> records);

  // The first min(count, 1,024) lights, their count, the cluster uniform, and each shadowed
  // slot's six face matrices (into the lookup's matrices and the face frames).
  void upload_point_lights(qm_gpu::Queue& queue, std::span<const point::GpuPointLight> lights,
                           const point::ClusterUniform& clusters,
                           std::span<const point::ShadowFaces> faces);
  void write_uniform(qm_gpu::Queue& queue, const LightsUniform& uniform);
  // A tile light map's texels into "tile light night" and "tile light fill", each one write of
  // the whole texture (128 x 128 texels x 4 layers of RGBA half floats). Arrays of any other
  // length are a caller's fault.
  void write_tile_maps(qm_gpu::Queue& queue, std::span<const std::uint16_t> night,
                       std::span<const std::uint16_t> fill);

  // The "light clusters" compute pass over the lights last uploaded.
  void bin_lights(qm_gpu::CommandEncoder& encoder, const qm_gpu::PassTimestampWrites* writes) const;

  const qm_gpu::BindGroupLayout& lights_layout() const { return lights_layout_; }
  const qm_gpu::BindGroupLayout& cluster_layout() const { return cluster_layout_; }
  // Replaced with the halos buffer: take it each frame, keep no copy.
  const qm_gpu::BindGroup& lights_group() const { return lights_group_; }
  const qm_gpu::BindGroup& cluster_group() const { return cluster_group_; }

  std::uint32_t halo_count() const { return halo_count_; }
  std::uint32_t point_count() const { return point_count_; }
  // Halo records the current buffer holds, and the most any buffer may hold.
  std::uint64_t halo_capacity() const { return halos_.size() / sizeof(GpuHalo); }
  std::uint64_t halo_limit() const { return halo_limit_; }
  // Shadow slots the atlases have layers for (0 after the memory fallback).
  std::uint32_t slots() const { return slots_; }
  // The side of one cube face, at least 1.
  std::uint32_t face_texels() const { return face_texels_; }
  // Queue writes issued so far (for tests and benchmarks).
  std::uint64_t queue_writes() const { return queue_writes_; }

  const qm_gpu::Texture& night_map() const { return night_map_; }
  const qm_gpu::Texture& fill_map() const { return fill_map_; }
  const qm_gpu::Buffer& point_lights() const { return point_lights_; }
  const qm_gpu::Buffer& clusters() const { return clusters_; }
  const qm_gpu::Buffer& cluster_uniform() const { return cluster_uniform_; }
  const qm_gpu::Buffer& lights_uniform() const { return lights_uniform_; }
  const qm_gpu::Buffer& halos() const { return halos_; }
  const qm_gpu::Buffer& face_matrices() const { return face_matrices_; }
  const qm_gpu::Buffer& face_frames() const { return face_frames_; }
  const qm_gpu::Texture& point_atlas() const { return point_atlas_; }
  const qm_gpu::Texture& static_atlas() const { return static_atlas_; }
  // One 2-D view per layer of each atlas, and the point atlas's array view.
  std::span<const qm_gpu::TextureView> point_layers() const { return point_layers_; }
  std::span<const qm_gpu::TextureView> static_layers() const { return static_layers_; }
  const qm_gpu::TextureView& point_array() const { return point_array_; }

 private:
  LightsGpu() = default;
  void make_atlases(qm_gpu::Device& device, std::uint32_t side, std::uint32_t slots);
  void rebuild_lights_group(qm_gpu::Device& device);
  void write(qm_gpu::Queue& queue, const qm_gpu::Buffer& buffer, std::uint64_t offset,
             std::span<const std::byte> bytes);

  qm_gpu::BindGroupLayout lights_layout_, cluster_layout_;
  qm_gpu::Texture night_map_, fill_map_;
  qm_gpu::TextureView night_view_, fill_view_;
  qm_gpu::Sampler map_sampler_, shadow_sampler_;
  qm_gpu::Buffer point_lights_, clusters_, cluster_uniform_, lights_uniform_;
  qm_gpu::Buffer halos_, face_matrices_, face_frames_;
  qm_gpu::Texture point_atlas_, static_atlas_;
  std::vector<qm_gpu::TextureView> point_layers_, static_layers_;
  qm_gpu::TextureView point_array_;
  qm_gpu::ComputePipeline bin_pipeline_;
  qm_gpu::BindGroup cluster_group_, lights_group_;
  std::uint32_t halo_count_ = 0, point_count_ = 0;
  std::uint32_t slots_ = 0, face_texels_ = 1;
  std::uint64_t halo_limit_ = 0;    // records one storage binding holds
  std::uint64_t last_dropped_ = 0;  // halos dropped by the last write, to warn once a change
  std::uint64_t queue_writes_ = 0;
  // What the face buffers hold of each slot's matrices.
  std::array<math::Mat4, point::kMaxSlots * point::kFacesPerSlot> face_mirror_{};
};

// The scene's night-light state.
class NightLights {
 public:
  // Empty lists and slots (as many as the atlases have room for, at most 16); fails only with
  // LightsGpu's pipeline error.
  static std::expected<NightLights, ShaderError> create(qm_gpu::Device& device, LightMode mode,
                                                        const point::PointShadowSettings& settings,
                                                        const qm_gpu::Limits& limits,
                                                        const shaders::ShaderTables& tables = {});
  static std::expected<NightLights, ShaderError> create(
      qm_gpu::Device& device, LightMode mode, const point::PointShadowSettings& settings) {
    return create(device, mode, settings, device.limits());
  }

  LightMode mode() const { return mode_; }
  // Stores the mode and empties every shadow slot.
  void set_mode(LightMode mode);
  // A new space: the light window starts afresh (a build in flight stays in flight, its answer
  // dropped) and every shadow slot is emptied. Nothing is freed.
  void reset_space();

  // Statistics are computed by `prepare` only while this is set (a capture script asks).
  void set_measure(bool on) { measure_ = on; }
  bool measure() const { return measure_; }
  // Of the last `prepare`; zero while measuring is off.
  const LightStats& stats() const { return stats_; }
  PointShadowReport point_shadow_report() const { return {mode_, shadow_redraws_}; }
  std::uint64_t shadow_redraws() const { return shadow_redraws_; }

  // Point mode: which slots hold which sources, and what to draw into the cube faces this
  // frame. Call before `prepare`. `changes` absent: every static image counts as stale.
  point::ShadowPlan collect_lights(const math::Vec3& viewer, const math::DVec3& origin,
                                   std::optional<std::span<const point::ChangeSphere>> changes,
                                   std::span<const math::Vec3> moving_casters);

  // Once per scene pass: the point lights and their clusters' view, the statistics, the
  // halos' schedule and the lights uniform. `day_minutes` is the real length of a day.
  void prepare(qm_gpu::Queue& queue, const lighting::DaySample& day, double hour, double daylight,
               lighting::SkyKind sky, double day_minutes, const point::PassView& view,
               const math::Vec3& viewer);

  // The vehicles' lamps of this frame. An unchanged list (value by value) writes nothing; a
  // changed one rewrites the lamps' halos behind the window's, or every halo when the buffer
  // must grow.
  void update_point_lights(qm_gpu::Device& device, qm_gpu::Queue& queue,
                           std::vector<point::LampLight> lamps);
  // The window's halos followed by one per lamp.
  void upload_halos(qm_gpu::Device& device, qm_gpu::Queue& queue);

  const qm_gpu::BindGroupLayout& lights_layout() const { return gpu_.lights_layout(); }
  // Replaced when the halos buffer grows: take it each frame, keep no copy.
  const qm_gpu::BindGroup& lights_bind_group() const { return gpu_.lights_group(); }
  // The point lights last uploaded, which "light cull" bins.
  std::uint32_t point_lights_to_bin() const { return gpu_.point_count(); }
  std::uint32_t halo_count() const { return gpu_.halo_count(); }
  bool has_halos() const { return gpu_.halo_count() > 0; }
  void bin_lights(qm_gpu::CommandEncoder& encoder,
                  const qm_gpu::PassTimestampWrites* writes) const {
    gpu_.bin_lights(encoder, writes);
  }

  // Builds of the tile light map go to the pool from now on (inline until then).
  void set_pool(std::shared_ptr<qm_engine::JobPool> pool) { window_.set_pool(std::move(pool)); }
  // Once a frame, after the world and its roofs: the light window's update (`viewer` is the
  // viewer's world x and z), then the texture writes of a new map and the upload of regathered
  // halos.
  void update(qm_gpu::Device& device, qm_gpu::Queue& queue, const FrameLists& lists,
              std::array<double, 2> viewer, lighting::SkyKind sky);

  // What the light window writes.
  LightWindow& window() { return window_; }
  const LightWindow& window() const { return window_; }
  std::vector<point::PointSource>& point_sources() { return window_.point_sources(); }
  std::vector<GpuHalo>& halos() { return window_.halos(); }
  void set_window_corner(std::array<float, 2> corner) { window_.set_window_corner(corner); }
  void set_uploaded(std::optional<UploadedMap> map) { window_.set_uploaded(map); }
  const std::optional<UploadedMap>& uploaded() const { return window_.uploaded(); }

  std::span<const point::ShadowSlot> shadow_slots() const { return shadow_slots_; }
  const std::vector<point::LampLight>& extra_lights() const { return extra_lights_; }
  const point::PointShadowSettings& shadow_settings() const { return shadow_settings_; }
  const LightsGpu& gpu() const { return gpu_; }
  LightsGpu& gpu() { return gpu_; }

 private:
  NightLights(LightsGpu gpu, LightMode mode, const point::PointShadowSettings& settings);
  void empty_slots();

  LightMode mode_ = LightMode::Tile;
  bool measure_ = false;
  LightsGpu gpu_;
  LightWindow window_;  // the light window's state, point sources and halos
  std::vector<point::LampLight> extra_lights_;
  std::vector<point::ShadowSlot> shadow_slots_;
  std::uint64_t shadow_redraws_ = 0;
  point::PointShadowSettings shadow_settings_;
  LightStats stats_{};
  point::Gathered gathered_;  // reused from pass to pass
};

}  // namespace qm_render::lights
