/*
 * Decodes PNG pictures with libpng into 4-byte RGBA pixels, and fetches news thumbnails through a
 * cache folder. decode_png reads from memory through a Reader cursor in three steps: it reads the
 * header, checks the size against kMaxSide before allocating anything, sets the layout transforms,
 * then reads the rows. Each step is its own setjmp function, because libpng's errors longjmp back
 * to it through on_error. fetch first tries the cache file named by cache_name for the address.
 * Otherwise it downloads, decodes, and stores the raw downloaded bytes in the cache only once they
 * have decoded.
 */
#include "launcher/thumbs.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <new>
#include <system_error>

#include <fmt/format.h>
#include <openssl/sha.h>
#include <png.h>

#include "base/log.hpp"
#include "platform/os/replace.hpp"

namespace qm_launcher::thumbs {
namespace {

// A cursor over the whole file in memory: `at` never passes `bytes.size()`, because read_bytes
// only moves it by a length it has just checked.
struct Reader {
  std::string_view bytes;
  std::size_t at = 0;
};

void read_bytes(png_structp png, png_bytep out, png_size_t length) {
  auto* reader = static_cast<Reader*>(png_get_io_ptr(png));
  // The subtraction cannot wrap, since `at` is at most the size. A request past the end calls
  // png_error, which jumps out through on_error, so the memcpy below never reads beyond the input.
  if (length > reader->bytes.size() - reader->at) {
    png_error(png, "truncated");
  }
  std::memcpy(out, reader->bytes.data() + reader->at, length);
  reader->at += length;
}

// libpng reports through longjmp. Its last message is kept for the refusal; it is never shown
// to the player.
struct Messages {
  // snprintf cuts a longer message to 127 characters and still ends it with a null. When libpng
  // gives no message, this stays empty and an Unreadable refusal has an empty detail.
  char last[128] = {};
};

void on_error(png_structp png, png_const_charp message) {
  if (auto* m = static_cast<Messages*>(png_get_error_ptr(png)); m != nullptr && message != nullptr)
    std::snprintf(m->last, sizeof m->last, "%s", message);
  // Control returns to the setjmp of whichever read step is running. This handler must not return
  // to libpng.
  png_longjmp(png, 1);
}
// Warnings are dropped; only an error stops the decode.
void on_warning(png_structp, png_const_charp) {}

// Gives none when the file cannot be opened or a read fails. An empty file gives an empty string,
// which decode_png then refuses as unreadable.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return std::nullopt;
  }
  return bytes;
}

struct Header {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int colour = 0;
  // Bytes per row after the transforms, e.g. 300 for a 100-pixel-wide RGB picture.
  std::size_t row = 0;
};

// The three libpng steps sit in functions of their own with nothing that has a destructor:
// libpng reports errors by longjmp, which would skip them.
bool read_info(png_structp png, png_infop info, Reader* reader, Header& header) {
  // setjmp returns non-zero only when on_error jumps back here after a libpng error.
  if (setjmp(png_jmpbuf(png))) {
    return false;
  }
  png_set_read_fn(png, reader, read_bytes);
  // The size is judged by us below, with a reason; libpng's own limit would refuse a large
  // picture as an unreadable one.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_read_info(png, info);
  header.width = png_get_image_width(png, info);
  header.height = png_get_image_height(png, info);
  return true;
}

bool read_layout(png_structp png, png_infop info, Header& header) {
  if (setjmp(png_jmpbuf(png))) {
    return false;
  }
  // Palette, low bit depths and transparency become 8-bit channels, and 16-bit channels are
  // reduced to 8. After the update the colour type is therefore grey, grey with alpha, RGB or
  // RGBA.
  png_set_expand(png);
  png_set_strip_16(png);
  png_read_update_info(png, info);
  header.colour = png_get_color_type(png, info);
  header.row = png_get_rowbytes(png, info);
  return true;
}

bool read_rows(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) {
    return false;
  }
  png_read_image(png, rows);
  return true;
}

PngRefusal refusal(PngRefusal::Reason reason, std::string detail) {
  return PngRefusal{.reason = reason, .detail = std::move(detail)};
}

}  // namespace

// Appends the high nibble first: the byte 0xA7 adds "a7".
void hex_string(std::string_view bytes, std::string& out) {
  constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
}

std::string cache_name(std::string_view url) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(url.data()), url.size(), digest);
  std::string name;
  // Only the first 12 of the 32 digest bytes are used, giving 24 hexadecimal digits.
  hex_string(std::string_view(reinterpret_cast<const char*>(digest), 12), name);
  return name + ".png";
}

std::string PngRefusal::to_string() const {
  switch (reason) {
    case Reason::Unreadable: return "not a readable PNG: " + detail;
    case Reason::TooLarge:
      return fmt::format("{} pixels is more than {} on a side", detail, kMaxSide);
    case Reason::NotColour: return "not an RGB or RGBA picture";
    case Reason::OutOfMemory: return "no memory for " + detail + " pixels";
  }
  // Reached only with a reason value outside the four named ones.
  return detail;
}

