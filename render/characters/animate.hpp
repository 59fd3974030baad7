#pragma once
// Which characters are sampled this frame, and their sampling on the job pool. A character's
// distance to the viewer puts it in the near, mid or far ring, sampled every frame, every
// second or every fourth; its palette slot number staggers the characters of a ring over the
// frames. Each sampled character's pose is written into its slot of the palette's current ring
// buffer; the others are carried forward by `palette::build`.

#include <array>
#include <atomic>
#include <cstdint>
#include <span>

#include "anim/locomotion.hpp"
#include "engine/threads.hpp"
#include "render/characters/palette.hpp"
#include "render/timings.hpp"

namespace qm_render::characters {

// The last animation step's figures.
struct AnimStats {
  Duration wall{0};                      // the whole step
  Duration busy{0};                      // the jobs' own durations, summed over threads
  std::array<std::uint32_t, 3> rings{};  // characters near, mid and far
  std::uint32_t sampled = 0;

  bool operator==(const AnimStats&) const = default;
};

// A character's animation, kept in its slot.
struct Animation {
  anim::Locomotion locomotion{};
  anim::LocomotionInput input{};
  float elapsed = 0;     // seconds since it was last sampled
  bool sampled = false;  // sampled at least once
};

// One character to animate this frame; borrowed for the call.
struct AnimEntry {
  Animation* animation = nullptr;
  const anim::MotionSet* motion = nullptr;
  std::uint32_t slot = 0;  // its palette slot
  float distance = 0;      // to the viewer, metres
};

inline constexpr std::uint8_t kNotSampled = 255;

// One palette slot's job; marker kNotSampled when the slot is not sampled.
struct AnimJob {
  const anim::MotionSet* motion = nullptr;
  anim::Locomotion* locomotion = nullptr;
  float time = 0;  // seconds to advance by
  anim::LocomotionInput input{};
  std::uint8_t marker = kNotSampled;
};

namespace animate {

// 0 near (d <= near distance), 1 mid (d <= mid distance), 2 far; NaN is far.
std::uint32_t ring_of(float distance, const std::array<float, 2>& ring_distances);
// Frames between samples: 1, 2 or 4.
std::uint32_t interval(std::uint32_t ring);
// Whether a character of `ring` in `slot` is sampled on `frame`: always when it never was.
bool due(std::uint64_t frame, std::uint32_t slot, std::uint32_t ring, bool sampled_before);

// Adds dt to every entry's elapsed time, samples the due ones into their slots of `rows` (the
// palette's current ring buffer, `stride` rows a slot) on the pool and the calling thread, and
// sets their `written` flags. Returns once every job has ended.
AnimStats sample(qm_engine::JobPool& pool, std::span<PaletteRow> rows,
                 std::span<std::uint8_t> written, std::uint32_t stride,
                 std::span<const AnimEntry> entries, const std::array<float, 2>& ring_distances,
                 std::uint64_t frame, float dt);

}  // namespace animate

namespace palette {

// A run of neighbouring slots' jobs (job i is slot i of the run, `stride` rows a slot): each
// sampled slot's locomotion is advanced and posed into the slot's rows (joints, then the two
// attach rows) with this thread's scratch, and its `written` flag set; unsampled slots are
// left alone. Adds the run's nanoseconds to `busy`, timed once: a clock read costs about as
// much as posing a small character. A slot too small for the set is a programming error.
void chunk(std::span<AnimJob> jobs, std::span<PaletteRow> rows, std::span<std::uint8_t> written,
           std::uint32_t stride, std::atomic<std::uint64_t>& busy);

}  // namespace palette
}  // namespace qm_render::characters
