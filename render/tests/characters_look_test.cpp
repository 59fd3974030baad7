/*
 * Checks that look::read turns an NPC look record and a list of equipped wearable names into an
 * Outfit, looking each option name up in a wardrobe that look::id_maps builds from the cooked
 * dressable catalogue. Tests take Bo's look from bo(), wrap names into equipment with items(), and
 * compare the Outfit, its printed form from shown(), or the exact error text. The rest covers
 * parse_colour, later records replacing earlier ones, the order options_of returns, and that
 * equality and hash_value see every Outfit field.
 */
#include "render/characters/look.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tools/cooked/characters.hpp"

namespace qm_render::characters {
namespace {

using qm_assets::CatalogueAsset;
using qm_assets::CataloguePair;
using qm_assets::NpcLook;
using Equipment = std::vector<CataloguePair>;

// Parses a fresh catalogue on each call and throws the parse error's text, so a test that edits
// the result gets its own copy and a broken fixture fails loudly.
CatalogueAsset dressable() {
  auto container = qm_cooked::parse(qm_cooked::catalogue_file(qm_cooked::dressable_catalogue()));
  auto catalogue = CatalogueAsset::parse(container);
  if (!catalogue) throw std::runtime_error(catalogue.error().to_string());
  return std::move(*catalogue);
}

// Built from the catalogue on first use, then shared read-only by the tests that don't edit the
// catalogue.
const look::Wardrobe& wardrobe() {
  static const look::Wardrobe w = look::id_maps(dressable());
  return w;
}

// Bo's look from the dressable catalogue: a hair, a moustache and a beard.
NpcLook bo() {
  // Positional aggregate: body, skin, hair colour, hair, hair fade, stubble, moustache, beard,
  // matching the fields later rows edit through l.skin, l.hair_fade and l.stubble.
  return NpcLook{"masculine", "dark",          "hair.short",     "fade.low",
                 "auburn",    "stubble.light", "moustache.thin", "beard.full"};
}

Equipment items(std::initializer_list<const char*> names) {
  Equipment out;
  // Every entry gets the same slot text; the tests vary only the second element, the wearable
  // name.
  for (const char* name : names) out.push_back({"slot", name});
  return out;
}

// Folds both outcomes into one string, the Outfit through its operator<< or the error behind an
// "error: " prefix, so a single EXPECT_EQ checks either.
std::string shown(const std::expected<Outfit, std::string>& r) {
  if (!r) return "error: " + r.error();
  std::ostringstream out;
  out << *r;
  return out.str();
}

TEST(Look, ResolvesNamesIntoAnOutfit) {
  const auto outfit = look::read(wardrobe(), bo(), {});
  ASSERT_TRUE(outfit) << outfit.error();
  // Names resolve through their options: skin "dark" holds #604030, giving {0x60, 0x40, 0x30}, and
  // the fade and stubble fields take the option values "low" and "light", not the names "fade.low"
  // and "stubble.light".
  EXPECT_EQ(*outfit, (Outfit{.body = "masculine",
                             .skin = {0x60, 0x40, 0x30},
                             .hair_colour = {0xa0, 0x30, 0x20},
                             .hair = "hair.short",
                             .hair_fade = "low",
                             .stubble = "light",
                             .moustache = "moustache.thin",
                             .beard = "beard.full",
                             .garments = {},
                             .level = 0,
                             .portrait = false}));
  // The printed form writes colours as decimal triples, so 0x60 shows as 96, and an empty garment
  // list as [].
  EXPECT_EQ(shown(outfit),
            R"(Outfit(body: "masculine", skin: (96, 64, 48), hair_colour: (160, 48, 32), )"
            R"(hair: "hair.short", hair_fade: "low", stubble: "light", moustache: )"
            R"("moustache.thin", beard: "beard.full", garments: [], level: 0, portrait: false))");
}

TEST(Look, UnknownEquipmentIsSkippedAndHidesNothing) {
  const auto bare = look::read(wardrobe(), bo(), {});
  ASSERT_TRUE(bare);
  // Names match exactly: "boots" is absent, while "Cap" and "veil " differ from the hiding
  // wearables cap and veil only by case and a trailing space, so each list gives the bare outfit.
  for (const Equipment& equipment : {Equipment{}, items({"boots", "Cap", "veil "})}) {
    EXPECT_EQ(look::read(wardrobe(), bo(), equipment), bare);
  }
}

TEST(Look, GarmentsTakeACanonicalOrder) {
  const auto one = look::read(wardrobe(), bo(), items({"trousers.red", "shirt.blue", "shirt.red"}));
  const auto other =
      look::read(wardrobe(), bo(), items({"shirt.red", "trousers.red", "shirt.blue"}));
  ASSERT_TRUE(one && other);
  EXPECT_EQ(*one, *other);
  // Equal outfits must hash alike whatever order their equipment came in.
  EXPECT_EQ(hash_value(*one), hash_value(*other));
  // std::hash<Outfit> must agree with hash_value.
  EXPECT_EQ(std::hash<Outfit>{}(*one), hash_value(*one));
  // By garment, then colours: shirt.blue's cloth #203040 comes before shirt.red's #A0b1C2;
  // each garment's colours by material name.
  EXPECT_EQ(one->garments,
            (std::vector<WornGarment>{
                {"shirt", {{"cloth", {0x20, 0x30, 0x40}}}},
                {"shirt", {{"cloth", {0xA0, 0xB1, 0xC2}}, {"trim", {0x10, 0x20, 0x30}}}},
                {"trousers", {{"cloth", {0xA0, 0xB1, 0xC2}}, {"leather", {0x30, 0x20, 0x10}}}},
            }));
}

TEST(Look, AWearableListedTwiceIsWornTwice) {
  // Duplicates are not merged: both caps stay, next to each other after sorting, ahead of the
  // shirt.
  const auto outfit = look::read(wardrobe(), bo(), items({"cap", "shirt.red", "cap"}));
  ASSERT_TRUE(outfit);
  ASSERT_EQ(outfit->garments.size(), 3u);
  EXPECT_EQ(outfit->garments[0].garment, "cap");
  EXPECT_EQ(outfit->garments[0], outfit->garments[1]);
  EXPECT_EQ(outfit->garments[2].garment, "shirt");
}

TEST(Look, HiddenHairAndFace) {
  // A cap hides only the hair; a veil hides moustache and beard and sets stubble to "none" while
  // the hair stays.
  const auto capped = look::read(wardrobe(), bo(), items({"cap"}));
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->hair, std::nullopt);
  EXPECT_EQ(capped->moustache, "moustache.thin");
  EXPECT_EQ(capped->stubble, "light");
  const auto veiled = look::read(wardrobe(), bo(), items({"veil"}));
  ASSERT_TRUE(veiled);
  EXPECT_EQ(veiled->hair, "hair.short");
  EXPECT_EQ(veiled->stubble, "none");
  EXPECT_EQ(veiled->moustache, std::nullopt);
  EXPECT_EQ(veiled->beard, std::nullopt);
  // The stubble option is still looked up and checked under a hidden face.
  NpcLook missing = bo();
  missing.stubble = "stubble.long";
  EXPECT_EQ(shown(look::read(wardrobe(), missing, items({"veil"}))),
            "error: no stubble option stubble.long");
}

// One case of the failure table: edit breaks a copy of the look or the catalogue, and an empty
// message means the read must succeed.
struct FailureRow {
  const char* name;
  std::function<void(NpcLook&, CatalogueAsset&)> edit;
  const char* message;
};

// Each row breaks one thing; the first failure in resolving order is the one reported.
TEST(Look, FailuresNameWhatIsWrong) {
  const auto none = [](NpcLook&, CatalogueAsset&) {};
  // Sets the value of every appearance option with this name, whatever its kind.
  const auto option_value = [](const char* name, const char* value) {
    return [=](NpcLook&, CatalogueAsset& c) {
      for (auto& option : c.appearance) {
        if (option.name == name) option.value = value;
      }
    };
  };
  const auto wearable_colour = [](const char* value) {
    // wearables[3] is the cap, the only wearable each row wears; its first pair holds a material
    // colour.
    return [=](NpcLook&, CatalogueAsset& c) { c.wearables[3].pairs[0].second = value; };
  };
  const FailureRow rows[] = {
      {"valid", none, ""},
      {"another kind", [](NpcLook& l, CatalogueAsset&) { l.hair_colour = "pale"; },
       "no hairColour option pale"},
      {"no skin", [](NpcLook& l, CatalogueAsset&) { l.skin = "Pale"; }, "no skin option Pale"},
      {"no hair fade", [](NpcLook& l, CatalogueAsset&) { l.hair_fade = "low"; },
       "no hairFade option low"},
      {"fade before stubble",
       [](NpcLook& l, CatalogueAsset&) {
         // Both are bad, but the hair fade is resolved first, so only its error is reported.
         l.hair_fade = "x";
         l.stubble = "y";
       },
       "no hairFade option x"},
      {"a capital stubble", option_value("stubble.light", "Light"),
       "unknown hair fade low or stubble Light"},
      {"skin is a fade", option_value("fade.low", "skin"), ""},
      {"an unknown fade", option_value("fade.low", "high"),
       "unknown hair fade high or stubble light"},
      {"values before colours",
       [=](NpcLook& l, CatalogueAsset& c) {
         // Both edits fail, yet the bad fade value is reported before the bad skin colour: option
         // values are checked before colours are parsed.
         option_value("fade.low", "high")(l, c);
         option_value("dark", "#12")(l, c);
       },
       "unknown hair fade high or stubble light"},
      {"six bytes", option_value("dark", "#60403"), R"(dark: "#60403" isn't a colour)"},
      {"no hash", option_value("dark", "6040300"), R"(dark: "6040300" isn't a colour)"},
      {"a non-hex digit", option_value("dark", "#60g030"), R"(dark: "#60g030" isn't a colour)"},
      {"eight bytes", option_value("dark", "#6040300"), R"(dark: "#6040300" isn't a colour)"},
      {"hair colour after skin",
       [=](NpcLook& l, CatalogueAsset& c) {
         // Skin colour is parsed before hair colour, so only dark's error appears.
         option_value("dark", "#1")(l, c);
         option_value("auburn", "#2")(l, c);
       },
       R"(dark: "#1" isn't a colour)"},
      {"hair colour", option_value("auburn", "a03020"), R"(auburn: "a03020" isn't a colour)"},
      {"an escaped text", option_value("auburn", "\"\\\n\x01#"),
       R"(auburn: "\"\\\n\u0001#" isn't a colour)"},
      {"a garment colour first",
       [=](NpcLook& l, CatalogueAsset& c) {
         // Worn garments' colours are checked first, ahead of even the hair fade lookup that
         // "nothing" would fail.
         wearable_colour("#10101")(l, c);
         l.hair_fade = "nothing";
       },
       R"(cap: "#10101" isn't a colour)"},
      {"a garment colour of a worn wearable only",
       [](NpcLook&, CatalogueAsset& c) { c.wearables[0].pairs[0].second = "red"; }, ""},
  };
  for (const FailureRow& row : rows) {
    NpcLook l = bo();
    CatalogueAsset c = dressable();
    row.edit(l, c);
    // Each row builds its own wardrobe from the edited catalogue and wears only the cap, so other
    // wearables' colours go unchecked, as the last row shows.
    const auto outfit = look::read(look::id_maps(c), l, items({"cap"}));
    // An empty string stands for success, and the row name tags any mismatch.
    EXPECT_EQ(outfit ? std::string() : outfit.error(), row.message) << row.name;
  }
}

TEST(Look, ParsesColourTextsAsWritten) {
  // Hex digits of either case parse: #A0b1C2 gives 0xA0, 0xB1, 0xC2, that is 160, 177, 194.
  EXPECT_EQ(look::parse_colour("#A0b1C2"), (Rgb{160, 177, 194}));
  EXPECT_EQ(look::parse_colour("#000000"), (Rgb{0, 0, 0}));
  EXPECT_EQ(look::parse_colour("#ffFFff"), (Rgb{255, 255, 255}));
  // Only '#' followed by exactly six hex digits parses; a short text, a missing '#', a trailing
  // space, a non-hex digit, a sign, an inner space, empty text and a 0x prefix all give nullopt.
  for (const char* bad :
       {"#A0b1C", "A0b1C2", "#A0b1C2 ", "#A0b1G2", "#-0b1C2", "#A0 1C2", "", "#0x1234"}) {
    EXPECT_EQ(look::parse_colour(bad), std::nullopt) << bad;
  }
}

TEST(Look, ALaterRecordOfANameWins) {
  CatalogueAsset c = dressable();
  // A second skin record named dark replaces the first, so skin becomes {1, 2, 3}.
  c.appearance.push_back({"skin", "dark", "#010203"});
  qm_assets::Wearable cap = c.wearables[3];
  cap.flag_a = false;  // no longer hides the hair
  cap.pairs = {{"leather", "#040506"}};
  // The appended copy of the cap replaces the original: hair shows again and its only colour is
  // leather #040506.
  c.wearables.push_back(cap);
  const look::Wardrobe w = look::id_maps(c);
  const auto outfit = look::read(w, bo(), items({"cap"}));
  ASSERT_TRUE(outfit);
  EXPECT_EQ(outfit->skin, (Rgb{1, 2, 3}));
  EXPECT_EQ(outfit->hair, "hair.short");
  EXPECT_EQ(outfit->garments[0].colours[0].colour, (Rgb{4, 5, 6}));
  // option looks a name up within one kind; dark exists only as a skin, so the hairColour lookup
  // fails with its message.
  EXPECT_EQ(look::option(w, "dark", "skin"), "#010203");
  EXPECT_EQ(look::option(w, "dark", "hairColour"),
            std::unexpected(std::string("no hairColour option dark")));
}

TEST(Look, OptionsOfAKindSortByNameThenValue) {
  CatalogueAsset c = dressable();
  c.appearance.push_back({"stubble", "stubble.heavy", "heavy"});  // replaces, same value
  // A new name in the same kind adds an entry, and its capital S sorts it before every lowercase
  // name.
  c.appearance.push_back({"stubble", "Stubble", "none"});
  // Kind stubbles is a different kind and must not appear under stubble.
  c.appearance.push_back({"stubbles", "stubble.x", "none"});
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const look::Wardrobe w = look::id_maps(c);
  EXPECT_EQ(look::options_of(w, "stubble"), (Pairs{{"Stubble", "none"},
                                                   {"stubble.heavy", "heavy"},
                                                   {"stubble.light", "light"},
                                                   {"stubble.none", "none"},
                                                   {"stubble.shadow", "shadow"}}));
  EXPECT_EQ(look::options_of(w, "skin"), (Pairs{{"dark", "#604030"}, {"pale", "#f0d0c0"}}));
  // Kinds match by exact case, so Skin has no options.
  EXPECT_EQ(look::options_of(w, "Skin"), Pairs{});
}

// Every field takes part in equality and in the hash.
TEST(Look, EqualityAndHashCoverEveryField) {
  // A base outfit that each row changes in one field.
  const Outfit base{.body = "masculine",
                    .skin = {1, 2, 3},
                    .hair_colour = {4, 5, 6},
                    .hair = "hair.short",
                    .hair_fade = "low",
                    .stubble = "light",
                    .moustache = "moustache.thin",
                    .beard = "beard.full",
                    .garments = {{"shirt", {{"cloth", {7, 8, 9}}}}},
                    .level = 0,
                    .portrait = false};
  const std::vector<std::pair<const char*, std::function<void(Outfit&)>>> changes = {
      {"body", [](Outfit& o) { o.body = "feminine"; }},
      {"skin", [](Outfit& o) { o.skin[2] = 4; }},
      {"hair colour", [](Outfit& o) { o.hair_colour[0] = 0; }},
      {"hair", [](Outfit& o) { o.hair.reset(); }},
      {"hair fade", [](Outfit& o) { o.hair_fade = "mid"; }},
      {"stubble", [](Outfit& o) { o.stubble = "none"; }},
      {"moustache", [](Outfit& o) { o.moustache = "moustache.thick"; }},
      {"beard", [](Outfit& o) { o.beard.reset(); }},
      {"garment", [](Outfit& o) { o.garments[0].garment = "shirts"; }},
      {"garment colour", [](Outfit& o) { o.garments[0].colours[0].colour[1] = 0; }},
      {"garment material", [](Outfit& o) { o.garments[0].colours[0].material = "trim"; }},
      {"no garments", [](Outfit& o) { o.garments.clear(); }},
      {"level", [](Outfit& o) { o.level = 1; }},
      {"portrait", [](Outfit& o) { o.portrait = true; }},
      // Texts cannot trade bytes with their neighbours.
      {"moved bytes",
       [](Outfit& o) {
         // "low" + "light" and "lowl" + "ight" concatenate to the same bytes, so equality and the
         // hash must keep field boundaries.
         o.hair_fade = "lowl";
         o.stubble = "ight";
       }},
  };
  for (const auto& [name, change] : changes) {
    Outfit changed = base;
    change(changed);
    EXPECT_NE(changed, base) << name;
    // The hash must change too, not just equality, for every single change.
    EXPECT_NE(hash_value(changed), hash_value(base)) << name;
  }
}

}  // namespace
}  // namespace qm_render::characters
