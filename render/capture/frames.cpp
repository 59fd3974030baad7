/*
 * Holds the CPU-side decisions and data handling of capture. A capture target becomes a per-step
 * yes or no, a still's file name, and a reaction to a surface that changed size. Readback sizes
 * come from rows padded to the GPU's 256-byte alignment, and `repack_rows` strips that padding and
 * can swap red and blue. `ClipError` gets a user sentence from `to_string` and a field dump from
 * `debug_string`.
 */
#include "render/capture/frames.hpp"

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/assert.hpp"
#include "base/overloaded.hpp"

namespace qm_render::capture {
namespace {

// Prints as a tuple, e.g. "(1920, 1080)".
std::string size_text(FrameSize size) { return fmt::format("({}, {})", size.width, size.height); }

// Paths and texts in the debug form are quoted with their quotes and backslashes escaped.
std::string quote_escaped(std::string_view text) {
  // For example, a"b\c becomes "a\"b\\c"; every other character, newlines included, passes
  // unchanged.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// ---- Errors ----

ClipError ClipError::from(const PngError& error) {
  // Only a Write kind stays Write; every other PNG error kind becomes Encode, and both keep the
  // path and source text.
  if (error.kind == PngError::Kind::Write) {
    return {clip_error::Write{.path = error.path, .source = error.source}};
  }
  return {clip_error::Encode{.path = error.path, .source = error.source}};
}

std::string ClipError::to_string() const {
  return std::visit(
      qm::Overloaded{
          [](const clip_error::Write& e) {
            return fmt::format("could not write {}: {}", e.path.string(), e.source);
          },
          [](const clip_error::Encode& e) {
            return fmt::format("could not encode {}: {}", e.path.string(), e.source);
          },
          [](const clip_error::Map& e) {
            return fmt::format("reading the frame back failed: {}", e.message);
          },
          [](const clip_error::Ffmpeg& e) {
            // The pipe's error code is shown through its message, e.g. "Broken pipe" once ffmpeg
            // has ended.
            return fmt::format("ffmpeg stopped accepting frames: {}", e.source.message());
          },
          [](const clip_error::Format& e) {
            return fmt::format("{} is not a format the readback can write", e.format);
          },
          [](const clip_error::ClipResized& e) {
            return fmt::format(
                "the window was resized from {} to {} during the clip, so the clip is void",
                size_text(e.from), size_text(e.to));
          },
      },
      value);
}

std::string ClipError::debug_string() const {
  return std::visit(
      qm::Overloaded{
          [](const clip_error::Write& e) {
            // Strings and paths are quoted and escaped, the format name is left bare, and sizes
            // print as tuples.
            return fmt::format("Write {{ path: {}, source: {} }}", quote_escaped(e.path.string()),
                               quote_escaped(e.source));
          },
          [](const clip_error::Encode& e) {
            return fmt::format("Encode {{ path: {}, source: {} }}", quote_escaped(e.path.string()),
                               quote_escaped(e.source));
          },
          [](const clip_error::Map& e) { return fmt::format("Map({})", quote_escaped(e.message)); },
          [](const clip_error::Ffmpeg& e) {
            return fmt::format("Ffmpeg({})", quote_escaped(e.source.message()));
          },
          [](const clip_error::Format& e) { return fmt::format("Format({})", e.format); },
          [](const clip_error::ClipResized& e) {
            return fmt::format("ClipResized {{ from: {}, to: {} }}", size_text(e.from),
                               size_text(e.to));
          },
      },
      value);
}

// ---- Which frames ----

std::optional<ChosenFrame> choose_frame(const CaptureTarget& target,
                                        std::span<const ScriptSnap> snaps,
                                        std::uint32_t timestep_hz, std::uint32_t step) {
  return std::visit(
      qm::Overloaded{
          [](const target::None&) -> std::optional<ChosenFrame> { return std::nullopt; },
          [&](const target::Every& every) -> std::optional<ChosenFrame> {
            // A zero `every` would divide by zero, so it takes step 0 alone. Every 3 takes steps
            // 0, 3, 6 and so on.
            const bool taken = every.every == 0 ? step == 0 : step % every.every == 0;
            return taken ? std::optional(ChosenFrame{}) : std::nullopt;
          },
          [](const target::Clip&) -> std::optional<ChosenFrame> { return ChosenFrame{}; },
          [&](const target::Snaps&) -> std::optional<ChosenFrame> {
            // The step is matched against the snaps at `timestep_hz`, and the still is named after
            // the snap found.
            if (const ScriptSnap* snap = snap_at_step(snaps, step, timestep_hz)) {
              return ChosenFrame{.snap = snap->name};
            }
            return std::nullopt;
          },
      },
      target);
}

std::string still_name(std::uint32_t step, const std::optional<std::string>& snap) {
  // The snap's name is used as it stands, with no check for clashes between snaps.
  if (snap) return *snap + ".png";
  // The step is padded with zeros to at least five digits.
  return fmt::format("frame-{:05}.png", step);
}

SizeRule size_rule(const CaptureTarget& target, FrameSize opened, FrameSize current) {
  // A change in either dimension counts as a new size.
  if (opened == current) return SizeRule::Keep;
  // Every target other than Clip, None included, gets Reopen.
  return std::holds_alternative<target::Clip>(target) ? SizeRule::Void : SizeRule::Reopen;
}

// ---- Pixels ----

std::uint32_t padded_row_bytes(std::uint32_t width) {
  constexpr std::uint64_t kAlign = 256;  // the GPU layer's kCopyBytesPerRowAlignment
  const std::uint64_t row = std::uint64_t{width} * 4;
  // The row is rounded up to the next multiple of 256. Width 100 gives 400 bytes, padded to 512;
  // width 64 gives exactly 256.
  const std::uint64_t padded = (row + kAlign - 1) / kAlign * kAlign;
  // Surfaces are at most 16384 wide; a wider one is a caller's slip, not a size to wrap.
  QM_ASSERT(padded <= std::numeric_limits<std::uint32_t>::max(),
            "a frame {} pixels wide cannot be read back in rows of 32-bit length", width);
  return static_cast<std::uint32_t>(padded);
}

std::uint64_t readback_bytes(FrameSize size) {
  // Every row is padded here, the last one too, so the buffer is a little larger than
  // `repack_rows` needs.
  return std::uint64_t{padded_row_bytes(size.width)} * size.height;
}

std::vector<std::uint8_t> repack_rows(std::span<const std::byte> mapped, FrameSize size,
                                      std::uint32_t padded_row_bytes, bool swap_red_blue) {
  const std::size_t row = std::size_t{size.width} * 4;
  QM_ASSERT(padded_row_bytes >= row, "rows of {} bytes cannot hold {} pixels", padded_row_bytes,
            size.width);
  // The last row only needs its pixel bytes, not its padding. For width 100 and height 2, that is
  // 512 + 400 = 912 bytes. A height of 0 skips the check so that height − 1 cannot wrap.
  QM_ASSERT(size.height == 0 ||
                mapped.size() >= std::uint64_t{padded_row_bytes} * (size.height - 1) + row,
            "{} mapped bytes cannot hold {} rows of {} bytes", mapped.size(), size.height,
            padded_row_bytes);
  // The output holds the pixels only, with no padding.
  std::vector<std::uint8_t> out(row * size.height);
  for (std::uint32_t y = 0; y < size.height; ++y) {
    const std::byte* in = mapped.data() + std::size_t{y} * padded_row_bytes;
    std::uint8_t* dst = out.data() + std::size_t{y} * row;
    if (!swap_red_blue) {
      std::memcpy(dst, in, row);
      continue;
    }
    // Bytes 0 and 2 of each pixel trade places, while green and alpha stay.
    for (std::size_t i = 0; i < row; i += 4) {
      dst[i + 0] = static_cast<std::uint8_t>(in[i + 2]);
      dst[i + 1] = static_cast<std::uint8_t>(in[i + 1]);
      dst[i + 2] = static_cast<std::uint8_t>(in[i + 0]);
      dst[i + 3] = static_cast<std::uint8_t>(in[i + 3]);
    }
  }
  return out;
}

}  // namespace qm_render::capture
