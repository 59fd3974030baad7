#include "render/characters/crowd_cpu.hpp"

#include <algorithm>
#include <utility>

#include "base/assert.hpp"
#include "render/capture/lineup.hpp"
#include "render/characters/splitmix.hpp"

namespace qm_render::characters {

float GroundGrid::height_at(float x, float z) const {
  return capture::lineup_ground_height(
      capture::LineupGround{.heights = ground.heights, .side = ground.width, .height = ground.flat},
      x, z);
}

namespace crowd {
namespace {

constexpr float kFullTurn = 6.2831855f;

// The duplicate check hashes every generated outfit once; word-at-a-time string hashing keeps
// that well below the cost of resolving the look.
struct CrowdOutfitHash {
  std::size_t operator()(const Outfit& o) const {
    std::size_t h = 0;
    const auto mix = [&h](std::size_t v) { h ^= v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2); };
    const auto text = [&mix](std::string_view t) { mix(std::hash<std::string_view>{}(t)); };
    const auto optional_text = [&](const std::optional<std::string>& t) {
      mix(t.has_value());
      if (t) text(*t);
    };
    text(o.body);
    mix((std::size_t{o.skin[0]} << 16) | (std::size_t{o.skin[1]} << 8) | o.skin[2]);
    mix((std::size_t{o.hair_colour[0]} << 16) | (std::size_t{o.hair_colour[1]} << 8) |
        o.hair_colour[2]);
    optional_text(o.hair);
    text(o.hair_fade);
    text(o.stubble);
    optional_text(o.moustache);
    optional_text(o.beard);
    for (const WornGarment& g : o.garments) text(g.garment);
    mix(o.garments.size());
    mix(o.level);
    return h;
  }
};

// The outfits accepted so far, found by hash in an open-addressed table of their indices: one
// hash per attempt, compared outfits only on equal hashes, and no allocation per outfit.
class OutfitSet {
 public:
  // Room for `most` outfits; the table stays at most half full, so probes stay short.
  explicit OutfitSet(std::size_t most) : most_(most) {
    outfits_.reserve(most);
    hashes_.reserve(most);
    std::size_t size = 16;
    while (size < 2 * most) size *= 2;
    slots_.assign(size, kEmpty);
  }

  // Adds the outfit unless an equal one is held; whether it was added.
  bool insert(Outfit&& outfit) {
    const std::size_t hash = CrowdOutfitHash{}(outfit);
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = hash & mask;
    for (; slots_[slot] != kEmpty; slot = (slot + 1) & mask) {
      const std::uint32_t at = slots_[slot];
      if (hashes_[at] == hash && outfits_[at] == outfit) return false;
    }
    QM_ASSERT(outfits_.size() < most_, "more than the {} outfits the set was made for", most_);
    slots_[slot] = static_cast<std::uint32_t>(outfits_.size());
    outfits_.push_back(std::move(outfit));
    hashes_.push_back(hash);
    return true;
  }

 private:
  static constexpr std::uint32_t kEmpty = ~std::uint32_t{0};

