#include "render/scene/material_conversion.hpp"

#include <cstdint>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "render/scene/draws.hpp"
#include "render/scene/geometry.hpp"
#include "render/scene/tests/fake_textures.hpp"
#include "render/scene/tests/memory_stores.hpp"
#include "render/scene/tests/parsed_mesh.hpp"
#include "tools/cooked/fixtures.hpp"

namespace {

using namespace qm_render;
using namespace qm_render::scene;
using qm_render::testing::FakeTextures;

TEST(MaterialConversion, NameKeys) {
  struct Case {
    std::string_view name;
    std::uint32_t key;
  };
  const Case cases[] = {
      {"leaf", 1},    {"Leaf.Big", 1},  {"POD", 2},       {"wood.01.a", 3},
      {"Stone", 4},   {"rock", 5},      {"ROC\u212A", 5},  // the Kelvin sign lower-cases to k
      {"moss", 0},    {"", 0},          {".leaf", 0},     {"leafy", 0},
      {"rocks.x", 0}, {"w\u00D6od", 0}, {"\xff\xfe", 0},  {std::string_view("leaf\0", 5), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(draws::name_key(c.name), c.key) << c.name;
}

qm_assets::MeshMaterialRecord record_with(std::uint32_t flags, std::uint8_t wrap_u,
                                          std::uint8_t wrap_v, std::uint8_t filter) {
  qm_assets::MeshMaterialRecord r;
  r.base_colour = {0.1f, 0.2f, 0.3f, 0.4f};
  r.emissive = {1, 2, 3};
  r.metallic = 0.25f;
  r.roughness = 0.75f;
  r.alpha_cutoff = 0.3f;
  r.reference_colour = {0.5f, 0.6f, 0.7f};
  r.map_mean = 0.45f;
  r.alpha_mode = 1;
  r.flags = flags;
  r.slots[0].wrap_u = wrap_u;
  r.slots[0].wrap_v = wrap_v;
  r.slots[0].filter = filter;
  return r;
}

TEST(MaterialConversion, FieldsFlagsAndSamplerBits) {
  struct Case {
    const char* name;
    std::uint32_t flags;
    std::uint8_t wrap_u, wrap_v, filter;
    std::uint32_t gpu_flags, sampler_bits;
  };
  const Case cases[] = {
      {"flat shaded", 64, 0, 0, 0, 0x80000040, 0},
      {"flat shaded with others", 64 | 2 | 16, 0, 0, 0, 0x80000052, 0},
      {"every cooked bit kept", 2 | 4 | 16 | 32 | 128, 0, 0, 0, 2 | 4 | 16 | 32 | 128, 0},
      {"clamp, mirror, nearest", 0, 1, 2, 1, 0, 0x121},
      {"linear for any other filter byte", 0, 2, 1, 2, 0, 0x12},
      // A stray wrap byte keeps to its own four bits.
      {"stray wrap bytes", 0, 0x21, 0x12, 0, 0, 0x21},
  };
  qm_assets::MeshData box = qm_cooked::box_mesh({});
  const auto parsed = qm_render::testing::parsed_mesh(box);
  FakeTextures textures;
  FindTextures find(textures);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GpuMaterial m = convert_material(record_with(c.flags, c.wrap_u, c.wrap_v, c.filter),
                                           parsed.mesh.strings, find);
    EXPECT_EQ(m.flags, c.gpu_flags);
    EXPECT_EQ(m.sampler_bits, c.sampler_bits);
    EXPECT_EQ(m.base_colour, (std::array<float, 4>{0.1f, 0.2f, 0.3f, 0.4f}));
    EXPECT_EQ(m.emissive, (std::array<float, 3>{1, 2, 3}));
    EXPECT_EQ(m.reference_colour, (std::array<float, 3>{0.5f, 0.6f, 0.7f}));
    EXPECT_EQ(m.map_mean, 0.45f);
    EXPECT_EQ(m.metallic, 0.25f);
    EXPECT_EQ(m.roughness, 0.75f);
    EXPECT_EQ(m.alpha_cutoff, 0.3f);
    EXPECT_EQ(m.alpha_mode, 1u);
    EXPECT_EQ(m.base_texture, NO_TEXTURE);  // no texture name
    EXPECT_EQ(m.terrain_set, 0u);
    EXPECT_EQ(m.tint_key, 0u);  // no name
  }
}

// A mesh whose materials are named and textured as given.
qm_render::testing::ParsedMesh named_mesh(
    const std::vector<std::pair<std::string, std::string>>& names, std::uint32_t flags = 0) {
  qm_assets::MeshData m =
      qm_cooked::box_mesh({.submeshes = static_cast<std::uint32_t>(names.size())});
  m.strings.clear();
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto& record = m.materials[i];
    record.flags = flags;
    record.name = qm_assets::kNoString;
    record.slots[0].texture = qm_assets::kNoString;
    if (!names[i].first.empty()) {
      m.strings.push_back(names[i].first);
      record.name = static_cast<std::uint32_t>(m.strings.size() - 1);
    }
    if (!names[i].second.empty()) {
      m.strings.push_back(names[i].second);
      record.slots[0].texture = static_cast<std::uint32_t>(m.strings.size() - 1);
    }
  }
  return qm_render::testing::parsed_mesh(m);
}

TEST(MaterialConversion, TintKeysFromNames) {
  const auto mesh = named_mesh({{"Leaf.Big", ""}, {"moss", ""}, {"", ""}, {"rock.7", ""}});
  FakeTextures textures;
  FindTextures find(textures);
  const auto converted = convert_materials(mesh.mesh, find);
  ASSERT_EQ(converted.size(), 4u);
  EXPECT_EQ(converted[0].tint_key, 1u);
  EXPECT_EQ(converted[1].tint_key, 0u);
  EXPECT_EQ(converted[2].tint_key, 0u);
  EXPECT_EQ(converted[3].tint_key, 5u);
}

TEST(MaterialConversion, FindFormGivesTheHeldIndexOrNone) {
  const auto mesh = named_mesh({{"a", "texture:held"}, {"b", "texture:other"}, {"c", ""}});
  FakeTextures textures;
  textures.names = {{"texture:held", 0x10002}};
  FindTextures find(textures);
  const auto converted = convert_materials(mesh.mesh, find);
  EXPECT_EQ(converted[0].base_texture, 0x10002u);
  EXPECT_EQ(converted[1].base_texture, NO_TEXTURE);
  EXPECT_EQ(converted[2].base_texture, NO_TEXTURE);
  EXPECT_EQ(textures.names.size(), 1u);  // nothing inserted
}

TEST(MaterialConversion, CollectFormWantsUnknownNamesOnceInNameOrder) {
  const auto mesh = named_mesh(
      {{"a", "texture:z"}, {"b", "texture:known"}, {"c", "texture:a"}, {"d", "texture:z"}});
  std::set<std::string> wanted;
  std::vector<std::string> asked;
  CollectTextures collect(
      [&](std::string_view name) {
        asked.emplace_back(name);
        return name == "texture:known";
      },
      wanted);
  const auto converted = convert_materials(mesh.mesh, collect);
  for (const GpuMaterial& m : converted) EXPECT_EQ(m.base_texture, 0u);
  EXPECT_EQ(wanted, (std::set<std::string>{"texture:a", "texture:z"}));
  EXPECT_EQ(asked.size(), 4u);  // once per reference
}

TEST(MaterialConversion, TerrainSetOnlyForTerrainMaterials) {
  qm_assets::MeshData m = qm_cooked::box_mesh({.submeshes = 2});
  m.materials[0].flags = MATERIAL_TERRAIN;
  m.materials[1].flags = MATERIAL_UNLIT;
  const auto mesh = qm_render::testing::parsed_mesh(m);
  qm_render::testing::MemoryStores stores;
  Geometry geometry(false);
  Materials materials;
  FakeTextures textures;
  FindTextures find(textures);
  ASSERT_TRUE(materials.insert(std::vector<GpuMaterial>(3), stores));  // the base moves to 3
  const auto cooked =
      geometry::add_cooked_mesh(geometry, materials, stores, mesh.mesh, "mesh:ground", 9, find);
  ASSERT_TRUE(cooked) << cooked.error().to_string();
  EXPECT_EQ(cooked->material_base, 3u);
  EXPECT_EQ(cooked->materials, (Allocation{3, 2, 3, 2}));
  EXPECT_EQ(geometry.row(cooked->id)->mesh.material_base, 3u);
  EXPECT_EQ(materials.record(3).terrain_set, 9u);
  EXPECT_EQ(materials.record(4).terrain_set, 0u);
  const auto stored = stores.read<GpuMaterial>(StoreKind::Materials, 3, 2);
  EXPECT_EQ(stored[0], materials.record(3));
  EXPECT_EQ(stored[1], materials.record(4));
}

}  // namespace
