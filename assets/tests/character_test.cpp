/*
 * Tests that a cooked character set parses, is refused with the right message, and answers
 * lookups, levels and poses correctly. Each test starts from the cooked tools' sample character
 * recipe and may edit it. It encodes the recipe into container bytes and reads them back with
 * CharacterAsset::parse. The refusal table edits either the recipe before encoding or the encoded
 * sections after it. It then compares the error text with the expected first fault, where an empty
 * string means the set must parse. The other tests check name lookups, part levels, posing the
 * joint hierarchy into model, palette and attach matrices, level switching distances, and that
 * material, part and clip accessors read each word at its own offset.
 */
#include "assets/character.hpp"

#include <cmath>
#include <functional>
#include <numbers>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/cooked/characters.hpp"

namespace {

using namespace qm_assets;
using qm_cooked::CharacterSpec;

// Members are destroyed in reverse order of declaration, so set goes before the container it was
// parsed from. Returning the pair through a unique_ptr keeps it at one address once it is built.
struct Parsed {
  CookedContainer container;
  CharacterAsset set;
};

// The container must outlive the views, so both are kept together.
std::unique_ptr<Parsed> parse_recipe(const CharacterSpec& recipe) {
  // The recipe is encoded to file bytes and parsed back, so the test goes through the same reader
  // as real files.
  auto container = qm_cooked::parse(qm_cooked::character_file(recipe));
  auto set = CharacterAsset::parse(container);
  // A refused set becomes an exception carrying the parser's text, so a test that needs a valid
  // set fails with the reason instead of dereferencing an empty result.
  if (!set) throw std::runtime_error(set.error().to_string());
  return std::make_unique<Parsed>(Parsed{std::move(container), *set});
}

// Returns an empty string when the parts parse and the error text otherwise, so a table row can
// expect "" for a set that must be accepted.
std::string message_of(const ContainerParts& parts) {
  const auto container = qm_cooked::parse(qm_cooked::encode(parts));
  const auto set = CharacterAsset::parse(container);
  return set ? std::string() : set.error().to_string();
}

// One table row: spec_edit changes the recipe before it is turned into sections, parts_edit
// changes the encoded sections afterwards, and message is the expected error text.
struct Case {
  const char* name;
  std::function<void(CharacterSpec&)> spec_edit;
  std::function<void(ContainerParts&)> parts_edit;
  std::string message;
};

TEST(CharacterAsset, RefusesFaultySetsWithTheFirstFault) {
  using qm_cooked::Bytes;
  using qm_cooked::set_section;
  // No-op editors for rows that only need the other kind of edit.
  const auto none = [](CharacterSpec&) {};
  const auto keep = [](ContainerParts&) {};
  const std::vector<Case> cases = {
      {"valid", none, keep, ""},
      {"mesh kind", none, [](ContainerParts& p) { p.kind = AssetKind::Mesh; },
       "a mesh file, not a character"},
      {"no header", none, [](ContainerParts& p) { set_section(p, "CHAR", std::nullopt); },
       "no CHAR section"},
      {"long header", none, [](ContainerParts& p) { set_section(p, "CHAR", Bytes(36)); },
       "character header: 36 bytes"},
      {"no joints", none, [](ContainerParts& p) { set_section(p, "JNT ", std::nullopt); },
       "no JNT section"},
      {"partial joints", none,
       [](ContainerParts& p) {
         // Appending a single byte leaves the joint section one byte longer than a whole number of
         // joint records.
         Bytes b = qm_cooked::section_of(p, "JNT ");
         b.push_back(std::byte{0});
         set_section(p, "JNT ", b);
       },
       "joints: not a whole number of records"},
      {"no morph deltas", none, [](ContainerParts& p) { set_section(p, "MDLT", std::nullopt); },
       "no MDLT section"},
      {"no strings", none, [](ContainerParts& p) { set_section(p, "STR ", std::nullopt); },
       "no STR section"},
      {"header count", none,
       [](ContainerParts& p) {
         Bytes b = qm_cooked::section_of(p, "CHAR");
         // A count of 9 no longer matches the number of clip records the sample actually writes.
         b[24] = std::byte{9};  // clip count
         set_section(p, "CHAR", b);
       },
       "the character's tables don't match its header"},
      {"short stream", [](CharacterSpec& s) { s.feminine_normals.pop_back(); }, keep,
       "a vertex stream doesn't match the vertex count"},
      {"joint without a name", [](CharacterSpec& s) { s.joints[1].name = kNoString; }, keep,
       "a joint without a name"},
      {"joint its own parent", [](CharacterSpec& s) { s.joints[1].parent = 1; }, keep,
       "a joint before its parent"},
      {"second root", [](CharacterSpec& s) { s.joints[1].parent = kNoJoint; }, keep, ""},
      {"body without key", [](CharacterSpec& s) { s.bodies[0].key = 999; }, keep,
       "a body without a key"},
      {"hidden region", [](CharacterSpec& s) { s.hidden[0].name = kNoString; }, keep,
       "a hidden region names a missing string"},
      {"weighs joint 4", [](CharacterSpec& s) { s.skin[3].joints[2] = 4; }, keep,
       "a vertex weighs a missing joint"},
      {"weighs joint 3 with weight 0", [](CharacterSpec& s) { s.skin[3].joints[3] = 3; }, keep, ""},
      {"part name at the count",
       [](CharacterSpec& s) {
         // A string index equal to the table size is one past the last text, so the bound is
         // exclusive.
         s.parts[0].names[3] = static_cast<std::uint32_t>(s.strings.texts.size());
       },
       keep, "a part names a missing string"},
      {"part vertices end at the count",
       [](CharacterSpec& s) {
         // Vertices 1 to 3 end exactly at the sample's 4 vertices, which must be accepted. The
         // indices are rewritten to stay below the part's new count of 3, because indices are
         // checked against the part's own vertices.
         s.parts[0].first_vertex = 1;
         s.parts[0].vertex_count = 3;
         s.indices = {0, 1, 2, 0, 2, 1};
       },
       keep, ""},
      {"part vertices one past", [](CharacterSpec& s) { s.parts[0].first_vertex = 1; }, keep,
       "a part runs past the set's tables"},
      {"part hidden run past", [](CharacterSpec& s) { s.parts[0].hidden_count = 2; }, keep,
       "a part runs past the set's tables"},
      {"a level missing", [](CharacterSpec& s) { s.levels.pop_back(); }, keep,
       "a part without every level"},
      {"a level too many", [](CharacterSpec& s) { s.levels.push_back({}); }, keep,
       "a part without every level"},
      {"level 2 past the indices", [](CharacterSpec& s) { s.levels[1].first_index = 4; }, keep,
       "a part's level runs past the set's tables"},
      {"level 0 past the submeshes", [](CharacterSpec& s) { s.parts[0].submesh_count = 3; }, keep,
       "a part's level runs past the set's tables"},
      {"index at the part's vertex count", [](CharacterSpec& s) { s.indices[4] = 4; }, keep,
       "an index names a vertex outside its part"},
      {"submesh before its level",
       [](CharacterSpec& s) {
         // Level 1's run is moved to start at index 1, so a submesh that begins before index 1 now
         // lies outside that level.
         s.levels[1].first_index = 1;
         s.levels[1].index_count = 3;
       },
       keep, "a submesh lies outside its part"},
      {"submesh past its level", [](CharacterSpec& s) { s.submeshes[1].index_count = 4; }, keep,
       "a submesh lies outside its part"},
      {"submesh material", [](CharacterSpec& s) { s.submeshes[0].material = 1; }, keep,
       "a submesh lies outside its part"},
      {"material texture name", [](CharacterSpec& s) { s.materials[0].slots[4].texture = 500; },
       keep, "a material names a missing string"},
      {"clip of 0 frames", [](CharacterSpec& s) { s.clips[0].frame_count = 0; }, keep,
       "a clip runs past the samples"},
      {"clip without a name", [](CharacterSpec& s) { s.clips[2].name = kNoString; }, keep,
       "a clip runs past the samples"},
      {"clip one frame too many", [](CharacterSpec& s) { s.clips[2].frame_count = 3; }, keep,
       "a clip runs past the samples"},
      {"clip samples wrap", [](CharacterSpec& s) { s.clips[2].first_sample = 0xFFFFFFF0; }, keep,
       "a clip runs past the samples"},
      {"morph part", [](CharacterSpec& s) { s.morphs[0].part = 1; }, keep,
       "a morph names a missing part"},
      {"morph delta one past its part", [](CharacterSpec& s) { s.deltas[0].vertex = 4; }, keep,
       "a morph runs past its part or the deltas"},
      {"morph deltas past", [](CharacterSpec& s) { s.morphs[0].delta_count = 2; }, keep,
       "a morph runs past its part or the deltas"},
  };
  // Every row starts from a fresh sample, so edits never carry over from one row to the next.
  for (const Case& c : cases) {
    CharacterSpec recipe = qm_cooked::sample_character();
    c.spec_edit(recipe);
    ContainerParts parts = qm_cooked::character_parts(recipe);
    c.parts_edit(parts);
    // The row's name is streamed into the failure, so a mismatch says which case broke.
    EXPECT_EQ(message_of(parts), c.message) << c.name;
  }
}

TEST(CharacterAsset, LooksUpByNameInRecordOrder) {
  CharacterSpec recipe = qm_cooked::sample_character();
  // A second clip named "walk" is appended after the sample's own. The lookups below still find
  // index 1 with 3 frames, so lookup returns the first record with that name.
  recipe.add_clip("walk", 1, 1, 0, false,
                  [](auto, auto) { return JointTransform{}; });  // a second "walk"
  const auto p = parse_recipe(recipe);
  const CharacterAsset& set = p->set;
  EXPECT_EQ(set.joint_index("hand_R"), 2u);
  // Lookup is case-sensitive: "Hand_R" does not find "hand_R".
  EXPECT_EQ(set.joint_index("Hand_R"), std::nullopt);
  // hand_joint and head_joint are filled in during parsing, here as joints 2 and 3.
  EXPECT_EQ(set.hand_joint, 2u);
  EXPECT_EQ(set.head_joint, 3u);
  EXPECT_EQ(set.clip_index("walk"), 1u);
  EXPECT_EQ(set.clip("walk")->frame_count, 3u);
  EXPECT_FALSE(set.clip("run"));
  ASSERT_TRUE(set.body("masculine"));
  EXPECT_EQ(set.body("masculine")->value, 1.0f);
  EXPECT_EQ(set.part("torso")->vertex_count, 4u);
  EXPECT_FALSE(set.part("legs"));

  const PartRecord torso = *set.part("torso");
  // For a part, index_run gives the slice of hidden-region records the part names. The sample
  // torso hides one region, "chest".
  const auto hidden = set.index_run(torso);
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_EQ(set.strings.get(hidden[0].name), "chest");
  // morph_deltas gives the slice of delta records belonging to one morph. The sample's first morph
  // has one delta, on vertex 2.
  const auto deltas = set.morph_deltas(set.morphs[0]);
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_EQ(deltas[0].vertex, 2u);
}

TEST(CharacterAsset, GivesPartLevelsWithLevelZeroFromThePart) {
  const auto p = parse_recipe(qm_cooked::sample_character());
  const CharacterAsset& set = p->set;
  // Level 0 is read from the part record itself and carries error 0. Levels 1 and 2 come from the
  // levels table.
  const PartLevel l0 = set.part_level(0, 0);
  EXPECT_EQ(l0.index_count, 6u);
  EXPECT_EQ(l0.error, 0.0f);
  EXPECT_EQ(set.part_level(0, 1).error, 0.01f);
  EXPECT_EQ(set.part_level(0, 2).index_count, 3u);
  EXPECT_EQ(set.part_level(0, 2).first_submesh, 1u);
  // The sample has levels 0 to 2, so asking for level 3 is a caller bug and aborts with an
  // internal error naming the level.
  EXPECT_DEATH((void)set.part_level(0, 3), "internal error: level 3 ");
}

TEST(CharacterAsset, PosesTheJointHierarchyAndItsPalette) {
  const auto p = parse_recipe(qm_cooked::sample_character());
  const CharacterAsset& set = p->set;
  // The rest pose holds one local transform per joint, four in the sample, with the hand 0.5 above
  // its parent along y.
  std::vector<JointTransform> locals = set.rest_pose();
  ASSERT_EQ(locals.size(), 4u);
  EXPECT_EQ(locals[2].translation[1], 0.5f);
  // Turn the spine a quarter about z: its children's y offsets now point along -x.
  const float h = std::sqrt(0.5f);
  // With both of the last two components equal to sqrt(0.5), the rotation is a quarter turn about
  // z, as the comment above says.
  locals[1].rotation = {0, 0, h, h};
  std::vector<Mat4> models(4);
  // Model poses compose each joint's local transform under its parent's model pose. Elements 12
  // and 13 of a Mat4 hold the x and y translation here. The hand's 0.5 offset along y therefore
  // becomes -0.5 along x.
  set.model_poses(locals, models);
  EXPECT_NEAR(models[2][12], -0.5f, 1e-6f);  // hand x
  EXPECT_NEAR(models[2][13], 1.0f, 1e-6f);   // hand y
  EXPECT_NEAR(models[3][12], -0.75f, 1e-6f);

  std::vector<PaletteMatrix> palette(4);
  std::vector<PaletteMatrix> attach(2);
  // The palette receives one matrix per joint, model pose times inverse bind. The attach list
  // receives the poses of the hand and head joints as PaletteMatrix rows, where element 3 is row 0
  // column 3 and element 7 is row 1 column 3.
  set.palette(models, palette, attach);
  // Root: model identity x inverse bind identity.
  EXPECT_EQ(palette[0], mat4_to_rows(kIdentityMat4));
  // Hand: model x inverse bind (translation -0.5 along y) moves x by +0.5 in the turned frame.
  EXPECT_NEAR(palette[2][3], -0.5f + 0.5f, 1e-6f);
  EXPECT_NEAR(attach[0][3], -0.5f, 1e-6f);  // row 0, column 3: the hand's x
  EXPECT_NEAR(attach[1][7], 1.0f, 1e-6f);   // row 1, column 3: the head's y

  // Wrong list sizes are the caller's bug and stop with the list's name.
  std::vector<Mat4> short_models(3);
  std::vector<PaletteMatrix> one_attach(1), short_palette(3);
  // Passing only three of the four local transforms is refused by name before any posing.
  EXPECT_DEATH(set.model_poses(std::span(locals).first(3), models),
               "internal error: local transforms");
  EXPECT_DEATH(set.model_poses(locals, short_models), "internal error: model poses");
  EXPECT_DEATH(set.palette(models, short_palette, attach), "internal error: palette joints");
  EXPECT_DEATH(set.palette(short_models, palette, attach), "internal error: posed joints");
  EXPECT_DEATH(set.palette(models, palette, one_attach), "internal error: attach poses");
}

TEST(CharacterAsset, GivesIdentityAttachForMissingJoints) {
  CharacterSpec recipe = qm_cooked::sample_character();
  // A joint's name is an index into the string texts, so rewriting that text renames joint 2. The
  // set then has no "hand_R" and no hand joint.
  recipe.strings.texts[recipe.joints[2].name] = "hand_L";
  const auto p = parse_recipe(recipe);
  EXPECT_FALSE(p->set.hand_joint);
  std::vector<Mat4> models(4);
  p->set.model_poses(p->set.rest_pose(), models);
  std::vector<PaletteMatrix> palette(4), attach(2);
  p->set.palette(models, palette, attach);
  // With no hand joint, the hand attach slot gets the identity, while the head slot still gets the
  // head's rest pose at y 1.75.
  EXPECT_EQ(attach[0], mat4_to_rows(kIdentityMat4));
  EXPECT_NEAR(attach[1][7], 1.75f, 1e-6f);
}

TEST(CharacterAsset, SwitchesLevelsAtFieldOfViewDistances) {
  const float fov = std::numbers::pi_v<float> / 2;
  // Level 0 is always at distance 0, whatever the field of view.
  EXPECT_EQ(part_level_distance(0, fov, 1.0f), 0.0f);
  EXPECT_NEAR(part_level_distance(1, fov, 16.0f / 9.0f), 0.0134804f, 1e-6f);
  // Level 2's distance is twice level 1's for the same field of view and third argument.
  EXPECT_NEAR(part_level_distance(2, fov, 16.0f / 9.0f), 2 * 0.0134804f, 2e-6f);
  EXPECT_NEAR(part_level_distance(1, fov, 0.5f), 30 * 0.0005055142f / 2, 1e-7f);
  // Only levels 0 to 2 have distances; level 3 aborts with an internal error.
  EXPECT_DEATH((void)part_level_distance(3, fov, 1.0f), "internal error: level 3 ");
}

}  // namespace

