#pragma once
// The streamed world's parts that touch no GPU: the reaches and the lighting a space gets, the
// first view of a space and the camera rig's first state, the two kinds of streaming job (a
// region load and the recook watch) with the watch's memory of the cooked folder, and the
// spaces a cooked folder holds.
//
// Threads: the framing, the reach arithmetic and the watch start run on the render thread;
// `run_region_job` and `RecookWatch::run` are job bodies for the "streaming" thread. What the
// two share (the listing, the in-flight flag, the cooked manifest) is locked or atomic.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assets/chunk.hpp"
#include "assets/container.hpp"
#include "base/channel.hpp"
#include "engine/threads.hpp"
#include "render/camera.hpp"
#include "render/lights/lighting.hpp"
#include "render/settings.hpp"
#include "render/space.hpp"
#include "render/streaming/load.hpp"
#include "render/streaming/region.hpp"
#include "render/streaming/space.hpp"
#include "render/views.hpp"

namespace qm_render::streaming {

// ---------------------------------------------------------------------------------------------
// Settings, reaches and lighting

struct StreamingSettings {
  double asked_reach = 0;      // world units; the renderer's load reach, kept unchanged
  double reach_margin = 16.0;  // the keep reach lies this far beyond the load reach
  bool watch = false;          // whether the recook watch runs

  bool operator==(const StreamingSettings&) const = default;
};

// The streamed-space scene: where the visit starts (none: the selected space's default start),
// the spaces, and which one is selected.
struct SpaceChoice {
  std::optional<SpaceStart> start{};
  std::vector<Space> spaces{};
  std::uint64_t index = 0;
};

struct Reaches {
  double load = 0;  // cells this near the viewer are wanted
  double keep = 0;  // tracked cells beyond this are forgotten

  bool operator==(const Reaches&) const = default;
};

// Infinite for a whole space. Otherwise the asked reach plus the margin, both at least 0; on a
// planet the keep reach stays at least one unit below half its width, so that no cell is
// wanted from both sides, and the load reach shrinks with it.
Reaches space_reaches(const Space& space, const StreamingSettings& settings);

// The load reach / 64 as f32, 0 for a whole space.
float reach_scale(const Space& space, double load_reach);

// The space's lighting: its view distance, day, palette and sky; fog scale 1 and no edge fog
// for a whole space, else the reach scale and an edge fog 64 × the reach scale away.
lighting::LightingInput lighting_input(const Space& space, float reach_scale);

// The renderer's scene settings with the space's lighting written into the fields the scene
// reads it from.
SceneSettings space_scene_settings(const SceneSettings& base, const Space& space,
                                   float reach_scale);

// 64-bit FNV-1a over the name's bytes.
std::uint64_t space_hash(std::string_view name);

// "Atmospheric", "Airless"
std::string_view text(lighting::SkyKind sky);

// ---------------------------------------------------------------------------------------------
// Framing

using Point3 = std::array<float, 3>;

// The eight corners of the box (min, max) carried through the transform's rows: corner k takes
// max on axis a where bit a of k is set.
std::array<Point3, 8> box_corners(const Point3& min, const Point3& max, const TransformRows& rows);

// A cooked asset's container through the shared manifest, or the error's text.
std::expected<qm_assets::CookedContainer, std::string> open_asset(const CookedShared& cooked,
                                                                  std::string_view name);

// The ground under world point (x, z) in the home cell's region: the nearest height sample,
// local coordinates clamped to the region's cells (x taken around a planet first); 0 when the
// sample lies outside the height table.
float start_ground(const qm_assets::RegionAsset& region, const RegionGrid& grid, RegionCell home,
                   double x, double z);

// The first view of a space, centred on the ground at the start. A grid space frames one cell
// around it, reading the home region's heights; a whole space frames its area widened to its
// content. A container that does not open or read is framed without it, with a WARN.
ViewSpec frame_view(const CookedShared& cooked, const Space& space, const SpaceStart& start,
                    double load_reach);

// What the whole-space framing measures, given the chunk's piece bounds (none for a piece
// whose mesh did not read).
ViewSpec frame_whole(const Space& space, const SpaceStart& start,
                     const qm_assets::ChunkAsset* chunk,
                     const std::vector<std::optional<std::array<Point3, 2>>>& bounds);

// The rig on the far preset over the start's cell (`rig_cell`), at the orbit's ground and far.
Camera rig_start(const Space& space, const SpaceStart& start, const ViewSpec& orbit);

// ---------------------------------------------------------------------------------------------
// The recook watch's memory of the cooked folder

struct CookedListing {
  std::filesystem::path dir{};
  std::optional<std::string> revision{};                    // the revision seen last
  std::map<std::string, std::string, std::less<>> files{};  // asset name -> content hash
};

enum class ChangeKind : std::uint8_t { Added = 0, Changed = 1, Removed = 2 };

struct RecookChange {
  std::string name{};
  ChangeKind kind = ChangeKind::Added;

