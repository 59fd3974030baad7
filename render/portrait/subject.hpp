#pragma once
// The portrait's subject: a speaker dressed as one mesh with the parts only the portrait shows
// (eye whites, pupils, mouth, brows), split into the portrait pipeline's two vertex streams,
// with the face morphs the face channels drive and the skeleton that turns the head. Built once
// per speaker and look; `face_positions` and `pose` run every frame the speaker is drawn.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "assets/character.hpp"
#include "render/capture/script.hpp"
#include "render/characters/look.hpp"
#include "render/characters/merge.hpp"
#include "render/portrait/face.hpp"

namespace qm_render::portrait {

// Vertex stream 1 of the portrait pipeline ("portrait vertices"), 60 bytes.
struct PortraitVertex {
  std::uint32_t normal = 0;               // octahedral, two snorm16
  std::array<std::uint8_t, 4> joints{};   //
  std::array<std::uint8_t, 4> weights{};  // unorm8
  std::array<float, 4> albedo{};          // linear RGB, alpha
  std::array<float, 4> surface{};         // roughness, metallic, alpha cutoff, unlit 0 or 1
  std::array<float, 4> emissive{};        // linear RGB, 0
  bool operator==(const PortraitVertex&) const = default;
};
static_assert(sizeof(PortraitVertex) == 60 && std::is_trivially_copyable_v<PortraitVertex>);
static_assert(offsetof(PortraitVertex, albedo) == 12 && offsetof(PortraitVertex, surface) == 28 &&
              offsetof(PortraitVertex, emissive) == 44);

using Position = std::array<float, 3>;

struct FaceDelta {
  std::uint32_t vertex = 0;  // merged vertex
  std::array<float, 3> offset{};
  bool operator==(const FaceDelta&) const = default;
};

struct FaceMorph {
  std::string name{};  // empty when the set's string table has none
  std::vector<FaceDelta> deltas{};
  FaceSlot kind = FaceSlot::Body;
  bool operator==(const FaceMorph&) const = default;
};

struct PortraitSubject {
  capture::Worn worn{};  // the look it was built from
  std::vector<Position> positions{};
  std::vector<PortraitVertex> vertices{};
  std::vector<std::uint32_t> indices{};
  std::vector<FaceMorph> morphs{};
  std::vector<qm_assets::JointTransform> rest_pose{};
  std::vector<std::uint32_t> parents{};  // qm_assets::kNoJoint for a root; parents come first
  std::vector<qm_assets::Mat4> inverse_binds{};
  std::uint64_t face_start = 0;  // the merged vertices any face morph moves: [start, end)
  std::uint64_t face_end = 0;
  std::uint64_t head = 0;  // the joint named "head"
  std::array<float, 3> nod_axis{1, 0, 0};

  // Dresses `worn` from `set` for the portrait. Fails with the look's or the merge's error
  // text, or "the set has no head joint to animate".
  static std::expected<PortraitSubject, std::string> build(
      const qm_assets::CharacterAsset& set, const characters::look::Wardrobe& wardrobe,
      const capture::Worn& worn);

  // The face range's positions with every face morph applied at its weight at `t` seconds;
  // they go over the positions stream at vertex `face_start`.
  std::vector<Position> face_positions(const FaceLibrary& library, float t) const;

  // The skinning palette at `t` seconds with the head turned by the head track: three rows
  // of model x inverse bind per joint.
  std::vector<qm_assets::PaletteMatrix> pose(const FaceLibrary& library, float t) const;
};

// The portrait's record of merged vertex `i`: its normal and skin, its material's colour times
// the vertex colour, tinted by the colour table (when the tint key names an entry), surface and
// emissive.
PortraitVertex portrait_vertex(const characters::merge::MergedMesh& mesh, std::size_t i);

// The face slot of a part of the set, or none for a part whose morphs the portrait drops.
std::optional<FaceSlot> face_slot(std::uint32_t part_kind, std::string_view part_name);

}  // namespace qm_render::portrait
