/*
 * Tests the catalogue reader by round trip: a CatalogueSpec is turned into container parts and
 * bytes by the qm_cooked helpers, then parsed back with CatalogueAsset::parse. Each test then
 * compares either the first error text or the decoded fields. A table of faulty catalogues pins
 * down each refusal and, where a case holds two faults, which one is reported first. Other tests
 * cover runs at their bounds, records that no run names, flag-gated parts, an empty catalogue, and
 * NpcIdle comparison and text forms.
 */
#include "assets/catalogue.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/cooked/characters.hpp"

namespace {

using namespace qm_assets;
using qm_cooked::CatalogueSpec;

// Encodes the parts to container bytes and parses them again, so each test goes through the same
// byte layout the reader sees.
AssetResult<CatalogueAsset> parse_parts(const ContainerParts& parts) {
  const auto container = qm_cooked::parse(qm_cooked::encode(parts));
  return CatalogueAsset::parse(container);
}

CatalogueAsset parse_recipe(const CatalogueSpec& recipe) {
  auto c = parse_parts(qm_cooked::catalogue_parts(recipe));
  // Throwing ends the test with the parse error as its failure text.
  if (!c) throw std::runtime_error(c.error().to_string());
  return std::move(*c);
}

// A catalogue with every section present and empty.
CatalogueSpec empty_catalogue() {
  CatalogueSpec recipe;
  // A nonzero header word shows that the header is still read when every list is empty.
  recipe.header.header_word = 77;
  return recipe;
}

// One row of the fault table. spec_edit changes the recipe before encoding, parts_edit changes the
// encoded sections after it, and an empty message means the catalogue must parse.
struct Case {
  const char* name;
  std::function<void(CatalogueSpec&)> spec_edit;
  std::function<void(ContainerParts&)> parts_edit;
  std::string message;
};

TEST(CatalogueAsset, RefusesFaultyCataloguesWithTheFirstFault) {
  using qm_cooked::Bytes;
  using qm_cooked::set_section;
  const auto none = [](CatalogueSpec&) {};
  const auto keep = [](ContainerParts&) {};
  // Some rows hold two faults to fix the order of checks. With planet name 4000 and no VHCL
  // section, the expected error is the string, so planets are read before the vehicle section is
  // looked up.
  const std::vector<Case> cases = {
      {"valid", none, keep, ""},
      {"region kind", none, [](ContainerParts& p) { p.kind = AssetKind::Region; },
       "a region file, not a catalogue"},
      {"no header", none, [](ContainerParts& p) { set_section(p, "CATL", std::nullopt); },
       "no CATL section"},
      {"header of 17 bytes", none, [](ContainerParts& p) { set_section(p, "CATL", Bytes(17)); },
       "catalogue header: 17 bytes"},
      {"version 15", [](CatalogueSpec& s) { s.header.version = 15; }, keep,
       "catalogue version 15, not 16; cook it again"},
      {"no strings", none, [](ContainerParts& p) { set_section(p, "STR ", std::nullopt); },
       "no STR section"},
      {"no sea", none, [](ContainerParts& p) { set_section(p, "SEAC", std::nullopt); },
       "no SEAC section"},
      {"no vehicles", none, [](ContainerParts& p) { set_section(p, "VHCL", std::nullopt); },
       "no VHCL section"},
      {"planets read before vehicles are looked up",
       [](CatalogueSpec& s) { s.planets[0].name = 4000; },
       [](ContainerParts& p) { set_section(p, "VHCL", std::nullopt); }, "no catalogue string 4000"},
      {"partial planets", none,
       [](ContainerParts& p) {
         // Four extra bytes leave a tail that is not a whole planet record; the error carries the
         // "planets" label.
         Bytes b = qm_cooked::section_of(p, "PLAN");
         b.resize(b.size() + 4);
         set_section(p, "PLAN", b);
       },
       "planets: not a whole number of records"},
      {"required text none", [](CatalogueSpec& s) { s.areas[0].text_16 = 0xFFFFFFFF; }, keep,
       "no catalogue string 4294967295"},
      {"text at the count",
       [](CatalogueSpec& s) {
         // An index equal to the string count is one past the last string, so it is refused like
         // any other unknown index.
         s.entities[0].text_4 = static_cast<std::uint32_t>(s.strings.texts.size());
       },
       keep,
       "no catalogue string " + std::to_string(qm_cooked::sample_catalogue().strings.texts.size())},
      {"sea chart one past", [](CatalogueSpec& s) { s.planets[0].cells_offset = 5; }, keep,
       "a sea chart past its section"},
      {"sea chart size wraps 32 bits",
       [](CatalogueSpec& s) {
         // 0x10000 × 0x10000 is 2^32, which wraps to 0 in 32 bits; the chart must still be refused
         // as running past its section.
         s.planets[0].extent = {0x10000, 0x10000};
       },
       keep, "a sea chart past its section"},
      {"wearable pairs past",
       [](CatalogueSpec& s) {
         // The pairs list holds 3 records, so a run from 3 of 1 ends at 4, one past the end.
         s.wearables[0].pairs = {3, 1};
       },
       keep, "a catalogue run past its pairs"},
      {"run that would wrap",
       [](CatalogueSpec& s) {
         // 0xFFFFFFFF + 2 wraps to 1 in 32 bits; the run must still be refused.
         s.wearables[0].pairs = {0xFFFFFFFF, 2};
       },
       keep, "a catalogue run past its pairs"},
      {"pair text", [](CatalogueSpec& s) { s.pairs[0].second = 999; }, keep,
       "no catalogue string 999"},
      {"idle mode 7", [](CatalogueSpec& s) { s.idles[1].mode = 7; }, keep, "idle mode 7"},
      {"idle bones past",
       [](CatalogueSpec& s) {
         // This run ends past the bones list.
         s.idles[0].bones = {1, 1};
       },
       keep, "an idle's bones past the list"},
      {"bones before the clip",
       [](CatalogueSpec& s) {
         // Both the clip and a bone name missing strings, yet the bone string 998 is reported, so
         // an idle's bones are checked before its clip.
         s.idles[0].clip = 999;
         s.bones[0].text = 998;
       },
       keep, "no catalogue string 998"},
      {"NPC idles past",
       [](CatalogueSpec& s) {
         // The sample holds two idles, so a run from 1 of 2 ends at 3, one past the list.
         s.npcs[0].idles = {1, 2};
       },
       keep, "an NPC's idles past the list"},
      {"NPC idles before its name",
       [](CatalogueSpec& s) {
         // The empty run at 3 is refused even with no records, and before the bad name 999, so
         // idle runs are checked ahead of the NPC's name.
         s.npcs[0].name = 999;
         s.npcs[0].idles = {3, 0};
       },
       keep, "an NPC's idles past the list"},
      {"NPC look before its name",
       [](CatalogueSpec& s) {
         // The look string 997 is reported, not the name 999, so the look is checked before the
         // name.
         s.npcs[0].name = 999;
         s.npcs[0].look[5] = 997;
       },
       keep, "no catalogue string 997"},
      {"NPC set text", [](CatalogueSpec& s) { s.npcs[1].set = 996; }, keep,
       "no catalogue string 996"},
      {"NPC equipment past",
       [](CatalogueSpec& s) {
         // Equipment runs use the three-record pairs list, so 2 of 2 ends at 4 and passes it.
         s.npcs[0].equipment = {2, 2};
       },
       keep, "a catalogue run past its pairs"},
      {"facing 4", [](CatalogueSpec& s) { s.placements[0].facing = 4; }, keep, "facing 4"},
      {"rolloff 3 without its flag",
       [](CatalogueSpec& s) {
         // The rolloff value is range-checked even when its flag bit is clear.
         s.sounds[0].flags = 0;
         s.sounds[0].rolloff = 3;
       },
       keep, "rolloff 3"},
      {"rolloff before the bus",
       [](CatalogueSpec& s) {
         // Both the rolloff and the bus are out of range; the rolloff is reported, so it is
         // checked first.
         s.sounds[0].rolloff = 3;
         s.sounds[0].bus = 5;
       },
       keep, "rolloff 3"},
      {"bus 5", [](CatalogueSpec& s) { s.sounds[0].bus = 5; }, keep, "sound bus 5"},
      {"sound files past",
       [](CatalogueSpec& s) {
         // This run ends past the sound file list.
         s.sounds[0].files = {1, 2};
       },
       keep, "a sound's files past the list"},
      {"prop beside past",
       [](CatalogueSpec& s) {
         // This run ends past the beside tiles.
         s.props[0].beside = {1, 1};
       },
       keep, "a prop's run past the beside tiles"},
      {"prop attachment text", [](CatalogueSpec& s) { s.props[0].attachment_name = 995; }, keep,
       "no catalogue string 995"},
      {"prop attachment text unread without its flag",
       [](CatalogueSpec& s) {
         // With the flags cleared, the attachment name is never read, so its bad string is no
         // fault and the row expects success.
         s.props[0].flags = 0;
         s.props[0].attachment_name = 995;
       },
       keep, ""},
      {"item looks past",
       [](CatalogueSpec& s) {
         // This run ends past the item looks list.
         s.items[0].looks = {0, 2};
       },
       keep, "an item's looks past the list"},
      {"skill unlocks past",
       [](CatalogueSpec& s) {
         // This run ends past the skill unlocks list.
         s.skills[0].unlocks = {1, 1};
       },
       keep, "a skill's unlocks past the list"},
      {"vehicle wheels past",
       [](CatalogueSpec& s) {
         // This run ends past the wheels list.
         s.vehicles[0].wheels = {1, 1};
       },
       keep, "a vehicle's wheels past the list"},
      {"vehicle lamps past",
       [](CatalogueSpec& s) {
         // This run ends past the lamps list.
         s.vehicles[0].lamps = {0, 2};
       },
       keep, "a vehicle's lamps past the list"},
      {"wheel text", [](CatalogueSpec& s) { s.wheels[0].name = 994; }, keep,
       "no catalogue string 994"},
  };
  // Each row starts from a fresh sample, so the edits of one row never reach the next.
  for (const Case& c : cases) {
    CatalogueSpec recipe = qm_cooked::sample_catalogue();
    c.spec_edit(recipe);
    ContainerParts parts = qm_cooked::catalogue_parts(recipe);
    c.parts_edit(parts);
    const auto result = parse_parts(parts);
    // A successful parse compares as the empty string, and the row name labels any failure.
    EXPECT_EQ(result ? std::string() : result.error().to_string(), c.message) << c.name;
  }
}

TEST(CatalogueAsset, ReadsEveryListWithItsRuns) {
  const CatalogueAsset c = parse_recipe(qm_cooked::sample_catalogue());
  EXPECT_EQ(c.header_word, 0xC0FFEEu);

  ASSERT_EQ(c.planets.size(), 1u);
  ASSERT_TRUE(c.planets[0].sea_chart);
  // The chart's cells run up to the last byte of SEAC, so a chart that ends exactly at its section
  // is accepted.
  EXPECT_EQ(c.planets[0].sea_chart->cells,
            (std::vector<std::uint8_t>{4, 5, 6, 7, 8, 9}));  // ends at SEAC's end
  EXPECT_EQ(c.planets[0].sea_chart->word_56, 56u);
  EXPECT_TRUE(c.planets[0].flag);
  EXPECT_EQ(c.planets[0].text_12, std::nullopt);

  ASSERT_EQ(c.wearables.size(), 1u);
  EXPECT_EQ(c.wearables[0].body_slot, "body");
  EXPECT_TRUE(c.wearables[0].flag_a);
  EXPECT_FALSE(c.wearables[0].flag_b);
  EXPECT_EQ(c.wearables[0].pairs, (std::vector<CataloguePair>{{"colour", "red"}}));
  EXPECT_EQ(c.appearance[1].category, "hairColour");

  ASSERT_EQ(c.npcs.size(), 2u);
  const Npc& ada = c.npcs[0];
  const auto* look = std::get_if<NpcForm::ByLook>(&ada.form.value);
  ASSERT_NE(look, nullptr);
  EXPECT_EQ(look->look, (NpcLook{"masculine", "pale", std::nullopt, "short", "black", "none",
                                 std::nullopt, "full"}));
  EXPECT_EQ(ada.equipment, (std::vector<CataloguePair>{{"body", "shirt"}, {"feet", "boots"}}));
  ASSERT_EQ(ada.idles.size(), 2u);
  EXPECT_EQ(ada.idles[0].clip, "wave");
  EXPECT_EQ(ada.idles[0].mode, IdleMode::Overlay);
  EXPECT_EQ(ada.idles[0].bones, std::vector<std::string>{"hand_R"});
  EXPECT_EQ(ada.idles[1].mode, IdleMode::Takeover);
  EXPECT_TRUE(ada.idles[1].bones.empty());
  EXPECT_EQ(ada.text_72, "greeting");
  EXPECT_EQ(ada.text_68, std::nullopt);
  // The set form ignores the look bytes, which here name no string.
  const auto* set = std::get_if<NpcForm::BySet>(&c.npcs[1].form.value);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->set, "character:crew");
  // Both NPCs name idle 1: each has its own copy.
  EXPECT_TRUE(NpcIdle::slice_eq(std::span(ada.idles).subspan(1), c.npcs[1].idles));
  // Both NPCs take idle 1 from the shared idle records, but each holds its own decoded copy.
  EXPECT_NE(&ada.idles[1], &c.npcs[1].idles[0]);

