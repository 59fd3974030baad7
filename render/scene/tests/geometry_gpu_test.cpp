#include "render/scene/geometry.hpp"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "render/scene/stores.hpp"
#include "render/scene/tables.hpp"
#include "render/scene/tests/parsed_mesh.hpp"
#include "render/scene/texture_table.hpp"
#include "render/tests/render_gpu.hpp"
#include "tools/cooked/fixtures.hpp"

namespace {

using namespace qm_render;
using namespace qm_render::scene;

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
  EXPECT_EQ(indices[35], 23u);
  using Xyz = std::array<float, 3>;
  EXPECT_EQ(read<Xyz>(stores, StoreKind::Positions, 256, 1)[0], lamp->positions[0].xyz);
  EXPECT_EQ(read<std::uint32_t>(stores, StoreKind::Normals, 256 + 23, 1)[0],
            lamp->normals[23].packed);
  EXPECT_EQ(geometry.triangles(), 24u);
}

}  // namespace
