// The strict JSON layer's cost on a large cooked-data manifest, beside nlohmann-json's own
// tree parse of the same text in the same run (the layer's parse adds positions, repeated
// keys and integer-or-float to that), and the full manifest read on top of it.
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "assets/manifest.hpp"
#include "base/json/json.hpp"

namespace {

// A manifest of `count` assets, laid out as the cooking tool writes it.
const std::string& manifest_text() {
  static const std::string text = [] {
    std::string out = "{\n  \"format\": 3,\n  \"revision\": \"2026-12-14.1\",\n  \"assets\": {\n";
    constexpr int kCount = 20000;
    for (int i = 0; i < kCount; ++i) {
      out += fmt::format(
          "    \"mesh:district-{:05}\": {{\"kind\": \"mesh\", \"file\": "
          "\"meshes/district-{:05}.qmc\", "
          "\"hash\": \"{:016x}{:016x}\", \"size\": {}}}{}\n",
          i, i, 0x9e3779b97f4a7c15ull * static_cast<unsigned>(i + 1),
          static_cast<unsigned>(i) * 2654435761u, 4096 + i * 37, i + 1 == kCount ? "" : ",");
    }
    out += "  }\n}\n";
    return out;
  }();
  return text;
}

void BM_NlohmannTree(benchmark::State& state) {
  const std::string& text = manifest_text();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannTree)->Unit(benchmark::kMillisecond);

void BM_JsonParse(benchmark::State& state) {
  const std::string& text = manifest_text();
  for (auto _ : state) benchmark::DoNotOptimize(qm::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParse)->Unit(benchmark::kMillisecond);

void BM_ManifestFromJson(benchmark::State& state) {
  const std::string& text = manifest_text();
  for (auto _ : state) benchmark::DoNotOptimize(qm_assets::manifest::from_json(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ManifestFromJson)->Unit(benchmark::kMillisecond);

}  // namespace
