#include "render/scene/cull.hpp"

#include <algorithm>
#include <cstring>

#include "base/assert.hpp"
#include "render/pipelines.hpp"

namespace qm_render::scene {
namespace {

constexpr std::uint64_t kCountsBytes = sizeof(CountsBlock);

// The stores a cull writes: args, visible draws, counts.
struct StoreSet {
  StoreKind args, draws, counts;
};
StoreSet store_set(bool shadow) {
  return shadow ? StoreSet{StoreKind::ShadowIndirectArgs, StoreKind::ShadowDraws,
                           StoreKind::ShadowCullCounts}
                : StoreSet{StoreKind::IndirectArgs, StoreKind::Draws, StoreKind::CullCounts};
}

qm_gpu::BindGroupLayout make_cull_layout(qm_gpu::Device& device) {
  using namespace qm_gpu;
  std::vector<BindGroupLayoutEntry> entries;
  for (std::uint32_t b = 0; b < 12; ++b) {
    const BufferBindingType type = b == 0   ? BufferBindingType::Uniform
                                   : b <= 6 ? BufferBindingType::ReadOnlyStorage
                                            : BufferBindingType::Storage;
    entries.push_back({.binding = b,
                       .visibility = ShaderStage::Compute,
                       .type = BufferBindingLayout{.type = type}});
  }
  return device.create_bind_group_layout({.label = "cull", .entries = std::move(entries)});
}

}  // namespace

std::expected<Cull, shaders::ShaderError> Cull::create(qm_gpu::Device device, bool shadow,
                                                       std::size_t views,
                                                       std::uint32_t dispatch_width) {
  Cull cull;
  cull.layout_ = make_cull_layout(device);
  auto pipelines = pipelines::cull(device, "cull", cull.layout_);
  if (!pipelines) return std::unexpected(std::move(pipelines.error()));
  cull.pipelines_ = std::move(*pipelines);
  cull.shadow_ = shadow;
  const std::uint32_t limit = device.limits().max_compute_workgroups_per_dimension;
  cull.dispatch_width_ = dispatch_width == 0 ? limit : std::min(dispatch_width, limit);
  for (std::size_t v = 0; v < views; ++v) {
    cull.views_.push_back(
        CullView{.uniform = device.create_buffer(
                     {.label = "cull params",
                      .size = sizeof(CullParams),
                      .usage = qm_gpu::BufferUsage::Uniform | qm_gpu::BufferUsage::CopyDst})});
    cull.state_.emplace_back();
    cull.readbacks_.emplace_back(device);
  }
  return cull;
}

void Cull::check_view(std::size_t view) const {
  QM_ASSERT(view < views_.size(), "cull view {} is past the {} views", view, views_.size());
}

void Cull::write_params(qm_gpu::Queue& queue, std::size_t view, const CullParams& params) {
  check_view(view);
  queue.write_buffer(views_[view].uniform, 0, std::as_bytes(std::span(&params, 1)));
  views_[view].last = params;
}

void Cull::record(qm_gpu::Device& device, qm_gpu::CommandEncoder& encoder, const Stores& stores,
                  std::size_t view, bool clear_args, const qm_gpu::PassTimestampWrites* writes) {
  check_view(view);
  if (!views_[view].last) return;
  const CullParams& p = *views_[view].last;
  ViewState& state = state_[view];
  const StoreSet set = store_set(shadow_);

  if (!state.growths || *state.growths != stores.growths()) {
    const std::array<qm_gpu::Buffer, 11> buffers = {stores.buffer(StoreKind::CullCandidates),
                                                    stores.buffer(StoreKind::Instances),
                                                    stores.buffer(StoreKind::Meshes),
                                                    stores.buffer(StoreKind::DrawRanges),
                                                    stores.buffer(StoreKind::Origins),
                                                    stores.buffer(StoreKind::DrawKeys),
                                                    stores.buffer(set.args),
                                                    stores.buffer(set.draws),
                                                    stores.buffer(set.counts),
                                                    stores.buffer(StoreKind::CullKeyTally),
                                                    stores.buffer(StoreKind::CullPlacements)};
    std::vector<qm_gpu::BindGroupEntry> entries = {
        {.binding = 0, .resource = qm_gpu::BufferBinding{views_[view].uniform}}};
    for (std::uint32_t b = 0; b < buffers.size(); ++b)
      entries.push_back({.binding = b + 1, .resource = qm_gpu::BufferBinding{buffers[b]}});
    state.bind_group = device.create_bind_group(
        {.label = "cull", .layout = layout_, .entries = std::move(entries)});
    state.growths = stores.growths();
  }

  encoder.clear_buffer(stores.buffer(set.counts), std::uint64_t{p.counts_base} * 4, kCountsBytes);
  if (clear_args && p.draw_slots != 0)
    encoder.clear_buffer(stores.buffer(set.args), std::uint64_t{p.output_base} * 20,
                         std::uint64_t{p.draw_slots} * 20);
  if (p.key_count != 0)
    encoder.clear_buffer(stores.buffer(StoreKind::CullKeyTally), 0, std::uint64_t{p.key_count} * 4);

  qm_gpu::ComputePassEncoder pass = encoder.begin_compute_pass(
      {.label = "cull",
       .timestamp_writes = writes != nullptr ? std::optional(*writes)
                                             : std::optional<qm_gpu::PassTimestampWrites>()});
  if (p.candidate_count > p.candidate_base) {
    const std::uint32_t groups = (p.candidate_count - p.candidate_base + 63) / 64;
    const std::uint32_t x = std::min(groups, dispatch_width_);
    const std::uint32_t y = (groups + x - 1) / x;
    pass.set_bind_group(0, state.bind_group);
    pass.set_pipeline(pipelines_.count);
    pass.dispatch_workgroups(x, y, 1);
    pass.set_pipeline(pipelines_.offsets);
    pass.dispatch_workgroups(1, 1, 1);
    pass.set_pipeline(pipelines_.scatter);
    pass.dispatch_workgroups(x, y, 1);
  }
  pass.end();

  readbacks_[view].copy(encoder, stores.buffer(set.counts), std::uint64_t{p.counts_base} * 4);
}

void Cull::request_maps() {
  for (CullReadback& readback : readbacks_) readback.request_maps();
}

CullReading Cull::read(std::size_t view) {
  check_view(view);
  return readbacks_[view].read();
}

std::vector<CullReading> Cull::read_all() { return CullReadback::read_all(readbacks_); }

ReadbackState Cull::slot_state(std::size_t view, std::size_t slot) const {
  check_view(view);
  return readbacks_[view].slot_state(slot);
}

std::uint32_t Cull::next_slot(std::size_t view) const {
  check_view(view);
  return readbacks_[view].next_slot();
}

// ---------------------------------------------------------------------------------------------
// Counts readbacks

CullReadback::CullReadback(qm_gpu::Device& device) {
  for (Slot& slot : ring_) {
    slot.buffer = device.create_buffer(
        {.label = "cull counts readback",
         .size = kCountsBytes,
         .usage = qm_gpu::BufferUsage::MapRead | qm_gpu::BufferUsage::CopyDst});
    slot.state = std::make_shared<std::atomic<ReadbackState>>(ReadbackState::Free);
  }
}

void CullReadback::copy(qm_gpu::CommandEncoder& encoder, const qm_gpu::Buffer& counts,
                        std::uint64_t offset) {
  Slot& slot = ring_[next_];
  if (slot.state->load() != ReadbackState::Free) return;
  encoder.copy_buffer_to_buffer(counts, offset, slot.buffer, 0, kCountsBytes);
  slot.state->store(ReadbackState::Copied);
  next_ = (next_ + 1) % 4;
}

void CullReadback::request_maps() {
  for (Slot& slot : ring_) {
    if (slot.state->load() != ReadbackState::Copied) continue;
    slot.state->store(ReadbackState::Mapping);
    slot.buffer.map_async(qm_gpu::MapMode::Read, 0, kCountsBytes,
                          [flag = slot.state](qm_gpu::MapStatus status) {
                            flag->store(after_map(status == qm_gpu::MapStatus::Success));
                          });
  }
}

CullReading CullReadback::read() {
  CullReading reading;
  // Oldest first: a later slot's counts overwrite an earlier one's.
  for (std::uint32_t k = 0; k < 4; ++k) {
    Slot& slot = ring_[(next_ + k) % 4];
    switch (read_action(slot.state->load())) {
      case SlotRead::Leave: break;
      case SlotRead::Free: slot.state->store(ReadbackState::Free); break;
      case SlotRead::Take: {
        const std::span<std::byte> bytes = slot.buffer.mapped_range(0, kCountsBytes);
        if (!bytes.empty()) {
          QM_ASSERT(bytes.size() == kCountsBytes &&
                        reinterpret_cast<std::uintptr_t>(bytes.data()) % 4 == 0,
                    "a counts readback of {} bytes", bytes.size());
          std::memcpy(reading.counts.data(), bytes.data(), kCountsBytes);
          reading.got = 1;
        }
        slot.buffer.unmap();
        slot.state->store(ReadbackState::Free);
        break;
      }
    }
  }
  return reading;
}

std::vector<CullReading> CullReadback::read_all(std::span<CullReadback> views) {
  std::vector<CullReading> out;
  out.reserve(views.size());
  for (CullReadback& view : views) out.push_back(view.read());
  return out;
}

ReadbackState CullReadback::slot_state(std::size_t slot) const {
  return ring_[slot % 4].state->load();
}

}  // namespace qm_render::scene
