/*
 * Runs a ring of timestamp slots through the states Free, Recording, Done, Resolved, Mapped and
 * back to Free, or through Failed to Free, with GPU callbacks setting Done, Mapped and Failed
 * through each slot's shared atomic. `begin_frame` claims the next slot and `pass_writes` hands
 * out query index pairs inside it. `read_back` passes the slot to the queue's work-done callback,
 * and `resolve` copies finished slots into their readback buffers. The following `read_back` maps
 * those buffers, and `collect` decodes mapped slots and frees them. A slot's pass list stays in
 * place until `collect` has handed it to `read_slots`.
 */
#include "render/gpu_timer.hpp"

#include "base/bytes.hpp"

namespace qm_render {

// Storing Done makes the slot eligible for the next `resolve`; the callback's own share of the
// pointer keeps the atomic alive even when the timer is gone.
void gpu_work_done_slot(SlotStateRef state) { state->store(TimerSlotState::Done); }

std::optional<GpuTimer> GpuTimer::create(const qm_gpu::Device& device, const qm_gpu::Queue& queue) {
  // Without timestamp queries there is nothing to time, so no timer is made.
  if (!device.features().contains(qm_gpu::Feature::TimestampQuery)) return std::nullopt;
  // Creation calls are const on the handle's object; the handle itself is shared.
  qm_gpu::Device d = device;
  GpuTimer timer;
  // One query set serves every slot: 16 × 40 = 640 queries, and slot s owns indices 40s to 40s +
  // 39.
  timer.query_set_ = d.create_query_set({.label = "frame timestamps",
                                         .type = qm_gpu::QueryType::Timestamp,
                                         .count = kSlots * kQueriesPerSlot});
  // One 512-byte stride per slot, so slot s resolves at byte 512s.
  timer.resolve_buffer_ =
      d.create_buffer({.label = "frame timestamps resolve",
                       .size = kResolveBytes,
                       .usage = qm_gpu::BufferUsage::QueryResolve | qm_gpu::BufferUsage::CopySrc});
  for (TimerSlot& slot : timer.slots_) {
    slot.buffer =
        d.create_buffer({.label = "frame timestamps readback",
                         .size = kReadbackBytes,
                         .usage = qm_gpu::BufferUsage::MapRead | qm_gpu::BufferUsage::CopyDst});
    // Each slot gets its own atomic, starting Free, so callbacks for different slots never share
    // state.
    slot.state = std::make_shared<std::atomic<TimerSlotState>>(TimerSlotState::Free);
  }
  // Nanoseconds per tick, passed to `read_slots` to turn tick differences into times.
  timer.period_ns_ = static_cast<double>(queue.timestamp_period_ns());
  return timer;
}

std::optional<FrameTiming> GpuTimer::begin_frame(std::uint64_t frame) {
  const std::uint32_t s = next_;
  TimerSlot& slot = slots_[s];
  // A busy slot leaves the frame untimed, and `next_` does not move, so the same slot is tried
  // again next frame.
  if (slot.state->load() != TimerSlotState::Free) return std::nullopt;
  slot.state->store(TimerSlotState::Recording);
  slot.frame = frame;
  // Wraps around the ring, e.g. slot 15 is followed by slot 0.
  next_ = (s + 1) % kSlots;
  FrameTiming timing{.passes = {}, .slot = s};
  timing.passes.reserve(kMaxPasses);
  return timing;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> GpuTimer::pass_writes(FrameTiming& timing,
                                                                             Pass pass) {
  if (timing.passes.size() >= kMaxPasses) return std::nullopt;
  const auto n = static_cast<std::uint32_t>(timing.passes.size());
  timing.passes.push_back(pass);
  // Each pass takes two consecutive queries, e.g. slot 2 and its third pass (n = 2) give 80 + 4 =
  // 84 and 85.
  const std::uint32_t base = kQueriesPerSlot * timing.slot + 2 * n;
  return std::pair{base, base + 1};
}

void GpuTimer::resolve(qm_gpu::CommandEncoder& encoder) {
  for (std::uint32_t s = 0; s < kSlots; ++s) {
    TimerSlot& slot = slots_[s];
    if (slot.state->load() != TimerSlotState::Done) continue;
    // Only the 2 × passes queries the frame wrote are resolved and copied; the rest of the slot's
    // range is left alone.
    const auto queries = static_cast<std::uint32_t>(2 * slot.passes.size());
    // 512s is a multiple of 256, as resolve offsets need.
    const std::uint64_t offset = kResolveStride * s;
    encoder.resolve_query_set(query_set_, kQueriesPerSlot * s, queries, resolve_buffer_, offset);
    encoder.copy_buffer_to_buffer(resolve_buffer_, offset, slot.buffer, 0,
                                  std::uint64_t{queries} * 8);
    slot.state->store(TimerSlotState::Resolved);
    // Remembered so that `read_back` maps the buffer only after the encoder holding this copy is
    // submitted.
    pending_.push_back(s);
  }
}

void GpuTimer::read_back(const qm_gpu::Queue& queue, std::optional<FrameTiming> timing) {
  for (const std::uint32_t s : pending_) {
    TimerSlot& slot = slots_[s];
    slot.buffer.map_async(
        qm_gpu::MapMode::Read, 0, kReadbackBytes, [state = slot.state](qm_gpu::MapStatus status) {
          // `collect` handles both results: Mapped slots are read, Failed slots are freed.
          state->store(status == qm_gpu::MapStatus::Success ? TimerSlotState::Mapped
                                                            : TimerSlotState::Failed);
        });
  }
  pending_.clear();
  if (!timing) return;
  TimerSlot& slot = slots_[timing->slot];
  // A frame with no timed pass has nothing to resolve, so its slot is freed right away.
  if (timing->passes.empty()) {
    slot.state->store(TimerSlotState::Free);
    return;
  }
  // The passes stay on the slot until `collect` has read them.
  slot.passes = std::move(timing->passes);
  // The queue's handle is shared; registering a callback does not change what it refers to.
  qm_gpu::Queue q = queue;
  q.on_submitted_work_done(
      [state = slot.state]() mutable { gpu_work_done_slot(std::move(state)); });
}

std::vector<FrameGpuTimes> GpuTimer::collect() {
  // Tick storage is indexed by collected count, not slot index, and the spans in `copied` point
  // into it, so it must outlive the `read_slots` call.
  std::array<std::array<std::uint64_t, kQueriesPerSlot>, kSlots> ticks{};
  std::array<CopiedSlot, kSlots> copied{};
  std::array<std::uint32_t, kSlots> taken{};
  std::size_t count = 0;
  for (std::uint32_t s = 0; s < kSlots; ++s) {
    TimerSlot& slot = slots_[s];
    const TimerSlotState state = slot.state->load();
    // A failed map is dropped: its passes are cleared and the slot is freed, with no result.
    if (state == TimerSlotState::Failed) {
      slot.passes.clear();
      slot.state->store(TimerSlotState::Free);
      continue;
    }
    if (state != TimerSlotState::Mapped) continue;
    const std::span<const std::byte> view = slot.buffer.mapped_range(0, kReadbackBytes);
    // A short mapped range is unmapped and freed without reading any ticks.
    if (view.size() < kReadbackBytes) {
      slot.buffer.unmap();
      slot.passes.clear();
      slot.state->store(TimerSlotState::Free);
      continue;
    }
    // Clamps to the 20 pass pairs a slot can hold.
    const std::size_t n = std::min<std::size_t>(slot.passes.size(), kMaxPasses);
    for (std::size_t i = 0; i < 2 * n; ++i) {
      // Each tick is 8 little-endian bytes, begin then end per pass, e.g. pass 1's end is at byte
      // 24.
      ticks[count][i] = qm::load_le<std::uint64_t>(view.data() + 8 * i);
    }
    // Safe to unmap here because the ticks were copied into the local array.
    slot.buffer.unmap();
    copied[count] = {.frame = slot.frame,
                     .passes = slot.passes,
                     .ticks = std::span<const std::uint64_t>(ticks[count].data(), 2 * n)};
    taken[count] = s;
    ++count;
  }
  std::vector<FrameGpuTimes> results =
      read_slots(std::span(copied.data(), count), period_ns_, read_, rejected_);
  // The pass lists were read through `copied`; only now may the slots be reused.
  for (std::size_t i = 0; i < count; ++i) {
    slots_[taken[i]].passes.clear();
    slots_[taken[i]].state->store(TimerSlotState::Free);
  }
  return results;
}

}  // namespace qm_render
