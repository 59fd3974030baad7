/*
 * Works out, from a space and the streaming settings, the load and keep reaches, the lighting and
 * scene settings, and the first orbit view and rig. It also finds spaces in the cooked manifest's
 * "region:" names and runs the streaming-thread jobs. Framing reads the home region or the
 * whole-space chunk but never fails: a bad asset only logs a warning, and the view falls back to
 * sea level or to the space's grid size. The recook watch keeps the folder listing behind a lock
 * and uses an in-flight flag so that only one watch job runs at a time. Region and watch results
 * travel back over channels, and a send fails quietly once the world has dropped its receiver.
 */
#include "render/streaming/world_cpu.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "assets/manifest.hpp"
#include "assets/mesh.hpp"
#include "base/log.hpp"
#include "base/numeric.hpp"

namespace qm_render::streaming {

namespace {

constexpr std::string_view kStreamingTarget = "qm_render::streaming";
constexpr std::string_view kWorldTarget = "qm_render::streaming::world";
constexpr std::string_view kLoadTarget = "qm_render::streaming::load";

// max(v, 0) that takes a NaN to 0.
double at_least_zero(double v) { return v > 0 ? v : 0; }

// The nearest integer (halves away from zero) clamped to [0, top]; NaN gives 0.
std::uint64_t nearest_within(double v, std::uint32_t top) {
  // Rounds first, then clamps; `!(r > 0)` also catches NaN. For example, 3.5 gives 4, -0.2 gives
  // 0, and 20 with top 16 gives 16.
  const double r = std::round(v);
  if (!(r > 0)) return 0;
  if (r >= static_cast<double>(top)) return top;
  return static_cast<std::uint64_t>(r);
}

// Per-axis bounds that a NaN coordinate leaves unchanged.
struct AxisBox {
  // An axis stays empty until a non-NaN value lands on it, so callers can tell "never seen" from a
  // real range and fall back.
  std::array<std::optional<std::array<float, 2>>, 3> axes{};

