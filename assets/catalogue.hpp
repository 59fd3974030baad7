#pragma once
// The cooked catalogue: the game world's tables (planets, areas, wearables, appearance values,
// NPCs and their idles, placements, sounds, props, nodes, walls, entities, items, skills,
// vehicles). The parse reads it whole in one pass, resolves every text through the string
// table and every run into another section, and gives records that own all their data, so the
// container may be dropped as soon as it returns.
//
// Most fields are only carried: their meaning belongs to the cooking tool and to users outside
// this library. Their names say where they sit in the file record (`text_4`, `words_16`).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "assets/container.hpp"

namespace qm_assets {

inline constexpr std::uint32_t kCatalogueVersion = 16;

// ---------------------------------------------------------------------------------------------
// File records (little-endian, 4-byte aligned). Text fields are string indices; 0xFFFFFFFF
// is none for an optional text.

template <std::size_t N>
using Words = std::array<std::uint32_t, N>;

struct CatalogueHeader {
  std::uint32_t version = kCatalogueVersion;
  std::uint32_t header_word = 0;
  Words<2> ignored{};
  static constexpr std::size_t kSize = 16, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.version), v(s.header_word), v(s.ignored);
  }
};

// A run of records of another section: records first to first + count - 1.
struct RunRecord {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  static constexpr std::size_t kSize = 8, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.first), v(s.count);
  }
};

struct CataloguePairRecord {
  std::uint32_t first = 0, second = 0;
  static constexpr std::size_t kSize = 8, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.first), v(s.second);
  }
};

struct PlanetRecord {
  std::uint32_t name = 0, text_4 = 0, text_8 = 0, text_12 = 0xFFFFFFFF;
  Words<4> words_16{};
  std::uint32_t flag = 0;
  Words<2> words_36{};
  std::uint32_t sea = 0;
  Words<2> extent{};
  std::uint32_t word_56 = 0;
  std::uint32_t cells_offset = 0;  // into SEAC
  static constexpr std::size_t kSize = 64, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.name), v(s.text_4), v(s.text_8), v(s.text_12), v(s.words_16), v(s.flag), v(s.words_36),
        v(s.sea);
    v(s.extent), v(s.word_56), v(s.cells_offset);
  }
};

struct AreaRecord {
  std::uint32_t name = 0, text_4 = 0, text_8 = 0xFFFFFFFF, text_12 = 0xFFFFFFFF, text_16 = 0;
  std::uint32_t flag = 0;
  Words<6> words_24{};
  std::uint32_t word_48 = 0;
  static constexpr std::size_t kSize = 52, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.name), v(s.text_4), v(s.text_8), v(s.text_12), v(s.text_16), v(s.flag), v(s.words_24),
        v(s.word_48);
  }
};

struct WearableRecord {
  std::uint32_t name = 0, text_4 = 0, body_slot = 0;
  std::uint32_t flags = 0;  // bit 0 flag_a, bit 1 flag_b
  RunRecord pairs{};
  static constexpr std::size_t kSize = 24, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.name), v(s.text_4), v(s.body_slot), v(s.flags), v(s.pairs);
  }
};

struct AppearanceRecord {
  std::uint32_t category = 0, name = 0, value = 0;
  static constexpr std::size_t kSize = 12, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.category), v(s.name), v(s.value);
  }
};

struct NpcIdleRecord {
  std::uint32_t clip = 0;
  std::uint32_t mode = 0;  // below 2
  std::array<float, 2> every{};
  float weight = 0;
  RunRecord bones{};  // into IDLB
  static constexpr std::size_t kSize = 28, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.clip), v(s.mode), v(s.every), v(s.weight), v(s.bones);
  }
};

// One text record (IDLB bone names, SNDF file names).
struct TextRecord {
  std::uint32_t text = 0;
  static constexpr std::size_t kSize = 4, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.text);
  }
};
using IdleBone = TextRecord;
using SoundFile = TextRecord;

inline constexpr std::uint32_t kNpcByLook = 0xFFFFFFFF;

struct NpcRecord {
  std::uint32_t name = 0, text_4 = 0;
  // The look, read only when `set` is kNpcByLook: body type, skin, hair (optional), hair fade,
  // hair colour, stubble, moustache (optional), beard (optional).
  Words<8> look{};
  RunRecord equipment{};  // into PAIR
  std::uint32_t set = kNpcByLook;
  Words<2> words_52{};
  RunRecord idles{};  // into IDLE
  std::uint32_t text_68 = 0xFFFFFFFF, text_72 = 0xFFFFFFFF, text_76 = 0xFFFFFFFF;
  static constexpr std::size_t kSize = 80, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.name), v(s.text_4), v(s.look), v(s.equipment), v(s.set), v(s.words_52), v(s.idles),
        v(s.text_68);
    v(s.text_72), v(s.text_76);
  }
};

