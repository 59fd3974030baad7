// The scene's point-shadow faces: its per-frame face lists, face bind groups and face pass.
#include "render/scene/gpu_scene.hpp"

namespace qm_render {

void GpuScene::prepare_point_shadows(const lights::point::ShadowPlan& plan) {
  const lights::point::FaceCasters casters{.list = draw_list_,
                                           .instances = instances_.records(),
                                           .origins = origins_.mirror(),
                                           .geometry = geometry_};
  point_faces_.prepare(plan, night_.gpu().face_texels(), config_.lod_pixels, casters, stores_);

  // What the "light shadow" pass draws: every face of a static redraw (cleared, even with
  // nothing in it), the refreshed slots' copies, and the moving redraws' faces that have
  // casters (loaded over the copies).
  const lights::point::FaceLists& lists = point_faces_.lists();
  point_shadow_plan_ = {};
  for (const lights::point::SlotFaces& light : lists.statics) {
    PointShadowRedraw& redraw = point_shadow_plan_.static_redraws.emplace_back();
    redraw.slot = light.slot;
    for (std::size_t f = 0; f < light.faces.size(); ++f) redraw.faces[f] = light.faces[f];
  }
  for (const lights::point::SlotRefresh& refresh : lists.refreshes)
    point_shadow_plan_.static_copies.push_back(refresh.slot);
  for (const lights::point::SlotFaces& light : lists.moving) {
    PointShadowRedraw& redraw = point_shadow_plan_.dynamic_redraws.emplace_back();
    redraw.slot = light.slot;
    for (std::size_t f = 0; f < light.faces.size(); ++f)
      if (!light.faces[f].empty()) redraw.faces[f] = light.faces[f];
  }
  refresh_point_face_groups();
}

bool GpuScene::refresh_point_face_groups() {
  return point_faces_.ensure_bind_groups(
      night_.gpu(), stores_.growths(),
      [this](const qm_gpu::Buffer& frame, std::uint64_t offset, std::uint64_t size,
             scene::StoreKind draws) {
        return bind_group(device_, layout_,
                          UniformWindow{.buffer = frame, .offset = offset, .size = size}, draws,
                          stores_);
      });
}

lights::FaceRecording GpuScene::record_point_shadow_face(
    qm_gpu::CommandEncoder& encoder, const qm_gpu::BindGroup& face,
    const qm_gpu::RenderPassDepthStencilAttachment& depth,
    std::span<const scene::cull::FaceDraw> draws) {
  const lights::FaceScene parts{.list = draw_list_,
                                .pipelines = pipelines_,
                                .textures = textures_->bind_group(),
                                .indices = stores_.buffer(scene::StoreKind::Indices)};
  return lights::record_point_shadow_face(encoder, parts, face, depth, draws);
}

}  // namespace qm_render
