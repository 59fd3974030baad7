#pragma once
// The renderer's side of a streamed world: what the frame reads and writes of it, its
// per-frame updates, and the ground, cell and sound queries the camera rig, the hearing, the
// overhead labels and the particles make. The world itself (streaming, residency, roofs) is
// built elsewhere and reached only through this interface; tests use recording doubles.
//
// Operations that take the scene reach its store handles through it.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "assets/chunk.hpp"
#include "render/camera.hpp"
#include "render/capture/sequence.hpp"
#include "render/seams/entities.hpp"
#include "render/space.hpp"
#include "render/views.hpp"

namespace qm_gpu {
class Queue;
}

namespace qm_render {

class Scene;
class LiveSource;
struct LiveResult;

// (x, height, z) in render coordinates.
using GroundPoint = std::array<float, 3>;

struct GroundSample {
  bool found = false;
  float height = 0;

  bool operator==(const GroundSample&) const = default;
};

// What the world keeps for one cell on a storey: its tile sound. `kind` is 1 when the record
// has a value; `handle` names its surface sound, `sound` its second sound.
struct CellRecord {
  std::uint32_t kind = 0;
  float value = 0;
  SharedText handle{};
  SharedText sound{};

  bool operator==(const CellRecord&) const = default;
};

// A sound source of a resident region.
struct SoundSource {
  SharedText sound{};
  float radius = 0;  // heard within this distance
  float second = 0;
  std::uint8_t flag = 0;

  bool operator==(const SoundSource&) const = default;
};

// One source near a point: its id (a hash of the space, the region's cell and the source's
// index), its world position (x, z), its two values and its record.
struct NearSource {
  std::uint64_t id = 0;
  std::array<double, 2> position{};
  std::array<float, 2> values{};
  std::shared_ptr<const SoundSource> source{};

  bool operator==(const NearSource&) const = default;
};

// The world's instance and light lists of one frame; its own type, handed on unchanged.
struct FrameLists;

// What `World::collect_frame` gives the frame.
struct CollectedFrame {
  std::shared_ptr<const FrameLists> lists{};
  std::int64_t viewer_cell_x = 0;
  std::int64_t viewer_cell_y = 0;
  std::int64_t level = 0;
  std::array<double, 2> viewer{};  // the viewer's world position (x, z)
};

struct WorldUpdate {
  CameraView view{};      // replaces the frame's view: lead block filled, eye in the world's frame
  std::uint8_t flag = 0;  // nonzero when the update moved the world's origin
};

// The cells the roofs look at: the camera's focus cell and up to two points of the
// live-entity source, rounded to cells.
struct RoofProbe {
  std::array<std::int64_t, 2> focus{};
  std::int64_t level = 0;
  std::array<std::optional<std::array<std::int64_t, 2>>, 2> points{};
  std::array<double, 3> subject{};  // the camera's focus point in world units, for the sight line

  bool operator==(const RoofProbe&) const = default;
};

// One ambient source of the resident regions (a chimney's smoke, a vent's steam, sparks, a
// lamp's moths): the region's 48-byte record unchanged, then its identity (region x, region y,
// its index in the region) and its position relative to the home cell's corner. The world
// fills a list of them each frame; the particle pass sorts it by identity and the ambient
// particles read it as it is, so the layout is fixed (72 bytes, checked below).
struct RoofRecord {
  // The record's words the renderer reads. Words 0 to 2 (region-local position), 8 (storey)
  // and 9 and 10 (unit x and z) are the world's.
  static constexpr std::size_t kKindWord = 3;
  static constexpr std::size_t kStrengthWord = 4;
  static constexpr std::size_t kRiseWord = 5;
  static constexpr std::size_t kSpreadWord = 6;
  static constexpr std::size_t kPhaseMaskWord = 7;
  static constexpr std::size_t kDisabledWord = 11;

  qm_assets::AmbientSourceRecord record{};
  std::uint32_t region_x = 0;
  std::uint32_t region_y = 0;
  std::uint32_t index = 0;
  std::array<float, 3> position{};

  // 1 smoke, 2 sparks, 3 moths; any other value is steam.
  std::uint32_t kind() const { return record.words[kKindWord]; }
  float strength() const { return std::bit_cast<float>(record.words[kStrengthWord]); }
  float rise() const { return std::bit_cast<float>(record.words[kRiseWord]); }  // metres
  float spread() const { return std::bit_cast<float>(record.words[kSpreadWord]); }
  // The day phases it shows in; only the low 4 bits count.
  std::uint32_t phase_mask() const { return record.words[kPhaseMaskWord]; }
  std::uint32_t disabled() const { return record.words[kDisabledWord]; }
  // Sources compare by this triple; the sorted list is searched by it.
  std::array<std::uint32_t, 3> identity() const { return {region_x, region_y, index}; }

