// The crowd's CPU steps over the fixture character set and catalogue: the generator, the option
// lists, the look generator, the twins, the grid, the start motions, and the ground sampler.

#include "render/characters/crowd_cpu.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <unordered_set>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "render/characters/splitmix.hpp"
#include "tools/cooked/characters.hpp"
#include "tools/cooked/fixtures.hpp"

namespace qm_render::characters::crowd {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// A parsed character set with the container it views.
struct ParsedSet {
  qm_assets::CookedContainer container;
  std::optional<qm_assets::CharacterAsset> set{};
};

std::unique_ptr<ParsedSet> parse_set(const qm_cooked::CharacterSpec& recipe) {
  auto parsed = std::make_unique<ParsedSet>(
      ParsedSet{.container = qm_cooked::parse(qm_cooked::character_file(recipe))});
  auto set = qm_assets::CharacterAsset::parse(parsed->container);
  if (!set) throw std::runtime_error(set.error().to_string());
  parsed->set = *set;
  return parsed;
}

const look::Wardrobe& fixture_wardrobe() {
  static const look::Wardrobe w = [] {
    auto container = qm_cooked::parse(qm_cooked::catalogue_file(qm_cooked::dressable_catalogue()));
    auto catalogue = qm_assets::CatalogueAsset::parse(container);
    if (!catalogue) throw std::runtime_error(catalogue.error().to_string());
    return look::id_maps(*catalogue);
  }();
  return w;
}

const OptionLists& fixture_options() {
  static const OptionLists o = [] {
    const auto parsed = parse_set(qm_cooked::dressable_character());
    return option_lists(*parsed->set, fixture_wardrobe());
  }();
  return o;
}

// ---- The generator ----

TEST(SplitMix, DrawsUniformsAndPicksFromItsSeed) {
  SplitMix64 rng(0);
  EXPECT_EQ(rng.draw(), 0xE220A8397B1DCDAFULL);
  // A copy continues identically: the state is the whole generator.
  SplitMix64 a(7);
  SplitMix64 b(7);
  const std::uint64_t first = a.draw();
  EXPECT_EQ(b.draw(), first);
  EXPECT_EQ(a.uniform(), static_cast<float>(b.draw() >> 40) / 16777216.0f);
  EXPECT_EQ(a.pick(440), b.draw() % 440);
  // The top 24 bits of the largest draw stay below 1.
  EXPECT_LT(static_cast<float>(0xFFFFFFull) / 16777216.0f, 1.0f);
}

TEST(SplitMix, TheShufflesFirstSwapTakesCell309) {
  SplitMix64 rng(kShuffleSeed);
  EXPECT_EQ(rng.pick(440), 309u);
  const auto cells = shuffled_cells();
  EXPECT_EQ(cells[439], 309u);
  // A permutation of 0 to 439.
  std::set<std::uint32_t> seen(cells.begin(), cells.end());
  EXPECT_EQ(seen.size(), kCells);
  EXPECT_EQ(*seen.rbegin(), kCells - 1);
}

// ---- Option lists and looks ----

TEST(CrowdLooks, OptionListsOfTheFixtureSetAndCatalogue) {
  const OptionLists& o = fixture_options();
  EXPECT_THAT(o.bodies, ElementsAre("masculine", "feminine"));
  EXPECT_THAT(o.bearded, ElementsAre(true, false));
  EXPECT_THAT(o.skins, ElementsAre("dark", "pale"));
  EXPECT_THAT(o.hair_fades, ElementsAre("fade.full", "fade.low", "fade.mid", "fade.skin"));
  EXPECT_THAT(o.hair_colours, ElementsAre("auburn", "black"));
  EXPECT_THAT(o.stubbles,
              ElementsAre("stubble.heavy", "stubble.light", "stubble.none", "stubble.shadow"));
  EXPECT_THAT(o.hairs, ElementsAre("hair.short", "hair.long"));
  // The unnamed stubble part is skipped.
  EXPECT_THAT(o.facial_hair, ElementsAre(Pair("beard", ElementsAre("beard.full")),
                                         Pair("moustache", ElementsAre("moustache.thin"))));
  EXPECT_THAT(o.wearables, ElementsAre(Pair("body", ElementsAre("shirt.blue", "shirt.red")),
                                       Pair("head", ElementsAre("cap", "veil")),
                                       Pair("legs", ElementsAre("trousers.red"))));
}

TEST(CrowdLooks, HairsGroupByRegionNameThenTableOrder) {
  qm_cooked::CharacterSpec recipe = qm_cooked::dressable_character();
  // "hair.short" (parts[7]) moves to region "z"; "hair.long" (parts[8]) loses its region and
  // joins the group of the empty name, which comes first.
  recipe.parts[7].names[2] = recipe.strings("z");
  recipe.parts[8].names[2] = qm_assets::kNoString;
  const auto parsed = parse_set(recipe);
  EXPECT_THAT(option_lists(*parsed->set, fixture_wardrobe()).hairs,
              ElementsAre("hair.long", "hair.short"));
}

TEST(CrowdLooks, WearableChancesBySlot) {
  EXPECT_EQ(wearable_chance("body"), 0.95f);
  EXPECT_EQ(wearable_chance("legs"), 0.95f);
  EXPECT_EQ(wearable_chance("feet"), 0.9f);
  EXPECT_EQ(wearable_chance("head"), 0.3f);
  EXPECT_EQ(wearable_chance("mainHand"), 0.25f);
}

TEST(CrowdLooks, ZeroCharactersMakeNoAttemptAndNoTwin) {
  std::vector<CrowdEntry> entries = generate_looks(fixture_options(), fixture_wardrobe(), 0);
  twins(entries);
  EXPECT_TRUE(entries.empty());
  EXPECT_TRUE(positions(entries).empty());
}

TEST(CrowdLooks, LooksAreDistinctResolvedOutfits) {
  const std::vector<CrowdEntry> entries = generate_looks(fixture_options(), fixture_wardrobe(), 60);
  ASSERT_EQ(entries.size(), 60u);
  std::unordered_set<Outfit> outfits;
  bool held = false;
  bool bare = false;
  for (const CrowdEntry& e : entries) {
    EXPECT_FALSE(e.twin);
    auto outfit = look::read(fixture_wardrobe(), e.look, e.equipment);
    ASSERT_TRUE(outfit) << outfit.error();
    outfits.insert(*outfit);
    held = held || e.held;
    bare = bare || !e.held;
    // Feminine bodies never get facial hair.
    if (e.look.body_type == "feminine") {
      EXPECT_FALSE(e.look.moustache);
      EXPECT_FALSE(e.look.beard);
    }
    for (const auto& [slot, name] : e.equipment) {
      EXPECT_EQ(fixture_wardrobe().wearables.at(name).slot(), slot);
    }
  }
  EXPECT_EQ(outfits.size(), 60u);
  EXPECT_TRUE(held && bare);
}

TEST(CrowdLooks, TheSameInputsBuildTheSameCrowd) {
  auto crowd = [] {
    std::vector<CrowdEntry> entries = generate_looks(fixture_options(), fixture_wardrobe(), 25);
    twins(entries);
    return std::tuple(entries, positions(entries), start_motions(entries.size()));
  };
  const auto first = crowd();
  EXPECT_EQ(std::get<0>(first).size(), 28u);
  EXPECT_EQ(crowd(), first);
}

TEST(CrowdLooks, OneTwinPerTenLooksBesideItsPartner) {
  struct Row {
    std::uint32_t looks;
    std::vector<std::uint32_t> partners;
  };
  for (const Row& row :
       {Row{7, {0}}, Row{10, {0}}, Row{11, {0, 10}}, Row{20, {0, 10}}, Row{21, {0, 10, 20}}}) {
    std::vector<CrowdEntry> entries =
        generate_looks(fixture_options(), fixture_wardrobe(), row.looks);
    ASSERT_EQ(entries.size(), row.looks);
    twins(entries);
    ASSERT_EQ(entries.size(), row.looks + row.partners.size()) << row.looks;
    const std::vector<Spot> spots = positions(entries);
    for (std::size_t t = 0; t < row.partners.size(); ++t) {
      const std::size_t i = row.looks + t;
      const std::uint32_t p = row.partners[t];
      EXPECT_TRUE(entries[i].twin);
      EXPECT_EQ(entries[i].partner, p);
      EXPECT_EQ(entries[i].look, entries[p].look);
      EXPECT_EQ(entries[i].equipment, entries[p].equipment);
      EXPECT_EQ(entries[i].held, entries[p].held);
      EXPECT_EQ(spots[i], (Spot{spots[p].x + 0.45f, spots[p].z, spots[p].heading}));
    }
  }
}

TEST(CrowdLooks, PositionsAreJitteredCellsThatRepeatAfter440) {
  const std::vector<CrowdEntry> entries(kCells + 2);
  const std::vector<Spot> spots = positions(entries);
  const auto cells = shuffled_cells();
  ASSERT_EQ(spots.size(), entries.size());
  for (std::size_t i = 0; i < spots.size(); ++i) {
    const std::uint32_t cell = cells[i % kCells];
    const float left = static_cast<float>(cell % kColumns) + 1;
    const float near = static_cast<float>(cell / kColumns) + 44;
    EXPECT_GE(spots[i].x, left + 0.25f) << i;
    EXPECT_LE(spots[i].x, left + 0.75f) << i;
    EXPECT_GE(spots[i].z, near + 0.25f) << i;
    EXPECT_LE(spots[i].z, near + 0.75f) << i;
    EXPECT_GE(spots[i].heading, 0.0f);
    EXPECT_LT(spots[i].heading, 6.2831855f);
  }
  // Entry 440 stands in entry 0's cell, at another jitter.
  EXPECT_EQ(std::floor(spots[440].x), std::floor(spots[0].x));
  EXPECT_EQ(std::floor(spots[440].z), std::floor(spots[0].z));
  EXPECT_NE(spots[440], spots[0]);
  // The grid spans x 1 to 21 and z 44 to 66.
  const auto [min_x, max_x] = std::minmax_element(
      spots.begin(), spots.end(), [](const Spot& a, const Spot& b) { return a.x < b.x; });
  EXPECT_LT(min_x->x, 2.0f);
  EXPECT_GT(max_x->x, 20.0f);
}

TEST(CrowdLooks, AnEmptyBodyListGivesEmptyBodyTypes) {
  OptionLists options = fixture_options();
  options.bodies.clear();
  options.bearded.clear();
  const std::vector<CrowdEntry> entries = generate_looks(options, fixture_wardrobe(), 10);
  ASSERT_EQ(entries.size(), 10u);
  bool bearded = false;
  for (const CrowdEntry& e : entries) {
    EXPECT_EQ(e.look.body_type, "");
    bearded = bearded || e.look.moustache || e.look.beard;
  }
  // Without a body record facial hair may be drawn.
  EXPECT_TRUE(bearded);
}

TEST(CrowdLooks, FeminineWeightFromHalfBarsFacialHair) {
  for (const float weight : {0.5f, 0.49f}) {
    qm_cooked::CharacterSpec recipe = qm_cooked::dressable_character();
    for (qm_assets::BodyRecord& body : recipe.bodies) body.value = weight;
    const auto parsed = parse_set(recipe);
    const OptionLists options = option_lists(*parsed->set, fixture_wardrobe());
    const std::vector<CrowdEntry> entries = generate_looks(options, fixture_wardrobe(), 80);
    ASSERT_EQ(entries.size(), 80u);
    const auto bearded = std::count_if(entries.begin(), entries.end(), [](const CrowdEntry& e) {
      return e.look.moustache.has_value() || e.look.beard.has_value();
    });
    if (weight >= 0.5f) {
      EXPECT_EQ(bearded, 0) << weight;
    } else {
      EXPECT_GT(bearded, 0) << weight;
    }
  }
}

TEST(CrowdLooks, OnlyAGroupNamedMoustacheFillsTheMoustache) {
  OptionLists options{
      .bodies = {"masculine"},
      .bearded = {true},
      .skins = {"pale"},
      .hair_fades = {"fade.full"},
      .hair_colours = {"black"},
      .stubbles = {"stubble.none"},
      .facial_hair = {{"Moustache", {"upper"}}, {"moustache", {"m"}}, {"moustaches", {"plural"}}}};
  // "Moustache" and "moustaches" are beards: the later one replaces the earlier.
  const std::vector<CrowdEntry> entries = generate_looks(options, fixture_wardrobe(), 8);
  std::set<std::pair<std::string, std::string>> seen;
  for (const CrowdEntry& e : entries) {
    if (e.look.moustache) {
      EXPECT_EQ(*e.look.moustache, "m");
    }
    if (e.look.beard) {
      EXPECT_THAT(*e.look.beard, ::testing::AnyOf("upper", "plural"));
    }
    seen.emplace(e.look.moustache.value_or("-"), e.look.beard.value_or("-"));
  }
  // Moustache on or off, times no beard, "upper" or "plural": six distinct looks in all.
  EXPECT_EQ(entries.size(), 6u);
  EXPECT_EQ(seen, (std::set<std::pair<std::string, std::string>>{{"-", "-"},
                                                                 {"-", "plural"},
                                                                 {"-", "upper"},
                                                                 {"m", "-"},
                                                                 {"m", "plural"},
                                                                 {"m", "upper"}}));
}

TEST(CrowdLooks, UnresolvableLooksAreDroppedWithinTheAttemptCap) {
  // No skin option: every look fails "no skin option", the build gives up after 20 x 5.
  OptionLists options = fixture_options();
  options.skins.clear();
  EXPECT_TRUE(generate_looks(options, fixture_wardrobe(), 5).empty());
  // A catalogue too small for the count ends with fewer, distinct looks.
  OptionLists tiny{.bodies = {"masculine"},
                   .bearded = {false},
                   .skins = {"pale", "dark"},
                   .hair_fades = {"fade.full"},
                   .hair_colours = {"black"},
                   .stubbles = {"stubble.none"}};
  EXPECT_EQ(generate_looks(tiny, fixture_wardrobe(), 50).size(), 2u);
}

// What the generator draws, one line per entry, every field in order.
std::string entry_lines(const std::vector<CrowdEntry>& entries) {
  std::string text;
  for (const CrowdEntry& e : entries) {
    const qm_assets::NpcLook& l = e.look;
    text +=
        fmt::format("{} {} {} {} {} {} {} {} held={} twin={}/{}", l.body_type, l.skin,
                    l.hair.value_or("-"), l.hair_fade, l.hair_colour, l.stubble,
                    l.moustache.value_or("-"), l.beard.value_or("-"), e.held, e.twin, e.partner);
    for (const auto& [slot, name] : e.equipment) text += fmt::format(" {}={}", slot, name);
    text += "\n";
  }
  return text;
}

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 0xCBF29CE484222325ULL;
  for (const char c : text) h = (h ^ static_cast<std::uint8_t>(c)) * 0x100000001B3ULL;
  return h;
}

