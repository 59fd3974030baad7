#include "render/portrait/subject.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "render/portrait/tests/subject_fixture.hpp"

namespace qm_render::portrait {
namespace {

using qm_assets::MorphDeltaRecord;
using qm_assets::MorphRecord;
using testing::ada;
using testing::bo;
using testing::dressable_wardrobe;
using testing::load_set;

// The dressable set's part numbers.
constexpr std::uint32_t kHeadPart = 3, kHairShort = 7, kMoustache = 9, kShirt = 12, kModelBody = 20;

PortraitSubject built(const qm_assets::CharacterAsset& set, const capture::Worn& worn) {
  auto subject = PortraitSubject::build(set, dressable_wardrobe(), worn);
  if (!subject) {
    ADD_FAILURE() << subject.error();
    return {};
  }
  return std::move(*subject);
}

// Appends a morph of `part` moving its vertex `vertex` by (0, 0.05, 0).
void add_morph(qm_cooked::CharacterSpec& spec, std::uint32_t part, const char* name,
               std::uint32_t vertex = 0) {
  const auto first = static_cast<std::uint32_t>(spec.deltas.size());
  spec.deltas.push_back(MorphDeltaRecord{spec.parts[part].first_vertex + vertex,
                                         {0, std::bit_cast<std::uint32_t>(0.05f), 0}});
  spec.morphs.push_back(MorphRecord{part, spec.strings(name), first, 1});
}

TEST(PortraitSubject, ASetWithoutAHeadFails) {
  qm_cooked::CharacterSpec spec = qm_cooked::dressable_character();
  spec.joints[3].name = spec.strings("skull");
  const auto loaded = load_set(spec);
  const auto subject = PortraitSubject::build(loaded->set, dressable_wardrobe(), ada());
  ASSERT_FALSE(subject);
  EXPECT_EQ(subject.error(), "the set has no head joint to animate");
}

TEST(PortraitSubject, LookAndMergeErrorsFailTheBuild) {
  const auto loaded = load_set(qm_cooked::dressable_character());
  capture::Worn worn = ada();
  worn.look.skin = "green";
  const auto subject = PortraitSubject::build(loaded->set, dressable_wardrobe(), worn);
  ASSERT_FALSE(subject);
  EXPECT_EQ(subject.error(), "no skin option green");
}

// The merged mesh of `worn` wearing a red shirt, dressed for the portrait.
characters::merge::MergedMesh with_shirt(const qm_assets::CharacterAsset& set,
                                         const capture::Worn& worn) {
  characters::Outfit outfit = *characters::look::read(
      dressable_wardrobe(), worn.look, {{qm_assets::CataloguePair{"body", "shirt.red"}}});
  outfit.portrait = true;
  return *characters::merge::outfit(set, outfit);
}

TEST(PortraitSubject, KeepsOnlyTheFaceMorphsOnEveryMergedCopy) {
  capture::Worn worn = bo();
  worn.equipment = {{"body", "shirt.red"}};
  qm_cooked::CharacterSpec spec = qm_cooked::dressable_character();
  // A vertex of the head that its skin and its lips share (a material seam splits it).
  std::uint32_t shared = 0;
  {
    const auto plain = load_set(spec);
    const auto mesh = with_shirt(plain->set, worn);
    std::map<std::uint32_t, int> seen;
    for (const std::uint32_t source : mesh.sources) ++seen[source];
    const std::uint32_t first = spec.parts[kHeadPart].first_vertex;
    const auto found = std::find_if(seen.begin(), seen.end(), [&](const auto& s) {
      return s.first >= first && s.first < first + 10 && s.second == 2;
    });
    ASSERT_NE(found, seen.end());
    shared = found->first - first;
  }
  add_morph(spec, kHeadPart, "jaw.open", shared);
  add_morph(spec, kHairShort, "hair.wave");
  add_morph(spec, kMoustache, "jaw.open");
  add_morph(spec, kShirt, "shirt.flap");
  add_morph(spec, kModelBody, "model.bend");
  const auto loaded = load_set(spec);
  const PortraitSubject subject = built(loaded->set, worn);

  // Morph records are appended after the fixture's own, so table order is by part.
  std::vector<std::pair<std::string, FaceSlot>> kept;
  for (const FaceMorph& m : subject.morphs) kept.emplace_back(m.name, m.kind);
  using enum FaceSlot;
  EXPECT_EQ(kept, (std::vector<std::pair<std::string, FaceSlot>>{{"jaw.open", Body},
                                                                 {"jaw.open", Body},
                                                                 {"blink", EyeWhites},
                                                                 {"look", Pupils},
                                                                 {"smile", Mouth},
                                                                 {"raise", Brows}}));

  // The head's first vertex is shared by its skin and lips: the morph moves both copies.
  const auto merged = with_shirt(loaded->set, worn);
  std::vector<std::uint32_t> copies;
  for (std::uint32_t i = 0; i < merged.sources.size(); ++i) {
    if (merged.sources[i] == spec.parts[kHeadPart].first_vertex + shared) copies.push_back(i);
  }
  ASSERT_EQ(copies.size(), 2u);
  std::vector<std::uint32_t> moved;
  for (const FaceDelta& d : subject.morphs[0].deltas) {
    moved.push_back(d.vertex);
    EXPECT_EQ(d.offset, (std::array<float, 3>{0, 0.05f, 0}));
  }
  EXPECT_EQ(moved, copies);

  std::uint64_t lo = ~std::uint64_t{0}, hi = 0;
  for (const FaceMorph& m : subject.morphs) {
    for (const FaceDelta& d : m.deltas) {
      lo = std::min<std::uint64_t>(lo, d.vertex);
      hi = std::max<std::uint64_t>(hi, d.vertex + 1u);
    }
  }
  EXPECT_EQ(subject.face_start, lo);
  EXPECT_EQ(subject.face_end, hi);
  EXPECT_EQ(subject.positions.size(), merged.vertices.size());
  EXPECT_EQ(subject.vertices.size(), merged.vertices.size());
}

TEST(PortraitSubject, FacePositionsMoveByTheChannelWeights) {
  const auto loaded = load_set(qm_cooked::dressable_character());
  const PortraitSubject subject = built(loaded->set, ada());
  ASSERT_LT(subject.face_start, subject.face_end);
  const FaceLibrary talk = face::library("");
  // Eyes open at 2 s: nothing moves; closed at 0.97 s: the blink morph moves fully.
  const auto open = subject.face_positions(talk, 2.0f);
  const auto closed = subject.face_positions(talk, 0.97f);
  ASSERT_EQ(open.size(), subject.face_end - subject.face_start);
  for (std::size_t i = 0; i < open.size(); ++i) {
    EXPECT_EQ(open[i], subject.positions[subject.face_start + i]) << i;
  }
  std::vector<Position> expected = open;
  for (const FaceMorph& m : subject.morphs) {
    if (m.name != "blink") continue;
    for (const FaceDelta& d : m.deltas) {
      for (int k = 0; k < 3; ++k) expected[d.vertex - subject.face_start][k] += d.offset[k];
    }
  }
  EXPECT_EQ(closed, expected);
}

TEST(PortraitSubject, WithoutFaceMorphsTheFaceIsStillButTheHeadTurns) {
  qm_cooked::CharacterSpec spec = qm_cooked::dressable_character();
  spec.morphs.clear();
  spec.deltas.clear();
  const auto loaded = load_set(spec);
  const PortraitSubject subject = built(loaded->set, ada());
  EXPECT_TRUE(subject.morphs.empty());
  EXPECT_EQ(subject.face_start, 0u);
  EXPECT_EQ(subject.face_end, 0u);
  const FaceLibrary talk = face::library("");
  EXPECT_TRUE(subject.face_positions(talk, 0.97f).empty());
  const auto rest = subject.pose(talk, 0.0f), turned = subject.pose(talk, 1.0f);
  ASSERT_EQ(rest.size(), 4u);
  EXPECT_NE(rest[subject.head], turned[subject.head]);
  EXPECT_EQ(rest[0], turned[0]);  // the root does not move
}

TEST(PortraitSubject, PaletteIsModelTimesInverseBind) {
  const auto loaded = load_set(qm_cooked::dressable_character());
  const PortraitSubject subject = built(loaded->set, ada());
  EXPECT_EQ(subject.head, 3u);
  // At 0 s the plain head track is unturned: the rest pose's palette.
  const auto palette = subject.pose(face::library(""), 0.0f);
  std::vector<qm_assets::Mat4> models(4, qm_assets::kIdentityMat4);
  loaded->set.model_poses(loaded->set.rest_pose(), models);
  std::vector<qm_assets::PaletteMatrix> expected(4);
  std::vector<qm_assets::PaletteMatrix> attach(2);
  loaded->set.palette(models, expected, attach);
  ASSERT_EQ(palette.size(), expected.size());
  for (std::size_t j = 0; j < expected.size(); ++j) {
    for (std::size_t k = 0; k < 12; ++k) EXPECT_NEAR(palette[j][k], expected[j][k], 1e-6f) << j;
  }
}

// A head track that holds `from` at 0 s and `to` at 4 s.
FaceLibrary held(Angles from, Angles to, bool nod_only) {
  return FaceLibrary{
      .channels = {}, .head_times = {0, 4}, .head_angles = {from, to}, .nod_only = nod_only};
}

// The head's palette rows at `t` with `library`.
qm_assets::PaletteMatrix head_at(const PortraitSubject& s, const FaceLibrary& library, float t) {
  return s.pose(library, t)[s.head];
}

void expect_near(const qm_assets::PaletteMatrix& a, const qm_assets::PaletteMatrix& b,
                 const char* what) {
  for (std::size_t k = 0; k < 12; ++k) EXPECT_NEAR(a[k], b[k], 1e-5f) << what << " " << k;
}

TEST(PortraitSubject, NodOnlyTurnsAboutTheNodAxisAlone) {
  const auto loaded = load_set(qm_cooked::dressable_character());
  const PortraitSubject subject = built(loaded->set, ada());
  EXPECT_EQ(subject.nod_axis, (std::array<float, 3>{1, 0, 0}));
  const auto nod = head_at(subject, held({10, 0, 0}, {10, 0, 0}, true), 1.0f);
  expect_near(head_at(subject, held({10, 30, -20}, {10, 30, -20}, true), 1.0f), nod,
              "second and third angles");
  EXPECT_NE(head_at(subject, held({10, 30, -20}, {10, 30, -20}, false), 1.0f), nod);
  // About x: the rows' y and z columns turn, x stays.
  const float c = std::cos(10.0f * 3.14159265f / 180.0f);
  EXPECT_NEAR(nod[0], 1, 1e-6f);
  EXPECT_NEAR(nod[5], c, 1e-6f);
  EXPECT_NEAR(nod[10], c, 1e-6f);
}

TEST(PortraitSubject, OppositeKeysBlendAlongTheShorterArc) {
  const auto loaded = load_set(qm_cooked::dressable_character());
  const PortraitSubject subject = built(loaded->set, ada());
  const auto rest = head_at(subject, held({0, 0, 0}, {0, 0, 0}, false), 2.0f);
  // 0 and 360 degrees are the same turn with opposite signs: halfway is still no turn.
  expect_near(head_at(subject, held({0, 0, 0}, {360, 0, 0}, false), 2.0f), rest, "360");
  // 10 and 350 (-10) meet at 0 through the short way, not at 180.
  expect_near(head_at(subject, held({10, 0, 0}, {350, 0, 0}, false), 2.0f), rest, "350");
}

TEST(PortraitSubject, VertexRecordsTintFromTheColourTable) {
  characters::merge::MergedMesh mesh;
  mesh.vertices.resize(4);
  mesh.vertices[0].normal = 0x12345678;
  mesh.vertices[0].joints = {1, 2, 3, 0};
  mesh.vertices[0].weights = {128, 64, 63, 0};
  mesh.colours.assign(4, {65535, 32768, 0, 65535});
  GpuMaterial plain{.base_colour = {0.5f, 1.0f, 1.0f, 0.8f},
                    .emissive = {0.1f, 0.2f, 0.3f},
                    .alpha_cutoff = 0.4f,
                    .alpha_mode = 1,
                    .metallic = 0.25f,
                    .roughness = 0.75f};
  GpuMaterial past = plain;
  past.tint_key = 3;  // the table has two entries
  past.flags = MATERIAL_UNLIT;
  past.alpha_mode = 0;
  GpuMaterial tinted = plain;
  tinted.tint_key = 2;
  GpuMaterial referenced = tinted;
  referenced.flags = MATERIAL_REFERENCE_COLOUR;
  referenced.reference_colour = {0.5f, 0.0f, 2.0f};
  mesh.materials = {plain, past, tinted, referenced};
  mesh.slots = {0, 1, 2, 3};
  mesh.colour_table = {0xFFFFFFFF, 0xFF00FF80};  // entry 2: red 0x80, green 0xFF, blue 0

  const float half = 32768.0f / 65535.0f;
  const PortraitVertex v0 = portrait_vertex(mesh, 0);
  EXPECT_EQ(v0.normal, 0x12345678u);
  EXPECT_EQ(v0.joints, (std::array<std::uint8_t, 4>{1, 2, 3, 0}));
  EXPECT_EQ(v0.weights, (std::array<std::uint8_t, 4>{128, 64, 63, 0}));
  EXPECT_EQ(v0.albedo, (std::array<float, 4>{0.5f, half, 0, 0.8f}));
  EXPECT_EQ(v0.surface, (std::array<float, 4>{0.75f, 0.25f, 0.4f, 0}));
  EXPECT_EQ(v0.emissive, (std::array<float, 4>{0.1f, 0.2f, 0.3f, 0}));

  const PortraitVertex v1 = portrait_vertex(mesh, 1);
  EXPECT_EQ(v1.albedo, v0.albedo);
  EXPECT_EQ(v1.surface, (std::array<float, 4>{0.75f, 0.25f, 0, 1}));

  const float red = std::pow((128.0f / 255.0f + 0.055f) / 1.055f, 2.4f);
  const PortraitVertex v2 = portrait_vertex(mesh, 2);
  EXPECT_FLOAT_EQ(v2.albedo[0], 0.5f * red);
  EXPECT_FLOAT_EQ(v2.albedo[1], half);
  EXPECT_FLOAT_EQ(v2.albedo[2], 0);
  EXPECT_FLOAT_EQ(v2.albedo[3], 0.8f);

  const PortraitVertex v3 = portrait_vertex(mesh, 3);
  EXPECT_FLOAT_EQ(v3.albedo[0], 0.5f * red / 0.5f);
  EXPECT_FLOAT_EQ(v3.albedo[1], half / 1e-4f);
  EXPECT_FLOAT_EQ(v3.albedo[2], 0);
}

}  // namespace
}  // namespace qm_render::portrait
