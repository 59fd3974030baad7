#include "render/lights/window.hpp"

#include <cmath>
#include <exception>
#include <utility>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/numeric.hpp"
#include "render/math.hpp"

namespace qm_render::lights {

namespace {

constexpr const char* kWindowTarget = "qm_render::lights";

using qm::hex_digit;

using math::srgb_to_linear;

std::int64_t round_tile(double v) { return qm::saturate_cast<std::int64_t>(std::round(v)); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Tuning

std::array<double, 3> linear_fill_colour(std::string_view text) {
  std::array<double, 3> out{};
  for (std::size_t k = 0; k < 3; ++k) {
    const std::size_t at = 1 + 2 * k;
    int value = 0;
    if (!text.empty() && text.size() >= at + 2) {
      const int hi = hex_digit(text[at]), lo = hex_digit(text[at + 1]);
      if (hi >= 0 && lo >= 0) value = hi * 16 + lo;
    }
    out[k] = srgb_to_linear(value / 255.0);
  }
  return out;
}

WindowTuning window_tuning(const NightTuning& tuning, bool tile) {
  return {.light_radius = tuning.light.radius,
          .fill = linear_fill_colour(tuning.fill.colour),
          .fill_spacing = tuning.fill.spacing,
          .tile = tile};
}

// ---------------------------------------------------------------------------------------------
// Placement

double wrap_centred(double value, double width) {
  if (!(width > 0)) return value;
  const double half = width / 2;
  double v = value + half;
  v -= width * std::floor(v / width);
  // Rounding can land a value just below a multiple of the width on the width itself.
  if (v >= width) v -= width;
  return v - half;
}

std::array<std::int64_t, 2> window_tile_for(double x, double z, double wrap_width) {
  if (wrap_width > 0) {
    x -= wrap_width * std::floor(x / wrap_width);
    if (x >= wrap_width) x -= wrap_width;
  }
  return {round_tile(x - static_cast<double>(kWindowHalf)),
          round_tile(z - static_cast<double>(kWindowHalf))};
}

bool window_stays(std::array<std::int64_t, 2> tile, double x, double z, double wrap_width) {
  const double dx = wrap_centred(
      x - (static_cast<double>(tile[0]) + static_cast<double>(kWindowHalf)), wrap_width);
  const double dz = z - (static_cast<double>(tile[1]) + static_cast<double>(kWindowHalf));
  return std::abs(dx) <= kWindowDeadZone && std::abs(dz) <= kWindowDeadZone;
}

std::vector<const FrameRegion*> window_regions(const FrameLists& lists) {
  std::vector<const FrameRegion*> out;
  if (!lists.regions) return out;
  for (const FrameRegion& r : *lists.regions) {
    if (r.loaded && r.lights && r.origin_slot) out.push_back(&r);
  }
  return out;
}

std::vector<WindowSource> window_sources(const FrameLists& lists,
                                         std::span<const FrameRegion* const> regions,
                                         std::array<std::int64_t, 2> tile) {
  const double cell = lists.cell;
  const double width = lists.wrap_width();
  std::vector<WindowSource> out;
  out.reserve(regions.size());
  for (const FrameRegion* r : regions) {
    const double e = wrap_centred(static_cast<double>(tile[0]) - r->cell[0] * cell, width);
    out.push_back({.tables = r->lights,
                   .width = r->light_width,
                   .depth = r->light_depth,
                   .ox = -round_tile(e),
                   .oz = round_tile(r->cell[1] * cell - static_cast<double>(tile[1]))});
  }
  return out;
}

std::array<double, 2> scene_offset(const FrameLists& lists, std::array<std::int64_t, 2> tile) {
  const double cell = lists.cell;
  return {wrap_centred(static_cast<double>(tile[0]) - lists.home[0] * cell, lists.wrap_width()),
          static_cast<double>(tile[1]) - lists.home[1] * cell};
}

// ---------------------------------------------------------------------------------------------
// Halos

bool halo_shows(const streaming::RoofCut* cut, std::int32_t plane, std::int64_t x, std::int64_t z) {
  if (plane <= 0) return true;
  if (cut == nullptr || cut->cause == streaming::RoofCause::Nothing ||
      cut->subject_level >= plane) {
    return true;
  }
  if (cut->set_kind == streaming::kNoRoofSet) return false;
  const std::int64_t r = cut->radius;
  for (std::int64_t dx = -r; dx <= r; ++dx) {
    if (streaming::roofs::scan_row(*cut, cut->radius, x, z, dx)) return false;
  }
  return true;
}

void gather_halos(const FrameLists& lists, std::span<const FrameRegion* const> regions,
                  std::vector<GpuHalo>& out) {
  out.clear();
  const streaming::RoofCut* cut = lists.roof_cut.get();
  const auto cell = static_cast<std::int64_t>(lists.cell);
  for (const FrameRegion* r : regions) {
    const std::int64_t corner_x = r->cell[0] * cell, corner_z = r->cell[1] * cell;
    for (const qm_assets::HaloRecord& h : r->lights->halos) {
      // The tile is whole, so floor(corner + tile + 0.5) is their sum.
      if (!halo_shows(cut, h.plane, corner_x + h.tile_x, corner_z + h.tile_z)) continue;
      out.push_back({.position = h.position,
                     .origin = *r->origin_slot,
                     .colour = h.colour(),
                     .size = h.size(),
                     .mask = h.mask(),
                     .indoors = h.indoors(),
                     .reserved = {0, 0}});
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The build job

void tile_light_map_job(MapJob job) {
  // Sends a failure unless the map went out, also while an exception passes through.
  struct Answer {
    const MapJob& job;
    bool sent = false;
    ~Answer() {
      if (!sent) (void)job.sender.send(MapMessage{.generation = job.generation});
    }
  } answer{job};
  TileLightMap map =
      job.build ? job.build(job.sources, job.settings, job.window_tile, job.tile)
                : TileLightMap::build(job.sources, job.settings, job.window_tile, job.tile);
  answer.sent = true;
  (void)job.sender.send(MapMessage{.generation = job.generation, .map = std::move(map)});
}

// ---------------------------------------------------------------------------------------------
// The window

LightWindow::LightWindow(Clock clock) : LightWindow(std::move(clock), qm::channel<MapMessage>()) {}

LightWindow::LightWindow(Clock clock,
                         std::pair<qm::Sender<MapMessage>, qm::Receiver<MapMessage>> channel)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      sender_(std::move(channel.first)),
      receiver_(std::move(channel.second)) {
  last_change_ = first_change_ = clock_();
}

WindowWork LightWindow::update(const FrameLists& lists, std::array<double, 2> viewer,
                               lighting::SkyKind sky, LightMode mode) {
  textures_.reset();
  if (mode != LightMode::Off) {
    std::optional<TileLightMap> kept;
    schedule(lists, viewer, NIGHT_TUNINGS[sky], mode == LightMode::Tile, clock_(), kept);
    if (kept) apply(std::move(*kept));
  }
  place_in_scene(lists);

  WindowWork work{.textures = textures_ ? &*textures_ : nullptr};
  const std::array<std::uint64_t, 2> revisions{lists.resident_revision, lists.roof_revision};
  if (!halo_revisions_ || *halo_revisions_ != revisions) {
    halo_revisions_ = revisions;
    gather_halos(lists, window_regions(lists), halos_);
    work.halos = true;
  }
  return work;
}

void LightWindow::change(Instant now, Pending to) {
  if (pending_ == Pending::Clean) first_change_ = now;
  last_change_ = now;
  if (to == Pending::Immediate || pending_ == Pending::Clean) pending_ = to;
}

void LightWindow::schedule(const FrameLists& lists, std::array<double, 2> viewer,
                           const NightTuning& night, bool tile, Instant now,
                           std::optional<TileLightMap>& kept) {
  const WindowTuning tuning = window_tuning(night, tile);

  // Drain: every answer ends the build in flight; only the last map of this space is kept.
  while (auto message = receiver_.try_recv()) {
    in_flight_ = false;
    if (message->generation != generation_ || !message->map) continue;
    kept = std::move(message->map);
  }

  // Changes.
  if (seen_revision_ != lists.resident_revision) {
    seen_revision_ = lists.resident_revision;
    change(now, Pending::Debounced);
  }
  if (tuning_ != tuning) {
    tuning_ = tuning;
    if (started_) change(now, Pending::Immediate);
  }

  // Placement.
  const double wrap = lists.wrap_width();
  if (!window_tile_ || !window_stays(*window_tile_, viewer[0], viewer[1], wrap)) {
    if (window_regions(lists).empty()) return;
    window_tile_ = window_tile_for(viewer[0], viewer[1], wrap);
    change(now, Pending::Immediate);
  } else {
    // Schedule.
    switch (pending_) {
      case Pending::Clean: return;
      case Pending::Immediate: break;
      case Pending::Debounced:
        if (started_ && now - last_change_ < kRebuildQuiet && now - first_change_ < kRebuildLongest)
          return;
        break;
    }
  }
  if (!in_flight_) start_build(lists, tuning);
}

void LightWindow::start_build(const FrameLists& lists, const WindowTuning& tuning) {
  started_ = true;
  pending_ = Pending::Clean;
  const std::vector<const FrameRegion*> regions = window_regions(lists);
  MapJob job{.sender = sender_,
             .sources = window_sources(lists, regions, *window_tile_),
             .settings = {.fill_colour = tuning.fill,
                          .fill_spacing = tuning.fill_spacing,
                          .side = static_cast<std::uint64_t>(kWindowSide),
                          .light_radius = tuning.light_radius},
             .window_tile = *window_tile_,
             .tile = tuning.tile,
             .generation = generation_,
             .build = build_};
  in_flight_ = true;
  ++builds_;
  if (pool_) {
    pool_->spawn([job = std::move(job)]() mutable { tile_light_map_job(std::move(job)); });
    return;
  }
  // Inline, the answer waits on the channel for the next update like a job's. A build that
  // throws has sent its failure; the frame goes on without a new map.
  try {
    tile_light_map_job(std::move(job));
  } catch (const std::exception& e) {
    QM_ERROR(kWindowTarget, "the tile light map build failed", {"error", e.what()});
  } catch (...) {
    QM_ERROR(kWindowTarget, "the tile light map build failed", {"error", "unknown"});
  }
}

void LightWindow::apply(TileLightMap map) {
  const std::array<std::int64_t, 2> tile{map.window_x, map.window_z};
  if (!map.night.empty()) {
    uploaded_ = UploadedMap{.window_x = tile[0], .window_z = tile[1], .storeys = map.storeys};
  }
  lights_tile_ = tile;
  QM_DEBUG(kWindowTarget, "light window uploaded", {"sources", map.sources},
           {"lights", map.lights.size()},
           {"ms", (static_cast<double>(map.duration_seconds) + map.duration_nanos / 1e9) * 1000.0});
  window_lights_ = std::move(map.lights);
  if (!map.night.empty()) textures_ = std::move(map);
}

void LightWindow::place_in_scene(const FrameLists& lists) {
  if (uploaded_) {
    const auto [x, z] = scene_offset(lists, {uploaded_->window_x, uploaded_->window_z});
    window_corner_ = {static_cast<float>(x), static_cast<float>(z)};
  }
  point_sources_.clear();
  if (!lights_tile_) return;
  const auto [ox, oz] = scene_offset(lists, *lights_tile_);
  for (const WindowLight& l : window_lights_) {
    point_sources_.push_back({.light = l,
                              .scene = {static_cast<float>(l.position[0] + ox), l.position[1],
                                        static_cast<float>(l.position[2] + oz)}});
  }
}

void LightWindow::reset_space() {
  ++generation_;
  window_tile_.reset();
  lights_tile_.reset();
  uploaded_.reset();
  window_lights_.clear();
  point_sources_.clear();
  halos_.clear();
  seen_revision_.reset();
  halo_revisions_.reset();
  window_corner_ = {0, 0};
  pending_ = Pending::Clean;
  textures_.reset();
}

}  // namespace qm_render::lights