// The generator resolves each listed name once; the looks it accepts are still exactly those
// look::read accepts, attempt by attempt, and each entry holds read's outfit. Each case breaks one
// piece read resolves, so the looks drawing it fail; the crowd of 200 and its twins are pinned by
// the hash of their lines.
TEST(CrowdLooks, BrokenPiecesDropTheLooksThatDrawThem) {
  struct Case {
    const char* name;
    void (*change)(OptionLists&, look::Wardrobe&);
    std::size_t entries;
    std::uint64_t lines_hash;
  };
  const Case cases[] = {
      {"fixture", [](OptionLists&, look::Wardrobe&) {}, 220, 10982887088025818025ULL},
      {"veil colour",
       [](OptionLists&, look::Wardrobe& w) { w.wearables.at("veil").pairs[0].second = "#GGGGGG"; },
       220, 13447371391865741609ULL},
      {"second shirt colour",
       [](OptionLists&, look::Wardrobe& w) { w.wearables.at("shirt.red").pairs[1].second = "red"; },
       220, 14763805936629942510ULL},
      {"hair fade value",
       [](OptionLists&, look::Wardrobe& w) { w.appearance.at("fade.low").value = "weird"; }, 220,
       6267721986161264898ULL},
      {"stubble value",
       [](OptionLists&, look::Wardrobe& w) { w.appearance.at("stubble.heavy").value = "x"; }, 220,
       12781590325510089832ULL},
      {"skin colour",
       [](OptionLists&, look::Wardrobe& w) { w.appearance.at("dark").value = "#12345"; }, 220,
       14294923788771402760ULL},
      {"names of another kind or none",
       [](OptionLists& o, look::Wardrobe&) {
         o.skins.push_back("fade.low");
         o.skins.push_back("nothing");
       },
       220, 12684787255813523540ULL},
      {"wearables the wardrobe lacks",
       [](OptionLists& o, look::Wardrobe&) {
         o.wearables["body"].push_back("ghost");
         o.wearables["feet"] = {"ghost2", "cap"};
       },
       220, 13668303824267748943ULL},
      {"an empty skin list and a skin named ''",
       [](OptionLists& o, look::Wardrobe& w) {
         o.skins.clear();
         w.appearance[""] = look::Option{"skin", "#010203"};
       },
       220, 5794231265547372297ULL},
      {"no hair colours", [](OptionLists& o, look::Wardrobe&) { o.hair_colours.clear(); }, 0,
       14695981039346656037ULL},
  };
  for (const Case& c : cases) {
    OptionLists options = fixture_options();
    look::Wardrobe wardrobe = fixture_wardrobe();
    c.change(options, wardrobe);
    std::vector<CrowdEntry> entries = generate_looks(options, wardrobe, 200);
    twins(entries);
    // Each entry carries its look as read resolves it, a twin its partner's.
    std::unordered_set<Outfit> outfits;
    for (const CrowdEntry& e : entries) {
      const auto outfit = look::read(wardrobe, e.look, e.equipment);
      ASSERT_TRUE(outfit) << c.name << ": " << outfit.error();
      EXPECT_EQ(e.outfit, *outfit) << c.name;
      EXPECT_EQ(outfits.insert(*outfit).second, !e.twin) << c.name;
    }
    EXPECT_EQ(entries.size(), c.entries) << c.name;
    const std::string lines = entry_lines(entries);
    EXPECT_EQ(fnv1a(lines), c.lines_hash) << c.name << "\n" << lines.substr(0, 400);
  }
}

