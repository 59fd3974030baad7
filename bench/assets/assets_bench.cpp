// Reading cooked files should cost little more than touching their bytes once: parsing and
// checking a large mesh and a large region container, each beside a plain copy of the same
// bytes in the same run. Compare the bytes_per_second of a parse with its copy.
#include <cstring>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>

#include "assets/chunk.hpp"
#include "assets/container.hpp"
#include "assets/mesh.hpp"
#include "tools/cooked/fixtures.hpp"

namespace {

using namespace qm_assets;

// A 512 x 512 quad grid: 263k vertices with UVs and tangents, 1.5M 32-bit indices (about 13 MB).
const qm_cooked::Bytes& large_mesh() {
  static const qm_cooked::Bytes bytes = qm_cooked::mesh_file(qm_cooked::grid_mesh(512, true));
  return bytes;
}

// A 256-cell region with a 256 x 256 tile chunk, 50 000 instances of 32 pieces (about 12 MB).
const qm_cooked::Bytes& large_region() {
  static const qm_cooked::Bytes bytes = qm_cooked::region_file(
      qm_cooked::sample_region(256, 2), qm_cooked::large_chunk(256, 32, 48, 50000));
  return bytes;
}

void check(bool ok) {
  if (!ok) throw std::runtime_error("a benchmark fixture failed to parse");
}

void copy_bytes(benchmark::State& state, const qm_cooked::Bytes& bytes) {
  std::vector<std::byte> target(bytes.size());
  for (auto _ : state) {
    std::memcpy(target.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["file_MB"] = static_cast<double>(bytes.size()) / 1e6;
}

// The container takes ownership of its aligned buffer, so each round gets a fresh copy made
// outside the timed part.
template <class Body>
void parse_bytes(benchmark::State& state, const qm_cooked::Bytes& bytes, Body body) {
  for (auto _ : state) {
    state.PauseTiming();
    AlignedBytes buffer = AlignedBytes::copy_from(bytes);
    state.ResumeTiming();
    auto container = CookedContainer::parse(std::move(buffer));
    check(container.has_value());
    body(*container);
    state.PauseTiming();
    container = std::unexpected(AssetError::message("released"));  // free outside the timed part
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_MeshCopy(benchmark::State& state) { copy_bytes(state, large_mesh()); }
void BM_MeshParse(benchmark::State& state) {
  parse_bytes(state, large_mesh(), [](const CookedContainer& c) {
    auto mesh = MeshAsset::parse(c);
    check(mesh.has_value());
    benchmark::DoNotOptimize(mesh->indices.size());
  });
}

void BM_RegionCopy(benchmark::State& state) { copy_bytes(state, large_region()); }
void BM_RegionParse(benchmark::State& state) {
  parse_bytes(state, large_region(), [](const CookedContainer& c) {
    auto region = RegionAsset::parse(c);
    auto chunk = ChunkAsset::parse(c);
    check(region.has_value() && chunk.has_value());
    benchmark::DoNotOptimize(chunk->instances.size());
  });
}
// The same with every piece copied out to its own aligned buffer and read as a mesh, as a
// region's upload does.
void BM_RegionParseWithPieces(benchmark::State& state) {
  parse_bytes(state, large_region(), [](const CookedContainer& c) {
    auto region = RegionAsset::parse(c);
    auto chunk = ChunkAsset::parse(c);
    check(region.has_value() && chunk.has_value());
    for (std::uint32_t i = 0; i < chunk->pieces.size(); ++i) {
      auto piece = chunk->piece(i);
      check(piece.has_value() && MeshAsset::parse(*piece).has_value());
    }
  });
}

BENCHMARK(BM_MeshCopy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MeshParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RegionCopy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RegionParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RegionParseWithPieces)->Unit(benchmark::kMicrosecond);

}  // namespace
