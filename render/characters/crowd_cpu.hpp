#pragma once
// The crowd's CPU steps, over the parsed character set and the wardrobe: the option lists a
// crowd draws from, the look generator, the twins, the shuffled jittered grid and the start
// motions; and the ground the crowd and the line-up stand on. No GPU, no files.

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "anim/locomotion.hpp"
#include "assets/catalogue.hpp"
#include "assets/character.hpp"
#include "render/characters/look.hpp"
#include "render/region_ground.hpp"

namespace qm_render::characters {

// A region's ground as the crowd and the line-up sample it: `width` x `width` heights one
// metre apart (sample (c, r) at x = c, z = r), or `flat` everywhere when there are none. A
// grid with heights but a width of 0, or fewer than width x width heights, counts as flat.
struct GroundGrid {
  RegionGround ground{};

  // The bilinear blend of the four samples around (x, z), indices clamped to the grid.
  float height_at(float x, float z) const;
};

namespace crowd {

inline constexpr std::uint64_t kLookSeed = 99537553;
inline constexpr std::uint64_t kShuffleSeed = 86912383;
inline constexpr std::uint64_t kJitterSeed = 0x5121BD194DE8F582ULL;
inline constexpr std::uint64_t kMotionSeed = 98878303;
inline constexpr float kHairChance = 0.85f;
inline constexpr float kFacialHairChance = 0.35f;
inline constexpr float kHeldChance = 0.25f;
// Bodies at least this feminine never get a moustache or a beard.
inline constexpr float kFacialHairBar = 0.5f;
inline constexpr std::uint32_t kAttemptsPerCharacter = 20;
inline constexpr std::uint32_t kLooksPerTwin = 10;
inline constexpr float kTwinOffset = 0.45f;  // metres along x
inline constexpr std::uint32_t kColumns = 20;
inline constexpr std::uint32_t kRows = 22;
inline constexpr std::uint32_t kCells = kColumns * kRows;
inline constexpr float kFirstCellX = 1;
inline constexpr float kFirstCellZ = 44;
inline constexpr float kWalkBelow = 0.35f;
inline constexpr float kRunBelow = 0.5f;
inline constexpr float kStartSpread = 2;  // seconds

// What a crowd's looks are drawn from.
struct OptionLists {
  std::vector<std::string> bodies{};  // body records in table order, named only
  std::vector<bool> bearded{};        // per body: facial hair may be drawn
  std::vector<std::string> skins{};   // appearance options by look::options_of
  std::vector<std::string> hair_fades{};
  std::vector<std::string> hair_colours{};
  std::vector<std::string> stubbles{};
  std::vector<std::string> hairs{};  // hair parts grouped by region name
  std::map<std::string, std::vector<std::string>> facial_hair{};  // by region name
  std::map<std::string, std::vector<std::string>> wearables{};    // by slot, names sorted
};

OptionLists option_lists(const qm_assets::CharacterAsset& set, const look::Wardrobe& wardrobe);

// The chance that a slot's wearable is drawn.
float wearable_chance(std::string_view slot);

// One member of the crowd while it is built.
struct CrowdEntry {
  bool twin = false;
  std::uint32_t partner = 0;  // the entry a twin stands beside
  qm_assets::NpcLook look{};
  std::vector<qm_assets::CataloguePair> equipment{};  // (slot, wearable name)
  bool held = false;
  Outfit outfit{};  // the look as look::read resolves it: the crowd places it without a second read

  bool operator==(const CrowdEntry&) const = default;
};

// Up to `characters` entries of distinct resolvable looks with their outfits, in at most
// 20 x `characters` attempts; looks that do not resolve or repeat an earlier outfit are
// dropped silently.
std::vector<CrowdEntry> generate_looks(const OptionLists& options, const look::Wardrobe& wardrobe,
                                       std::uint32_t characters);

// Appends one twin per ten entries (rounded up), of entries 0, 10, 20, ...
void twins(std::vector<CrowdEntry>& entries);

// Where an entry stands and which way it faces (radians about the vertical axis).
struct Spot {
  float x = 0;
  float z = 0;
  float heading = 0;

  bool operator==(const Spot&) const = default;
};

// The cell numbers 0 to 439 shuffled from the shuffle seed.
std::array<std::uint32_t, kCells> shuffled_cells();
// One spot per entry: a jittered cell of the shuffled grid (cells repeat after 440), or beside
// its partner for a twin.
std::vector<Spot> positions(std::span<const CrowdEntry> entries);

// The motion a placed character starts in, and how far into it.
struct StartMotion {
  anim::Motion motion = anim::Motion::Idle;
  float seconds = 0;

  bool operator==(const StartMotion&) const = default;
};

// The start motions of `count` characters in placement order.
std::vector<StartMotion> start_motions(std::size_t count);

}  // namespace crowd
}  // namespace qm_render::characters