  std::size_t most_;
  std::vector<Outfit> outfits_;
  std::vector<std::size_t> hashes_;
  std::vector<std::uint32_t> slots_;
};

std::vector<std::string> option_names(const look::Wardrobe& wardrobe, std::string_view kind) {
  std::vector<std::string> names;
  for (auto& [name, value] : look::options_of(wardrobe, kind)) names.push_back(std::move(name));
  return names;
}

// A pick from `list`, or the empty text without a draw when it is empty.
const std::string& pick_from(SplitMix64& rng, const std::vector<std::string>& list) {
  static const std::string kNone;
  return list.empty() ? kNone : list[rng.pick(list.size())];
}

}  // namespace

OptionLists option_lists(const qm_assets::CharacterAsset& set, const look::Wardrobe& wardrobe) {
  OptionLists o;
  for (std::size_t i = 0; i < set.bodies.size(); ++i) {
    const auto name = set.strings.get(set.bodies[i].key);
    if (!name) continue;
    // The merge dresses a body by its first record of that name.
    const auto record = set.body(*name);
    o.bodies.emplace_back(*name);
    o.bearded.push_back(!record || record->value < kFacialHairBar);
  }
  o.skins = option_names(wardrobe, "skin");
  o.hair_fades = option_names(wardrobe, "hairFade");
  o.hair_colours = option_names(wardrobe, "hairColour");
  o.stubbles = option_names(wardrobe, "stubble");

  std::map<std::string, std::vector<std::string>> hairs;
  for (std::size_t i = 0; i < set.parts.size(); ++i) {
    const qm_assets::PartRecord part = set.parts[i];
    if (part.kind != qm_assets::kPartHair && part.kind != qm_assets::kPartFacialHair) continue;
    const auto name = set.strings.get(part.name);
    if (!name) continue;
    std::string region(set.strings.get(part.region_name()).value_or(""));
    auto& groups = part.kind == qm_assets::kPartHair ? hairs : o.facial_hair;
    groups[std::move(region)].emplace_back(*name);
  }
  for (auto& [region, names] : hairs) {
    o.hairs.insert(o.hairs.end(), std::make_move_iterator(names.begin()),
                   std::make_move_iterator(names.end()));
  }

  std::vector<const qm_assets::Wearable*> wearables;
  wearables.reserve(wardrobe.wearables.size());
  for (const auto& [name, wearable] : wardrobe.wearables) wearables.push_back(&wearable);
  std::sort(wearables.begin(), wearables.end(),
            [](const auto* a, const auto* b) { return a->name < b->name; });
  for (const qm_assets::Wearable* w : wearables) o.wearables[w->slot()].push_back(w->name);
  return o;
}

float wearable_chance(std::string_view slot) {
  if (slot == "body" || slot == "legs") return 0.95f;
  if (slot == "feet") return 0.9f;
  if (slot == "head") return 0.3f;
  return 0.25f;
}

std::vector<CrowdEntry> generate_looks(const OptionLists& options, const look::Wardrobe& wardrobe,
                                       std::uint32_t characters) {
  std::vector<CrowdEntry> entries;
  entries.reserve(characters + characters / kLooksPerTwin + 1);  // the twins come after
  OutfitSet accepted(characters);
  SplitMix64 rng(kLookSeed);
  const std::uint64_t attempts = std::uint64_t{kAttemptsPerCharacter} * characters;
  // One attempt's entry, filled anew each time: its texts and equipment list keep their
  // storage, so only an accepted look is copied out.
  CrowdEntry entry;
  entry.equipment.reserve(options.wearables.size());
  qm_assets::NpcLook& look = entry.look;
  for (std::uint64_t attempt = 0; attempt < attempts && entries.size() < characters; ++attempt) {
    bool bearded = true;
    if (!options.bodies.empty()) {
      const std::size_t body = rng.pick(options.bodies.size());
      look.body_type = options.bodies[body];
      bearded = options.bearded[body];
    } else {
      look.body_type.clear();
    }
    look.skin = pick_from(rng, options.skins);
    look.hair_fade = pick_from(rng, options.hair_fades);
    look.hair_colour = pick_from(rng, options.hair_colours);
    look.stubble = pick_from(rng, options.stubbles);
    look.hair.reset();
    if (rng.uniform() < kHairChance && !options.hairs.empty()) {
      look.hair = options.hairs[rng.pick(options.hairs.size())];
    }
    look.moustache.reset();
    look.beard.reset();
    if (bearded) {
      for (const auto& [region, names] : options.facial_hair) {
        if (!(rng.uniform() < kFacialHairChance) || names.empty()) continue;
        (region == "moustache" ? look.moustache : look.beard) = names[rng.pick(names.size())];
      }
    }
    entry.equipment.clear();
    for (const auto& [slot, names] : options.wearables) {
      if (!(rng.uniform() < wearable_chance(slot)) || names.empty()) continue;
      entry.equipment.push_back({slot, names[rng.pick(names.size())]});
    }
    auto outfit = look::read(wardrobe, look, entry.equipment);
    if (!outfit || !accepted.insert(std::move(*outfit))) continue;
    entry.held = rng.uniform() < kHeldChance;
    entries.push_back(entry);
  }
  return entries;
}

void twins(std::vector<CrowdEntry>& entries) {
  const std::size_t distinct = entries.size();
  for (std::size_t i = 0; i < distinct; i += kLooksPerTwin) {
    CrowdEntry twin = entries[i];
    twin.twin = true;
    twin.partner = static_cast<std::uint32_t>(i);
    entries.push_back(std::move(twin));
  }
}

std::array<std::uint32_t, kCells> shuffled_cells() {
  std::array<std::uint32_t, kCells> cells{};
  for (std::uint32_t i = 0; i < kCells; ++i) cells[i] = i;
  SplitMix64 rng(kShuffleSeed);
  for (std::size_t k = kCells - 1; k >= 1; --k) std::swap(cells[k], cells[rng.pick(k + 1)]);
  return cells;
}

std::vector<Spot> positions(std::span<const CrowdEntry> entries) {
  const auto cells = shuffled_cells();
  SplitMix64 rng(kJitterSeed);
  std::vector<Spot> spots;
  spots.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const CrowdEntry& entry = entries[i];
    if (entry.twin && entry.partner < i) {
      const Spot& partner = spots[entry.partner];
      spots.push_back({partner.x + kTwinOffset, partner.z, partner.heading});
      continue;
    }
    const std::uint32_t cell = cells[i % kCells];
    const auto column = static_cast<float>(cell % kColumns);
    const auto row = static_cast<float>(cell / kColumns);
    const float u1 = rng.uniform();
    const float u2 = rng.uniform();
    const float u3 = rng.uniform();
    spots.push_back({column + kFirstCellX + 0.25f + 0.5f * u1,
                     row + kFirstCellZ + 0.25f + 0.5f * u2, u3 * kFullTurn});
  }
  return spots;
}

std::vector<StartMotion> start_motions(std::size_t count) {
  SplitMix64 rng(kMotionSeed);
  std::vector<StartMotion> motions;
  motions.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const float u1 = rng.uniform();
    const float u2 = rng.uniform();
    const anim::Motion motion = u1 < kWalkBelow  ? anim::Motion::Walk
                                : u1 < kRunBelow ? anim::Motion::Run
                                                 : anim::Motion::Idle;
    motions.push_back({motion, kStartSpread * u2});
  }
  return motions;
}

}  // namespace crowd
}  // namespace qm_render::characters