namespace accessors {

// The fixture writer lays each named field at its byte offset; the reader's accessors must find
// it there, and no field may spill into its neighbours.
TEST(CharacterAsset, NamesMaterialWordsByTheirOffsets) {
  CharacterSpec recipe = qm_cooked::sample_character();
  // Every field gets a distinct value, so an accessor reading a neighbour's offset would return a
  // wrong value and fail its check.
  const qm_cooked::MaterialSpec spec{.name = "cloth",
                                     .base_colour = {0.1f, 0.2f, 0.3f, 0.4f},
                                     .emissive = {0.5f, 0.6f, 0.7f},
                                     .metallic = 0.8f,
                                     .roughness = 0.9f,
                                     .alpha_cutoff = 0.25f,
                                     .reference_colour = {1.5f, 1.25f, 1.125f},
                                     .map_mean = 0.375f,
                                     .alpha_mode = 2,
                                     .flags = 0x800000C1,
                                     .wrap_u = 1,
                                     .wrap_v = 2,
                                     .filter = 1,
                                     .character_flags = 6,
                                     .alpha_factor = 0.625f};
  // The sample already has one material ("skin"), so these two records become materials 1 and 2.
  recipe.materials.push_back(qm_cooked::material_record(recipe.strings, spec));
  recipe.materials.push_back(qm_cooked::material_record(
      recipe.strings, {.name = "other", .wrap_u = 0xFF, .wrap_v = 0, .filter = 0}));
  const auto p = parse_recipe(recipe);
  const CharacterMaterialRecord m = p->set.materials[1];
  EXPECT_EQ(m.base_colour(), spec.base_colour);
  EXPECT_EQ(m.emissive(), spec.emissive);
  EXPECT_EQ(m.metallic(), 0.8f);
  EXPECT_EQ(m.roughness(), 0.9f);
  EXPECT_EQ(m.alpha_cutoff(), 0.25f);
  EXPECT_EQ(m.reference_colour(), spec.reference_colour);
  EXPECT_EQ(m.map_mean(), 0.375f);
  EXPECT_EQ(m.alpha_mode(), 2u);
  EXPECT_EQ(m.flags(), 0x800000C1u);
  EXPECT_EQ(p->set.strings.get(m.material_name()), "cloth");
  EXPECT_EQ(m.name, kNoString);  // the word at +72 is another text
  EXPECT_EQ(m.wrap_u(), 1);
  EXPECT_EQ(m.wrap_v(), 2);
  EXPECT_EQ(m.filter(), 1);
  EXPECT_EQ(m.character_flags(), 6u);
  EXPECT_EQ(m.alpha_factor(), 0.625f);
  const CharacterMaterialRecord other = p->set.materials[2];
  EXPECT_EQ(other.wrap_u(), 0xFF);
  EXPECT_EQ(other.wrap_v(), 0);
  EXPECT_EQ(other.filter(), 0);
  // The sample set's own material is named at +76 too.
  EXPECT_EQ(p->set.strings.get(p->set.materials[0].material_name()), "skin");
}

TEST(CharacterAsset, NamesPartAndClipWordsByTheirOffsets) {
  CharacterSpec recipe = qm_cooked::sample_character();
  // Every named field is filled with its own value, so the part's tag, region, body and box
  // accessors can each be checked against a distinct value.
  recipe.parts[0] = qm_cooked::part_record(recipe.strings, {.kind = kPartFacialHair,
                                                            .name = "torso",
                                                            .tag = "stubble",
                                                            .region = "beard",
                                                            .body = "masculine",
                                                            .first_hidden = 0,
                                                            .hidden_count = 1,
                                                            .first_vertex = 0,
                                                            .vertex_count = 4,
                                                            .first_index = 0,
                                                            .index_count = 6,
                                                            .first_submesh = 0,
                                                            .submesh_count = 1,
                                                            .box_min = {-1.5f, -2.5f, -3.5f},
                                                            .box_max = {4.5f, 5.5f, 6.5f}});
  // Only the box words of clip 1 are written. The frame count check below shows that the clip's
  // other words are left as they were.
  qm_cooked::set_clip_box(recipe.clips[1], {-0.25f, 0.5f, -0.75f}, {1.25f, 2.5f, 3.75f});
  const auto p = parse_recipe(recipe);
  const CharacterAsset& set = p->set;
  const PartRecord part = set.parts[0];
  EXPECT_EQ(part.kind, kPartFacialHair);
  EXPECT_EQ(set.strings.get(part.tag()), "stubble");
  EXPECT_EQ(set.strings.get(part.region_name()), "beard");
  EXPECT_EQ(set.strings.get(part.body_name()), "masculine");
  EXPECT_EQ(part.box_min(), (std::array<float, 3>{-1.5f, -2.5f, -3.5f}));
  EXPECT_EQ(part.box_max(), (std::array<float, 3>{4.5f, 5.5f, 6.5f}));
  EXPECT_EQ(set.clips[1].box_min(), (std::array<float, 3>{-0.25f, 0.5f, -0.75f}));
  EXPECT_EQ(set.clips[1].box_max(), (std::array<float, 3>{1.25f, 2.5f, 3.75f}));
  EXPECT_EQ(set.clips[1].frame_count, 3u);  // the box leaves the clip's other words alone
  // A part for every body has no body name.
  EXPECT_EQ(qm_cooked::part_record(recipe.strings, {}).body_name(), kNoString);
}

TEST(CharacterAsset, HiddenNamesComeFromTheNamedGarmentParts) {
  const auto p = parse_recipe(qm_cooked::dressable_character());
  const CharacterAsset& set = p->set;
  using Names = std::set<std::string, std::less<>>;
  using Hidden = std::vector<std::string_view>;
  // With no garment names given, no regions are hidden.
  EXPECT_EQ(set.hidden_names(Names{}), Hidden{});
  // Asking for the shirt and trousers yields their hidden regions, "chest" and "legs", in that
  // order.
  EXPECT_EQ(set.hidden_names(Names{"trousers", "shirt"}), (Hidden{"chest", "legs"}));
  EXPECT_EQ(set.hidden_names(Names{"cap", "veil"}), Hidden{});
  // Only garment parts count: a body region of that name hides nothing.
  CharacterSpec recipe = qm_cooked::dressable_character();
  // The torso record is edited as a copy and written back, giving the body part a hidden run of
  // one. The lookup by "torso" must still return nothing.
  PartRecord torso = recipe.parts[0];
  torso.first_hidden = 0;
  torso.hidden_count = 1;
  recipe.parts[0] = torso;
  const auto q = parse_recipe(recipe);
  EXPECT_EQ(q->set.hidden_names(Names{"torso"}), Hidden{});
}

}  // namespace accessors
