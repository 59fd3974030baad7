#include "render/streaming/load.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "assets/mesh.hpp"
#include "assets/texture.hpp"
#include "base/assert.hpp"
#include "render/scene/material_conversion.hpp"

namespace qm_render::streaming {

using qm_assets::CookedContainer;

// ---------------------------------------------------------------------------------------------
// Shared with the world

std::expected<CookedContainer, MissingCooked> CookedShared::open(std::string_view name) const {
  std::expected<qm_assets::CookedFile, qm_assets::NoCookedFile> file;
  {
    std::shared_lock lock(lock_);
    file = manifest_.file_of(dir_, name);
  }
  if (!file) {
    if (file.error() == qm_assets::NoCookedFile::NotListed) {
      return std::unexpected(MissingCooked{MissingCooked::NotCooked{std::string(name)}});
    }
    return std::unexpected(MissingCooked{
        MissingCooked::Failed{std::string(name), std::string(qm_assets::manifest::kLeavesFolder)}});
  }
  auto container = CookedContainer::open(file->path, file->size);
  if (!container) {
    const std::string why =
        CookedContainer::naming_path(std::move(container).error(), file->path).to_string();
    return std::unexpected(MissingCooked{MissingCooked::Failed{std::string(name), why}});
  }
  return std::move(*container);
}

void CookedShared::replace_manifest(qm_assets::Manifest manifest) const {
  std::unique_lock lock(lock_);
  manifest_ = std::move(manifest);
}

bool ContainerCache::contains(std::string_view name) const {
  std::shared_lock lock(lock_);
  return names_.contains(name);
}

void ContainerCache::insert(std::string_view name) {
  std::unique_lock lock(lock_);
  names_.emplace(name);
}

void ContainerCache::remove(std::string_view name) {
  std::unique_lock lock(lock_);
  if (const auto found = names_.find(name); found != names_.end()) names_.erase(found);
}

// ---------------------------------------------------------------------------------------------
// Sound tables

std::size_t SurfaceKeyHash::operator()(const SurfaceKey& k) const {
  // The keys are small unit coordinates; mixing them by odd multipliers spreads them well.
  const auto x = static_cast<std::uint64_t>(k.x), z = static_cast<std::uint64_t>(k.z),
             level = static_cast<std::uint64_t>(k.level);
  std::uint64_t h =
      x * 0x9E3779B97F4A7C15ull ^ z * 0xC2B2AE3D27D4EB4Full ^ level * 0x165667B19E3779F9ull;
  h ^= h >> 29;
  return static_cast<std::size_t>(h);
}

ChunkSounds chunk_sounds(const qm_assets::ChunkAsset& chunk) {
  // One shared string per string index, made the first time the index is met.
  std::vector<SharedText> interned(chunk.strings.size());
  const auto name = [&](std::uint32_t index) -> SharedText {
    if (index >= interned.size()) return nullptr;  // none, or not in the table
    SharedText& text = interned[index];
    if (!text) {
      if (const auto found = chunk.strings.get(index)) {
        text = std::make_shared<const std::string>(*found);
      }
    }
    return text;
  };

  ChunkSounds sounds;
  sounds.width = chunk.header.tiles_x;
  sounds.tiles.reserve(chunk.tile_sounds.size());
  for (const qm_assets::TileSoundRecord record : chunk.tile_sounds) {
    TileSound& tile = sounds.tiles.emplace_back();
    tile.first = name(record.sounds[0]);
    tile.second = name(record.sounds[1]);
    // The largest finite f32 is the cooker's mark for a tile without a value.
    if (record.value() != std::numeric_limits<float>::max()) tile.value = record.value();
  }
  for (const qm_assets::EmitterRecord record : chunk.emitters) {
    if (record.sound == qm_assets::kNoString) continue;
    SoundEmitter& emitter = sounds.emitters.emplace_back();
    emitter.name = name(record.sound);
    emitter.x = record.x();
    emitter.z = record.z();
    emitter.radius = record.radius();
    emitter.bytes_16 = record.bytes_16();
    emitter.flag = record.flag();
    emitter.source = std::make_shared<const SoundSource>(SoundSource{.sound = emitter.name,
                                                                     .radius = emitter.radius,
                                                                     .second = record.second(),
                                                                     .flag = emitter.flag});
  }
  sounds.surfaces.reserve(chunk.surface_sounds.size());
  for (const qm_assets::SurfaceSoundRecord record : chunk.surface_sounds) {
    sounds.surfaces.insert_or_assign(SurfaceKey{record.unit_x(), record.unit_z(), record.level()},
                                     name(record.sound));
  }
  return sounds;
}

// ---------------------------------------------------------------------------------------------
// The job

namespace {

using WantedTextures = std::set<std::string>;

std::unexpected<MissingCooked> failed(std::string what, const qm_assets::AssetError& error) {
  return std::unexpected(MissingCooked{MissingCooked::Failed{std::move(what), error.to_string()}});
}

// Runs the material conversion in its collecting form: the mesh's textures that the render
// thread lacks join the wanted set; the converted records are dropped.
void collect_material_textures(const qm_assets::MeshAsset& mesh, const ContainerCache& cache,
                               WantedTextures& wanted) {
  scene::CollectTextures collect([&cache](std::string_view name) { return cache.contains(name); },
                                 wanted);
  scene::convert_materials(mesh, collect);
}

// A model or texture entry: the container when it opened and passed its kind's reader.
template <class Parse>
LoadedAsset load_asset(std::string_view name, const AssetOpener& open, Parse&& parse) {
  auto opened = open(name);
  if (!opened) return {std::string(name), std::unexpected(opened.error().to_string())};
  if (auto error = parse(*opened)) {
    return {std::string(name), std::unexpected(fmt::format("{}: {}", name, *error))};
  }
  return {std::string(name), std::move(*opened)};
}

// The reader's error text, or none when the container reads as R.
template <class R>
std::optional<std::string> read_error(const CookedContainer& container) {
  auto parsed = R::parse(container);
  if (!parsed) return parsed.error().to_string();
  return std::nullopt;
}

// Steps up to the pieces fail the job as a whole; models and textures only add entries.
std::expected<RegionLoadBody, MissingCooked> load_region(const RegionSource& source,
                                                         const ContainerCache& cache,
                                                         const RegionRequest& request,
                                                         const AssetOpener& open) {
  std::string key = space::region_key(source.name, source.whole, request.cell());
  auto container = open(key);
  if (!container) return std::unexpected(std::move(container).error());
  if (qm_assets::RegionAsset::present(*container)) {
    if (auto region = qm_assets::RegionAsset::parse(*container); !region) {
      return failed(key, region.error());
    }
  }
  auto parsed = qm_assets::ChunkAsset::parse(*container);
  if (!parsed) return failed(key, parsed.error());
  const qm_assets::ChunkAsset& chunk = *parsed;

  WantedTextures wanted;
  for (const qm_assets::TerrainSlotRecord slot : chunk.terrain_slots) {
    const auto texture = chunk.strings.get(slot.texture);
    if (texture && !cache.contains(*texture)) wanted.emplace(*texture);
  }

  std::vector<CookedContainer> pieces;
  std::vector<qm_assets::MeshAsset> piece_meshes;
  pieces.reserve(chunk.pieces.size());
  piece_meshes.reserve(chunk.pieces.size());
  for (std::uint32_t i = 0; i < chunk.pieces.size(); ++i) {
    auto piece = chunk.piece(i);
    if (!piece) return failed(key, piece.error());
    auto mesh = qm_assets::MeshAsset::parse(*piece);
    if (!mesh) return failed(fmt::format("{} piece {}", key, i), mesh.error());
    collect_material_textures(*mesh, cache, wanted);
    // The mesh's views stay valid: moving the container leaves its buffer where it is.
    pieces.push_back(std::move(*piece));
    piece_meshes.push_back(*mesh);
  }

  std::vector<std::string_view> model_names;
  // Two fields of thousands of records: read those alone rather than each record whole.
  using qm_assets::InstanceRecord;
  for (std::size_t i = 0; i < chunk.instances.size(); ++i) {
    if (chunk.instances.field<&InstanceRecord::piece>(i) != qm_assets::kNoIndex) continue;
    if (const auto model = chunk.strings.get(chunk.instances.field<&InstanceRecord::name>(i))) {
      model_names.push_back(*model);
    }
  }
  std::sort(model_names.begin(), model_names.end());
  model_names.erase(std::unique(model_names.begin(), model_names.end()), model_names.end());
  std::vector<LoadedAsset> models;
  for (const std::string_view model : model_names) {
    if (cache.contains(model)) continue;
    models.push_back(load_asset(model, open, [&](const CookedContainer& c) {
      auto mesh = qm_assets::MeshAsset::parse(c);
      if (!mesh) return std::optional<std::string>(mesh.error().to_string());
      collect_material_textures(*mesh, cache, wanted);
      return std::optional<std::string>();
    }));
  }

  std::vector<LoadedAsset> textures;
  textures.reserve(wanted.size());
  for (const std::string& texture : wanted) {
    textures.push_back(load_asset(texture, open, read_error<qm_assets::TextureAsset>));
  }

  RegionGround ground = region_ground(*container, chunk);
  ChunkSounds sounds = chunk_sounds(chunk);
  // The chunk's views borrow the container's buffer, which stays where it is when the
  // container moves.
  return RegionLoadBody{.key = std::move(key),
                        .container = std::move(*container),
                        .pieces = std::move(pieces),
                        .piece_meshes = std::move(piece_meshes),
                        .models = std::move(models),
                        .textures = std::move(textures),
                        .ground = std::move(ground),
                        .sounds = std::move(sounds)};
}

}  // namespace

RegionLoad region_load_job(const RegionSource& source, const ContainerCache& cache,
                           RegionRequest request) {
  QM_ASSERT(source.cooked != nullptr,
            "a region source read from the cooked folder needs its CookedShared; give the job "
            "an opener otherwise");
  return region_load_job(source, cache, std::move(request),
                         [&source](std::string_view name) { return source.cooked->open(name); });
}

RegionLoad region_load_job(const RegionSource& source, const ContainerCache& cache,
                           RegionRequest request, const AssetOpener& open) {
  auto body = load_region(source, cache, request, open);
  return RegionLoad{.body = std::move(body), .request = std::move(request)};
}

}  // namespace qm_render::streaming
