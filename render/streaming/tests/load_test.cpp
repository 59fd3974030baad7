// The region load job over cooked folders in memory, and once through real files.
#include "render/streaming/load.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "assets/mesh.hpp"
#include "assets/texture.hpp"
#include "render/streaming/region.hpp"
#include "render/streaming/tests/load_fixture.hpp"
#include "tools/cooked/grid.hpp"

namespace qm_render::streaming {
namespace {

using qm_assets::InstanceRecord;
using qm_assets::kNoIndex;
using qm_assets::kNoString;
using testing::MemoryCooked;
using testing::request_for;

std::vector<std::string> names_of(const std::vector<LoadedAsset>& entries) {
  std::vector<std::string> names;
  for (const LoadedAsset& e : entries) names.push_back(e.name);
  return names;
}

// The error text of an entry; empty when it loaded.
std::string error_of(const LoadedAsset& entry) {
  return entry.content ? std::string() : entry.content.error();
}

std::string failure_of(const RegionLoad& load) {
  return load.body ? std::string("(loaded)") : load.body.error().to_string();
}

const RegionSource kCoast{.name = "coast"};
const RegionSource kIsle{.name = "isle"};

// A chunk placing one box piece; the strings name textures and models for the cases below.
qm_cooked::ChunkSpec small_chunk() {
  qm_cooked::ChunkSpec chunk;
  chunk.strings = {"texture:a", "mesh:x", "mesh:a", "texture:b"};
  chunk.pieces.push_back(qm_cooked::mesh_file(qm_cooked::box_mesh()));
  InstanceRecord on_piece;
  on_piece.piece = 0;
  chunk.instances = {on_piece};
  return chunk;
}

InstanceRecord by_name(std::uint32_t name) {
  InstanceRecord record;
  record.piece = kNoIndex;
  record.name = name;
  return record;
}

TEST(RegionLoadJob, KeysOfGridAndWholeSpaces) {
  const MemoryCooked nothing;
  const ContainerCache cache;
  EXPECT_EQ(failure_of(region_load_job(kCoast, cache, request_for(3, 12), nothing.opener())),
            "region:coast-0312 isn't cooked");
  const RegionSource whole{.whole = true, .name = "space:coast"};
  EXPECT_EQ(failure_of(region_load_job(whole, cache, request_for(3, 12), nothing.opener())),
            "space:coast isn't cooked");

  qm_cooked::GridSpec spec;
  spec.whole_asset = "space:isle";
  const MemoryCooked cooked(qm_cooked::grid_cooked_folder(spec));
  const RegionSource isle_whole{.whole = true, .name = "space:isle"};
  const RegionLoad load = region_load_job(isle_whole, cache, request_for(0, 0), cooked.opener());
  ASSERT_TRUE(load.body) << failure_of(load);
  EXPECT_EQ(load.body->key, "space:isle");
  EXPECT_EQ(load.body->ground.width, 64u);
}

TEST(RegionLoadJob, LoadsAGridRegionWithEverythingItNeeds) {
  const qm_cooked::GridSpec spec;
  const MemoryCooked cooked(qm_cooked::grid_cooked_folder(spec));
  const ContainerCache cache;
  RegionLoad load = region_load_job(kIsle, cache, request_for(1, 2), cooked.opener());
  ASSERT_TRUE(load.body) << failure_of(load);
  const RegionLoadBody& body = *load.body;
  EXPECT_EQ(body.key, "region:isle-0102");
  EXPECT_EQ(body.container.bytes().size(), cooked.files.at("region:isle-0102").size());
  EXPECT_EQ(body.pieces.size(), 4u);
  for (const auto& piece : body.pieces) EXPECT_TRUE(qm_assets::MeshAsset::parse(piece));

  // The model is read because the chunk names it; its metal joins the terrain's and the
  // pieces' textures, each once, in name order.
  const qm_cooked::GridNames names = qm_cooked::grid_names(spec);
  EXPECT_EQ(names_of(body.models), std::vector<std::string>{names.model});
  EXPECT_EQ(names_of(body.textures),
            (std::vector<std::string>{names.grass, names.metal, names.rock}));
  for (const auto& entry : body.models) EXPECT_EQ(error_of(entry), "");
  for (const auto& entry : body.textures) {
    ASSERT_EQ(error_of(entry), "");
    EXPECT_TRUE(qm_assets::TextureAsset::parse(*entry.content));
  }

  // The ground is the ramp under the region's own 16 x 16 units.
  ASSERT_EQ(body.ground.width, 16u);
  ASSERT_EQ(body.ground.heights.size(), 256u);
  for (const auto& [x, z] : {std::pair{0, 0}, {15, 0}, {3, 9}, {15, 15}}) {
    EXPECT_FLOAT_EQ(body.ground.heights[z * 16 + x], qm_cooked::grid_height(spec, 16 + x, 32 + z));
  }
  EXPECT_EQ(body.sounds.tiles.size(), 256u);
  EXPECT_EQ(body.sounds.width, 16u);
  EXPECT_EQ(body.sounds.emitters.size(), 1u);
  EXPECT_EQ(body.sounds.surfaces.size(), 10u);

  EXPECT_EQ(*load.request.space, "isle");
  EXPECT_EQ(load.request.cell(), (RegionCell{1, 2}));
  EXPECT_EQ(load.request.generation, 7u);

  // Each piece's mesh as read, viewing that piece's own bytes, also once the body has moved.
  const RegionLoadBody moved = RegionLoadBody(std::move(*load.body));
  ASSERT_EQ(moved.piece_meshes.size(), moved.pieces.size());
  for (std::size_t i = 0; i < moved.pieces.size(); ++i) {
    const std::span<const std::byte> piece = moved.pieces[i].bytes();
    const qm_assets::MeshAsset& mesh = moved.piece_meshes[i];
    const auto again = qm_assets::MeshAsset::parse(moved.pieces[i]);
    ASSERT_TRUE(again);
    EXPECT_EQ(mesh.positions.bytes().data(), again->positions.bytes().data()) << i;
    EXPECT_EQ(mesh.indices.bytes().data(), again->indices.bytes().data()) << i;
    EXPECT_EQ(mesh.materials.bytes().data(), again->materials.bytes().data()) << i;
    EXPECT_EQ(mesh.header.vertex_count, again->header.vertex_count) << i;
    EXPECT_GE(mesh.indices.bytes().data(), piece.data()) << i;
    EXPECT_LE(mesh.indices.bytes().data() + mesh.indices.bytes().size(),
              piece.data() + piece.size())
        << i;
  }
}

TEST(RegionLoadJob, NamesTheRenderThreadHoldsAreLeftOut) {
  const qm_cooked::GridSpec spec;
  const qm_cooked::GridNames names = qm_cooked::grid_names(spec);
  const MemoryCooked cooked(qm_cooked::grid_cooked_folder(spec));
  ContainerCache cache;
  cache.insert(names.model);
  cache.insert(names.rock);
  const RegionLoad load = region_load_job(kIsle, cache, request_for(0, 0), cooked.opener());
  ASSERT_TRUE(load.body) << failure_of(load);
  EXPECT_TRUE(load.body->models.empty());
  // The metal came only through the model, which is not read.
  EXPECT_EQ(names_of(load.body->textures), std::vector<std::string>{names.grass});

  cache.remove(names.model);
  EXPECT_FALSE(cache.contains(names.model));
  const RegionLoad again = region_load_job(kIsle, cache, request_for(0, 0), cooked.opener());
  EXPECT_EQ(names_of(again.body->models), std::vector<std::string>{names.model});
  EXPECT_EQ(names_of(again.body->textures), (std::vector<std::string>{names.grass, names.metal}));
}

TEST(RegionLoadJob, ATextureOfATerrainSlotAndTwoMaterialsIsListedOnce) {
  qm_cooked::ChunkSpec chunk = small_chunk();
  chunk.terrain_slots[0].texture = 0;
  chunk.terrain_slots[3].texture = 0;
  chunk.pieces = {
      qm_cooked::mesh_file(qm_cooked::box_mesh({.submeshes = 2, .texture = "texture:a"}))};
  MemoryCooked cooked;
  cooked.files["region:coast-0312"] = qm_cooked::region_file(std::nullopt, chunk);
  cooked.files["texture:a"] = qm_cooked::texture_file({});
  const ContainerCache cache;
  const RegionLoad load = region_load_job(kCoast, cache, request_for(3, 12), cooked.opener());
  ASSERT_TRUE(load.body) << failure_of(load);
  ASSERT_EQ(names_of(load.body->textures), std::vector<std::string>{"texture:a"});
  EXPECT_EQ(error_of(load.body->textures[0]), "");
}

TEST(RegionLoadJob, TenInstancesOfOneModelGiveOneEntry) {
  qm_cooked::ChunkSpec chunk = small_chunk();
  for (int i = 0; i < 10; ++i) chunk.instances.push_back(by_name(1));  // mesh:x
  chunk.instances.push_back(by_name(2));                               // mesh:a
  chunk.instances.push_back(by_name(kNoString));                       // names nothing
  MemoryCooked cooked;
  cooked.files["region:coast-0312"] = qm_cooked::region_file(std::nullopt, chunk);
  cooked.files["mesh:x"] = qm_cooked::mesh_file(qm_cooked::box_mesh({.texture = "texture:b"}));
  cooked.files["mesh:a"] = qm_cooked::mesh_file(qm_cooked::box_mesh());
  cooked.files["texture:b"] = qm_cooked::texture_file({});
  const ContainerCache cache;
  const RegionLoad load = region_load_job(kCoast, cache, request_for(3, 12), cooked.opener());
  ASSERT_TRUE(load.body) << failure_of(load);
  EXPECT_EQ(names_of(load.body->models), (std::vector<std::string>{"mesh:a", "mesh:x"}));
  EXPECT_EQ(names_of(load.body->textures), std::vector<std::string>{"texture:b"});
}

TEST(RegionLoadJob, ABrokenPieceFailsTheWholeJobWithItsName) {
  qm_cooked::ChunkSpec chunk = small_chunk();
  for (int i = 0; i < 3; ++i) chunk.pieces.push_back(qm_cooked::mesh_file(qm_cooked::box_mesh()));
  chunk.pieces.push_back(qm_cooked::texture_file({}));  // piece 4 holds no mesh
  chunk.instances.push_back(by_name(1));
  MemoryCooked cooked;
  cooked.files["region:coast-0312"] = qm_cooked::region_file(std::nullopt, chunk);
  cooked.files["mesh:x"] = qm_cooked::mesh_file(qm_cooked::box_mesh());
  const ContainerCache cache;
  const RegionLoad load = region_load_job(kCoast, cache, request_for(3, 12), cooked.opener());
  EXPECT_EQ(failure_of(load), "region:coast-0312 piece 4: a texture file, not a mesh");
  EXPECT_EQ(load.request.cell(), (RegionCell{3, 12}));
}

TEST(RegionLoadJob, FailuresOfTheRegionItself) {
  const ContainerCache cache;
  qm_cooked::ChunkSpec chunk = small_chunk();
  qm_assets::ContainerParts bad_region = qm_cooked::region_parts(qm_cooked::sample_region(), chunk);
  qm_cooked::set_section(bad_region, "HGHT", qm_cooked::Bytes(12));
  qm_assets::ContainerParts no_chunk = qm_cooked::region_parts(qm_cooked::sample_region(), chunk);
  qm_cooked::set_section(no_chunk, "CHNK", std::nullopt);
  const struct {
    qm_cooked::Bytes bytes;
    const char* failure;
  } cases[] = {
      {qm_cooked::Bytes(64, std::byte{7}), "region:coast-0312: "},
      {qm_cooked::encode(bad_region),
       "region:coast-0312: the region's arrays don't match its size"},
      {qm_cooked::encode(no_chunk), "region:coast-0312: no CHNK section"},
      {qm_cooked::mesh_file(qm_cooked::box_mesh()), "region:coast-0312: a mesh file, not a region"},
  };
  for (const auto& c : cases) {
    MemoryCooked cooked;
    cooked.files["region:coast-0312"] = c.bytes;
    const std::string failure =
        failure_of(region_load_job(kCoast, cache, request_for(3, 12), cooked.opener()));
    EXPECT_EQ(failure.rfind(c.failure, 0), 0u) << failure;
  }
}

TEST(RegionLoadJob, ModelsAndTexturesThatDoNotReadAreEntries) {
  qm_cooked::ChunkSpec chunk = small_chunk();
  chunk.strings = {"texture:gone", "mesh:gone", "mesh:texture", "texture:mesh", "mesh:junk"};
  chunk.terrain_slots[0].texture = 0;
  chunk.terrain_slots[1].texture = 3;
  chunk.instances.push_back(by_name(1));
  chunk.instances.push_back(by_name(2));
  chunk.instances.push_back(by_name(4));
  MemoryCooked cooked;
  cooked.files["region:coast-0312"] = qm_cooked::region_file(std::nullopt, chunk);
  cooked.files["mesh:texture"] = qm_cooked::texture_file({});
  cooked.files["texture:mesh"] = qm_cooked::mesh_file(qm_cooked::box_mesh());
  cooked.files["mesh:junk"] = qm_cooked::Bytes(100, std::byte{1});
  const ContainerCache cache;
  const RegionLoad load = region_load_job(kCoast, cache, request_for(3, 12), cooked.opener());
  ASSERT_TRUE(load.body) << failure_of(load);
  ASSERT_EQ(names_of(load.body->models),
            (std::vector<std::string>{"mesh:gone", "mesh:junk", "mesh:texture"}));
  EXPECT_EQ(error_of(load.body->models[0]), "mesh:gone isn't cooked");
  EXPECT_EQ(error_of(load.body->models[1]).rfind("mesh:junk: ", 0), 0u);
  EXPECT_EQ(error_of(load.body->models[2]), "mesh:texture: a texture file, not a mesh");
  ASSERT_EQ(names_of(load.body->textures),
            (std::vector<std::string>{"texture:gone", "texture:mesh"}));
  EXPECT_EQ(error_of(load.body->textures[0]), "texture:gone isn't cooked");
  EXPECT_EQ(error_of(load.body->textures[1]), "texture:mesh: a mesh file, not a texture");
}

TEST(RegionLoadJob, ARegionWithoutGroundStandsAtItsCountedPieces) {
  qm_cooked::ChunkSpec chunk = small_chunk();
  chunk.instances.clear();
  InstanceRecord low, high, left_out;
  low.piece = high.piece = left_out.piece = 0;  // a unit box: half a unit up and down
  low.transform[7] = 1.0f;
  high.transform[7] = 3.0f;
  left_out.transform[7] = 100.0f;
  left_out.excluded = 1;
  chunk.instances = {low, high, left_out, by_name(1)};
  MemoryCooked cooked;
  cooked.files["region:coast-0312"] = qm_cooked::region_file(std::nullopt, chunk);
  const ContainerCache cache;
  const RegionLoad load = region_load_job(kCoast, cache, request_for(3, 12), cooked.opener());
  ASSERT_TRUE(load.body) << failure_of(load);
  EXPECT_TRUE(load.body->ground.heights.empty());
  EXPECT_EQ(load.body->ground.width, 0u);
  EXPECT_FLOAT_EQ(load.body->ground.flat, (0.5f + 3.5f) / 2);
}

std::filesystem::path scratch(const std::string& name) {
  const auto dir = std::filesystem::temp_directory_path() /
                   (name + "_" + std::to_string(::getpid()) + "_" +
                    std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::remove_all(dir);
  return dir;
}

// Real files through the manifest, while another thread keeps replacing the manifest (with and
// without the model) under its write lock: every job reads a whole manifest.
TEST(RegionLoadJob, ReadsRealFilesWhileTheManifestIsReplaced) {
  const auto dir = scratch("qm_region_load_job");
  const qm_cooked::GridSpec spec;
  const qm_cooked::GridNames names = qm_cooked::grid_names(spec);
  qm_cooked::write_cooked_folder(dir, qm_cooked::grid_cooked_folder(spec));
  auto manifest = qm_assets::Manifest::load(dir);
  ASSERT_TRUE(manifest) << manifest.error().to_string();
  qm_assets::Manifest without_model = *manifest;
  without_model.assets.erase(names.model);
  auto shared = std::make_shared<CookedShared>(dir, *manifest);
  const RegionSource source{.name = "isle", .cooked = shared};
  const ContainerCache cache;

  std::atomic<bool> done = false;
  std::thread recooks([&] {
    for (int i = 0; !done.load(); ++i) shared->replace_manifest(i % 2 ? *manifest : without_model);
  });
  int with_model = 0, without = 0;
  for (std::uint32_t i = 0; i < 64; ++i) {
    const RegionLoad load = region_load_job(source, cache, request_for(i % 4, i / 4 % 4));
    ASSERT_TRUE(load.body) << failure_of(load);
    EXPECT_EQ(load.body->key, qm_cooked::grid_region_name(spec, i % 4, i / 4 % 4));
    ASSERT_EQ(load.body->models.size(), 1u);
    if (load.body->models[0].content) {
      ++with_model;
    } else {
      EXPECT_EQ(load.body->models[0].content.error(), names.model + " isn't cooked");
      ++without;
    }
  }
  done = true;
  recooks.join();
  EXPECT_EQ(with_model + without, 64);

  // A file the manifest names but that is gone is the reader's error after the name.
  shared->replace_manifest(*manifest);
  std::filesystem::remove(*manifest->path_of(dir, "region:isle-0303"));
  const std::string failure = failure_of(region_load_job(source, cache, request_for(3, 3)));
  EXPECT_EQ(failure.rfind("region:isle-0303: ", 0), 0u) << failure;
  std::filesystem::remove_all(dir);
}

// Cooked files come from outside: a region or model file that is a FIFO, far longer than its
// manifest entry records, named outside the folder or gone fails its load with a line that says
// so, and nothing waits or runs out of memory.
TEST(RegionLoadJob, FilesThatAreNotWhatTheManifestSaysFailByName) {
  const auto dir = scratch("qm_region_load_outside");
  const qm_cooked::GridSpec spec{.columns = 2, .rows = 2};
  const qm_cooked::GridNames names = qm_cooked::grid_names(spec);
  qm_cooked::CookedFolder folder = qm_cooked::grid_cooked_folder(spec);
  for (qm_cooked::CookedAsset& asset : folder.assets) {
    if (asset.name == "region:isle-0101") asset.file = "../isle-0101.qmc";
  }
  qm_cooked::write_cooked_folder(dir / "cooked", folder);
  const auto cooked = dir / "cooked";
  auto manifest = qm_assets::Manifest::load(cooked);
  ASSERT_TRUE(manifest) << manifest.error().to_string();
  const auto file_of = [&](const std::string& name) { return *manifest->path_of(cooked, name); };
  const std::uint64_t region_size = manifest->assets.at("region:isle-0100").size;

  // 0000 a FIFO without a writer; 0100 a sparse 64 GiB file.
  std::filesystem::remove(file_of("region:isle-0000"));
  ASSERT_EQ(::mkfifo(file_of("region:isle-0000").c_str(), 0600), 0);
  std::filesystem::resize_file(file_of("region:isle-0100"), std::uint64_t{64} << 30);

  const RegionSource source{.name = "isle",
                            .cooked = std::make_shared<CookedShared>(cooked, *manifest)};
  const ContainerCache cache;
  struct Case {
    std::uint32_t x, y;
    std::string failure;
  };
  const Case cases[] = {
      {0, 0,
       "region:isle-0000: " + file_of("region:isle-0000").string() +
           " is a FIFO, not a regular file"},
      {1, 0,
       fmt::format("region:isle-0100: {} holds 68719476736 bytes, not the {} its manifest "
                   "entry records",
                   file_of("region:isle-0100").string(), region_size)},
      {1, 1, "region:isle-0101: its manifest entry leaves the cooked folder"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of(region_load_job(source, cache, request_for(c.x, c.y))), c.failure);
  }

  // A model in the same state is an entry with its error; the region still loads.
  std::filesystem::remove(file_of(names.model));
  ASSERT_EQ(::mkfifo(file_of(names.model).c_str(), 0600), 0);
  const RegionLoad load = region_load_job(source, cache, request_for(0, 1));
  ASSERT_TRUE(load.body) << failure_of(load);
  ASSERT_EQ(load.body->models.size(), 1u);
  EXPECT_EQ(error_of(load.body->models[0]),
            names.model + ": " + file_of(names.model).string() + " is a FIFO, not a regular file");

  // A file that is gone: the system's text, with the region and the file it names.
  std::filesystem::remove(file_of("region:isle-0001"));
  EXPECT_EQ(
      failure_of(region_load_job(source, cache, request_for(0, 1))),
      "region:isle-0001: " + file_of("region:isle-0001").string() + ": No such file or directory");
  std::filesystem::remove_all(dir);
}

// An arrived load moves whole into an installing slot; only a Ready slot shows its region.
TEST(RegionLoadJob, AnArrivedLoadMovesIntoAnInstallingSlot) {
  const MemoryCooked cooked(qm_cooked::grid_cooked_folder());
  const ContainerCache cache;
  RegionLoad load = region_load_job(kIsle, cache, request_for(0, 1), cooked.opener());
  ASSERT_TRUE(load.body) << failure_of(load);
  const std::byte* bytes = load.body->container.bytes().data();
  RegionSlot installing{RegionSlot::Installing{
      std::make_unique<RegionInstall>(RegionInstall{.load = std::move(*load.body)})}};
  EXPECT_EQ(installing.ready(), nullptr);
  const auto& install = *std::get<RegionSlot::Installing>(installing.state).install;
  EXPECT_EQ(install.load.container.bytes().data(), bytes);  // moved, not copied
  EXPECT_EQ(install.step, 0u);
  EXPECT_TRUE(qm_assets::ChunkAsset::parse(install.load.container));

  RegionSlot ready{RegionSlot::Ready{Region{.samples_per_side = 16}}};
  ASSERT_NE(ready.ready(), nullptr);
  EXPECT_EQ(ready.ready()->samples_per_side, 16u);
  EXPECT_EQ((RegionSlot{RegionSlot::Failed{"region:isle-0001"}}).ready(), nullptr);
}

}  // namespace
}  // namespace qm_render::streaming
