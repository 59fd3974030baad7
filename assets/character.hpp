#pragma once
// Cooked character model sets: a skeleton, the parts characters are dressed from (three levels
// of detail each), their materials and vertex streams, 30-samples-per-second clips and morphs.
// The parse proves every index the rest of the system follows; afterwards the asset is a set of
// read-only views into the container's buffer and lives no longer than the container.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "assets/container.hpp"
#include "assets/mesh.hpp"
#include "assets/records.hpp"
#include "assets/strings.hpp"

namespace qm_assets {

inline constexpr std::uint32_t kNoJoint = 0xFFFFFFFF;
// Clips hold this many samples per second.
inline constexpr float kClipSampleRate = 30.0f;

struct CharacterHeader {
  std::uint32_t joint_count = 0;
  std::uint32_t body_count = 0;
  std::uint32_t part_count = 0;
  std::uint32_t material_count = 0;
  std::uint32_t vertex_count = 0;
  std::uint32_t index_count = 0;
  std::uint32_t clip_count = 0;
  std::uint32_t reserved_28 = 0;

  static constexpr std::size_t kSize = 32, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.joint_count), v(s.body_count), v(s.part_count), v(s.material_count), v(s.vertex_count);
    v(s.index_count), v(s.clip_count), v(s.reserved_28);
  }
};

// A local transform: translation, unit quaternion (x, y, z, w), scale.
struct JointTransform {
  std::array<float, 3> translation{0, 0, 0};
  std::array<float, 4> rotation{0, 0, 0, 1};
  std::array<float, 3> scale{1, 1, 1};

  static constexpr std::size_t kSize = 40, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.translation), v(s.rotation), v(s.scale);
  }
  bool operator==(const JointTransform&) const = default;
};

// Column-major 4 x 4 matrix.
using Mat4 = std::array<float, 16>;
inline constexpr Mat4 kIdentityMat4{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
// A skinning matrix as its first three rows of four (the bottom row 0 0 0 1 is implied).
using PaletteMatrix = std::array<float, 12>;

struct JointRecord {
  std::uint32_t name = kNoString;
  std::uint32_t parent = kNoJoint;  // below the joint's own index, or kNoJoint for a root
  std::array<std::uint32_t, 2> carried_8{};
  Mat4 inverse_bind = kIdentityMat4;
  JointTransform bind{};

  static constexpr std::size_t kSize = 120, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.name), v(s.parent), v(s.carried_8), v(s.inverse_bind), v(s.bind);
  }
};

struct BodyRecord {
  std::uint32_t key = kNoString;
  float value = 0;  // read by the character system when fitting garments

  static constexpr std::size_t kSize = 8, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.key), v(s.value);
  }
};

struct PartRecord {
  std::uint32_t kind = 0;
  std::uint32_t name = kNoString;
  std::array<std::uint32_t, 4> names{kNoString, kNoString, kNoString, kNoString};
  std::uint32_t first_hidden = 0;
  std::uint32_t hidden_count = 0;
  std::uint32_t first_vertex = 0;
  std::uint32_t vertex_count = 0;
  std::uint32_t first_index = 0;  // level 0
  std::uint32_t index_count = 0;
  std::uint32_t first_submesh = 0;
  std::uint32_t submesh_count = 0;
  std::array<std::uint32_t, 8> carried_56{};

  static constexpr std::size_t kSize = 88, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.kind), v(s.name), v(s.names), v(s.first_hidden), v(s.hidden_count), v(s.first_vertex),
        v(s.vertex_count);
    v(s.first_index), v(s.index_count), v(s.first_submesh), v(s.submesh_count), v(s.carried_56);
  }
};

// Levels 1 and 2 of every part: record 2p is level 1 of part p, 2p + 1 its level 2.
struct PartLevelRecord {
  std::uint32_t first_index = 0;
  std::uint32_t index_count = 0;
  std::uint32_t first_submesh = 0;
  std::uint32_t submesh_count = 0;
  float error = 0;

  static constexpr std::size_t kSize = 20, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.first_index), v(s.index_count), v(s.first_submesh), v(s.submesh_count), v(s.error);
  }
};
using PartLevel = PartLevelRecord;

// A region of the body that a part hides when worn, by name.
struct HiddenRegion {
  std::uint32_t name = kNoString;
  static constexpr std::size_t kSize = 4, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.name);
  }
};

struct CharacterSubmeshRecord {
  std::uint32_t material = 0;
  std::uint32_t first_index = 0;
  std::uint32_t index_count = 0;

  static constexpr std::size_t kSize = 12, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.material), v(s.first_index), v(s.index_count);
  }
};

struct CharacterTextureSlot {
  std::uint32_t texture = kNoString;
  std::array<std::uint32_t, 2> values{};
  static constexpr std::size_t kSize = 12, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.texture), v(s.values);
  }
};

// Only the names are proven here; the values belong to the character system.
struct CharacterMaterialRecord {
  std::array<std::uint32_t, 18> values_0{};
  std::uint32_t name = kNoString;
  std::uint32_t name_2 = kNoString;
  std::array<CharacterTextureSlot, 5> slots{};
  std::array<std::uint32_t, 5> values_140{};

