/*
 * Tests the box used by stress scenes. box_geometry produces interleaved vertices and indices, and
 * box_mesh wraps that geometry in a mesh asset with face-shaded vertex colours, one material and
 * optional detail levels. Several tests pass the mesh through round_trip_mesh and MeshAsset::parse
 * to check that encoding keeps what was set. The helpers read a vertex's position from offsets 0
 * to 2 and its normal from offsets 3 to 5. Faces come in kFaceNormals order, with two triangles
 * and four vertices each.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "render/stress/box.hpp"

namespace qm_render::stress {
namespace {

using Vec = std::array<float, 3>;

Vec position_of(const BoxGeometry& box, std::size_t v) {
  const float* p = &box.vertices[v * BoxGeometry::kFloatsPerVertex];
  return {p[0], p[1], p[2]};
}
Vec normal_of(const BoxGeometry& box, std::size_t v) {
  const float* p = &box.vertices[v * BoxGeometry::kFloatsPerVertex + 3];
  return {p[0], p[1], p[2]};
}
Vec sub(Vec a, Vec b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec cross(Vec a, Vec b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// The faces in order and their outward normals.
constexpr Vec kFaceNormals[6] = {{1, 0, 0},  {-1, 0, 0}, {0, 1, 0},
                                 {0, -1, 0}, {0, 0, 1},  {0, 0, -1}};

TEST(BoxGeometry, EveryTriangleWindsCounterClockwiseSeenFromOutside) {
  const float h[3] = {0.5f, 1.0f, 2.0f};
  const BoxGeometry box = box_geometry(h[0], h[1], h[2]);
  // There are twelve triangles, two per face, so t / 2 picks the face whose normal is expected.
  for (std::size_t t = 0; t < 12; ++t) {
    const Vec want = kFaceNormals[t / 2];
    const Vec a = position_of(box, box.indices[t * 3]);
    const Vec b = position_of(box, box.indices[t * 3 + 1]);
    const Vec c = position_of(box, box.indices[t * 3 + 2]);
    // By the right-hand rule, (b - a) x (c - a) points toward a viewer who sees a, b, c
    // counter-clockwise, so it must point along the outward normal.
    const Vec n = cross(sub(b, a), sub(c, a));
    // Along the face normal: positive on its axis, zero on the others.
    for (int k = 0; k < 3; ++k) {
      if (want[k] == 0) {
        // Zero is exact because all three corners share the face's coordinate on the normal's
        // axis. Both edges then have an exact zero there, and the two off-axis cross components
        // vanish.
        EXPECT_EQ(n[k], 0.0f) << "triangle " << t << " axis " << k;
      } else {
        EXPECT_GT(n[k] * want[k], 0.0f) << "triangle " << t;
      }
    }
    for (std::size_t corner = 0; corner < 3; ++corner) {
      const std::uint16_t v = box.indices[t * 3 + corner];
      EXPECT_EQ(normal_of(box, v), want) << "triangle " << t;
      const Vec p = position_of(box, v);
      // Every vertex is a corner, with each coordinate at plus or minus its half extent.
      for (int k = 0; k < 3; ++k) EXPECT_EQ(std::fabs(p[k]), h[k]) << "vertex " << v;
      // A face's vertices lie on its plane.
      for (int k = 0; k < 3; ++k) {
        if (want[k] != 0) {
          EXPECT_EQ(p[k], want[k] * h[k]);
        }
      }
    }
  }
}

TEST(BoxGeometry, TheUnitBoxAndItsFirstTwoFaces) {
  const BoxGeometry unit = box_geometry(1, 1, 1);
  // That is 24 vertices (four per face) of six floats each, and 36 indices (six per face).
  EXPECT_EQ(unit.vertices.size(), 24u * 6);
  EXPECT_EQ(unit.indices.size(), 36u);
  for (std::size_t v = 0; v < 24; ++v) {
    for (float c : position_of(unit, v)) EXPECT_EQ(std::fabs(c), 1.0f);
  }
  // Each face's quad is split along its 0-2 diagonal into (0,1,2) and (0,2,3), offset by four per
  // face. The last index, 23, is the last face's fourth vertex.
  const std::uint16_t want_indices[12] = {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(unit.indices[i], want_indices[i]);
  EXPECT_EQ(unit.indices[35], 23);

  const BoxGeometry box = box_geometry(0.5f, 1.0f, 2.0f);
  EXPECT_EQ(position_of(box, 0), (Vec{0.5f, -1.0f, -2.0f}));
  EXPECT_EQ(normal_of(box, 0), (Vec{1, 0, 0}));
  EXPECT_EQ(position_of(box, 4), (Vec{-0.5f, 1.0f, -2.0f}));
  EXPECT_EQ(normal_of(box, 4), (Vec{-1, 0, 0}));
  // +y follows with x as its second axis: (u, v) = (-1, -1) is (-hz, +hy, -hx) in (z, y, x).
  EXPECT_EQ(position_of(box, 8), (Vec{-0.5f, 1.0f, -2.0f}));
}

TEST(BoxMesh, FacesAreShadedByTheLight) {
  const qm_assets::MeshData mesh = box_mesh({1, 1, 1});
  ASSERT_TRUE(mesh.colours);
  ASSERT_EQ(mesh.colours->size(), 24u);
  // All four vertices of a face carry that face's value from this table in red, green and blue,
  // with alpha 65535; faces 1, 3 and 5 share one value.
  const std::uint16_t want[6] = {37224, 16384, 58064, 16384, 32014, 16384};
  for (std::size_t v = 0; v < 24; ++v) {
    const auto& c = (*mesh.colours)[v].rgba;
    EXPECT_EQ(c[0], want[v / 4]) << "vertex " << v;
    EXPECT_EQ(c[1], want[v / 4]);
    EXPECT_EQ(c[2], want[v / 4]);
    EXPECT_EQ(c[3], 65535);
  }
}

TEST(BoxMesh, HoldsTheGeometryAndNothingElse) {
  const BoxGeometry box = box_geometry(0.5f, 1.0f, 2.0f);
  const qm_assets::MeshData mesh = box_mesh({0.5f, 1.0f, 2.0f});
  // Indices must be stored as 16-bit values, in the same order as the geometry.
  const auto* indices = std::get_if<std::vector<std::uint16_t>>(&mesh.indices);
  ASSERT_NE(indices, nullptr) << "16-bit indices";
  EXPECT_TRUE(std::equal(indices->begin(), indices->end(), box.indices.begin(), box.indices.end()));
  ASSERT_EQ(mesh.positions.size(), 24u);
  ASSERT_EQ(mesh.normals.size(), 24u);
  for (std::size_t v = 0; v < 24; ++v) {
    EXPECT_EQ(mesh.positions[v].xyz, position_of(box, v));
    const Vec n = normal_of(box, v);
    EXPECT_EQ(mesh.normals[v].packed, qm_assets::encode_octahedral_normal(n[0], n[1], n[2]));
  }
  // Only positions, normals, indices and colours are filled. The other optional streams and the
  // strings stay empty, and the single submesh uses material 0.
  EXPECT_FALSE(mesh.tangents);
  EXPECT_FALSE(mesh.uvs);
  EXPECT_FALSE(mesh.weights);
  EXPECT_TRUE(mesh.strings.empty());
  EXPECT_EQ(mesh.submesh_materials, std::vector<std::uint32_t>{0});
  EXPECT_EQ(mesh.materials.size(), 1u);
}

TEST(BoxMesh, LevelsCutFacesAwayInFaceOrder) {
  struct Case {
    std::vector<float> errors;
    std::vector<float> levels;
    std::vector<std::uint32_t> counts;
  };
  // With no errors there is one level, at 0, drawing all 36 indices. Each later level drops two
  // faces (12 indices) down to a floor of one face: 36, 24, 12, 6, then 6 for every level after.
  // Every range starts at index 0, so a level draws the leading faces.
  const Case cases[] = {
      {{}, {0.0f}, {36}},
      {{0.25f}, {0.25f}, {36}},
      {{0.1f, 0.2f, 0.3f, 0.4f, 0.5f}, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f}, {36, 24, 12, 6, 6}},
      // More than a scene's store takes: encoded as given, every range inside the indices.
      {std::vector<float>(10, 1.0f),
       std::vector<float>(10, 1.0f),
       {36, 24, 12, 6, 6, 6, 6, 6, 6, 6}},
  };
  for (const Case& c : cases) {
    const qm_assets::MeshData mesh = box_mesh({1, 1, 1}, c.errors);
    EXPECT_EQ(mesh.levels, c.levels);
    ASSERT_EQ(mesh.draw_ranges.size(), c.counts.size());
    for (std::size_t n = 0; n < c.counts.size(); ++n) {
      EXPECT_EQ(mesh.draw_ranges[n].first, 0u);
      EXPECT_EQ(mesh.draw_ranges[n].count, c.counts[n]) << "level " << n;
    }
    // The reader checks every range against the index array.
    auto container = round_trip_mesh(mesh);
    auto asset = qm_assets::MeshAsset::parse(container);
    ASSERT_TRUE(asset) << asset.error().to_string();
    ASSERT_EQ(asset->levels.size(), c.levels.size());
    // The last level's count must survive parsing, as well as the number of levels.
    EXPECT_EQ(asset->draw_ranges[c.counts.size() - 1].count, c.counts.back());
  }
}

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

TEST(BoxMesh, TheMaterialRecordIsTheTableWordForWord) {
  const std::uint32_t none = 0xFFFFFFFF;
  const std::uint32_t want[36] = {
      bits(1), bits(1), bits(1),    bits(1),        // base colour
      0,       0,       0,                          // emissive
      bits(1), bits(1), bits(0.5f), bits(1),        // words 7 to 10
      bits(1),                                      // word 11
      0,       0,       0,          0,       0, 0,  // words 12 to 17
      none,    none,                                // no names
      none,    0,       2,          none,    0, 2, none, 0, 2, none, 0, 2, none, 0, 2,  // slots
      0,
  };
  // MATL holds one 36-word record of 144 bytes. Each word is assembled from its four bytes in
  // little-endian order, so the check does not depend on the host's byte order.
  auto container = round_trip_mesh(box_mesh({1, 1, 1}));
  auto matl = container.find("MATL");
  ASSERT_TRUE(matl);
  ASSERT_EQ(matl->size(), 144u);
  for (std::size_t w = 0; w < 36; ++w) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(matl->data()) + w * 4;
    const std::uint32_t word = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                               std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
    EXPECT_EQ(word, want[w]) << "word " << w;
  }
}

// `got` is within one unit in the last place of the exact `want`.
void expect_within_ulp(float got, double want) {
  // Stepping toward 0 and toward a large value gives the floats just below and just above the
  // float nearest want; the bound assumes want is positive.
  const float below = std::nextafter(static_cast<float>(want), 0.0f);
  const float above = std::nextafter(static_cast<float>(want), 1e30f);
  EXPECT_GE(got, below) << want;
  EXPECT_LE(got, above) << want;
}

TEST(BoxMesh, BoundsSpanTheHalfExtents) {
  const float e = 100.0f;
  // The cases include a long thin box and one with extents past 100, to exercise the radius's
  // rounding.
  const std::array<float, 3> cases[] = {{1, 1, 1}, {0.13f, 0.025f, 0.025f}, {e + 4, 0.1f, e + 4}};
  for (const auto& h : cases) {
    const qm_assets::MeshData mesh = box_mesh(h);
    EXPECT_EQ(mesh.bounds_min, (std::array<float, 3>{-h[0], -h[1], -h[2]}));
    EXPECT_EQ(mesh.bounds_max, h);
    // The radius is the length of the half-extent vector. It is computed here in double so the
    // float result can be judged to one unit in the last place; for the unit box that length is
    // sqrt(3).
    const double exact = std::sqrt(double{h[0]} * h[0] + double{h[1]} * h[1] + double{h[2]} * h[2]);
    expect_within_ulp(mesh.bounding_radius, exact);
  }
  expect_within_ulp(box_mesh({1, 1, 1}).bounding_radius, std::sqrt(3.0));
}

TEST(BoxMesh, TheRoundTripGivesAMeshThatOutlivesItsSource) {
  std::optional<qm_assets::CookedContainer> container;
  {
    qm_assets::MeshData mesh = box_mesh({0.5f, 1.0f, 2.0f});
    container.emplace(round_trip_mesh(mesh));
    // Clearing the source shows the container holds its own copy of everything the parsed asset
    // reads.
    mesh = {};  // the source is gone before the mesh is read
  }
  auto asset = qm_assets::MeshAsset::parse(*container);
  ASSERT_TRUE(asset) << asset.error().to_string();
  EXPECT_EQ(asset->header.vertex_count, 24u);
  EXPECT_EQ(asset->header.index_count, 36u);
  // Index width 2 means 16-bit indices, and colours are the only optional stream flagged.
  EXPECT_EQ(asset->header.index_width, 2u);
  EXPECT_EQ(asset->header.material_count, 1u);
  EXPECT_EQ(asset->header.stream_flags, qm_assets::kStreamColours);
  ASSERT_TRUE(asset->colours);
  EXPECT_EQ(asset->header.bounds_max, (std::array<float, 3>{0.5f, 1.0f, 2.0f}));
  const BoxGeometry box = box_geometry(0.5f, 1.0f, 2.0f);
  for (std::size_t i = 0; i < 36; ++i) EXPECT_EQ(asset->indices[i], box.indices[i]);
  for (std::size_t v = 0; v < 24; ++v) EXPECT_EQ(asset->positions[v].xyz, position_of(box, v));
}

TEST(BoxMesh, TheHeldBoxEditsSurviveEncodingAndParsing) {
  qm_assets::MeshData mesh = box_mesh({0.13f, 0.025f, 0.025f});
  // Edits made after box_mesh returns must be what the encoder writes and the parser returns.
  for (auto& c : *mesh.colours) c.rgba = {65535, 65535, 65535, 65535};
  mesh.materials[0].base_colour = {0.32f, 0.34f, 0.37f, 1.0f};
  mesh.materials[0].metallic = 0.4f;   // word 7
  mesh.materials[0].roughness = 0.5f;  // word 8
  auto container = round_trip_mesh(mesh);
  auto asset = qm_assets::MeshAsset::parse(container);
  ASSERT_TRUE(asset) << asset.error().to_string();
  const qm_assets::MeshMaterialRecord material = asset->materials[0];
  EXPECT_EQ(material.base_colour, (std::array<float, 4>{0.32f, 0.34f, 0.37f, 1.0f}));
  EXPECT_EQ(material.metallic, 0.4f);
  EXPECT_EQ(material.roughness, 0.5f);
  // The alpha cutoff was not edited and keeps its default of 0.5.
  EXPECT_EQ(material.alpha_cutoff, 0.5f);
  for (std::size_t v = 0; v < 24; ++v) {
    EXPECT_EQ((*asset->colours)[v].rgba,
              (std::array<std::uint16_t, 4>{65535, 65535, 65535, 65535}));
  }
}

TEST(BoxGeometryDeathTest, HalfExtentsMustBeFiniteAndZeroOrMore) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // A negative, a NaN and an infinite extent each abort with the same message.
  for (const auto& h : {Vec{-0.5f, 1, 1}, Vec{1, nan, 1}, Vec{1, 1, inf}}) {
    EXPECT_DEATH((void)box_geometry(h[0], h[1], h[2]),
                 "box half extents must be finite and zero or more");
  }
  // A flat box is allowed.
  EXPECT_EQ(box_geometry(0, 1, 1).indices.size(), 36u);
}

}  // namespace
}  // namespace qm_render::stress
