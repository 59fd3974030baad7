#pragma once
// The client preferences: one record of the player's interface settings, kept in a TOML file.
//
// `load` never fails (a missing or broken file gives the defaults); `save` writes the whole
// record beside the target and renames it over, so a crash never leaves half a file. Reading
// clamps numbers into their ranges and resets or drops non-finite ones, so a record that
// `parse` or `load` gives always meets the limits below; `save` writes a record unchanged.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <system_error>

namespace qm_ui {

enum class Level : std::uint8_t { Off, Low, High };
enum class ViewDistance : std::uint8_t { Normal, Long };
enum class Lights : std::uint8_t { Tile, Point, Off };
enum class HudMode : std::uint8_t { Fixed };
enum class DropSpeed : std::uint8_t { Slow, Normal, Fast };
enum class ChatChannel : std::uint8_t { All, Game, Proximity };

// Where a movable panel sits and its scale; a file gives all three.
struct PanelPlace {
  float x = 0.0f;
  float y = 0.0f;
  float scale = 1.0f;
  friend bool operator==(const PanelPlace&, const PanelPlace&) = default;
};

// Volumes lie in [0, 1].
struct AudioPrefs {
  bool mute = false;
  float music = 1.0f;
  float ambience = 1.0f;
  float effects = 1.0f;
  float ui = 1.0f;
  float voice = 1.0f;
  friend bool operator==(const AudioPrefs&, const AudioPrefs&) = default;
};

struct GraphicsPrefs {
  Level shadows = Level::High;
  ViewDistance view_distance = ViewDistance::Normal;
  bool hide_roofs = false;
  Level particles = Level::High;
  bool bloom = true;
  bool grade = true;
  Lights lights = Lights::Point;
  bool taa = true;
  bool ao = true;
  friend bool operator==(const GraphicsPrefs&, const GraphicsPrefs&) = default;
};

// The experience-drop display.
struct XpPrefs {
  bool drops = true;
  DropSpeed speed = DropSpeed::Normal;
  bool bar = false;
  friend bool operator==(const XpPrefs&, const XpPrefs&) = default;
};

struct ChatPrefs {
  // Width in [280, 1200], height in [120, 800].
  std::array<float, 2> size = {572.0f, 200.0f};
  ChatChannel channel = ChatChannel::All;
  bool filter = true;
  friend bool operator==(const ChatPrefs&, const ChatPrefs&) = default;
};

// Why preferences could not be read or written.
struct PrefsError {
  enum class Kind : std::uint8_t {
    Parse,  // the text is not a preferences file: `message` says why and where
    Write,  // the record has no TOML form: `message` says why
    Io,     // a file-system step failed: `message` names the step and `path` the file
  };
  Kind kind;
  std::string message;
  std::filesystem::path path;
  std::error_code code;

  // Parse, Write: the message. Io: "{message} {path}: {system error}".
  std::string to_string() const;
};

struct ClientPrefs {
  using Panels = std::map<std::string, PanelPlace, std::less<>>;
  using PanelSizes = std::map<std::string, std::array<float, 2>, std::less<>>;

  std::uint32_t version = 1;
  float hud_scale = 1.0f;  // [0.5, 4]
  bool reduced_motion = false;
  bool minimap_rotate = true;
  float minimap_zoom = 3.0f;  // [2, 6]
  Panels panels;              // finite numbers, scale in [0.5, 3]
  PanelSizes panel_sizes;     // finite width and height
  HudMode hud_mode = HudMode::Fixed;
  bool sidebar_collapsed = false;
  bool window_maximised = true;
  AudioPrefs audio;
  GraphicsPrefs graphics;
  XpPrefs xp;
  ChatPrefs chat;

  friend bool operator==(const ClientPrefs&, const ClientPrefs&) = default;

  // The defaults of every field (the same as a value-initialised record).
  static ClientPrefs defaults() { return ClientPrefs{}; }

  // The preferences at `path`. A missing file (or folder) gives the defaults silently. A file
  // that cannot be read or parsed gives the defaults with a warning; when it could be read but
  // not used, a copy is kept beside it as "{path}.bak" first, because the next save replaces it.
  static ClientPrefs load(const std::filesystem::path& path);

  // Reads a TOML text; the whole text is refused on any error. Unknown keys are skipped.
  static std::expected<ClientPrefs, PrefsError> parse(std::string_view text);

  // The record as TOML in the fixed layout. Fails only for a panel name that is not UTF-8.
  std::expected<std::string, PrefsError> to_toml() const;

  // Writes the record to `path`: creates the missing folders, writes and flushes
  // "{stem}.toml.partial" beside it, then renames that over `path`. On failure the previous
  // file is untouched; nothing is written when the record has no TOML form.
  std::expected<void, PrefsError> save(const std::filesystem::path& path) const;

  // Keeps the panels whose numbers are all finite, with their scale clamped to [0.5, 3].
  void clean_panels();
  // Keeps the panel sizes whose two numbers are finite.
  void clean_panel_sizes();
};

}  // namespace qm_ui
