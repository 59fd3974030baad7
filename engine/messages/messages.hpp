#pragma once
// The messages the engine's main thread and its render thread exchange, and the input events
// and key codes they carry. Shared by the engine and the UI toolkit.
//
// Each message is a tagged record: a struct per variant, nested in the message's type so
// that it reads `AppEvent::Resized`, and one std::variant member `value` whose index is the
// variant's number. Text payloads are owned strings that travel with the message.
//
//   AppEvent event{AppEvent::Input{InputEvent{InputEvent::Key{key::KeyW, true, false}}}};
//   if (const auto* resized = event.get_if<AppEvent::Resized>()) { ... }

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "engine/messages/key_codes.hpp"

namespace qm_engine {

namespace detail {

// The shared face of the message records: variant access by type.
template <class Self>
struct Tagged {
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&static_cast<const Self*>(this)->value);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&static_cast<Self*>(this)->value);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(static_cast<const Self*>(this)->value);
  }
  // The variant's number in declaration order.
  std::size_t index() const { return static_cast<const Self*>(this)->value.index(); }

  bool operator==(const Tagged&) const = default;
};

// Lets a message be made from any one of its variants: `AppEvent event = AppEvent::Quit{};`.
template <class T, class Self, class Variant>
concept VariantOf =
    !std::is_same_v<std::remove_cvref_t<T>, Self> && std::is_constructible_v<Variant, T&&>;

}  // namespace detail

// The variants of InputButton, named InputButton::<variant> below.
namespace input_button {

struct Primary {
  bool operator==(const Primary&) const = default;
};
struct Secondary {
  bool operator==(const Secondary&) const = default;
};
struct Middle {
  bool operator==(const Middle&) const = default;
};
struct Other {
  std::uint16_t code = 0;
  bool operator==(const Other&) const = default;
};

}  // namespace input_button

// A pointer button. The platform's back button is Other with code 3 and its forward button
// Other with code 4; further buttons keep the platform's number.
struct InputButton : detail::Tagged<InputButton> {
  using Primary = input_button::Primary;
  using Secondary = input_button::Secondary;
  using Middle = input_button::Middle;
  using Other = input_button::Other;

  using Variant = std::variant<Primary, Secondary, Middle, Other>;
  Variant value;

  InputButton() = default;
  template <class T>
  requires detail::VariantOf<T, InputButton, Variant> InputButton(T&& v)
      : value(std::forward<T>(v)) {}

  bool operator==(const InputButton&) const = default;
};

// The variants of InputEvent, named InputEvent::<variant> below.
namespace input_event {

// Pointer position relative to the client area.
struct PointerMoved {
  float x = 0;
  float y = 0;
  bool operator==(const PointerMoved&) const = default;
};
struct PointerButton {
  bool pressed = false;
  InputButton button;
  bool operator==(const PointerButton&) const = default;
};
// The pointer left the window.
struct PointerLeft {
  bool operator==(const PointerLeft&) const = default;
};
struct Wheel {
  float dx = 0;
  float dy = 0;
  bool operator==(const Wheel&) const = default;
};
// A physical key (see key_codes.hpp); `repeat` marks an automatic repeat of a held key.
struct Key {
  std::uint8_t code = 0;
  bool pressed = false;
  bool repeat = false;
  bool operator==(const Key&) const = default;
};
// Committed text.
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
// An input method's composition; empty means the composition ended.
struct Preedit {
  std::string text;
  bool operator==(const Preedit&) const = default;
};
// Each flag is true while a key of that kind (either side) is held.
struct Modifiers {
  bool shift = false;
  bool ctrl = false;
  bool alt = false;
  bool super = false;
  bool operator==(const Modifiers&) const = default;
};
struct FocusLost {
  bool operator==(const FocusLost&) const = default;
};
struct FocusGained {
  bool operator==(const FocusGained&) const = default;
};

}  // namespace input_event

// Raw input for the UI and for input translation. Positions and wheel amounts are logical
// pixels (a wheel line counts 16).
struct InputEvent : detail::Tagged<InputEvent> {
  using PointerMoved = input_event::PointerMoved;
  using PointerButton = input_event::PointerButton;
  using PointerLeft = input_event::PointerLeft;
  using Wheel = input_event::Wheel;
  using Key = input_event::Key;
  using Text = input_event::Text;
  using Preedit = input_event::Preedit;
  using Modifiers = input_event::Modifiers;
  using FocusLost = input_event::FocusLost;
  using FocusGained = input_event::FocusGained;

  using Variant = std::variant<PointerMoved, PointerButton, PointerLeft, Wheel, Key, Text, Preedit,
                               Modifiers, FocusLost, FocusGained>;
  Variant value;

  InputEvent() = default;
  template <class T>
  requires detail::VariantOf<T, InputEvent, Variant> InputEvent(T&& v)
      : value(std::forward<T>(v)) {}

  bool operator==(const InputEvent&) const = default;
};

// The variants of PickerOp, named PickerOp::<variant> below.
namespace picker_op {

struct Toggle {
  bool operator==(const Toggle&) const = default;
};
// Moves the selection by `count` entries, wrapping around the list; negative moves up.
struct Move {
  std::int32_t count = 0;
  bool operator==(const Move&) const = default;
};
// Closes the picker and enters the selected space.
struct Confirm {
  bool operator==(const Confirm&) const = default;
};
// Closes it without entering.
struct Close {
  bool operator==(const Close&) const = default;
};

}  // namespace picker_op

// Operations of the renderer's space picker.
struct PickerOp : detail::Tagged<PickerOp> {
  using Toggle = picker_op::Toggle;
  using Move = picker_op::Move;
  using Confirm = picker_op::Confirm;
  using Close = picker_op::Close;

