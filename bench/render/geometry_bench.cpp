// Meshes and textures are uploaded while scenes and regions load:
// - Geometry_insert_grid: Geometry::insert of a 1,000,000-vertex grid with u16 indices
//   (allocation, widening the indices, the writes) into the scene's stores, beside queue writes
//   of the same bytes into stores already large enough; both wait for the device. The mesh is
//   removed after each insert, so the stores are grown once, in the untimed first round.
//   Ratio at most 2.5.
// - Geometry_insert_grid_fresh: the same insert into new stores each time, so that it also
//   creates and grows every store (the GPU layer clears each new buffer); for comparison.
// - TextureTable_group: 256 BC7 textures of 256 x 256 with full mips into one texture group
//   (its growth copies included), beside writes of the same levels into a texture that has
//   all 256 layers from the start. Ratio at most 1.5.
// Each case alternates subject and baseline in one loop, after one untimed round that pays for
// fresh pages.
#include <malloc.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/render/bench_device.hpp"
#include "bench/render/cpu_bench.hpp"
#include "render/scene/geometry.hpp"
#include "render/scene/geometry_plan.hpp"
#include "render/scene/stores.hpp"
#include "render/scene/texture_table.hpp"
#include "tools/cooked/fixtures.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace qm_render::scene;

using qm_render::bench::finish;

// Large freed blocks stay with the process, as the GPU layer's memory blocks do: the first
// touch of a fresh page costs microseconds on a loaded virtual machine.
void keep_freed_memory() {
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

using qm_render::bench::ms;

void Geometry_insert_grid(benchmark::State& state) {
  keep_freed_memory();
  qm_gpu::Device& device = qm_render::bench::device();
  qm_gpu::Queue queue = device.queue();
  const qm_assets::CookedContainer container =
      qm_cooked::parse(qm_cooked::mesh_file(qm_cooked::grid_mesh(999, false)));
  const auto mesh = qm_assets::MeshAsset::parse(container);
  if (!mesh) throw std::runtime_error(mesh.error().to_string());
  const std::vector<std::uint32_t> widened = widen_indices(mesh->indices);
  const std::span<const std::byte> index_bytes = std::as_bytes(std::span(widened));
  // The baseline's stores, large enough for everything before it starts.
  Stores sized(device, queue);
  for (const auto& [kind, bytes] : {std::pair{StoreKind::Positions, mesh->positions.bytes().size()},
                                    std::pair{StoreKind::Normals, mesh->normals.bytes().size()},
                                    std::pair{StoreKind::Uvs, mesh->uvs->bytes().size()},
                                    std::pair{StoreKind::Indices, index_bytes.size()},
                                    std::pair{StoreKind::DrawRanges, std::size_t{64}},
                                    std::pair{StoreKind::Meshes, std::size_t{80}}}) {
    if (!sized.ensure(kind, bytes)) throw std::runtime_error("the baseline's stores");
  }
  Stores stores(device, queue);
  Geometry geometry(false);
  const auto insert = [&](Stores& into, Geometry& g) {
    const auto id = g.insert(*mesh, 0, into);
    if (!id) throw std::runtime_error(id.error().to_string());
    into.flush();
    finish(device);
    return *id;
  };
  const auto write = [&] {
    sized.write(StoreKind::Positions, 0, mesh->positions.bytes());
    sized.write(StoreKind::Normals, 0, mesh->normals.bytes());
    sized.write(StoreKind::Uvs, 0, mesh->uvs->bytes());
    sized.write(StoreKind::Indices, 0, index_bytes);
    sized.flush();
    finish(device);
  };
  const bool fresh = state.range(0) != 0;
  geometry.remove(insert(stores, geometry));
  write();
  Clock::duration subject{}, baseline{};
  for (auto _ : state) {
    const auto start = Clock::now();
    if (fresh) {
      Stores new_stores(device, queue);
      Geometry new_geometry(false);
      insert(new_stores, new_geometry);
    } else {
      geometry.remove(insert(stores, geometry));
    }
    const auto middle = Clock::now();
    write();
    subject += middle - start;
    baseline += Clock::now() - middle;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["insert_ms"] = ms(subject) / n;
  state.counters["writes_ms"] = ms(baseline) / n;
  state.counters["ratio"] = std::chrono::duration<double>(subject) / baseline;
}
BENCHMARK(Geometry_insert_grid)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(Geometry_insert_grid)
    ->Name("Geometry_insert_grid_fresh")
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

void TextureTable_group(benchmark::State& state) {
  keep_freed_memory();
  qm_gpu::Device& device = qm_render::bench::device();
  qm_gpu::Queue queue = device.queue();
  constexpr std::uint32_t kTextures = 256, kSide = 256, kLevels = 9;
  const qm_assets::CookedContainer container = qm_cooked::parse(qm_cooked::texture_file(
      {.format = 1, .role = 1, .width = kSide, .height = kSide, .levels = kLevels}));
  const auto asset = qm_assets::TextureAsset::parse(container);
  if (!asset) throw std::runtime_error(asset.error().to_string());
  std::vector<std::string> names;
  for (std::uint32_t i = 0; i < kTextures; ++i) names.push_back("texture:" + std::to_string(i));

  const auto fill_group = [&] {
    TextureTable table(device, queue, qm_render::TextureTableMode::ArrayTextures);
    for (const std::string& name : names) {
      const auto index = table.insert(name, *asset);
      if (!index) throw std::runtime_error(index.error().to_string());
    }
    finish(device);
  };
  const auto write_all = [&] {
    qm_gpu::Texture texture = device.create_texture(
        {.label = "bench group",
         .size = {kSide, kSide, kTextures},
         .mip_level_count = kLevels,
         .format = qm_gpu::TextureFormat::Bc7RgbaUnormSrgb,
         .usage = qm_gpu::TextureUsage::CopySrc | qm_gpu::TextureUsage::CopyDst |
                  qm_gpu::TextureUsage::TextureBinding});
    for (std::uint32_t layer = 0; layer < kTextures; ++layer)
      TextureTable::write_levels(queue, texture, *asset, layer);
    finish(device);
  };
  fill_group();
  write_all();
  Clock::duration subject{}, baseline{};
  for (auto _ : state) {
    const auto start = Clock::now();
    fill_group();
    const auto middle = Clock::now();
    write_all();
    subject += middle - start;
    baseline += Clock::now() - middle;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["group_ms"] = ms(subject) / n;
  state.counters["writes_ms"] = ms(baseline) / n;
  state.counters["ratio"] = std::chrono::duration<double>(subject) / baseline;
}
BENCHMARK(TextureTable_group)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
