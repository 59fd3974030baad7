// Generated boxes are made while scenes load, 256 at a time in the stress scene:
// - box_round_trip: box_mesh + round_trip_mesh + MeshAsset::parse of one box, beside
//   box_encode_only (mesh::encode of the same MeshData); at most 2.5x as long.
// - box_round_trip_256: 256 boxes the same way; budget 5 ms.
// - box_round_trip_beside_encode: the two alternated in one loop, so that a change in the
//   machine's load falls on both sides of the ratio.
#include <chrono>
#include <stdexcept>

#include <benchmark/benchmark.h>

#include "render/stress/box.hpp"

namespace {

using qm_render::stress::box_mesh;
using qm_render::stress::round_trip_mesh;

void one_box() {
  auto container = round_trip_mesh(box_mesh({0.5f, 1.0f, 2.0f}));
  auto mesh = qm_assets::MeshAsset::parse(container);
  if (!mesh) throw std::runtime_error(mesh.error().to_string());
  benchmark::DoNotOptimize(mesh->header.vertex_count);
}

void box_round_trip(benchmark::State& state) {
  for (auto _ : state) one_box();
}
BENCHMARK(box_round_trip)->Unit(benchmark::kMicrosecond);

void box_encode_only(benchmark::State& state) {
  const qm_assets::MeshData mesh = box_mesh({0.5f, 1.0f, 2.0f});
  for (auto _ : state) {
    auto bytes = qm_assets::mesh::encode(mesh);
    if (!bytes) throw std::runtime_error(bytes.error().to_string());
    benchmark::DoNotOptimize(bytes->data());
  }
}
BENCHMARK(box_encode_only)->Unit(benchmark::kMicrosecond);

void box_round_trip_256(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < 256; ++i) one_box();
  }
}
BENCHMARK(box_round_trip_256)->Unit(benchmark::kMillisecond);

void box_round_trip_beside_encode(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  constexpr int kBatch = 64;
  const qm_assets::MeshData mesh = box_mesh({0.5f, 1.0f, 2.0f});
  Clock::duration round_trip{}, encode{};
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) one_box();
    const auto middle = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      auto bytes = qm_assets::mesh::encode(mesh);
      if (!bytes) throw std::runtime_error(bytes.error().to_string());
      benchmark::DoNotOptimize(bytes->data());
    }
    round_trip += middle - start;
    encode += Clock::now() - middle;
  }
  const double boxes = static_cast<double>(state.iterations()) * kBatch;
  state.counters["round_trip_ns"] =
      std::chrono::duration<double, std::nano>(round_trip).count() / boxes;
  state.counters["encode_ns"] = std::chrono::duration<double, std::nano>(encode).count() / boxes;
  state.counters["ratio"] =
      std::chrono::duration<double>(round_trip) / std::chrono::duration<double>(encode);
}
BENCHMARK(box_round_trip_beside_encode)->Unit(benchmark::kMicrosecond);

}  // namespace
