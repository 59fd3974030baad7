// The draw list is rebuilt and the instances uploaded when the scene changes:
// - DrawList_refresh: DrawList::refresh over 100,000 instances of 200 meshes (two submeshes,
//   one to four levels, a tenth of them characters), beside a stable sort of the same 200,000
//   candidates by (class, sidedness, mesh, submesh). Ratio at most 4.
// - Instances_upload_motions: Instances::upload_motions with 10,000 instances moved this frame
//   (the moves are made outside the time), beside copying the same motion rows and instance
//   records into the stand-in stores' buffers. Ratio at most 3.
// - Instances_upload_nothing: the same call on a table where nothing changed: no write.
// Each case alternates subject and baseline in one loop.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/render/cpu_bench.hpp"
#include "render/scene/draws.hpp"
#include "render/scene/geometry.hpp"
#include "render/scene/instances.hpp"
#include "tools/cooked/fixtures.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace qm_render;
using namespace qm_render::scene;

// Stores in memory: what the tables write is copied into plain buffers.
class CopyStores final : public StoreSink {
 public:
  std::uint64_t max_bytes(StoreKind) const override { return 1ull << 32; }
  std::expected<void, StoreError> ensure(StoreKind kind, std::uint64_t bytes) override {
    auto& b = buffers_[store_index(kind)];
    if (bytes > b.size()) b.resize(std::max<std::uint64_t>(bytes, 2 * b.size()));
    return {};
  }
  void write(StoreKind kind, std::uint64_t offset, std::span<const std::byte> bytes) override {
    std::memcpy(buffers_[store_index(kind)].data() + offset, bytes.data(), bytes.size());
    ++writes;
  }
  StoreError refuse(StoreKind kind, std::uint64_t bytes) override {
    return store_too_large(kind, bytes, {});
  }
  std::vector<std::byte>& buffer(StoreKind kind) { return buffers_[store_index(kind)]; }
  std::uint64_t writes = 0;

 private:
  std::array<std::vector<std::byte>, STORE_COUNT> buffers_;
};

using qm_render::bench::ms;

// A mesh of two submeshes with `levels` levels of 3 indices each.
qm_assets::MeshData two_submesh_mesh(std::uint32_t levels) {
  qm_assets::MeshData m = qm_cooked::box_mesh({.submeshes = 2});
  m.draw_ranges.clear();
  for (std::uint32_t l = 0; l < levels; ++l)
    for (std::uint32_t s = 0; s < 2; ++s) m.draw_ranges.push_back({0, 3});
  m.levels.assign(levels, 0.0f);
  return m;
}

