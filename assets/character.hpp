#pragma once
// Cooked character model sets: a skeleton, the parts characters are dressed from (three levels
// of detail each), their materials and vertex streams, 30-samples-per-second clips and morphs.
// The parse proves every index the rest of the system follows; afterwards the asset is a set of
// read-only views into the container's buffer and lives no longer than the container.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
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

// What a part is (its `kind`); other values are never merged.
inline constexpr std::uint32_t kPartBodyRegion = 0;
inline constexpr std::uint32_t kPartHair = 1;
inline constexpr std::uint32_t kPartFacialHair = 2;
inline constexpr std::uint32_t kPartGarment = 3;
inline constexpr std::uint32_t kPartPortrait = 4;  // merged only for the dialogue portrait
inline constexpr std::uint32_t kPartModel = 5;     // a model set's own part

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

  // The words the character system reads by name (string indices, kNoString for none).
  std::uint32_t tag() const { return names[1]; }  // +12; "stubble" marks the stubble
  std::uint32_t region_name() const {
    return names[2];
  }                                                     // +16; a region garments can hide,
                                                        // or the group of a hair part
  std::uint32_t body_name() const { return names[3]; }  // +20; kNoString serves every body
  // The model-space bounding box of the part's vertices, +64 and +76.
  std::array<float, 3> box_min() const { return floats_at(2); }
  std::array<float, 3> box_max() const { return floats_at(5); }

 private:
  std::array<float, 3> floats_at(std::size_t word) const {
    return {std::bit_cast<float>(carried_56[word]), std::bit_cast<float>(carried_56[word + 1]),
            std::bit_cast<float>(carried_56[word + 2])};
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

// Bits of a material's `flags()`: the low bits are the scene material's flags.
inline constexpr std::uint32_t kMaterialDoubleSided = 1;
inline constexpr std::uint32_t kMaterialUnlit = 2;
inline constexpr std::uint32_t kMaterialFlatShaded = 64;
inline constexpr std::uint32_t kMaterialClassFour = 128;  // drawn in the scene's pipeline class 4
// Bits of a material's `character_flags()`.
inline constexpr std::uint32_t kCharacterSkinTinted = 1;   // tinted with the skin colour
inline constexpr std::uint32_t kCharacterAlphaFaded = 2;   // faded by the vertex alpha
inline constexpr std::uint32_t kCharacterAlphaFactor = 4;  // alpha scaled by alpha_factor()
// Alpha modes are the meshes' (kAlphaOpaque, kAlphaMask, kAlphaBlend).

// Only the names are proven here; the values belong to the character system, which reads them
// through the accessors below (their offsets are those of the file record).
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
  std::array<float, 4> base_colour() const { return floats<4>(0); }         // +0
  std::array<float, 3> emissive() const { return floats<3>(4); }            // +16
  float metallic() const { return std::bit_cast<float>(values_0[7]); }      // +28
  float roughness() const { return std::bit_cast<float>(values_0[8]); }     // +32
  float alpha_cutoff() const { return std::bit_cast<float>(values_0[9]); }  // +36
  std::array<float, 3> reference_colour() const { return floats<3>(12); }   // +48
  float map_mean() const { return std::bit_cast<float>(values_0[15]); }     // +60
  std::uint32_t alpha_mode() const { return values_0[16]; }                 // +64
  std::uint32_t flags() const { return values_0[17]; }                      // +68
  // The material's name, +76; the word at +72 (`name`) is another text.
  std::uint32_t material_name() const { return name_2; }
  // Sampler bytes +85, +86 and +87 (a filter of 1 is nearest).
  std::uint8_t wrap_u() const { return byte_of(slots[0].values[0], 1); }
  std::uint8_t wrap_v() const { return byte_of(slots[0].values[0], 2); }
  std::uint8_t filter() const { return byte_of(slots[0].values[0], 3); }
  std::uint32_t character_flags() const { return values_140[1]; }             // +144
  float alpha_factor() const { return std::bit_cast<float>(values_140[2]); }  // +148

  std::array<std::uint32_t, 7> string_indices() const {
    return {name,
            name_2,
            slots[0].texture,
            slots[1].texture,
            slots[2].texture,
            slots[3].texture,
            slots[4].texture};
  }

 private:
  template <std::size_t N>
  std::array<float, N> floats(std::size_t word) const {
    std::array<float, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = std::bit_cast<float>(values_0[word + i]);
    return out;
  }
  // Byte `k` of a little-endian word as the file holds it.
  static std::uint8_t byte_of(std::uint32_t word, int k) {
    return static_cast<std::uint8_t>(word >> (8 * k));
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
  // The box that every pose of the clip stays within, +24 and +36.
  std::array<float, 3> box_min() const { return floats_at(0); }
  std::array<float, 3> box_max() const { return floats_at(3); }

 private:
  std::array<float, 3> floats_at(std::size_t word) const {
    return {std::bit_cast<float>(carried_24[word]), std::bit_cast<float>(carried_24[word + 1]),
            std::bit_cast<float>(carried_24[word + 2])};
  }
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
  // The names of the regions hidden by the garment parts (kind kPartGarment) whose names are
  // in `garments`, part by part in table order, each part's run in order.
  std::vector<std::string_view> hidden_names(
      const std::set<std::string, std::less<>>& garments) const;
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
