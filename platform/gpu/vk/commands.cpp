// Command encoders, render passes and compute passes.
//
// Sections: checks shared by commands (states, usages, ranges, bind groups); encoder commands
// (copies, clears, queries, finish); Render pass; Compute pass.
//
// A failed check reports a validation error, skips the command and marks the encoder invalid,
// so that its command buffer cannot be submitted: nothing out of range ever reaches the
// device.

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "platform/gpu/vk/internal.hpp"
#include "platform/gpu/vk/texel_copy.hpp"

namespace qm_gpu {
namespace detail {

// A recording still held here was never submitted, so its command buffer is not pending.
EncoderImpl::~EncoderImpl() {
  // Bindings are counted before the recording goes back to `core`; `finish` makes the same call
  // before it hands the recording to a command buffer and empties `rec`.
  count_bindings();
  if (core) rec.recycle(*core);
}

// Recycles the recording that `finish` moved out of the encoder, when the buffer has a core.
CommandBufferImpl::~CommandBufferImpl() {
  if (core) rec.recycle(*core);
}

// ---- checks shared by commands

namespace {

using State = EncoderImpl::State;

// Reports `message` for the encoder's command `op` and invalidates the encoder.
void reject(EncoderImpl& e, std::string_view op, const std::string& message) {
  // The encoder is invalidated before the device is locked, so it stays unsubmittable even when
  // the device is gone and nothing can be reported.
  e.valid = false;
  if (auto d = lock(e))
    d->validation(fmt::format("{}: {}: {}", op, name_of("encoder", e.label), message));
}

// `in_state` for an encoder that is not plainly in the wanted state.
[[gnu::noinline]] bool check_state(EncoderImpl& e, std::string_view op, State wanted) {
  // An encoder whose `begin_recording` failed is still Open without a command buffer. A finished
  // encoder has none either, because `finish` moves `rec` out, so it falls through to the
  // "finished" message instead.
  if (e.rec.cb == VK_NULL_HANDLE && e.state != State::Finished) {
    reject(e, op, "the encoder has no command buffer");
    return false;
  }
  if (e.state == wanted) return true;
  // The message names the state the encoder is in, not the one wanted: calling `draw` while the
  // encoder is Open reports "no pass is open".
  const char* what = e.state == State::Finished      ? "the encoder is finished"
                     : e.state == State::RenderPass  ? "a render pass is open"
                     : e.state == State::ComputePass ? "a compute pass is open"
                                                     : "no pass is open";
  reject(e, op, what);
  return false;
}

// Whether the encoder is in state `wanted` with a command buffer; rejects the command if not.
// Checked by every command, so the common case is inline.
inline bool in_state(EncoderImpl& e, std::string_view op, State wanted) {
  // Both conditions hold on every accepted command; only a rejection pays for the out-of-line call
  // and its message.
  if (e.state == wanted && e.rec.cb != VK_NULL_HANDLE) [[likely]]
    return true;
  return check_state(e, op, wanted);
}

std::string buffer_name(const BufferImpl& b) { return name_of("buffer", b.label); }

// Whether `buffer` can be used by a command: valid, with `usage`. Whether it is destroyed is
// checked once, when the recording is submitted (as WebGPU does), not at every binding.
bool usable(EncoderImpl& e, std::string_view op, const Buffer& buffer, BufferUsage usage,
            const char* usage_name) {
  // A null handle and an invalid buffer get the same message.
  if (!buffer || !buffer.impl()->valid) {
    reject(e, op, "the buffer is invalid");
    return false;
  }
  const BufferImpl& b = *buffer.impl();
  if (!b.usage.contains(usage)) {
    reject(e, op, fmt::format("{} lacks the {} usage", buffer_name(b), usage_name));
    return false;
  }
  // The buffer is registered with the recording only after every check passed, so a rejected
  // command leaves nothing behind.
  e.rec.use(buffer.impl());
  return true;
}

bool usable(EncoderImpl& e, std::string_view op, const Texture& texture, TextureUsage usage,
            const char* usage_name) {
  if (!texture || !texture.impl()->valid) {
    reject(e, op, "the texture is invalid");
    return false;
  }
  const TextureImpl& t = *texture.impl();
  // Unlike buffers, a texture is checked for destruction at each use here.
  if (t.destroyed) {
    reject(e, op, fmt::format("{} is destroyed", name_of("texture", t.label)));
    return false;
  }
  if (!t.usage.contains(usage)) {
    reject(e, op, fmt::format("{} lacks the {} usage", name_of("texture", t.label), usage_name));
    return false;
  }
  e.rec.use(texture.impl());
  return true;
}

// Whether bytes [offset, offset + size) lie inside a buffer of `total` bytes.
bool inside(std::uint64_t offset, std::uint64_t size, std::uint64_t total) {
  // Written without `offset + size`, which can wrap. With offset 8, size 2^64 - 5 and total 16,
  // the sum wraps to 3 and would pass a naive check. Here 8 <= 16 holds but size <= 8 fails, so
  // the range is rejected.
  return offset <= total && size <= total - offset;
}

bool check_range(EncoderImpl& e, std::string_view op, const BufferImpl& b, std::uint64_t offset,
                 std::uint64_t size) {
  if (inside(offset, size, b.size)) return true;
  reject(e, op,
         fmt::format("bytes {}..{} lie outside the {} bytes of {}", offset, offset + size, b.size,
                     buffer_name(b)));
  return false;
}

bool check_timestamps(EncoderImpl& e, std::string_view op,
                      const std::optional<PassTimestampWrites>& tw) {
  // A pass without timestamp writes needs neither the feature nor a query set.
  if (!tw) return true;
  if (!e.features.contains(Feature::TimestampQuery)) {
    reject(e, op, "timestamp writes need the timestamp-query feature");
    return false;
  }
  if (!tw->query_set || !tw->query_set.impl()->valid) {
    reject(e, op, "the timestamp query set is invalid");
    return false;
  }
  const std::uint32_t count = tw->query_set.impl()->count;
  // Each index that is present must be below the set's query count: with 4 queries, index 4 is
  // rejected.
  for (auto index : {tw->beginning_of_pass_write_index, tw->end_of_pass_write_index}) {
    if (index && *index >= count) {
      reject(e, op,
             fmt::format("timestamp index {} is beyond the {} queries of the set", *index, count));
      return false;
    }
  }
  // Equality is tested only when a start index exists. Two absent indices are equal optionals and
  // must not be taken for a clash.
  if (tw->beginning_of_pass_write_index &&
      tw->beginning_of_pass_write_index == tw->end_of_pass_write_index) {
    reject(e, op, "the pass writes its start and end timestamps to one query");
    return false;
  }
  // The set is registered with the recording only after all its checks passed.
  e.rec.keep_once(tw->query_set.impl());
  return true;
}

// Resets the pass's timestamp queries and writes the start one; keeps the end one for `end`.
void begin_timestamps(EncoderImpl& e, const std::optional<PassTimestampWrites>& tw) {
  if (!tw) return;
  VkQueryPool pool = tw->query_set.impl()->pool;
  // Each query is reset on its own, because the start and end indices need not be adjacent. A
  // query must be reset in the command buffer before it is written.
  for (auto index : {tw->beginning_of_pass_write_index, tw->end_of_pass_write_index}) {
    if (index) vkCmdResetQueryPool(e.rec.cb, pool, *index, 1);
  }
  if (tw->beginning_of_pass_write_index) {
    vkCmdWriteTimestamp2(e.rec.cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, pool,
                         *tw->beginning_of_pass_write_index);
  }
  if (tw->end_of_pass_write_index) {
    // The end query is only remembered here. `end_timestamps` writes it once the pass's work is
    // recorded.
    e.end_query_set = tw->query_set.impl();
    e.end_query = tw->end_of_pass_write_index;
  }
}

void end_timestamps(EncoderImpl& e) {
  // Writes only when `begin_timestamps` stored an end query. Both fields are then cleared, so a
  // later pass without timestamps writes nothing.
  if (e.end_query_set && e.end_query) {
    vkCmdWriteTimestamp2(e.rec.cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, e.end_query_set->pool,
                         *e.end_query);
  }
  e.end_query_set = nullptr;
  e.end_query.reset();
}

void reset_pass_state(EncoderImpl& e) {
  // Runs when a pass begins and when it ends. Per-pass bindings, caches and attachment formats
  // never carry over from one pass to the next. The dynamic offsets are dropped separately, by
  // `drop_offsets`.
  e.render_pipeline = nullptr;
  e.compute_pipeline = nullptr;
  e.groups.clear();
  e.dirty_groups = 0;
  e.bound_layout = nullptr;
  e.layout_groups = 0;
  e.groups_complete = false;
  e.vertex_checked = nullptr;
  e.vertex_buffers.clear();
  e.index_buffer.reset();
  e.pass_colors.clear();
  e.pass_depth = TextureFormat::Undefined;
  e.pass_depth_read_only = false;
  e.pass_samples = 1;
  // A zero width marks a render pass whose attachments failed or that is not open. `open_pass` and
  // `end` test it.
  e.pass_width = e.pass_height = 0;
}

bool set_group(EncoderImpl& e, std::string_view op, std::uint32_t index, const BindGroup& group,
               std::span<const std::uint32_t> offsets) {
  // The group the pass already has at `index`, with the same offsets: it passed its checks when
  // it was set, the recording keeps it for the submission's checks, and nothing is bound
  // again. Passes that draw range after range set every group each time.
  if (group && index < e.groups.size() && e.groups[index] == group.impl().get() &&
      std::ranges::equal(e.group_offsets[index], offsets)) {
    // A valid group can only sit in `groups` at an index that passed the limit check below.
    // Skipping that check here loses nothing.
    return true;
  }
  if (index >= e.limits.max_bind_groups) {
    reject(e, op,
           fmt::format("index {} is beyond max_bind_groups {}", index, e.limits.max_bind_groups));
    return false;
  }
  // A null handle and an invalid group get the same message.
  if (!group || !group.impl()->valid) {
    reject(e, op, "the bind group is invalid");
    return false;
  }
  const BindGroupImpl& g = *group.impl();
  // One offset per dynamic binding, taken in the order of `g.dynamics`.
  if (offsets.size() != g.dynamic_count) {
    reject(
        e, op,
        fmt::format("{} dynamic offsets for {} dynamic bindings", offsets.size(), g.dynamic_count));
    return false;
  }
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    const auto& dyn = g.dynamics[i];
    // The alignment depends on the binding's kind. With a storage alignment of 256, an offset of
    // 128 is rejected.
    const std::uint32_t align = dyn.uniform ? e.limits.min_uniform_buffer_offset_alignment
                                            : e.limits.min_storage_buffer_offset_alignment;
    if (offsets[i] % align != 0) {
      reject(e, op,
             fmt::format("dynamic offset {} of binding {} is not a multiple of {}", offsets[i],
                         dyn.binding, align));
      return false;
    }
    // The binding's own offset plus the dynamic one must leave room for its size. For example,
    // offset 0, dynamic offset 256 and size 64 in a 300-byte buffer cover 256..320 and are
    // rejected.
    if (!inside(dyn.offset + offsets[i], dyn.size, dyn.buffer_size)) {
      reject(e, op,
             fmt::format(
                 "binding {} at dynamic offset {} covers bytes {}..{}, outside the buffer's {}",
                 dyn.binding, offsets[i], dyn.offset + offsets[i],
                 dyn.offset + offsets[i] + dyn.size, dyn.buffer_size));
      return false;
    }
  }
  // Both vectors grow together, so a slot's group and its offsets share an index.
  if (e.groups.size() <= index) {
    e.groups.resize(index + 1);
    e.group_offsets.resize(index + 1);
  }
  e.groups[index] = group.impl().get();
  std::vector<std::uint32_t>& kept_offsets = e.group_offsets[index];
  // Groups without dynamic bindings leave both vectors empty, so the common case skips the
  // assignment.
  if (!offsets.empty() || !kept_offsets.empty())
    kept_offsets.assign(offsets.begin(), offsets.end());
  // The dirty bit tells `bind_groups` to check and bind this slot again at the next draw or
  // dispatch.
  e.dirty_groups |= 1u << index;
  // The group keeps its buffers and views alive; the submission checks and dates them through
  // it, so that binding a group touches none of them.
  if (!e.rec.kept(*group.impl())) e.rec.groups.push_back(group.impl());
  return true;
}

// Whether `group` serves the slot of a pipeline layout that wants `wanted`. Each layout has a
// set layout of its own: the group's set tells its layout without the group's cold parts.
bool matches(const BindGroupImpl& group, const BindGroupLayoutImpl& wanted) {
  // The handles are compared first. Equal keys of the groups' layout objects also count as a
  // match, but reaching them goes through `group.layout`.
  return group.descriptors.layout == wanted.layout || group.layout->key == wanted.key;
}

// Returns false so that callers can write `return reject_match(...)`.
bool reject_match(EncoderImpl& e, std::string_view op, std::size_t index) {
  reject(e, op, fmt::format("bind group {} does not match the pipeline's layout for it", index));
  return false;
}

// Binds the groups the pipeline layout needs, after checking they are all set and match.
// Only groups set since they were bound for this layout are checked and bound again; whether
// every slot has a group is checked until it once holds.
bool bind_groups(EncoderImpl& e, std::string_view op, const PipelineLayoutImpl& layout,
                 VkPipelineBindPoint point) {
  // A layout not bound before makes every slot dirty and the presence check due again. Its
  // used-slot mask is rebuilt: groups {A, none, C} give `layout_groups` 0b101.
  if (e.bound_layout != &layout) {
    e.dirty_groups = ~0u;
    e.bound_layout = &layout;
    e.groups_complete = false;
    e.layout_groups = 0;
    for (std::size_t i = 0; i < layout.groups.size(); ++i) {
      if (layout.groups[i]) e.layout_groups |= 1u << i;
    }
  }
  // Only slots the layout uses count. Dirty bits of other slots are kept for a later layout.
  const std::uint32_t dirty = e.dirty_groups & e.layout_groups;
  // Nothing set since the last bind and every slot known present: this is the common draw.
  if (dirty == 0 && e.groups_complete) [[likely]]
    return true;
  if (!e.groups_complete) {
    // In index order, each slot's presence before its match, as the messages promise.
    for (std::size_t i = 0; i < layout.groups.size(); ++i) {
      if (!layout.groups[i]) continue;  // an empty slot takes no group
      // For example, a layout using slot 2 while only groups 0 and 1 are set gives "bind group 2
      // is not set".
      if (i >= e.groups.size() || !e.groups[i]) {
        reject(e, op, fmt::format("bind group {} is not set", i));
        return false;
      }
      // A clean slot already matched this layout when it was last bound.
      if (!(dirty & (1u << i))) continue;
      if (!matches(*e.groups[i], *layout.groups[i])) return reject_match(e, op, i);
    }
    // From now on only dirty slots are checked, until the layout or the pass changes.
    e.groups_complete = true;
  } else {
    // Visits the set bits from the lowest; `rest &= rest - 1` clears the bit just visited. A mask
    // of 0b1010 visits slots 1 and then 3.
    for (std::uint32_t rest = dirty; rest != 0; rest &= rest - 1) {
      const auto i = static_cast<std::size_t>(std::countr_zero(rest));
      if (!matches(*e.groups[i], *layout.groups[i])) return reject_match(e, op, i);
    }
  }
  // Each dirty slot is bound on its own, with the dynamic offsets kept by `set_group`.
  for (std::uint32_t rest = dirty; rest != 0; rest &= rest - 1) {
    const auto i = static_cast<std::uint32_t>(std::countr_zero(rest));
    const std::vector<std::uint32_t>& offsets = e.group_offsets[i];
    vkCmdBindDescriptorSets(e.rec.cb, point, layout.layout, i, 1, &e.groups[i]->descriptors.set,
                            static_cast<std::uint32_t>(offsets.size()), offsets.data());
    ++e.bindings;
  }
  // Only the bits just bound are cleared.
  e.dirty_groups &= ~dirty;
  return true;
}

}  // namespace

}  // namespace detail