  EXPECT_EQ(c.placements[0].facing, 3u);
  EXPECT_TRUE(c.placements[0].flag_b);
  EXPECT_EQ(c.sounds[0].bus, 4u);
  EXPECT_EQ(c.sounds[0].rolloff, 2u);
  EXPECT_EQ(c.sounds[0].files, (std::vector<std::string>{"sound:hum-1", "sound:hum-2"}));
  ASSERT_TRUE(c.props[0].attachment);
  EXPECT_EQ(c.props[0].attachment->name, "lamp");
  EXPECT_EQ(c.props[0].flag_ab, true);
  EXPECT_EQ(c.props[0].beside, (std::vector<BesideTile>{{{7, 8}}}));
  EXPECT_EQ(c.nodes[0].text_4, "node");
  EXPECT_TRUE(c.walls[0].flag);
  EXPECT_EQ(c.entities[0].text_8, std::nullopt);
  EXPECT_EQ(c.items[0].looks[0].name, "item:cup");
  EXPECT_EQ(c.skills[0].unlocks[0].word_4, 5u);
  ASSERT_EQ(c.vehicles[0].wheels.size(), 1u);
  EXPECT_TRUE(c.vehicles[0].wheels[0].block_a);
  EXPECT_FALSE(c.vehicles[0].wheels[0].block_b);
  EXPECT_EQ(c.vehicles[0].lamps, (std::vector<Lamp>{{{1, 2, 3}}}));
}

