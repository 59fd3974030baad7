/*
 * Builds the debug HUD's text lines from one frame's HudStats, and the space picker's visible
 * rows. hud_lines summarises the frame history once, then adds sections in a fixed order: frame
 * timings, per-pass timings, the newest draw count, then the instance, shadow, animation and world
 * figures when present, an optional live line and a footer. Each helper appends to the same
 * vector, so the order of the calls is the order of the lines on screen. picker_rows works on its
 * own: it picks a window of at most 32 spaces that keeps the cursor in view, and marks the cursor
 * and selected rows.
 */
#include "render/overlay/hud.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "render/space_picker.hpp"

namespace qm_render {
namespace {

constexpr std::size_t kRecentFrames = 120;
constexpr std::size_t kPickerRows = 32;
constexpr std::int64_t kRowsAboveCursor = 16;
constexpr double kMiB = 1.0 / (1024.0 * 1024.0);

// Milliseconds as whole seconds plus the nanoseconds of the second, so that long durations
// keep their fraction.
double duration_ms(Duration d) {
  // For example, 3,500,000,000 ns splits into 3 whole seconds plus 0.5, giving 3500 ms.
  const std::int64_t ns = d.count();
  return (static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9) *
         1000.0;
}

// fmt counts significant digits in "{:6.2}"; the HUD wants two decimals, hence the `f`.
void ms_cell(std::string& out, Duration d) {
  fmt::format_to(std::back_inserter(out), "{:6.2f} ms", duration_ms(d));
}

void pass_cell(std::string& out, const PassStat& stat) {
  if (stat.sampled) {
    fmt::format_to(std::back_inserter(out), "{:6.3f}", stat.smoothed);
  } else {
    // Padded to six characters so an unsampled cell lines up with the numeric ones.
    out += "   n/a";
  }
}

// The calls figure: the draw count of the newest record.
std::uint32_t newest_draws(const qm_engine::FrameHistory& history) {
  // The history comes back in two parts. The newest record is the last one of the second part, or
  // of the first when the second is empty; an empty history shows 0.
  const auto [older, newer] = history.since(0);
  if (!newer.empty()) return newer.back().draws;
  if (!older.empty()) return older.back().draws;
  return 0;
}

void frame_lines(std::vector<std::string>& lines, const HudStats& stats,
                 const qm_engine::RecentStats& recent) {
  lines.push_back(fmt::format("{} {} {}", stats.backend, stats.adapter, stats.present_mode));

  std::string cpu = "cpu     ";
  ms_cell(cpu, recent.cpu_mean);
  cpu += " mean ";
  ms_cell(cpu, recent.cpu_max);
  cpu += " max";
  lines.push_back(std::move(cpu));

  const double present_ms = duration_ms(recent.present_mean);
  std::string present = "present ";
  ms_cell(present, recent.present_mean);
  present += " mean ";
  ms_cell(present, recent.present_max);
  // Rate from the mean present interval: 16.67 ms gives 60.0 Hz. A mean of zero or less shows 0
  // rather than dividing by it.
  fmt::format_to(std::back_inserter(present), " max {:5.1f} Hz",
                 present_ms > 0 ? 1000.0 / present_ms : 0.0);
  lines.push_back(std::move(present));

  std::string gpu = "gpu     ";
  // Both GPU figures must be present; a mean without a max shows n/a.
  if (recent.gpu_mean && recent.gpu_max) {
    ms_cell(gpu, *recent.gpu_mean);
    gpu += " mean ";
    ms_cell(gpu, *recent.gpu_max);
    gpu += " max";
  } else {
    gpu += "n/a";
  }
  lines.push_back(std::move(gpu));
}

void pass_lines(std::vector<std::string>& lines, const PassTimings& timings) {
  // The header is written only before the first pass that has a sampled figure, so no table
  // appears when no pass was sampled.
  bool header = false;
  for (const Pass pass : kPasses) {
    const PassStat& cpu = timings.cpu(pass);
    const PassStat& gpu = timings.gpu(pass);
    if (!cpu.sampled && !gpu.sampled) continue;
    if (!header) {
      lines.emplace_back("pass       cpu ms  gpu ms");
      header = true;
    }
    std::string line = fmt::format("{:<9} ", pass_name(pass));
    pass_cell(line, cpu);
    line += "  ";
    pass_cell(line, gpu);
    lines.push_back(std::move(line));
  }
}

void instance_lines(std::vector<std::string>& lines, const HudInstances& inst) {
  lines.push_back(fmt::format("inst    {} visible {} ({} cull)", inst.instances, inst.visible,
                              inst.cull == CullSide::Gpu ? "gpu" : "cpu"));
  lines.push_back(fmt::format("draws   {} tris {}", inst.draws, inst.tris));
  std::size_t top = 0;
  // top ends at the highest level with a non-zero count. For example, counts {5, 0, 3, 0, ...}
  // print "5 0 3". All zeros leave top at 0, so a single "0" is printed.
  for (std::size_t level = 0; level < inst.lods.size(); ++level) {
    if (inst.lods[level] != 0) top = level;
  }
  std::string lods = "lods    ";
  for (std::size_t level = 0; level <= top; ++level) {
    if (level > 0) lods += ' ';
    fmt::format_to(std::back_inserter(lods), "{}", inst.lods[level]);
  }
  lines.push_back(std::move(lods));
}

void shadow_lines(std::vector<std::string>& lines, const HudShadows& shadows) {
  lines.push_back(fmt::format("shadow  {} pcf {:.2f} cache {} (F7 view, F5/F6 pcf)", shadows.mode,
                              shadows.pcf, shadows.cache ? "on" : "off"));
  // The arrays hold four cascades; a count beyond them must not index past their end.
  const std::size_t count = std::min<std::size_t>(shadows.cascade_count, 4);
  std::string splits = "splits  ";
  for (std::size_t k = 0; k < count; ++k) {
    if (k > 0) splits += ' ';
    fmt::format_to(std::back_inserter(splits), "{:.0f}", shadows.splits[k]);
  }
  fmt::format_to(std::back_inserter(splits), " m at {}", shadows.map_size);
  lines.push_back(std::move(splits));
  for (std::size_t k = 0; k < count; ++k) {
    lines.push_back(fmt::format("csm {}   redrawn {} hit {} draws {} tris {}", k,
                                shadows.redrawn[k], shadows.hits[k], shadows.cascades[k].draws,
                                shadows.cascades[k].tris));
  }
}

void animation_lines(std::vector<std::string>& lines, const HudAnimation& anim) {
  lines.push_back(fmt::format("anim    {:.3f} ms wall {:.3f} ms busy", duration_ms(anim.wall),
                              duration_ms(anim.busy)));
  lines.push_back(fmt::format("rings   {} near {} mid {} far, {} sampled", anim.near, anim.mid,
                              anim.far, anim.sampled));
}

void world_lines(std::vector<std::string>& lines, const HudWorld& world) {
  // A NaN or infinite reach prints as "whole".
  const std::string reach =
      std::isfinite(world.reach) ? fmt::format("reach {:.0f}", world.reach) : "whole";
  lines.push_back(fmt::format("space   {} at {:.0f},{:.0f} plane {}", world.space, world.x, world.y,
                              world.plane));
  // The origin prints as two zero-padded two-digit fields, e.g. {4, 7} gives "0407".
  lines.push_back(fmt::format("regions {} resident, {}, origin {:02}{:02}", world.resident, reach,
                              world.origin[0], world.origin[1]));
  lines.push_back(fmt::format("queue   {} uploading {} loading {} waiting", world.uploading,
                              world.loading, world.waiting));
  // Bytes are scaled by 1/2^20: 3,145,728 bytes shows as 3.00 MiB.
  lines.push_back(fmt::format("upload  {:.2f} MiB this frame, gpu {:.1f} MiB high {:.1f} MiB",
                              static_cast<double>(world.uploaded_bytes) * kMiB,
                              static_cast<double>(world.gpu_bytes) * kMiB,
                              static_cast<double>(world.gpu_high_water_bytes) * kMiB));
  if (!world.failed.empty()) {
    // Only the first three failures in list order are shown, sorted among themselves. Five
    // failures show those three, then " and 2 more".
    const std::size_t shown = std::min<std::size_t>(world.failed.size(), 3);
    std::vector<std::string_view> first(world.failed.begin(),
                                        world.failed.begin() + static_cast<std::ptrdiff_t>(shown));
    std::ranges::sort(first);
    std::string more;
    if (world.failed.size() > 3) more = fmt::format(" and {} more", world.failed.size() - 3);
    lines.push_back(fmt::format("FAILED  {}{}", fmt::join(first, " "), more));
  }
}

}  // namespace

std::vector<std::string> hud_lines(const HudStats& stats, bool shown) {
  std::vector<std::string> lines;
  // A hidden overlay returns no lines, and DebugWindows::show then skips the overlay window.
  if (!shown) return lines;
  const qm_engine::RecentStats recent = stats.history.recent_stats(kRecentFrames);
  // A capacity hint only; if there are more lines, the vector grows.
  lines.reserve(24);
  frame_lines(lines, stats, recent);
  pass_lines(lines, stats.timings);
  lines.push_back(fmt::format("calls   {}", newest_draws(stats.history)));
  if (stats.instances) instance_lines(lines, *stats.instances);
  if (stats.shadows) shadow_lines(lines, *stats.shadows);
  if (stats.animation) animation_lines(lines, *stats.animation);
  if (stats.world != nullptr) world_lines(lines, *stats.world);
  if (stats.live_line) lines.push_back(fmt::format("live    {}", *stats.live_line));
  // The footer gives the frame count that recent_stats reports it covered.
  lines.push_back(fmt::format("last {} frames, F3 hides", recent.frames));
  return lines;
}

std::vector<PickerRow> picker_rows(const SpacePicker& picker) {
  std::vector<PickerRow> rows;
  if (picker.spaces.empty()) return rows;
  // Signed: with fewer than 32 entries, or the cursor near the top, the terms go negative
  // and are floored at 0 rather than wrapping.
  const auto count = static_cast<std::int64_t>(picker.spaces.size());
  // The cursor is clamped to the largest int64 before the signed cast, so a huge cursor cannot
  // turn negative.
  const auto cursor = static_cast<std::int64_t>(
      std::min<std::uint64_t>(picker.cursor, std::numeric_limits<std::int64_t>::max()));
  // Example: with 100 spaces and the cursor at 90, first = min(68, 74) = 68 and rows 68 to 99 are
  // shown. With the cursor at 5, first = 0. With 10 spaces, count − 32 is floored to 0 and end is
  // 10.
  const std::int64_t first = std::min(std::max<std::int64_t>(count - kPickerRows, 0),
                                      std::max<std::int64_t>(cursor - kRowsAboveCursor, 0));
  const std::int64_t end = std::min<std::int64_t>(first + kPickerRows, count);
  rows.reserve(static_cast<std::size_t>(end - first));
  for (std::int64_t i = first; i < end; ++i) {
    const Space& space = picker.spaces[static_cast<std::size_t>(i)];
    const SpaceStart start = space.start_point();
    // "{}" writes a double in the shortest form that reads back, without a point when whole.
    rows.push_back(PickerRow{
        .text = fmt::format("{:<26} {:<30} {:>5},{:<5} p{}", space.name, space.title,
                            fmt::format("{}", start.x), fmt::format("{}", start.y), start.level),
        .is_cursor = static_cast<std::uint64_t>(i) == picker.cursor,
        .is_current = static_cast<std::uint64_t>(i) == picker.selected,
    });
  }
  return rows;
}

}  // namespace qm_render