  static constexpr std::size_t kSize = 160, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.values_0), v(s.name), v(s.name_2), v(s.slots), v(s.values_140);
  }
  std::array<std::uint32_t, 7> string_indices() const {
    return {name,
            name_2,
            slots[0].texture,
            slots[1].texture,
            slots[2].texture,
            slots[3].texture,
            slots[4].texture};
  }
};

// Four joints and their unorm8 weights; a weight of 0 leaves its joint out.
struct SkinWeights {
  std::array<std::uint8_t, 4> joints{};
  std::array<std::uint8_t, 4> weights{};
  static constexpr std::size_t kSize = 8, kAlign = 1;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.joints), v(s.weights);
  }
};

inline constexpr std::uint32_t kClipLoops = 1;

struct ClipRecord {
  std::uint32_t name = kNoString;
  std::uint32_t flags = 0;
  std::uint32_t frame_count = 0;
  std::uint32_t first_sample = 0;  // samples are frame-major: first + frame * joints + joint
  float duration = 0;              // seconds
  float stride = 0;                // distance per cycle; above 0 only for locomotion clips
  std::array<std::uint32_t, 6> carried_24{};

  static constexpr std::size_t kSize = 48, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.name), v(s.flags), v(s.frame_count), v(s.first_sample), v(s.duration), v(s.stride),
        v(s.carried_24);
  }
  bool loops() const { return (flags & kClipLoops) != 0; }
};

struct MorphRecord {
  std::uint32_t part = 0;
  std::uint32_t name = kNoString;
  std::uint32_t first_delta = 0;
  std::uint32_t delta_count = 0;

  static constexpr std::size_t kSize = 16, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.part), v(s.name), v(s.first_delta), v(s.delta_count);
  }
};

struct MorphDeltaRecord {
  std::uint32_t vertex = 0;  // in the morph's part's vertex run
  std::array<std::uint32_t, 3> payload{};

  static constexpr std::size_t kSize = 16, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.vertex), v(s.payload);
  }
};

struct CharacterAsset {
  CharacterHeader header{};
  Records<JointRecord> joints{};
  Records<BodyRecord> bodies{};
  Records<PartRecord> parts{};
  Records<PartLevelRecord> part_levels{};
  Records<HiddenRegion> hidden_regions{};
  Records<CharacterSubmeshRecord> submeshes{};
  Records<CharacterMaterialRecord> materials{};
  Records<Position> positions{};
  Records<OctNormal> normals{};
  Records<PackedColour> colours{};
  Records<SkinWeights> skin_weights{};
  Records<Position> feminine_positions{};
  Records<OctNormal> feminine_normals{};
  Records<std::uint32_t> indices{};  // relative to the part's first vertex
  Records<ClipRecord> clips{};
  Records<JointTransform> samples{};
  Records<MorphRecord> morphs{};
  Records<MorphDeltaRecord> delta_records{};
  StringTable strings{};
  std::optional<std::uint32_t> hand_joint{};  // "hand_R"
  std::optional<std::uint32_t> head_joint{};  // "head"

  static AssetResult<CharacterAsset> parse(const CookedContainer& container);
  // The cross-checks of the tables; parse runs them after viewing every section.
  static AssetResult<void> validate(const CharacterAsset& set);

  std::size_t joint_count() const { return joints.size(); }

  // Linear scans in record order; a record whose name resolves to nothing never matches.
  std::optional<std::uint32_t> joint_index(std::string_view name) const;
  std::optional<BodyRecord> body(std::string_view key) const;
  std::optional<ClipRecord> clip(std::string_view name) const;
  std::optional<std::uint32_t> clip_index(std::string_view name) const;
  std::optional<PartRecord> part(std::string_view name) const;

  // Level 0 comes from the part record with error 0. Level 3 or more is a caller's bug and
  // stops the program ("level {}").
  PartLevel part_level(std::size_t part_index, std::size_t level) const;
  // The part's hidden regions.
  Records<HiddenRegion> index_run(const PartRecord& part) const;
  Records<MorphDeltaRecord> morph_deltas(const MorphRecord& morph) const;

  // The bind pose of every joint, in joint order.
  std::vector<JointTransform> rest_pose() const;
  // Each joint's model matrix; both lists must have the joint count (else the program stops
  // with "local transforms" or "model poses").
  void model_poses(std::span<const JointTransform> locals, std::span<Mat4> models) const;
  // model x inverse bind per joint, and the model matrices of the hand and head joints (the
  // identity for one the set lacks). Size mismatches stop the program ("palette joints",
  // "posed joints", "attach poses").
  void palette(std::span<const Mat4> models, std::span<PaletteMatrix> out,
               std::span<PaletteMatrix> attach) const;
};

// The camera distance at which a part switches to `level` (0 to 2); 0 for level 0. Level 3 or
// more stops the program ("level {}").
float part_level_distance(std::size_t level, float fov_y, float aspect);

Mat4 mat4_mul(const Mat4& a, const Mat4& b);
PaletteMatrix mat4_to_rows(const Mat4& m);
// translation x rotation x scale.
Mat4 transform_matrix(const JointTransform& t);

}  // namespace qm_assets