TEST(CatalogueAsset, NamesWearableAndAppearanceFields) {
  // The dressable sample exercises the accessors that derive garment, slot, colours and the hide
  // flags from each wearable's data.
  const CatalogueAsset c = parse_recipe(qm_cooked::dressable_catalogue());
  ASSERT_EQ(c.wearables.size(), 5u);
  const Wearable& trousers = c.wearables[2];
  EXPECT_EQ(trousers.name, "trousers.red");
  EXPECT_EQ(trousers.garment(), "trousers");
  EXPECT_EQ(trousers.slot(), "legs");
  EXPECT_EQ(trousers.colours(),
            (std::vector<CataloguePair>{{"leather", "#302010"}, {"cloth", "#A0B1C2"}}));
  EXPECT_FALSE(trousers.hides_hair());
  EXPECT_FALSE(trousers.hides_face());
  EXPECT_TRUE(c.wearables[3].hides_hair());  // the cap
  EXPECT_FALSE(c.wearables[3].hides_face());
  EXPECT_FALSE(c.wearables[4].hides_hair());  // the veil
  EXPECT_TRUE(c.wearables[4].hides_face());
  ASSERT_EQ(c.appearance.size(), 12u);
  EXPECT_EQ(c.appearance[3].kind(), "hairColour");
  EXPECT_EQ(c.appearance[3].name, "auburn");
  EXPECT_EQ(c.appearance[11].kind(), "stubble");
  EXPECT_EQ(c.appearance[11].value, "heavy");
  ASSERT_EQ(c.npcs.size(), 2u);
  EXPECT_EQ(std::get<NpcForm::ByLook>(c.npcs[1].form.value).look,
            (NpcLook{"masculine", "dark", "hair.short", "fade.low", "auburn", "stubble.light",
                     "moustache.thin", "beard.full"}));
  EXPECT_EQ(c.npcs[0].equipment,
            (std::vector<CataloguePair>{{"slot", "shirt.red"}, {"slot", "trousers.red"}}));
}

