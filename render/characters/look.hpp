#pragma once
// Looks: a character's appearance as the catalogue writes it (names of options and wearables)
// resolved into an `Outfit`, the self-contained record the character merge builds a mesh from
// and the look cache is keyed by. Equal looks give equal outfits with equal hashes, whatever
// the order of their equipment.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "assets/catalogue.hpp"

namespace qm_render::characters {

// Red, green, blue bytes, as a colour text writes them.
using Rgb = std::array<std::uint8_t, 3>;

// The tint of one material of a worn garment.
struct MaterialColour {
  std::string material{};
  Rgb colour{};

  // By material name (bytewise), then red, green, blue.
  auto operator<=>(const MaterialColour&) const = default;
};

struct WornGarment {
  std::string garment{};                  // a garment part of the model set
  std::vector<MaterialColour> colours{};  // in canonical order

  // By garment (bytewise), then the colours element by element, a prefix first.
  auto operator<=>(const WornGarment&) const = default;
};

// A resolved appearance. Equality and hashing cover all eleven fields, in order.
struct Outfit {
  std::string body{};  // not checked here: the merge reports a body the set lacks
  Rgb skin{};
  Rgb hair_colour{};
  std::optional<std::string> hair{};
  std::string hair_fade{};  // "low", "mid", "full" or "skin"
  std::string stubble{};    // "none", "light", "heavy" or "shadow"
  std::optional<std::string> moustache{};
  std::optional<std::string> beard{};
  std::vector<WornGarment> garments{};  // in canonical order
  std::uint64_t level = 0;              // view level 0, 1 or 2
  bool portrait = false;                // dressed for the dialogue portrait

  bool operator==(const Outfit&) const = default;
};

std::size_t hash_value(const Outfit& outfit);
// The same hash started from `seed` in place of the fixed basis (a table hashed per process).
std::size_t hash_value(const Outfit& outfit, std::uint64_t seed);
// The debug form: the record's name and its fields in order.
std::ostream& operator<<(std::ostream& out, const Outfit& outfit);

namespace look {

struct Option {
  std::string kind{};
  std::string value{};
};

// The catalogue's wearables and appearance options by name; a later record of a name replaces
// an earlier one. Owns copies of everything it holds.
struct Wardrobe {
  std::unordered_map<std::string, qm_assets::Wearable> wearables{};
  std::unordered_map<std::string, Option> appearance{};
};

Wardrobe id_maps(const qm_assets::CatalogueAsset& catalogue);

// The value of the option `name`, or "no {kind} option {name}" when there is none of that
// name or it is of another kind.
std::expected<std::string, std::string> option(const Wardrobe& wardrobe, std::string_view name,
                                               std::string_view kind);

// (name, value) of every option of `kind`, by name, then value (bytewise).
std::vector<std::pair<std::string, std::string>> options_of(const Wardrobe& wardrobe,
                                                            std::string_view kind);

// "#rrggbb", either case, exactly seven bytes.
std::optional<Rgb> parse_colour(std::string_view text);

// The pieces `read` resolves by name, for callers that resolve the same names for many looks.
// A wearable's garment with its colours parsed, in canonical order; fails as `read` does on a
// colour that does not parse.
std::expected<WornGarment, std::string> garment_of(const qm_assets::Wearable& wearable);
// The option `name` of `kind` parsed as a colour; fails as `read` does.
std::expected<Rgb, std::string> colour_option(const Wardrobe& wardrobe, std::string_view name,
                                              std::string_view kind);
// Whether `read` accepts a hair fade or a stubble value.
bool known_hair_fade(std::string_view value);
bool known_stubble(std::string_view value);

// The outfit of `look` wearing the wearables that `equipment` (slot, wearable name) names;
// names the wardrobe lacks are skipped. Fails with "no {} option {}", "unknown hair fade {} or
// stubble {}" or "{}: {} isn't a colour" (the colour text quoted as a JSON string). The
// outfit's level is 0 and it is not a portrait's.
std::expected<Outfit, std::string> read(const Wardrobe& wardrobe, const qm_assets::NpcLook& look,
                                        std::span<const qm_assets::CataloguePair> equipment);

}  // namespace look
}  // namespace qm_render::characters

template <>
struct std::hash<qm_render::characters::Outfit> {
  std::size_t operator()(const qm_render::characters::Outfit& outfit) const {
    return qm_render::characters::hash_value(outfit);
  }
};
