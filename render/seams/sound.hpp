#pragma once
// The sound sink: an optional object a host that plays the scene's sound hands the renderer
// at construction. It receives what can be heard around the listener (at most 50 times a
// second), the shot sequence's sound cues and the capture script's clock. The launcher hands
// none.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "render/lights/lighting.hpp"
#include "render/seams/entities.hpp"
#include "render/seams/world.hpp"

namespace qm_render {

struct SoundEntry {
  SharedText sound{};
  std::uint64_t id = 0;
  std::array<float, 3> position{};
  // The first is the radius (the region source's own, or 24.0 for a vehicle).
  std::array<float, 3> params{};
  std::uint8_t flag = 0;

  bool operator==(const SoundEntry&) const = default;
};

struct NearbyEntity {
  // The world's data for the entity's cell: the probe's kind and the bits of its value (zero
  // when the world has none).
  std::array<std::uint64_t, 2> cell{};
  std::uint64_t id = 0;
  GroundPoint ground{};  // not raised
  float presence = 0;

  bool operator==(const NearbyEntity&) const = default;
};

struct HearingSnapshot {
  std::vector<SoundEntry> sounds{};
  std::vector<NearbyEntity> nearby{};
  CellRecord place{};  // what the world keeps for the listener's cell; zero and none without
  std::array<float, 4> orientation{0, 0, 0, 1};  // unit quaternion (x, y, z, w)
  std::array<float, 3> listener{};               // the view's target
  float night = 0;                               // 0 by day to 1 by night
  bool covered = false;                          // no open sky over the listener
  lighting::SkyKind sky = lighting::SkyKind::Atmospheric;

  bool operator==(const HearingSnapshot&) const = default;
};

class SoundSink {
 public:
  virtual ~SoundSink() = default;

  // A snapshot, or silence. False: the sink can take no more (its receiver is gone).
  virtual bool receive(std::optional<HearingSnapshot> snapshot) = 0;
  // A sound cue of the shot sequence, at a position in world units when it has one.
  virtual void play(std::string_view sound, std::optional<std::array<float, 3>> position) = 0;
  // The capture script's time on each recorded step.
  virtual void clock(double seconds) = 0;
};

}  // namespace qm_render
