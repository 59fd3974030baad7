#include "render/portrait/subject.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <unordered_map>
#include <utility>

#include "render/characters/merge.hpp"
#include "render/math.hpp"
#include "render/records.hpp"

namespace qm_render::portrait {

namespace {

using Quat = std::array<float, 4>;  // x, y, z, w

Quat multiply(const Quat& a, const Quat& b) {
  return {a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1],
          a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
          a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3],
          a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]};
}

Quat rotation_about(const std::array<float, 3>& axis, float degrees) {
  const float half = degrees * std::numbers::pi_v<float> / 360.0f;
  const float s = std::sin(half);
  return {axis[0] * s, axis[1] * s, axis[2] * s, std::cos(half)};
}

Quat turn(const Angles& angles, bool nod_only, const std::array<float, 3>& nod_axis) {
  if (nod_only) return rotation_about(nod_axis, angles[0]);
  return multiply(
      multiply(rotation_about({1, 0, 0}, angles[0]), rotation_about({0, 1, 0}, angles[1])),
      rotation_about({0, 0, 1}, angles[2]));
}

// Spherical blend along the shorter arc, normalised.
Quat slerp(const Quat& p, Quat n, float f) {
  float d = p[0] * n[0] + p[1] * n[1] + p[2] * n[2] + p[3] * n[3];
  if (d < 0) {
    for (float& c : n) c = -c;
    d = -d;
  }
  float wp = 1 - f, wn = f;
  if (d <= 0.9995f) {
    const float theta = std::acos(d);
    const float s = std::sin(theta);
    wp = std::sin((1 - f) * theta) / s;
    wn = std::sin(f * theta) / s;
  }
  Quat q{};
  for (std::size_t i = 0; i < 4; ++i) q[i] = wp * p[i] + wn * n[i];
  const float length = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  if (length > 0) {
    for (float& c : q) c /= length;
  }
  return q;
}

using math::srgb_to_linear;

}  // namespace

PortraitVertex portrait_vertex(const characters::merge::MergedMesh& mesh, std::size_t i) {
  const characters::merge::SourceVertex& source = mesh.vertices[i];
  const GpuMaterial& m = mesh.materials[mesh.slots[i]];
  const auto& colour = mesh.colours[i];
  PortraitVertex out{.normal = source.normal, .joints = source.joints, .weights = source.weights};
  for (std::size_t k = 0; k < 4; ++k) {
    out.albedo[k] = m.base_colour[k] * (static_cast<float>(colour[k]) / 65535.0f);
  }
  if (m.tint_key != 0 && m.tint_key - 1 < mesh.colour_table.size()) {
    const std::uint32_t rgba = mesh.colour_table[m.tint_key - 1];
    for (std::size_t k = 0; k < 3; ++k) {
      float tint = srgb_to_linear(static_cast<float>((rgba >> (8 * k)) & 0xFF) / 255.0f);
      if ((m.flags & MATERIAL_REFERENCE_COLOUR) != 0) {
        tint /= std::max(m.reference_colour[k], 1e-4f);
      }
      out.albedo[k] *= tint;
    }
  }
  out.surface = {m.roughness, m.metallic, m.alpha_mode == 1 ? m.alpha_cutoff : 0.0f,
                 (m.flags & MATERIAL_UNLIT) != 0 ? 1.0f : 0.0f};
  out.emissive = {m.emissive[0], m.emissive[1], m.emissive[2], 0};
  return out;
}

namespace {

std::vector<qm_assets::Mat4> model_matrices(const std::vector<qm_assets::JointTransform>& locals,
                                            const std::vector<std::uint32_t>& parents) {
  std::vector<qm_assets::Mat4> models(locals.size(), qm_assets::kIdentityMat4);
  for (std::size_t j = 0; j < locals.size(); ++j) {
    const qm_assets::Mat4 local = qm_assets::transform_matrix(locals[j]);
    const std::uint32_t parent = j < parents.size() ? parents[j] : qm_assets::kNoJoint;
    // The set's validation puts every parent before its child.
    models[j] = parent < j ? qm_assets::mat4_mul(models[parent], local) : local;
  }
  return models;
}

}  // namespace

std::optional<FaceSlot> face_slot(std::uint32_t part_kind, std::string_view part_name) {
  if (part_kind == qm_assets::kPartBodyRegion || part_kind == qm_assets::kPartFacialHair) {
    return FaceSlot::Body;
  }
  if (part_kind != qm_assets::kPartPortrait) return std::nullopt;
  if (part_name == "portrait.eye-whites") return FaceSlot::EyeWhites;
  if (part_name == "portrait.pupils") return FaceSlot::Pupils;
  if (part_name == "portrait.mouth") return FaceSlot::Mouth;
  if (part_name == "portrait.brows") return FaceSlot::Brows;
  return std::nullopt;
}

