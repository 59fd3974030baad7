/*
 * Hashes and prints outfits, and turns a catalogue into a wardrobe of wearables and appearance
 * options keyed by name. Appearance options are found by name and kind, and colours are parsed
 * from "#rrggbb" text. A wearable's material colours become a garment. read combines a look and
 * its equipment into an Outfit and fails with a message at the first piece that does not resolve.
 * Both garments and colours are sorted, so two outfits built in a different order compare and hash
 * equal.
 */
#include "render/characters/look.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/json/json.hpp"

namespace qm_render::characters {

namespace {

// The standard 64-bit FNV-1a offset basis; hash_value without a seed starts from it.
constexpr std::uint64_t kFnvBasis = 0xCBF29CE484222325ULL;

// FNV-1a over every field, each text and list behind its length so that neighbouring fields
// cannot trade bytes.
class Hasher {
 public:
  explicit Hasher(std::uint64_t basis) : state_(basis) {}
  void bytes(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) {
      // XOR then multiply by the 64-bit FNV prime, one byte at a time.
      state_ = (state_ ^ p[i]) * 0x100000001B3ULL;
    }
  }
  // Fed byte by byte from the low end, so the hash does not depend on the host's byte order.
  void u64(std::uint64_t v) {
    std::array<std::uint8_t, 8> le{};
    for (std::size_t i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(v >> (8 * i));
    bytes(le.data(), le.size());
  }
  // The length goes first, so "ab" followed by "c" hashes differently from "a" followed by "bc".
  void text(std::string_view s) {
    u64(s.size());
    bytes(s.data(), s.size());
  }
  void optional_text(const std::optional<std::string>& s) {
    // The presence flag keeps an absent text apart from an empty one.
    u64(s ? 1 : 0);
    if (s) text(*s);
  }
  void rgb(const Rgb& c) { bytes(c.data(), c.size()); }
  std::uint64_t value() const { return state_; }

 private:
  std::uint64_t state_;
};

std::string quoted_or_none(const std::optional<std::string>& s) {
  return s ? qm::json::quote(*s) : std::string("none");
}

std::string rgb_text(const Rgb& c) { return fmt::format("({}, {}, {})", c[0], c[1], c[2]); }

using qm::hex_digit;

std::string not_a_colour(std::string_view owner, std::string_view text) {
  return fmt::format("{}: {} isn't a colour", owner, qm::json::quote(text));
}

}  // namespace

std::size_t hash_value(const Outfit& o) { return hash_value(o, kFnvBasis); }

// Every field feeds the hash in a fixed order, level and portrait included. A different seed gives
// a separate hash of the same outfit.
std::size_t hash_value(const Outfit& o, std::uint64_t seed) {
  Hasher h(seed);
  h.text(o.body);
  h.rgb(o.skin);
  h.rgb(o.hair_colour);
  h.optional_text(o.hair);
  h.text(o.hair_fade);
  h.text(o.stubble);
  h.optional_text(o.moustache);
  h.optional_text(o.beard);
  h.u64(o.garments.size());
  for (const WornGarment& g : o.garments) {
    h.text(g.garment);
    h.u64(g.colours.size());
    for (const MaterialColour& c : g.colours) {
      h.text(c.material);
      h.rgb(c.colour);
    }
  }
  h.u64(o.level);
  h.u64(o.portrait ? 1 : 0);
  return static_cast<std::size_t>(h.value());
}

// Shows absent optional texts as none and quotes all texts, for readable test and log output.
std::ostream& operator<<(std::ostream& out, const Outfit& o) {
  std::string garments;
  for (const WornGarment& g : o.garments) {
    if (!garments.empty()) garments += ", ";
    garments += qm::json::quote(g.garment) + " [";
    for (std::size_t i = 0; i < g.colours.size(); ++i) {
      if (i > 0) garments += ", ";
      garments += qm::json::quote(g.colours[i].material) + " " + rgb_text(g.colours[i].colour);
    }
    garments += "]";
  }
  return out << fmt::format(
             "Outfit(body: {}, skin: {}, hair_colour: {}, hair: {}, hair_fade: {}, stubble: {}, "
             "moustache: {}, beard: {}, garments: [{}], level: {}, portrait: {})",
             qm::json::quote(o.body), rgb_text(o.skin), rgb_text(o.hair_colour),
             quoted_or_none(o.hair), qm::json::quote(o.hair_fade), qm::json::quote(o.stubble),
             quoted_or_none(o.moustache), quoted_or_none(o.beard), garments, o.level, o.portrait);
}

namespace look {

// insert_or_assign lets a later catalogue entry with the same name replace an earlier one.
Wardrobe id_maps(const qm_assets::CatalogueAsset& catalogue) {
  Wardrobe w;
  w.wearables.reserve(catalogue.wearables.size());
  for (const qm_assets::Wearable& wearable : catalogue.wearables) {
    w.wearables.insert_or_assign(wearable.name, wearable);
  }
  w.appearance.reserve(catalogue.appearance.size());
  for (const qm_assets::Appearance& option : catalogue.appearance) {
    w.appearance.insert_or_assign(option.name, Option{option.kind(), option.value});
  }
  return w;
}

// The kind must match as well, so a name that belongs to another kind fails just like a missing
// name.
std::expected<std::string, std::string> option(const Wardrobe& wardrobe, std::string_view name,
                                               std::string_view kind) {
  const auto found = wardrobe.appearance.find(std::string(name));
  if (found == wardrobe.appearance.end() || found->second.kind != kind) {
    return std::unexpected(fmt::format("no {} option {}", kind, name));
  }
  return found->second.value;
}

// Sorted by name and then by value, so the list has a fixed order whatever order the map iterates
// in.
std::vector<std::pair<std::string, std::string>> options_of(const Wardrobe& wardrobe,
                                                            std::string_view kind) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, option] : wardrobe.appearance) {
    if (option.kind == kind) out.emplace_back(name, option.value);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Accepts only '#' followed by six hex digits. For example, "#1a2b3c" gives (26, 43, 60), from
// 1*16+10, 2*16+11 and 3*16+12. Any other length, or a non-hex digit, gives none.
std::optional<Rgb> parse_colour(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  Rgb rgb{};
  for (std::size_t i = 0; i < 3; ++i) {
    const int hi = hex_digit(text[1 + 2 * i]);
    const int lo = hex_digit(text[2 + 2 * i]);
    if (hi < 0 || lo < 0) return std::nullopt;
    rgb[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return rgb;
}

// The first colour that does not parse fails the whole garment, with a message naming the
// wearable. The colours are sorted by material so that catalogue order does not matter.
std::expected<WornGarment, std::string> garment_of(const qm_assets::Wearable& wearable) {
  WornGarment garment{.garment = wearable.garment(), .colours = {}};
  garment.colours.reserve(wearable.colours().size());
  for (const qm_assets::CataloguePair& pair : wearable.colours()) {
    const auto colour = parse_colour(pair.second);
    if (!colour) return std::unexpected(not_a_colour(wearable.name, pair.second));
    garment.colours.push_back(MaterialColour{pair.first, *colour});
  }
  std::sort(garment.colours.begin(), garment.colours.end());
  return garment;
}

// Fails with the lookup's own message when the option is missing, or with the "isn't a colour"
// message when its value does not parse.
std::expected<Rgb, std::string> colour_option(const Wardrobe& wardrobe, std::string_view name,
                                              std::string_view kind) {
  auto value = option(wardrobe, name, kind);
  if (!value) return std::unexpected(std::move(value).error());
  const auto colour = parse_colour(*value);
  if (!colour) return std::unexpected(not_a_colour(name, *value));
  return *colour;
}

// These four are the only hair-fade values read accepts.
bool known_hair_fade(std::string_view value) {
  return value == "low" || value == "mid" || value == "full" || value == "skin";
}

// These four are the only stubble values read accepts. "none" is also what a hidden face forces.
bool known_stubble(std::string_view value) {
  return value == "none" || value == "light" || value == "heavy" || value == "shadow";
}

std::expected<Outfit, std::string> read(const Wardrobe& wardrobe, const qm_assets::NpcLook& look,
                                        std::span<const qm_assets::CataloguePair> equipment) {
  // 1. to 3. the wearables found, what they hide, and their garments in canonical order
  Outfit outfit;
  outfit.garments.reserve(equipment.size());
  bool hair_hidden = false;
  bool face_hidden = false;
  // Equipment names missing from the wardrobe are skipped silently. A found wearable with a bad
  // colour fails the whole read. The hide flags build up over every worn item.
  for (const qm_assets::CataloguePair& pair : equipment) {
    const auto found = wardrobe.wearables.find(pair.second);
    if (found == wardrobe.wearables.end()) continue;
    hair_hidden |= found->second.hides_hair();
    face_hidden |= found->second.hides_face();
    auto garment = garment_of(found->second);
    if (!garment) return std::unexpected(std::move(garment).error());
    outfit.garments.push_back(std::move(*garment));
  }
  std::sort(outfit.garments.begin(), outfit.garments.end());
  // 4. to 6. hair fade and stubble, the stubble even under a hidden face
  auto hair_fade = option(wardrobe, look.hair_fade, "hairFade");
  if (!hair_fade) return std::unexpected(std::move(hair_fade).error());
  auto stubble = option(wardrobe, look.stubble, "stubble");
  if (!stubble) return std::unexpected(std::move(stubble).error());
  if (!known_hair_fade(*hair_fade) || !known_stubble(*stubble)) {
    return std::unexpected(fmt::format("unknown hair fade {} or stubble {}", *hair_fade, *stubble));
  }
  // 7. to 9.
  outfit.body = look.body_type;
  auto skin = colour_option(wardrobe, look.skin, "skin");
  if (!skin) return std::unexpected(std::move(skin).error());
  auto hair_colour = colour_option(wardrobe, look.hair_colour, "hairColour");
  if (!hair_colour) return std::unexpected(std::move(hair_colour).error());
  // 10.
  outfit.skin = *skin;
  outfit.hair_colour = *hair_colour;
  if (!hair_hidden) outfit.hair = look.hair;
  outfit.hair_fade = std::move(*hair_fade);
  // A hidden face replaces the stubble with "none" and drops the moustache and beard. A hidden
  // hair drops only the hair, and the fade is kept.
  outfit.stubble = face_hidden ? std::string("none") : std::move(*stubble);
  if (!face_hidden) {
    outfit.moustache = look.moustache;
    outfit.beard = look.beard;
  }
  return outfit;
}

}  // namespace look
}  // namespace qm_render::characters
