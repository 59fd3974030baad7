#include "render/scene/geometry.hpp"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "render/scene/draws.hpp"
#include "render/scene/instances.hpp"
#include "render/scene/stores.hpp"
#include "render/scene/tables.hpp"
#include "render/scene/tests/parsed_mesh.hpp"
#include "render/scene/texture_table.hpp"
#include "render/tests/render_gpu.hpp"
#include "tools/cooked/fixtures.hpp"

namespace {

using namespace qm_render;
using namespace qm_render::scene;

// No textures held.
class FakeTexturesForGpu final : public TextureResolver {
 public:
  std::optional<std::uint32_t> find(std::string_view) const override { return std::nullopt; }
  std::expected<std::uint32_t, std::string> insert(std::string_view,
                                                   const qm_assets::TextureAsset&) override {
    return std::unexpected(std::string("not here"));
  }
};

class GeometryGpuTest : public qm_render::testing::RenderGpuTest {
 protected:
  void SetUp() override {
    qm_render::testing::RenderGpuTest::SetUp();
    ASSERT_TRUE(device_) << "no Vulkan device";
  }
  void TearDown() override {
    device_.poll(qm_gpu::PollType::Wait);
    qm_render::testing::RenderGpuTest::TearDown();
  }
  template <class T>
  std::vector<T> read(Stores& stores, StoreKind kind, std::uint64_t first, std::uint64_t count) {
    stores.flush();
    const auto bytes = read_buffer(stores.buffer(kind), first * sizeof(T), count * sizeof(T));
    std::vector<T> out(count);
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
  }
};

// The cooked folder's lamp, a box textured with "texture:ground", added to the scene's
// stores: its material loads the texture, and its rows read back from the device as computed
// by hand.
TEST_F(GeometryGpuTest, CookedBoxReadsBackFromTheStores) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("qm_geometry_gpu_{}", getpid());
  std::filesystem::remove_all(dir);
  qm_cooked::write_cooked_folder(dir, qm_cooked::sample_cooked_folder());
  const auto manifest = qm_assets::Manifest::load(dir);
  ASSERT_TRUE(manifest);
  const auto container = qm_assets::CookedContainer::open(*manifest->path_of(dir, "mesh:lamp"));
  ASSERT_TRUE(container);
  const auto lamp = qm_assets::MeshAsset::parse(*container);
  ASSERT_TRUE(lamp);

  Stores stores(device_, queue_);
  Geometry geometry(false);
  Materials materials;
  TextureTable textures(device_, queue_, TextureTableMode::ArrayTextures);
  LoadTextures load(textures, dir, *manifest);
  // A mesh before it moves the lamp off the stores' starts.
  const auto first = qm_render::testing::parsed_mesh(qm_cooked::box_mesh({}));
  FindTextures find(textures.resolver());
  ASSERT_TRUE(
      geometry::add_cooked_mesh(geometry, materials, stores, first.mesh, "mesh:first", 0, find));
  const auto cooked =
      geometry::add_cooked_mesh(geometry, materials, stores, *lamp, "mesh:lamp", 0, load);
  ASSERT_TRUE(cooked) << cooked.error().to_string();
  std::filesystem::remove_all(dir);

