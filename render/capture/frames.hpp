#pragma once
// The CPU side of frame capture: which recorded steps a capture target takes and under what
// file name, what a window resize does to an open capture, how the GPU's padded rows become
// tightly packed RGBA, and the error every capture operation reports.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "render/capture/png.hpp"
#include "render/capture/script_input.hpp"
#include "render/capture/settings.hpp"

namespace qm_render::capture {

// A surface's size in physical pixels.
struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const FrameSize&) const = default;
};

// ---- Errors ----

namespace clip_error {
struct Write {
  std::filesystem::path path{};  // the stills folder or the still's file
  std::string source{};
  bool operator==(const Write&) const = default;
};
struct Encode {
  std::filesystem::path path{};  // the still's file
  std::string source{};
  bool operator==(const Encode&) const = default;
};
struct Map {
  std::string message{};
  bool operator==(const Map&) const = default;
};
struct Ffmpeg {
  std::error_code source{};  // the pipe's error
  bool operator==(const Ffmpeg&) const = default;
};
struct Format {
  std::string format{};  // the surface format's name, "Rgba16Float"
  bool operator==(const Format&) const = default;
};
struct ClipResized {
  FrameSize from{};
  FrameSize to{};
  bool operator==(const ClipResized&) const = default;
};
}  // namespace clip_error

// The error of still and clip capture; its text becomes the run's error text.
struct ClipError {
  std::variant<clip_error::Write, clip_error::Encode, clip_error::Map, clip_error::Ffmpeg,
               clip_error::Format, clip_error::ClipResized>
      value;
  bool operator==(const ClipError&) const = default;

  // The PNG writer's error for a still.
  static ClipError from(const PngError& error);

  // "could not write {path}: {source}", ..., "the window was resized from (1920, 1080) to
  // (1280, 720) during the clip, so the clip is void"
  std::string to_string() const;
  // The variant's name and its fields: `Write { path: "/a/b.png", source: "..." }`.
  std::string debug_string() const;
};

// ---- Which frames ----

// A recorded step that is captured, and the snap it is captured for.
struct ChosenFrame {
  std::optional<std::string> snap{};  // the still's name, with the Snaps target only
  bool operator==(const ChosenFrame&) const = default;
};

// Whether recorded step `step` is captured: Every takes the multiples of `every` (step 0 only
// when `every` is 0), Clip takes every step, Snaps the steps a snap falls on, named after the
// first such snap in script order, None nothing. Warm-up frames are never offered.
std::optional<ChosenFrame> choose_frame(const CaptureTarget& target,
                                        std::span<const ScriptSnap> snaps,
                                        std::uint32_t timestep_hz, std::uint32_t step);

// "frame-00007.png" for step 7 ("frame-123456.png" keeps every digit), or "{snap}.png".
std::string still_name(std::uint32_t step, const std::optional<std::string>& snap);

// What an open capture does when the surface is no longer the size it was opened at.
enum class SizeRule : std::uint8_t {
  Keep,    // same size: carry on
  Reopen,  // stills: finish it and open again at the new size
  Void,    // a clip: discard it and end the run with ClipResized
};
SizeRule size_rule(const CaptureTarget& target, FrameSize opened, FrameSize current);

// ---- Pixels ----

// Bytes per row of a frame in the readback buffer: width × 4 raised to a multiple of 256, the
// GPU's row alignment for texture-to-buffer copies.
std::uint32_t padded_row_bytes(std::uint32_t width);
// The readback buffer's size for a frame of `size`.
std::uint64_t readback_bytes(FrameSize size);

// The frame's pixels, tightly packed RGBA, from rows of `padded_row_bytes` in `mapped`;
// `swap_red_blue` turns BGRA into RGBA.
std::vector<std::uint8_t> repack_rows(std::span<const std::byte> mapped, FrameSize size,
                                      std::uint32_t padded_row_bytes, bool swap_red_blue);

}  // namespace qm_render::capture