  void set_kind(std::uint32_t v) { record.words[kKindWord] = v; }
  void set_strength(float v) { record.words[kStrengthWord] = std::bit_cast<std::uint32_t>(v); }
  void set_rise(float v) { record.words[kRiseWord] = std::bit_cast<std::uint32_t>(v); }
  void set_spread(float v) { record.words[kSpreadWord] = std::bit_cast<std::uint32_t>(v); }
  void set_phase_mask(std::uint32_t v) { record.words[kPhaseMaskWord] = v; }
  void set_disabled(std::uint32_t v) { record.words[kDisabledWord] = v; }
};
static_assert(std::is_standard_layout_v<RoofRecord>);
static_assert(sizeof(RoofRecord) == 72);
static_assert(offsetof(RoofRecord, record) == 0);
static_assert(offsetof(RoofRecord, region_x) == 48);
static_assert(offsetof(RoofRecord, region_y) == 52);
static_assert(offsetof(RoofRecord, index) == 56);
static_assert(offsetof(RoofRecord, position) == 60);

using DoorTable = std::map<std::string, bool, std::less<>>;  // prop ID to open flag

// The residency figures of the debug HUD. The frame writes the two GPU byte counts.
struct ResidencyReport {
  std::string space{};
  double x = 0;  // the viewer's world position, x wrapped on a wrapping space
  double y = 0;  // its z
  std::int64_t plane = 0;
  std::uint64_t resident = 0;
  double reach = 0;                       // load reach; infinite for a space loaded whole
  std::array<std::uint32_t, 2> origin{};  // the home cell (column, row)
  std::uint64_t uploading = 0;
  std::uint64_t loading = 0;
  std::uint64_t waiting = 0;
  std::uint64_t uploaded_bytes = 0;  // this frame
  std::uint64_t gpu_bytes = 0;
  std::uint64_t gpu_high_water_bytes = 0;
  // The keys of the regions that failed to load or install, in map order (column, then row),
  // rebuilt from the failed slots after each update.
  std::vector<std::string> failed{};

  bool operator==(const ResidencyReport&) const = default;
};

// What entering a space yields: the loaded content's new view spec and rig.
struct EnteredSpace {
  ViewSpec view{};
  Camera rig{};
};

class World {
 public:
  virtual ~World() = default;

  // ---- Members ----
  // The open-sky byte is set (the sky cover's target is 1, the hearing is not covered).
  virtual bool open_sky() const = 0;
  virtual ResidencyReport& residency() = 0;
  // The bytes the install pass has uploaded since the world was made; it never decreases.
  virtual std::uint64_t streamed_bytes() const = 0;
  // The byte `update_roofs` keeps: 255 when no roof is set.
  virtual std::uint8_t roof_byte() const = 0;
  // Clears the marks of the world's entity table (when the live-entity source asks).
  virtual void clear_entity_marks() = 0;

  // ---- Per-frame updates ----
  // Once a frame, never blocking: takes finished region loads, moves the origin with the
  // viewer's cell, asks for near regions and uploads arrived ones within a byte budget. Gives
  // `view` in the world's scene frame (`world_frame::read` gives its frame) and whether the
  // origin moved.
  virtual WorldUpdate update(Scene& scene, const CameraView& view) = 0;
  virtual void update_roofs(Scene& scene, const RoofProbe& probe, const std::array<double, 3>& eye,
                            bool scene_draw_flag, const capture::RoofMode& mode) = 0;
  // Clears `records` and refills it with this frame's roofs of the resident regions.
  virtual void roofs_with_residency(std::vector<RoofRecord>& records) = 0;
  virtual CollectedFrame collect_frame(Scene& scene, const std::vector<EntityRecord>* entities,
                                       const DoorTable* doors, double step_seconds) = 0;
  // Copies the source's entities into the scene's instance table (only when the source gave a
  // result this frame).
  virtual void sync_instances(Scene& scene, LiveSource& source, const LiveResult& result) = 0;
  // Counts one more submission and has the queue raise the world's completed count to it.
  virtual void notify(qm_gpu::Queue& queue) = 0;

  // ---- Queries ----
  // Bilinear over the resident samples round (x, z), x wrapped on a wrapping space; none
  // when no sample there is resident.
  virtual std::optional<GroundPoint> ground_height(double x, double z) const = 0;
  virtual GroundSample ground_sample(std::int64_t cell_x, std::int64_t cell_y,
                                     std::int64_t level) const = 0;
  virtual std::optional<CellRecord> probe(std::int64_t cell_x, std::int64_t cell_y,
                                          std::int64_t level) const = 0;
  // The sound sources whose horizontal distance from (x, z) is at most their radius + reach.
  virtual std::vector<NearSource> cells_near(double x, double z, double reach) const = 0;
  // The resident region's per-unit word at the tile; none when no region covers it.
  virtual std::optional<std::uint32_t> is_blocked(std::int64_t x, std::int64_t z) const = 0;
  virtual EnteredSpace enter(Scene& scene, const Space& space, const SpaceStart& start) = 0;
};

}  // namespace qm_render