std::expected<PortraitSubject, std::string> PortraitSubject::build(
    const qm_assets::CharacterAsset& set, const characters::look::Wardrobe& wardrobe,
    const capture::Worn& worn) {
  std::vector<qm_assets::CataloguePair> equipment;
  equipment.reserve(worn.equipment.size());
  for (const auto& [slot, item] : worn.equipment) equipment.push_back({slot, item});
  auto outfit = characters::look::read(wardrobe, worn.look, equipment);
  if (!outfit) return std::unexpected(std::move(outfit.error()));
  outfit->portrait = true;
  auto merged = characters::merge::outfit(set, *outfit);
  if (!merged) return std::unexpected(std::move(merged.error()));
  const characters::merge::MergedMesh& mesh = *merged;

  PortraitSubject out;
  out.worn = worn;
  out.positions.reserve(mesh.vertices.size());
  out.vertices.reserve(mesh.vertices.size());
  for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
    out.positions.push_back(mesh.vertices[i].position);
    out.vertices.push_back(portrait_vertex(mesh, i));
  }
  for (const characters::merge::DrawRange& range : mesh.ranges) {
    const auto first = mesh.indices.begin() + range.first_index;
    out.indices.insert(out.indices.end(), first, first + range.index_count);
  }

  // Every merged copy of a set vertex (a material seam splits one) moves with its morphs.
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> copies;
  for (std::size_t i = 0; i < mesh.sources.size(); ++i) {
    copies[mesh.sources[i]].push_back(static_cast<std::uint32_t>(i));
  }
  std::uint64_t start = std::numeric_limits<std::uint64_t>::max(), end = 0;
  for (std::size_t p = 0; p < set.parts.size(); ++p) {
    const qm_assets::PartRecord part = set.parts[p];
    const auto slot = face_slot(part.kind, set.strings.get(part.name).value_or(""));
    if (!slot) continue;
    for (const qm_assets::MorphRecord morph : set.morphs) {
      if (morph.part != p) continue;
      FaceMorph face{.name = std::string(set.strings.get(morph.name).value_or("")), .kind = *slot};
      for (const qm_assets::MorphDeltaRecord delta : set.morph_deltas(morph)) {
        const auto found = copies.find(delta.vertex);
        if (found == copies.end()) continue;
        const std::array<float, 3> offset{std::bit_cast<float>(delta.payload[0]),
                                          std::bit_cast<float>(delta.payload[1]),
                                          std::bit_cast<float>(delta.payload[2])};
        for (const std::uint32_t v : found->second) {
          face.deltas.push_back({v, offset});
          start = std::min<std::uint64_t>(start, v);
          end = std::max<std::uint64_t>(end, std::uint64_t{v} + 1);
        }
      }
      if (!face.deltas.empty()) out.morphs.push_back(std::move(face));
    }
  }
  if (start < end) {
    out.face_start = start;
    out.face_end = end;
  }

  const auto head = set.joint_index("head");
  if (!head) return std::unexpected(std::string("the set has no head joint to animate"));
  out.head = *head;

  out.rest_pose = set.rest_pose();
  for (const qm_assets::JointRecord joint : set.joints) {
    out.parents.push_back(joint.parent);
    out.inverse_binds.push_back(joint.inverse_bind);
  }
  std::vector<qm_assets::Mat4> models(set.joint_count(), qm_assets::kIdentityMat4);
  set.model_poses(out.rest_pose, models);
  const qm_assets::Mat4& h = models[*head];
  const std::array<float, 3> row{h[0], h[4], h[8]};
  const float length = std::sqrt(row[0] * row[0] + row[1] * row[1] + row[2] * row[2]);
  out.nod_axis = length > 0
                     ? std::array<float, 3>{row[0] / length, row[1] / length, row[2] / length}
                     : std::array<float, 3>{1, 0, 0};
  return out;
}

std::vector<Position> PortraitSubject::face_positions(const FaceLibrary& library, float t) const {
  std::vector<Position> out(positions.begin() + static_cast<std::ptrdiff_t>(face_start),
                            positions.begin() + static_cast<std::ptrdiff_t>(face_end));
  for (const FaceMorph& morph : morphs) {
    const float w = face::blend(library, morph.kind, morph.name, t);
    if (w == 0) continue;
    for (const FaceDelta& delta : morph.deltas) {
      Position& p = out[delta.vertex - face_start];
      for (std::size_t k = 0; k < 3; ++k) p[k] += w * delta.offset[k];
    }
  }
  return out;
}

std::vector<qm_assets::PaletteMatrix> PortraitSubject::pose(const FaceLibrary& library,
                                                            float t) const {
  const HeadSample track = face::sample(library, t);
  const Quat h = slerp(turn(track.from, library.nod_only, nod_axis),
                       turn(track.to, library.nod_only, nod_axis), track.factor);
  std::vector<qm_assets::JointTransform> locals = rest_pose;
  if (head < locals.size()) {
    // The turn acts in the head joint's own frame.
    locals[head].rotation = multiply(locals[head].rotation, h);
  }
  const std::vector<qm_assets::Mat4> models = model_matrices(locals, parents);
  const std::size_t count = std::min(models.size(), inverse_binds.size());
  std::vector<qm_assets::PaletteMatrix> palette(count);
  for (std::size_t j = 0; j < count; ++j) {
    palette[j] = qm_assets::mat4_to_rows(qm_assets::mat4_mul(models[j], inverse_binds[j]));
  }
  return palette;
}

}  // namespace qm_render::portrait