using namespace detail;

namespace {
// Drops the dynamic offsets of every slot. It runs at the end of each pass and at `finish`, next
// to `reset_pass_state`, which clears the groups.
void drop_offsets(EncoderImpl& e) { e.group_offsets.clear(); }
}  // namespace

// ---- encoder commands

CommandEncoder Device::create_command_encoder(const CommandEncoderDescriptor& desc) {
  auto e = std::make_shared<EncoderImpl>();
  // The encoder copies the limits and features, so its checks never reach back to the device. It
  // holds the device only weakly: `reject` locks it to report.
  e->core = impl_->core;
  e->device = impl_->weak_from_this();
  e->label = desc.label;
  e->limits = impl_->limits;
  e->features = impl_->features;
  // An encoder without a command buffer is invalid: its commands are checked and dropped, and
  // its command buffer cannot be submitted.
  e->state = EncoderImpl::State::Open;
  // The state is Open before recording begins, so that a failed start still yields an encoder
  // whose commands are checked and rejected.
  const VkResult r = begin_recording(*impl_->core, e->rec);
  if (r != VK_SUCCESS) {
    impl_->report(kind_of(r), fmt::format("create_command_encoder: {}: {}",
                                          name_of("encoder", desc.label), vk_result_name(r)));
    return CommandEncoder(e);
  }
  // `valid` is set only once the recording has begun.
  e->valid = true;
  return CommandEncoder(e);
}