  void add(const Point3& p) {
    for (std::size_t a = 0; a < 3; ++a) {
      if (std::isnan(p[a])) continue;
      auto& axis = axes[a];
      if (!axis) {
        axis = std::array<float, 2>{p[a], p[a]};
      } else {
        (*axis)[0] = std::min((*axis)[0], p[a]);
        (*axis)[1] = std::max((*axis)[1], p[a]);
      }
    }
  }
  bool any() const { return axes[0] || axes[1] || axes[2]; }
};

// Frames a gridded space around the start point at the ground height of its home region. With cell
// 64 and load reach 128, distance is 48, height is 32 and far is (128 + 64) × 4 = 768.
ViewSpec frame_grid(const CookedShared& cooked, const Space& space, const SpaceStart& start,
                    double load_reach) {
  const RegionGrid& grid = space.regions;
  const RegionCell home = space::cell_of(grid, start.x, start.y);
  float ground = 0;
  auto container = open_asset(cooked, space::region_key(space.key, false, home));
  std::optional<std::string> problem;
  if (!container) {
    problem = std::move(container.error());
  } else if (auto region = qm_assets::RegionAsset::parse(*container); !region) {
    problem = region.error().to_string();
  } else {
    ground = start_ground(*region, grid, home, start.x, start.y);
  }
  // Any failure above only warns; ground stays 0, so the view is framed at sea level instead of
  // failing.
  if (problem) {
    QM_WARN(kStreamingTarget, fmt::format("{}; framing at sea level", *problem));
  }
  const auto cell = static_cast<float>(grid.cell);
  return ViewSpec{
      .start = Instant::clock::now(),
      .distance = 0.75f * cell,
      .height = 0.5f * cell,
      .period = 120.0f,
      .far = (static_cast<float>(load_reach) + cell) * 4.0f,
      .centre = {static_cast<float>(start.x), ground, static_cast<float>(start.y)},
  };
}

// Collects each piece's mesh bounds by piece index. The first bad piece stops the loop, and the
// view is then framed without the chunk at all, never from partial bounds.
ViewSpec frame_whole_asset(const CookedShared& cooked, const Space& space,
                           const SpaceStart& start) {
  auto container = open_asset(cooked, space.key);
  std::optional<std::string> problem;
  std::optional<qm_assets::ChunkAsset> chunk;
  std::vector<std::optional<std::array<Point3, 2>>> bounds;
  if (!container) {
    problem = std::move(container.error());
  } else if (auto parsed = qm_assets::ChunkAsset::parse(*container); !parsed) {
    problem = parsed.error().to_string();
  } else {
    chunk = *parsed;
    for (std::uint32_t i = 0; i < chunk->pieces.size() && !problem; ++i) {
      auto piece = chunk->piece(i);
      if (!piece) {
        problem = piece.error().to_string();
        break;
      }
      auto mesh = qm_assets::MeshAsset::parse(*piece);
      if (!mesh) {
        problem = mesh.error().to_string();
        break;
      }
      bounds.push_back(std::array<Point3, 2>{mesh->header.bounds_min, mesh->header.bounds_max});
    }
  }
  if (problem) {
    QM_WARN(kStreamingTarget, fmt::format("{}; framing the area's size", *problem));
    // With no chunk, frame_whole uses only the space's grid columns and rows.
    return frame_whole(space, start, nullptr, {});
  }
  return frame_whole(space, start, &*chunk, bounds);
}

// Two-digit column and row of a "-{cc}{rr}" ending, digits only.
std::optional<std::pair<std::string, RegionCell>> grid_region_name(std::string_view name) {
  // Needs at least six characters after the prefix, with '-' fifth from the end. For example,
  // "region:moor-0312" gives key "moor" and cell (3, 12).
  constexpr std::string_view kPrefix = "region:";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  if (name.size() < 6 || name[name.size() - 5] != '-') return std::nullopt;
  const std::string_view digits = name.substr(name.size() - 4);
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const auto two = [&](std::size_t at) {
    return static_cast<std::uint32_t>((digits[at] - '0') * 10 + (digits[at + 1] - '0'));
  };
  return std::pair{std::string(name.substr(0, name.size() - 5)), RegionCell{two(0), two(2)}};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Settings, reaches and lighting

Reaches space_reaches(const Space& space, const StreamingSettings& settings) {
  // A whole space loads and keeps everything, so both reaches are infinite.
  if (space.whole) {
    constexpr double kAll = std::numeric_limits<double>::infinity();
    return {.load = kAll, .keep = kAll};
  }
  // Negative or NaN settings count as zero here.
  double asked = at_least_zero(settings.asked_reach);
  const double margin = at_least_zero(settings.reach_margin);
  double keep = asked + margin;
  const RegionGrid& grid = space.regions;
  // On a wrapping grid, keep must stay under half the wrap width less one cell, and asked shrinks
  // to match. With 8 columns of 64, half is (512 − 64) / 2 = 224. Asked 200 plus margin 50 gives
  // keep 250, which clamps to 223, and asked becomes 173.
  if (grid.wraps) {
    const double cell = grid.cell;
    const double half = (static_cast<double>(grid.columns) * cell - cell) * 0.5;
    if (keep >= half) {
      keep = at_least_zero(half - 1);
      asked = at_least_zero(keep - margin);
    }
  }
  return {.load = asked, .keep = keep};
}

// A load reach of 128 gives scale 2.0. A whole space gives 0, and the lighting and scene settings
// swap that for 1.
float reach_scale(const Space& space, double load_reach) {
  if (space.whole) return 0.0f;
  return static_cast<float>(load_reach * (1.0 / 64.0));
}

// The edge fog reach of 64 × scale gives back the load reach that reach_scale divided by 64.
// space_scene_settings repeats the same derivation, so keep the two in step.
lighting::LightingInput lighting_input(const Space& space, float scale) {
  return lighting::LightingInput{
      .view_distance = space.view_distance,
      .day_length = space.day_length,
      .daylight = space.daylight,
      .fixed_palette = space.environment == SpaceGround::Void,
      .sky = space.sky,
      .fog_scale = space.whole ? 1.0f : scale,
      .edge_fog_reach = space.whole ? std::nullopt : std::optional<float>(64.0f * scale),
  };
}

// Starts from the caller's settings and overwrites only the space-dependent fields.
SceneSettings space_scene_settings(const SceneSettings& base, const Space& space, float scale) {
  SceneSettings settings = base;
  settings.area_size = space.view_distance;
  settings.light_spread = {space.day_length, space.daylight};
  settings.environment = {space.environment, static_cast<std::uint8_t>(space.sky)};
  settings.scale = space.whole ? 1.0f : scale;
  settings.second = space.whole ? std::nullopt : std::optional<float>(64.0f * scale);
  return settings;
}

// Xors in each byte, then multiplies by the fixed prime, starting from the fixed offset value.
// Equal names always give equal hashes.
std::uint64_t space_hash(std::string_view name) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : name) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string_view text(lighting::SkyKind sky) {
  return sky == lighting::SkyKind::Airless ? "Airless" : "Atmospheric";
}

// ---------------------------------------------------------------------------------------------
// Framing

std::array<Point3, 8> box_corners(const Point3& min, const Point3& max, const TransformRows& rows) {
  std::array<Point3, 8> out{};
  for (std::size_t k = 0; k < 8; ++k) {
    const Point3 p{(k & 1) ? max[0] : min[0], (k & 2) ? max[1] : min[1], (k & 4) ? max[2] : min[2]};
    for (std::size_t r = 0; r < 3; ++r) {
      const float* row = &rows[r * 4];
      out[k][r] = row[0] * p[0] + row[1] * p[1] + row[2] * p[2] + row[3];
    }
  }
  return out;
}

std::expected<qm_assets::CookedContainer, std::string> open_asset(const CookedShared& cooked,
                                                                  std::string_view name) {
  // Turns the store's error into its text, so every framing and discovery path logs a plain
  // string.
  auto container = cooked.open(name);
  if (!container) return std::unexpected(container.error().to_string());
  return std::move(*container);
}

// Finds the start point's position relative to the home cell's corner, in world units. On a
// wrapping grid, x is folded into [-w/2, w/2): with 4 columns of 64, w is 256, and x = 250 at home
// column 0 becomes −6.
float start_ground(const qm_assets::RegionAsset& region, const RegionGrid& grid, RegionCell home,
                   double x, double z) {
  const double cell = grid.cell;
  double lx = x - home.x * cell;
  if (grid.wraps) {
    const double w = static_cast<double>(grid.columns) * cell;
    double r = std::fmod(lx + w / 2, w);
    if (r < 0) r += w;
    lx = r - w / 2;
  }
  const double lz = z - home.y * cell;
  const qm_assets::RegionHeader& h = region.header;
  // Row from z and column from x, each rounded and clamped to [0, cells]. The border offsets both
  // into the samples-wide, row-major height array.
  const std::uint64_t i = nearest_within(lz, h.cells);
  const std::uint64_t j = nearest_within(lx, h.cells);
  const std::uint64_t index = (i + h.border) * h.samples + (j + h.border);
  // An index past the heights reads as ground 0, not an error.
  return index < region.heights.size() ? region.heights[index] : 0.0f;
}

ViewSpec frame_view(const CookedShared& cooked, const Space& space, const SpaceStart& start,
                    double load_reach) {
  if (space.whole) return frame_whole_asset(cooked, space, start);
  return frame_grid(cooked, space, start, load_reach);
}

// Instances with excluded == 0 set the ground box; all others set the content box. The ground
// height is the middle of the ground box's y range.
ViewSpec frame_whole(const Space& space, const SpaceStart& start,
                     const qm_assets::ChunkAsset* chunk,
                     const std::vector<std::optional<std::array<Point3, 2>>>& bounds) {
  AxisBox ground_box;
  AxisBox content_box;
  if (chunk != nullptr) {
    for (const qm_assets::InstanceRecord& instance : chunk->instances) {
      AxisBox& box = instance.excluded == 0 ? ground_box : content_box;
      const std::uint32_t p = instance.piece;
      if (p < bounds.size() && bounds[p]) {
        for (const Point3& corner :
             box_corners((*bounds[p])[0], (*bounds[p])[1], instance.transform)) {
          box.add(corner);
        }
      } else {
        // Without a piece's bounds, only the translation column (elements 3, 7 and 11) is counted.
        const auto& t = instance.transform;
        box.add({t[3], t[7], t[11]});
      }
    }
  }
  const float ground =
      ground_box.axes[1] ? ((*ground_box.axes[1])[0] + (*ground_box.axes[1])[1]) * 0.5f : 0.0f;

  const auto width = static_cast<float>(space.grid.columns);
  const auto depth = static_cast<float>(space.grid.rows);
  // Starts from the grid's extent, half a unit around each cell. min and max keep the range
  // ordered even for a zero-sized grid.
  std::array<float, 2> rx{std::min(-0.5f, width - 0.5f), std::max(-0.5f, width - 0.5f)};
  std::array<float, 2> rz{std::min(-0.5f, depth - 0.5f), std::max(-0.5f, depth - 0.5f)};
  float top = ground;
  if (content_box.any()) {
    if (const auto& ax = content_box.axes[0])
      rx = {std::min(rx[0], (*ax)[0]), std::max(rx[1], (*ax)[1])};
    if (const auto& az = content_box.axes[2])
      rz = {std::min(rz[0], (*az)[0]), std::max(rz[1], (*az)[1])};
    if (const auto& ay = content_box.axes[1]) top = std::max({ground, (*ay)[0], (*ay)[1]});
  }

  const SpaceStart fallback = space.start_point();
  float cx = 0;
  float cz = 0;
  // Only when the start is exactly the space's default start point is the view centred on the
  // content; an explicit start is kept as given.
  if (start.x == fallback.x && start.y == fallback.y && start.level == fallback.level) {
    cx = (rx[0] + rx[1]) * 0.5f;
    cz = (rz[0] + rz[1]) * 0.5f;
  } else {
    cx = static_cast<float>(start.x);
    cz = static_cast<float>(start.y);
  }
  // The radius reaches the farthest horizontal corner, then takes in half the rise. A 10 × 10 grid
  // with no content is centred at (4.5, 4.5) with radius about 7.07. That gives d ≈ 19.4, distance
  // ≈ 14.9, height ≈ 12.5 and far ≈ 277.7.
  float radius = 0;
  for (float x : rx) {
    for (float z : rz) radius = std::max(radius, std::hypot(x - cx, z - cz));
  }
  const float rise = (top - ground) * 0.5f;
  radius = std::hypot(radius, rise);
  // A minimum radius of 4 keeps a tiny or empty space from putting the camera on top of its
  // centre.
  const float d = std::max(radius, 4.0f) / 0.36397022f;  // tan 20°
  return ViewSpec{
      .start = Instant::clock::now(),
      .distance = d * 0.76604444f,       // cos 40°
      .height = d * 0.64278758f + rise,  // sin 40°
      .period = 90.0f,
      .far = 4.0f * d + 200.0f,
      .centre = {cx, ground, cz},
  };
}

// Places the rig at the start point's grid cell and level, using the orbit's ground height and far
// distance.
Camera rig_start(const Space& space, const SpaceStart& start, const ViewSpec& orbit) {
  const auto cell = rig_cell(space.grid, start.x, start.y);
  return Camera::start(space.grid, cell[0], cell[1], start.level, orbit.centre[1], orbit.far);
}

// ---------------------------------------------------------------------------------------------
// The recook watch's memory of the cooked folder

namespace space {

// An unreadable revision is stored as none; the files are still listed from the manifest.
CookedListing list_folder(const std::filesystem::path& dir) {
  CookedListing listing{.dir = dir};
  auto revision = qm_assets::manifest::read_revision(dir);
  rescan(listing, revision ? std::move(*revision) : std::nullopt);
  return listing;
}

// Gives no changes, and leaves the listing untouched, when the revision won't read or hasn't
// moved.
RecookNotice folder_changed(CookedListing& listing) {
  auto revision = qm_assets::manifest::read_revision(listing.dir);
  if (!revision) return {};
  if (*revision == listing.revision) return {};
  return rescan(listing, std::move(*revision));
}

// If the manifest won't load, nothing changes, not even the revision, so the next check tries
// again. Otherwise it compares name→hash maps against the last listing and then replaces that
// listing.
RecookNotice rescan(CookedListing& listing, std::optional<std::string> revision) {
  auto manifest = qm_assets::Manifest::load(listing.dir);
  if (!manifest) return {};
  listing.revision = std::move(revision);
  std::map<std::string, std::string, std::less<>> files;
  for (auto& [name, entry] : manifest->assets) files.emplace(name, std::move(entry.hash));

  RecookNotice changes;
  for (const auto& [name, hash] : files) {
    const auto old = listing.files.find(name);
    if (old == listing.files.end()) {
      changes.push_back({name, ChangeKind::Added});
    } else if (old->second != hash) {
      changes.push_back({name, ChangeKind::Changed});
    }
  }
  for (const auto& [name, hash] : listing.files) {
    if (!files.contains(name)) changes.push_back({name, ChangeKind::Removed});
  }
  // Each name appears at most once, so the notice comes out sorted by name.
  std::stable_sort(changes.begin(), changes.end(),
                   [](const RecookChange& a, const RecookChange& b) {
                     if (a.name != b.name) return a.name < b.name;
                     return a.kind < b.kind;
                   });
  listing.files = std::move(files);
  return changes;
}

// Groups "region:" assets by key; each grid size is one past the highest column and row seen.
// Regions "-0000" and "-0102" give 2 columns and 3 rows.
std::vector<Space> find_spaces(const std::filesystem::path& cooked) {
  auto manifest = qm_assets::Manifest::load(cooked);
  if (!manifest) {
    QM_WARN(kStreamingTarget, fmt::format("no spaces: {}", manifest.error().to_string()));
    return {};
  }
  // key -> (its regions' names in byte order, so "0000" first; columns, rows)
  struct Found {
    std::vector<std::string> regions;
    std::uint32_t columns = 0;
    std::uint32_t rows = 0;
  };
  std::map<std::string, Found, std::less<>> keys;
  for (const auto& [name, entry] : manifest->assets) {
    const auto parsed = grid_region_name(name);
    if (!parsed || parsed->first.empty()) continue;
    Found& found = keys[parsed->first];
    found.regions.push_back(name);
    found.columns = std::max(found.columns, parsed->second.x + 1);
    found.rows = std::max(found.rows, parsed->second.y + 1);
  }

  const CookedShared shared(cooked, std::move(*manifest));
  std::vector<Space> spaces;
  for (const auto& [key, found] : keys) {
    // The cell size from the first region that reads: one damaged region must not hide the
    // whole space. It fails on its own when the world loads it, like any other region.
    std::optional<std::uint32_t> cell;
    std::string problem;
    // Names come in byte order, so the cell size is read from the first readable region. Only the
    // first problem is kept, for the warning when none reads.
    for (const std::string& name : found.regions) {
      auto container = open_asset(shared, name);
      if (!container) {
        if (problem.empty()) problem = std::move(container.error());
      } else if (auto region = qm_assets::RegionAsset::parse(*container); !region) {
        if (problem.empty()) problem = fmt::format("{}: {}", name, region.error().to_string());
      } else {
        cell = region->header.cells;
        break;
      }
    }
    if (!cell) {
      QM_WARN(kStreamingTarget, fmt::format("{}; leaving space {} out", problem, key));
      continue;
    }
    const std::uint64_t c = *cell;
    // The space's grid counts cells, so each region contributes `cells` of them on each axis.
    spaces.push_back(Space{
        .grid = {.columns = found.columns * c, .rows = found.rows * c, .wraps = false},
        .name = key,
        .title = key,
        .whole = false,
        .key = key,
        .regions = {.columns = found.columns, .rows = found.rows, .cell = *cell, .wraps = false},
    });
  }
  return spaces;
}

}  // namespace space

namespace manifest {

// A manifest that won't read leaves the current one in place, so loads carry on with the old
// hashes.
void reload(const CookedShared& cooked) {
  auto manifest = qm_assets::Manifest::load(cooked.dir());
  if (!manifest) {
    QM_WARN(kLoadTarget,
            fmt::format("the recooked manifest won't read: {}", manifest.error().to_string()));
    return;
  }
  cooked.replace_manifest(std::move(*manifest));
}

}  // namespace manifest

// ---------------------------------------------------------------------------------------------
// Streaming jobs

void run_region_job(RegionJob job) {
  // The result is sent, then the sender, source and cache are released as soon as the load ends.
  // No shared state is held until the job object itself is destroyed.
  RegionLoad load = region_load_job(*job.source, *job.cache, std::move(job.request));
  // A world that is gone has dropped its receiver: the result goes with the failed send.
  (void)job.results.send(std::move(load));
  { auto results = std::move(job.results); }
  job.source.reset();
  job.cache.reset();
}

// A failed send hands the job back in the error, and it is dropped here. Nothing retries, so the
// region's request stays unanswered.
void send_region_job(const qm_engine::StreamingSender& jobs, RegionJob job) {
  auto sent = jobs.send(qm_engine::StreamingJob(
      [job = std::move(job)]() mutable { run_region_job(std::move(job)); }));
  if (sent) return;
  { auto returned = std::move(sent.error()); }
  QM_ERROR(kWorldTarget, "the streaming thread has stopped; no more regions load");
}

// Delegates with a fresh channel; the other constructor lets a caller supply the channel's ends.
RecookWatch::RecookWatch(CookedListing listing, Clock::time_point now)
    : RecookWatch(qm::channel<RecookNotice>(), std::move(listing), now) {}

RecookWatch::RecookWatch(std::pair<qm::Sender<RecookNotice>, qm::Receiver<RecookNotice>> channel,
                         CookedListing listing, Clock::time_point now)
    : sender_(std::move(channel.first)),
      receiver_(std::move(channel.second)),
      last_start_(now),
      listing_(std::make_shared<SharedListing>()),
      in_flight_(std::make_shared<std::atomic<bool>>(false)) {
  listing_->listing = std::move(listing);
}

// Three gates apply: the watch is asked for, kSpacing has passed since the last start, and no job
// is in flight. exchange claims the flag atomically, so two callers can never both start a job.
bool RecookWatch::start(bool watch, Clock::time_point now, const qm_engine::StreamingSender& jobs,
                        std::shared_ptr<const CookedShared> cooked) {
  if (!watch || now - last_start_ < kSpacing) return false;
  if (in_flight_->exchange(true)) return false;
  last_start_ = now;
  RecookWatchJob job{.notices = sender_,
                     .listing = listing_,
                     .cooked = std::move(cooked),
                     .in_flight = in_flight_};
  auto sent =
      jobs.send(qm_engine::StreamingJob([job = std::move(job)]() mutable { run(std::move(job)); }));
  // On a failed send the flag is cleared so a later call can try again. last_start_ stays moved,
  // so that retry still waits kSpacing.
  if (sent) return true;
  { auto returned = std::move(sent.error()); }
  in_flight_->store(false);
  return false;
}

// The lock covers only the folder scan. The manifest is replaced before the notice is sent, so
// whoever takes the notice already reads the new manifest. The flag is cleared even when nothing
// changed.
void RecookWatch::run(RecookWatchJob job) {
  RecookNotice changes;
  {
    std::lock_guard lock(job.listing->lock);
    changes = space::folder_changed(job.listing->listing);
  }
  if (!changes.empty()) {
    manifest::reload(*job.cooked);
    (void)job.notices.send(std::move(changes));
  }
  job.in_flight->store(false);
}

}  // namespace qm_render::streaming
