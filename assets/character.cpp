/*
 * Turns a cooked character container into a CharacterAsset of record views, checks the indices
 * that link its tables, and builds pose matrices from it. parse views every section, parses the
 * string table, runs validate, and only then looks up the hand and head joints. The accessors
 * part_level, index_run and morph_deltas then slice the tables with no checks of their own,
 * relying on the ranges validate proved. A pose goes from local transforms through model_poses to
 * model matrices, and palette turns those into row-form skinning matrices plus the two attach
 * matrices. The free functions give level switch distances and the column-major matrix helpers.
 */
#include "assets/character.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "base/assert.hpp"

namespace qm_assets {

namespace {

// A caller's broken promise (wrong list sizes), not an input fault.
void require_equal(std::size_t a, std::size_t b, const char* what) {
  // A mismatch stops the program with a message such as "palette joints: 3 != 4".
  QM_ASSERT(a == b, "{}: {} != {}", what, a, b);
}

// Used where a name is required; kNoString or an out-of-table index both fail here.
bool resolves(const StringTable& strings, std::uint32_t index) {
  return strings.get(index).has_value();
}

}  // namespace

AssetResult<CharacterAsset> CharacterAsset::parse(const CookedContainer& container) {
  QM_TRY(expect_kind(container, AssetKind::Character));
  const auto head =
      QM_TRY(header_section(container, "CHAR", CharacterHeader::kSize, "character header"));
  // The joint lookups below need the strings and a passed validation, so they run last.
  CharacterAsset set;
  set.header = RecordLayout<CharacterHeader>::load(head.data());
  set.joints = QM_TRY(section_records<JointRecord>(container, "JNT ", "joints"));
  set.bodies = QM_TRY(section_records<BodyRecord>(container, "BODY", "bodies"));
  set.parts = QM_TRY(section_records<PartRecord>(container, "PART", "parts"));
  set.part_levels = QM_TRY(section_records<PartLevelRecord>(container, "LEVL", "part levels"));
  set.hidden_regions = QM_TRY(section_records<HiddenRegion>(container, "HIDE", "hidden regions"));
  set.submeshes = QM_TRY(section_records<CharacterSubmeshRecord>(container, "SUBM", "submeshes"));
  set.materials = QM_TRY(section_records<CharacterMaterialRecord>(container, "MATL", "materials"));
  set.positions = QM_TRY(section_records<Position>(container, "POS ", "positions"));
  set.normals = QM_TRY(section_records<OctNormal>(container, "NRM ", "normals"));
  set.colours = QM_TRY(section_records<PackedColour>(container, "COL ", "colours"));
  set.skin_weights = QM_TRY(section_records<SkinWeights>(container, "SKIN", "skin weights"));
  set.feminine_positions =
      QM_TRY(section_records<Position>(container, "FPOS", "feminine positions"));
  set.feminine_normals = QM_TRY(section_records<OctNormal>(container, "FNRM", "feminine normals"));
  set.indices = QM_TRY(section_records<std::uint32_t>(container, "IDX ", "indices"));
  set.clips = QM_TRY(section_records<ClipRecord>(container, "CLIP", "clips"));
  set.samples = QM_TRY(section_records<JointTransform>(container, "SMPL", "samples"));
  set.morphs = QM_TRY(section_records<MorphRecord>(container, "MRPH", "morphs"));
  set.delta_records = QM_TRY(section_records<MorphDeltaRecord>(container, "MDLT", "morph deltas"));
  const auto strings_bytes = QM_TRY(container.section("STR "));
  set.strings = QM_TRY(StringTable::parse(strings_bytes));
  QM_TRY(validate(set));
  set.hand_joint = set.joint_index("hand_R");
  set.head_joint = set.joint_index("head");
  return set;
}

// The checks are ordered so that every range used by a later check has already been proved. For
// example, part_level is called only after the part_levels count is checked, and morph_deltas only
// after the morph's delta range is checked.
AssetResult<void> CharacterAsset::validate(const CharacterAsset& set) {
  const CharacterHeader& h = set.header;
  const StringTable& strings = set.strings;
  // The header counts are cross-checked against the section sizes; an extra or missing record in
  // any of these tables rejects the asset.
  if (set.joints.size() != h.joint_count || set.bodies.size() != h.body_count ||
      set.parts.size() != h.part_count || set.materials.size() != h.material_count ||
      set.indices.size() != h.index_count || set.clips.size() != h.clip_count) {
    return asset_fail("the character's tables don't match its header");
  }
  const std::size_t vertices = h.vertex_count;
  if (set.feminine_normals.size() != vertices || set.feminine_positions.size() != vertices ||
      set.skin_weights.size() != vertices || set.colours.size() != vertices ||
      set.positions.size() != vertices || set.normals.size() != vertices) {
    return asset_fail("a vertex stream doesn't match the vertex count");
  }
  for (std::size_t i = 0; i < set.joints.size(); ++i) {
    const JointRecord joint = set.joints[i];
    if (!resolves(strings, joint.name)) return asset_fail("a joint without a name");
    // Parents must come before their children, which lets model_poses fill the matrices in one
    // forward pass.
    if (joint.parent != kNoJoint && joint.parent >= i)
      return asset_fail("a joint before its parent");
  }
  for (const BodyRecord body : set.bodies) {
    if (!resolves(strings, body.key)) return asset_fail("a body without a key");
  }
  for (const HiddenRegion region : set.hidden_regions) {
    if (!resolves(strings, region.name))
      return asset_fail("a hidden region names a missing string");
  }
  const std::size_t joint_count = set.joints.size();
  // Only the joint indices are checked; the weights are not, so a weight of 0 still needs an
  // in-range joint.
  for (const SkinWeights weights : set.skin_weights) {
    for (const std::uint8_t joint : weights.joints) {
      if (joint >= joint_count) return asset_fail("a vertex weighs a missing joint");
    }
  }
  for (const PartRecord part : set.parts) {
    // Unlike joints, parts and materials may leave names unset, so none_or_valid is used here
    // rather than resolves.
    if (!strings.none_or_valid(part.name) ||
        !std::all_of(part.names.begin(), part.names.end(),
                     [&](std::uint32_t s) { return strings.none_or_valid(s); })) {
      return asset_fail("a part names a missing string");
    }
    // Widening to 64 bits stops the sum from wrapping. For example, 0xFFFFFFF0 + 0x20 would wrap
    // to 0x10 in 32 bits and pass the check.
    if (std::uint64_t{part.first_vertex} + part.vertex_count > vertices ||
        std::uint64_t{part.first_hidden} + part.hidden_count > set.hidden_regions.size()) {
      return asset_fail("a part runs past the set's tables");
    }
  }
  // Levels 1 and 2 are stored per part, so there must be exactly two records for each part. For
  // example, 5 parts need 10 level records.
  if (set.part_levels.size() != 2 * std::uint64_t{set.parts.size()})
    return asset_fail("a part without every level");
  for (std::size_t p = 0; p < set.parts.size(); ++p) {
    const PartRecord part = set.parts[p];
    // Level 0 comes from the part record itself, so all three levels get the same range checks.
    for (std::size_t l = 0; l < 3; ++l) {
      const PartLevel level = set.part_level(p, l);
      const std::uint64_t index_end = std::uint64_t{level.first_index} + level.index_count;
      if (index_end > set.indices.size() ||
          std::uint64_t{level.first_submesh} + level.submesh_count > set.submeshes.size()) {
        return asset_fail("a part's level runs past the set's tables");
      }
      for (std::uint64_t i = level.first_index; i < index_end; ++i) {
        // Indices are relative to the part's first vertex, so each index is bounded by
        // vertex_count and not by the set's vertex total.
        if (set.indices[i] >= part.vertex_count)
          return asset_fail("an index names a vertex outside its part");
      }
      for (std::uint64_t s = level.first_submesh;
           s < std::uint64_t{level.first_submesh} + level.submesh_count; ++s) {
        const CharacterSubmeshRecord sub = set.submeshes[s];
        // A submesh must lie inside its level's index range and name an existing material.
        if (sub.first_index < level.first_index || sub.material >= set.materials.size() ||
            std::uint64_t{sub.first_index} + sub.index_count > index_end) {
          return asset_fail("a submesh lies outside its part");
        }
      }
    }
  }
  for (const CharacterMaterialRecord material : set.materials) {
    for (const std::uint32_t index : material.string_indices()) {
      if (!strings.none_or_valid(index)) return asset_fail("a material names a missing string");
    }
  }
  for (const ClipRecord clip : set.clips) {
    // u32 x u32 + u32 stays below 2^64.
    if (!resolves(strings, clip.name) || clip.frame_count == 0 ||
        std::uint64_t{clip.first_sample} + std::uint64_t{clip.frame_count} * joint_count >
            set.samples.size()) {
      return asset_fail("a clip runs past the samples");
    }
  }
  for (const MorphRecord morph : set.morphs) {
    if (morph.part >= set.parts.size()) return asset_fail("a morph names a missing part");
    const PartRecord part = set.parts[morph.part];
    if (!resolves(strings, morph.name) ||
        std::uint64_t{morph.first_delta} + morph.delta_count > set.delta_records.size()) {
      return asset_fail("a morph runs past its part or the deltas");
    }
    const std::uint64_t end = std::uint64_t{part.first_vertex} + part.vertex_count;
    // morph_deltas is safe to call here because the delta range was checked just above. Each
    // delta's vertex is an absolute vertex, unlike the part-relative indices.
    for (const MorphDeltaRecord delta : set.morph_deltas(morph)) {
      if (delta.vertex < part.first_vertex || delta.vertex >= end) {
        return asset_fail("a morph runs past its part or the deltas");
      }
    }
  }
  return {};
}

std::optional<std::uint32_t> CharacterAsset::joint_index(std::string_view name) const {
  for (std::size_t i = 0; i < joints.size(); ++i) {
    // Comparing an optional to a string_view is false when the optional is empty, so an unresolved
    // name never matches. The first match in record order wins.
    if (strings.get(joints[i].name) == name) return static_cast<std::uint32_t>(i);
  }
  return std::nullopt;
}

std::optional<BodyRecord> CharacterAsset::body(std::string_view key) const {
  for (const BodyRecord b : bodies) {
    if (strings.get(b.key) == key) return b;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> CharacterAsset::clip_index(std::string_view name) const {
  for (std::size_t i = 0; i < clips.size(); ++i) {
    if (strings.get(clips[i].name) == name) return static_cast<std::uint32_t>(i);
  }
  return std::nullopt;
}

std::optional<ClipRecord> CharacterAsset::clip(std::string_view name) const {
  const auto i = clip_index(name);
  // Reuses clip_index so the name lookup is written once.
  return i ? std::optional<ClipRecord>(clips[*i]) : std::nullopt;
}

std::optional<PartRecord> CharacterAsset::part(std::string_view name) const {
  for (const PartRecord p : parts) {
    if (strings.get(p.name) == name) return p;
  }
  return std::nullopt;
}

PartLevel CharacterAsset::part_level(std::size_t part_index, std::size_t level) const {
  QM_ASSERT(level < 3, "level {}", level);
  if (level == 0) {
    const PartRecord p = parts[part_index];
    return {p.first_index, p.index_count, p.first_submesh, p.submesh_count, 0.0f};
  }
  // The level record index is 2p + level − 1; for example, part 3 at level 2 reads record 7.
  return part_levels[2 * part_index + level - 1];
}

Records<HiddenRegion> CharacterAsset::index_run(const PartRecord& part) const {
  // Slices the byte view directly; the range is proved by validate for parts of this set.
  return Records<HiddenRegion>(
      hidden_regions.bytes().subspan(std::size_t{part.first_hidden} * HiddenRegion::kSize,
                                     std::size_t{part.hidden_count} * HiddenRegion::kSize));
}

std::vector<std::string_view> CharacterAsset::hidden_names(
    const std::set<std::string, std::less<>>& garments) const {
  std::vector<std::string_view> names;
  for (const PartRecord part : parts) {
    if (part.kind != kPartGarment) continue;
    const auto name = strings.get(part.name);
    // Garments whose names are missing or not in the set are skipped.
    if (!name || !garments.contains(*name)) continue;
    for (const HiddenRegion region : index_run(part)) {
      // Validation proved every hidden region's name.
      names.push_back(*strings.get(region.name));
    }
  }
  return names;
}

Records<MorphDeltaRecord> CharacterAsset::morph_deltas(const MorphRecord& morph) const {
  return Records<MorphDeltaRecord>(
      delta_records.bytes().subspan(std::size_t{morph.first_delta} * MorphDeltaRecord::kSize,
                                    std::size_t{morph.delta_count} * MorphDeltaRecord::kSize));
}

std::vector<JointTransform> CharacterAsset::rest_pose() const {
  std::vector<JointTransform> pose;
  pose.reserve(joints.size());
  for (const JointRecord j : joints) pose.push_back(j.bind);
  return pose;
}

void CharacterAsset::model_poses(std::span<const JointTransform> locals,
                                 std::span<Mat4> models) const {
  require_equal(locals.size(), joints.size(), "local transforms");
  require_equal(models.size(), joints.size(), "model poses");
  // Because a parent's index is always lower than its child's, models[parent] is already filled
  // when the child reads it. Writing in any other order would read stale matrices.
  for (std::size_t j = 0; j < joints.size(); ++j) {
    const Mat4 local = transform_matrix(locals[j]);
    const std::uint32_t parent = joints[j].parent;
    // A root takes its local matrix as is; any other joint takes parent model × local.
    models[j] = parent == kNoJoint ? local : mat4_mul(models[parent], local);
  }
}

void CharacterAsset::palette(std::span<const Mat4> models, std::span<PaletteMatrix> out,
                             std::span<PaletteMatrix> attach) const {
  require_equal(out.size(), joints.size(), "palette joints");
  require_equal(models.size(), joints.size(), "posed joints");
  // Slot 0 is the hand attach matrix and slot 1 the head attach matrix.
  require_equal(attach.size(), 2, "attach poses");
  for (std::size_t j = 0; j < joints.size(); ++j)
    out[j] = mat4_to_rows(mat4_mul(models[j], joints[j].inverse_bind));
  attach[0] = mat4_to_rows(hand_joint ? models[*hand_joint] : kIdentityMat4);
  attach[1] = mat4_to_rows(head_joint ? models[*head_joint] : kIdentityMat4);
}

float part_level_distance(std::size_t level, float fov_y, float aspect) {
  QM_ASSERT(level < 3, "level {}", level);
  // Level 0 is used from any distance up, so it switches in at 0.
  if (level == 0) return 0.0f;
  const float k = level == 1 ? 30.0f : 60.0f;
  // Level 2 switches at twice level 1's distance. A narrower fov_y gives a larger distance, and an
  // aspect wider than 1 pushes it further out, while any aspect below 1 counts as 1.
  return k * 0.0005055142f / (2.0f * std::tan(fov_y / 2.0f) / std::max(aspect, 1.0f));
}

// Computes r = a × b on column-major storage, where element (row, c) is at c*4 + row.
Mat4 mat4_mul(const Mat4& a, const Mat4& b) {
  Mat4 r{};
  for (int c = 0; c < 4; ++c) {
    for (int row = 0; row < 4; ++row) {
      float sum = 0;
      // The sum is row `row` of a dotted with column c of b.
      for (int k = 0; k < 4; ++k) sum += a[k * 4 + row] * b[c * 4 + k];
      r[c * 4 + row] = sum;
    }
  }
  return r;
}

// Keeps the first three rows of m in row-major order and drops the bottom row, which the palette
// leaves implied.
PaletteMatrix mat4_to_rows(const Mat4& m) {
  PaletteMatrix rows{};
  for (int row = 0; row < 3; ++row) {
    for (int c = 0; c < 4; ++c) rows[row * 4 + c] = m[c * 4 + row];
  }
  return rows;
}

Mat4 transform_matrix(const JointTransform& t) {
  const auto [x, y, z, w] = t.rotation;
  const auto [sx, sy, sz] = t.scale;
  // Columns of the quaternion's rotation matrix, each scaled by its axis.
  return {(1 - 2 * (y * y + z * z)) * sx,
          (2 * (x * y + z * w)) * sx,
          (2 * (x * z - y * w)) * sx,
          0,
          (2 * (x * y - z * w)) * sy,
          (1 - 2 * (x * x + z * z)) * sy,
          (2 * (y * z + x * w)) * sy,
          0,
          (2 * (x * z + y * w)) * sz,
          (2 * (y * z - x * w)) * sz,
          (1 - 2 * (x * x + y * y)) * sz,
          0,
          t.translation[0],
          t.translation[1],
          t.translation[2],
          1};
}

}  // namespace qm_assets
