/*
 * Turns a frame's shadow plan into culled face draws. `face_lists` calls `culled_faces` twice, for
 * the static and then the moving redraws. Both calls append to one `draws` vector, so every face's
 * draws index into that one shared array. `write_face_draws` then uploads the array, or empties
 * the faces when the store cannot grow.
 */
#include "render/lights/point_faces_cpu.hpp"

#include <algorithm>

namespace qm_render::lights::point {

std::array<CullParams, 6> face_cull_params(std::span<const Mat4, 6> matrices, const Vec3& position,
                                           std::uint32_t face_size, float lod_pixels,
                                           const scene::DrawList& list) {
  std::array<CullParams, 6> out{};
  // Each face is culled as its own square camera at the light, with no focus point, its height in
  // texels steering the level-of-detail choice.
  for (std::size_t f = 0; f < 6; ++f) {
    const CullCamera camera{.view_proj = matrices[f],
                            .focus = {},
                            .eye = position,
                            .fov_y = kFaceFieldOfView,
                            .height = face_size,
                            .near = kFaceNear};
    out[f] = CullParams::for_camera(camera, lod_pixels, list);
  }
  return out;
}

std::vector<FaceSet> face_sets(std::span<const SlotRedraw> lights, std::uint32_t face_texels,
                               float lod_pixels, const scene::DrawList& list) {
  // A setting of 0 becomes 1, matching the size the atlases actually allocate.
  const std::uint32_t size = effective_face_size(face_texels);
  std::vector<FaceSet> out;
  out.reserve(lights.size());
  for (const SlotRedraw& light : lights) {
    // The projection is built once per light and shared by its six faces. A range under 0.5 m or
    // non-finite still gets a 0.5 m far plane.
    const std::array<Mat4, 6> matrices =
        face_matrices(kFaceTable, light.position, face_projection(light.range));
    out.push_back(FaceSet{
        .faces = face_cull_params(matrices, light.position, size, lod_pixels, list),
        .position = light.position,
        .radius = light.range,
    });
  }
  return out;
}

namespace {

std::vector<SlotFaces> culled_faces(std::span<const SlotRedraw> lights, std::uint32_t face_texels,
                                    float lod_pixels, std::uint32_t first, std::uint32_t end,
                                    float small_caster, const FaceCasters& c,
                                    std::vector<GpuDraw>& draws) {
  if (lights.empty()) return {};
  const std::vector<FaceSet> sets = face_sets(lights, face_texels, lod_pixels, c.list);
  std::vector<scene::cull::LightFaces> faces = scene::cull::cpu_lists(
      sets, first, end, small_caster, c.list, c.instances, c.origins, c.geometry, draws);
  // `cpu_lists` gives one `LightFaces` per face set in order, so `faces[l]` belongs to
  // `lights[l]`.
  std::vector<SlotFaces> out(lights.size());
  for (std::size_t l = 0; l < lights.size(); ++l) {
    out[l].slot = lights[l].slot;
    out[l].faces = std::move(faces[l]);
  }
  return out;
}

}  // namespace

FaceLists face_lists(const ShadowPlan& plan, std::uint32_t face_texels, float lod_pixels,
                     const FaceCasters& casters) {
  const auto first_dynamic = casters.list.first_character_batch();
  const auto batches = static_cast<std::uint32_t>(casters.list.batches().size());
  FaceLists out;
  // Statics are culled first, so their draws come before the moving ones in `out.draws`.
  out.statics = culled_faces(plan.static_redraws, face_texels, lod_pixels, 0, first_dynamic,
                             kSmallStaticCaster, casters, out.draws);
  out.refreshes = plan.refreshes;
  out.moving = culled_faces(plan.moving_redraws, face_texels, lod_pixels, first_dynamic, batches, 0,
                            casters, out.draws);
  return out;
}

std::expected<void, scene::StoreError> write_face_draws(scene::StoreSink& stores,
                                                        FaceLists& lists) {
  // With nothing to write, the store is neither grown nor written.
  if (lists.draws.empty()) return {};
  const auto kind = scene::StoreKind::PointShadowDraws;
  if (auto grown = stores.ensure(kind, lists.draws.size() * sizeof(GpuDraw)); !grown) {
    // The `SlotFaces` entries stay and only their face lists are cleared. The static slots are
    // therefore still visited, and their layers cleared, without reading the store.
    for (auto* group : {&lists.statics, &lists.moving})
      for (SlotFaces& light : *group)
        for (auto& face : light.faces) face.clear();
    lists.draws.clear();
    return std::unexpected(std::move(grown.error()));
  }
  // Offset 0, because the store holds only this frame's face draws.
  stores.write_records(kind, 0, std::span<const GpuDraw>(lists.draws));
  return {};
}

}  // namespace qm_render::lights::point
