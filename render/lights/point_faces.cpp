/*
 * Records one point-shadow cube face's depth pass and keeps the per-layer face bind groups and the
 * frame's face lists. `face_group` and `face_attachment` both find a face at index slot × 6 +
 * face, so bind group i and atlas layer i always belong to the same face. `ensure_bind_groups`
 * rebuilds the groups only when the growth count it is given changes. `prepare` replaces the lists
 * and writes their draws to the store, which must happen before any face that reads them is
 * recorded.
 */
#include "render/lights/point_faces.hpp"

#include <utility>

#include "base/assert.hpp"

namespace qm_render::lights {

FaceRecording record_point_shadow_face(qm_gpu::CommandEncoder& encoder, const FaceScene& scene,
                                       const qm_gpu::BindGroup& face,
                                       const qm_gpu::RenderPassDepthStencilAttachment& depth,
                                       std::span<const scene::cull::FaceDraw> draws) {
  qm_gpu::RenderPassEncoder pass = encoder.begin_render_pass(
      {.label = "point shadow face", .color_attachments = {}, .depth_stencil_attachment = depth});
  pass.set_bind_group(0, face);
  pass.set_bind_group(1, scene.textures);
  pass.set_index_buffer(scene.indices, qm_gpu::IndexFormat::Uint32);
  FaceRecording out;
  // Starts empty, so the first drawable batch always sets a pipeline. Batches 3, 3, 5, 3 give
  // three pipeline changes.
  std::optional<std::uint32_t> bound;  // the batch whose pipeline is set
  const auto& batches = scene.list.batches();
  const auto& casters = scene.pipelines.shadow_casters;
  for (const scene::cull::FaceDraw& draw : draws) {
    if (draw.batch >= batches.size()) continue;
    if (bound != draw.batch) {
      const scene::DrawBatch& batch = batches[draw.batch];
      // The key is the batch's pipeline class and its double-sided flag. On a miss the draw is
      // skipped and `bound` is left alone, so the next draw of that batch looks it up again.
      const auto found = casters.find({batch.pipeline_class, batch.double_sided != 0});
      if (found == casters.end()) continue;
      pass.set_pipeline(found->second);
      bound = draw.batch;
      ++out.pipeline_changes;
    }
    pass.draw_indexed(draw.args.index_count, draw.args.instance_count, draw.args.first_index,
                      draw.args.base_vertex, draw.args.first_instance);
    ++out.draws;
  }
  pass.end();
  return out;
}

qm_gpu::RenderPassDepthStencilAttachment face_attachment(const LightsGpu& lights, FaceAtlas atlas,
                                                         std::uint32_t slot, std::uint32_t face,
                                                         qm_gpu::LoadOp load) {
  const auto layers = atlas == FaceAtlas::Static ? lights.static_layers() : lights.point_layers();
  // Slot 2, face 3 is layer 15.
  const std::size_t layer = std::size_t{slot} * point::kFacesPerSlot + face;
  QM_ASSERT(face < point::kFacesPerSlot && layer < layers.size(),
            "face {} of slot {} is past the {} atlas layers", face, slot, layers.size());
  // Depth is reversed (1 at 0.25 m, 0 at the far plane), so clearing to 0 leaves every texel at
  // the far plane.
  return {.view = layers[layer],
          .depth_load_op = load,
          .depth_store_op = qm_gpu::StoreOp::Store,
          .depth_clear_value = 0.0F};
}

bool PointFaces::ensure_bind_groups(const LightsGpu& lights, std::uint64_t growths,
                                    const MakeBindGroup& make) {
  // `built_at_` is empty before the first build, so the first call always builds.
  if (built_at_ == growths) return false;
  groups_.clear();
  const std::uint32_t faces = lights.slots() * point::kFacesPerSlot;
  groups_.reserve(faces);
  for (std::uint32_t i = 0; i < faces; ++i)
    groups_.push_back(make(lights.face_frames(), kFaceFrameBytes * i, kFaceFrameBytes,
                           scene::StoreKind::PointShadowDraws));
  built_at_ = growths;
  ++builds_;
  return true;
}

const qm_gpu::BindGroup* PointFaces::face_group(std::uint32_t slot, std::uint32_t face) const {
  const std::size_t i = std::size_t{slot} * point::kFacesPerSlot + face;
  return face < point::kFacesPerSlot && i < groups_.size() ? &groups_[i] : nullptr;
}

void PointFaces::prepare(const point::ShadowPlan& plan, std::uint32_t face_texels, float lod_pixels,
                         const point::FaceCasters& casters, scene::StoreSink& stores) {
  lists_ = point::face_lists(plan, face_texels, lod_pixels, casters);
  // A refusal leaves the faces empty; the stores log it once.
  (void)point::write_face_draws(stores, lists_);
}

}  // namespace qm_render::lights
