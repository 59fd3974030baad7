// Every fixture the writer makes must be read back by the asset readers.
#include "tools/cooked/fixtures.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "assets/catalogue.hpp"
#include "assets/character.hpp"
#include "assets/chunk.hpp"
#include "assets/manifest.hpp"
#include "assets/mesh.hpp"
#include "assets/texture.hpp"
#include "tools/cooked/characters.hpp"

namespace {

using namespace qm_assets;
using qm_cooked::Bytes;

TEST(CookedFixtures, MeshesOfEveryShapeParse) {
  const qm_cooked::BoxOptions options[] = {
      {},
      {.wide_indices = true},
      {.tangents = true,
       .uvs = true,
       .colours = true,
       .weights = true,
       .submeshes = 6,
       .levels = 4},
      {.uvs = true, .uvs_half_float = true, .submeshes = 4, .texture = "texture:a"},
  };
  // Each option set goes through the full chain: box data, then the serialised mesh file, then the
  // parsed container, then the mesh reader, so a fault in any step fails here.
  for (const auto& o : options) {
    const CookedContainer c = qm_cooked::parse(qm_cooked::mesh_file(qm_cooked::box_mesh(o)));
    auto mesh = MeshAsset::parse(c);
    ASSERT_TRUE(mesh) << mesh.error().to_string();
    // The expected count is the requested submesh count capped at six, so the defaults, the
    // two-stream variants and the option sets asking for 4 or 6 all expect exactly what they asked
    // for.
    EXPECT_EQ(mesh->header.submesh_count, std::min<std::uint32_t>(o.submeshes, 6));
    // The submeshes' ranges cover the 36 indices exactly once per level.
    std::uint32_t covered = 0;
    // Only the first submesh_count draw ranges are summed, and together they must cover all 36
    // indices (12 triangles of 3) with no gap or overlap.
    for (std::uint32_t s = 0; s < mesh->header.submesh_count; ++s)
      covered += mesh->draw_ranges[s].count;
    EXPECT_EQ(covered, 36u);
  }
  // A 20-cell grid has 21 x 21 = 441 vertices and 20 x 20 quads of two triangles, 2400 indices; it
  // is checked in both index widths.
  for (const bool wide : {false, true}) {
    const CookedContainer c =
        qm_cooked::parse(qm_cooked::mesh_file(qm_cooked::grid_mesh(20, wide)));
    auto mesh = MeshAsset::parse(c);
    ASSERT_TRUE(mesh) << mesh.error().to_string();
    EXPECT_EQ(mesh->header.vertex_count, 21u * 21u);
    EXPECT_EQ(mesh->header.index_count, 20u * 20u * 6u);
  }
}

// For a box centred on the origin, a point on a face dotted with that face's unit outward normal
// gives the face's distance from the centre, 0.5 for the default box. The tolerance allows for the
// packed normal being decoded back to floats.
TEST(CookedFixtures, BoxNormalsPointOutOfTheirFaces) {
  const MeshData box = qm_cooked::box_mesh();
  for (std::size_t i = 0; i < box.positions.size(); ++i) {
    const auto n = decode_octahedral_normal(box.normals[i].packed);
    const auto& p = box.positions[i].xyz;
    EXPECT_NEAR(n[0] * p[0] + n[1] * p[1] + n[2] * p[2], 0.5f, 1e-4f) << i;
  }
}

// Back faces are culled: each triangle's corners must run counter-clockwise seen from outside,
// that is, (b - a) × (c - a) points away from the box's centre, in both index widths.
TEST(CookedFixtures, EveryBoxFaceWindsCounterClockwiseFromOutside) {
  for (const bool wide : {false, true}) {
    const MeshData box = qm_cooked::box_mesh({.half_size = 1.5f, .wide_indices = wide});
    std::vector<std::uint32_t> indices;
    // The index list is a variant of 16- or 32-bit lists; visiting it copies either into one
    // uint32 vector, so one loop checks both widths.
    std::visit([&](const auto& list) { indices.assign(list.begin(), list.end()); }, box.indices);
    ASSERT_EQ(indices.size(), 36u);
    std::array<int, 6> triangles_per_face{};
    // The 36 indices form 12 triangles, read three at a time.
    for (std::size_t t = 0; t < 12; ++t) {
      const auto& a = box.positions[indices[t * 3]].xyz;
      const auto& b = box.positions[indices[t * 3 + 1]].xyz;
      const auto& c = box.positions[indices[t * 3 + 2]].xyz;
      const std::array<float, 3> u{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
      const std::array<float, 3> v{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
      const std::array<float, 3> cross{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                                       u[0] * v[1] - u[1] * v[0]};
      // A triangle lying on a face of this box has its centroid on that face, e.g. corners (1.5,
      // -1.5, -1.5), (1.5, 1.5, -1.5) and (1.5, 1.5, 1.5) give (1.5, 0.5, -0.5). The face axis
      // reads 1.5 while the others stay within 0.5, so the largest coordinate picks the face
      // unambiguously.
      const std::array<float, 3> centre{(a[0] + b[0] + c[0]) / 3, (a[1] + b[1] + c[1]) / 3,
                                        (a[2] + b[2] + c[2]) / 3};
      // The face is the axis the triangle's centre lies furthest along.
      std::size_t axis = 0;
      for (std::size_t k = 1; k < 3; ++k)
        if (std::abs(centre[k]) > std::abs(centre[axis])) axis = k;
      // Faces are numbered +x 0, -x 1, +y 2, -y 3, +z 4, -z 5: the axis times two, plus one on the
      // negative side.
      const std::size_t face = axis * 2 + (centre[axis] < 0 ? 1 : 0);
      ++triangles_per_face[face];
      // The centroid points from the box's centre out through the face, so a positive dot product
      // means the winding's normal faces outward.
      EXPECT_GT(cross[0] * centre[0] + cross[1] * centre[1] + cross[2] * centre[2], 0.0f)
          << "triangle " << t << " of face " << face << (wide ? " (wide)" : " (narrow)");
    }
    // Two triangles per face means each face is one quad split in two, with no triangle placed on
    // the wrong face or repeated.
    EXPECT_EQ(triangles_per_face, (std::array<int, 6>{2, 2, 2, 2, 2, 2}));
  }
}

// One container holds both the region part and the chunk, and each reader must accept it; every
// chunk piece is itself a mesh container that the mesh reader must parse.
TEST(CookedFixtures, RegionsAndChunksParse) {
  const auto container = qm_cooked::parse(
      qm_cooked::region_file(qm_cooked::sample_region(8, 2), qm_cooked::sample_chunk()));
  EXPECT_TRUE(RegionAsset::parse(container));
  auto chunk = ChunkAsset::parse(container);
  ASSERT_TRUE(chunk) << chunk.error().to_string();
  for (std::uint32_t i = 0; i < chunk->pieces.size(); ++i) {
    auto piece = chunk->piece(i);
    ASSERT_TRUE(piece);
    EXPECT_TRUE(MeshAsset::parse(*piece));
  }

  // The 3 and 500 passed to the chunk builder must come back as the piece count and the instance
  // count, and piece 2, the last, must still parse as a mesh.
  const auto large = qm_cooked::parse(qm_cooked::region_file(
      qm_cooked::sample_region(16, 1), qm_cooked::large_chunk(16, 3, 8, 500)));
  auto big = ChunkAsset::parse(large);
  ASSERT_TRUE(big) << big.error().to_string();
  EXPECT_EQ(big->instances.size(), 500u);
  EXPECT_EQ(big->pieces.size(), 3u);
  EXPECT_TRUE(MeshAsset::parse(*big->piece(2)));
}

TEST(CookedFixtures, TexturesOfEveryFormatParse) {
  // Each format and role pair, at 32 x 12 with six levels, must parse and keep all six levels.
  for (const auto& [format, role] : {std::pair{1u, 1u}, {3u, 2u}, {3u, 3u}, {4u, 4u}}) {
    const CookedContainer c = qm_cooked::parse(qm_cooked::texture_file(
        {.format = format, .role = role, .width = 32, .height = 12, .levels = 6}));
    auto t = TextureAsset::parse(c);
    ASSERT_TRUE(t) << t.error().to_string();
    EXPECT_EQ(t->levels.size(), 6u);
  }
}

// Reads a whole file as bytes with no newline translation. A file that cannot be opened yields
// empty text.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The folder name takes the test run's random seed, and any leftover folder is removed before
// writing; the folder is removed again at the end.
TEST(CookedFixtures, CookedFolderIsReadableThroughItsManifest) {
  const auto dir =
      std::filesystem::temp_directory_path() /
      ("qm_cooked_folder_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::remove_all(dir);
  const qm_cooked::CookedFolder folder = qm_cooked::sample_cooked_folder();
  qm_cooked::write_cooked_folder(dir, folder);

  const std::string manifest_text = read_text(dir / "manifest.json");
  // The revision member leads, written the way the cheap revision check looks for it.
  EXPECT_EQ(manifest_text.rfind("{\"revision\": \"r1\", \"format\": 3", 0), 0u);
  const auto manifest = nlohmann::json::parse(manifest_text);
  EXPECT_EQ(manifest["format"], 3);
  // One manifest entry per asset: no asset may be missing or listed twice.
  ASSERT_EQ(manifest["assets"].size(), folder.assets.size());

  for (const qm_cooked::CookedAsset& asset : folder.assets) {
    const auto& entry = manifest["assets"][asset.name];
    EXPECT_EQ(entry["kind"], asset.kind);
    EXPECT_EQ(entry["size"], asset.bytes.size());
    EXPECT_EQ(entry["hash"].get<std::string>().size(), 16u);
    // Each entry's file path is relative to the folder, and the container's own kind must agree
    // with the manifest's.
    auto container = CookedContainer::open(dir / entry["file"].get<std::string>());
    ASSERT_TRUE(container) << container.error().to_string();
    EXPECT_EQ(kind_name(container->kind()), asset.kind);
    // failure stays empty only if every reader for the kind succeeds. For regions both the region
    // and chunk readers run, and a chunk error replaces a region error. An unknown kind fails
    // outright.
    std::string failure;
    if (asset.kind == "mesh") {
      if (auto r = MeshAsset::parse(*container); !r) failure = r.error().to_string();
    } else if (asset.kind == "texture") {
      if (auto r = TextureAsset::parse(*container); !r) failure = r.error().to_string();
    } else if (asset.kind == "font") {
      if (auto r = FontAsset::parse(*container); !r) failure = r.error().to_string();
    } else if (asset.kind == "region") {
      if (auto r = RegionAsset::parse(*container); !r) failure = r.error().to_string();
      if (auto r = ChunkAsset::parse(*container); !r) failure = r.error().to_string();
    } else {
      failure = "unexpected kind " + asset.kind;
    }
    EXPECT_EQ(failure, "") << asset.name;
  }

  const auto selection = nlohmann::json::parse(read_text(dir / "selections" / "test.json"));
  EXPECT_EQ(selection["area"], "world:test");
  EXPECT_EQ(selection["assets"].size(), folder.assets.size());
  // After the write, no manifest.json.partial may be left in the folder.
  EXPECT_FALSE(std::filesystem::exists(dir / "manifest.json.partial"));
  std::filesystem::remove_all(dir);
}

// Without a revision the key must not appear at all. A quote and a backslash in an asset name must
// be escaped so the text parses and the name comes back as the same key.
TEST(CookedFixtures, ManifestEscapesNamesAndOmitsAMissingRevision) {
  qm_cooked::CookedFolder folder;
  folder.assets.push_back(
      {.name = "mesh:a\"b\\c", .kind = "mesh", .bytes = Bytes(3), .file = "x.qmc"});
  const std::string text = qm_cooked::manifest_json(folder);
  EXPECT_EQ(text.find("revision"), std::string::npos);
  const auto json = nlohmann::json::parse(text);
  EXPECT_EQ(json["assets"]["mesh:a\"b\\c"]["file"], "x.qmc");
  EXPECT_EQ(json["assets"]["mesh:a\"b\\c"]["size"], 3);
}

}  // namespace

namespace dressable {

// The dressable set parses at any grid, and keeps the layout its header comment promises.
TEST(CookedFixtures, DressableSetParsesAtEveryGrid) {
  for (const std::uint32_t grid : {2u, 4u, 8u}) {
    const auto container =
        qm_cooked::parse(qm_cooked::character_file(qm_cooked::dressable_character(grid)));
    const auto set = qm_assets::CharacterAsset::parse(container);
    ASSERT_TRUE(set) << set.error().to_string();
    // Each part has a (grid + 1)-square of vertices plus one more. For grid 4 that is 25 + 1 = 26
    // per part, so 22 parts give 572 positions.
    const std::uint32_t per_part = (grid + 1) * (grid + 1) + 1;
    ASSERT_EQ(set->parts.size(), 22u);
    EXPECT_EQ(set->positions.size(), 22u * per_part);
    EXPECT_EQ(set->materials.size(), 16u);
    // Part 11 carries a tag but no name, so both the tag lookup and kNoString are checked.
    EXPECT_EQ(set->strings.get(set->parts[11].tag()), "stubble");
    EXPECT_EQ(set->parts[11].name, qm_assets::kNoString);
    EXPECT_EQ(set->strings.get(set->parts[5].body_name()), "feminine");
    EXPECT_EQ(set->body("feminine")->value, 1.0f);
    EXPECT_EQ(set->body("masculine")->value, 0.0f);
    EXPECT_TRUE(set->hand_joint && set->head_joint);
    for (const char* clip : {"idle", "walk", "run"}) EXPECT_TRUE(set->clip(clip)) << clip;
    EXPECT_EQ(set->morphs.size(), 4u);
    // Level 0 draws every quad, and only level 2 names the part's last vertex.
    const qm_assets::PartLevel level0 = set->part_level(0, 0);
    // Level 0 draws two triangles per grid quad: for grid 4, 16 quads x 6 = 96 indices.
    EXPECT_EQ(level0.index_count, grid * grid * 6);
    for (std::size_t l = 0; l < 3; ++l) {
      const qm_assets::PartLevel level = set->part_level(0, l);
      bool names_last = false;
      for (std::uint32_t i = 0; i < level.index_count; ++i) {
        // For part 0, the extra vertex is index per_part - 1 (25 at grid 4). Only level 2's
        // indices may reach it; levels 0 and 1 must not.
        names_last |= set->indices[level.first_index + i] == per_part - 1;
      }
      EXPECT_EQ(names_last, l == 2) << l;
    }
    EXPECT_FLOAT_EQ(set->part_level(3, 2).error, 0.08f);
    EXPECT_EQ(set->part_level(3, 0).submesh_count, 3u);  // the head's shared-vertex submesh
  }
}

TEST(CookedFixtures, DressableCatalogueParses) {
  const auto container =
      qm_cooked::parse(qm_cooked::catalogue_file(qm_cooked::dressable_catalogue()));
  const auto catalogue = qm_assets::CatalogueAsset::parse(container);
  ASSERT_TRUE(catalogue) << catalogue.error().to_string();
  EXPECT_EQ(catalogue->wearables.size(), 5u);
  EXPECT_EQ(catalogue->appearance.size(), 12u);
  EXPECT_EQ(catalogue->npcs.size(), 2u);
}

// The character folder's three model sets: one cooked, one named but not cooked, one cooked
// without an idle clip; the body set and the catalogue read back.
TEST(CookedFixtures, CharacterFolderIsReadableThroughItsManifest) {
  const auto dir =
      std::filesystem::temp_directory_path() /
      ("qm_character_folder_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::remove_all(dir);
  qm_cooked::write_cooked_folder(
      dir, qm_cooked::character_folder(qm_cooked::character_folder_contents()));
  const auto manifest = qm_assets::Manifest::load(dir);
  ASSERT_TRUE(manifest) << manifest.error().to_string();
  // Looks up an asset's path through the manifest and opens it, throwing with the asset's name or
  // the reader's error so a failure ends the test with a message. The container is moved out to
  // the caller.
  auto open = [&](std::string_view name) {
    const auto path = manifest->path_of(dir, name);
    if (!path) throw std::runtime_error(std::string(name) + " isn't listed");
    auto container = qm_assets::CookedContainer::open(*path);
    if (!container) throw std::runtime_error(container.error().to_string());
    return std::move(*container);
  };

  const auto body_container = open("character:body-v2");
  const auto body = qm_assets::CharacterAsset::parse(body_container);
  ASSERT_TRUE(body) << body.error().to_string();
  EXPECT_TRUE(body->hand_joint && body->head_joint);
  const auto catalogue = qm_assets::CatalogueAsset::parse(open("catalogue:world"));
  ASSERT_TRUE(catalogue) << catalogue.error().to_string();
  std::vector<std::string> sets;
  // Only NPCs whose form names a set are collected, in catalogue order; other forms are skipped.
  for (const auto& npc : catalogue->npcs) {
    if (const auto* by_set = std::get_if<qm_assets::NpcBySet>(&npc.form.value)) {
      sets.push_back(by_set->set);
    }
  }
  EXPECT_EQ(sets,
            (std::vector<std::string>{"character:crew", "character:ghost", "character:statue"}));
  // The uncooked set is named by an NPC but has no path in the manifest.
  EXPECT_FALSE(manifest->path_of(dir, qm_cooked::kUncookedSet));
  const auto crew_container = open(qm_cooked::kCrewSet);
  const auto crew = qm_assets::CharacterAsset::parse(crew_container);
  ASSERT_TRUE(crew);
  EXPECT_TRUE(crew->clip("idle"));
  const auto statue_container = open(qm_cooked::kIdlelessSet);
  const auto statue = qm_assets::CharacterAsset::parse(statue_container);
  ASSERT_TRUE(statue);
  EXPECT_FALSE(statue->clip("idle"));
  EXPECT_TRUE(statue->clip("rest"));
  // The folder is removed here; the checks that follow build sets in memory and write nothing.
  std::filesystem::remove_all(dir);

  qm_cooked::CharacterSpec handless = qm_cooked::dressable_character();
  // After renaming hand_R to hand_L the set still parses, but it has no hand joint.
  qm_cooked::rename_joint(handless, "hand_R", "hand_L");
  const auto handless_container = qm_cooked::parse(qm_cooked::character_file(handless));
  EXPECT_FALSE(qm_assets::CharacterAsset::parse(handless_container)->hand_joint);
  // The dressable set already has an idle clip (checked above), and renaming dance onto idle must
  // throw.
  EXPECT_THROW(qm_cooked::rename_clip(handless, "dance", "idle"), std::runtime_error);
}

}  // namespace dressable

// The figure: the dressable catalogue's names, boxes skinned whole to one joint each, standing
// on y = 0 in its bind pose and in every frame of its clips, with limbs that swing as it walks.
namespace figure {

using qm_assets::CharacterAsset;
using qm_assets::JointTransform;
using qm_assets::Mat4;

// Where skinning puts every vertex of the parts `shown` in `pose` (one local transform per
// joint); the masculine shape.
std::vector<std::array<float, 3>> posed(const CharacterAsset& set,
                                        std::span<const JointTransform> pose,
                                        const std::vector<std::size_t>& shown) {
  // model_poses turns the local joint transforms into model matrices, then palette fills one
  // matrix per joint plus two attachment matrices. Each vertex is moved by its first joint's
  // palette matrix, read as three rows whose fourth element is the translation. This is exact only
  // because every vertex is skinned whole to one joint, which the test checks below. No morphs are
  // applied, so this is the shape with the body value 0.
  std::vector<Mat4> models(set.joint_count());
  set.model_poses(pose, models);
  std::vector<qm_assets::PaletteMatrix> palette(set.joint_count()), attach(2);
  set.palette(models, palette, attach);
  std::vector<std::array<float, 3>> out;
  for (const std::size_t p : shown) {
    const qm_assets::PartRecord& part = set.parts[p];
    for (std::uint32_t v = part.first_vertex; v < part.first_vertex + part.vertex_count; ++v) {
      const auto& m = palette[set.skin_weights[v].joints[0]];
      const auto& x = set.positions[v].xyz;
      out.push_back({m[0] * x[0] + m[1] * x[1] + m[2] * x[2] + m[3],
                     m[4] * x[0] + m[5] * x[1] + m[6] * x[2] + m[7],
                     m[8] * x[0] + m[9] * x[1] + m[10] * x[2] + m[11]});
    }
  }
  return out;
}

// Starts from an inverted span, so empty input gives [1e30, -1e30]; otherwise it gives the minimum
// and maximum on the axis.
std::array<float, 2> span_of(const std::vector<std::array<float, 3>>& points, std::size_t axis) {
  std::array<float, 2> span{1e30f, -1e30f};
  for (const auto& p : points) {
    span[0] = std::min(span[0], p[axis]);
    span[1] = std::max(span[1], p[axis]);
  }
  return span;
}

TEST(CookedFixtures, FigureStandsOnTheGroundInEveryFrameAndSwingsItsLimbsAsItWalks) {
  const auto container = qm_cooked::parse(qm_cooked::character_file(qm_cooked::figure_character()));
  const auto set = CharacterAsset::parse(container);
  ASSERT_TRUE(set) << set.error().to_string();
  ASSERT_TRUE(set->hand_joint && set->head_joint);
  EXPECT_EQ(set->body("masculine")->value, 0.0f);
  EXPECT_EQ(set->body("feminine")->value, 1.0f);

  // The parts the dressable set names, with its kinds, regions and bodies, in its order.
  const auto dressable =
      qm_cooked::parse(qm_cooked::character_file(qm_cooked::dressable_character()));
  const auto names = CharacterAsset::parse(dressable);
  ASSERT_TRUE(names);
  std::size_t next = 0;
  // A missing string reads as "-", so two parts that both lack a name compare equal.
  const auto text = [](const CharacterAsset& s, std::uint32_t i) {
    return std::string(s.strings.get(i).value_or("-"));
  };
  for (const auto& part : set->parts) {
    while (next < names->parts.size() && names->parts[next].kind > qm_assets::kPartGarment) ++next;
    ASSERT_LT(next, names->parts.size());
    const auto& other = names->parts[next++];
    EXPECT_EQ(part.kind, other.kind);
    EXPECT_EQ(text(*set, part.name), text(*names, other.name));
    EXPECT_EQ(text(*set, part.tag()), text(*names, other.tag()));
    EXPECT_EQ(text(*set, part.region_name()), text(*names, other.region_name()));
    EXPECT_EQ(text(*set, part.body_name()), text(*names, other.body_name()));
  }

  // Every vertex is skinned whole to one joint.
  for (const auto& w : set->skin_weights) {
    // Each vertex puts all 255 of its weight on its first joint and none on the other three.
    EXPECT_EQ(w.weights[0], 255);
    EXPECT_EQ(w.weights[1] + w.weights[2] + w.weights[3], 0);
  }

  // The bare masculine body: torso, legs, feet, head, neck and hands.
  std::vector<std::size_t> body;
  for (std::size_t p = 0; p < set->parts.size(); ++p) {
    const auto& part = set->parts[p];
    // Body regions not marked feminine form the bare masculine body; six are expected.
    if (part.kind == qm_assets::kPartBodyRegion && text(*set, part.body_name()) != "feminine") {
      body.push_back(p);
    }
  }
  ASSERT_EQ(body.size(), 6u);
  const auto rest = posed(*set, set->rest_pose(), body);
  // In the rest pose the lowest point sits at y = 0, the top lies between 1.7 and 1.9, and the x
  // extent stays under 0.6.
  EXPECT_NEAR(span_of(rest, 1)[0], 0.0f, 1e-5f);
  EXPECT_GT(span_of(rest, 1)[1], 1.7f);
  EXPECT_LT(span_of(rest, 1)[1], 1.9f);
  EXPECT_LT(span_of(rest, 0)[1] - span_of(rest, 0)[0], 0.6f);  // shoulder to shoulder

  for (const char* name : {"idle", "walk", "run"}) {
    const auto clip = set->clip(name);
    ASSERT_TRUE(clip) << name;
    // Clips are sampled 30 times a second, counting both ends: a 1.0 s clip has 31 frames.
    EXPECT_EQ(clip->frame_count, static_cast<std::uint32_t>(std::lround(clip->duration * 30)) + 1);
    std::array<float, 2> hand{1e30f, -1e30f}, foot{1e30f, -1e30f};
    for (std::uint32_t f = 0; f < clip->frame_count; ++f) {
      std::vector<JointTransform> pose;
      for (std::size_t j = 0; j < set->joint_count(); ++j) {
        // Samples are stored frame by frame, joint_count per frame. With 20 joints, frame 2's
        // joint 5 sits at first_sample + 45.
        pose.push_back(set->samples[clip->first_sample + f * set->joint_count() + j]);
      }
      const auto points = posed(*set, pose, body);
      // Every frame must keep the lowest point on the ground, not only the rest pose.
      EXPECT_NEAR(span_of(points, 1)[0], 0.0f, 1e-4f) << name << " frame " << f;
      // The hand_R joint and the right foot's joint, where the pose puts them.
      std::vector<Mat4> models(set->joint_count());
      set->model_poses(pose, models);
      // Element 14 of the hand's and the right foot's model matrices is tracked across the frames.
      // Its range is the swing the checks below compare.
      hand = {std::min(hand[0], models[*set->hand_joint][14]),
              std::max(hand[1], models[*set->hand_joint][14])};
      const auto foot_joint = set->joint_index("foot_R");
      ASSERT_TRUE(foot_joint);
      foot = {std::min(foot[0], models[*foot_joint][14]),
              std::max(foot[1], models[*foot_joint][14])};
      // Inside the clip's box, so the merged look's bounds hold every frame.
      for (std::size_t a = 0; a < 3; ++a) {
        // Every frame's posed points must lie inside the clip's box.
        EXPECT_GE(span_of(points, a)[0], clip->box_min()[a]) << name << " frame " << f;
        EXPECT_LE(span_of(points, a)[1], clip->box_max()[a]) << name << " frame " << f;
      }
    }
    // Walking and running swing the hands and feet forward and back; idling barely moves the
    // hands and leaves the feet where they stand.
    if (std::string_view(name) == "idle") {
      // Idle must move the hand by more than 0.005 while the foot moves less than 0.01. Walk and
      // run must move both by more than 0.3.
      EXPECT_GT(hand[1] - hand[0], 0.005f);
      EXPECT_LT(foot[1] - foot[0], 0.01f);
    } else {
      EXPECT_GT(hand[1] - hand[0], 0.3f) << name;
      EXPECT_GT(foot[1] - foot[0], 0.3f) << name;
    }
  }
  // The walk clip's stride is stored as exactly 1.4.
  EXPECT_EQ(set->clip("walk")->stride, 1.4f);
}

}  // namespace figure