  using Variant = std::variant<Toggle, Move, Confirm, Close>;
  Variant value;

  PickerOp() = default;
  template <class T>
  requires detail::VariantOf<T, PickerOp, Variant> PickerOp(T&& v) : value(std::forward<T>(v)) {}

  bool operator==(const PickerOp&) const = default;
};

// The variants of CameraInput, named CameraInput::<variant> below.
namespace camera_input {

// One of ten movement directions, 0 to 9, held or released.
struct Key {
  std::uint8_t direction = 0;
  bool pressed = false;
  bool operator==(const Key&) const = default;
};
// Pointer movement in logical pixels.
struct Drag {
  float dx = 0;
  float dy = 0;
  bool operator==(const Drag&) const = default;
};
// The wheel's vertical amount, negated.
struct Zoom {
  float amount = 0;
  bool operator==(const Zoom&) const = default;
};
// Every held camera key is released.
struct ReleaseAll {
  bool operator==(const ReleaseAll&) const = default;
};

}  // namespace camera_input

// Inputs of the renderer's free camera.
struct CameraInput : detail::Tagged<CameraInput> {
  using Key = camera_input::Key;
  using Drag = camera_input::Drag;
  using Zoom = camera_input::Zoom;
  using ReleaseAll = camera_input::ReleaseAll;

  using Variant = std::variant<Key, Drag, Zoom, ReleaseAll>;
  Variant value;

  CameraInput() = default;
  template <class T>
  requires detail::VariantOf<T, CameraInput, Variant> CameraInput(T&& v)
      : value(std::forward<T>(v)) {}

  bool operator==(const CameraInput&) const = default;
};

// The variants of AppEvent, named AppEvent::<variant> below.
namespace app_event {

// The client area in physical pixels; 0 in either side means nothing can be drawn.
struct Resized {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Resized&) const = default;
};
// Physical pixels per logical pixel.
struct ScaleFactor {
  double scale = 1.0;
  bool operator==(const ScaleFactor&) const = default;
};
struct ToggleOverlay {
  bool operator==(const ToggleOverlay&) const = default;
};
// Shadow modes cycle on, cascades, off.
struct CycleShadowMode {
  bool operator==(const CycleShadowMode&) const = default;
};
// Light modes cycle tile, point, off.
struct CycleLightMode {
  bool operator==(const CycleLightMode&) const = default;
};
struct Picker {
  PickerOp op;
  bool operator==(const Picker&) const = default;
};
// Moves the shadow filter's tap spacing one step down (-1) or up (+1).
struct ShadowStep {
  std::int8_t step = 0;
  bool operator==(const ShadowStep&) const = default;
};
struct Camera {
  CameraInput input;
  bool operator==(const Camera&) const = default;
};
struct Input {
  InputEvent event;
  bool operator==(const Input&) const = default;
};
// Ends the render loop.
struct Quit {
  bool operator==(const Quit&) const = default;
};
// The window's content was lost (exposed, shown again): the next frame is drawn even when
// nothing on it changed.
struct Redraw {
  bool operator==(const Redraw&) const = default;
};

}  // namespace app_event

// From the main thread to the render thread (and from input translation to the renderer).
struct AppEvent : detail::Tagged<AppEvent> {
  using Resized = app_event::Resized;
  using ScaleFactor = app_event::ScaleFactor;
  using ToggleOverlay = app_event::ToggleOverlay;
  using CycleShadowMode = app_event::CycleShadowMode;
  using CycleLightMode = app_event::CycleLightMode;
  using Picker = app_event::Picker;
  using ShadowStep = app_event::ShadowStep;
  using Camera = app_event::Camera;
  using Input = app_event::Input;
  using Quit = app_event::Quit;
  using Redraw = app_event::Redraw;

  using Variant = std::variant<Resized, ScaleFactor, ToggleOverlay, CycleShadowMode, CycleLightMode,
                               Picker, ShadowStep, Camera, Input, Quit, Redraw>;
  Variant value;

  AppEvent() = default;
  template <class T>
  requires detail::VariantOf<T, AppEvent, Variant> AppEvent(T&& v) : value(std::forward<T>(v)) {}

  bool operator==(const AppEvent&) const = default;
};

// A rectangle in logical pixels: the focused text field that an input method should avoid.
struct ImeArea {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  bool operator==(const ImeArea&) const = default;
};

// The variants of RenderThreadEvent, named RenderThreadEvent::<variant> below.
namespace render_thread_event {

// The first frame has been drawn (once per run; also sent, late, by a run that finishes
// without ever drawing).
struct Drawn {
  bool operator==(const Drawn&) const = default;
};
// The render loop has ended; `error` is present when it ended in error.
struct Finished {
  std::optional<std::string> error;
  bool operator==(const Finished&) const = default;
};
// Whether the UI wants text input now; `area` is meaningless when not allowed.
struct Ime {
  bool allowed = false;
  ImeArea area;
  bool operator==(const Ime&) const = default;
};

}  // namespace render_thread_event

// From the render thread back to the main thread, through the event loop's proxy.
struct RenderThreadEvent : detail::Tagged<RenderThreadEvent> {
  using Drawn = render_thread_event::Drawn;
  using Finished = render_thread_event::Finished;
  using Ime = render_thread_event::Ime;

  using Variant = std::variant<Drawn, Finished, Ime>;
  Variant value;

  RenderThreadEvent() = default;
  template <class T>
  requires detail::VariantOf<T, RenderThreadEvent, Variant> RenderThreadEvent(T&& v)
      : value(std::forward<T>(v)) {}

  bool operator==(const RenderThreadEvent&) const = default;
};

}  // namespace qm_engine
