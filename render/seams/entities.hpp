#pragma once
// The records a live-entity source hands the renderer each frame: the entities it knows of
// (characters, props with a name tag) and its vehicles. The renderer reads the fields below;
// the host fills them.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qm_render {

// Reference-counted text shared between the host, the world and the labels.
using SharedText = std::shared_ptr<const std::string>;

// The floating label an entity may carry.
struct EntityLabel {
  SharedText text{};
  float value = 0;  // the figure shown with it
  float fade = 0;   // the label's opacity is clamp(2 × fade, 0, 1)

  bool operator==(const EntityLabel&) const = default;
};

struct EntityRecord {
  std::uint64_t id = 0;
  double x = 0;  // world position
  double z = 0;
  std::uint64_t level = 0;
  // The first is the presence weight (0 for an entity nobody can hear or see).
  std::array<float, 2> weights{};
  SharedText tag{};                    // the overhead tag, if any
  std::optional<EntityLabel> label{};  // the overhead label, if any

  bool operator==(const EntityRecord&) const = default;
};

struct VehicleRecord {
  std::uint64_t sound_id = 0;
  double x = 0;
  double z = 0;
  SharedText sound{};  // the engine sound; a vehicle without one makes none
  std::array<float, 2> values{};

  bool operator==(const VehicleRecord&) const = default;
};

}  // namespace qm_render
