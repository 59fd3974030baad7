#pragma once
// Test fixtures for the two kinds that describe characters: character model sets and the
// catalogue. A recipe holds every table as records that tests may change before encoding; the
// header counts of a character set are taken from the tables.
//
// Test-only: builders throw std::runtime_error for a fixture that cannot be encoded.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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

// The named fields of a material, written into the file record by their byte offsets (so a
// reader's accessors are checked against offsets stated once more, here).
struct MaterialSpec {
  std::string name{};  // the material's name, +76
  std::array<float, 4> base_colour{1, 1, 1, 1};
  std::array<float, 3> emissive{0, 0, 0};
  float metallic = 0;
  float roughness = 1;
  float alpha_cutoff = 0;
  std::array<float, 3> reference_colour{1, 1, 1};
  float map_mean = 0;
  std::uint32_t alpha_mode = 0;
  std::uint32_t flags = 0;
  std::uint8_t wrap_u = 0;
  std::uint8_t wrap_v = 0;
  std::uint8_t filter = 0;
  std::uint32_t character_flags = 0;
  float alpha_factor = 1;
};
qm_assets::CharacterMaterialRecord material_record(StringList& strings, const MaterialSpec& m);

// The named fields of a part, likewise by byte offset; runs as the set lays them out.
struct PartSpec {
  std::uint32_t kind = 0;
  std::optional<std::string> name{};
  std::optional<std::string> tag{};     // +12
  std::optional<std::string> region{};  // +16
  std::optional<std::string> body{};    // +20; none serves every body
  std::uint32_t first_hidden = 0, hidden_count = 0;
  std::uint32_t first_vertex = 0, vertex_count = 0;
  std::uint32_t first_index = 0, index_count = 0;
  std::uint32_t first_submesh = 0, submesh_count = 0;
  std::array<float, 3> box_min{0, 0, 0};  // +64
  std::array<float, 3> box_max{0, 0, 0};  // +76
};
qm_assets::PartRecord part_record(StringList& strings, const PartSpec& p);

// Writes a clip's bounding box (+24 and +36) by byte offset.
void set_clip_box(qm_assets::ClipRecord& clip, std::array<float, 3> min, std::array<float, 3> max);

// A set to dress characters from. Joints root, spine, "hand_R" and "head"; bodies "masculine"
// (feminine weight 0) and "feminine" (weight 1); clips "idle", "walk" and "run", each with a box.
// Every part is a grid of `grid` x `grid` quads ((grid + 1)^2 vertices) plus one vertex that only
// level 2 uses; its level-0 submeshes split the quads in row-major order, one band per material
// listed below; level 1 draws the first triangle of every quad of each band, level 2 one
// triangle per band (band 0's through the extra vertex). Level errors are 0.01 (p + 1) and
// 0.02 (p + 1) for part p. Vertex alphas cycle through kDressableAlphas.
//
//   parts, in table order: kind, name, tag, region, body: materials; hides
//    0 body region "torso", region "chest": skin
//    1 body region "legs", region "legs": skin
//    2 body region "feet", region "feet": skin
//    3 body region "head", no region: skin, lips, and a third submesh (lips) of one triangle
//      on the first two vertices that skin and lips share
//    4 body region "neck", region "neck": skin
//    5 body region "hands", region "hands", body "feminine": skin
//    6 body region "hands", region "hands", body "masculine": skin
//    7 hair "hair.short", region "hair": hair
//    8 hair "hair.long", region "hair": hair
//    9 facial hair "moustache.thin", region "moustache": facial_hair
//   10 facial hair "beard.full", region "beard": facial_hair
//   11 facial hair without a name, tag "stubble", region "beard": facial_hair
//   12 garment "shirt": cloth, trim; hides "chest"
//   13 garment "trousers": cloth, leather; hides "legs"
//   14 garment "cap": leather
//   15 garment "veil": lace
//   16-19 portrait-only "portrait.eye-whites" (eye), "portrait.pupils" (eye), "portrait.mouth"
//      (lips), "portrait.brows" (brows), with the morphs "blink", "look", "smile", "raise"
//   20 model part "model.body": metal, cape
//   21 model part "model.extra": glass, decal, glow, panel
//
//   materials (character flags: skin = tinted with the skin colour, faded = by vertex alpha,
//   factor = alpha times the alpha factor):
//    0 skin (skin)  1 lips  2 hair (faded, double-sided)  3 brows (faded)  4 facial_hair (faded)
//    5 cloth (map mean, clamp and mirror wrap, nearest)  6 trim (skin, reference colour)
//    7 lace (faded, double-sided)  8 leather (factor 0.5)  9 eye (unlit)  10 metal (flat)
//   11 cape (double-sided)  12 glass (blend)  13 decal (mask)  14 glow (unlit)  15 panel (class 4)
CharacterSpec dressable_character(std::uint32_t grid = 2);
inline constexpr std::array<std::uint16_t, 8> kDressableAlphas{0,     6554,  14418, 19661,
                                                               32767, 32768, 49151, 65535};