void CommandEncoder::copy_buffer_to_buffer(const Buffer& src, std::uint64_t src_offset,
                                           const Buffer& dst, std::uint64_t dst_offset,
                                           std::uint64_t size) {
  EncoderImpl& e = *impl_;
  constexpr std::string_view op = "copy_buffer_to_buffer";
  // Every command follows the same order: state, resources, alignment, ranges, then recording. The
  // first failure rejects the command and stops it.
  if (!in_state(e, op, State::Open)) return;
  if (!usable(e, op, src, BufferUsage::CopySrc, "copy-src") ||
      !usable(e, op, dst, BufferUsage::CopyDst, "copy-dst")) {
    return;
  }
  // Offsets and size must each be a multiple of 4: an offset of 6 is rejected.
  if (src_offset % 4 != 0 || dst_offset % 4 != 0 || size % 4 != 0) {
    return reject(e, op,
                  fmt::format("offsets {}, {} and size {} must be multiples of 4", src_offset,
                              dst_offset, size));
  }
  if (!check_range(e, op, *src.impl(), src_offset, size) ||
      !check_range(e, op, *dst.impl(), dst_offset, size))
    return;
  // Overlap applies only within one buffer. For example, src 0, dst 8 and size 16 give 0 < 24 and
  // 8 < 16, so the copy is rejected. A zero size never overlaps.
  if (src == dst && src_offset < dst_offset + size && dst_offset < src_offset + size) {
    return reject(e, op, "source and destination ranges overlap");
  }
  // A zero-sized copy is still checked and its buffers registered, but no command is recorded.
  if (size == 0) return;
  // The barrier orders the copy after the accesses of the commands before it.
  full_barrier(e.rec.cb);
  VkBufferCopy region{.srcOffset = src_offset, .dstOffset = dst_offset, .size = size};
  vkCmdCopyBuffer(e.rec.cb, src.impl()->buffer, dst.impl()->buffer, 1, &region);
}

void CommandEncoder::copy_buffer_to_texture(const TexelCopyBufferInfo& src,
                                            const TexelCopyTextureInfo& dst, const Extent3d& size) {
  EncoderImpl& e = *impl_;
  constexpr std::string_view op = "copy_buffer_to_texture";
  if (!in_state(e, op, State::Open)) return;
  if (!usable(e, op, src.buffer, BufferUsage::CopySrc, "copy-src") ||
      !usable(e, op, dst.texture, TextureUsage::CopyDst, "copy-dst")) {
    return;
  }
  const TextureImpl& t = *dst.texture.impl();
  // Only the destination's format is tested for depth.
  if (format_info(t.format).depth)
    return reject(e, op, "depth textures cannot be copy destinations");
  if (auto err = check_texture_region(t, dst, size)) return reject(e, op, *err);
  if (auto err = check_texel_layout(src.layout, t.format, size, src.buffer.impl()->size, true)) {
    return reject(e, op, *err);
  }
  // An empty extent passes its checks but records nothing.
  if (size.width == 0 || size.height == 0 || size.depth_or_array_layers == 0) return;
  full_barrier(e.rec.cb);
  const VkBufferImageCopy region = image_copy_region(src.layout, t, dst, size);
  // Images are used in the GENERAL layout throughout this file, for copies and attachments alike,
  // so no layout transitions are recorded.
  vkCmdCopyBufferToImage(e.rec.cb, src.buffer.impl()->buffer, t.image, VK_IMAGE_LAYOUT_GENERAL, 1,
                         &region);
}

void CommandEncoder::copy_texture_to_buffer(const TexelCopyTextureInfo& src,
                                            const TexelCopyBufferInfo& dst, const Extent3d& size) {
  EncoderImpl& e = *impl_;
  constexpr std::string_view op = "copy_texture_to_buffer";
  if (!in_state(e, op, State::Open)) return;
  if (!usable(e, op, src.texture, TextureUsage::CopySrc, "copy-src") ||
      !usable(e, op, dst.buffer, BufferUsage::CopyDst, "copy-dst")) {
    return;
  }
  const TextureImpl& t = *src.texture.impl();
  if (auto err = check_texture_region(t, src, size)) return reject(e, op, *err);
  if (auto err = check_texel_layout(dst.layout, t.format, size, dst.buffer.impl()->size, true)) {
    return reject(e, op, *err);
  }
  if (size.width == 0 || size.height == 0 || size.depth_or_array_layers == 0) return;
  full_barrier(e.rec.cb);
  const VkBufferImageCopy region = image_copy_region(dst.layout, t, src, size);
  vkCmdCopyImageToBuffer(e.rec.cb, t.image, VK_IMAGE_LAYOUT_GENERAL, dst.buffer.impl()->buffer, 1,
                         &region);
}

void CommandEncoder::copy_texture_to_texture(const TexelCopyTextureInfo& src,
                                             const TexelCopyTextureInfo& dst,
                                             const Extent3d& size) {
  EncoderImpl& e = *impl_;
  constexpr std::string_view op = "copy_texture_to_texture";
  if (!in_state(e, op, State::Open)) return;
  if (!usable(e, op, src.texture, TextureUsage::CopySrc, "copy-src") ||
      !usable(e, op, dst.texture, TextureUsage::CopyDst, "copy-dst")) {
    return;
  }
  const TextureImpl& s = *src.texture.impl();
  const TextureImpl& t = *dst.texture.impl();
  // Formats are compared without their sRGB variant, so an sRGB texture may be copied to its
  // linear twin.
  if (remove_srgb(s.format) != remove_srgb(t.format)) {
    return reject(
        e, op, fmt::format("formats {} and {} differ", to_string(s.format), to_string(t.format)));
  }
  if (auto err = check_texture_region(s, src, size)) return reject(e, op, *err);
  if (auto err = check_texture_region(t, dst, size)) return reject(e, op, *err);
  const FormatInfo fi = format_info(s.format);
  // With 4x4 blocks, a width of 10 is rejected.
  if (size.width % fi.block_width != 0 || size.height % fi.block_height != 0) {
    return reject(e, op, "the copy size is not a whole number of blocks");
  }
  // In one texture and one mip level, the layer ranges [z, z + depth) must not meet: src z 0, dst
  // z 2 and depth 3 overlap at layer 2.
  if (src.texture == dst.texture && src.mip_level == dst.mip_level &&
      src.origin.z < dst.origin.z + size.depth_or_array_layers &&
      dst.origin.z < src.origin.z + size.depth_or_array_layers) {
    return reject(e, op, "source and destination are the same subresources");
  }
  if (size.width == 0 || size.height == 0 || size.depth_or_array_layers == 0) return;
  full_barrier(e.rec.cb);
  // Both ends must accept the extent: a level smaller than a block is copied at its own size.
  const VkExtent3D src_extent = vulkan_copy_extent(s, src, size);
  const VkExtent3D dst_extent = vulkan_copy_extent(t, dst, size);
  // The layer count goes into the subresources, so the extent's depth stays 1.
  const VkExtent3D copy_extent{std::min(src_extent.width, dst_extent.width),
                               std::min(src_extent.height, dst_extent.height), 1};
  VkImageCopy region{.srcSubresource = {aspect_of(s.format), src.mip_level, src.origin.z,
                                        size.depth_or_array_layers},
                     .srcOffset = {static_cast<std::int32_t>(src.origin.x),
                                   static_cast<std::int32_t>(src.origin.y), 0},
                     .dstSubresource = {aspect_of(t.format), dst.mip_level, dst.origin.z,
                                        size.depth_or_array_layers},
                     .dstOffset = {static_cast<std::int32_t>(dst.origin.x),
                                   static_cast<std::int32_t>(dst.origin.y), 0},
                     .extent = copy_extent};
  vkCmdCopyImage(e.rec.cb, s.image, VK_IMAGE_LAYOUT_GENERAL, t.image, VK_IMAGE_LAYOUT_GENERAL, 1,
                 &region);
}

