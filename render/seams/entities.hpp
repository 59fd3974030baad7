#pragma once
// The records a live-entity source hands the renderer each frame: the entities it knows of
// (characters, props with a name tag) and its vehicles. The renderer reads the fields below;
// the host fills them.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "assets/catalogue.hpp"
#include "render/capture/script.hpp"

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

// What an entity looks like: a dressed body, or a catalogue model set with its idles. Hosts
// share one object between frames, so an unchanged entity is recognised by identity alone.
struct Appearance {
  // A body dressed in a look and its equipment (slot name, wearable name).
  using Worn = capture::Worn;
  struct Model {
    SharedText set{};  // a catalogue model set's id
    std::shared_ptr<const std::vector<qm_assets::NpcIdle>> idles{};
  };

  std::variant<Worn, Model> form{};
};

// The same shared object, or equal content: the same form and every field equal (idles field
// by field, bone names included; a NaN never matches).
bool same_appearance(const std::shared_ptr<const Appearance>& a,
                     const std::shared_ptr<const Appearance>& b);
bool operator==(const Appearance& a, const Appearance& b);
// The form's name followed by its record, for the log.
std::string debug_form(const Appearance& appearance);

// An extra clip an entity asks to play; one request is played once per token.
struct ClipRequest {
  SharedText clip{};
  std::uint64_t token = 0;
  std::uint8_t mode = 0;  // 0 one-shot, 1 looping; 2 means no request

  bool operator==(const ClipRequest&) const = default;
};

// Where a riding entity sits: the vehicle's name and the offset (right, forward, up), metres.
struct EntitySeat {
  SharedText vehicle{};
  std::array<double, 3> offset{};

  bool operator==(const EntitySeat&) const = default;
};

struct EntityRecord {
  std::uint64_t id = 0;
  double x = 0;  // world position: the ground point the entity stands on
  double z = 0;
  std::uint64_t level = 0;
  // The first is the presence weight (0 for an entity nobody can hear or see).
  std::array<float, 2> weights{};
  SharedText tag{};                    // the overhead tag, if any
  std::optional<EntityLabel> label{};  // the overhead label, if any
  // What the cast reads. An entity without an appearance (a prop with a tag or a label) has
  // no character.
  std::array<double, 2> facing{0, 1};  // (x, z); the heading is atan2(x, z)
  std::optional<EntitySeat> seat{};
  std::shared_ptr<const Appearance> appearance{};
  std::optional<ClipRequest> clip{};
  float speed = 0;          // metres per second
  float fade = 1;           // opacity: 1 fully shown, 0 gone
  std::uint8_t motion = 0;  // 0 idle, 1 walk, 2 run, 3 sit-drive

  bool operator==(const EntityRecord&) const = default;
};

// A 3 x 4 affine transform in f64, row-major: row r is (X_r, Y_r, Z_r, T_r).
using Rows3x4d = std::array<std::array<double, 4>, 3>;

// One wheel of a vehicle type; meshes are modelled in place in model space (x right, y up,
// facing -z).
struct WheelModel {
  SharedText mesh{};
  double a = 0;  // steering coordinate across, positive to the right
  double b = 0;  // steering coordinate along, positive forward
  double radius = 0;
  Rows3x4d rest{};        // column 0 the axle direction, column 3 the wheel centre
  SharedText hub_mesh{};  // none: no hub
  Rows3x4d hub{};         // column 3 the steering pivot when a hub mesh is given
  bool steers = false;

  bool operator==(const WheelModel&) const = default;
};

// A vehicle type's body and wheels, shared by all vehicles of the type.
struct VehicleModel {
  SharedText body{};
  std::vector<WheelModel> wheels{};
  double wheelbase = 0;  // metres

  bool operator==(const VehicleModel&) const = default;
};

struct VehicleRecord {
  std::uint64_t sound_id = 0;
  double x = 0;
  double z = 0;
  SharedText sound{};  // the engine sound; a vehicle without one makes none
  std::array<float, 2> values{};
  // What is drawn.
  SharedText name{};  // identity, and its body's instance name
  SharedText mesh{};  // the whole vehicle, drawn without a model or an uncooked one
  std::shared_ptr<const std::vector<std::array<double, 2>>> contact_points{};  // (right, forward)
  std::shared_ptr<const std::vector<std::array<double, 3>>> lamps{};  // (right, forward, up)
  double y = 0;        // copied into the instance records only
  double heading = 0;  // radians: right (cos h, 0, sin h), forward (sin h, 0, -cos h)
  double yaw = 0;      // the body's turn about the ground normal, radians
  std::shared_ptr<const VehicleModel> model{};
  double speed = 0;      // only its sign is read
  double curvature = 0;  // signed path curvature, 1/m
  bool lamps_on = false;

  bool operator==(const VehicleRecord&) const = default;
};

}  // namespace qm_render
