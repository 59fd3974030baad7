#pragma once
// The hearing: at most every 20 ms, on the render thread, gathers what can be heard around
// the listener (region sound sources, vehicles with a sound, entities close by, the place the
// listener stands in, where it faces) and hands the snapshot to the host's sound sink. Also
// the frame's calls on the sink: the script clock and the sequence's queued sound cues. Idle
// without a sink (the launcher has none). Log target qm_render::hearing.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "render/lights/lighting.hpp"
#include "render/seams/entities.hpp"
#include "render/seams/sound.hpp"
#include "render/seams/world.hpp"
#include "render/timings.hpp"
#include "render/views.hpp"

namespace qm_render {

// The renderer's hearing state; absent when the host gives no sink.
struct Hearing {
  Duration total{0};                  // time spent gathering
  std::optional<Instant> last{};      // the last gather
  std::unique_ptr<SoundSink> sink{};  // none once the sink has refused a snapshot
  std::uint32_t gathers = 0;
};

// What the frame gathers from.
struct GatherInput {
  const World& world;
  const CollectedFrame& frame;  // this frame's viewer cell, level and position
  std::span<const EntityRecord> entities{};
  std::span<const VehicleRecord> vehicles{};
  Vec3f eye{};
  Vec3f target{};
  float night = 0;
  lighting::SkyKind sky = lighting::SkyKind::Atmospheric;
};

// A sound cue of the shot sequence kept for the sink: at a tile (x, z) when it has one.
struct QueuedSound {
  std::string name{};
  std::optional<std::array<std::int64_t, 2>> tile{};

  bool operator==(const QueuedSound&) const = default;
};

namespace hearing {

inline constexpr auto kInterval = std::chrono::milliseconds(20);
inline constexpr double kSourceReach = 2.0;
inline constexpr double kNearbyDistance = 16.0;
inline constexpr float kVehicleRadius = 24.0F;

// Gathers and sends one snapshot, unless there is no sink or less than 20 ms have passed
// since the last gather at `now`.
void gather(Hearing& hearing, Instant now, const GatherInput& input);
// Hands the snapshot (or silence) to the sink; a refusal logs one WARN and drops the sink.
void send(Hearing& hearing, std::optional<HearingSnapshot> snapshot);
// After a gather: forgets its time and sends silence, once, when the frame has no world.
void stop(Hearing& hearing);

// The quaternion (x, y, z, w) of the rotation with columns right, up, −forward for the view
// from `eye` to `target`; the identity when the direction is not finite or nearly vertical.
std::array<float, 4> orientation(const Vec3f& eye, const Vec3f& target);

// The frame's sink clock (on recording steps only): the script time in seconds.
void clock(Hearing& hearing, std::optional<float> recording_script_time);

// The frame's hearing step: with a world (`input` given), a gather, then each queued sound
// played at its tile's ground raised by 1.0 (no position without ground there or without a
// tile); without one, a stop, then each sound played with no position.
void frame(Hearing& hearing, Instant now, const GatherInput* input,
           std::span<const QueuedSound> sounds);

// The end-of-run report's line (target qm_render::renderer): INFO "hearing on the render
// thread" with gathers and mean_us (the mean gather in microseconds).
void log_report(const Hearing& hearing);

}  // namespace hearing
}  // namespace qm_render