void DrawList_refresh(benchmark::State& state) {
  std::mt19937 random(3);
  CopyStores stores;
  Geometry geometry(false);
  std::vector<qm_assets::CookedContainer> containers;
  std::vector<std::uint32_t> meshes;
  for (std::uint32_t i = 0; i < 200; ++i) {
    containers.push_back(qm_cooked::parse(qm_cooked::mesh_file(two_submesh_mesh(1 + i % 4))));
    const auto mesh = qm_assets::MeshAsset::parse(containers.back());
    if (!mesh) throw std::runtime_error(mesh.error().to_string());
    const auto id = geometry.insert(*mesh, 0, stores);
    if (!id) throw std::runtime_error(id.error().to_string());
    meshes.push_back(*id);
  }
  // Materials of every class: pairs from material base 0 to 6.
  std::vector<GpuMaterial> materials(8);
  materials[1].flags = MATERIAL_DOUBLE_SIDED;
  materials[2].alpha_mode = 1;
  materials[3].alpha_mode = 2;
  materials[4].flags = MATERIAL_TERRAIN;
  materials[5].flags = MATERIAL_UNLIT;
  materials[6].tint_key = draws::KEY_LEAF;
  std::vector<GpuInstance> instances(100'000);
  for (GpuInstance& r : instances) {
    r.mesh = meshes[random() % meshes.size()];
    r.material_base = random() % 7;
    r.flags = random() % 10 == 0 ? instance_flags::CHARACTER : instance_flags::CASTS_SHADOW;
  }
  // The baseline's candidates with their sort keys, as the list classifies them.
  struct Keyed {
    std::tuple<std::uint8_t, bool, std::uint32_t, std::uint32_t> key;
    Candidate candidate;
  };
  std::vector<Keyed> keyed;
  {
    const DrawList list = DrawList::refresh(instances, geometry, materials);
    for (std::uint32_t b = 0; b < list.batches().size(); ++b) {
      const DrawBatch& batch = list.batches()[b];
      for (std::uint32_t c = batch.first_candidate; c < batch.end_candidate; ++c) {
        const Candidate& cd = list.candidates()[c];
        keyed.push_back({{static_cast<std::uint8_t>(batch.pipeline_class), batch.double_sided != 0,
                          instances[cd.instance].mesh, cd.submesh},
                         cd});
      }
    }
    std::shuffle(keyed.begin(), keyed.end(), random);
  }
  Clock::duration subject{}, baseline{};
  std::size_t candidates = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const DrawList list = DrawList::refresh(instances, geometry, materials);
    benchmark::DoNotOptimize(list.candidates().data());
    const auto middle = Clock::now();
    std::vector<Keyed> sorted = keyed;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
    benchmark::DoNotOptimize(sorted.data());
    subject += middle - start;
    baseline += Clock::now() - middle;
    candidates = list.candidates().size();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["refresh_ms"] = ms(subject) / n;
  state.counters["sort_ms"] = ms(baseline) / n;
  state.counters["candidates"] = static_cast<double>(candidates);
  state.counters["ratio"] = std::chrono::duration<double>(subject) / baseline;
}
BENCHMARK(DrawList_refresh)->Unit(benchmark::kMillisecond);

Rows rows_at(float x) { return {{{1, 0, 0, x}, {0, 1, 0, 0}, {0, 0, 1, 0}}}; }

void Instances_upload_motions(benchmark::State& state) {
  constexpr std::uint32_t kMoved = 10'000;
  CopyStores stores;
  Instances table;
  std::vector<GpuInstance> records(kMoved);
  for (std::uint32_t i = 0; i < kMoved; ++i) records[i].rows = rows_at(static_cast<float>(i));
  const std::vector<std::uint32_t> handles = table.insert(records);
  table.upload_motions(stores);
  std::vector<RowsUpdate> moves(kMoved);
  CopyStores copies;
  (void)copies.ensure(StoreKind::InstanceMotions, kMoved * sizeof(MotionRows));
  (void)copies.ensure(StoreKind::Instances, kMoved * sizeof(GpuInstance));
  Clock::duration subject{}, baseline{};
  float step = 0;
  for (auto _ : state) {
    step += 1;
    for (std::uint32_t i = 0; i < kMoved; ++i) moves[i] = {handles[i], rows_at(step + i)};
    table.set_rows(moves);
    const auto start = Clock::now();
    benchmark::DoNotOptimize(table.upload_motions(stores));
    const auto middle = Clock::now();
    std::memcpy(copies.buffer(StoreKind::InstanceMotions).data(), table.motions().data(),
                kMoved * sizeof(MotionRows));
    std::memcpy(copies.buffer(StoreKind::Instances).data(), table.records().data(),
                kMoved * sizeof(GpuInstance));
    benchmark::ClobberMemory();
    subject += middle - start;
    baseline += Clock::now() - middle;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["upload_us"] = ms(subject) * 1000 / n;
  state.counters["copy_us"] = ms(baseline) * 1000 / n;
  state.counters["ratio"] = std::chrono::duration<double>(subject) / baseline;
}
BENCHMARK(Instances_upload_motions)->Unit(benchmark::kMicrosecond);

void Instances_upload_nothing(benchmark::State& state) {
  CopyStores stores;
  Instances table;
  table.insert(std::vector<GpuInstance>(10'000));
  table.upload_motions(stores);
  stores.writes = 0;
  for (auto _ : state) benchmark::DoNotOptimize(table.upload_motions(stores));
  state.counters["writes"] = static_cast<double>(stores.writes);
}
BENCHMARK(Instances_upload_nothing)->Unit(benchmark::kNanosecond);

}  // namespace
