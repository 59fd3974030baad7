#include "render/characters/animate.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "base/assert.hpp"

namespace qm_render::characters {

namespace {

using Clock = std::chrono::steady_clock;

// Palette slots per pool take, each take timed once.
constexpr std::size_t kSlotsPerTake = 8;

// Advances the locomotion and poses it into the slot's rows; nothing for an unsampled slot.
// Gives whether it posed.
bool pose_slot(AnimJob& job, std::span<PaletteRow> rows) {
  if (job.marker == kNotSampled) return false;
  job.marker = kNotSampled;
  job.locomotion->update(*job.motion, job.input, job.time);
  const std::size_t joints = job.motion->asset->joint_count();
  QM_ASSERT(rows.size() >= joints + 2, "a palette slot of {} rows for {} joints and 2 attach rows",
            rows.size(), joints);
  // Posing needs a few joint-sized lists; each pool thread keeps its own.
  thread_local anim::PoseScratch scratch;
  job.locomotion->pose(*job.motion, scratch, rows.first(joints), rows.subspan(joints, 2));
  return true;
}

// Poses a run of neighbouring slots' jobs, timed once into `busy`.
template <class Posed>
void pose_run(std::span<AnimJob> jobs, std::span<PaletteRow> rows, std::uint32_t stride,
              std::atomic<std::uint64_t>& busy, Posed&& posed) {
  const auto start = Clock::now();
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (pose_slot(jobs[i], rows.subspan(i * stride, stride))) posed(i);
  }
  const auto took = std::chrono::duration_cast<Duration>(Clock::now() - start).count();
  busy.fetch_add(static_cast<std::uint64_t>(took), std::memory_order_relaxed);
}

}  // namespace

namespace animate {

std::uint32_t ring_of(float distance, const std::array<float, 2>& ring_distances) {
  if (distance <= ring_distances[0]) return 0;
  if (distance <= ring_distances[1]) return 1;
  return 2;  // beyond both, or NaN
}

std::uint32_t interval(std::uint32_t ring) { return 1u << std::min<std::uint32_t>(ring, 2); }

bool due(std::uint64_t frame, std::uint32_t slot, std::uint32_t ring, bool sampled_before) {
  // The interval is a power of two: a mask, not a division, per character and frame.
  return !sampled_before || ((frame + slot) & (interval(ring) - 1)) == 0;
}

AnimStats sample(qm_engine::JobPool& pool, std::span<PaletteRow> rows,
                 std::span<std::uint8_t> written, std::uint32_t stride,
                 std::span<const AnimEntry> entries, const std::array<float, 2>& ring_distances,
                 std::uint64_t frame, float dt) {
  const auto start = Clock::now();
  AnimStats stats;
  QM_ASSERT(stride > 0, "animation over palette slots of 0 rows");
  // The jobs of the last call on this thread keep their storage: a frame allocates nothing.
  // Every job is unmarked between calls (a posed job unmarks itself, and the ones left
  // unposed are unmarked below), so no slot is posed from a job of an earlier call, and the
  // list is not cleared whole each frame.
  thread_local std::vector<AnimJob> kept;
  if (kept.size() != rows.size() / stride) kept.assign(rows.size() / stride, AnimJob{});
  thread_local std::vector<std::uint32_t> sampled_slots;  // this call's
  sampled_slots.clear();
  // The pool's threads see their own thread-local list: they are handed this one.
  const std::span<AnimJob> jobs(kept);
  for (const AnimEntry& entry : entries) {
    const std::uint32_t ring = ring_of(entry.distance, ring_distances);
    ++stats.rings[ring];
    Animation& animation = *entry.animation;
    animation.elapsed += dt;
    if (!due(frame, entry.slot, ring, animation.sampled)) continue;
    QM_ASSERT(entry.slot < jobs.size(), "palette slot {} is past the {} slots", entry.slot,
              jobs.size());
    animation.sampled = true;
    jobs[entry.slot] = AnimJob{.motion = entry.motion,
                               .locomotion = &animation.locomotion,
                               .time = animation.elapsed,
                               .input = animation.input,
                               .marker = 0};
    animation.elapsed = 0;
    sampled_slots.push_back(entry.slot);
    ++stats.sampled;
  }

  std::atomic<std::uint64_t> busy{0};
  const std::size_t slots = std::min(jobs.size(), written.size());
  const auto unmark = [](std::span<AnimJob> left) {
    for (AnimJob& job : left) job.marker = kNotSampled;
  };
  try {
    // The flags are set here afterwards, not by the takes: the takes of neighbouring slots
    // run on different threads, and their flags share cache lines.
    pool.for_each_chunk(rows.first(slots * stride), stride * kSlotsPerTake,
                        [&](std::size_t take, std::span<PaletteRow> take_rows) {
                          const std::size_t first = take * kSlotsPerTake;
                          const std::size_t count = take_rows.size() / stride;
                          pose_run(jobs.subspan(first, count), take_rows, stride, busy,
                                   [](std::size_t) {});
                        });
  } catch (...) {
    unmark(jobs);
    throw;
  }
  // Slots past the flags are never posed.
  unmark(jobs.subspan(slots));
  for (const std::uint32_t slot : sampled_slots) {
    if (slot < slots) written[slot] = 1;
  }
  stats.busy = Duration(busy.load(std::memory_order_relaxed));
  stats.wall = std::chrono::duration_cast<Duration>(Clock::now() - start);
  return stats;
}

}  // namespace animate

namespace palette {

void chunk(std::span<AnimJob> jobs, std::span<PaletteRow> rows, std::span<std::uint8_t> written,
           std::uint32_t stride, std::atomic<std::uint64_t>& busy) {
  QM_ASSERT(written.size() >= jobs.size() && rows.size() >= jobs.size() * stride,
            "a run of {} jobs over {} flags and {} rows of {} a slot", jobs.size(), written.size(),
            rows.size(), stride);
  pose_run(jobs, rows, stride, busy, [&written](std::size_t i) { written[i] = 1; });
}

}  // namespace palette
}  // namespace qm_render::characters
