#pragma once
// The PNG writer: tightly packed 8-bit RGBA pixels to a PNG (colour type 6, depth 8, no
// interlacing, no ancillary chunks, zlib level 6, each row filtered with whichever of Sub, Up,
// Average and Paeth gives the smallest sum of its bytes taken as signed). Every still, golden
// image and built picture of the project is written through it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace qm_render::capture {

struct PngError {
  enum class Kind : std::uint8_t {
    Write,   // the file could not be created, finished or put in place
    Encode,  // the header or the image data could not be encoded or written
  };
  Kind kind = Kind::Encode;
  std::filesystem::path path{};  // the file; empty for an image encoded in memory
  std::string source{};          // the system's or libpng's own words

  // "could not write {path}: {source}" or "could not encode {path}: {source}"
  std::string to_string() const;
};

// The PNG of a `width` × `height` image. `rgba` must hold exactly width × height × 4 bytes,
// rows top to bottom. A zero or oversized side is an `Encode` error in libpng's words.
std::expected<std::vector<std::uint8_t>, PngError> encode_png(std::uint32_t width,
                                                              std::uint32_t height,
                                                              std::span<const std::uint8_t> rgba);

// Writes the PNG to `path`, replacing a file there. The image goes into a hidden temporary
// file beside `path` that is renamed into place once complete, so no partial picture ever sits
// under `path`; on failure nothing is left behind. There is no flush to disk: a lost still can
// be made again, and a run writing one per frame must not wait on the disk. A `path` that is
// something other than a regular file (a folder, a device) is refused, not replaced.
std::expected<void, PngError> write_png(const std::filesystem::path& path, std::uint32_t width,
                                        std::uint32_t height, std::span<const std::uint8_t> rgba);

}  // namespace qm_render::capture
