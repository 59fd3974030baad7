#pragma once
// The GPU cull: one object per set of views culled into one store set. The scene's main cull
// has one view, the camera, and writes `IndirectArgs`, `Draws` and `CullCounts`; the sun
// shadows' cascade and caster culls have four views each and write the shadow stores. Each
// record runs the "cull" program's `count`, `offsets` and `scatter` and copies the view's 44
// counters into a ring of four readback buffers, read a few frames later.
//
// Per frame: `write_params` for each view to record, `record` (in the encoder whose passes then
// draw from its outputs), submit, `request_maps`; after a later device poll, `read_all`.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "render/pipelines.hpp"
#include "render/scene/cull_cpu.hpp"
#include "render/scene/stores.hpp"
#include "render/seams/scene.hpp"
#include "render/shaders.hpp"

namespace qm_render::scene {

// One view's ring of four counts readbacks: each record copies the view's counts into the next
// slot when it is free; after a submission the copied slots are mapped, and a read takes the
// newest counts that arrived and frees every slot read.
class CullReadback {
 public:
  explicit CullReadback(qm_gpu::Device& device);

  // Copies the 44 counters at `offset` of `counts` into the next slot and moves on; a busy slot
  // drops this copy and keeps the index.
  void copy(qm_gpu::CommandEncoder& encoder, const qm_gpu::Buffer& counts, std::uint64_t offset);
  // After the submission: asks for the copied slots to be mapped. Never waits.
  void request_maps();
  // The newest counts that arrived, and frees the slots read.
  CullReading read();
  // One reading per view, in view order.
  static std::vector<CullReading> read_all(std::span<CullReadback> views);

  ReadbackState slot_state(std::size_t slot) const;
  std::uint32_t next_slot() const { return next_; }

 private:
  struct Slot {
    qm_gpu::Buffer buffer;
    // Set by the map callback; shared with it so that the slot may go first.
    std::shared_ptr<std::atomic<ReadbackState>> state;
  };
  std::array<Slot, 4> ring_;
  std::uint32_t next_ = 0;
};

class Cull {
 public:
  // `views` views writing the main (`shadow` false) or the shadow store set. `dispatch_width`
  // caps the workgroups of a dispatch's x (0: the device's limit); a test lowers it to reach
  // the two-dimensional dispatch with few candidates.
  static std::expected<Cull, shaders::ShaderError> create(qm_gpu::Device device, bool shadow,
                                                          std::size_t views,
                                                          std::uint32_t dispatch_width = 0);

  // The view's parameters for every later record of it.
  void write_params(qm_gpu::Queue& queue, std::size_t view, const CullParams& params);
  // Records the view's cull with its last parameters; a view never written records nothing.
  // `clear_args` zeroes the view's args first (whole runs are drawn without a count).
  void record(qm_gpu::Device& device, qm_gpu::CommandEncoder& encoder, const Stores& stores,
              std::size_t view, bool clear_args, const qm_gpu::PassTimestampWrites* writes);
  // After the submission: asks for the counts copied by it to be mapped. Never waits.
  void request_maps();
  // The newest counts that arrived for the view, and frees the slots read.
  CullReading read(std::size_t view);
  std::vector<CullReading> read_all();
  std::span<CullReadback> readbacks() { return readbacks_; }

  // The views as the frame writes them: "cull params" buffer and the last parameters.
  std::span<CullView> views() { return views_; }
  const qm_gpu::BindGroupLayout& layout() const { return layout_; }
  bool shadow() const { return shadow_; }
  // A slot's state, for tests.
  ReadbackState slot_state(std::size_t view, std::size_t slot) const;
  std::uint32_t next_slot(std::size_t view) const;

 private:
  struct ViewState {
    std::optional<std::uint64_t> growths;  // the stores' growth count at the last bind
    qm_gpu::BindGroup bind_group;
  };

  Cull() = default;
  void check_view(std::size_t view) const;

  qm_gpu::BindGroupLayout layout_;
  pipelines::CullPipelines pipelines_;
  bool shadow_ = false;
  std::uint32_t dispatch_width_ = 65535;
  std::vector<CullView> views_;
  std::vector<ViewState> state_;
  std::vector<CullReadback> readbacks_;  // index for index with the views
};

}  // namespace qm_render::scene
