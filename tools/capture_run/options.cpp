/*
 * Turns the runner's arguments into RunOptions, and those options plus a script into the engine's
 * and the renderer's settings. parse_command_line first scans the whole line for help. It then
 * reads words left to right into one local optional per option, so a repeat or a missing value is
 * refused before any rule across options applies. Only then does it build the single capture
 * target. render_config calls capture_settings, and the usage and help texts are each built once
 * into function-local statics.
 */
#include "tools/capture_run/options.hpp"

#include <charconv>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "render/lights/lighting.hpp"

namespace qm_capture_run {

namespace {

namespace target = capture::target;

#ifdef QM_CAPTURE_RUN_EXAMPLES_DIR
// Set at build time through QM_CAPTURE_RUN_EXAMPLES_DIR; without it, the help prints this relative
// path.
constexpr std::string_view kExamplesDir = QM_CAPTURE_RUN_EXAMPLES_DIR;
#else
constexpr std::string_view kExamplesDir = "tools/capture_run/examples";
#endif

// A word the command line reads as an option: "-" alone names a file.
bool option_shaped(const std::string& word) { return word.size() > 1 && word.starts_with("-"); }

// Wraps the message as the unexpected side, so each refusal in parse_command_line is a single
// return.
std::unexpected<UsageError> usage_error(std::string message) {
  return std::unexpected(UsageError{std::move(message)});
}

// Accepts only unsigned decimal digits that fill the whole text: "", "-1", "+3", "12x" and
// "4294967296" (out of range) all give none, while "007" gives 7.
std::optional<std::uint32_t> whole_number(const std::string& text) {
  std::uint32_t value = 0;
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || at != end) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

// Built on the first call and kept, so the returned reference stays valid for the rest of the
// program.
const std::string& usage() {
  static const std::string text =
      R"(usage: qm-capture-run SCRIPT [--stills DIR [--every N]] [--snaps DIR] [--clip FILE]
                      [--trace FILE] [--frames-csv FILE] [--name TEXT] [--commit TEXT]
                      [--cooked DIR]

Runs the capture script in the file SCRIPT through the engine and the renderer, in a window of
the script's size, and ends when the script does.

  --stills DIR        a PNG still of every N-th recorded step, "frame-{step:05}.png" in DIR
  --every N           with --stills: the steps that are multiples of N (default 1; 0: step 0)
  --snaps DIR         a PNG still at each of the script's snaps, named after it, in DIR
  --clip FILE         every recorded step into one H.264 clip (needs ffmpeg on PATH)
  --trace FILE        the run's trace, as JSON
  --frames-csv FILE   the time of every frame, warm-up included, as CSV
  --name TEXT         the run's name in the trace (default: the script file's stem)
  --commit TEXT       the commit text in the trace (default: empty)
  --cooked DIR        the cooked folder that loaded scenes read (see --help)
  -h, --help          what a script holds, the scenes, and example scripts

At most one of --stills, --snaps and --clip.)";
  return text;
}