void CommandEncoder::clear_buffer(const Buffer& buffer, std::uint64_t offset,
                                  std::optional<std::uint64_t> size) {
  EncoderImpl& e = *impl_;
  constexpr std::string_view op = "clear_buffer";
  if (!in_state(e, op, State::Open)) return;
  if (!usable(e, op, buffer, BufferUsage::CopyDst, "copy-dst")) return;
  const BufferImpl& b = *buffer.impl();
  // The offset is checked before the default size is worked out: 100 - 104 would wrap.
  if (offset > b.size)
    return reject(
        e, op,
        fmt::format("offset {} lies beyond the {} bytes of {}", offset, b.size, buffer_name(b)));
  // Without a size, the rest of the buffer is cleared: a 100-byte buffer at offset 8 gives 92
  // bytes.
  const std::uint64_t n = size.value_or(b.size - offset);
  // A 102-byte buffer cleared from 0 without a size gives 102 bytes, which is rejected here.
  if (offset % 4 != 0 || n % 4 != 0) {
    return reject(e, op, fmt::format("offset {} and size {} must be multiples of 4", offset, n));
  }
  if (!check_range(e, op, b, offset, n)) return;
  if (n == 0) return;
  full_barrier(e.rec.cb);
  // The fill value is 0: the range is zeroed.
  vkCmdFillBuffer(e.rec.cb, b.buffer, offset, n, 0);
}

void CommandEncoder::resolve_query_set(const QuerySet& query_set, std::uint32_t first,
                                       std::uint32_t count, const Buffer& destination,
                                       std::uint64_t destination_offset) {
  EncoderImpl& e = *impl_;
  constexpr std::string_view op = "resolve_query_set";
  if (!in_state(e, op, State::Open)) return;
  if (!query_set || !query_set.impl()->valid) return reject(e, op, "the query set is invalid");
  const QuerySetImpl& q = *query_set.impl();
  // Written so that `first + count` is never formed: with 8 queries, first 6 and count 3, 3 > 2
  // rejects the range.
  if (first > q.count || count > q.count - first) {
    return reject(
        e, op,
        fmt::format("queries {}..{} lie outside the {} of the set", first, first + count, q.count));
  }
  if (!usable(e, op, destination, BufferUsage::QueryResolve, "query-resolve")) return;
  // The destination offset must be a multiple of 256: 128 is rejected.
  if (destination_offset % 256 != 0) {
    return reject(
        e, op, fmt::format("destination offset {} is not a multiple of 256", destination_offset));
  }
  // Each query takes 8 bytes. The count is widened first, so `count * 8` cannot overflow 32 bits.
  if (!check_range(e, op, *destination.impl(), destination_offset, std::uint64_t{count} * 8))
    return;
  if (count == 0) return;
  // The set is registered only for a resolve that records something.
  e.rec.keep_once(query_set.impl());
  full_barrier(e.rec.cb);
  // Without the wait flag a query never written leaves its slot as it was instead of
  // stalling the device.
  vkCmdCopyQueryPoolResults(e.rec.cb, q.pool, first, count, destination.impl()->buffer,
                            destination_offset, 8, VK_QUERY_RESULT_64_BIT);
}

CommandBuffer CommandEncoder::finish() {
  EncoderImpl& e = *impl_;
  auto c = std::make_shared<CommandBufferImpl>();
  c->core = e.core;
  c->device = e.device;
  c->label = e.label;
  // After `finish` the recording is gone too, but the state is then Finished: a second `finish`
  // goes on to the "already finished" rejection below.
  if (e.rec.cb == VK_NULL_HANDLE && e.state != State::Finished) {
    // The encoder never had a command buffer; the error was reported when it was made.
    e.state = State::Finished;
    return CommandBuffer(c);
  }
  if (e.state == State::RenderPass || e.state == State::ComputePass) {
    reject(e, "finish", "a pass is still open");
    // Rendering is ended only for a pass that began it, so that the command buffer can still be
    // ended. The encoder is already invalid, so the result cannot be submitted. A compute pass has
    // nothing to end.
    if (e.state == State::RenderPass && e.pass_width != 0) vkCmdEndRendering(e.rec.cb);
  } else if (e.state == State::Finished) {
    reject(e, "finish", "the encoder is already finished");
    return CommandBuffer(c);
  }
  e.state = State::Finished;
  drop_offsets(e);
  e.count_bindings();
  // Mapped reads on the host see what the commands wrote.
  VkMemoryBarrier2 to_host{.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2,
                           .srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                           .srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT,
                           .dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT,
                           .dstAccessMask = VK_ACCESS_2_HOST_READ_BIT};
  VkDependencyInfo dep{.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO,
                       .memoryBarrierCount = 1,
                       .pMemoryBarriers = &to_host};
  vkCmdPipelineBarrier2(e.rec.cb, &dep);
  const VkResult r = vkEndCommandBuffer(e.rec.cb);
  if (r != VK_SUCCESS) {
    e.valid = false;
    if (auto d = lock(e)) {
      d->report(kind_of(r),
                fmt::format("finish: {}: {}", name_of("encoder", e.label), vk_result_name(r)));
    }
  }
  // After the move, the encoder has no command buffer. `in_state` then reports it as finished, and
  // its destructor holds no recording of this buffer.
  c->rec = std::move(e.rec);
  e.rec = {};
  // Any rejection since the encoder was made leaves the command buffer invalid.
  c->valid = e.valid;
  return CommandBuffer(c);
}

// ---- Render pass

