#include "render/bloom.hpp"

#include <algorithm>

#include "render/pipelines.hpp"

namespace qm_render {

using namespace qm_gpu;

std::vector<Extent2> Bloom::level_sizes(Extent2 render, std::uint32_t limit) {
  std::vector<Extent2> sizes;
  // Stops at the first level below 4 before shifting further, so no limit (32 or more
  // included) ever shifts a 32-bit size by 32 or more: by k = 31 every side is below 4.
  for (std::uint32_t k = 1; k <= limit; ++k) {
    const Extent2 level{render.width >> k, render.height >> k};
    if (std::min(level.width, level.height) < 4) break;
    sizes.push_back(level);
  }
  return sizes;
}

std::expected<Bloom, shaders::ShaderError> Bloom::create(Device& device, std::uint32_t bloom_levels,
                                                         const shaders::ShaderTables& tables) {
  Bloom b;
  b.level_limit_ = bloom_levels;
  const ShaderStages fragment = ShaderStage::Fragment;
  b.layout_ = device.create_bind_group_layout(
      {.label = "bloom",
       .entries = {{0, fragment, TextureBindingLayout{}}, {1, fragment, SamplerBindingLayout{}}}});
  b.sampler_ = device.create_sampler({.label = "bloom",
                                      .mag_filter = FilterMode::Linear,
                                      .min_filter = FilterMode::Linear,
                                      .mipmap_filter = FilterMode::Nearest,
                                      .lod_min_clamp = 0.0f,
                                      .lod_max_clamp = 32.0f});
  auto built = pipelines::bloom(device, "bloom", b.layout_, tables);
  if (!built) return std::unexpected(std::move(built.error()));
  b.first_downsample_ = built->first_downsample;
  b.downsample_ = built->downsample;
  b.upsample_ = built->upsample;
  return b;
}

std::optional<TextureView> Bloom::resize(Device& device, Extent2 render,
                                         std::span<const TextureView> sources,
                                         std::uint64_t generation) {
  if (!levels_.empty() && made_for_size_ == render && made_for_generation_ == generation)
    return levels_.front().view;
  const std::vector<Extent2> sizes = level_sizes(render, level_limit_);
  levels_.clear();
  source_groups_.clear();
  level_groups_.clear();
  made_for_size_.reset();
  if (sizes.empty()) return std::nullopt;
  auto group = [&](const TextureView& view) {
    return device.create_bind_group(
        {.label = "bloom", .layout = layout_, .entries = {{0, view}, {1, sampler_}}});
  };
  for (const Extent2& size : sizes) {
    Texture t = device.create_texture(
        {.label = "bloom level",
         .size = {size.width, size.height, 1},
         .format = TextureFormat::Rgba16Float,
         .usage = TextureUsage::TextureBinding | TextureUsage::RenderAttachment});
    levels_.push_back({t, t.create_view({.label = "bloom level"})});
  }
  for (const TextureView& source : sources) source_groups_.push_back(group(source));
  for (const Texture2& level : levels_) level_groups_.push_back(group(level.view));
  made_for_size_ = render;
  made_for_generation_ = generation;
  return levels_.front().view;
}

void Bloom::record(CommandEncoder& encoder, std::uint32_t source_index,
                   const TimestampWrites& timestamps) const {
  const auto n = static_cast<std::uint32_t>(levels_.size());
  if (n == 0) return;
  const std::uint32_t passes = 2 * n - 1;
  std::uint32_t pass_number = 0;
  auto pass = [&](const RenderPipeline& pipeline, const BindGroup& group, std::uint32_t target,
                  bool clear) {
    TimestampWrites writes;
    if (timestamps) {
      writes = PassTimestampWrites{.query_set = timestamps->query_set};
      if (pass_number == 0)
        writes->beginning_of_pass_write_index = timestamps->beginning_of_pass_write_index;
      if (pass_number == passes - 1)
        writes->end_of_pass_write_index = timestamps->end_of_pass_write_index;
      if (!writes->beginning_of_pass_write_index && !writes->end_of_pass_write_index)
        writes.reset();
    }
    ++pass_number;
    RenderPassEncoder p =
        encoder.begin_render_pass({.label = "bloom",
                                   .color_attachments = {RenderPassColorAttachment{
                                       .view = levels_[target].view,
                                       .load_op = clear ? LoadOp::Clear : LoadOp::Load,
                                       .store_op = StoreOp::Store,
                                       .clear_value = {0.0, 0.0, 0.0, 1.0}}},
                                   .timestamp_writes = writes});
    p.set_pipeline(pipeline);
    p.set_bind_group(0, group);
    p.draw(3);
    p.end();
  };
  pass(first_downsample_, source_groups_.at(source_index), 0, true);
  for (std::uint32_t j = 0; j + 1 < n; ++j) pass(downsample_, level_groups_[j], j + 1, true);
  // Each upsample adds onto what the downsample left in the level above it.
  for (std::uint32_t k = n - 1; k >= 1; --k) pass(upsample_, level_groups_[k], k - 1, false);
}

}  // namespace qm_render