// A set a person recognises as a figure, dressed by the same catalogue as dressable_character:
// the same bodies (with the same feminine weights), the same named hair, facial-hair and
// garment parts with the same kinds and regions, in the same table order, and materials of the
// same names. Every piece is a box skinned whole to one joint of a 16-joint skeleton ("root"
// at the feet, "pelvis", "spine", "head", and per side "upper_arm", "forearm", "hand", "thigh",
// "shin" and "foot", suffixed "_L" at +x and "_R" at -x). It faces +z and stands in its bind
// pose with its soles on y = 0, about 1.8 m tall. Parts:
//   body regions: "torso" (pelvis, chest, upper arms; region "chest"), "legs" (thighs and
//     shins; "legs"), "feet" ("feet"), "head" (skin, lips), "neck" ("neck"), "hands"
//     (forearms and hands; "hands") once per body
//   hair "hair.short" and "hair.long", facial hair "moustache.thin", "beard.full" and the
//     unnamed "stubble", garments "shirt" (hides "chest"), "trousers" (hides "legs"), "cap"
//     and "veil", each a box or a few over the bones they cover
// Levels 1 and 2 draw what level 0 does. Clips "idle" (2 s: breathing), "walk" (1 s, stride
// 1.4: legs and arms swing in turn) and "run" (0.7 s, stride 3: wider swings, leaning in),
// sampled 30 times a second, keep the soles on the ground and the figure inside each clip's box.
CharacterSpec figure_character();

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
// The catalogue that dresses dressable_character. Wearables, in order:
//   "shirt.red" (garment "shirt", slot "body": cloth "#A0b1C2", trim "#102030")
//   "shirt.blue" (garment "shirt", slot "body": cloth "#203040")
//   "trousers.red" (garment "trousers", slot "legs": leather "#302010", cloth "#A0B1C2")
//   "cap" (garment "cap", slot "head", hides the hair: leather "#101010")
//   "veil" (garment "veil", slot "head", hides the face: lace "#FFFFFF")
// Appearance options of the four kinds read by looks: skin "pale" "#f0d0c0" and "dark"
// "#604030"; hairColour "black" "#101010" and "auburn" "#a03020"; hairFade "fade.full",
// "fade.low", "fade.mid", "fade.skin"; stubble "stubble.none", "stubble.light",
// "stubble.shadow", "stubble.heavy" (values after the dot). NPCs by look: "Ada" (feminine, pale,
// hair.long, fade.full, black, stubble.none; shirt.red and trousers.red) and "Bo" (masculine,
// dark, hair.short, fade.low, auburn, stubble.light, moustache.thin, beard.full; cap and veil).
CatalogueSpec dressable_catalogue();

// Every section present, in the order the reader takes them.
qm_assets::ContainerParts catalogue_parts(const CatalogueSpec& recipe);
Bytes catalogue_file(const CatalogueSpec& recipe);

// ---------------------------------------------------------------------------------------------
// Cooked folders of the character assets

// Renames the joint or clip named `from`; throws when the recipe has none of that name.
void rename_joint(CharacterSpec& recipe, std::string_view from, std::string_view to);
void rename_clip(CharacterSpec& recipe, std::string_view from, std::string_view to);

// The model sets the character catalogue names by default: one cooked from sample_character,
// one that is not cooked, one cooked from sample_character with its "idle" clip renamed.
inline constexpr std::string_view kCrewSet = "character:crew";
inline constexpr std::string_view kUncookedSet = "character:ghost";
inline constexpr std::string_view kIdlelessSet = "character:statue";

// dressable_catalogue plus one NPC by set, without idles, for each of `sets` in order (named
// "npc:{set}").
CatalogueSpec character_catalogue(std::span<const std::string_view> sets);

// The regions the crowd and line-up scenes stand on. The slope is the 16 x 16 yard with a 3 x 3
// grid of heights h(c, r) = 0.1 (2 - c) + 0.2 (2 - r) (0.6 at (0, 0), 0 from (2, 2) on), its
// floor laid on the ground those heights give. The flat region has no height samples: its floor,
// the yard's grid laid 2 x 5 times from (0, 0.5, 0) to (32, 0.5, 80), puts its single height at 0.5
// and reaches under the crowd's grid (x 1 to 21, z 44 to 66).
inline constexpr std::string_view kSlopeRegion = "region:slope";
inline constexpr std::string_view kFlatRegion = "region:flat";
inline constexpr float kFlatRegionHeight = 0.5f;
Bytes slope_region_file();
Bytes flat_region_file();

// What a cooked folder of the character assets holds; a member left empty is not cooked.
struct CharacterFolderContents {
  std::optional<CharacterSpec> body{};                        // "character:body-v2"
  std::optional<Bytes> catalogue{};                           // "catalogue:world"'s file
  std::vector<std::pair<std::string, CharacterSpec>> sets{};  // model sets by asset name
  std::vector<std::pair<std::string, Bytes>> regions{};       // region files by asset name
};
// The dressable set at `grid` as the body set, the character catalogue naming kCrewSet,
// kUncookedSet and kIdlelessSet, the two of them that are cooked, and the regions kSlopeRegion
// and kFlatRegion.
CharacterFolderContents character_folder_contents(std::uint32_t grid = 2);
CookedFolder character_folder(const CharacterFolderContents& contents);

// The folders of the fixture tool's `characters` and `characters-bad`: the character folder of
// character_folder_contents with figure_character as its body set, joined with
// sample_tool_folder (whose selection "world:test" a cooked-selection script names), so that a
// crowd's or line-up's characters stand on their cells as figures. The bad one's catalogue
// adds, under names of their own, the skin option "sallow" valued "#12" and the hair fade
// "fade.long" valued "long", neither of which a look can read. Throws when the two folders
// share an asset name.
CookedFolder characters_tool_folder(bool bad);

}  // namespace qm_cooked
