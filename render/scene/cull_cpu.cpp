#include "render/scene/cull_cpu.hpp"

#include <algorithm>
#include <cmath>
#include <compare>

#include "base/assert.hpp"
#include "render/math.hpp"

namespace qm_render {

// ---------------------------------------------------------------------------------------------
// Parameters

namespace {

void fill_from_list(CullParams& p, const scene::DrawList& list) {
  p.batch_start = scene::DrawList::batch_starts(list.args_ranges());
  p.key_start = scene::DrawList::batch_starts(list.key_ranges());
  p.candidate_count = static_cast<std::uint32_t>(list.candidates().size());
  p.key_count = static_cast<std::uint32_t>(list.keys().size());
  p.batch_count = static_cast<std::uint32_t>(list.batches().size());
  p.draw_slots = list.args_slots();
}

// The bits of batches [first, end) whose class draws into a shadow map.
std::uint32_t shadow_mask(const scene::DrawList& list, std::size_t first, std::size_t end) {
  std::uint32_t mask = 0;
  for (std::size_t b = first; b < end && b < list.batches().size(); ++b) {
    const auto c = list.batches()[b].pipeline_class;
    if (c != scene::PipelineClass::Unlit && c != scene::PipelineClass::Void) mask |= 1u << b;
  }
  return mask;
}

}  // namespace

CullParams CullParams::for_camera(const CullCamera& camera, float lod_pixels,
                                  const scene::DrawList& list) {
  CullParams p;
  p.planes = Frustum::from_view_proj(camera.view_proj).planes;
  p.eye = {camera.eye[0], camera.eye[1], camera.eye[2],
           static_cast<float>(camera.height) * 0.5f / std::tan(camera.fov_y / 2)};
  p.lod_pixels = lod_pixels;
  p.near = camera.near;
  p.focus = camera.focus;
  // Blended batches are culled on the CPU, sorted back to front.
  for (std::size_t b = 0; b < list.batches().size(); ++b)
    if (list.batches()[b].pipeline_class != scene::PipelineClass::Blend) p.batch_mask |= 1u << b;
  fill_from_list(p, list);
  return p;
}

CullParams CullParams::for_cascade(const std::array<float, 16>& view_proj, float pixels_per_metre,
                                   float lod_pixels, const scene::DrawList& list,
                                   std::uint32_t cascade, const std::array<float, 4>& focus) {
  CullParams p;
  p.planes = Frustum::from_view_proj(view_proj).planes;
  p.eye = {0, 0, 0, pixels_per_metre};
  p.lod_pixels = lod_pixels;
  p.near = 0;
  p.orthographic = 1;
  p.instance_flags = instance_flags::CASTS_SHADOW;
  p.focus = focus;
  p.batch_mask = shadow_mask(list, 0, list.first_character_batch());
  fill_from_list(p, list);
  p.output_base = cascade * p.draw_slots;
  p.counts_base = static_cast<std::uint32_t>(COUNT_WORDS) * cascade;
  p.visible_base = cascade * p.candidate_count;
  return p;
}

CullParams CullParams::for_casters(const std::array<float, 16>& view_proj, float pixels_per_metre,
                                   float lod_pixels, const scene::DrawList& list,
                                   std::uint32_t cascade, const std::array<float, 4>& range) {
  CullParams p = for_cascade(view_proj, pixels_per_metre, lod_pixels, list, cascade, {});
  p.focus = {};
  p.range = range;
  p.batch_mask = shadow_mask(list, list.first_character_batch(), list.batches().size());
  const std::uint32_t first = list.character_start().first;
  p.candidate_base = first;
  p.visible_base = first + cascade * p.candidate_count;
  // After the four cascades' own blocks.
  p.counts_base = static_cast<std::uint32_t>(COUNT_WORDS) * (4 + cascade);
  return p;
}

namespace scene {

// ---------------------------------------------------------------------------------------------
// Readback slots

ReadbackState after_map(bool success) {
  return success ? ReadbackState::Mapped : ReadbackState::Failed;
}

SlotRead read_action(ReadbackState state) {
  switch (state) {
    case ReadbackState::Mapped: return SlotRead::Take;
    case ReadbackState::Failed: return SlotRead::Free;
    default: return SlotRead::Leave;
  }
}

namespace cull {

Planes planes(const Planes& in) {
  Planes out = in;
  for (Plane& p : out) {
    const float s = p[0] * p[0] + p[1] * p[1] + p[2] * p[2];
    if (s > 0.0f) {
      const float length = std::sqrt(s);
      for (float& v : p) v /= length;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The count step

namespace {

using Offset = std::array<float, 4>;

Offset origin_of(std::span<const Offset> origins, std::uint32_t slot) {
  return slot < origins.size() ? origins[slot] : Offset{};
}

// The distance bands and the range, as `count` tests them; true when the instance stays.
bool within_reach(const CullParams& p, const GpuInstance& r, const Offset& o) {
  if (p.focus[3] > 0.0f && r.reach < UNBOUNDED_REACH) {
    const float dx = r.rows[0][3] + o[0] - p.focus[0];
    const float dz = r.rows[2][3] + o[2] - p.focus[2];
    if (std::sqrt(dx * dx + dz * dz) > r.reach * p.focus[3]) return false;
  }
  if (p.range[3] > 0.0f) {
    const float dx = r.rows[0][3] + o[0] - p.range[0];
    const float dy = r.rows[1][3] + o[1] - p.range[1];
    const float dz = r.rows[2][3] + o[2] - p.range[2];
    if (std::sqrt(dx * dx + dy * dy + dz * dz) > p.range[3]) return false;
  }
  return true;
}

bool outside(const Planes& planes, const Sphere& s) {
  for (const Plane& plane : planes)
    if (plane[0] * s.centre[0] + plane[1] * s.centre[1] + plane[2] * s.centre[2] + plane[3] <
        -s.radius)
      return true;
  return false;
}

float point_distance(const std::array<float, 3>& a, const std::array<float, 3>& b) {
  const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

const GpuRange& range_at(const MeshRow& row, std::uint32_t level, std::uint32_t submesh) {
  const std::uint64_t index = std::uint64_t{level} * row.mesh.submesh_count + submesh;
  QM_ASSERT(index < row.ranges.size(), "range {} is past the {} ranges of a mesh", index,
            row.ranges.size());
  return row.ranges[index];
}

const GpuInstance& instance_at(std::span<const GpuInstance> instances, std::uint32_t i) {
  QM_ASSERT(i < instances.size(), "candidate instance {} is past the {} instances", i,
            instances.size());
  return instances[i];
}

}  // namespace

Sphere instance_sphere(const GpuInstance& r, const Offset& offset, const GpuMesh& mesh) {
  Sphere s;
  for (std::size_t i = 0; i < 3; ++i)
    s.centre[i] = r.rows[i][0] * mesh.sphere[0] + r.rows[i][1] * mesh.sphere[1] +
                  r.rows[i][2] * mesh.sphere[2] + r.rows[i][3] + offset[i];
  float largest = 0;
  for (std::size_t j = 0; j < 3; ++j) {
    const float column =
        r.rows[0][j] * r.rows[0][j] + r.rows[1][j] * r.rows[1][j] + r.rows[2][j] * r.rows[2][j];
    largest = std::max(largest, column);
  }
  s.scale = std::sqrt(largest);
  s.radius = mesh.sphere[3] * s.scale;
  return s;
}

std::optional<std::uint32_t> reference_pick(const CullParams& p, const GpuInstance& instance,
                                            const Offset& offset, const GpuMesh& mesh) {
  const Sphere s = instance_sphere(instance, offset, mesh);
  if (outside(p.planes, s)) return std::nullopt;
  std::uint32_t start = 0, end = 0;
  float d = 1;
  if (p.orthographic != 0) {
    start = mesh.shadow_from;
    end = mesh.lod_count;
  } else {
    end = mesh.shadow_from > 0 ? mesh.shadow_from : mesh.lod_count;
    d = std::max(point_distance(s.centre, {p.eye[0], p.eye[1], p.eye[2]}) - s.radius, p.near);
  }
  end = std::min(end, MAX_LODS);
  for (std::uint32_t i = start; i + 1 < end; ++i)
    if (p.lod_pixels < mesh.lod_errors[i + 1] * s.scale * p.eye[3] / d) return i;
  return std::max(end, start + 1) - 1;
}

CpuCull cpu_args(const CullParams& p, const DrawList& list, std::span<const GpuInstance> instances,
                 std::span<const Offset> origins, const Geometry& geometry) {
  CpuCull out;
  out.args.resize(p.draw_slots);
  out.draws.resize(list.candidates().size());
  std::vector<std::uint32_t> tally(list.keys().size(), 0);
  struct Placed {
    std::uint32_t key, place;
    const Candidate* candidate;
  };
  std::vector<Placed> placed;

  const std::size_t count = list.candidates().size();
  for (std::size_t c = std::min<std::size_t>(p.candidate_base, count); c < count; ++c) {
    const Candidate& cd = list.candidates()[c];
    if (cd.batch >= 32 || (p.batch_mask >> cd.batch & 1u) == 0) continue;
    const GpuInstance& r = instance_at(instances, cd.instance);
    if ((r.flags & instance_flags::HIDDEN) != 0) continue;
    if ((r.flags & p.instance_flags) != p.instance_flags) continue;
    const Offset o = origin_of(origins, r.origin);
    if (!within_reach(p, r, o)) continue;
    const MeshRow* row = geometry.row(r.mesh);
    if (row == nullptr) continue;
    const auto level = reference_pick(p, r, o, row->mesh);
    if (!level) continue;
    if (cd.submesh == 0) {
      ++out.counts[COUNT_VISIBLE];
      ++out.counts[COUNT_LODS + *level];
    }
    if (range_at(*row, *level, cd.submesh).index_count == 0) continue;
    const std::uint32_t key = cd.key + *level;
    placed.push_back({key, tally[key]++, &cd});
  }

  std::uint32_t visible = 0;
  for (std::uint32_t b = 0; b < list.batches().size(); ++b) {
    if ((p.batch_mask >> b & 1u) == 0) continue;
    std::uint32_t drawn = 0;
    for (std::uint32_t k = list.key_ranges()[b].start; k < list.key_ranges()[b].end; ++k) {
      const std::uint32_t n = tally[k];
      const DrawKey& key = list.keys()[k];
      const MeshRow* row = geometry.row(key.mesh);
      if (n == 0 || row == nullptr) continue;
      const std::uint32_t slot = p.batch_start[b] + drawn;
      QM_ASSERT(slot < out.args.size(), "args slot {} is past the {} slots", slot, out.args.size());
      const GpuRange& range = range_at(*row, key.lod, key.submesh);
      out.args[slot] = IndexedArgs{.index_count = range.index_count,
                                   .instance_count = n,
                                   .first_index = range.first_index,
                                   .base_vertex = static_cast<std::int32_t>(row->mesh.base_vertex),
                                   .first_instance = p.visible_base + visible};
      tally[k] = visible;
      visible += n;
      out.counts[COUNT_TRIANGLES] += n * (range.index_count / 3);
      ++drawn;
    }
    out.counts[b] = drawn;
    out.counts[COUNT_DRAWS] += drawn;
  }

  for (const Placed& pl : placed)
    out.draws[tally[pl.key] + pl.place] =
        GpuDraw{.instance = pl.candidate->instance, .material = pl.candidate->material};
  return out;
}

BlendList reference_view(const CullParams& p, const DrawList& list,
                         std::span<const GpuInstance> instances, std::span<const Offset> origins,
                         const Geometry& geometry) {
  struct Note {
    BlendEntry entry;
    float distance_squared;
    GpuDraw draw;
  };
  std::vector<Note> notes;
  for (std::uint32_t b = 0; b < list.batches().size(); ++b) {
    const DrawBatch& batch = list.batches()[b];
    if (batch.pipeline_class != PipelineClass::Blend) continue;
    for (std::uint32_t c = batch.first_candidate; c < batch.end_candidate; ++c) {
      const Candidate& cd = list.candidates()[c];
      const GpuInstance& r = instance_at(instances, cd.instance);
      if ((r.flags & instance_flags::HIDDEN) != 0) continue;
      const Offset o = origin_of(origins, r.origin);
      if (p.focus[3] > 0.0f && r.reach < UNBOUNDED_REACH) {
        const float dx = r.rows[0][3] + o[0] - p.focus[0];
        const float dz = r.rows[2][3] + o[2] - p.focus[2];
        if (std::sqrt(dx * dx + dz * dz) > r.reach * p.focus[3]) continue;
      }
      const MeshRow* row = geometry.row(r.mesh);
      if (row == nullptr) continue;
      const auto level = reference_pick(p, r, o, row->mesh);
      if (!level) continue;
      const GpuRange& range = range_at(*row, *level, cd.submesh);
      if (range.index_count == 0) continue;
      const Sphere s = instance_sphere(r, o, row->mesh);
      const float dx = p.eye[0] - s.centre[0], dy = p.eye[1] - s.centre[1],
                  dz = p.eye[2] - s.centre[2];
      notes.push_back(
          {BlendEntry{.batch = b,
                      .args = {.index_count = range.index_count,
                               .instance_count = 1,
                               .first_index = range.first_index,
                               .base_vertex = static_cast<std::int32_t>(row->mesh.base_vertex),
                               .first_instance = 0}},
           dx * dx + dy * dy + dz * dz, GpuDraw{.instance = cd.instance, .material = cd.material}});
    }
  }
  // Back to front; equal distances keep their order.
  std::stable_sort(notes.begin(), notes.end(), [](const Note& a, const Note& b) {
    return std::strong_order(a.distance_squared, b.distance_squared) > 0;
  });
  BlendList out;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    notes[i].entry.args.first_instance = static_cast<std::uint32_t>(i);
    out.entries.push_back(notes[i].entry);
    out.draws.push_back(notes[i].draw);
  }
  return out;
}

std::vector<LightFaces> cpu_lists(std::span<const PointLightFaces> lights, std::uint32_t first,
                                  std::uint32_t end, float small_caster, const DrawList& list,
                                  std::span<const GpuInstance> instances,
                                  std::span<const Offset> origins, const Geometry& geometry,
                                  std::vector<GpuDraw>& shared_draws) {
  std::vector<std::array<std::vector<FaceEntry>, 6>> entries(lights.size());
  // A light without a number for its place or range (cooked data, a host lamp) has planes
  // that no comparison rejects against: it casts nothing.
  std::vector<bool> usable(lights.size());
  for (std::size_t l = 0; l < lights.size(); ++l)
    usable[l] = std::isfinite(lights[l].radius) &&
                std::all_of(lights[l].position.begin(), lights[l].position.end(),
                            [](float v) { return std::isfinite(v); });
  for (std::uint32_t b = first; b < end && b < list.batches().size(); ++b) {
    const DrawBatch& batch = list.batches()[b];
    if (batch.pipeline_class == PipelineClass::Unlit || batch.pipeline_class == PipelineClass::Void)
      continue;
    for (std::uint32_t c = batch.first_candidate; c < batch.end_candidate; ++c) {
      const Candidate& cd = list.candidates()[c];
      const GpuInstance& r = instance_at(instances, cd.instance);
      if ((r.flags & (instance_flags::CASTS_SHADOW | instance_flags::HIDDEN)) !=
          instance_flags::CASTS_SHADOW)
        continue;
      const Offset o = origin_of(origins, r.origin);
      const MeshRow* row = geometry.row(r.mesh);
      if (row == nullptr) continue;
      const Sphere s = instance_sphere(r, o, row->mesh);
      for (std::size_t l = 0; l < lights.size(); ++l) {
        if (!usable[l]) continue;
        const PointLightFaces& light = lights[l];
        const float d = point_distance(s.centre, light.position);
        if (!(d - s.radius <= light.radius)) continue;
        // A small caster whose sphere holds the light would fill every face.
        if (s.radius < small_caster && d < s.radius) continue;
        for (std::size_t k = 0; k < 6; ++k) {
          const CullParams& face = light.faces[k];
          if (outside(face.planes, s)) continue;
          std::uint32_t level = row->mesh.shadow_from;
          const float reach = std::max(d - s.radius, face.near);
          while (level + 1 < std::min(row->mesh.lod_count, MAX_LODS) &&
                 face.lod_pixels >= row->mesh.lod_errors[level + 1] * s.scale * face.eye[3] / reach)
            ++level;
          if (range_at(*row, level, cd.submesh).index_count == 0) continue;
          entries[l][k].push_back(FaceEntry{
              .batch = b, .key = cd.key + level, .instance = cd.instance, .material = cd.material});
        }
      }
    }
  }
  std::vector<LightFaces> out(lights.size());
  for (std::size_t l = 0; l < lights.size(); ++l)
    for (std::size_t k = 0; k < 6; ++k)
      out[l][k] = face_draws(std::move(entries[l][k]), list, geometry, shared_draws);
  return out;
}

std::vector<FaceDraw> face_draws(std::vector<FaceEntry> entries, const DrawList& list,
                                 const Geometry& geometry, std::vector<GpuDraw>& shared_draws) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const FaceEntry& a, const FaceEntry& b) { return a.key < b.key; });
  std::vector<FaceDraw> out;
  for (std::size_t i = 0; i < entries.size();) {
    std::size_t j = i;
    while (j < entries.size() && entries[j].key == entries[i].key) ++j;
    const DrawKey& key = list.keys()[entries[i].key];
    if (const MeshRow* row = geometry.row(key.mesh)) {
      const GpuRange& range = range_at(*row, key.lod, key.submesh);
      out.push_back(
          FaceDraw{.batch = entries[i].batch,
                   .args = {.index_count = range.index_count,
                            .instance_count = static_cast<std::uint32_t>(j - i),
                            .first_index = range.first_index,
                            .base_vertex = static_cast<std::int32_t>(row->mesh.base_vertex),
                            .first_instance = static_cast<std::uint32_t>(shared_draws.size())}});
      for (std::size_t e = i; e < j; ++e)
        shared_draws.push_back(
            GpuDraw{.instance = entries[e].instance, .material = entries[e].material});
    }
    i = j;
  }
  return out;
}

}  // namespace cull
}  // namespace scene
}  // namespace qm_render
