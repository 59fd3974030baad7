#pragma once
// The light window: a square of 128 x 128 world tiles round the viewer inside which the night
// light is worked out on the CPU from the light tables of the drawn regions. Once a frame
// `LightWindow::update` drains finished tile light map builds, notices what asks for a new one
// (the resident regions, the tuning, the viewer leaving the window's dead zone), starts at most
// one build at a time on the job pool (inline without one), places the last result in the scene
// frame as point sources, and regathers the regions' halos when the regions or the roof cut
// change.
//
// Everything here is CPU code on the render thread, apart from the build job; the texture
// writes and the halo upload that follow an update are the night lights' (render/lights/
// night_lights.hpp), so the scheduling and placement run and are tested without a device.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "engine/threads.hpp"
#include "render/lights/lighting.hpp"
#include "render/lights/map.hpp"
#include "render/lights/night_lights_cpu.hpp"
#include "render/lights/night_tuning.hpp"
#include "render/lights/point.hpp"
#include "render/modes.hpp"
#include "render/streaming/frame_lists.hpp"

namespace qm_render::lights {

inline constexpr std::int64_t kWindowSide = 128;  // tiles
// The window is centred on the viewer: its north-west tile is the viewer's tile minus this.
inline constexpr std::int64_t kWindowHalf = 64;
// The window moves once the viewer is more than this many tiles from its centre on an axis.
inline constexpr double kWindowDeadZone = 24;
// A burst of resident changes rebuilds this long after its last change, or at the latest this
// long after its first, so a stream of arriving regions rebuilds at a steady pace.
inline constexpr std::chrono::milliseconds kRebuildQuiet{250};
inline constexpr std::chrono::milliseconds kRebuildLongest{1500};

// ---------------------------------------------------------------------------------------------
// Tuning

// "#rrggbb" as linear colour (f64): each channel is the next two characters after the hash
// read as hexadecimal, 0 when they are missing or not hexadecimal digits, then decoded from
// sRGB.
std::array<double, 3> linear_fill_colour(std::string_view text);

// What a build depends on from the night tuning and the mode; compared exactly from frame to
// frame.
struct WindowTuning {
  double light_radius = 0;
  std::array<double, 3> fill{};  // linear
  double fill_spacing = 0;
  bool tile = false;

  bool operator==(const WindowTuning&) const = default;
};
WindowTuning window_tuning(const NightTuning& tuning, bool tile);

// ---------------------------------------------------------------------------------------------
// Placement

// `value` wrapped into [-width / 2, width / 2); unchanged when width is not above 0.
double wrap_centred(double value, double width);

// The window's north-west tile for a viewer at world (x, z): (round(x - 64), round(z - 64)),
// rounding half away from zero and saturating (NaN gives 0), x first wrapped into [0, width)
// on a wrapping space (width above 0).
std::array<std::int64_t, 2> window_tile_for(double x, double z, double wrap_width);

// Whether a window at `tile` stays for a viewer at (x, z): at most 24 tiles from its centre on
// both axes, x measured the short way round on a wrapping space.
bool window_stays(std::array<std::int64_t, 2> tile, double x, double z, double wrap_width);

// The drawn regions the window reads, in map order: loaded, with light tables and an origin
// slot.
std::vector<const FrameRegion*> window_regions(const FrameLists& lists);

// The window sources of `regions` for a window at `tile`: each region's tables and its origin's
// offset from the window's north-west tile (x the short way round on a wrapping space).
std::vector<WindowSource> window_sources(const FrameLists& lists,
                                         std::span<const FrameRegion* const> regions,
                                         std::array<std::int64_t, 2> tile);

// The scene-frame offset of a window at `tile`: (tile x - home x * cell, wrapped on a wrapping
// space, tile z - home z * cell).
std::array<double, 2> scene_offset(const FrameLists& lists, std::array<std::int64_t, 2> tile);

// ---------------------------------------------------------------------------------------------
// Halos

// Whether the roof cut leaves a halo of storey `plane` at world tile (x, z) shown: ground-floor
// halos always are, and so is everything when no cut stands or it stands at or above the
// halo's storey; otherwise a cut without a roofed set hides it, and one with a set hides it
// when a roofed tile lies within the cut's reach.
bool halo_shows(const streaming::RoofCut* cut, std::int32_t plane, std::int64_t x, std::int64_t z);

// Replaces `out` with the halos of `regions` (in order, each region's records in order) that
// the roof cut leaves shown, each at its region's origin slot.
void gather_halos(const FrameLists& lists, std::span<const FrameRegion* const> regions,
                  std::vector<GpuHalo>& out);

// ---------------------------------------------------------------------------------------------
// The build job

// A build's answer: its map, or none when the build failed. `generation` is the window's space
// generation when the build started; an answer from an earlier space is dropped.
struct MapMessage {
  std::uint64_t generation = 0;
  std::optional<TileLightMap> map{};
};

using MapBuild = std::function<TileLightMap(std::span<const WindowSource>, const MapSettings&,
                                            std::array<std::int64_t, 2>, bool)>;

struct MapJob {
  qm::Sender<MapMessage> sender;
  std::vector<WindowSource> sources{};
  MapSettings settings{};
  std::array<std::int64_t, 2> window_tile{};
  bool tile = false;
  std::uint64_t generation = 0;
  MapBuild build{};  // empty: TileLightMap::build
};

// Builds the map and sends it. A build that throws sends a failure before the exception goes
// on to the caller (the job pool logs it), so the window never waits for an answer that will
// not come.
void tile_light_map_job(MapJob job);

// ---------------------------------------------------------------------------------------------
// The window

enum class Pending : std::uint8_t { Clean = 0, Debounced = 1, Immediate = 2 };

// What an update leaves for the device.
struct WindowWork {
  const TileLightMap* textures = nullptr;  // a tile-mode map to write into both textures
  bool halos = false;                      // the halos were regathered: upload them
};

class LightWindow {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Clock = std::function<Instant()>;