std::expected<Image, PngRefusal> decode_png(std::string_view bytes) {
  using Reason = PngRefusal::Reason;
  Messages messages;
  // `messages` becomes libpng's error pointer, which is how on_error finds where to keep the last
  // message.
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &messages, on_error, on_warning);
  if (png == nullptr) {
    return std::unexpected(refusal(Reason::OutOfMemory, "the decoder's"));
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    // The read struct must be freed here, because the shared destroy call below is never reached
    // on this path.
    png_destroy_read_struct(&png, nullptr, nullptr);
    return std::unexpected(refusal(Reason::OutOfMemory, "the decoder's"));
  }
  Reader reader{.bytes = bytes};
  Header header;
  std::vector<std::uint8_t> pixels;
  std::optional<PngRefusal> refused;
  // Both lambdas read `messages` and `header` when they are called, so they report the state after
  // the step that failed.
  const auto unreadable = [&] { return refusal(Reason::Unreadable, messages.last); };
  const auto size = [&] { return fmt::format("{} x {}", header.width, header.height); };
  if (!read_info(png, info, &reader, header)) {
    refused = unreadable();
  } else if (header.width > kMaxSide || header.height > kMaxSide) {
    // Refused before anything is allocated for the picture: a small file must not be able to
    // claim a huge one.
    refused = refusal(Reason::TooLarge, size());
  } else if (!read_layout(png, info, header)) {
    refused = unreadable();
  } else if (header.colour != PNG_COLOR_TYPE_RGB && header.colour != PNG_COLOR_TYPE_RGB_ALPHA) {
    refused = refusal(Reason::NotColour, {});
  } else {
    try {
      // Sides are at most 4096 and a row at most 4 × 4096 bytes, so this is at most 64 MiB. A
      // failed allocation is caught and turned into OutOfMemory instead of ending the process.
      pixels.assign(header.row * header.height, 0);
      std::vector<png_bytep> rows(header.height);
      for (png_uint_32 y = 0; y < header.height; ++y) {
        // Each row pointer points into one contiguous buffer with no padding between rows, which
        // is the layout Image promises.
        rows[y] = pixels.data() + static_cast<std::size_t>(y) * header.row;
      }
      if (!read_rows(png, rows.data())) refused = unreadable();
    } catch (const std::bad_alloc&) {
      refused = refusal(Reason::OutOfMemory, size());
    }
  }
  // Reached on every path once both structs exist, so libpng's memory is freed whether or not the
  // decode was refused.
  png_destroy_read_struct(&png, &info, nullptr);
  if (refused) {
    return std::unexpected(std::move(*refused));
  }
  Image image;
  image.width = header.width;
  image.height = header.height;
  if (header.colour == PNG_COLOR_TYPE_RGB_ALPHA) {
    image.rgba = std::move(pixels);
    return image;
  }
  // RGB is widened to RGBA: each 3-byte pixel is copied and an opaque alpha of 255 is added, e.g.
  // 12 bytes for 4 pixels become 16.
  std::size_t count = static_cast<std::size_t>(header.width) * header.height;
  image.rgba.resize(count * 4);
  for (std::size_t i = 0; i < count; ++i) {
    std::memcpy(&image.rgba[i * 4], &pixels[i * 3], 3);
    image.rgba[i * 4 + 3] = 255;
  }
  return image;
}

std::optional<Image> fetch(const http::Agent& agent,
                           const std::optional<std::filesystem::path>& cache_dir,
                           std::string_view url) {
  std::optional<std::filesystem::path> file;
  if (cache_dir) {
    file = *cache_dir / cache_name(url);
    // A cached file that cannot be read or decoded falls through to the download, and the download
    // then overwrites it.
    if (auto cached = read_whole_file(*file)) {
      if (auto image = decode_png(*cached)) {
        return std::move(*image);
      }
    }
  }
  // The download is capped at kMaxThumbnailBytes; any failure simply gives no thumbnail.
  auto body = http::get_bytes(agent, url, kMaxThumbnailBytes);
  if (!body) {
    return std::nullopt;
  }
  auto image = decode_png(*body);
  if (!image) {
    QM_DEBUG("qm_launcher::thumbs", "a thumbnail was refused", {"url", url},
             {"why", image.error().to_string()});
    return std::nullopt;
  }
  // Only a body that decoded is cached, and it is stored as sent, not as pixels.
  if (file) {
    std::error_code error;
    std::filesystem::create_directories(*cache_dir, error);
    if (!error) {
      error = qm_os::replace_file_with(*file, *body);
    }
    if (error) {
      // Failing to cache only logs a warning; the decoded image is still returned.
      QM_WARN("qm_launcher::thumbs", "couldn't keep a thumbnail: " + error.message());
    }
  }
  return std::move(*image);
}

}  // namespace qm_launcher::thumbs