struct PlacementRecord {
  std::uint32_t name = 0, text_4 = 0, text_8 = 0;
  Words<2> words_12{};
  std::uint32_t word_20 = 0;
  std::uint32_t facing = 0;  // below 4
  std::uint32_t flags = 0;   // bit 0 flag_a, bit 1 flag_b
  static constexpr std::size_t kSize = 32, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.name), v(s.text_4), v(s.text_8), v(s.words_12), v(s.word_20), v(s.facing), v(s.flags);
  }
};

struct SoundRecord {
  std::uint32_t name = 0;
  std::uint32_t bus = 0;    // below 5
  std::uint32_t flags = 0;  // bit 0 flag_a, bit 1 flag_b, bit 2 rolloff present, bit 3 flag_d
  std::uint32_t word_12 = 0;
  float value_16 = 0;
  Words<2> words_20{};
  std::uint32_t rolloff = 0;  // below 3, whatever the flag
  RunRecord files{};          // into SNDF
  static constexpr std::size_t kSize = 40, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.name), v(s.bus), v(s.flags), v(s.word_12), v(s.value_16), v(s.words_20), v(s.rolloff),
        v(s.files);
  }
};

struct BesideTileRecord {
  Words<2> words{};
  static constexpr std::size_t kSize = 8, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.words);
  }
};

struct PropRecord {
  std::uint32_t name = 0, text_4 = 0;
  Words<2> words_8{};
  std::uint32_t word_16 = 0;
  Words<2> words_20{};
  // bit 0 flag_ab present, bit 1 its value, bit 2 flag_c, bit 3 flag_d, bit 4 attachment present
  std::uint32_t flags = 0;
  std::uint32_t text_32 = 0xFFFFFFFF, text_36 = 0xFFFFFFFF;
  std::uint32_t attachment_name = 0;
  RunRecord beside{};  // into SIDE
  Words<12> attachment_words{};
  static constexpr std::size_t kSize = 100, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.name), v(s.text_4), v(s.words_8), v(s.word_16), v(s.words_20), v(s.flags), v(s.text_32),
        v(s.text_36);
    v(s.attachment_name), v(s.beside), v(s.attachment_words);
  }
};

struct NodeRecord {
  std::uint32_t name = 0, text_4 = 0;
  Words<2> words_8{};
  std::uint32_t word_16 = 0;
  static constexpr std::size_t kSize = 20, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.name), v(s.text_4), v(s.words_8), v(s.word_16);
  }
};

struct WallRecord {
  std::uint32_t name = 0;
  Words<2> words_4{};
  std::uint32_t word_12 = 0;
  std::uint32_t flag = 0;
  static constexpr std::size_t kSize = 20, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.name), v(s.words_4), v(s.word_12), v(s.flag);
  }
};

struct EntityRecord {
  std::uint32_t name = 0, text_4 = 0, text_8 = 0xFFFFFFFF;
  static constexpr std::size_t kSize = 12, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.name), v(s.text_4), v(s.text_8);
  }
};

struct ItemLookRecord {
  std::uint32_t word_0 = 0;
  std::uint32_t name = 0;
  Words<9> words_8{};
  static constexpr std::size_t kSize = 44, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.word_0), v(s.name), v(s.words_8);
  }
};

struct ItemRecord {
  std::uint32_t name = 0, text_4 = 0xFFFFFFFF, text_8 = 0xFFFFFFFF;
  RunRecord looks{};  // into GLOK
  static constexpr std::size_t kSize = 20, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.name), v(s.text_4), v(s.text_8), v(s.looks);
  }
};

struct SkillUnlockRecord {
  std::uint32_t name = 0, word_4 = 0, text_8 = 0, text_12 = 0xFFFFFFFF;
  static constexpr std::size_t kSize = 16, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.name), v(s.word_4), v(s.text_8), v(s.text_12);
  }
};

struct SkillRecord {
  std::uint32_t name = 0, text_4 = 0, text_8 = 0, text_12 = 0;
  RunRecord unlocks{};  // into UNLK
  static constexpr std::size_t kSize = 24, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.name), v(s.text_4), v(s.text_8), v(s.text_12), v(s.unlocks);
  }
};