// Appends the script guide to the usage text, with kExamplesDir put in place of both {0}; like
// usage(), it is made only once.
const std::string& help() {
  static const std::string text = usage() + "\n\n" +
                                  fmt::format(R"(A capture script is one record:

  Script(
    scene: Region(asset: "region:yard"),
    window: (480, 270),
    warmup_seconds: 1.0,
    duration_seconds: 0.5,
    time: Some("16:00"),
    path: [Keyframe(time: 0, position: (8, 14, 13), target: (8, 0, 8))],
  )

Its fields (only scene is required; after each, its value when left out):
  scene             what the run shows: one of the scenes below
  window            (width, height) in pixels; (1600, 900)
  warmup_seconds    wall-clock seconds drawn before recording starts; 0
  timestep_hz       recorded steps per second of script time; 60
  duration_seconds  seconds recorded when the script has no shots; 0
  overlay           the debug overlay on screen; false
  hud               read and kept, but nothing draws differently for it; true
  shadow_cache      cache the sun shadow's static layers; true
  light_stats       measure the night lights every frame; false
  time              the time of day, Some("HH:MM"); None: the renderer's own
  day_speed         how fast the day runs while recording; 0
  path              the camera: [Keyframe(time: s, position: (x, y, z), target: (x, y, z)), ...]
  shots             instead of a path: [Shot(name: "...", duration_seconds: s,
                    clock: Some(("HH:MM", "HH:MM")), path: [Keyframe(...), ...]), ...]
  inputs            [ScriptInput(at: s, event: Key(name: "W", pressed: true)), ...]
  snaps             named stills for --snaps: [ScriptSnap(name: "...", at: s), ...]

The scenes (all but Triangle, Blank and Space need a path or shots):
  Triangle                        one coloured triangle, no data
  Blank                           nothing but the interface
  Stress(draws: N, path: Direct)  N boxes on a grid; path Indirect draws them as one scene
  Cooked(area: "test")            the selection of a cooked area ("test" in the sample fixture)
  Region(asset: "region:yard")    one cooked region
  Space(space: "isle")            a streamed space of cooked regions
  Crowd(asset: "region:flat", characters: N)
                                  N characters placed on a region
  Lineup(asset: "region:slope", cells: [ScriptCell(body: "...", skin: "...",
         hair_fade: "...", hair_colour: "...", stubble: "...", at: (x, z)), ...])
                                  one dressed character per cell; the names are the
                                  catalogue's; hair, moustache, beard (Some("...")),
                                  equipment [("slot", "item")], pose (Idle, Walk, Run),
                                  seconds, yaw, height, level and opacity are optional
  Levels(asset: "...")            read and checked, but not run
Every scene but Triangle, Blank and Stress loads from the cooked folder (--cooked).

Example scripts, one for each scene but Triangle, Blank and Levels, each naming in its first
lines the qm-cooked-fixture folder it runs against, are in {0}; for instance:

  qm-cooked-fixture sample /tmp/sample
  qm-capture-run {0}/yard.ron --cooked /tmp/sample --stills /tmp/yard)",
                                              kExamplesDir);
  return text;
}

std::expected<RunOptions, UsageError> parse_command_line(std::span<const std::string> args) {
  RunOptions options;
  std::optional<std::filesystem::path> script;
  std::optional<std::filesystem::path> stills;
  std::optional<std::filesystem::path> snaps;
  std::optional<std::filesystem::path> clip;
  std::optional<std::filesystem::path> cooked;
  std::optional<std::string> every;
  std::optional<std::string> trace;
  std::optional<std::string> frames_csv;
  std::optional<std::string> commit;

  // Help wins over everything else on the line, wherever it stands: no option takes an
  // option-shaped word for its value.
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      // Every other field keeps its default and nothing else is checked, so "-h --bogus" still
      // prints the help.
      options.help = true;
      return options;
    }
  }

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A word that is not option-shaped is the script, "-" included; a second such word is refused.
    if (!option_shaped(arg)) {
      if (script) {
        return usage_error(fmt::format("unexpected argument {}", arg));
      }
      script = arg;
      continue;
    }
    // Each known option sets exactly one of these two pointers, so the one value-taking step below
    // serves options stored both as strings and as paths.
    std::optional<std::string>* text = nullptr;
    std::optional<std::filesystem::path>* path = nullptr;
    if (arg == "--stills") {
      path = &stills;
    } else if (arg == "--snaps") {
      path = &snaps;
    } else if (arg == "--clip") {
      path = &clip;
    } else if (arg == "--cooked") {
      path = &cooked;
    } else if (arg == "--every") {
      text = &every;
    } else if (arg == "--trace") {
      text = &trace;
    } else if (arg == "--frames-csv") {
      text = &frames_csv;
    } else if (arg == "--name") {
      // Writes straight into options.name, which starts empty, so --name shares the check for a
      // repeated option.
      text = &options.name;
    } else if (arg == "--commit") {
      text = &commit;
    } else {
      return usage_error(fmt::format("unknown option {}", arg));
    }
    // A value is never taken from an option-shaped word: "--stills --trace t.json" lost its
    // folder, making a folder named "--trace" would hide that, and "--name --commit x" would
    // name the run "--commit" and leave x unexplained.
    if (i + 1 >= args.size() || option_shaped(args[i + 1])) {
      return usage_error(fmt::format("{} needs a value", arg));
    }
    // The repeat check comes after the value check, so "--trace a --trace" reports the missing
    // value rather than the repeat.
    if ((text != nullptr && text->has_value()) || (path != nullptr && path->has_value())) {
      return usage_error(fmt::format("{} is given twice", arg));
    }
    // ++i consumes the value, so the loop does not read it again as the script.
    const std::string& value = args[++i];
    if (text != nullptr) {
      *text = value;
    } else {
      *path = value;
    }
  }

  if (!script) {
    return usage_error("no capture script given");
  }
  options.script = *script;
  // Counts the set optionals, so any two of the three fail here before --every is looked at.
  if (int(stills.has_value()) + int(snaps.has_value()) + int(clip.has_value()) > 1) {
    return usage_error("give at most one of --stills, --snaps and --clip");
  }
  // --every alone, or with --snaps or --clip, is refused rather than ignored.
  if (every && !stills) {
    return usage_error("--every goes with --stills");
  }
  if (stills) {
    std::uint32_t n = 1;
    if (every) {
      auto number = whole_number(*every);
      if (!number) {
        return usage_error(fmt::format("--every needs a whole number from 0 to {}, not {}",
                                       std::numeric_limits<std::uint32_t>::max(), *every));
      }
      // Any value from 0 to the uint32 maximum is kept as given; only text that is not such a
      // number is refused.
      n = *number;
    }
    options.target = target::Every{.dir = *stills, .every = n};
  } else if (snaps) {
    options.target = target::Snaps{.dir = *snaps};
  } else if (clip) {
    options.target = target::Clip{.path = *clip};
  }
  if (trace) {
    options.trace = *trace;
  }
  if (frames_csv) {
    options.frames_csv = *frames_csv;
  }
  // A missing --commit becomes an empty string, not none.
  options.commit = commit.value_or("");
  options.cooked = cooked;
  return options;
}