TEST(CrowdLooks, StartMotionsWalkRunOrIdleWithinTwoSeconds) {
  const std::vector<StartMotion> motions = start_motions(300);
  ASSERT_EQ(motions.size(), 300u);
  std::array<int, 3> counts{};
  for (const StartMotion& m : motions) {
    ++counts[static_cast<std::size_t>(m.motion)];
    EXPECT_GE(m.seconds, 0.0f);
    EXPECT_LT(m.seconds, 2.0f);
  }
  // Walk 35 %, run 15 %, idle 50 %, loosely.
  EXPECT_GT(counts[1], 60);
  EXPECT_GT(counts[2], 15);
  EXPECT_GT(counts[0], 100);
  EXPECT_EQ(start_motions(10), std::vector<StartMotion>(motions.begin(), motions.begin() + 10));
}

// ---- The ground ----

TEST(GroundGrid, WithoutSamplesEveryPointIsFlat) {
  const GroundGrid flat{RegionGround{.flat = 1.5f}};
  for (const auto& [x, z] : std::vector<std::pair<float, float>>{
           {0, 0}, {3.5f, 2.25f}, {-100, 1e9f}, {std::numeric_limits<float>::quiet_NaN(), 0}}) {
    EXPECT_EQ(flat.height_at(x, z), 1.5f);
  }
}

