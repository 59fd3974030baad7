/*
 * Tests merge::outfit and merge::model, which combine parts of a cooked character set into one
 * MergedMesh of vertices, per-vertex colours, material slots, indices, draw ranges, depth-only
 * levels and bounds. The fixture set is loaded once through load(), dress() builds a bare feminine
 * outfit, and merged() runs check() on every successful merge, so each test also asserts the mesh
 * invariants. For portraits, mesh.sources maps merged vertices back to set vertices, which
 * parts_shown and merged_of read. Tests cover shown parts, vertex placement by body weight, hair
 * and stubble fades, material conversion and tinting, range order, bounds and check's messages.
 */
#include "render/characters/merge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tools/cooked/characters.hpp"

namespace qm_render::characters::merge {
namespace {

using qm_assets::CharacterAsset;
using qm_assets::CookedContainer;
using qm_cooked::CharacterSpec;

// The dressable set at grid 2: every part has 10 vertices, part p owns set vertices 10p to
// 10p + 9, and vertex 9 of a part is the one only level 2 uses.
constexpr std::uint32_t kPerPart = 10;
// Vertex 9 of each part is indexed only at level 2, which the level and fade tests single out.
constexpr std::uint32_t kLevelTwoOnly = 9;
// Part numbers in the dressable set; the tests also use parts 9 and 10 for the moustache and
// beard, 15 for the veil, 16 to 19 as portrait-only and 20 as the first model part.
constexpr std::uint32_t kHead = 3, kFeminineHands = 5, kMasculineHands = 6, kHairLong = 8,
                        kStubble = 11, kShirt = 12, kTrousers = 13, kCap = 14;

// Holds the cooked container together with the set parsed from it.
struct Loaded {
  CookedContainer container;
  CharacterAsset set;
};

std::unique_ptr<Loaded> load(const CharacterSpec& spec) {
  auto container = qm_cooked::parse(qm_cooked::character_file(spec));
  auto set = CharacterAsset::parse(container);
  if (!set) throw std::runtime_error(set.error().to_string());
  // The set is copied out of the parse result into the same heap object as its container, so the
  // pair stays at one address while the pointer moves.
  return std::make_unique<Loaded>(Loaded{std::move(container), *set});
}

const CharacterAsset& dressable() {
  // Loaded once on first use; tests that edit the spec call load themselves.
  static const auto loaded = load(qm_cooked::dressable_character());
  return loaded->set;
}

constexpr Rgb kSkin{240, 208, 192};
constexpr Rgb kHairColour{16, 16, 16};

// A bare outfit: no hair, full fade, no stubble, moustache, beard or garments, level 0 and no
// portrait, so sources stay empty unless a test sets portrait.
Outfit dress(std::string body = "feminine") {
  return Outfit{.body = std::move(body),
                .skin = kSkin,
                .hair_colour = kHairColour,
                .hair = std::nullopt,
                .hair_fade = "full",
                .stubble = "none",
                .moustache = std::nullopt,
                .beard = std::nullopt,
                .garments = {},
                .level = 0,
                .portrait = false};
}

// These colours match the dressable catalogue's shirt.red, shirt.blue and trousers.red.
const WornGarment kShirtRed{"shirt", {{"cloth", {0xA0, 0xB1, 0xC2}}, {"trim", {0x10, 0x20, 0x30}}}};
const WornGarment kShirtBlue{"shirt", {{"cloth", {0x20, 0x30, 0x40}}}};
const WornGarment kTrousersRed{"trousers",
                               {{"cloth", {0xA0, 0xB1, 0xC2}}, {"leather", {0x30, 0x20, 0x10}}}};

// A merge that must succeed and keep every invariant.
MergedMesh merged(const std::expected<MergedMesh, std::string>& result) {
  // Records the failure without aborting and returns an empty mesh, so the test's later
  // comparisons fail instead of reading an error.
  if (!result) {
    ADD_FAILURE() << result.error();
    return {};
  }
  // Every successful merge must also pass check.
  const auto kept = check(*result);
  EXPECT_TRUE(kept) << kept.error();
  return *result;
}

MergedMesh dressed(const Outfit& outfit, const CharacterAsset& set = dressable()) {
  return merged(merge::outfit(set, outfit));
}

std::string error_of(const std::expected<MergedMesh, std::string>& result) {
  // Success reads as "merged", so one string comparison covers both outcomes.
  return result ? std::string("merged") : result.error();
}

// The parts a portrait merge drew vertices from, portrait-only parts left out.
std::set<std::uint32_t> parts_shown(const MergedMesh& mesh) {
  std::set<std::uint32_t> parts;
  for (const std::uint32_t source : mesh.sources) {
    // Set vertex s belongs to part s / 10: source 134 is vertex 4 of part 13.
    const std::uint32_t part = source / kPerPart;
    // Parts 16 to 19 are the portrait-only parts and are left out.
    if (part < 16 || part > 19) parts.insert(part);
  }
  return parts;
}

std::vector<std::uint32_t> merged_of(const MergedMesh& mesh, std::uint32_t source) {
  std::vector<std::uint32_t> out;
  // Every merged copy of one set vertex, in merged order; more than one when the vertex is drawn
  // with several materials.
  for (std::uint32_t v = 0; v < mesh.sources.size(); ++v) {
    if (mesh.sources[v] == source) out.push_back(v);
  }
  return out;
}

// ---- Which parts an outfit shows ------------------------------------------------------------

struct ShownRow {
  const char* name;
  std::function<void(Outfit&)> edit;
  std::set<std::uint32_t> parts;
};

TEST(MergeOutfit, ShowsThePartsItsOutfitNames) {
  // The bare feminine outfit shows parts 0 to 4 and the feminine hands.
  const std::set<std::uint32_t> bare{0, 1, 2, kHead, 4, kFeminineHands};
  const auto plus = [&](std::initializer_list<std::uint32_t> more) {
    std::set<std::uint32_t> s = bare;
    s.insert(more);
    return s;
  };
  // The named part decides, not the field: a beard name put in moustache shows part 10. Hair and
  // stubble texts must match exactly ("Light" shows nothing), a shirt hides part 0 and trousers
  // part 1, and two shirts still show one shirt part.
  const ShownRow rows[] = {
      {"body regions of every body and the feminine hands", [](Outfit&) {}, bare},
      {"the masculine hands",
       [](Outfit& o) { o.body = "masculine"; },
       {0, 1, 2, kHead, 4, kMasculineHands}},
      {"no hair when unset", [](Outfit& o) { o.hair_fade = "skin"; }, bare},
      {"the one hair named", [](Outfit& o) { o.hair = "hair.long"; }, plus({kHairLong})},
      {"a hair no part has", [](Outfit& o) { o.hair = "hair.none"; }, bare},
      {"a moustache", [](Outfit& o) { o.moustache = "moustache.thin"; }, plus({9})},
      {"a beard named as moustache", [](Outfit& o) { o.moustache = "beard.full"; }, plus({10})},
      {"a beard", [](Outfit& o) { o.beard = "beard.full"; }, plus({10})},
      {"stubble none", [](Outfit& o) { o.stubble = "none"; }, bare},
      {"stubble light", [](Outfit& o) { o.stubble = "light"; }, plus({kStubble})},
      {"stubble heavy", [](Outfit& o) { o.stubble = "heavy"; }, plus({kStubble})},
      {"stubble Light", [](Outfit& o) { o.stubble = "Light"; }, bare},
      {"a shirt hides the chest",
       [](Outfit& o) { o.garments = {kShirtRed}; },
       {1, 2, 3, 4, 5, kShirt}},
      {"trousers hide the legs",
       [](Outfit& o) { o.garments = {kTrousersRed}; },
       {0, 2, 3, 4, 5, kTrousers}},
      {"for every body",
       [](Outfit& o) {
         o.body = "masculine";
         o.garments = {kShirtRed, kTrousersRed};
       },
       {2, 3, 4, 6, kShirt, kTrousers}},
      {"two of one garment",
       [](Outfit& o) {
         o.garments = {kShirtRed, kShirtBlue};
       },
       {1, 2, 3, 4, 5, kShirt}},
      {"a cap and a veil",
       [](Outfit& o) {
         o.garments = {{"veil", {}}, {"cap", {}}};
       },
       plus({kCap, 15})},
  };
  for (const ShownRow& row : rows) {
    Outfit outfit = dress();
    row.edit(outfit);
    // Portrait is needed so sources are filled for parts_shown.
    outfit.portrait = true;
    const MergedMesh mesh = dressed(outfit);
    EXPECT_EQ(parts_shown(mesh), row.parts) << row.name;
    EXPECT_EQ(mesh.sources.size(), mesh.vertices.size()) << row.name;
  }
}

TEST(MergeOutfit, PortraitPartsAndSourcesOnlyForAPortrait) {
  Outfit outfit = dress();
  const MergedMesh plain = dressed(outfit);
  // Without portrait no sources are recorded.
  EXPECT_TRUE(plain.sources.empty());
  outfit.portrait = true;
  const MergedMesh portrait = dressed(outfit);
  ASSERT_EQ(portrait.sources.size(), portrait.vertices.size());
  std::set<std::uint32_t> parts;
  for (const std::uint32_t source : portrait.sources) parts.insert(source / kPerPart);
  // Portrait adds parts 16 to 19 to the bare six.
  EXPECT_EQ(parts, (std::set<std::uint32_t>{0, 1, 2, 3, 4, 5, 16, 17, 18, 19}));
  // Without the portrait parts, the same vertices in the same order.
  EXPECT_EQ(
      std::vector(portrait.vertices.begin(),
                  portrait.vertices.begin() + static_cast<std::ptrdiff_t>(plain.vertices.size())),
      plain.vertices);
}

TEST(MergeOutfit, AGarmentHidesItsRegionForEveryBody) {
  CharacterSpec spec = qm_cooked::dressable_character();
  qm_assets::PartRecord cap = spec.parts[kCap];
  // Appends one hidden region naming hands and points the cap at it through first_hidden and a
  // count of 1.
  cap.first_hidden = static_cast<std::uint32_t>(spec.hidden.size());
  cap.hidden_count = 1;
  spec.hidden.push_back(qm_assets::HiddenRegion{spec.strings("hands")});
  spec.parts[kCap] = cap;
  const auto loaded = load(spec);
  // Each body loses its own hands part, 5 or 6, so the region hides by name for either body.
  for (const char* body : {"feminine", "masculine"}) {
    Outfit outfit = dress(body);
    outfit.portrait = true;
    outfit.garments = {{"cap", {}}};
    EXPECT_EQ(parts_shown(dressed(outfit, loaded->set)),
              (std::set<std::uint32_t>{0, 1, 2, 3, 4, kCap}))
        << body;
  }
}

// ---- Vertices --------------------------------------------------------------------------------

TEST(MergeOutfit, TheBodysFeminineWeightPicksPositionsAndNormals) {
  const CharacterAsset& set = dressable();
  for (const char* body : {"feminine", "masculine"}) {
    Outfit outfit = dress(body);
    outfit.portrait = true;
    const MergedMesh mesh = dressed(outfit);
    // The body's weight w blends base and feminine offset per axis: position = pos + w * fem.
    const float w = set.body(body)->value;
    for (std::uint32_t v = 0; v < mesh.vertices.size(); ++v) {
      const std::uint32_t s = mesh.sources[v];
      const auto pos = set.positions[s].xyz;
      const auto fem = set.feminine_positions[s].xyz;
      EXPECT_EQ(
          mesh.vertices[v].position,
          (std::array<float, 3>{pos[0] + w * fem[0], pos[1] + w * fem[1], pos[2] + w * fem[2]}))
          << body << " " << v;
      // Normals are not blended: the feminine normal once w reaches 0.5, else the base one.
      EXPECT_EQ(mesh.vertices[v].normal,
                w >= 0.5f ? set.feminine_normals[s].packed : set.normals[s].packed);
      EXPECT_EQ(mesh.vertices[v].joints, set.skin_weights[s].joints);
      EXPECT_EQ(mesh.vertices[v].weights, set.skin_weights[s].weights);
    }
    // The two normals differ, so the choice above is visible.
    EXPECT_NE(set.feminine_normals[0].packed, set.normals[0].packed);
  }
}

TEST(MergeOutfit, AVertexOfTwoMaterialsIsCopiedOnceAndReused) {
  Outfit outfit = dress();
  outfit.portrait = true;
  const MergedMesh mesh = dressed(outfit);
  // Set vertex number of the head's local vertex 0: 3 * 10 = 30.
  const std::uint32_t head = kHead * kPerPart;
  // Vertices 3, 4 and 5 of the head lie where the skin band meets the lips band; the third
  // submesh (lips) draws through 3 and 4 again and reuses their copies.
  for (std::uint32_t local = 0; local < kPerPart; ++local) {
    const auto copies = merged_of(mesh, head + local);
    const bool shared = local >= 3 && local <= 5;
    ASSERT_EQ(copies.size(), shared ? 2u : 1u) << local;
    // Copies of a shared vertex agree in position, normal, joints, weights and colour, and differ
    // only in slot.
    if (shared) {
      EXPECT_EQ(mesh.vertices[copies[0]], mesh.vertices[copies[1]]);
      EXPECT_EQ(mesh.colours[copies[0]], mesh.colours[copies[1]]);
      EXPECT_NE(mesh.slots[copies[0]], mesh.slots[copies[1]]);
    }
  }
}

TEST(MergeOutfit, AVertexOnlyLevelTwoUsesIsKeptButNotDrawn) {
  // Requests each level 0 to 2; the level-two-only vertex is copied every time but indexed by the
  // drawn ranges only at level 2.
  for (const std::uint64_t level : {0u, 1u, 2u}) {
    Outfit outfit = dress();
    outfit.portrait = true;
    outfit.level = level;
    const MergedMesh mesh = dressed(outfit);
    const auto found = merged_of(mesh, kHead * kPerPart + kLevelTwoOnly);
    ASSERT_EQ(found.size(), 1u) << level;
    const std::uint32_t v = found[0];
    const auto names = [&](const DrawRange& r) {
      const auto begin = mesh.indices.begin() + r.first_index;
      return std::find(begin, begin + r.index_count, v) != begin + r.index_count;
    };
    bool drawn = false;
    for (const DrawRange& r : mesh.ranges) drawn |= names(r);
    // One depth-only level for each view level from the requested one up to 2: 3, 2 and 1 levels.
    ASSERT_EQ(mesh.levels.size(), 3 - level);
    EXPECT_EQ(drawn, level == 2) << level;
    if (level < 2) {
      // An undrawn vertex keeps slot 0.
      EXPECT_EQ(mesh.slots[v], 0u);
      // No depth-only level but the last indexes it.
      for (std::size_t l = 0; l + 1 < mesh.levels.size(); ++l) {
        for (const DrawRange& r : mesh.levels[l].ranges) EXPECT_FALSE(names(r)) << level << l;
      }
    }
    bool last = false;
    for (const DrawRange& r : mesh.levels.back().ranges) last |= names(r);
    EXPECT_TRUE(last) << level;  // the head's skin casts shadows
  }
}

// ---- Fades -----------------------------------------------------------------------------------

float smooth(float t) { return t * t * (3 - 2 * t); }

// Maps 0..1 to a 16-bit alpha, rounding and clamping: 0.0098 * 65535 = 642.24 gives 642.
std::uint16_t faded(float result) {
  return static_cast<std::uint16_t>(std::clamp(std::round(result * 65535.0f), 0.0f, 65535.0f));
}

struct FadeRow {
  const char* hair_fade;
  std::array<std::uint16_t, 8> alphas;  // of qm_cooked::kDressableAlphas, faded
};

// Unknown fade text such as "anything" gives the same alphas as "full"; "skin" zeroes each alpha
// up to just above 0.5.
TEST(MergeOutfit, HairFadesByTheOutfitsThresholds) {
  // kDressableAlphas: 0, 0.1, 0.22, 0.3, just below 0.5, just above 0.5, 0.75, 1.
  const FadeRow rows[] = {
      {"full", {0, 28315, 65535, 65535, 65535, 65535, 65535, 65535}},
      {"anything", {0, 28315, 65535, 65535, 65535, 65535, 65535, 65535}},
      {"skin", {0, 0, 0, 0, 0, 0, 32767, 65535}},
      {"low", {0, 6817, 26899, 42468, 65535, 65535, 65535, 65535}},
      {"mid", {0, 0, 254, 5712, 37222, 37225, 65535, 65535}},
  };
  for (const FadeRow& row : rows) {
    Outfit outfit = dress();
    outfit.portrait = true;
    outfit.hair = "hair.long";
    outfit.hair_fade = row.hair_fade;
    const MergedMesh mesh = dressed(outfit);
    for (std::uint32_t local = 0; local < kPerPart; ++local) {
      const auto found = merged_of(mesh, kHairLong * kPerPart + local);
      ASSERT_EQ(found.size(), 1u);
      // Only vertices a drawn submesh names are faded: not the one only level 2 uses.
      const std::uint16_t alpha =
          local == kLevelTwoOnly ? qm_cooked::kDressableAlphas[local % 8] : row.alphas[local % 8];
      EXPECT_EQ(mesh.colours[found[0]][3], alpha) << row.hair_fade << " " << local;
    }
    // Other parts keep their alphas.
    EXPECT_EQ(mesh.colours[merged_of(mesh, 1)[0]][3], qm_cooked::kDressableAlphas[1]);
  }
}

TEST(MergeOutfit, StubbleFadesByItsStrength) {
  // Each stubble value maps to a strength s; a vertex's alpha becomes s times smooth(t) = t * t *
  // (3 - 2t) of its cooked alpha t.
  const std::map<std::string, float> strengths{
      {"light", 0.35f}, {"shadow", 0.55f}, {"heavy", 0.8f}};
  for (const auto& [stubble, s] : strengths) {
    Outfit outfit = dress("masculine");
    outfit.portrait = true;
    outfit.stubble = stubble;
    const MergedMesh mesh = dressed(outfit);
    for (std::uint32_t local = 0; local < kPerPart; ++local) {
      const auto found = merged_of(mesh, kStubble * kPerPart + local);
      ASSERT_EQ(found.size(), 1u);
      const std::uint16_t alpha = qm_cooked::kDressableAlphas[local % 8];
      // The level-two-only vertex keeps its cooked alpha, as in the hair test.
      EXPECT_EQ(mesh.colours[found[0]][3],
                local == kLevelTwoOnly ? alpha : faded(s * smooth(alpha / 65535.0f)))
          << stubble << " " << local;
    }
  }
  Outfit light = dress("masculine");
  light.portrait = true;
  light.stubble = "light";
  const MergedMesh mesh = dressed(light);
  // Alphas 0, 0.1, 0.22, 0.3, just below and above 0.5, 0.75 and 1 become:
  const std::array<std::uint16_t, 8> golden{0, 642, 2842, 4955, 11468, 11469, 19353, 22937};
  // Worked: light's 0.35 times smooth(0.1) = 0.35 * 0.028 = 0.0098, which faded rounds to 642.
  for (std::uint32_t local = 0; local < 8; ++local) {
    EXPECT_EQ(mesh.colours[merged_of(mesh, kStubble * kPerPart + local)[0]][3], golden[local]);
  }
}

// ---- Materials -------------------------------------------------------------------------------

struct ConversionRow {
  const char* name;
  qm_cooked::MaterialSpec spec;
  std::function<void(GpuMaterial&)> expect;  // applied to the default conversion
};

TEST(MergeMaterials, ConvertsCharacterMaterials) {
  // Bit 31 of flags is set exactly when bit 6 is: 64 gives 0x80000040, 0x80000003 loses bit 31,
  // 0xC0000075 keeps it since 0x75 has bit 6. Sampler bits hold wrap_u and wrap_v as four-bit
  // fields at bits 0 and 4 plus 0x100 for filter 1: 1, 2, 1 gives 0x121, and 0x13 with 0xF1 gives
  // 3 | 0x10 = 0x13. character_flags and alpha_factor leave the converted material unchanged.
  const ConversionRow rows[] = {
      {"defaults", {}, [](GpuMaterial&) {}},
      {"flat shading adds bit 31", {.flags = 64}, [](GpuMaterial& m) { m.flags = 0x80000040; }},
      {"bit 31 only from bit 6", {.flags = 0x80000003}, [](GpuMaterial& m) { m.flags = 3; }},
      {"bits kept", {.flags = 0xC0000075}, [](GpuMaterial& m) { m.flags = 0xC0000075; }},
      {"wraps and nearest",
       {.wrap_u = 1, .wrap_v = 2, .filter = 1},
       [](GpuMaterial& m) { m.sampler_bits = 0x121; }},
      {"mirror u, filter 2 is not nearest",
       {.wrap_u = 2, .filter = 2},
       [](GpuMaterial& m) { m.sampler_bits = 0x2; }},
      {"each wrap keeps to its bits",
       {.wrap_u = 0x13, .wrap_v = 0xF1},
       [](GpuMaterial& m) { m.sampler_bits = 0x13; }},
      {"values copied",
       {.base_colour = {0.1f, 0.2f, 0.3f, 0.4f},
        .emissive = {0.5f, 0.6f, 0.7f},
        .metallic = 0.8f,
        .roughness = 0.9f,
        .alpha_cutoff = 0.25f,
        .reference_colour = {0.3f, 0.2f, 0.1f},
        .map_mean = 0.45f,
        .alpha_mode = 2,
        .character_flags = 7,
        .alpha_factor = 0.5f},
       [](GpuMaterial& m) {
         m.base_colour = {0.1f, 0.2f, 0.3f, 0.4f};
         m.emissive = {0.5f, 0.6f, 0.7f};
         m.metallic = 0.8f;
         m.roughness = 0.9f;
         m.alpha_cutoff = 0.25f;
         m.reference_colour = {0.3f, 0.2f, 0.1f};
         m.map_mean = 0.45f;
         m.alpha_mode = 2;
       }},
  };
  for (const ConversionRow& row : rows) {
    qm_cooked::StringList strings;
    // The conversion of an all-default spec: white, no texture (0xFFFFFFFF), roughness 1 and no
    // tint key.
    GpuMaterial expected{.base_colour = {1, 1, 1, 1},
                         .reference_colour = {1, 1, 1},
                         .map_mean = 0,
                         .emissive = {0, 0, 0},
                         .alpha_cutoff = 0,
                         .flags = 0,
                         .alpha_mode = 0,
                         .base_texture = 0xFFFFFFFF,
                         .sampler_bits = 0,
                         .metallic = 0,
                         .roughness = 1,
                         .terrain_set = 0,
                         .tint_key = 0};
    row.expect(expected);
    EXPECT_EQ(gpu_material(qm_cooked::material_record(strings, row.spec)), expected) << row.name;
  }
}

// The rows give: flag bit 7 selects class 4 with alpha mode 1 or 2; otherwise alpha mode 1 gives 2
// and 2 gives 6, while mode 0 gives 3 with flag bit 1 and 0 without; bits 0, 6 and 31 change
// nothing.
TEST(MergeMaterials, PipelineClasses) {
  struct Row {
    std::uint32_t flags, alpha_mode, pipeline;
  };
  const Row rows[] = {
      {128, 1, 4}, {128 | 2, 2, 4}, {0, 1, 2}, {2, 1, 2}, {0, 2, 6},
      {2, 2, 6},   {2, 0, 3},       {0, 0, 0}, {1, 0, 0}, {0x80000040, 0, 0},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(pipeline_class(GpuMaterial{.flags = row.flags, .alpha_mode = row.alpha_mode}),
              row.pipeline)
        << row.flags << " " << row.alpha_mode;
  }
}

// How an outfit changes each slot's material: tints, the reference-colour bit, cut-outs.
TEST(MergeOutfit, TintsAndCutsOutItsMaterials) {
  Outfit outfit = dress();
  outfit.hair = "hair.long";
  outfit.garments = {kShirtRed, kTrousersRed, {"veil", {{"lace", {1, 2, 3}}}}};
  const MergedMesh mesh = dressed(outfit);
  const CharacterAsset& set = dressable();
  struct Row {
    const char* material;  // the slot's material in the set
    std::uint32_t tint_key, flags, alpha_mode;
    float alpha_cutoff, alpha;
  };
  // Slots in the order the shown parts first meet their materials: feet, head, neck, hands,
  // hair, shirt, trousers, veil.
  const Row rows[] = {
      {"skin", 1, 0, 0, 0, 1},                   // the skin colour, no reference colour
      {"lips", 0, 0, 0, 0, 1},                   // untinted
      {"hair", 2, 1, 1, 0.5f, 1},                // the hair colour; faded: a cut-out
      {"cloth", 3, 16 | 32, 0, 0, 1},            // a garment colour sets the reference bit
      {"trim", 1, 0, 0, 0, 1},                   // the skin colour clears it
      {"cloth", 3, 16 | 32, 0, 0, 1},            // the same colour shares its entry
      {"leather", 4, 16, 1, 0.5f, 0.8f * 0.5f},  // alpha times the alpha factor
      {"lace", 5, 16 | 1, 1, 0.5f, 0.9f},
  };
  // One slot per row.
  ASSERT_EQ(mesh.materials.size(), std::size(rows));
  // Finds a set material by name and converts it, the starting point each row edits.
  const auto original = [&](const char* name) {
    for (const qm_assets::CharacterMaterialRecord m : set.materials) {
      if (set.strings.get(m.material_name()) == name) return gpu_material(m);
    }
    throw std::runtime_error(name);
  };
  for (std::size_t slot = 0; slot < std::size(rows); ++slot) {
    const Row& row = rows[slot];
    GpuMaterial expected = original(row.material);
    // A tinted slot takes a white base colour; the next line then sets its alpha.
    if (row.tint_key != 0) expected.base_colour = {1, 1, 1, expected.base_colour[3]};
    expected.base_colour[3] = row.alpha;
    expected.tint_key = row.tint_key;
    expected.flags = row.flags;
    expected.alpha_mode = row.alpha_mode;
    expected.alpha_cutoff = row.alpha_cutoff;
    EXPECT_EQ(mesh.materials[slot], expected) << slot << " " << row.material;
  }
  // Tint key k names entry k - 1, packed with red in the low byte: skin {240, 208, 192} becomes
  // 0xFFC0D0F0 and lace {1, 2, 3} 0xFF030201; both red garments' cloth shares 0xFFC2B1A0.
  EXPECT_EQ(mesh.colour_table, (std::vector<std::uint32_t>{0xFFC0D0F0, 0xFF101010, 0xFFC2B1A0,
                                                           0xFF102030, 0xFF030201}));
}

TEST(MergeOutfit, GarmentsSharingAMaterialGetASlotEach) {
  struct Row {
    std::vector<WornGarment> garments;
    std::size_t cloth_slots;
    std::vector<std::uint32_t> colours;
  };
  // A blue shirt and red trousers need two cloth colours, 0xFF403020 and 0xFFC2B1A0; two red
  // garments share one entry; of two shirts only the later, blue one is merged.
  const Row rows[] = {
      {{kShirtBlue, kTrousersRed}, 2, {0xFFC0D0F0, 0xFF403020, 0xFFC2B1A0, 0xFF102030}},
      {{kShirtRed, kTrousersRed}, 2, {0xFFC0D0F0, 0xFFC2B1A0, 0xFF102030}},
      // One garment of a name: the later one wins.
      {{kShirtRed, kShirtBlue}, 1, {0xFFC0D0F0, 0xFF403020}},
  };
  const CharacterAsset& set = dressable();
  for (const Row& row : rows) {
    Outfit outfit = dress();
    outfit.garments = row.garments;
    const MergedMesh mesh = dressed(outfit);
    // set.materials[5] is cloth; cloth slots are counted by matching its map_mean.
    const auto cloth = gpu_material(set.materials[5]);
    std::size_t slots = 0;
    for (const GpuMaterial& m : mesh.materials) slots += m.map_mean == cloth.map_mean;
    EXPECT_EQ(slots, row.cloth_slots);
    EXPECT_EQ(mesh.colour_table, row.colours);
  }
}

TEST(MergeOutfit, AGarmentMaterialWithoutANameStaysUntinted) {
  CharacterSpec spec = qm_cooked::dressable_character();
  spec.materials[5].name_2 = qm_assets::kNoString;  // cloth
  const auto loaded = load(spec);
  Outfit outfit = dress();
  outfit.garments = {kShirtBlue};
  const MergedMesh mesh = dressed(outfit, loaded->set);
  // Only the skin colour gets an entry, and the cloth slot, slot 2 since no hair shows, equals the
  // plain conversion.
  EXPECT_EQ(mesh.colour_table, (std::vector<std::uint32_t>{0xFFC0D0F0}));
  EXPECT_EQ(mesh.materials[2], gpu_material(loaded->set.materials[5]));
}

// ---- Finishing -------------------------------------------------------------------------------

// The whole mesh of one outfit, counted from the fixture's layout: 24 indices a part at level
// 0 (12 a band of two), 12 at level 1 (6 a band), 3 a band at level 2; the head's third
// submesh adds 3 at level 0.
TEST(MergeOutfit, FinishesRangesAndDepthOnlyLevels) {
  Outfit outfit = dress();
  outfit.hair = "hair.long";
  outfit.garments = {kShirtRed, kTrousersRed};
  const MergedMesh mesh = dressed(outfit);
  // Slots: 0 skin, 1 lips, 2 hair (cut-out, double-sided), 3 cloth (shirt), 4 trim,
  // 5 cloth (trousers), 6 leather (cut-out). Class 0 single-sided, then class 2 single-sided,
  // then class 2 double-sided.
  EXPECT_EQ(mesh.ranges, (std::vector<DrawRange>{{0, 135, 0}, {135, 12, 6}, {147, 24, 2}}));
  // Only range 0 casts shadows; the levels' lists of opaque single-sided submeshes.
  ASSERT_EQ(mesh.levels.size(), 3u);
  // Level 0's indices follow the drawn ones at 135 + 12 + 24 = 171; only the opaque range gets
  // depth indices, the other two are empty runs at the end.
  EXPECT_EQ(mesh.levels[0], (DepthLevel{{{171, 135, 0}, {306, 0, 6}, {306, 0, 2}}, 0.0f}));
  // Level errors are the largest of the shown parts' (parts 2, 3, 4, 5, 8, 12, 13).
  EXPECT_EQ(mesh.levels[1], (DepthLevel{{{306, 66, 0}, {372, 0, 6}, {372, 0, 2}}, 0.01f * 14}));
  // Level 2's 24 indices start after level 1's 66: 306 + 66 = 372, ending at 396.
  EXPECT_EQ(mesh.levels[2], (DepthLevel{{{372, 24, 0}, {396, 0, 6}, {396, 0, 2}}, 0.02f * 14}));
  EXPECT_EQ(mesh.indices.size(), 396u);
  // Seven parts of 10 vertices, and a copy of each of the 3 vertices where two bands of the
  // head, the shirt and the trousers meet.
  EXPECT_EQ(mesh.vertices.size(), 79u);
  // Slots within a group follow slot order: the first 84 indices are skin's (feet, head, neck,
  // hands), then the 15 of lips.
  for (std::size_t i = 0; i < 135; ++i) {
    const std::uint32_t slot = mesh.slots[mesh.indices[i]];
    // 84 skin, 15 lips (a 12-index band plus the third submesh's 3), then 12 each for shirt cloth,
    // trim and trousers cloth.
    EXPECT_EQ(slot, i < 84 ? 0u : i < 99 ? 1u : i < 111 ? 3u : i < 123 ? 4u : 5u) << i;
  }
  EXPECT_EQ(merged(merge::outfit(dressable(), outfit)), mesh);  // the same twice
}

TEST(MergeModel, MergesTheModelParts) {
  // Model parts merge at weight 0, with slots numbered by first use.
  const MergedMesh mesh = merged(merge::model(dressable(), 0));
  // Slots by first use: metal, cape, glass, decal, glow, panel. Groups: class 0 single (metal),
  // class 0 double (cape), 2 (decal), 3 (glow), 4 (panel), 6 (glass).
  EXPECT_EQ(mesh.ranges,
            (std::vector<DrawRange>{
                {0, 12, 0}, {12, 12, 1}, {24, 6, 3}, {30, 6, 4}, {36, 6, 5}, {42, 6, 2}}));
  ASSERT_EQ(mesh.levels.size(), 3u);
  // Shadows: metal's range takes the single-sided list (metal and panel), cape's the
  // double-sided one.
  EXPECT_EQ(mesh.levels[0],
            (DepthLevel{{{48, 18, 0}, {66, 12, 1}, {78, 0, 3}, {78, 0, 4}, {78, 0, 5}, {78, 0, 2}},
                        0.0f}));
  EXPECT_EQ(mesh.levels[1],
            (DepthLevel{{{78, 9, 0}, {87, 6, 1}, {93, 0, 3}, {93, 0, 4}, {93, 0, 5}, {93, 0, 2}},
                        0.01f * 22}));
  EXPECT_EQ(
      mesh.levels[2],
      (DepthLevel{{{93, 6, 0}, {99, 3, 1}, {102, 0, 3}, {102, 0, 4}, {102, 0, 5}, {102, 0, 2}},
                  0.02f * 22}));
  // model.body: 10 vertices and 3 copies; model.extra: 10 and 7 copies.
  EXPECT_EQ(mesh.vertices.size(), 30u);
  // Model merges have no tint colours and no sources.
  EXPECT_TRUE(mesh.colour_table.empty());
  EXPECT_TRUE(mesh.sources.empty());
  EXPECT_EQ(mesh.materials[0].flags, 0x80000040);  // flat-shaded metal
  // Vertices are placed with weight 0.
  const CharacterAsset& set = dressable();
  // Vertex 0 copies set vertex 200, the first of part 20, at its base position and normal.
  EXPECT_EQ(mesh.vertices[0].position, set.positions[20 * kPerPart].xyz);
  EXPECT_EQ(mesh.vertices[0].normal, set.normals[20 * kPerPart].packed);

  // Coarser requests drop the finer depth levels, and the first remaining level carries that
  // level's error.
  for (const std::uint64_t level : {1u, 2u}) {
    const MergedMesh coarse = merged(merge::model(dressable(), level));
    EXPECT_EQ(coarse.levels.size(), 3 - level);
    EXPECT_EQ(coarse.levels.front().error, level == 1 ? 0.01f * 22 : 0.02f * 22);
  }
}

TEST(Merge, FailuresAreMessages) {
  const CharacterAsset empty;
  // An empty asset has no view levels, so level 3 fails before any body lookup, as the outfit with
  // an unknown body shows.
  EXPECT_EQ(error_of(merge::model(empty, 3)), "no view level 3");
  Outfit nobody = dress("nobody");
  nobody.level = 3;
  EXPECT_EQ(error_of(merge::outfit(empty, nobody)), "no view level 3");
  nobody.level = 2;
  // At a valid level the unknown body is reported.
  EXPECT_EQ(error_of(merge::outfit(dressable(), nobody)), "no body nobody");
  Outfit boots = dress();
  boots.garments = {kShirtRed, {"boots", {}}};
  // A garment with no part fails even after a valid one.
  EXPECT_EQ(error_of(merge::outfit(dressable(), boots)), "no part for garment boots");
  EXPECT_EQ(error_of(merge::model(empty, 0)), "the model has no part");

  // No model part, and an outfit whose body has no part of its own to show.
  CharacterSpec spec = qm_cooked::dressable_character();
  for (std::size_t p = 0; p < spec.parts.size(); ++p) {
    qm_assets::PartRecord part = spec.parts[p];
    // Model parts get another kind and every body region takes the masculine name in names[3],
    // leaving nothing for the model or a feminine outfit.
    if (part.kind == qm_assets::kPartModel) part.kind = 6;
    if (part.kind == qm_assets::kPartBodyRegion) part.names[3] = spec.strings("masculine");
    spec.parts[p] = part;
  }
  const auto loaded = load(spec);
  EXPECT_EQ(error_of(merge::model(loaded->set, 1)), "the model has no part");
  EXPECT_EQ(error_of(merge::outfit(loaded->set, dress("feminine"))), "the outfit shows no part");
  EXPECT_EQ(error_of(merge::outfit(loaded->set, dress("masculine"))), "merged");
}

// ---- Bounds ----------------------------------------------------------------------------------

struct BoundsRow {
  const char* name;
  std::function<void(CharacterSpec&)> edit;
  Bounds bounds;
};

TEST(MergeOutfit, BoundsHoldThePartsAndEveryClip) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  // Writes a part's box into its carried words: the bits of min x, y, z at words 2 to 4 and max at
  // 5 to 7.
  const auto part_box = [](std::size_t part, std::array<float, 3> min, std::array<float, 3> max) {
    return [=](CharacterSpec& s) {
      std::array<std::uint32_t, 8> words = s.parts[part].carried_56;
      for (int a = 0; a < 3; ++a) {
        words[2 + a] = std::bit_cast<std::uint32_t>(min[a]);
        words[5 + a] = std::bit_cast<std::uint32_t>(max[a]);
      }
      s.parts[part].carried_56 = words;
    };
  };
  // Gives every part and clip the same one-point box on all axes.
  const auto every_box = [=](float value) {
    return [=](CharacterSpec& s) {
      for (std::size_t p = 0; p < s.parts.size(); ++p)
        part_box(p, {value, value, value}, {value, value, value})(s);
      for (auto& clip : s.clips)
        qm_cooked::set_clip_box(clip, {value, value, value}, {value, value, value});
    };
  };
  // The bare feminine outfit shows parts 0 to 5, whose boxes span x 0 to 1.5, y -0.5 (the
  // extra vertices) to 1.05 and z 0 to 0.08; the clips reach further but for y's minimum.
  const BoundsRow rows[] = {
      {"parts and clips", [](CharacterSpec&) {}, {{-1.4f, -0.5f, -0.8f}, {1.8f, 2.2f, 0.8f}}},
      {"a NaN clip coordinate is ignored",
       [](CharacterSpec& s) {
         // Clip 2 had given the widest x min, z min and y max; with those NaN, the next widest
         // part or clip values win.
         qm_cooked::set_clip_box(s.clips[2], {nan, -0.3f, nan}, {1.8f, nan, 0.8f});
       },
       {{-1.2f, -0.5f, -0.6f}, {1.8f, 2.1f, 0.8f}}},
      {"a NaN part coordinate is ignored",
       part_box(0, {nan, -9, nan}, {nan, nan, 9}),
       {{-1.4f, -9, -0.8f}, {1.8f, 2.2f, 9}}},
      // Positions of the feminine shape: x0 + 0.9 col, 1.05 - row, 0.01 p + 0.02 row.
      {"nothing finite: the merged positions' box",
       every_box(nan),
       {{0.0f, -0.45f, 0.0f}, {1.4f, 1.05f, 0.08f}}},
  };
  for (const BoundsRow& row : rows) {
    CharacterSpec spec = qm_cooked::dressable_character();
    row.edit(spec);
    const auto loaded = load(spec);
    const MergedMesh mesh = dressed(dress(), loaded->set);
    for (int a = 0; a < 3; ++a) {
      // EXPECT_FLOAT_EQ allows a few units of last-place rounding.
      EXPECT_FLOAT_EQ(mesh.bounds.min[a], row.bounds.min[a]) << row.name << " min " << a;
      EXPECT_FLOAT_EQ(mesh.bounds.max[a], row.bounds.max[a]) << row.name << " max " << a;
    }
  }
}

// ---- The invariant check itself --------------------------------------------------------------

struct BrokenRow {
  const char* name;
  std::function<void(MergedMesh&)> edit;
  const char* message;
};

TEST(MergeCheck, NamesTheFirstBrokenRule) {
  Outfit outfit = dress();
  outfit.hair = "hair.long";
  outfit.garments = {kShirtRed, kTrousersRed};
  outfit.portrait = true;
  // The good mesh has 119 vertices, 9 material slots and 531 indices, the numbers the messages
  // below quote.
  const MergedMesh good = dressed(outfit);
  // Each row breaks one rule: range 1 must start at 159, where range 0 ends, and swapping
  // materials 0 and 2 is caught because a range's vertices must match its material's pipeline.
  const BrokenRow rows[] = {
      {"kept", [](MergedMesh&) {}, ""},
      {"a colour short", [](MergedMesh& m) { m.colours.pop_back(); },
       "119 vertices, 118 colours and 119 slots"},
      {"a source short", [](MergedMesh& m) { m.sources.pop_back(); },
       "118 sources for 119 vertices"},
      {"a slot past the materials", [](MergedMesh& m) { m.slots[4] = 9; },
       "vertex 4 has slot 9 of 9 materials"},
      {"an index past the vertices", [](MergedMesh& m) { m.indices[7] = 119; },
       "index 7 names vertex 119 of 119"},
      {"a gap between runs", [](MergedMesh& m) { m.ranges[1].first_index += 1; },
       "draw range 1 starts at index 160, not 159"},
      {"a range material past the materials", [](MergedMesh& m) { m.ranges[2].material = 9; },
       "draw range 2 has material 9 of 9"},
      {"a range's material of another pipeline",
       [](MergedMesh& m) { std::swap(m.ranges[0].material, m.ranges[2].material); },
       "draw range 0 names a vertex of another pipeline"},
      {"two ranges of one pipeline",
       [](MergedMesh& m) { m.ranges[1].material = m.ranges[0].material; },
       "draw range 1 is out of its pipeline order"},
      {"a level's range of another material",
       [](MergedMesh& m) { m.levels[1].ranges[1].material = 0; },
       "depth-only level 1 range 1 has another material"},
      {"indices beyond the runs", [](MergedMesh& m) { m.indices.push_back(0); },
       "532 indices, 531 of them in runs"},
      {"a tint key past the colours", [](MergedMesh& m) { m.materials[3].tint_key = 5; },
       "material 3 has tint key 5 of 4 colours"},
      {"a textured material", [](MergedMesh& m) { m.materials[1].base_texture = 0; },
       "material 1 is textured"},
      {"NaN bounds", [](MergedMesh& m) { m.bounds.max[1] = std::nanf(""); }, "the bounds are NaN"},
      {"no levels", [](MergedMesh& m) { m.levels.clear(); }, "0 depth-only levels"},
  };
  for (const BrokenRow& row : rows) {
    MergedMesh mesh = good;
    row.edit(mesh);
    const auto kept = check(mesh);
    EXPECT_EQ(kept ? std::string() : kept.error(), row.message) << row.name;
  }
  // A depth-only range that draws a material shadows skip: the model's decal (a cut-out).
  MergedMesh model = merged(merge::model(dressable(), 0));
  // Empties range 1 and hands its 12 indices, from 66, to range 2 so the runs still add up; only
  // the decal's no-shadow rule breaks.
  model.levels[0].ranges[1].index_count = 0;
  model.levels[0].ranges[2] = DrawRange{66, 12, model.levels[0].ranges[2].material};
  const auto kept = check(model);
  EXPECT_EQ(kept ? std::string() : kept.error(),
            "depth-only level 0 range 2 draws a material without shadow");
}

}  // namespace
}  // namespace qm_render::characters::merge
