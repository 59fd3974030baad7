#include "render/lights/night_lights.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "base/assert.hpp"
#include "base/log.hpp"
#include "render/pipelines.hpp"

namespace qm_render::lights {

using namespace qm_gpu;

namespace {

constexpr const char* kNightLightsTarget = "qm_render::lights";

std::span<const std::byte> value_bytes(const auto& value) {
  return std::as_bytes(std::span(&value, 1));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// LightsGpu

BindGroupLayoutDescriptor LightsGpu::lights_layout_descriptor() {
  const ShaderStages both = ShaderStage::Vertex | ShaderStage::Fragment;
  const auto buffer = [](BufferBindingType type) { return BufferBindingLayout{.type = type}; };
  const TextureBindingLayout map{.sample_type = TextureSampleType::Float,
                                 .view_dimension = TextureViewDimension::D2Array};
  return {
      .label = "lights",
      .entries = {
          {0, both, buffer(BufferBindingType::Uniform)},
          {1, both, map},
          {2, both, map},
          {3, both, SamplerBindingLayout{.type = SamplerBindingType::Filtering}},
          {4, ShaderStage::Vertex, buffer(BufferBindingType::ReadOnlyStorage)},
          {5, both, buffer(BufferBindingType::ReadOnlyStorage)},
          {6, both, buffer(BufferBindingType::ReadOnlyStorage)},
          {7, both, buffer(BufferBindingType::Uniform)},
          {8, ShaderStage::Fragment, buffer(BufferBindingType::Uniform)},
          {9, ShaderStage::Fragment,
           TextureBindingLayout{.sample_type = TextureSampleType::Depth,
                                .view_dimension = TextureViewDimension::D2Array}},
          {10, ShaderStage::Fragment, SamplerBindingLayout{.type = SamplerBindingType::Comparison}},
      }};
}

BindGroupLayoutDescriptor LightsGpu::cluster_layout_descriptor() {
  return {.label = "light clusters",
          .entries = {
              {0, ShaderStage::Compute, BufferBindingLayout{.type = BufferBindingType::Uniform}},
              {1, ShaderStage::Compute,
               BufferBindingLayout{.type = BufferBindingType::ReadOnlyStorage}},
              {2, ShaderStage::Compute, BufferBindingLayout{.type = BufferBindingType::Storage}},
          }};
}

std::expected<LightsGpu, ShaderError> LightsGpu::create(Device& device,
                                                        const point::PointShadowSettings& settings,
                                                        const Limits& limits,
                                                        const shaders::ShaderTables& tables) {
  LightsGpu g;
  g.lights_layout_ = device.create_bind_group_layout(lights_layout_descriptor());
  g.cluster_layout_ = device.create_bind_group_layout(cluster_layout_descriptor());
  auto pipeline = pipelines::clusters(device, "clusters", g.cluster_layout_, tables);
  if (!pipeline) return std::unexpected(std::move(pipeline.error()));
  g.bin_pipeline_ = std::move(*pipeline);

  const auto map = [&](const char* label) {
    return device.create_texture({.label = label,
                                  .size = {kMapSide, kMapSide, kMapLayers},
                                  .format = TextureFormat::Rgba16Float,
                                  .usage = TextureUsage::CopyDst | TextureUsage::TextureBinding});
  };
  g.night_map_ = map("tile light night");
  g.fill_map_ = map("tile light fill");
  g.night_view_ = g.night_map_.create_view(
      {.label = "tile light night", .dimension = TextureViewDimension::D2Array});
  g.fill_view_ = g.fill_map_.create_view(
      {.label = "tile light fill", .dimension = TextureViewDimension::D2Array});
  g.map_sampler_ = device.create_sampler({.label = "tile light",
                                          .mag_filter = FilterMode::Linear,
                                          .min_filter = FilterMode::Linear,
                                          .mipmap_filter = FilterMode::Nearest,
                                          .lod_min_clamp = 0,
                                          .lod_max_clamp = 32});
  g.shadow_sampler_ = device.create_sampler({.label = "point shadow",
                                             .mag_filter = FilterMode::Linear,
                                             .min_filter = FilterMode::Linear,
                                             .mipmap_filter = FilterMode::Nearest,
                                             .lod_min_clamp = 0,
                                             .lod_max_clamp = 32,
                                             .compare = CompareFunction::GreaterEqual});

  const BufferUsages storage = BufferUsage::Storage | BufferUsage::CopyDst;
  const BufferUsages uniform = BufferUsage::Uniform | BufferUsage::CopyDst;
  g.point_lights_ =
      device.create_buffer({.label = "point lights", .size = kPointLightBytes, .usage = storage});
  g.clusters_ =
      device.create_buffer({.label = "light clusters", .size = kClusterBytes, .usage = storage});
  g.cluster_uniform_ = device.create_buffer(
      {.label = "light clusters", .size = sizeof(point::ClusterUniform), .usage = uniform});
  g.lights_uniform_ =
      device.create_buffer({.label = "lights", .size = sizeof(LightsUniform), .usage = uniform});
  g.halos_ = device.create_buffer({.label = "halos", .size = sizeof(GpuHalo), .usage = storage});
  g.face_matrices_ = device.create_buffer(
      {.label = "point shadow matrices", .size = kFaceMatrixBytes, .usage = uniform});
  g.halo_limit_ =
      std::min(limits.max_storage_buffer_binding_size, limits.max_buffer_size) / sizeof(GpuHalo);

  std::uint32_t side = std::max<std::uint32_t>(settings.face_texels, 1);
  if (side > limits.max_texture_dimension_2d) {
    QM_WARN(kNightLightsTarget,
            "the point-shadow face side is above the device's largest texture; clamped",
            {"face_texels", side}, {"side", limits.max_texture_dimension_2d});
    side = std::max<std::uint32_t>(limits.max_texture_dimension_2d, 1);
  }
  const auto slots =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(settings.shadowed, point::kMaxSlots));
  // A side the device allows may still not fit its memory (16 slots of 4,096² faces are
  // 6.4 GB): the scene then keeps working without point shadows.
  device.push_error_scope(ErrorFilter::Validation);
  device.push_error_scope(ErrorFilter::OutOfMemory);
  g.make_atlases(device, side, slots);
  const std::optional<GpuError> memory = device.pop_error_scope();
  const std::optional<GpuError> invalid = device.pop_error_scope();
  if (memory || invalid) {
    const std::uint64_t layers = std::uint64_t{point::kFacesPerSlot} * std::max(slots, 1U);
    QM_WARN(kNightLightsTarget,
            fmt::format("the point-shadow atlases ({} bytes) do not fit in this device's memory; "
                        "point lights are drawn unshadowed",
                        2 * std::uint64_t{side} * side * 4 * layers),
            {"error", (memory ? *memory : *invalid).message});
    g.make_atlases(device, 1, 0);
  }

  g.cluster_group_ = device.create_bind_group({.label = "light clusters",
                                               .layout = g.cluster_layout_,
                                               .entries = {{0, BufferBinding{g.cluster_uniform_}},
                                                           {1, BufferBinding{g.point_lights_}},
                                                           {2, BufferBinding{g.clusters_}}}});
  g.rebuild_lights_group(device);
  return g;
}

void LightsGpu::make_atlases(Device& device, std::uint32_t side, std::uint32_t slots) {
  slots_ = slots;
  face_texels_ = side;
  const std::uint32_t layers = point::kFacesPerSlot * std::max(slots, 1U);
  const auto atlas = [&](const char* label, TextureUsages usage) {
    return device.create_texture({.label = label,
                                  .size = {side, side, layers},
                                  .format = TextureFormat::Depth32Float,
                                  .usage = usage});
  };
  point_atlas_ = atlas("point shadows", TextureUsage::CopyDst | TextureUsage::TextureBinding |
                                            TextureUsage::RenderAttachment);
  static_atlas_ =
      atlas("static point shadows", TextureUsage::CopySrc | TextureUsage::RenderAttachment);
  point_layers_.clear();
  static_layers_.clear();
  for (std::uint32_t layer = 0; layer < layers; ++layer) {
    const auto layer_view = [&](const Texture& t, const char* label) {
      return t.create_view({.label = label,
                            .dimension = TextureViewDimension::D2,
                            .base_array_layer = layer,
                            .array_layer_count = 1});
    };
    point_layers_.push_back(layer_view(point_atlas_, "point shadows"));
    static_layers_.push_back(layer_view(static_atlas_, "static point shadows"));
  }
  point_array_ = point_atlas_.create_view(
      {.label = "point shadows", .dimension = TextureViewDimension::D2Array});
  face_frames_ = device.create_buffer({.label = "point shadow frames",
                                       .size = kFaceFrameBytes * layers,
                                       .usage = BufferUsage::Uniform | BufferUsage::CopyDst});
}

void LightsGpu::rebuild_lights_group(Device& device) {
  lights_group_ = device.create_bind_group({.label = "lights",
                                            .layout = lights_layout_,
                                            .entries = {{0, BufferBinding{lights_uniform_}},
                                                        {1, night_view_},
                                                        {2, fill_view_},
                                                        {3, map_sampler_},
                                                        {4, BufferBinding{halos_}},
                                                        {5, BufferBinding{point_lights_}},
                                                        {6, BufferBinding{clusters_}},
                                                        {7, BufferBinding{cluster_uniform_}},
                                                        {8, BufferBinding{face_matrices_}},
                                                        {9, point_array_},
                                                        {10, shadow_sampler_}}});
}

void LightsGpu::write(Queue& queue, const Buffer& buffer, std::uint64_t offset,
                      std::span<const std::byte> bytes) {
  queue.write_buffer(buffer, offset, bytes);
  ++queue_writes_;
}

void LightsGpu::write_halos(Device& device, Queue& queue, std::span<const GpuHalo> records) {
  std::uint64_t count = records.size();
  // Cooked regions decide the count: past one binding's reach the buffer, and the "lights"
  // group with it, would be invalid and nothing lit would draw again.
  const std::uint64_t dropped = count > halo_limit_ ? count - halo_limit_ : 0;
  if (dropped != last_dropped_ && dropped > 0) {
    QM_WARN(kNightLightsTarget, "halos past the largest storage binding are dropped",
            {"dropped", dropped}, {"kept", halo_limit_});
  }
  last_dropped_ = dropped;
  count -= dropped;
  if (halos_.size() < count * sizeof(GpuHalo)) {
    const std::uint64_t room = std::min<std::uint64_t>(std::bit_ceil(count), halo_limit_);
    halos_ = device.create_buffer({.label = "halos",
                                   .size = room * sizeof(GpuHalo),
                                   .usage = BufferUsage::Storage | BufferUsage::CopyDst});
    rebuild_lights_group(device);
  }
  if (count > 0) write(queue, halos_, 0, std::as_bytes(records.first(count)));
  halo_count_ = static_cast<std::uint32_t>(count);
}

void LightsGpu::write_halos_at(Queue& queue, std::uint32_t first,
                               std::span<const GpuHalo> records) {
  const std::uint64_t end = std::uint64_t{first} + records.size();
  QM_ASSERT(end <= halo_capacity(), "halos {} to {} do not fit the buffer's {}", first, end,
            halo_capacity());
  if (!records.empty())
    write(queue, halos_, std::uint64_t{first} * sizeof(GpuHalo), std::as_bytes(records));
  halo_count_ = static_cast<std::uint32_t>(end);
}

void LightsGpu::upload_point_lights(Queue& queue, std::span<const point::GpuPointLight> lights,
                                    const point::ClusterUniform& clusters,
                                    std::span<const point::ShadowFaces> faces) {
  const std::size_t n = std::min<std::size_t>(lights.size(), point::kMaxLights);
  if (n > 0) write(queue, point_lights_, 0, std::as_bytes(lights.first(n)));
  point_count_ = static_cast<std::uint32_t>(n);
  write(queue, cluster_uniform_, 0, value_bytes(clusters));
  // Most lights stand still: only the slots whose matrices changed are written, each buffer's
  // changed range in one write.
  std::uint32_t low = point::kMaxSlots, high = 0;
  for (const point::ShadowFaces& f : faces) {
    QM_ASSERT(f.slot < slots_, "face matrices for slot {} of {}", f.slot, slots_);
    auto* held = face_mirror_.data() + std::size_t{f.slot} * point::kFacesPerSlot;
    if (std::equal(f.matrices.begin(), f.matrices.end(), held)) continue;
    std::copy(f.matrices.begin(), f.matrices.end(), held);
    low = std::min(low, f.slot);
    high = std::max(high, f.slot);
  }
  if (low > high) return;
  const std::size_t first = std::size_t{low} * point::kFacesPerSlot;
  const std::size_t count = std::size_t{high - low + 1} * point::kFacesPerSlot;
  write(queue, face_matrices_, first * sizeof(math::Mat4),
        std::as_bytes(std::span(face_mirror_).subspan(first, count)));
  std::vector<std::byte> frames(count * kFaceFrameBytes);
  for (std::size_t i = 0; i < count; ++i)
    std::memcpy(frames.data() + i * kFaceFrameBytes, &face_mirror_[first + i], sizeof(math::Mat4));
  write(queue, face_frames_, first * kFaceFrameBytes, frames);
}

void LightsGpu::write_uniform(Queue& queue, const LightsUniform& uniform) {
  write(queue, lights_uniform_, 0, value_bytes(uniform));
}

void LightsGpu::write_tile_maps(Queue& queue, std::span<const std::uint16_t> night,
                                std::span<const std::uint16_t> fill) {
  constexpr std::size_t kTexels = std::size_t{kMapSide} * kMapSide * kMapLayers * 4;
  QM_ASSERT(night.size() == kTexels && fill.size() == kTexels,
            "tile light maps of {} and {} halves, not {}", night.size(), fill.size(), kTexels);
  for (const auto& [texture, texels] :
       {std::pair{&night_map_, night}, std::pair{&fill_map_, fill}}) {
    queue.write_texture({.texture = *texture}, std::as_bytes(texels),
                        {.bytes_per_row = kMapSide * 8, .rows_per_image = kMapSide},
                        {kMapSide, kMapSide, kMapLayers});
    ++queue_writes_;
  }
}

void LightsGpu::bin_lights(CommandEncoder& encoder, const PassTimestampWrites* writes) const {
  ComputePassDescriptor d{.label = "light clusters"};
  if (writes) d.timestamp_writes = *writes;
  ComputePassEncoder pass = encoder.begin_compute_pass(d);
  pass.set_pipeline(bin_pipeline_);
  pass.set_bind_group(0, cluster_group_);
  pass.dispatch_workgroups(kBinWorkgroups);
  pass.end();
}

// ---------------------------------------------------------------------------------------------
// NightLights

std::expected<NightLights, ShaderError> NightLights::create(
    Device& device, LightMode mode, const point::PointShadowSettings& settings,
    const Limits& limits, const shaders::ShaderTables& tables) {
  auto gpu = LightsGpu::create(device, settings, limits, tables);
  if (!gpu) return std::unexpected(std::move(gpu.error()));
  return NightLights(std::move(*gpu), mode, settings);
}

NightLights::NightLights(LightsGpu gpu, LightMode mode, const point::PointShadowSettings& settings)
    : mode_(mode), gpu_(std::move(gpu)), shadow_slots_(gpu_.slots()), shadow_settings_(settings) {}

void NightLights::empty_slots() {
  std::fill(shadow_slots_.begin(), shadow_slots_.end(), point::ShadowSlot{});
}

void NightLights::set_mode(LightMode mode) {
  mode_ = mode;
  empty_slots();
}

void NightLights::reset_space() {
  window_.reset_space();
  empty_slots();
}

void NightLights::update(Device& device, Queue& queue, const FrameLists& lists,
                         std::array<double, 2> viewer, lighting::SkyKind sky) {
  const WindowWork work = window_.update(lists, viewer, sky, mode_);
  if (work.textures) gpu_.write_tile_maps(queue, work.textures->night, work.textures->fill);
  if (work.halos) upload_halos(device, queue);
}

point::ShadowPlan NightLights::collect_lights(
    const math::Vec3& viewer, const math::DVec3& origin,
    std::optional<std::span<const point::ChangeSphere>> changes,
    std::span<const math::Vec3> moving_casters) {
  return point::collect_lights({.mode = mode_,
                                .settings = shadow_settings_,
                                .sources = window_.point_sources(),
                                .slots = shadow_slots_,
                                .shadow_redraws = shadow_redraws_},
                               viewer, origin, changes, moving_casters);
}

void NightLights::prepare(Queue& queue, const lighting::DaySample& day, double hour,
                          double daylight, lighting::SkyKind sky, double day_minutes,
                          const point::PassView& view, const math::Vec3& viewer) {
  const NightTuning& tuning = NIGHT_TUNINGS[sky];
  const float storeys =
      mode_ == LightMode::Tile && uploaded() ? static_cast<float>(uploaded()->storeys) : 0.0F;
  point::gather_lights(mode_, window_.point_sources(), shadow_slots_, extra_lights_, viewer,
                       gathered_);
  const auto written = static_cast<std::uint32_t>(gathered_.lights.size());
  gpu_.upload_point_lights(queue, gathered_.lights, point::cluster_uniform(view, written),
                           gathered_.faces);
  stats_ = measure_ ? point::light_stats(view, gathered_.lights) : LightStats{};
  gpu_.write_uniform(queue,
                     pack_lights_uniform({.window_corner = window_.window_corner(),
                                          .night = day.night,
                                          .tuning = tuning,
                                          .storeys = storeys,
                                          .schedule = halo_schedule(hour, daylight, day_minutes),
                                          .point_lights = written,
                                          .face_texels = gpu_.face_texels()}));
}

void NightLights::update_point_lights(Device& device, Queue& queue,
                                      std::vector<point::LampLight> lamps) {
  if (same_lamps(lamps, extra_lights_)) return;
  extra_lights_ = std::move(lamps);
  const std::size_t window = window_.halos().size();
  const std::uint64_t wanted = window + extra_lights_.size();
  if (gpu_.halo_capacity() < wanted || gpu_.halo_count() < window) {
    upload_halos(device, queue);
    return;
  }
  std::vector<GpuHalo> lamp_halos;
  lamp_halos.reserve(extra_lights_.size());
  for (const point::LampLight& lamp : extra_lights_) lamp_halos.push_back(lamp_halo(lamp));
  gpu_.write_halos_at(queue, static_cast<std::uint32_t>(window), lamp_halos);
}

void NightLights::upload_halos(Device& device, Queue& queue) {
  std::vector<GpuHalo> all = window_.halos();
  all.reserve(all.size() + extra_lights_.size());
  for (const point::LampLight& lamp : extra_lights_) all.push_back(lamp_halo(lamp));
  gpu_.write_halos(device, queue, all);
}

}  // namespace qm_render::lights