TEST(CatalogueAsset, ReadsAnEmptyCatalogue) {
  const CatalogueAsset c = parse_recipe(empty_catalogue());
  EXPECT_EQ(c.header_word, 77u);
  // Every list is present but empty, so the parse must still succeed and yield no records.
  EXPECT_TRUE(c.planets.empty() && c.areas.empty() && c.wearables.empty() && c.appearance.empty() &&
              c.npcs.empty() && c.placements.empty() && c.sounds.empty() && c.props.empty() &&
              c.nodes.empty() && c.walls.empty() && c.entities.empty() && c.items.empty() &&
              c.skills.empty() && c.vehicles.empty());
}

TEST(CatalogueAsset, ChecksRunsAtTheirEdges) {
  struct RunCase {
    RunRecord run;
    bool ok;
  };
  // PAIR holds 3 records.
  for (const RunCase rc : {RunCase{{3, 0}, true}, RunCase{{4, 0}, false}, RunCase{{1, 2}, true},
                           RunCase{{2, 2}, false}, RunCase{{0xFFFFFFFF, 2}, false}}) {
    CatalogueSpec recipe = qm_cooked::sample_catalogue();
    recipe.wearables[0].pairs = rc.run;
    const auto c = parse_parts(qm_cooked::catalogue_parts(recipe));
    EXPECT_EQ(c.has_value(), rc.ok) << rc.run.first << "+" << rc.run.count;
    // A run of count 0 that is accepted must decode to an empty list.
    if (c && rc.run.count == 0) {
      EXPECT_TRUE(c->wearables[0].pairs.empty());
    }
  }
}

