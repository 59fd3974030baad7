#pragma once
// Test fixtures for the two kinds that describe characters: character model sets and the
// catalogue. A recipe holds every table as records that tests may change before encoding; the
// header counts of a character set are taken from the tables.
//
// Test-only: builders throw std::runtime_error for a fixture that cannot be encoded.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "assets/catalogue.hpp"
#include "assets/character.hpp"
#include "tools/cooked/fixtures.hpp"

namespace qm_cooked {

// A string table under construction: the index of a text, added on first use.
struct StringList {
  std::vector<std::string> texts{};
  std::uint32_t operator()(std::string_view text);
};

// ---------------------------------------------------------------------------------------------
// Character model sets

struct CharacterSpec {
  StringList strings{};
  std::vector<qm_assets::JointRecord> joints{};
  std::vector<qm_assets::BodyRecord> bodies{};
  std::vector<qm_assets::PartRecord> parts{};
  std::vector<qm_assets::PartLevelRecord> levels{};
  std::vector<qm_assets::HiddenRegion> hidden{};
  std::vector<qm_assets::CharacterSubmeshRecord> submeshes{};
  std::vector<qm_assets::CharacterMaterialRecord> materials{};
  std::vector<qm_assets::Position> positions{};
  std::vector<qm_assets::OctNormal> normals{};
  std::vector<qm_assets::PackedColour> colours{};
  std::vector<qm_assets::SkinWeights> skin{};
  std::vector<qm_assets::Position> feminine_positions{};
  std::vector<qm_assets::OctNormal> feminine_normals{};
  std::vector<std::uint32_t> indices{};
  std::vector<qm_assets::ClipRecord> clips{};
  std::vector<qm_assets::JointTransform> samples{};
  std::vector<qm_assets::MorphRecord> morphs{};
  std::vector<qm_assets::MorphDeltaRecord> deltas{};

  // Appends a clip whose sample of (frame, joint) is `pose(frame, joint)`; gives its index.
  std::uint32_t add_clip(
      std::string_view name, std::uint32_t frames, float duration, float stride, bool loops,
      const std::function<qm_assets::JointTransform(std::uint32_t, std::uint32_t)>& pose);
};

// The sample pose of clip fixtures: translation (frame, joint, tag), identity otherwise.
qm_assets::JointTransform marker_pose(std::uint32_t frame, std::uint32_t joint, float tag);

// Four joints (root, spine, then "hand_R" and "head" under the spine), one body, one part of
// four vertices with its three levels, a hidden region, a material, a morph, and the clips
// "idle" (2 frames, looping), "walk" (3 frames, looping, stride 1) and "wave" (2 frames, once),
// all sampled with marker_pose (tags 0, 1, 2).
CharacterSpec sample_character();
qm_assets::ContainerParts character_parts(CharacterSpec recipe);
Bytes character_file(const CharacterSpec& recipe);

// ---------------------------------------------------------------------------------------------
// The catalogue

struct CatalogueSpec {
  qm_assets::CatalogueHeader header{};
  StringList strings{};
  std::vector<qm_assets::CataloguePairRecord> pairs{};
  Bytes sea{};
  std::vector<qm_assets::PlanetRecord> planets{};
  std::vector<qm_assets::AreaRecord> areas{};
  std::vector<qm_assets::WearableRecord> wearables{};
  std::vector<qm_assets::AppearanceRecord> appearance{};
  std::vector<qm_assets::NpcIdleRecord> idles{};
  std::vector<qm_assets::IdleBone> bones{};
  std::vector<qm_assets::NpcRecord> npcs{};
  std::vector<qm_assets::PlacementRecord> placements{};
  std::vector<qm_assets::SoundFile> sound_files{};
  std::vector<qm_assets::SoundRecord> sounds{};
  std::vector<qm_assets::BesideTileRecord> beside{};
  std::vector<qm_assets::PropRecord> props{};
  std::vector<qm_assets::NodeRecord> nodes{};
  std::vector<qm_assets::WallRecord> walls{};
  std::vector<qm_assets::EntityRecord> entities{};
  std::vector<qm_assets::ItemLookRecord> item_looks{};
  std::vector<qm_assets::ItemRecord> items{};
  std::vector<qm_assets::SkillUnlockRecord> unlocks{};
  std::vector<qm_assets::SkillRecord> skills{};
  std::vector<qm_assets::WheelRecord> wheels{};
  std::vector<qm_assets::LampRecord> lamps{};
  std::vector<qm_assets::VehicleRecord> vehicles{};
};

// One record in every list, every run non-empty: a planet with a 2 x 3 sea chart, an area, a
// wearable ("shirt", body slot "body", flag_a) with a pair, appearance values, an NPC by look
// with equipment and an overlay idle ("wave" moving "hand_R"), an NPC by set ("character:crew")
// with a takeover idle, a placement, a sound with files and rolloff, a prop with an attachment
// and beside tiles, a node, a wall, an entity, an item with looks, a skill with unlocks and a
// vehicle with a wheel and a lamp.
CatalogueSpec sample_catalogue();
// Every section present, in the order the reader takes them.
qm_assets::ContainerParts catalogue_parts(const CatalogueSpec& recipe);
Bytes catalogue_file(const CatalogueSpec& recipe);

}  // namespace qm_cooked
