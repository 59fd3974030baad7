#pragma once
// The region load job: all the work of bringing one region of a streamed space into memory
// that does not touch the GPU, done on the streaming thread. It finds the region's container
// through the cooked manifest, reads and checks it, its chunk and every piece mesh, reads and
// checks the models and textures it needs that the render thread does not hold yet, and builds
// the region's ground and sound tables. The render thread uploads the pieces as the job read
// them, and parses the other containers again in place (cheap) before uploading them.
//
// Bad cooked data never stops the job: a region that cannot be read is a failed load with the
// reason, and a model or texture that cannot be read is an entry with its error text.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "assets/chunk.hpp"
#include "assets/container.hpp"
#include "assets/manifest.hpp"
#include "assets/mesh.hpp"
#include "render/region_ground.hpp"
#include "render/seams/entities.hpp"
#include "render/seams/world.hpp"
#include "render/settings.hpp"
#include "render/streaming/space.hpp"

namespace qm_render::streaming {

// ---------------------------------------------------------------------------------------------
// Shared with the world

// The cooked folder and its manifest, shared by the world and its load jobs. The manifest is
// replaced whole under the write lock when the cooked data is recooked.
class CookedShared {
 public:
  CookedShared(std::filesystem::path dir, qm_assets::Manifest manifest)
      : dir_(std::move(dir)), manifest_(std::move(manifest)) {}

  // The container of a cooked asset: NotCooked when the manifest lacks the name; Failed with
  // the name and why when its entry's file would lie outside the folder, or when the file is
  // no regular file of the length the entry records, cannot be read or is no container. The
  // lock is held only for the look-up, not the read.
  std::expected<qm_assets::CookedContainer, MissingCooked> open(std::string_view name) const;

  // Replaces the manifest (takes the write lock). Const: jobs share the record read-only, and
  // the lock, not the handle, orders a recook's replacement against their reads.
  void replace_manifest(qm_assets::Manifest manifest) const;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  mutable std::shared_mutex lock_;
  mutable qm_assets::Manifest manifest_;
};

// The model and texture names the render thread has taken over from earlier loads: a job
// leaves them out. Only a snapshot: two jobs in flight may both load a name.
class ContainerCache {
 public:
  bool contains(std::string_view name) const;
  void insert(std::string_view name);
  void remove(std::string_view name);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::shared_mutex lock_;
  std::unordered_set<std::string, Hash, std::equal_to<>> names_;
};

// Where a space's regions come from; made when a space is entered and never changed.
struct RegionSource {
  bool whole = false;  // the space is one asset
  std::string name{};  // the key's name part on a grid space; the asset's name on a whole one
  std::shared_ptr<const CookedShared> cooked{};
};

// ---------------------------------------------------------------------------------------------
// Sound tables

struct TileSound {
  SharedText first{};  // none when the record names none
  SharedText second{};
  std::optional<float> value{};  // none when the record holds the largest finite f32

  bool operator==(const TileSound&) const = default;
};

struct SoundEmitter {
  SharedText name{};
  double x = 0;  // relative to the region's corner
  double z = 0;
  float radius = 0;
  std::array<std::uint8_t, 8> bytes_16{};  // the record's bytes 16 to 23, passed on
  bool flag = false;
  // What the hearing is handed: made once here, shared without a copy.
  std::shared_ptr<const SoundSource> source{};
};

// (local x, local z, storey level) of a surface sound.
struct SurfaceKey {
  std::int64_t x = 0;
  std::int64_t z = 0;
  std::int64_t level = 0;

  bool operator==(const SurfaceKey&) const = default;
};
struct SurfaceKeyHash {
  std::size_t operator()(const SurfaceKey& k) const;
};
// A null name is an override to silence.
using SurfaceSounds = std::unordered_map<SurfaceKey, SharedText, SurfaceKeyHash>;

struct ChunkSounds {
  std::vector<TileSound> tiles{};  // one per unit, row by row
  std::vector<SoundEmitter> emitters{};
  SurfaceSounds surfaces{};
  std::uint32_t width = 0;  // the chunk's width: the row stride of `tiles`
};

// The chunk's sound tables, each string index made one shared string.
ChunkSounds chunk_sounds(const qm_assets::ChunkAsset& chunk);

// ---------------------------------------------------------------------------------------------
// The job

// A model or texture: its container, which passed its kind's reader, or why it did not.
struct LoadedAsset {
  std::string name{};
  std::expected<qm_assets::CookedContainer, std::string> content;
};

// A region that loaded.
struct RegionLoadBody {
  std::string key{};
  qm_assets::CookedContainer container;
  std::vector<qm_assets::CookedContainer> pieces{};  // one per piece of the chunk, in order
  // Each piece as the job read and checked it, one per piece: views into `pieces`, whose
  // buffers stay put when the body moves, so the render thread need not read them again.
  std::vector<qm_assets::MeshAsset> piece_meshes{};
  std::vector<LoadedAsset> models{};    // by name (byte order), each once
  std::vector<LoadedAsset> textures{};  // by name, each once
  RegionGround ground{};
  ChunkSounds sounds{};
};

struct RegionLoad {
  std::expected<RegionLoadBody, MissingCooked> body;
  RegionRequest request{};
};

// How the job reaches a container by name; CookedShared::open in the world.
using AssetOpener =
    std::function<std::expected<qm_assets::CookedContainer, MissingCooked>(std::string_view)>;

// Reads through `source.cooked`, which must be set.
RegionLoad region_load_job(const RegionSource& source, const ContainerCache& cache,
                           RegionRequest request);
// The same, reading containers through `open` (the fuzz target and tests use memory).
RegionLoad region_load_job(const RegionSource& source, const ContainerCache& cache,
                           RegionRequest request, const AssetOpener& open);

}  // namespace qm_render::streaming
