#include "render/characters/crowd_cpu.hpp"

#include <algorithm>
#include <optional>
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

// The outfits of the entries accepted so far, found by hash in an open-addressed table of the
// entries' indices: one hash per attempt, compared outfits only on equal hashes, and no
// allocation per outfit.
class OutfitSet {
 public:
  // Over `entries`, which hold only accepted looks and grow by one after each insert that
  // succeeds; room for `most` outfits, the table at most half full so probes stay short.
  OutfitSet(const std::vector<CrowdEntry>& entries, std::size_t most)
      : entries_(entries), most_(most) {
    hashes_.reserve(most);
    std::size_t size = 16;
    while (size < 2 * most) size *= 2;
    slots_.assign(size, kEmpty);
  }

  // Whether no entry holds an equal outfit; if so, the next entry is taken to hold it.
  bool insert(const Outfit& outfit) {
    const std::size_t hash = CrowdOutfitHash{}(outfit);
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = hash & mask;
    for (; slots_[slot] != kEmpty; slot = (slot + 1) & mask) {
      const std::uint32_t at = slots_[slot];
      if (hashes_[at] == hash && entries_[at].outfit == outfit) return false;
    }
    QM_ASSERT(hashes_.size() < most_, "more than the {} outfits the set was made for", most_);
    QM_ASSERT(entries_.size() == hashes_.size(), "an outfit set out of step with its entries");
    slots_[slot] = static_cast<std::uint32_t>(hashes_.size());
    hashes_.push_back(hash);
    return true;
  }

 private:
  static constexpr std::uint32_t kEmpty = ~std::uint32_t{0};

  const std::vector<CrowdEntry>& entries_;
  std::size_t most_;
  std::vector<std::size_t> hashes_;
  std::vector<std::uint32_t> slots_;
};

std::vector<std::string> option_names(const look::Wardrobe& wardrobe, std::string_view kind) {
  std::vector<std::string> names;
  for (auto& [name, value] : look::options_of(wardrobe, kind)) names.push_back(std::move(name));
  return names;
}

// A pick from `list`, by index; 0 without a draw when it is empty.
std::size_t pick_from(SplitMix64& rng, const std::vector<std::string>& list) {
  return list.empty() ? 0 : rng.pick(list.size());
}

// The name picked, or the empty text an empty list gives.
const std::string& name_at(const std::vector<std::string>& list, std::size_t i) {
  static const std::string kNone;
  return list.empty() ? kNone : list[i];
}

// What look::read makes of each name an option list holds, resolved once per crowd instead of
// once per attempt: the attempts draw from a few dozen names, hundreds of times. Each entry is
// what read's own steps give for that name, so an outfit built from them equals read's.
template <class T>
struct ResolvedList {
  std::vector<std::optional<T>> values{};  // per list entry; empty where read fails on it
  std::optional<T> none{};                 // for the empty text an empty list gives

  // The entry of the name_at(list, i) name.
  const std::optional<T>& at(std::size_t i) const { return values.empty() ? none : values[i]; }
};

template <class T, class Resolve>
ResolvedList<T> resolve_list(const std::vector<std::string>& names, Resolve&& resolve) {
  ResolvedList<T> list;
  list.values.reserve(names.size());
  for (const std::string& name : names) list.values.push_back(resolve(name));
  list.none = resolve(std::string_view());
  return list;
}

// A wearable drawn for a slot: the wardrobe's record of that name (read skips names it lacks)
// and its garment, empty when a colour does not parse.
struct ResolvedWearable {
  const qm_assets::Wearable* wearable = nullptr;
  std::optional<WornGarment> garment{};
};

struct ResolvedOptions {
  ResolvedList<Rgb> skins;
  ResolvedList<std::string> hair_fades;  // the option's value, when read accepts it
  ResolvedList<Rgb> hair_colours;
  ResolvedList<std::string> stubbles;
  // Per slot of options.wearables, in its order: per name.
  std::vector<std::vector<ResolvedWearable>> wearables;

