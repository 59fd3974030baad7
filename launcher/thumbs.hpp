#pragma once
// News thumbnails: downloaded once, kept as sent in a cache folder, decoded to RGBA; and the
// one PNG decoder the launcher uses.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/http.hpp"

namespace qm_launcher::thumbs {

// RGBA, 4 bytes per pixel, rows top to bottom without padding.
struct Image {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The largest thumbnail download.
inline constexpr std::size_t kMaxThumbnailBytes = 524288;
// The largest side decoded: a small file must not be able to claim a huge picture.
inline constexpr std::uint32_t kMaxSide = 4096;

// The cached image when the cache has a file for the address that decodes; otherwise the
// download, kept in the cache when one is given. None on any failure.
std::optional<Image> fetch(const http::Agent& agent,
                           const std::optional<std::filesystem::path>& cache_dir,
                           std::string_view url);

// The cache file's name for an address: 24 hexadecimal digits of its SHA-256, then ".png".
std::string cache_name(std::string_view url);

// Why decode_png refused a picture.
struct PngRefusal {
  enum class Reason : std::uint8_t {
    Unreadable,   // not a PNG, or a damaged one: `detail` is the decoder's message
    TooLarge,     // wider or taller than kMaxSide: `detail` is "{width} x {height}"
    NotColour,    // grey, with or without alpha
    OutOfMemory,  // `detail` names what could not be had
  };
  Reason reason = Reason::Unreadable;
  std::string detail;
  std::string to_string() const;
};

// RGB or RGBA output (palette, low bit depths and transparency expanded, 16 bits reduced);
// grey pictures, oversize pictures and any decoder error are refused with their reason.
std::expected<Image, PngRefusal> decode_png(std::string_view bytes);

// The longest side a thumbnail keeps once fetched: a small file may decode to 4096 × 4096
// (64 MiB), and a feed holds up to 50 of them.
inline constexpr std::uint32_t kFitSide = 512;

// The picture box-filtered to width × height: each output pixel is the area-weighted average of
// the input it covers, channel by channel, rounded to nearest. Sizes of 0 give an empty image.
Image resize_box(const Image& image, std::uint32_t width, std::uint32_t height);
// A picture with a side over `side` scaled down so that its longer side is `side` (the other
// rounded, at least 1); any other picture, or one whose bytes do not match its size, unchanged.
Image fit(Image image, std::uint32_t side = kFitSide);

// `out` extended by two lower-case hexadecimal digits per byte.
void hex_string(std::string_view bytes, std::string& out);

}  // namespace qm_launcher::thumbs
