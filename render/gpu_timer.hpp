#pragma once
// GPU time of the timed passes without the CPU ever waiting for the GPU: each timed frame
// writes its pass timestamps into one slot of a ring of 16, and a slot's results are read a
// few frames later, once the GPU has finished it and its readback buffer is mapped.
//
// Per frame, on the render thread: poll the device, `collect`; `begin_frame`; per pass
// `pass_writes` and the pass recorded with those timestamp writes; after the last pass
// `resolve` into the frame's encoder; submit; `read_back`.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "render/timings.hpp"

namespace qm_render {

enum class TimerSlotState : std::uint8_t {
  Free = 0,
  Recording = 1,
  Done = 2,
  Resolved = 3,
  Mapped = 4,
  Failed = 5,
};

// Shared between the timer and the GPU callbacks that change it, so that a callback which
// runs after its frame (or after the timer is gone) still writes to live memory.
using SlotStateRef = std::shared_ptr<std::atomic<TimerSlotState>>;

struct TimerSlot {
  std::vector<Pass> passes;  // in timestamp order; empty while free
  qm_gpu::Buffer buffer;     // "frame timestamps readback"
  SlotStateRef state;
  std::uint64_t frame = 0;
};

// A timed frame's claim on the timer, held by the frame driver for one frame.
struct FrameTiming {
  std::vector<Pass> passes;
  std::uint32_t slot = 0;
};

// The slot's submitted-work-done callback: marks the slot Done and drops its share.
void gpu_work_done_slot(SlotStateRef state);

class GpuTimer {
 public:
  static constexpr std::uint32_t kSlots = 16;
  static constexpr std::uint32_t kQueriesPerSlot = 40;  // begin and end of 20 passes
  static constexpr std::uint32_t kMaxPasses = kQueriesPerSlot / 2;
  static constexpr std::uint64_t kReadbackBytes = kQueriesPerSlot * 8;
  // 320 bytes rounded up to the 256-byte alignment resolve offsets need.
  static constexpr std::uint64_t kResolveStride = 512;
  static constexpr std::uint64_t kResolveBytes = kResolveStride * kSlots;

  // None when the device has no timestamp queries (the caller logs that).
  static std::optional<GpuTimer> create(const qm_gpu::Device& device, const qm_gpu::Queue& queue);

  // Takes the slot at `next` for this frame; none while that slot is still busy.
  std::optional<FrameTiming> begin_frame(std::uint64_t frame);
  // The (begin, end) query indices of the frame's next timed pass; none after 20 passes.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> pass_writes(FrameTiming& timing,
                                                                     Pass pass);
  // The query set the timestamp writes go to.
  const qm_gpu::QuerySet& query_set() const { return query_set_; }
  // Records the resolve and copy of every slot the GPU has finished into the frame's encoder.
  void resolve(qm_gpu::CommandEncoder& encoder);
  // After the frame's submission: maps the slots resolved in it, and hands the frame's slot
  // over to the GPU (or frees it when the frame timed nothing).
  void read_back(const qm_gpu::Queue& queue, std::optional<FrameTiming> timing);
  // Reads every mapped slot and frees it; results in slot-index order.
  std::vector<FrameGpuTimes> collect();

  // Slots whose mapped contents were examined, and those whose timestamps were unusable.
  std::uint64_t read() const { return read_; }
  std::uint64_t rejected() const { return rejected_; }
  std::uint32_t next() const { return next_; }
  double period_ns() const { return period_ns_; }
  TimerSlotState slot_state(std::uint32_t slot) const { return slots_[slot].state->load(); }

 private:
  GpuTimer() = default;

  std::array<TimerSlot, kSlots> slots_{};
  std::vector<std::uint32_t> pending_;  // resolved in the frame being recorded
  qm_gpu::QuerySet query_set_;
  qm_gpu::Buffer resolve_buffer_;
  double period_ns_ = 1.0;
  std::uint64_t read_ = 0;
  std::uint64_t rejected_ = 0;
  std::uint32_t next_ = 0;
};

}  // namespace qm_render