  ResolvedOptions(const OptionLists& options, const look::Wardrobe& wardrobe) {
    const auto colour = [&](std::string_view kind) {
      return [&wardrobe, kind](std::string_view name) -> std::optional<Rgb> {
        auto rgb = look::colour_option(wardrobe, name, kind);
        return rgb ? std::optional(*rgb) : std::nullopt;
      };
    };
    const auto value = [&](std::string_view kind, bool (*known)(std::string_view)) {
      return [&wardrobe, kind, known](std::string_view name) -> std::optional<std::string> {
        auto text = look::option(wardrobe, name, kind);
        return text && known(*text) ? std::optional(std::move(*text)) : std::nullopt;
      };
    };
    skins = resolve_list<Rgb>(options.skins, colour("skin"));
    hair_fades =
        resolve_list<std::string>(options.hair_fades, value("hairFade", look::known_hair_fade));
    hair_colours = resolve_list<Rgb>(options.hair_colours, colour("hairColour"));
    stubbles = resolve_list<std::string>(options.stubbles, value("stubble", look::known_stubble));
    wearables.reserve(options.wearables.size());
    for (const auto& [slot, names] : options.wearables) {
      auto& resolved = wearables.emplace_back();
      resolved.reserve(names.size());
      for (const std::string& name : names) {
        ResolvedWearable w;
        if (const auto found = wardrobe.wearables.find(name); found != wardrobe.wearables.end()) {
          w.wearable = &found->second;
          if (auto garment = look::garment_of(found->second)) w.garment = std::move(*garment);
        }
        resolved.push_back(std::move(w));
      }
    }
  }
};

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
  if (characters == 0) return entries;
  const ResolvedOptions resolved(options, wardrobe);
  OutfitSet accepted(entries, characters);
  SplitMix64 rng(kLookSeed);
  const std::uint64_t attempts = std::uint64_t{kAttemptsPerCharacter} * characters;
  // One attempt's entry, filled anew each time: its texts and equipment list keep their
  // storage, so only an accepted look is copied out.
  CrowdEntry entry;
  entry.equipment.reserve(options.wearables.size());
  qm_assets::NpcLook& look = entry.look;
  std::vector<const ResolvedWearable*> worn;
  worn.reserve(options.wearables.size());
  for (std::uint64_t attempt = 0; attempt < attempts && entries.size() < characters; ++attempt) {
    bool bearded = true;
    if (!options.bodies.empty()) {
      const std::size_t body = rng.pick(options.bodies.size());
      look.body_type = options.bodies[body];
      bearded = options.bearded[body];
    } else {
      look.body_type.clear();
    }
    // The draws in the order of the look's fields, as look::read would resolve them.
    const std::size_t skin = pick_from(rng, options.skins);
    const std::size_t fade = pick_from(rng, options.hair_fades);
    const std::size_t hair_colour = pick_from(rng, options.hair_colours);
    const std::size_t stubble = pick_from(rng, options.stubbles);
    look.skin = name_at(options.skins, skin);
    look.hair_fade = name_at(options.hair_fades, fade);
    look.hair_colour = name_at(options.hair_colours, hair_colour);
    look.stubble = name_at(options.stubbles, stubble);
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
    worn.clear();
    std::size_t slot_index = 0;
    for (const auto& [slot, names] : options.wearables) {
      const std::size_t this_slot = slot_index++;
      if (!(rng.uniform() < wearable_chance(slot)) || names.empty()) continue;
      const std::size_t pick = rng.pick(names.size());
      entry.equipment.push_back({slot, names[pick]});
      worn.push_back(&resolved.wearables[this_slot][pick]);
    }
    // look::read of the look, from the resolved pieces and step for step with it (the crowd
    // tests pin the looks of broken pieces): a failing piece drops the attempt.
    const auto& skin_rgb = resolved.skins.at(skin);
    const auto& fade_value = resolved.hair_fades.at(fade);
    const auto& hair_rgb = resolved.hair_colours.at(hair_colour);
    const auto& stubble_value = resolved.stubbles.at(stubble);
    if (!skin_rgb || !fade_value || !hair_rgb || !stubble_value) continue;
    Outfit outfit;
    outfit.garments.reserve(worn.size());
    bool hair_hidden = false;
    bool face_hidden = false;
    bool dressed = true;
    for (const ResolvedWearable* w : worn) {
      if (w->wearable == nullptr) continue;  // not in the wardrobe: skipped
      if (!w->garment) {
        dressed = false;
        break;
      }
      hair_hidden |= w->wearable->hides_hair();
      face_hidden |= w->wearable->hides_face();
      outfit.garments.push_back(*w->garment);
    }
    if (!dressed) continue;
    std::sort(outfit.garments.begin(), outfit.garments.end());
    outfit.body = look.body_type;
    outfit.skin = *skin_rgb;
    outfit.hair_colour = *hair_rgb;
    if (!hair_hidden) outfit.hair = look.hair;
    outfit.hair_fade = *fade_value;
    outfit.stubble = face_hidden ? std::string("none") : *stubble_value;
    if (!face_hidden) {
      outfit.moustache = look.moustache;
      outfit.beard = look.beard;
    }
    if (!accepted.insert(outfit)) continue;
    entry.held = rng.uniform() < kHeldChance;
    entries.push_back(entry);  // the scratch entry's outfit is empty: nothing to copy
    entries.back().outfit = std::move(outfit);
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