struct WheelRecord {
  std::uint32_t name = 0;
  Words<2> words_4{};
  float value_12 = 0;
  std::uint32_t flag = 0;
  std::uint32_t blocks = 0;  // bit 0 block_a present, bit 1 block_b present
  Words<12> block_a{};
  Words<12> block_b{};
  static constexpr std::size_t kSize = 120, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.name), v(s.words_4), v(s.value_12), v(s.flag), v(s.blocks), v(s.block_a), v(s.block_b);
  }
};

struct LampRecord {
  Words<3> words{};
  static constexpr std::size_t kSize = 12, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.words);
  }
};

struct VehicleRecord {
  std::uint32_t name = 0, text_4 = 0, text_8 = 0;
  float value_12 = 0;
  Words<14> words_16{};
  RunRecord wheels{};  // into WHEL
  RunRecord lamps{};   // into LAMP
  static constexpr std::size_t kSize = 88, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.name), v(s.text_4), v(s.text_8), v(s.value_12), v(s.words_16), v(s.wheels), v(s.lamps);
  }
};

// ---------------------------------------------------------------------------------------------
// Owned records

using OptText = std::optional<std::string>;

struct CataloguePair {
  std::string first{};
  std::string second{};
  bool operator==(const CataloguePair&) const = default;
};

struct SeaChart {
  Words<2> extent{};
  std::uint32_t word_56 = 0;
  std::vector<std::uint8_t> cells{};  // extent[0] x extent[1] bytes
  bool operator==(const SeaChart&) const = default;
};

struct Planet {
  std::string name{}, text_4{}, text_8{};
  OptText text_12{};
  Words<4> words_16{};
  bool flag = false;
  Words<2> words_36{};
  std::uint32_t sea = 0;
  std::optional<SeaChart> sea_chart{};  // exactly when sea is not 0
  bool operator==(const Planet&) const = default;
};

struct Area {
  std::string name{}, text_4{};
  OptText text_8{}, text_12{};
  std::string text_16{};
  bool flag = false;
  Words<6> words_24{};
  std::uint32_t word_48 = 0;
  bool operator==(const Area&) const = default;
};

struct Wearable {
  std::string name{};
  std::string text_4{};
  std::string body_slot{};  // "body", "legs", "feet", "head"
  bool flag_a = false;
  bool flag_b = false;
  std::vector<CataloguePair> pairs{};
  bool operator==(const Wearable&) const = default;

  // The names the character system reads them by.
  const std::string& garment() const { return text_4; }  // a garment part of the model set
  const std::string& slot() const { return body_slot; }
  // (material name, colour text "#rrggbb") pairs: the tint of that material of the garment.
  const std::vector<CataloguePair>& colours() const { return pairs; }
  bool hides_hair() const { return flag_a; }
  bool hides_face() const { return flag_b; }
};

struct Appearance {
  std::string category{};  // "skin", "hairColour", "hairFade", "stubble", ...
  std::string name{};
  std::string value{};
  bool operator==(const Appearance&) const = default;

  const std::string& kind() const { return category; }
};

enum class IdleMode : std::uint8_t { Overlay = 0, Takeover = 1 };

struct NpcIdle {
  std::string clip{};
  std::array<float, 2> every{};  // the wait range in seconds, least first
  float weight = 0;
  IdleMode mode = IdleMode::Overlay;
  std::vector<std::string> bones{};  // the joints an overlay idle moves

  // Equal lengths and element-wise equal fields; floats by value, so a NaN never matches.
  static bool slice_eq(std::span<const NpcIdle> a, std::span<const NpcIdle> b);
};

struct NpcLook {
  std::string body_type{};
  std::string skin{};
  OptText hair{};
  std::string hair_fade{};
  std::string hair_colour{};
  std::string stubble{};
  OptText moustache{};
  OptText beard{};
  bool operator==(const NpcLook&) const = default;
};

// An NPC's form: a look of its own, or a model set by name.
struct NpcByLook {
  NpcLook look{};
  bool operator==(const NpcByLook&) const = default;
};
struct NpcBySet {
  std::string set{};
  bool operator==(const NpcBySet&) const = default;
};
struct NpcForm {
  using ByLook = NpcByLook;
  using BySet = NpcBySet;
  std::variant<ByLook, BySet> value{};
  bool operator==(const NpcForm&) const = default;
};