TEST(CatalogueAsset, ReadsRecordsOnlyWhenARunNamesThem) {
  CatalogueSpec recipe = qm_cooked::sample_catalogue();
  NpcIdleRecord bad{.clip = 0, .mode = 7};
  // The bad idle sits at index 2, after the sample's two idles, and no run names it yet, so the
  // first parse succeeds.
  recipe.idles.push_back(bad);
  recipe.bones.push_back({12345});  // a bone text that names nothing, also unnamed
  EXPECT_EQ(parse_recipe(recipe).npcs.size(), 2u);
  // Once an NPC's run names index 2, the record is read and its mode 7 is refused.
  recipe.npcs[1].idles = {2, 1};
  const auto c = parse_parts(qm_cooked::catalogue_parts(recipe));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().to_string(), "idle mode 7");
}

TEST(CatalogueAsset, ReadsOptionalPartsByTheirFlags) {
  CatalogueSpec recipe = qm_cooked::sample_catalogue();
  // With sea 0 there is no chart, so the out-of-range cells offset is never read.
  recipe.planets[0].sea = 0;
  recipe.planets[0].cells_offset = 0xFFFFFFFF;  // unread without a sea
  // The low four bits 0001 set flag_a only, and the rolloff flag is clear; the high bits belong to
  // no listed flag and must be ignored.
  recipe.sounds[0].flags = 0xFFFFFFF0 | 1;      // rolloff flag clear, unlisted bits set
  // The low five bits 00100 set only flag_c, so flag_ab is absent and no attachment is read.
  recipe.props[0].flags = 4 | 0xFFFFFFE0;       // flag_c only
  // Bit 1 alone is set, so block_b is set and block_a is clear; the wearable flags on the next
  // line follow the same pattern for flag_b.
  recipe.wheels[0].blocks = 2 | 0xFFFFFFFC;
  recipe.wearables[0].flags = 2 | 0xFFFFFFFC;
  PlanetRecord empty_chart = recipe.planets[0];
  empty_chart.sea = 5;
  // An extent of 0 by 9 makes a chart of 0 cells. Starting it at the section's end gives a present
  // but empty chart.
  empty_chart.extent = {0, 9};
  empty_chart.cells_offset = static_cast<std::uint32_t>(recipe.sea.size());
  recipe.planets.push_back(empty_chart);
  const CatalogueAsset c = parse_recipe(recipe);
  EXPECT_FALSE(c.planets[0].sea_chart);
  ASSERT_TRUE(c.planets[1].sea_chart);
  EXPECT_TRUE(c.planets[1].sea_chart->cells.empty());
  EXPECT_EQ(c.sounds[0].rolloff, std::nullopt);
  EXPECT_TRUE(c.sounds[0].flag_a);
  EXPECT_FALSE(c.sounds[0].flag_b || c.sounds[0].flag_d);
  EXPECT_EQ(c.props[0].flag_ab, std::nullopt);
  EXPECT_TRUE(c.props[0].flag_c);
  EXPECT_FALSE(c.props[0].flag_d);
  EXPECT_FALSE(c.props[0].attachment);
  EXPECT_FALSE(c.vehicles[0].wheels[0].block_a);
  EXPECT_TRUE(c.vehicles[0].wheels[0].block_b);
  EXPECT_FALSE(c.wearables[0].flag_a);
  EXPECT_TRUE(c.wearables[0].flag_b);
}

