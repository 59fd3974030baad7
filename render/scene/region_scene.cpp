#include "render/scene/region_scene.hpp"

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "assets/chunk.hpp"
#include "assets/manifest.hpp"
#include "assets/mesh.hpp"
#include "base/log.hpp"
#include "render/scene/cooked_layout.hpp"
#include "render/scene/geometry.hpp"
#include "render/scene/gpu_scene.hpp"
#include "render/scene/instances.hpp"
#include "render/scene/preview_load.hpp"
#include "render/scene/texture_table.hpp"

namespace qm_render::scene {

namespace {

constexpr std::string_view kRegionSceneTarget = "qm_render::region";

CookedError region_asset_error(qm_assets::AssetError error) {
  return CookedError{CookedError::Asset{std::move(error)}};
}

// A region whose terrain set or palettes a store cannot take is refused like a mesh that
// does not fit.
CookedError store_refused(std::string id, const StoreError& error) {
  return CookedError{
      CookedError::Mesh{std::move(id), GeometryError{GeometryError::StoreFull{error.to_string()}}}};
}

// A separately cooked model, loaded once per chunk string index.
struct RegionModel {
  bool loaded = false;
  std::uint32_t mesh = 0;
  std::uint32_t material_base = 0;
};

// Loads the model named by `name`, or gives the text of why it cannot be drawn.
std::expected<geometry::CookedMesh, std::string> load_model(GpuScene& scene,
                                                            const std::filesystem::path& cooked,
                                                            const qm_assets::Manifest& manifest,
                                                            std::string_view name,
                                                            TextureNames& textures) {
  auto opened = manifest.open(cooked, name);
  if (!opened) return std::unexpected(fmt::format("{} isn't cooked", name));
  if (!*opened) return std::unexpected(opened->error().to_string());
  auto mesh = qm_assets::MeshAsset::parse(**opened);
  if (!mesh) return std::unexpected(mesh.error().to_string());
  auto added = geometry::add_cooked_mesh(scene.geometry(), scene.materials(), scene.stores(), *mesh,
                                         name, 0, textures);
  if (!added) return std::unexpected(added.error().to_string());
  return *added;
}

}  // namespace

std::expected<std::unique_ptr<RegionScene::Source>, CookedError> RegionScene::read(
    const std::filesystem::path& cooked, std::string_view asset) {
  auto manifest = qm_assets::Manifest::load(cooked);
  if (!manifest) return std::unexpected(region_asset_error(std::move(manifest.error())));
  auto container = manifest->open(cooked, asset);
  if (!container) return std::unexpected(CookedError{CookedError::NotCooked{std::string(asset)}});
  if (!*container) return std::unexpected(region_asset_error(std::move(container->error())));
  // On the heap: the chunk's views borrow the container, which stays where it is.
  auto source =
      std::make_unique<Source>(Source{std::move(*manifest), std::move(**container), std::nullopt});
  auto parsed = qm_assets::ChunkAsset::parse(source->container);
  if (!parsed) return std::unexpected(region_asset_error(std::move(parsed.error())));
  source->chunk = std::move(*parsed);
  return source;
}

std::expected<PreviewScene, CookedError> RegionScene::load(
    qm_gpu::Device& device, qm_gpu::Queue& queue, const std::filesystem::path& cooked,
    std::string_view asset, const SceneSettings& settings, std::string_view backend) {
  return load_preview(
      device, queue, settings, backend, [&] { return read(cooked, asset); },
      [&](GpuScene& scene, const std::unique_ptr<Source>& source, Instant start) {
        return fill(scene, cooked, asset, *source, start);
      });
}

std::expected<ViewSpec, CookedError> RegionScene::fill(GpuScene& scene,
                                                       const std::filesystem::path& cooked,
                                                       std::string_view asset, const Source& source,
                                                       Instant start) {
  const qm_assets::Manifest* manifest = &source.manifest;
  const qm_assets::ChunkAsset& chunk = *source.chunk;
  LoadTextures textures(scene.textures(), cooked, *manifest);

  const GpuTerrainSet set = region_terrain_set(
      chunk, [&](std::string_view name) { return scene.textures().load(cooked, *manifest, name); });
  auto set_slot = scene.terrain_sets().insert(std::span(&set, 1), scene.stores());
  if (!set_slot) {
    return std::unexpected(store_refused(fmt::format("{} terrain", asset), set_slot.error()));
  }
  const std::uint32_t terrain_set = set_slot->first;

  // Every piece is read before any is added, so that the stores grow once for all of them.
  // A piece's views lie in its container (its own copy when it is not on the grid).
  std::vector<qm_assets::CookedContainer> piece_files;
  std::vector<qm_assets::MeshAsset> meshes;
  piece_files.reserve(chunk.pieces.size());
  meshes.reserve(chunk.pieces.size());
  for (std::uint32_t i = 0; i < chunk.pieces.size(); ++i) {
    auto piece = chunk.piece(i);
    if (!piece) return std::unexpected(region_asset_error(std::move(piece.error())));
    piece_files.push_back(std::move(*piece));
    auto mesh = qm_assets::MeshAsset::parse(piece_files.back());
    if (!mesh) return std::unexpected(region_asset_error(std::move(mesh.error())));
    meshes.push_back(std::move(*mesh));
  }
  scene.geometry().reserve(meshes, scene.stores());

  std::vector<geometry::CookedMesh> pieces;
  pieces.reserve(meshes.size());
  for (std::uint32_t i = 0; i < meshes.size(); ++i) {
    const std::string id = fmt::format("{} piece {}", asset, i);
    auto added = geometry::add_cooked_mesh(scene.geometry(), scene.materials(), scene.stores(),
                                           meshes[i], id, terrain_set, textures);
    if (!added) return std::unexpected(std::move(added.error()));
    pieces.push_back(*added);
  }

  std::vector<GpuPalette> palettes;
  palettes.reserve(chunk.tints.size());
  for (const qm_assets::TintRecord tint : chunk.tints) palettes.push_back(region_palette(tint));
  std::uint32_t palette_base = 0;
  if (!palettes.empty()) {
    auto placed = scene.palettes().insert(palettes, scene.stores());
    if (!placed) {
      return std::unexpected(store_refused(fmt::format("{} palettes", asset), placed.error()));
    }
    palette_base = placed->first;
  }

  // The records go straight into the instance table, room for all of them made once: no
  // array of them is built to be copied in.
  std::map<std::uint32_t, RegionModel> models;
  std::uint32_t models_loaded = 0;
  // The pieces that some instance places: only their bounds count toward the height range.
  std::vector<bool> placed_pieces(chunk.pieces.size(), false);
  Instances& table = scene.instances();
  const auto first = static_cast<std::uint32_t>(table.count());
  table.reserve(chunk.instances.size());
  for (const qm_assets::InstanceRecord record : chunk.instances) {
    std::uint32_t mesh = 0;
    std::uint32_t material_base = 0;
    if (record.piece != qm_assets::kNoIndex) {
      if (record.excluded == 0 && record.piece < placed_pieces.size())
        placed_pieces[record.piece] = true;
      mesh = pieces.at(record.piece).id;
      material_base = pieces.at(record.piece).material_base;
    } else {
      if (record.name == qm_assets::kNoString) continue;
      auto [found, fresh] = models.try_emplace(record.name);
      if (fresh) {
        const std::string name(chunk.strings.get(record.name).value_or(""));
        auto loaded = load_model(scene, cooked, *manifest, name, textures);
        if (loaded) {
          found->second = RegionModel{true, loaded->id, loaded->material_base};
          ++models_loaded;
        } else {
          QM_WARN(kRegionSceneTarget, fmt::format("{}; leaving its instances out", loaded.error()));
        }
      }
      if (!found->second.loaded) continue;
      mesh = found->second.mesh;
      material_base = found->second.material_base;
    }
    table.insert_one(region_instance(record, mesh, material_base, palette_base));
  }
  table.widen_changed(first, static_cast<std::uint32_t>(table.count()));
  HeightRange heights;
  for (std::uint32_t i = 0; i < meshes.size(); ++i) {
    if (placed_pieces[i]) heights.widen(meshes[i].header.bounds_min, meshes[i].header.bounds_max);
  }

  const auto width = static_cast<float>(chunk.header.tiles_x);
  const auto depth = static_cast<float>(chunk.header.tiles_z);
  QM_INFO(kRegionSceneTarget, "cooked region", {"asset", asset}, {"width", width},
          {"height", depth}, {"pieces", chunk.pieces.size()}, {"models", models_loaded});
  scene.log_loaded("region scene",
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return region_view(width, depth, heights, std::chrono::steady_clock::now());
}

}  // namespace qm_render::scene