struct Npc {
  std::string name{};
  std::string text_4{};
  NpcForm form{};
  std::vector<CataloguePair> equipment{};  // (slot, wearable name)
  std::vector<NpcIdle> idles{};
  Words<2> words_52{};
  OptText text_68{}, text_72{}, text_76{};
};

struct Placement {
  std::string name{}, text_4{}, text_8{};
  Words<2> words_12{};
  std::uint32_t word_20 = 0;
  std::uint32_t facing = 0;
  bool flag_a = false, flag_b = false;
  bool operator==(const Placement&) const = default;
};

struct Sound {
  std::string name{};
  std::uint32_t bus = 0;
  bool flag_a = false, flag_b = false, flag_d = false;
  std::uint32_t word_12 = 0;
  float value_16 = 0;
  Words<2> words_20{};
  std::optional<std::uint32_t> rolloff{};
  std::vector<std::string> files{};
};

struct BesideTile {
  Words<2> words{};
  bool operator==(const BesideTile&) const = default;
};

struct PropAttachment {
  std::string name{};
  Words<12> words{};
  bool operator==(const PropAttachment&) const = default;
};

struct Prop {
  std::string name{}, text_4{};
  Words<2> words_8{};
  std::uint32_t word_16 = 0;
  Words<2> words_20{};
  std::optional<bool> flag_ab{};
  bool flag_c = false, flag_d = false;
  OptText text_32{}, text_36{};
  std::optional<PropAttachment> attachment{};
  std::vector<BesideTile> beside{};
  bool operator==(const Prop&) const = default;
};

struct CatalogueNode {
  std::string name{}, text_4{};
  Words<2> words_8{};
  std::uint32_t word_16 = 0;
  bool operator==(const CatalogueNode&) const = default;
};

struct Wall {
  std::string name{};
  Words<2> words_4{};
  std::uint32_t word_12 = 0;
  bool flag = false;
  bool operator==(const Wall&) const = default;
};

struct Entity {
  std::string name{}, text_4{};
  OptText text_8{};
  bool operator==(const Entity&) const = default;
};

struct ItemLook {
  std::uint32_t word_0 = 0;
  std::string name{};
  Words<9> words_8{};
  bool operator==(const ItemLook&) const = default;
};

struct Item {
  std::string name{};
  OptText text_4{}, text_8{};
  std::vector<ItemLook> looks{};
  bool operator==(const Item&) const = default;
};

struct SkillUnlock {
  std::string name{};
  std::uint32_t word_4 = 0;
  std::string text_8{};
  OptText text_12{};
  bool operator==(const SkillUnlock&) const = default;
};

struct Skill {
  std::string name{}, text_4{}, text_8{}, text_12{};
  std::vector<SkillUnlock> unlocks{};
  bool operator==(const Skill&) const = default;
};

struct Wheel {
  std::string name{};
  Words<2> words_4{};
  float value_12 = 0;
  bool flag = false;
  std::optional<Words<12>> block_a{};
  std::optional<Words<12>> block_b{};
};

struct Lamp {
  Words<3> words{};
  bool operator==(const Lamp&) const = default;
};

struct Vehicle {
  std::string name{}, text_4{}, text_8{};
  float value_12 = 0;
  Words<14> words_16{};
  std::vector<Wheel> wheels{};
  std::vector<Lamp> lamps{};
};

struct CatalogueAsset {
  std::vector<Planet> planets{};
  std::vector<Area> areas{};
  std::vector<Wearable> wearables{};
  std::vector<Appearance> appearance{};
  std::vector<Npc> npcs{};
  std::vector<Placement> placements{};
  std::vector<Sound> sounds{};
  std::vector<Prop> props{};
  std::vector<CatalogueNode> nodes{};
  std::vector<Wall> walls{};
  std::vector<Entity> entities{};
  std::vector<Item> items{};
  std::vector<Skill> skills{};
  std::vector<Vehicle> vehicles{};
  std::uint32_t header_word = 0;

  // The whole catalogue, owned; the container is not kept. The first fault ends the parse.
  static AssetResult<CatalogueAsset> parse(const CookedContainer& container);
};

// Diagnostic text forms: the type's name and its fields in declaration order.
std::string to_string(IdleMode mode);
std::string to_string(const NpcIdle& idle);
std::string to_string(const NpcLook& look);
std::ostream& operator<<(std::ostream& out, IdleMode mode);
std::ostream& operator<<(std::ostream& out, const NpcIdle& idle);
std::ostream& operator<<(std::ostream& out, const NpcLook& look);

}  // namespace qm_assets