  // The clock defaults to the monotonic clock; `last_change` and `first_change` start at its
  // first reading.
  explicit LightWindow(Clock clock = {});

  // Builds go to the pool from now on (inline until the renderer hands it over).
  void set_pool(std::shared_ptr<qm_engine::JobPool> pool) { pool_ = std::move(pool); }
  // Replaces the build (tests hand stand-ins); empty restores TileLightMap::build.
  void set_build(MapBuild build) { build_ = std::move(build); }

  // Once a frame: `viewer` is the viewer's world (x, z). The work it gives points into this
  // window and holds until the next call.
  WindowWork update(const FrameLists& lists, std::array<double, 2> viewer, lighting::SkyKind sky,
                    LightMode mode);

  // A new space: placement, maps, lights, halos and revisions forgotten and nothing pending; a
  // build under way stays in flight and its answer will be dropped.
  void reset_space();

  const std::optional<std::array<std::int64_t, 2>>& window_tile() const { return window_tile_; }
  const std::optional<std::array<std::int64_t, 2>>& lights_tile() const { return lights_tile_; }
  const std::optional<UploadedMap>& uploaded() const { return uploaded_; }
  void set_uploaded(std::optional<UploadedMap> map) { uploaded_ = map; }
  std::array<float, 2> window_corner() const { return window_corner_; }
  void set_window_corner(std::array<float, 2> corner) { window_corner_ = corner; }
  const std::vector<WindowLight>& window_lights() const { return window_lights_; }
  std::vector<point::PointSource>& point_sources() { return point_sources_; }
  const std::vector<point::PointSource>& point_sources() const { return point_sources_; }
  std::vector<GpuHalo>& halos() { return halos_; }
  const std::vector<GpuHalo>& halos() const { return halos_; }
  Pending pending() const { return pending_; }
  bool in_flight() const { return in_flight_; }
  bool started() const { return started_; }
  std::uint64_t builds_started() const { return builds_; }
  std::uint64_t generation() const { return generation_; }
  const std::optional<std::uint64_t>& seen_revision() const { return seen_revision_; }
  const std::optional<std::array<std::uint64_t, 2>>& halo_revisions() const {
    return halo_revisions_;
  }
  // A sender of build answers, as a job would hold (tests queue answers by hand).
  const qm::Sender<MapMessage>& sender() const { return sender_; }

 private:
  LightWindow(Clock clock, std::pair<qm::Sender<MapMessage>, qm::Receiver<MapMessage>> channel);
  // Steps 3 to 8 of a frame in tile or point mode; `kept` is the map to apply, if any.
  void schedule(const FrameLists& lists, std::array<double, 2> viewer, const NightTuning& tuning,
                bool tile, Instant now, std::optional<TileLightMap>& kept);
  void change(Instant now, Pending to);
  void start_build(const FrameLists& lists, const WindowTuning& tuning);
  void apply(TileLightMap map);
  void place_in_scene(const FrameLists& lists);

  Clock clock_;
  qm::Sender<MapMessage> sender_;
  qm::Receiver<MapMessage> receiver_;
  std::shared_ptr<qm_engine::JobPool> pool_;
  MapBuild build_;
  Instant last_change_{};
  Instant first_change_{};
  std::optional<WindowTuning> tuning_;
  bool in_flight_ = false;
  bool started_ = false;
  Pending pending_ = Pending::Clean;
  std::uint64_t builds_ = 0;
  std::uint64_t generation_ = 0;  // raised by every space reset
  std::optional<std::array<std::int64_t, 2>> window_tile_;
  std::optional<std::array<std::int64_t, 2>> lights_tile_;
  std::optional<UploadedMap> uploaded_;
  std::vector<WindowLight> window_lights_;
  std::optional<std::uint64_t> seen_revision_;
  std::optional<std::array<std::uint64_t, 2>> halo_revisions_;
  std::array<float, 2> window_corner_{};
  std::vector<point::PointSource> point_sources_;
  std::vector<GpuHalo> halos_;
  std::optional<TileLightMap> textures_;  // the map this update leaves for the textures
};

}  // namespace qm_render::lights