TEST(GroundGrid, SamplesBlendInsideAndCarryOnFlatOutside) {
  // h(c, r) = c + 10 r.
  const GroundGrid grid{RegionGround{.heights = {0, 1, 2, 10, 11, 12, 20, 21, 22}, .width = 3}};
  struct Row {
    float x, z, height;
  };
  for (const Row& row : {Row{0, 0, 0}, Row{0.5f, 1.5f, 15.5f}, Row{2, 2, 22}, Row{1.25f, 0, 1.25f},
                         Row{-5, 1, 10}, Row{10, 10, 22}, Row{1, -3, 1}, Row{2.5f, 0.5f, 7},
                         Row{-std::numeric_limits<float>::infinity(), 0, 0}}) {
    EXPECT_FLOAT_EQ(grid.height_at(row.x, row.z), row.height) << row.x << ", " << row.z;
  }
}

TEST(GroundGrid, AMalformedGridCountsAsFlat) {
  const GroundGrid no_width{RegionGround{.heights = {4, 4, 4, 4}, .width = 0, .flat = 2}};
  EXPECT_EQ(no_width.height_at(0.5f, 0.5f), 2.0f);
  const GroundGrid short_grid{RegionGround{.heights = {4, 4, 4}, .width = 2, .flat = 2}};
  EXPECT_EQ(short_grid.height_at(0.5f, 0.5f), 2.0f);
}

}  // namespace
}  // namespace qm_render::characters::crowd
