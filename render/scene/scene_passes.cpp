// How the GPU scene records its draws: the core batch run in the scene's submission road, and
// the passes on it (depth prepass, lit scene and character passes, blend pass with halos,
// point-shadow faces), plus the placing of CPU-culled shadow views into the shadow stores.
#include <algorithm>
#include <span>
#include <variant>

#include "base/assert.hpp"
#include "render/scene/gpu_scene.hpp"
#include "render/scene/pass_plan.hpp"

namespace qm_render {

using scene::BatchKey;
using scene::DrawRoad;
using scene::PassStep;
using scene::StoreKind;

namespace {

// The scene's submission mode as the planner's road.
DrawRoad road_of(scene::SubmissionMode mode) {
  switch (mode) {
    case scene::SubmissionMode::IndirectCount: return DrawRoad::IndirectCount;
    case scene::SubmissionMode::Indirect: return DrawRoad::Indirect;
    case scene::SubmissionMode::Direct: return DrawRoad::Direct;
  }
  return DrawRoad::Direct;
}

const qm_gpu::RenderPipeline* find_pipeline(const GpuScene::PipelineMap& map, const BatchKey& key) {
  const auto found = map.find(key);
  return found == map.end() ? nullptr : &found->second;
}

}  // namespace

std::uint32_t GpuScene::draw_batches(qm_gpu::RenderPassEncoder& pass, const DrawView& view,
                                     std::uint32_t first, std::uint32_t end) {
  QM_ASSERT(view.pipelines != nullptr, "a batch run needs the pass's pipeline map");
  pass.set_bind_group(1, textures_->bind_group());
  pass.set_index_buffer(stores_.buffer(StoreKind::Indices), qm_gpu::IndexFormat::Uint32);
  const PipelineMap& map = *view.pipelines;
  // Planned into one list kept by the thread (the render thread, one pass at a time), whose
  // storage the passes of every frame reuse.
  thread_local std::vector<PassStep> steps;
  scene::plan_batches(
      steps, road_of(submission_), draw_list_.batches(), draw_list_.args_ranges(),
      [&](const BatchKey& key) { return map.contains(key); },
      scene::PlanView{.clamp = view.clamp,
                      .clamp_count = view.clamp_count,
                      .cpu = view.cpu,
                      .args_base = view.args_base,
                      .counts_base = view.counts_base},
      first, end);
  const qm_gpu::Buffer& args = stores_.buffer(view.args);
  const qm_gpu::Buffer& counts = stores_.buffer(view.counts);
  const auto& batches = draw_list_.batches();
  for (const PassStep& step : steps) {
    if (const auto* set = std::get_if<scene::SetPipeline>(&step)) {
      pass.set_pipeline(*find_pipeline(map, scene::batch_key(batches[set->batch])));
    } else if (const auto* direct = std::get_if<scene::DirectDraw>(&step)) {
      const IndexedArgs& a = direct->args;
      pass.draw_indexed(a.index_count, a.instance_count, a.first_index, a.base_vertex,
                        a.first_instance);
    } else if (const auto* indirect = std::get_if<scene::IndirectDraw>(&step)) {
      pass.multi_draw_indexed_indirect(args, indirect->offset, indirect->count);
    } else if (const auto* counted = std::get_if<scene::CountedDraw>(&step)) {
      pass.multi_draw_indexed_indirect_count(args, counted->offset, counts, counted->count_offset,
                                             counted->max_count);
    }
  }
  return scene::draw_calls(steps);
}

GpuScene::DrawView GpuScene::camera_view(const PipelineMap& map) const {
  return DrawView{.clamp = false,
                  .clamp_count = 0,
                  .pipelines = &map,
                  .args = StoreKind::IndirectArgs,
                  .counts = StoreKind::CullCounts,
                  .cpu = cpu_culls_[kCpuCullCamera] ? &*cpu_culls_[kCpuCullCamera] : nullptr,
                  .args_base = 0,
                  .counts_base = 0};
}

std::uint32_t GpuScene::draw_prepass(qm_gpu::RenderPassEncoder& pass) {
  if (!main_group_ || !lists_usable_ || !config_.prepass) return 0;
  pass.set_bind_group(0, *main_group_);
  const std::uint32_t split = draw_list_.first_character_batch();
  const auto total = static_cast<std::uint32_t>(draw_list_.batches().size());
  return draw_batches(pass, camera_view(pipelines_.prepass), 0, split) +
         draw_batches(pass, camera_view(pipelines_.character_prepass), split, total);
}

std::uint32_t GpuScene::draw_lit(qm_gpu::RenderPassEncoder& pass, const qm_gpu::BindGroup& group,
                                 const PipelineMap& map, std::uint32_t first, std::uint32_t end) {
  if (first >= end) return 0;
  pass.set_bind_group(0, group);
  pass.set_bind_group(2, shadows_.bind_group());
  pass.set_bind_group(3, night_.lights_bind_group());
  return draw_batches(pass, camera_view(map), first, end);
}

std::uint32_t GpuScene::draw_characters(qm_gpu::RenderPassEncoder& pass, const PipelineMap& map,
                                        std::uint32_t first, std::uint32_t end) {
  if (!main_group_ || !lists_usable_) return 0;
  return draw_lit(pass, *main_group_, map, first, end);
}

std::uint32_t GpuScene::draw_range(qm_gpu::RenderPassEncoder& pass, const qm_gpu::BindGroup& group,
                                   std::uint32_t first, std::uint32_t end) {
  if (!main_group_ || !lists_usable_) return 0;
  // Batches below the first character batch take the world's pipelines, the rest the
  // characters'; the frame asks for one side at a time.
  const std::uint32_t split = draw_list_.first_character_batch();
  return draw_lit(pass, group, pipelines_.world, first, std::min(end, split)) +
         draw_lit(pass, group, pipelines_.characters, std::max(first, split), end);
}

bool GpuScene::has_prepass_list() const {
  if (!config_.prepass || !lists_usable_) return false;
  const auto& batches = draw_list_.batches();
  const std::uint32_t split = draw_list_.first_character_batch();
  for (std::uint32_t b = 0; b < batches.size(); ++b) {
    const PipelineMap& map = b < split ? pipelines_.prepass : pipelines_.character_prepass;
    if (map.contains(scene::batch_key(batches[b]))) return true;
  }
  return false;
}

bool GpuScene::halos_drawn() const {
  return static_cast<bool>(pipelines_.halos) && night_.mode() != LightMode::Off &&
         night_.halo_count() > 0;
}

std::uint32_t GpuScene::draw_blend(qm_gpu::RenderPassEncoder& pass) {
  if (!blend_group_ || !lists_usable_) return 0;
  const bool halos = halos_drawn();
  if (blend_list_.empty() && !halos) return 0;
  pass.set_bind_group(0, *blend_group_);
  pass.set_bind_group(1, textures_->bind_group());
  pass.set_bind_group(2, shadows_.bind_group());
  pass.set_bind_group(3, night_.lights_bind_group());
  pass.set_index_buffer(stores_.buffer(StoreKind::Indices), qm_gpu::IndexFormat::Uint32);
  const PipelineMap& map = pipelines_.blend;
  const auto& batches = draw_list_.batches();
  std::uint32_t draws = 0;
  for (const scene::BlendStep& step : scene::plan_blend(
           blend_list_, batches, [&](const BatchKey& key) { return map.contains(key); })) {
    if (step.set_pipeline) pass.set_pipeline(*find_pipeline(map, step.key));
    const IndexedArgs& a = blend_list_[step.entry].args;
    // One instance: its index picks the entry's draw in `BlendDraws`.
    pass.draw_indexed(a.index_count, 1, a.first_index, a.base_vertex, a.first_instance);
    ++draws;
  }
  if (halos) {
    pass.set_pipeline(pipelines_.halos);
    pass.set_bind_group(3, night_.lights_bind_group());
    pass.draw(6, night_.halo_count(), 0, 0);
    ++draws;
  }
  return draws;
}

std::uint32_t GpuScene::draw_point_shadows(qm_gpu::CommandEncoder& encoder,
                                           const qm_gpu::PassTimestampWrites* writes) {
  // Nothing without point-shadow face bind groups (the lights made no shadow atlases).
  if (point_faces_.bind_groups().empty()) return 0;
  const lights::LightsGpu& lights = night_.gpu();

  // An empty "timestamp" pass carries each of the pass's two times, so both are written even
  // when no face is drawn.
  const auto timestamp = [&](std::optional<std::uint32_t> begin, std::optional<std::uint32_t> end) {
    if (writes == nullptr) return;
    qm_gpu::PassTimestampWrites one = *writes;
    one.beginning_of_pass_write_index = begin;
    one.end_of_pass_write_index = end;
    encoder.begin_compute_pass({.label = "timestamp", .timestamp_writes = one}).end();
  };
  timestamp(writes != nullptr ? writes->beginning_of_pass_write_index : std::nullopt, std::nullopt);

  std::uint32_t draws = 0;
  const auto draw_faces = [&](const PointShadowRedraw& redraw, lights::FaceAtlas atlas,
                              qm_gpu::LoadOp load) {
    for (std::uint32_t f = 0; f < redraw.faces.size(); ++f) {
      if (!redraw.faces[f]) continue;
      const qm_gpu::BindGroup* group = point_faces_.face_group(redraw.slot, f);
      if (group == nullptr) continue;
      draws += record_point_shadow_face(
                   encoder, *group, lights::face_attachment(lights, atlas, redraw.slot, f, load),
                   *redraw.faces[f])
                   .draws;
    }
  };
  // The static faces, cleared; the refreshed slots' six static layers copied into the live
  // atlas; then the moving casters loaded over the copies.
  for (const PointShadowRedraw& redraw : point_shadow_plan_.static_redraws)
    draw_faces(redraw, lights::FaceAtlas::Static, qm_gpu::LoadOp::Clear);
  const std::uint32_t side = lights.face_texels();
  for (const std::uint32_t slot : point_shadow_plan_.static_copies) {
    if (slot >= lights.slots()) continue;
    const std::uint32_t first = slot * lights::point::kFacesPerSlot;
    encoder.copy_texture_to_texture({.texture = lights.static_atlas(), .origin = {0, 0, first}},
                                    {.texture = lights.point_atlas(), .origin = {0, 0, first}},
                                    {side, side, lights::point::kFacesPerSlot});
  }
  for (const PointShadowRedraw& redraw : point_shadow_plan_.dynamic_redraws)
    draw_faces(redraw, lights::FaceAtlas::Live, qm_gpu::LoadOp::Load);

  timestamp(std::nullopt, writes != nullptr ? writes->end_of_pass_write_index : std::nullopt);
  return draws;
}

void GpuScene::write_shadow_lists(const CullParams& params, const scene::cull::CpuCull& cpu,
                                  std::uint32_t a, std::uint32_t b, std::uint32_t n) {
  QM_ASSERT(a <= b && b <= cpu.args.size(), "args [{}, {}) of a CPU result of {}", a, b,
            cpu.args.size());
  QM_ASSERT(n <= cpu.draws.size(), "{} draws of a CPU result of {}", n, cpu.draws.size());
  const auto bytes_of = [](const auto* first, std::size_t count) {
    return std::as_bytes(std::span(first, count));
  };
  if (a < b) {
    stores_.write(StoreKind::ShadowIndirectArgs,
                  (std::uint64_t{a} + params.output_base) * sizeof(IndexedArgs),
                  bytes_of(cpu.args.data() + a, b - a));
  }
  if (n > 0) {
    stores_.write(StoreKind::ShadowDraws, std::uint64_t{params.visible_base} * sizeof(GpuDraw),
                  bytes_of(cpu.draws.data(), n));
  }
  stores_.write(StoreKind::ShadowCullCounts, std::uint64_t{params.counts_base} * 4,
                bytes_of(cpu.counts.data(), cpu.counts.size()));
}

std::vector<std::uint32_t> GpuScene::cascade_entries(std::uint32_t first, std::uint32_t end) const {
  std::vector<std::uint32_t> entries;
  for (std::uint32_t c = first; c < end; ++c) {
    QM_ASSERT(c < 4, "cascade {} of 4", c);
    // Redrawn this frame, casters drawn this frame, or casters drawn last frame (one more
    // copy clears their stale shadows).
    if (shadows_.redraw()[c] != 0 || cascade_entries_[c].flag != 0 ||
        shadows_.state().dynamic_drawn()[c] == 1) {
      entries.push_back(c);
    }
  }
  return entries;
}

}  // namespace qm_render