qm_engine::EngineConfig engine_config(const capture::Script& script) {
  qm_engine::EngineConfig config;
  // Neither slot paces: a capture run steps its own clock, so frames only need to come.
  config.pacing = qm_engine::FramePacing{.focused = {.enabled = 0, .fps = 0},
                                         .unfocused = {.enabled = 0, .fps = 0}};
  // window[0] and window[1] are taken as width and height.
  config.size = qm_engine::PhysicalSize{.width = script.window[0], .height = script.window[1]};
  // The script's numbers are used as physical pixels, so a (480, 270) script gets a window 480 by
  // 270 pixels.
  config.logical_size = false;
  return config;
}

// Takes the script by value and moves it in; without --name, "runs/yard.ron" gives the run the
// name "yard". core_cap and display are left unset.
capture::CaptureSettings capture_settings(const RunOptions& options, capture::Script script) {
  return capture::CaptureSettings{
      .script = std::move(script),
      .name = options.name.value_or(options.script.stem().string()),
      .commit = options.commit,
      .trace = options.trace,
      .target = options.target,
      .core_cap = std::nullopt,
      .display = std::nullopt,
  };
}

qm_render::RenderConfig render_config(const RunOptions& options, capture::Script script,
                                      qm_render::SceneChoice scene) {
  qm_render::RenderConfig config;
  // The overlay shows when the script asks for it, so the trace's "overlay" says what was on
  // screen.
  config.show_overlay = script.overlay;
  // The script picks the hour, how fast the day runs and whether the static shadow layers
  // are cached; a time the script's checks let through always reads.
  if (script.time) {
    // A time that parse_clock_time rejects leaves start_minutes at its default instead of failing.
    if (const auto minutes = qm_render::lighting::parse_clock_time(*script.time))
      config.start_minutes = *minutes;
  }
  config.day_speed = script.day_speed;
  config.shadow.shadow_cache = script.shadow_cache;
  // The script is moved only after its fields were read above; reading them after this line would
  // see the moved-from script.
  config.capture = capture_settings(options, std::move(script));
  config.scene = std::move(scene);
  config.frames_csv = options.frames_csv;
  // Without --cooked the renderer's default cooked_dir is kept; main reads it back from here to
  // check the folder.
  if (options.cooked) {
    config.cooked_dir = *options.cooked;
  }
  return config;
}

}  // namespace qm_capture_run
