#pragma once
// Point-shadow faces on the GPU: the face bind groups (one "scene" bind group per atlas layer,
// its frame the layer's window of "point shadow frames", its visible draws the point-shadow
// draws store), the frame's face lists with their draws written to that store, and the
// recording of one face's depth pass. The scene owns one `PointFaces`; the lists themselves
// are made on the CPU (render/lights/point_faces_cpu.*). Render thread only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "render/lights/night_lights.hpp"
#include "render/lights/point_faces_cpu.hpp"
#include "render/pipelines.hpp"
#include "render/scene/cull_cpu.hpp"
#include "render/scene/draws.hpp"
#include "render/scene/store_kinds.hpp"

namespace qm_render::lights {

// What a face pass draws with, all of it the scene's.
struct FaceScene {
  const scene::DrawList& list;                 // the batches the draws name
  const pipelines::ScenePipelines& pipelines;  // looked up in `shadow_casters`
  const qm_gpu::BindGroup& textures;           // group 1
  const qm_gpu::Buffer& indices;               // the shared index store
};

// One recorded face: the draws issued and the pipelines set for them.
struct FaceRecording {
  std::uint32_t draws = 0;
  std::uint32_t pipeline_changes = 0;

  bool operator==(const FaceRecording&) const = default;
};

// One "point shadow face" render pass into `depth` (no colour, no timestamps): group 0 the
// face's bind group, group 1 the textures, the index store as 32-bit indices, then each draw
// with its batch's shadow-caster pipeline. A draw whose batch has none (or names no batch) is
// skipped; the pipeline is set only when the batch differs from the last one set.
FaceRecording record_point_shadow_face(qm_gpu::CommandEncoder& encoder, const FaceScene& scene,
                                       const qm_gpu::BindGroup& face,
                                       const qm_gpu::RenderPassDepthStencilAttachment& depth,
                                       std::span<const scene::cull::FaceDraw> draws);

// Which atlas a face is drawn into.
enum class FaceAtlas : std::uint8_t { Static, Live };

// The single-layer view of layer 6 × slot + face of the atlas, stored; cleared to 0 or loaded.
qm_gpu::RenderPassDepthStencilAttachment face_attachment(const LightsGpu& lights, FaceAtlas atlas,
                                                         std::uint32_t slot, std::uint32_t face,
                                                         qm_gpu::LoadOp load);

class PointFaces {
 public:
  // The scene's "scene" bind group over a frame window (buffer, offset, size) with the visible
  // draws from the store given.
  using MakeBindGroup = std::function<qm_gpu::BindGroup(
      const qm_gpu::Buffer& frame, std::uint64_t offset, std::uint64_t size, scene::StoreKind)>;

  // Builds the face bind groups when the stores' buffers were replaced since the last build
  // (`growths` is `Stores::growths`) or none were built; 6 × the lights' slots of them, face
  // i over the 512-byte window at 512 × i. Gives whether it built them.
  bool ensure_bind_groups(const LightsGpu& lights, std::uint64_t growths,
                          const MakeBindGroup& make);
  std::span<const qm_gpu::BindGroup> bind_groups() const { return groups_; }
  // The bind group of a slot's face, or none past the slots built.
  const qm_gpu::BindGroup* face_group(std::uint32_t slot, std::uint32_t face) const;
  // How many times the bind groups were built.
  std::uint64_t builds() const { return builds_; }

  // The frame's face lists from the plan of `NightLights::collect_lights`, replacing the last
  // frame's, their draws written to the point-shadow draws store.
  void prepare(const point::ShadowPlan& plan, std::uint32_t face_texels, float lod_pixels,
               const point::FaceCasters& casters, scene::StoreSink& stores);
  const point::FaceLists& lists() const { return lists_; }
  // The numbers of static redraws, refreshes and moving redraws left by `prepare`.
  std::array<std::size_t, 3> lengths() const { return lists_.lengths(); }

 private:
  std::vector<qm_gpu::BindGroup> groups_;
  std::optional<std::uint64_t> built_at_;  // the stores' growths at the last build
  std::uint64_t builds_ = 0;
  point::FaceLists lists_;
};

}  // namespace qm_render::lights