TEST(NpcIdle, ComparesListsByValue) {
  const NpcIdle a{"wave", {1, 2}, 1.0f, IdleMode::Overlay, {"hand_R"}};
  NpcIdle b = a;
  // Both lists hold equal idles, so the order in them does not matter here; lists of different
  // length never compare equal.
  EXPECT_TRUE(NpcIdle::slice_eq(std::vector{a, b}, std::vector{b, a}));
  EXPECT_FALSE(NpcIdle::slice_eq(std::vector{a}, std::vector{a, a}));
  b.bones.push_back("head");
  EXPECT_FALSE(NpcIdle::slice_eq(std::vector{a}, std::vector{b}));
  b = a;
  b.every[1] = 3;
  EXPECT_FALSE(NpcIdle::slice_eq(std::vector{a}, std::vector{b}));
  b = a;
  b.mode = IdleMode::Takeover;
  EXPECT_FALSE(NpcIdle::slice_eq(std::vector{a}, std::vector{b}));
  NpcIdle nan = a;
  nan.weight = std::numeric_limits<float>::quiet_NaN();
  // A NaN weight makes an idle unequal even to itself, so the weight is compared with float
  // equality.
  EXPECT_FALSE(NpcIdle::slice_eq(std::vector{nan}, std::vector{nan}));
}

TEST(NpcIdle, HasDiagnosticTextForms) {
  EXPECT_EQ(to_string(IdleMode::Takeover), "Takeover");
  const NpcIdle idle{"wave", {1, 2.5f}, 1.0f, IdleMode::Overlay, {"hand_R"}};
  EXPECT_EQ(
      to_string(idle),
      "NpcIdle { clip: \"wave\", every: [1, 2.5], weight: 1, mode: Overlay, bones: [\"hand_R\"] }");
  const NpcLook look{"masculine", "pale", std::nullopt, "short",
                     "black",     "none", "thin",       std::nullopt};
  // An absent optional prints as None and a present one as Some(...).
  EXPECT_EQ(to_string(look),
            "NpcLook { body_type: \"masculine\", skin: \"pale\", hair: None, hair_fade: \"short\", "
            "hair_colour: "
            "\"black\", stubble: \"none\", moustache: Some(\"thin\"), beard: None }");
}

}  // namespace