RenderPassEncoder CommandEncoder::begin_render_pass(const RenderPassDescriptor& desc) {
  EncoderImpl& e = *impl_;
  constexpr std::string_view op = "begin_render_pass";
  // The pass encoder shares the encoder's state, so its commands check and change the same
  // `EncoderImpl`.
  RenderPassEncoder pass(impl_);
  // In any state but Open the state is left alone. The returned pass's commands then fail their
  // own state check.
  if (!in_state(e, op, State::Open)) return pass;
  // The pass is open even when invalid, so that its commands are checked and skipped.
  e.state = State::RenderPass;
  reset_pass_state(e);
  // `fail` reports the problem and clears `ok`. The loop condition and the `ok &&` tests below
  // then skip the remaining attachments.
  bool ok = true;
  auto fail = [&](std::string message) {
    reject(e, op, message);
    ok = false;
  };
  std::vector<VkRenderingAttachmentInfo> colors;
  std::optional<std::uint32_t> width, height, samples;
  // The first attachment fixes the pass's size and sample count. An 800x600 colour with 4 samples
  // followed by an 800x600 depth with 1 sample fails.
  auto same_size = [&](const TextureViewImpl& v, const char* what) {
    if (!width) {
      width = v.width;
      height = v.height;
      samples = v.texture->samples;
    } else if (*width != v.width || *height != v.height || *samples != v.texture->samples) {
      fail(fmt::format("{} is {}x{} with {} samples, unlike the pass's {}x{} with {}", what,
                       v.width, v.height, v.texture->samples, *width, *height, *samples));
    }
  };
  auto attachment_view = [&](const TextureView& view, const char* what) -> const TextureViewImpl* {
    if (!view || !view.impl()->valid) {
      fail(fmt::format("{} is invalid", what));
      return nullptr;
    }
    const TextureViewImpl& v = *view.impl();
    // `usable` reports its own rejection, so only `ok` is cleared here.
    if (!usable(e, op, Texture(v.texture), TextureUsage::RenderAttachment, "render-attachment")) {
      ok = false;
      return nullptr;
    }
    // An attachment view must cover one mip level and one layer, which matches the pass's
    // `layerCount` of 1.
    if (v.mip_count != 1 || v.layer_count != 1) {
      fail(fmt::format("{} covers {} mip levels and {} layers, not one of each", what, v.mip_count,
                       v.layer_count));
      return nullptr;
    }
    e.rec.keep_once(view.impl());
    return &v;
  };
  // Too many attachments clears `ok`, so the loop below never runs.
  if (desc.color_attachments.size() > e.limits.max_color_attachments) {
    fail(fmt::format("{} colour attachments are too many", desc.color_attachments.size()));
  }
  for (std::size_t i = 0; ok && i < desc.color_attachments.size(); ++i) {
    const auto& ca = desc.color_attachments[i];
    VkRenderingAttachmentInfo info{.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    // An empty slot keeps its index: an Undefined format and an attachment without a view. Later
    // attachments stay at their locations.
    if (!ca) {
      e.pass_colors.push_back(TextureFormat::Undefined);
      colors.push_back(info);
      continue;
    }
    const std::string what = fmt::format("colour attachment {}", i);
    const TextureViewImpl* v = attachment_view(ca->view, what.c_str());
    if (!v) break;
    if (format_info(v->format).depth) {
      fail(fmt::format("{} has the depth format {}", what, to_string(v->format)));
      break;
    }
    same_size(*v, what.c_str());
    e.pass_colors.push_back(v->format);
    info.imageView = v->view;
    info.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    info.loadOp =
        ca->load_op == LoadOp::Clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
    info.storeOp = ca->store_op == StoreOp::Store ? VK_ATTACHMENT_STORE_OP_STORE
                                                  : VK_ATTACHMENT_STORE_OP_DONT_CARE;
    const Color& c = ca->clear_value;
    // R8Uint is the one format here whose clear value is written as integers. Every other colour
    // format takes floats.
    if (v->format == TextureFormat::R8Uint) {
      info.clearValue.color.uint32[0] = static_cast<std::uint32_t>(c.r);
      info.clearValue.color.uint32[1] = static_cast<std::uint32_t>(c.g);
      info.clearValue.color.uint32[2] = static_cast<std::uint32_t>(c.b);
      info.clearValue.color.uint32[3] = static_cast<std::uint32_t>(c.a);
    } else {
      info.clearValue.color = {{static_cast<float>(c.r), static_cast<float>(c.g),
                                static_cast<float>(c.b), static_cast<float>(c.a)}};
    }
    if (ca->resolve_target) {
      const std::string rwhat = fmt::format("resolve target {}", i);
      const TextureViewImpl* r = attachment_view(ca->resolve_target, rwhat.c_str());
      if (!r) break;
      // A resolve needs a multisampled source and a single-sampled target of the same format and
      // size. The samples are averaged.
      if (v->texture->samples == 1) {
        fail(fmt::format("{} resolves a single-sampled attachment", rwhat));
        break;
      }
      if (r->texture->samples != 1 || r->format != v->format || r->width != v->width ||
          r->height != v->height) {
        fail(fmt::format("{} must be single-sampled with the attachment's format and size", rwhat));
        break;
      }
      info.resolveMode = VK_RESOLVE_MODE_AVERAGE_BIT;
      info.resolveImageView = r->view;
      info.resolveImageLayout = VK_IMAGE_LAYOUT_GENERAL;
    }
    colors.push_back(info);
  }
  // The depth attachment info stays zeroed unless a depth attachment is given. It is passed to
  // rendering only then.
  VkRenderingAttachmentInfo depth{.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  if (ok && desc.depth_stencil_attachment) {
    const auto& da = *desc.depth_stencil_attachment;
    if (const TextureViewImpl* v = attachment_view(da.view, "the depth attachment")) {
      if (!format_info(v->format).depth) {
        fail(fmt::format("the depth attachment has the colour format {}", to_string(v->format)));
      } else {
        same_size(*v, "the depth attachment");
        e.pass_depth = v->format;
        e.pass_depth_read_only = da.depth_read_only;
        depth.imageView = v->view;
        depth.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
        // A read-only depth is loaded and never stored. Its load and store ops and its clear value
        // are ignored.
        if (da.depth_read_only) {
          depth.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
          depth.storeOp = VK_ATTACHMENT_STORE_OP_NONE;
        } else {
          depth.loadOp = da.depth_load_op == LoadOp::Clear ? VK_ATTACHMENT_LOAD_OP_CLEAR
                                                           : VK_ATTACHMENT_LOAD_OP_LOAD;
          depth.storeOp = da.depth_store_op == StoreOp::Store ? VK_ATTACHMENT_STORE_OP_STORE
                                                              : VK_ATTACHMENT_STORE_OP_DONT_CARE;
          // An out-of-range clear value fails the pass, so the value written below is never used.
          if (da.depth_clear_value < 0.0f || da.depth_clear_value > 1.0f) {
            fail(fmt::format("depth clear value {} is outside 0..1", da.depth_clear_value));
          }
          depth.clearValue.depthStencil = {da.depth_clear_value, 0};
        }
      }
    }
  }
  // A pass needs at least one attachment: only empty colour slots and no depth leave the size
  // unset.
  if (ok && !width) fail("the pass has no attachment");
  if (ok && !check_timestamps(e, op, desc.timestamp_writes)) ok = false;
  // A failed pass stays in RenderPass state with width 0. `open_pass` then skips its commands and
  // `end` records nothing.
  if (!ok) return pass;

  e.pass_width = *width;
  e.pass_height = *height;
  e.pass_samples = *samples;
  // The barrier comes before the start timestamp, so the time excludes nothing of this pass.
  full_barrier(e.rec.cb);
  begin_timestamps(e, desc.timestamp_writes);
  VkRenderingInfo info{.sType = VK_STRUCTURE_TYPE_RENDERING_INFO,
                       .renderArea = {{0, 0}, {*width, *height}},
                       .layerCount = 1,
                       .colorAttachmentCount = static_cast<std::uint32_t>(colors.size()),
                       .pColorAttachments = colors.data(),
                       .pDepthAttachment = desc.depth_stencil_attachment ? &depth : nullptr};
  vkCmdBeginRendering(e.rec.cb, &info);
  // Clip space as in WebGPU, y up: the viewport is flipped (a negative height).
  VkViewport viewport{0.0f,
                      static_cast<float>(*height),
                      static_cast<float>(*width),
                      -static_cast<float>(*height),
                      0.0f,
                      1.0f};
  vkCmdSetViewport(e.rec.cb, 0, 1, &viewport);
  // The scissor, viewport and blend constant are set at each pass start, so every pass begins from
  // the same defaults whatever the previous one set.
  VkRect2D scissor{{0, 0}, {*width, *height}};
  vkCmdSetScissor(e.rec.cb, 0, 1, &scissor);
  const float blend[4] = {0, 0, 0, 0};
  vkCmdSetBlendConstants(e.rec.cb, blend);
  return pass;
}

RenderPassEncoder::RenderPassEncoder(std::shared_ptr<detail::EncoderImpl> encoder)
    : encoder_(std::move(encoder)) {}

namespace {

// An open render pass whose attachments checked out; commands of a failed pass are skipped.
bool open_pass(EncoderImpl& e, std::string_view op) {
  if (!in_state(e, op, State::RenderPass)) return false;
  // A pass whose attachments failed has width 0: its commands are dropped without another message.
  return e.pass_width != 0;
}

bool ready_to_draw(EncoderImpl& e, std::string_view op) {
  if (!open_pass(e, op)) return false;
  if (!e.render_pipeline) {
    reject(e, op, "no pipeline is set");
    return false;
  }
  // Draws bind groups lazily, against the layout of the pipeline currently set.
  return bind_groups(e, op, *e.render_pipeline->layout, VK_PIPELINE_BIND_POINT_GRAPHICS);
}

// Whether the vertex buffers the pipeline reads hold `count` elements from `first` for the
// given step mode; each slot the pipeline uses must be set.
bool check_vertex_range(EncoderImpl& e, std::string_view op, VertexStepMode step,
                        std::uint64_t first, std::uint64_t count, bool only_presence) {
  // Each slot the pipeline uses must be bound whatever its step mode. Only slots of the given step
  // are range-checked.
  const auto& layouts = e.render_pipeline->vertex_buffers;
  for (std::size_t slot = 0; slot < layouts.size(); ++slot) {
    if (slot >= e.vertex_buffers.size() || !e.vertex_buffers[slot]) {
      reject(e, op, fmt::format("vertex buffer {} is not set", slot));
      return false;
    }
    const auto& l = layouts[slot];
    // There is nothing to measure when only presence is asked, for the other step mode, for a zero
    // count, or for a layout that reads no bytes.
    if (only_presence || l.step != step || count == 0 || l.last_stride == 0) continue;
    // The last element reads only `last_stride` bytes: first 10, count 5, stride 16 and
    // last_stride 12 need 14 * 16 + 12 = 236 bytes. The size compared is the bound range, not the
    // whole buffer.
    const std::uint64_t needed = (first + count - 1) * l.stride + l.last_stride;
    if (needed > e.vertex_buffers[slot]->size) {
      reject(e, op,
             fmt::format("{} {}..{} need {} bytes of vertex buffer {}, which has {}",
                         step == VertexStepMode::Vertex ? "vertices" : "instances", first,
                         first + count, needed, slot, e.vertex_buffers[slot]->size));
      return false;
    }
  }
  return true;
}

// Elements n of a vertex buffer layout that `size` bytes hold: (n - 1) * stride + last_stride
// <= size. A layout that reads nothing holds any number.
std::uint64_t elements_held(const RenderPipelineImpl::VertexBuffer& l, std::uint64_t size) {
  // A zero stride reads the same bytes for every element, so any count fits once they fit. A zero
  // `last_stride` reads nothing.
  if (l.last_stride == 0 || l.stride == 0) return size < l.last_stride ? 0 : UINT64_MAX;
  return size < l.last_stride ? 0 : (size - l.last_stride) / l.stride + 1;
}

// The elements every bound buffer of the pipeline with `step` holds.
std::uint64_t least_held(const EncoderImpl& e, VertexStepMode step) {
  // With no slot of this step the limit stays UINT64_MAX, so no range is refused for that step.
  std::uint64_t least = UINT64_MAX;
  const auto& layouts = e.render_pipeline->vertex_buffers;
  for (std::size_t slot = 0; slot < layouts.size(); ++slot) {
    if (layouts[slot].step == step) {
      least = std::min(least, elements_held(layouts[slot], e.vertex_buffers[slot]->size));
    }
  }
  return least;
}

// Whether every vertex buffer the pipeline reads is set, with the instances they all hold
// worked out, unless known for this pipeline and these bindings already. False when a buffer is
// not set: `check_vertex_range` then tells which. The vertices they hold, which only
// non-indexed draws need, are worked out apart (`vertex_limit`): a division per buffer is a
// large part of a draw's checks.
bool vertex_summary(EncoderImpl& e) {
  const RenderPipelineImpl& p = *e.render_pipeline;
  // The cache is tied to the pipeline. `set_vertex_buffer` and `reset_pass_state` clear
  // `vertex_checked`, and setting another pipeline no longer matches it.
  if (e.vertex_checked == &p) [[likely]]
    return true;
  const auto& layouts = p.vertex_buffers;
  // Fewer bound slots than the pipeline reads means some slot is missing.
  if (layouts.size() > e.vertex_buffers.size()) return false;
  bool per_instance = false;
  for (std::size_t slot = 0; slot < layouts.size(); ++slot) {
    if (!e.vertex_buffers[slot]) return false;
    per_instance |= layouts[slot].step == VertexStepMode::Instance;
  }
  e.instance_limit = per_instance ? least_held(e, VertexStepMode::Instance) : UINT64_MAX;
  e.vertex_checked = &p;
  // The vertex limit is left to be worked out by the first non-indexed draw.
  e.vertex_limit_known = false;
  return true;
}

// The vertices every per-vertex buffer holds; after `vertex_summary` passed.
std::uint64_t vertex_limit(EncoderImpl& e) {
  if (!e.vertex_limit_known) {
    e.vertex_limit = least_held(e, VertexStepMode::Vertex);
    e.vertex_limit_known = true;
  }
  return e.vertex_limit;
}

// Whether every vertex buffer the pipeline reads is set, for draws whose counts lie in GPU
// memory: known once a draw worked the summary out, else checked without working it out, which
// a loop that sets its buffers before each indirect draw would pay for every draw.
bool vertex_buffers_present(EncoderImpl& e, std::string_view op) {
  // A cached summary already proves every slot is bound.
  return e.vertex_checked == e.render_pipeline ||
         check_vertex_range(e, op, VertexStepMode::Vertex, 0, 0, true);
}

// Whether elements [first, first + count) lie within `limit`.
bool within(std::uint64_t limit, std::uint64_t first, std::uint64_t count) {
  // A zero count always fits. The arguments come from 32-bit values, so the sum cannot wrap: limit
  // 15, first 10 and count 5 fit.
  return count == 0 || first + count <= limit;
}

bool check_indirect(EncoderImpl& e, std::string_view op, const Buffer& buffer, std::uint64_t offset,
                    std::uint64_t record_bytes, std::uint64_t count) {
  // The buffer needs the Indirect usage, a 4-aligned offset and room for every record: 3 indexed
  // records at offset 40 need 60 bytes, so at least 100 in the buffer.
  if (!usable(e, op, buffer, BufferUsage::Indirect, "indirect")) return false;
  if (offset % 4 != 0) {
    reject(e, op, fmt::format("indirect offset {} is not a multiple of 4", offset));
    return false;
  }
  return check_range(e, op, *buffer.impl(), offset, record_bytes * count);
}

}  // namespace

void RenderPassEncoder::set_pipeline(const RenderPipeline& pipeline) {
  EncoderImpl& e = *encoder_;
  constexpr std::string_view op = "set_pipeline";
  if (!open_pass(e, op)) return;
  if (!pipeline || !pipeline.impl()->valid) return reject(e, op, "the pipeline is invalid");
  const RenderPipelineImpl& p = *pipeline.impl();
  // The pass's colours without its trailing empty slots, compared in place.
  std::size_t colours = e.pass_colors.size();
  while (colours > 0 && e.pass_colors[colours - 1] == TextureFormat::Undefined) --colours;
  if (!std::equal(p.color_formats.begin(), p.color_formats.end(), e.pass_colors.begin(),
                  e.pass_colors.begin() + static_cast<std::ptrdiff_t>(colours)) ||
      p.depth_format != e.pass_depth || p.samples != e.pass_samples) {
    return reject(e, op,
                  fmt::format("{}'s targets differ from the pass's attachments",
                              name_of("pipeline", p.label)));
  }
  if (e.pass_depth_read_only && p.depth_write) {
    return reject(e, op, "the pipeline writes depth in a pass whose depth is read-only");
  }
  // The pipeline the pass has bound already is not bound again: batch loops set it per batch.
  if (e.render_pipeline == &p) return;
  // A new pipeline changes the layout `bind_groups` compares against. It also no longer matches
  // `vertex_checked`, so both are rechecked at the next draw.
  e.render_pipeline = pipeline.impl().get();
  e.rec.keep_once(pipeline.impl());
  vkCmdBindPipeline(e.rec.cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p.pipeline);
  ++e.bindings;
}

void RenderPassEncoder::set_bind_group(std::uint32_t index, const BindGroup& group,
                                       std::span<const std::uint32_t> dynamic_offsets) {
  EncoderImpl& e = *encoder_;
  // In a failed pass the group is neither checked nor kept.
  if (!open_pass(e, "set_bind_group")) return;
  set_group(e, "set_bind_group", index, group, dynamic_offsets);
}

void RenderPassEncoder::set_vertex_buffer(std::uint32_t slot, const Buffer& buffer,
                                          std::uint64_t offset, std::optional<std::uint64_t> size) {
  EncoderImpl& e = *encoder_;
  constexpr std::string_view op = "set_vertex_buffer";
  if (!open_pass(e, op)) return;
  // The slot is checked before the buffer, so an invalid buffer in a slot beyond the limit is
  // reported as the slot.
  if (slot >= e.limits.max_vertex_buffers) {
    return reject(
        e, op,
        fmt::format("slot {} is beyond max_vertex_buffers {}", slot, e.limits.max_vertex_buffers));
  }
  if (!usable(e, op, buffer, BufferUsage::Vertex, "vertex")) return;
  const BufferImpl& b = *buffer.impl();
  if (offset % 4 != 0)
    return reject(e, op, fmt::format("offset {} is not a multiple of 4", offset));
  // The offset is checked before the default size is worked out, so `b.size - offset` cannot wrap.
  if (offset > b.size)
    return reject(
        e, op,
        fmt::format("offset {} lies beyond the {} bytes of {}", offset, b.size, buffer_name(b)));
  const std::uint64_t n = size.value_or(b.size - offset);
  if (!check_range(e, op, b, offset, n)) return;
  // Slots skipped by a higher slot stay empty and fail the presence check until set.
  if (e.vertex_buffers.size() <= slot) e.vertex_buffers.resize(slot + 1);
  std::optional<EncoderImpl::VertexBinding>& bound = e.vertex_buffers[slot];
  // The range the draws may read changes with `size`; the device's binding only with the
  // buffer or the offset.
  const bool rebind = !bound || bound->buffer != &b || bound->offset != offset;
  // The stored size `n` is what `check_vertex_range` and `elements_held` measure draws against.
  bound = EncoderImpl::VertexBinding{&b, offset, n};
  // The summary is dropped even when nothing is rebound, because the size may have changed.
  e.vertex_checked = nullptr;
  if (!rebind) return;
  const VkDeviceSize vk_offset = offset;
  vkCmdBindVertexBuffers(e.rec.cb, slot, 1, &b.buffer, &vk_offset);
  ++e.bindings;
}

void RenderPassEncoder::set_index_buffer(const Buffer& buffer, IndexFormat format,
                                         std::uint64_t offset, std::optional<std::uint64_t> size) {
  EncoderImpl& e = *encoder_;
  constexpr std::string_view op = "set_index_buffer";
  if (!open_pass(e, op)) return;
  if (!usable(e, op, buffer, BufferUsage::Index, "index")) return;
  const BufferImpl& b = *buffer.impl();
  // The offset must align to the index size: 2 bytes for Uint16, 4 for Uint32.
  const std::uint64_t index_bytes = format == IndexFormat::Uint16 ? 2 : 4;
  if (offset % index_bytes != 0)
    return reject(e, op, fmt::format("offset {} is not a multiple of {}", offset, index_bytes));
  if (offset > b.size)
    return reject(
        e, op,
        fmt::format("offset {} lies beyond the {} bytes of {}", offset, b.size, buffer_name(b)));
  const std::uint64_t n = size.value_or(b.size - offset);
  if (!check_range(e, op, b, offset, n)) return;
  // A format change alone also rebinds, because the device's binding carries the index type.
  const bool rebind = !e.index_buffer || e.index_buffer->buffer != &b ||
                      e.index_buffer->offset != offset || e.index_format != format;
  e.index_buffer = EncoderImpl::VertexBinding{&b, offset, n};
  e.index_format = format;
  if (!rebind) return;
  vkCmdBindIndexBuffer(e.rec.cb, b.buffer, offset,
                       format == IndexFormat::Uint16 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
  ++e.bindings;
}

void RenderPassEncoder::set_viewport(float x, float y, float width, float height, float min_depth,
                                     float max_depth) {
  EncoderImpl& e = *encoder_;
  constexpr std::string_view op = "set_viewport";
  if (!open_pass(e, op)) return;
  // Written negated so that NaN, for which every comparison is false, is rejected too.
  if (!(x >= 0 && y >= 0 && width >= 0 && height >= 0 &&
        x + width <= static_cast<float>(e.pass_width) &&
        y + height <= static_cast<float>(e.pass_height))) {
    return reject(e, op,
                  fmt::format("viewport ({}, {}) {}x{} is not inside the {}x{} attachments", x, y,
                              width, height, e.pass_width, e.pass_height));
  }
  if (!(min_depth >= 0 && max_depth <= 1 && min_depth <= max_depth)) {
    return reject(e, op,
                  fmt::format("depth range {}..{} is not inside 0..1", min_depth, max_depth));
  }
  // The same flip as at the pass start: (0, 0, 800, 600) becomes y 600 and height -600.
  VkViewport v{x, y + height, width, -height, min_depth, max_depth};
  vkCmdSetViewport(e.rec.cb, 0, 1, &v);
}

void RenderPassEncoder::set_scissor_rect(std::uint32_t x, std::uint32_t y, std::uint32_t width,
                                         std::uint32_t height) {
  EncoderImpl& e = *encoder_;
  constexpr std::string_view op = "set_scissor_rect";
  if (!open_pass(e, op)) return;
  // Widened so that the sum cannot wrap: x 2^32 - 1 with width 2 would wrap to 1 in 32 bits.
  if (std::uint64_t{x} + width > e.pass_width || std::uint64_t{y} + height > e.pass_height) {
    return reject(e, op,
                  fmt::format("scissor ({}, {}) {}x{} is not inside the {}x{} attachments", x, y,
                              width, height, e.pass_width, e.pass_height));
  }
  VkRect2D r{{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)}, {width, height}};
  vkCmdSetScissor(e.rec.cb, 0, 1, &r);
}

void RenderPassEncoder::set_blend_constant(const Color& c) {
  EncoderImpl& e = *encoder_;
  if (!open_pass(e, "set_blend_constant")) return;
  // Each component is converted to float for the device.
  const float v[4] = {static_cast<float>(c.r), static_cast<float>(c.g), static_cast<float>(c.b),
                      static_cast<float>(c.a)};
  vkCmdSetBlendConstants(e.rec.cb, v);
}

void RenderPassEncoder::draw(std::uint32_t vertex_count, std::uint32_t instance_count,
                             std::uint32_t first_vertex, std::uint32_t first_instance) {
  EncoderImpl& e = *encoder_;
  constexpr std::string_view op = "draw";
  if (!ready_to_draw(e, op)) return;
  // The cached limits decide most draws. When they fail, `check_vertex_range` checks again slot by
  // slot, and rejects with the slot and byte counts if the range does not fit.
  if (!vertex_summary(e) || !within(vertex_limit(e), first_vertex, vertex_count) ||
      !within(e.instance_limit, first_instance, instance_count)) {
    if (!check_vertex_range(e, op, VertexStepMode::Vertex, first_vertex, vertex_count, false) ||
        !check_vertex_range(e, op, VertexStepMode::Instance, first_instance, instance_count,
                            false)) {
      return;
    }
  }
  vkCmdDraw(e.rec.cb, vertex_count, instance_count, first_vertex, first_instance);
}

void RenderPassEncoder::draw_indexed(std::uint32_t index_count, std::uint32_t instance_count,
                                     std::uint32_t first_index, std::int32_t base_vertex,
                                     std::uint32_t first_instance) {
  EncoderImpl& e = *encoder_;
  constexpr std::string_view op = "draw_indexed";
  if (!ready_to_draw(e, op)) return;
  if (!e.index_buffer) return reject(e, op, "no index buffer is set");
  const std::uint64_t index_bytes = e.index_format == IndexFormat::Uint16 ? 2 : 4;
  // Widened to 64 bits: Uint16, first 10 and count 90 need 200 bytes of the bound range.
  if ((std::uint64_t{first_index} + index_count) * index_bytes > e.index_buffer->size) {
    return reject(
        e, op,
        fmt::format("indices {}..{} lie outside the {} bytes of the index buffer", first_index,
                    std::uint64_t{first_index} + index_count, e.index_buffer->size));
  }
  // Indexed vertices are fetched under robust buffer access; the instance range is known.
  if (!vertex_summary(e) || !within(e.instance_limit, first_instance, instance_count)) {
    // Vertices are checked for presence only, with no range.
    if (!check_vertex_range(e, op, VertexStepMode::Vertex, 0, 0, true) ||
        !check_vertex_range(e, op, VertexStepMode::Instance, first_instance, instance_count,
                            false)) {
      return;
    }
  }
  vkCmdDrawIndexed(e.rec.cb, index_count, instance_count, first_index, base_vertex, first_instance);
}

namespace {

// The sizes of the device's indirect draw records: four 32-bit values, or five for indexed draws.
constexpr std::uint64_t kDrawArgsBytes = 16;
constexpr std::uint64_t kIndexedArgsBytes = 20;

void indirect_draws(EncoderImpl& e, std::string_view op, bool indexed, const Buffer& indirect,
                    std::uint64_t offset, std::uint32_t count) {
  if (!ready_to_draw(e, op)) return;
  if (indexed && !e.index_buffer) return reject(e, op, "no index buffer is set");
  // The counts lie in GPU memory, so only presence can be checked here.
  if (!vertex_buffers_present(e, op)) return;
  const std::uint64_t record = indexed ? kIndexedArgsBytes : kDrawArgsBytes;
  if (!check_indirect(e, op, indirect, offset, record, count)) return;
  // A zero count records nothing.
  if (count == 0) return;
  VkBuffer b = indirect.impl()->buffer;
  // Without multi-draw the records are drawn one call each.
  const bool multi = e.features.contains(Feature::MultiDrawIndirect);
  const std::uint32_t calls = multi ? 1 : count;
  const std::uint32_t per_call = multi ? count : 1;
  // Without multi-draw, 3 indexed records at offset 0 become calls at 0, 20 and 40. With it, one
  // call draws all 3 at stride 20.
  for (std::uint32_t i = 0; i < calls; ++i) {
    const std::uint64_t at = offset + i * record;
    if (indexed) {
      vkCmdDrawIndexedIndirect(e.rec.cb, b, at, per_call, static_cast<std::uint32_t>(record));
    } else {
      vkCmdDrawIndirect(e.rec.cb, b, at, per_call, static_cast<std::uint32_t>(record));
    }
  }
}

void indirect_count_draws(EncoderImpl& e, std::string_view op, bool indexed, const Buffer& indirect,
                          std::uint64_t offset, const Buffer& count_buffer,
                          std::uint64_t count_offset, std::uint32_t max_count) {
  if (!e.features.contains(Feature::IndirectCount)) {
    // Without the feature, the message is given only inside a usable pass. Elsewhere `open_pass`
    // has already rejected, or the pass had failed.
    if (!open_pass(e, op)) return;
    return reject(e, op, "drawing with a count buffer needs the indirect-count feature");
  }
  if (!ready_to_draw(e, op)) return;
  if (indexed && !e.index_buffer) return reject(e, op, "no index buffer is set");
  if (!vertex_buffers_present(e, op)) return;
  const std::uint64_t record = indexed ? kIndexedArgsBytes : kDrawArgsBytes;
  // Room is checked for `max_count` records, the most the device may read.
  if (!check_indirect(e, op, indirect, offset, record, max_count)) return;
  // The count buffer holds one 32-bit count and needs the Indirect usage as well.
  if (!check_indirect(e, op, count_buffer, count_offset, 4, 1)) return;
  // A zero maximum draws nothing.
  if (max_count == 0) return;
  if (indexed) {
    vkCmdDrawIndexedIndirectCount(e.rec.cb, indirect.impl()->buffer, offset,
                                  count_buffer.impl()->buffer, count_offset, max_count,
                                  static_cast<std::uint32_t>(record));
  } else {
    vkCmdDrawIndirectCount(e.rec.cb, indirect.impl()->buffer, offset, count_buffer.impl()->buffer,
                           count_offset, max_count, static_cast<std::uint32_t>(record));
  }
}

}  // namespace

void RenderPassEncoder::draw_indirect(const Buffer& indirect, std::uint64_t offset) {
  // One record: the same path as the multi-draws with a count of 1.
  indirect_draws(*encoder_, "draw_indirect", false, indirect, offset, 1);
}
void RenderPassEncoder::draw_indexed_indirect(const Buffer& indirect, std::uint64_t offset) {
  indirect_draws(*encoder_, "draw_indexed_indirect", true, indirect, offset, 1);
}
void RenderPassEncoder::multi_draw_indirect(const Buffer& indirect, std::uint64_t offset,
                                            std::uint32_t count) {
  indirect_draws(*encoder_, "multi_draw_indirect", false, indirect, offset, count);
}
void RenderPassEncoder::multi_draw_indexed_indirect(const Buffer& indirect, std::uint64_t offset,
                                                    std::uint32_t count) {
  indirect_draws(*encoder_, "multi_draw_indexed_indirect", true, indirect, offset, count);
}
void RenderPassEncoder::multi_draw_indirect_count(const Buffer& indirect, std::uint64_t offset,
                                                  const Buffer& count_buffer,
                                                  std::uint64_t count_offset,
                                                  std::uint32_t max_count) {
  indirect_count_draws(*encoder_, "multi_draw_indirect_count", false, indirect, offset,
                       count_buffer, count_offset, max_count);
}
void RenderPassEncoder::multi_draw_indexed_indirect_count(const Buffer& indirect,
                                                          std::uint64_t offset,
                                                          const Buffer& count_buffer,
                                                          std::uint64_t count_offset,
                                                          std::uint32_t max_count) {
  indirect_count_draws(*encoder_, "multi_draw_indexed_indirect_count", true, indirect, offset,
                       count_buffer, count_offset, max_count);
}

void RenderPassEncoder::end() {
  EncoderImpl& e = *encoder_;
  if (!in_state(e, "end", State::RenderPass)) return;
  // Only a pass that began rendering ends it and writes its end timestamp. A failed pass recorded
  // neither.
  if (e.pass_width != 0) {
    vkCmdEndRendering(e.rec.cb);
    end_timestamps(e);
  }
  // The encoder is Open again and takes no pass state into the next pass.
  reset_pass_state(e);
  drop_offsets(e);
  e.state = State::Open;
}

// ---- Compute pass

ComputePassEncoder CommandEncoder::begin_compute_pass(const ComputePassDescriptor& desc) {
  EncoderImpl& e = *impl_;
  constexpr std::string_view op = "begin_compute_pass";
  ComputePassEncoder pass(impl_);
  if (!in_state(e, op, State::Open)) return pass;
  // The pass opens before its timestamp check, so a failed check leaves an open compute pass on an
  // encoder already invalid.
  e.state = State::ComputePass;
  reset_pass_state(e);
  if (!check_timestamps(e, op, desc.timestamp_writes)) return pass;
  // The start timestamp follows the barrier, as in a render pass.
  full_barrier(e.rec.cb);
  begin_timestamps(e, desc.timestamp_writes);
  return pass;
}

ComputePassEncoder::ComputePassEncoder(std::shared_ptr<detail::EncoderImpl> encoder)
    : encoder_(std::move(encoder)) {}

void ComputePassEncoder::set_pipeline(const ComputePipeline& pipeline) {
  EncoderImpl& e = *encoder_;
  constexpr std::string_view op = "set_pipeline";
  // A compute pipeline has no attachments to compare against, unlike
  // `RenderPassEncoder::set_pipeline`.
  if (!in_state(e, op, State::ComputePass)) return;
  if (!pipeline || !pipeline.impl()->valid) return reject(e, op, "the pipeline is invalid");
  // The pipeline already bound is not bound again.
  if (e.compute_pipeline == pipeline.impl().get()) return;
  e.compute_pipeline = pipeline.impl().get();
  e.rec.keep_once(pipeline.impl());
  vkCmdBindPipeline(e.rec.cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.impl()->pipeline);
  ++e.bindings;
}

void ComputePassEncoder::set_bind_group(std::uint32_t index, const BindGroup& group,
                                        std::span<const std::uint32_t> dynamic_offsets) {
  EncoderImpl& e = *encoder_;
  if (!in_state(e, "set_bind_group", State::ComputePass)) return;
  set_group(e, "set_bind_group", index, group, dynamic_offsets);
}

namespace {
bool ready_to_dispatch(EncoderImpl& e, std::string_view op) {
  if (!in_state(e, op, State::ComputePass)) return false;
  if (!e.compute_pipeline) {
    reject(e, op, "no pipeline is set");
    return false;
  }
  // A failed bind leaves no barrier behind.
  if (!bind_groups(e, op, *e.compute_pipeline->layout, VK_PIPELINE_BIND_POINT_COMPUTE))
    return false;
  // Each dispatch sees the writes of the one before, as in WebGPU.
  full_barrier(e.rec.cb);
  return true;
}
}  // namespace

void ComputePassEncoder::dispatch_workgroups(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  EncoderImpl& e = *encoder_;
  constexpr std::string_view op = "dispatch_workgroups";
  // The limit is checked before the state. The rejection is given only inside a compute pass,
  // since `in_state` reports a wrong state itself. With a limit of 65535, x 70000 is rejected.
  const std::uint32_t max = e.limits.max_compute_workgroups_per_dimension;
  if (x > max || y > max || z > max) {
    if (in_state(e, op, State::ComputePass)) {
      reject(e, op, fmt::format("{}x{}x{} workgroups exceed {} per dimension", x, y, z, max));
    }
    return;
  }
  if (!ready_to_dispatch(e, op)) return;
  // A zero dimension records no dispatch, though the barrier and any bindings are already
  // recorded.
  if (x == 0 || y == 0 || z == 0) return;
  vkCmdDispatch(e.rec.cb, x, y, z);
}

void ComputePassEncoder::dispatch_workgroups_indirect(const Buffer& indirect,
                                                      std::uint64_t offset) {
  EncoderImpl& e = *encoder_;
  constexpr std::string_view op = "dispatch_workgroups_indirect";
  if (!in_state(e, op, State::ComputePass)) return;
  // Three 32-bit workgroup counts, read by the device from `offset`.
  if (!check_indirect(e, op, indirect, offset, 12, 1)) return;
  if (!ready_to_dispatch(e, op)) return;
  vkCmdDispatchIndirect(e.rec.cb, indirect.impl()->buffer, offset);
}

void ComputePassEncoder::end() {
  EncoderImpl& e = *encoder_;
  if (!in_state(e, "end", State::ComputePass)) return;
  // Writes the end timestamp only if `begin_timestamps` stored one, since it tests that itself.
  end_timestamps(e);
  reset_pass_state(e);
  drop_offsets(e);
  e.state = State::Open;
}

}  // namespace qm_gpu
