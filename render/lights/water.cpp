#include "render/lights/water.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "render/lights/water_look.hpp"

namespace qm_render::lights {

using namespace qm_gpu;

namespace {

constexpr std::string_view kWaterTarget = "qm_render::lights::water";

// The water-look generator's seeds and the caustics' cell count.
constexpr std::uint32_t kWaveSeed = 7;
constexpr std::uint32_t kCausticCells = 6;
constexpr std::uint32_t kCausticSeed = 11;

constexpr ShaderStages kBoth = ShaderStage::Vertex | ShaderStage::Fragment;

BindGroupLayoutEntry texture_entry(std::uint32_t binding, TextureSampleType type,
                                   bool multisampled = false) {
  return {binding, kBoth,
          TextureBindingLayout{.sample_type = type,
                               .view_dimension = TextureViewDimension::D2,
                               .multisampled = multisampled}};
}

BindGroupLayoutEntry sampler_entry(std::uint32_t binding) {
  return {binding, kBoth, SamplerBindingLayout{.type = SamplerBindingType::Filtering}};
}

// A 1 × 1 texture never written (all zero), bound until the real one exists.
TextureView fallback(Device& device, std::string label, TextureFormat format) {
  return device
      .create_texture({.label = std::move(label),
                       .size = {1, 1, 1},
                       .format = format,
                       .usage = TextureUsage::TextureBinding | TextureUsage::CopyDst})
      .create_view();
}

}  // namespace

// ---- Construction ----

std::expected<Water, shaders::ShaderError> Water::create(Device& device, Queue& queue,
                                                         std::uint32_t samples, bool motion,
                                                         std::uint32_t copy_block, bool trace,
                                                         const WaterImages* images) {
  Water w;
  w.samples_ = samples;
  w.motion_ = motion;
  w.copy_block_ = std::max(copy_block, 1U);
  w.trace_ = trace;
  w.max_texture_side_ = device.limits().max_texture_dimension_2d;

  w.layout_ = device.create_bind_group_layout(
      {.label = "water",
       .entries = {{0, kBoth, BufferBindingLayout{.type = BufferBindingType::Uniform}},
                   {1, kBoth, BufferBindingLayout{.type = BufferBindingType::ReadOnlyStorage}},
                   {2, kBoth, BufferBindingLayout{.type = BufferBindingType::ReadOnlyStorage}},
                   texture_entry(3, TextureSampleType::Float),
                   sampler_entry(4),
                   texture_entry(5, TextureSampleType::Uint),
                   texture_entry(6, TextureSampleType::Float),
                   texture_entry(7, TextureSampleType::Float),
                   texture_entry(8, TextureSampleType::Float),
                   sampler_entry(9),
                   sampler_entry(10)}});
  w.uniform_ = device.create_buffer({.label = "water",
                                     .size = sizeof(WaterUniform),
                                     .usage = BufferUsage::Uniform | BufferUsage::CopyDst});

  // The chart repeats east to west: the world wraps that way.
  w.chart_sampler_ = device.create_sampler({.label = "sea chart",
                                            .address_mode_u = AddressMode::Repeat,
                                            .mag_filter = FilterMode::Linear,
                                            .min_filter = FilterMode::Linear});
  w.tiling_ = device.create_sampler({.label = "water tiles",
                                     .address_mode_u = AddressMode::Repeat,
                                     .address_mode_v = AddressMode::Repeat,
                                     .mag_filter = FilterMode::Linear,
                                     .min_filter = FilterMode::Linear,
                                     .mipmap_filter = FilterMode::Linear});
  w.clamped_ = device.create_sampler({.label = "water scene copy",
                                      .mag_filter = FilterMode::Linear,
                                      .min_filter = FilterMode::Linear});

  std::vector<std::uint8_t> waves, caustics;
  if (images == nullptr) {
    waves = water_look::waves(water_look::kSide, kWaveSeed);
    caustics = water_look::cells(water_look::kSide, kCausticCells, kCausticSeed);
  }
  const std::span<const std::uint8_t> wave_bytes = images ? images->waves : waves;
  const std::span<const std::uint8_t> caustic_bytes = images ? images->caustics : caustics;
  w.waves_ = water_look::texture_with_mips(device, queue, "water waves", TextureFormat::Rgba8Unorm,
                                           wave_bytes, 4);
  w.caustics_ = water_look::texture_with_mips(device, queue, "water caustics",
                                              TextureFormat::R8Unorm, caustic_bytes, 1);

  auto built =
      pipelines::water(device, "water", w.layout_, {.sample_count = samples, .motion = motion});
  if (!built) return std::unexpected(std::move(built.error()));
  w.pipelines_ = std::move(*built);

  w.no_chart_ = fallback(device, "no sea chart", TextureFormat::R8Unorm);
  w.no_resident_ = fallback(device, "no resident regions", TextureFormat::R8Uint);
  w.no_copy_ = fallback(device, "no water scene copy", TextureFormat::Rgba16Float);

  const bool multisampled = samples >= 2;
  w.copy_layout_ = device.create_bind_group_layout(
      {.label = "water scene copy",
       .entries = {{0, kBoth, BufferBindingLayout{.type = BufferBindingType::Uniform}},
                   texture_entry(1, TextureSampleType::UnfilterableFloat, multisampled),
                   texture_entry(2, TextureSampleType::Depth, multisampled)}});
  w.copy_uniform_ = device.create_buffer({.label = "water scene copy",
                                          .size = sizeof(CopyUniform),
                                          .usage = BufferUsage::Uniform | BufferUsage::CopyDst});
  auto copy = pipelines::copy(device, pipelines::copy_program(multisampled ? samples : 1),
                              w.copy_layout_, {}, w.copy_block_);
  if (!copy) return std::unexpected(std::move(copy.error()));
  w.copy_pipeline_ = std::move(*copy);
  return w;
}

// ---- The sea ----

void Water::set_space(std::optional<SeaPair> sea) {
  if (sea && !sea->first) sea.reset();
  if (sea) {
    if (auto problem = water::unusable_sea(*sea->first, sea->second, max_texture_side_)) {
      QM_WARN(kWaterTarget, *problem);
      sea.reset();
    }
  }
  if (sea && sea_) {
    const SeaPair& applied = sea_->pair;
    const bool same_chart = applied.first == sea->first || *applied.first == *sea->first;
    if (same_chart && applied.second == sea->second) return;
  }
  // No sea now and none built: only a sea still waiting to be built must go, or it would be
  // built for a space that has none.
  if (!sea && !sea_ && !pending_) return;
  pending_ = std::move(sea);
  sea_.reset();
  ++change_count_;
}

void Water::apply_sea(Device& device, Queue& queue, SeaPair pair) {
  const SeaChart& chart = *pair.first;
  const RegionGrid& grid = pair.second;
  const Texture chart_texture =
      device.create_texture({.label = "sea chart",
                             .size = {std::max(chart.width, 1U), std::max(chart.height, 1U), 1},
                             .format = TextureFormat::R8Unorm,
                             .usage = TextureUsage::TextureBinding | TextureUsage::CopyDst});
  queue.write_texture(
      {.texture = chart_texture},
      std::as_bytes(std::span(chart.bytes)).first(std::size_t{chart.width} * chart.height),
      {.bytes_per_row = chart.width, .rows_per_image = chart.height},
      {chart.width, chart.height, 1});
  const Texture resident =
      device.create_texture({.label = "resident regions",
                             .size = {std::max(grid.columns, 1U), std::max(grid.rows, 1U), 1},
                             .format = TextureFormat::R8Uint,
                             .usage = TextureUsage::TextureBinding | TextureUsage::CopyDst});
  counts_.textures += 2;
  ++counts_.texture_writes;
  sea_ = SeaState{.pair = std::move(pair),
                  .chart = chart_texture.create_view(),
                  .resident_texture = resident,
                  .resident = resident.create_view()};
}

// ---- The scene copy ----

std::optional<std::array<std::uint32_t, 2>> Water::scene_copy_size() const {
  if (!copy_) return std::nullopt;
  return copy_->size;
}

void Water::resize_scene_copy(Device& device, const TextureView& colour, const TextureView& depth,
                              std::array<std::uint32_t, 2> size, std::uint64_t generation) {
  const std::array<std::uint32_t, 2> wanted = water::copy_size(size[0], size[1], copy_block_);
  if (!copy_ || copy_->size != wanted) {
    const Texture texture = device.create_texture(
        {.label = "water scene copy",
         .size = {wanted[0], wanted[1], 1},
         .format = TextureFormat::Rgba16Float,
         .usage = TextureUsage::RenderAttachment | TextureUsage::TextureBinding});
    copy_ = SceneCopy{.texture = texture, .view = texture.create_view(), .size = wanted};
    ++copy_generation_;
    ++counts_.textures;
  }
  if (!copy_group_ || copy_group_generation_ != generation) {
    copy_group_ = device.create_bind_group(
        {.label = "water scene copy",
         .layout = copy_layout_,
         .entries = {{0, BufferBinding{copy_uniform_}}, {1, colour}, {2, depth}}});
    copy_group_generation_ = generation;
    ++counts_.copy_groups;
  }
}

// ---- Preparation ----

void Water::make_water_group(Device& device, const scene::Stores& stores) {
  water_group_ = device.create_bind_group(
      {.label = "water",
       .layout = layout_,
       .entries = {{0, BufferBinding{uniform_}},
                   {1, BufferBinding{stores.buffer(scene::StoreKind::WaterVertices)}},
                   {2, BufferBinding{stores.buffer(scene::StoreKind::Origins)}},
                   {3, sea_ ? sea_->chart : no_chart_},
                   {4, chart_sampler_},
                   {5, sea_ ? sea_->resident : no_resident_},
                   {6, copy_ ? copy_->view : no_copy_},
                   {7, waves_},
                   {8, caustics_},
                   {9, tiling_},
                   {10, clamped_}}});
  ++counts_.water_groups;
}

void Water::prepare(Device& device, Queue& queue, const scene::Stores& stores, WaterSheets& sheets,
                    const WaterView& view, const lighting::DaySample& day) {
  if (pending_) {
    SeaPair pair = std::move(*pending_);
    pending_.reset();
    apply_sea(device, queue, std::move(pair));
    sheets.changed = true;
  }
  if (sea_ && sheets.changed) {
    sheets.changed = false;
    const RegionGrid& grid = sea_->pair.second;
    // A grid without cells has nothing to mark; its texture stays the one zero texel.
    if (grid.columns > 0 && grid.rows > 0) {
      const std::vector<std::uint8_t> map =
          water::resident_map(sheets.sheets, grid.columns, grid.rows);
      queue.write_texture({.texture = sea_->resident_texture}, std::as_bytes(std::span(map)),
                          {.bytes_per_row = grid.columns, .rows_per_image = grid.rows},
                          {grid.columns, grid.rows, 1});
      ++counts_.texture_writes;
    }
  }
  const GroupKey key{stores.growths(), change_count_, copy_generation_};
  if (!water_group_ || key != water_key_) {
    make_water_group(device, stores);
    water_key_ = key;
  }

  std::optional<SeaFields> fields;
  if (sea_) {
    fields = SeaFields{.sea_level = sea_->pair.first->sea_level,
                       .tiles_per_sample = sea_->pair.first->tiles_per_sample,
                       .grid = sea_->pair.second};
  }
  const WaterUniform uniform = water::pack_water(view, day, fields, trace_);
  queue.write_buffer(uniform_, 0, std::as_bytes(std::span(&uniform, 1)));
  open_sea_ = uniform.ring[2] > 0;
  const CopyUniform copy = water::pack_copy(view, copy_block_);
  queue.write_buffer(copy_uniform_, 0, std::as_bytes(std::span(&copy, 1)));
}

// ---- Recording ----

bool Water::visible(const WaterSheets& sheets) const {
  if (open_sea_) return true;
  return std::ranges::any_of(sheets.sheets, [](const auto& entry) {
    const RegionSheet& s = entry.second;
    return s.sea_first < s.sea_end || s.authored_first < s.authored_end;
  });
}

bool Water::record_scene_copy(CommandEncoder& encoder, const PassTimestampWrites* writes) const {
  if (!copy_ || !copy_group_) return false;
  RenderPassEncoder pass = encoder.begin_render_pass(
      {.label = "water scene copy",
       .color_attachments = {RenderPassColorAttachment{.view = copy_->view,
                                                       .load_op = LoadOp::Clear,
                                                       .store_op = StoreOp::Store,
                                                       .clear_value = {0, 0, 0, 1}}},
       .timestamp_writes = writes ? std::optional(*writes) : std::nullopt});
  pass.set_pipeline(copy_pipeline_);
  pass.set_bind_group(0, copy_group_);
  pass.draw(3, 1, 0, 0);
  pass.end();
  return true;
}

std::uint64_t Water::record(RenderPassEncoder& pass, const scene::Stores& stores,
                            const WaterSheets& sheets) const {
  if (!water_group_) return 0;
  pass.set_bind_group(0, water_group_);
  pass.set_index_buffer(stores.buffer(scene::StoreKind::WaterIndices), IndexFormat::Uint32);
  std::uint64_t draws = 0;
  if (open_sea_) {
    pass.set_pipeline(pipelines_.open_sea);
    pass.draw(6, 1, 0, 0);
    ++draws;
  }
  auto draw_runs = [&](const RenderPipeline& pipeline, auto first_of, auto end_of) {
    bool set = false;
    for (const auto& [id, sheet] : sheets.sheets) {
      const std::uint32_t first = first_of(sheet);
      const std::uint32_t end = end_of(sheet);
      if (first >= end) continue;
      if (!set) {
        pass.set_pipeline(pipeline);
        set = true;
      }
      pass.draw_indexed(end - first, 1, first, 0, 0);
      ++draws;
    }
  };
  draw_runs(
      pipelines_.sea, [](const RegionSheet& s) { return s.sea_first; },
      [](const RegionSheet& s) { return s.sea_end; });
  draw_runs(
      pipelines_.authored, [](const RegionSheet& s) { return s.authored_first; },
      [](const RegionSheet& s) { return s.authored_end; });
  return draws;
}

}  // namespace qm_render::lights