  bool operator==(const RecookChange&) const = default;
};

// Sorted by name (bytewise), then kind.
using RecookNotice = std::vector<RecookChange>;

namespace space {

// The folder as it is now (read once, by the world's construction).
CookedListing list_folder(const std::filesystem::path& dir);

// The changes since the listing was made or last updated, which it takes in. Reads only the
// manifest's first 128 bytes unless its revision changed; a read error changes nothing.
RecookNotice folder_changed(CookedListing& listing);

// Re-reads the manifest and compares it with the listing. A manifest that does not read gives
// no changes and leaves the listing as it was, so the next watch tries again.
RecookNotice rescan(CookedListing& listing, std::optional<std::string> revision);

// The grid spaces a cooked folder holds: region names "region:{key}-{cc}{rr}" group under
// their key, in key order. The cell size comes from the first of a key's regions (in name
// order) that reads; a space none of whose regions reads is left out with a WARN naming the
// first one's fault.
std::vector<Space> find_spaces(const std::filesystem::path& cooked);

}  // namespace space

namespace manifest {

// Replaces the shared manifest with a fresh read of the folder's; one that does not read is
// kept with a WARN.
void reload(const CookedShared& cooked);

}  // namespace manifest

// ---------------------------------------------------------------------------------------------
// Streaming jobs

// A region load job's captures.
struct RegionJob {
  qm::Sender<RegionLoad> results;
  std::shared_ptr<const RegionSource> source;
  std::shared_ptr<const ContainerCache> cache;
  RegionRequest request;
};

// The body of a region load job: loads the region and sends the result; a world that is gone
// (its receiver dropped) drops the result silently.
void run_region_job(RegionJob job);

// Queues the job on the streaming thread. A stopped thread hands it back: it is dropped with
// an ERROR, and the caller's cell stays Loading.
void send_region_job(const qm_engine::StreamingSender& jobs, RegionJob job);

struct SharedListing {
  std::mutex lock;
  CookedListing listing;
};

// A recook watch job's captures.
struct RecookWatchJob {
  qm::Sender<RecookNotice> notices;
  std::shared_ptr<SharedListing> listing;
  std::shared_ptr<const CookedShared> cooked;
  std::shared_ptr<std::atomic<bool>> in_flight;
};

// The world's part of the watch: the notice channel, the last start and the shared state. At
// most one watch job is out at a time, and starts are at least kSpacing apart.
class RecookWatch {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kSpacing{500};

  RecookWatch(CookedListing listing, Clock::time_point now);

  // Starts a watch job when `watch` is on, kSpacing has passed since the last start and no job
  // is out. A failed send clears the flag quietly; the start still counts for the spacing.
  // Gives whether a job was queued.
  bool start(bool watch, Clock::time_point now, const qm_engine::StreamingSender& jobs,
             std::shared_ptr<const CookedShared> cooked);

  // The notices the watch jobs sent.
  qm::Receiver<RecookNotice>& notices() { return receiver_; }
  bool in_flight() const { return in_flight_->load(); }
  Clock::time_point last_start() const { return last_start_; }
  const std::shared_ptr<SharedListing>& listing() const { return listing_; }

  // The job body: compares the folder with the listing; on changes reloads the manifest, then
  // sends them. Clears the in-flight flag last.
  static void run(RecookWatchJob job);

 private:
  RecookWatch(std::pair<qm::Sender<RecookNotice>, qm::Receiver<RecookNotice>> channel,
              CookedListing listing, Clock::time_point now);

  qm::Sender<RecookNotice> sender_;
  qm::Receiver<RecookNotice> receiver_;
  Clock::time_point last_start_;
  std::shared_ptr<SharedListing> listing_;
  std::shared_ptr<std::atomic<bool>> in_flight_;
};

}  // namespace qm_render::streaming