  EXPECT_EQ(cooked->id, 1u);
  EXPECT_EQ(cooked->material_base, 1u);
  EXPECT_EQ(materials.record(1).base_texture, 0u);  // group 0, layer 0
  EXPECT_EQ(materials.record(1).tint_key, 0u);      // "box-0"
  EXPECT_EQ(read<GpuMaterial>(stores, StoreKind::Materials, 1, 1)[0], materials.record(1));
  const GpuMesh expected{.sphere = {0, 0, 0, 0.5f * std::sqrt(3.0f)},
                         .base_vertex = 256,
                         .first_range = 1,
                         .lod_count = 1,
                         .submesh_count = 1,
                         .flags = 0,
                         .vertex_count = 24,
                         .material_base = 1,
                         .shadow_from = 0,
                         .lod_errors = {}};
  EXPECT_EQ(read<GpuMesh>(stores, StoreKind::Meshes, 1, 1)[0], expected);
  EXPECT_EQ(read<GpuRange>(stores, StoreKind::DrawRanges, 1, 1)[0], (GpuRange{1024, 36, 0, 0}));
  const auto indices = read<std::uint32_t>(stores, StoreKind::Indices, 1024, 36);
  EXPECT_EQ(indices[0], 0u);
  EXPECT_EQ(indices[35], 22u);
  using Xyz = std::array<float, 3>;
  EXPECT_EQ(read<Xyz>(stores, StoreKind::Positions, 256, 1)[0], lamp->positions[0].xyz);
  EXPECT_EQ(read<std::uint32_t>(stores, StoreKind::Normals, 256 + 23, 1)[0],
            lamp->normals[23].packed);
  EXPECT_EQ(geometry.triangles(), 24u);
}

// A few hundred instances of two meshes, some moved and some characters: after the instance
// upload and the draw list's, the stores on the device equal the mirrors.
TEST_F(GeometryGpuTest, InstancesAndDrawListReadBackEqualTheirMirrors) {
  Stores stores(device_, queue_);
  Geometry geometry(false);
  Materials materials;
  Instances instances;
  const auto box = qm_render::testing::parsed_mesh(qm_cooked::box_mesh({.submeshes = 2}));
  const auto deep = qm_render::testing::parsed_mesh(qm_cooked::box_mesh({.levels = 3}));
  FakeTexturesForGpu none;
  FindTextures find(none);
  const auto a = geometry::add_cooked_mesh(geometry, materials, stores, box.mesh, "a", 0, find);
  const auto b = geometry::add_cooked_mesh(geometry, materials, stores, deep.mesh, "b", 0, find);
  ASSERT_TRUE(a && b);
  std::vector<GpuInstance> records;
  for (std::uint32_t i = 0; i < 300; ++i) {
    GpuInstance r;
    r.rows = {{{1, 0, 0, static_cast<float>(i)}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
    const bool first = i % 3 != 0;
    r.mesh = first ? a->id : b->id;
    r.material_base = first ? a->material_base : b->material_base;
    r.flags = i % 7 == 0 ? instance_flags::CHARACTER : instance_flags::CASTS_SHADOW;
    records.push_back(r);
  }
  const auto handles = instances.insert(records);
  EXPECT_EQ(instances.upload_motions(stores), CHANGED_ANY);
  std::vector<RowsUpdate> moves;
  for (std::uint32_t i = 0; i < 300; i += 5)
    moves.push_back({handles[i], {{{1, 0, 0, i + 0.5f}, {0, 1, 0, 1}, {0, 0, 1, 0}}}});
  instances.update(moves);
  instances.remove(std::vector{handles[10], handles[11]});
  const std::vector<Rows> motions = instances.motions();
  EXPECT_EQ(instances.upload_motions(stores), CHANGED_ANY);
  const DrawList list = DrawList::refresh(instances.records(), geometry, materials.mirror());
  ASSERT_TRUE(list.upload(stores, 0, 0));
  // One opaque batch for the world, one for the characters.
  EXPECT_EQ(list.first_character_batch(), 1u);
  EXPECT_EQ(list.batches().size(), 2u);
  EXPECT_EQ(read<GpuInstance>(stores, StoreKind::Instances, 0, instances.count()),
            instances.records());
  EXPECT_EQ(read<Rows>(stores, StoreKind::InstanceMotions, 0, motions.size()), motions);
  EXPECT_EQ(read<Candidate>(stores, StoreKind::CullCandidates, 0, list.candidates().size()),
            list.candidates());
  EXPECT_EQ(read<DrawKey>(stores, StoreKind::DrawKeys, 0, list.keys().size()), list.keys());
}

}  // namespace
