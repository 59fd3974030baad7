// Region, model and texture containers come from the cooked folder. The input is split into a
// region container, one model and one texture container (two little-endian u32 lengths, then
// the three byte runs) and loaded by the region load job from memory: every result must be a
// load or a failure with a text, never a fault, and a load's lists sorted without duplicates.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "assets/chunk.hpp"
#include "assets/container.hpp"
#include "base/bytes.hpp"
#include "render/streaming/load.hpp"

namespace {

using namespace qm_render::streaming;
using qm_assets::AlignedBytes;
using qm_assets::CookedContainer;

std::span<const std::byte> take(std::span<const std::byte>& input, std::uint64_t length) {
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, input.size()));
  const auto part = input.first(n);
  input = input.subspan(n);
  return part;
}

std::expected<CookedContainer, qm_render::MissingCooked> open_part(
    std::string_view name, std::span<const std::byte> bytes) {
  auto parsed = CookedContainer::parse(AlignedBytes::copy_from(bytes));
  if (!parsed) {
    return std::unexpected(qm_render::MissingCooked{
        qm_render::MissingCooked::Failed{std::string(name), parsed.error().to_string()}});
  }
  return std::move(*parsed);
}

template <class List>
void check_sorted(const List& entries) {
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (!(entries[i - 1].name < entries[i].name)) std::abort();
  }
  for (const LoadedAsset& entry : entries) {
    if (!entry.content && entry.content.error().empty()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::byte> input(reinterpret_cast<const std::byte*>(data), size);
  if (input.size() < 8) return 0;
  const std::uint32_t region_length = qm::load_le<std::uint32_t>(input.data());
  const std::uint32_t model_length = qm::load_le<std::uint32_t>(input.data() + 4);
  input = input.subspan(8);
  const auto region = take(input, region_length);
  const auto model = take(input, model_length);
  const auto texture = input;

  const AssetOpener open =
      [&](std::string_view name) -> std::expected<CookedContainer, qm_render::MissingCooked> {
    if (name == "region:isle-0000") return open_part(name, region);
    if (name.starts_with("mesh:")) return open_part(name, model);
    if (name.starts_with("texture:")) return open_part(name, texture);
    return std::unexpected(
        qm_render::MissingCooked{qm_render::MissingCooked::NotCooked{std::string(name)}});
  };
  const RegionSource source{.name = "isle"};
  const ContainerCache cache;
  const RegionLoad load = region_load_job(source, cache, RegionRequest{}, open);
  if (!load.body) {
    if (load.body.error().to_string().empty()) std::abort();
    return 0;
  }
  const RegionLoadBody& body = *load.body;
  if (body.key != "region:isle-0000") std::abort();
  check_sorted(body.models);
  check_sorted(body.textures);
  const auto chunk = qm_assets::ChunkAsset::parse(body.container);
  if (!chunk || chunk->pieces.size() != body.pieces.size()) std::abort();
  if (body.ground.heights.size() != std::size_t{body.ground.width} * body.ground.width)
    std::abort();
  if (body.sounds.tiles.size() != chunk->tile_sounds.size()) std::abort();
  return 0;
}
