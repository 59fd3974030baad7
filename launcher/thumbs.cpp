#include "launcher/thumbs.hpp"

#include <csetjmp>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <new>
#include <system_error>

#include <openssl/sha.h>
#include <png.h>

#include "base/log.hpp"
#include "platform/os/replace.hpp"

namespace qm_launcher::thumbs {
namespace {

struct Reader {
  std::string_view bytes;
  std::size_t at = 0;
};

void read_bytes(png_structp png, png_bytep out, png_size_t length) {
  auto* reader = static_cast<Reader*>(png_get_io_ptr(png));
  if (length > reader->bytes.size() - reader->at) {
    png_error(png, "truncated");
  }
  std::memcpy(out, reader->bytes.data() + reader->at, length);
  reader->at += length;
}

// libpng reports through longjmp; its messages are of no use to the player.
void on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_warning(png_structp, png_const_charp) {}

std::optional<std::string> read_file(const std::filesystem::path& path) {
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
  std::size_t row = 0;
};

// The two libpng steps sit in functions of their own with nothing that has a destructor:
// libpng reports errors by longjmp, which would skip them.
bool read_header(png_structp png, png_infop info, Reader* reader, Header& header) {
  if (setjmp(png_jmpbuf(png))) {
    return false;
  }
  png_set_read_fn(png, reader, read_bytes);
  // Refused before anything is allocated for the picture.
  png_set_user_limits(png, kMaxSide, kMaxSide);
  png_read_info(png, info);
  png_set_expand(png);
  png_set_strip_16(png);
  png_read_update_info(png, info);
  header.width = png_get_image_width(png, info);
  header.height = png_get_image_height(png, info);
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

}  // namespace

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
  hex_string(std::string_view(reinterpret_cast<const char*>(digest), 12), name);
  return name + ".png";
}

std::optional<Image> decode_png(std::string_view bytes) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
  if (png == nullptr) {
    return std::nullopt;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return std::nullopt;
  }
  Reader reader{.bytes = bytes};
  Header header;
  std::vector<std::uint8_t> pixels;
  bool ok = read_header(png, info, &reader, header) && header.width > 0 && header.height > 0 &&
            header.row > 0 &&
            header.height <= std::numeric_limits<std::size_t>::max() / header.row &&
            (header.colour == PNG_COLOR_TYPE_RGB || header.colour == PNG_COLOR_TYPE_RGB_ALPHA);
  if (ok) {
    try {
      pixels.assign(header.row * header.height, 0);
      std::vector<png_bytep> rows(header.height);
      for (png_uint_32 y = 0; y < header.height; ++y) {
        rows[y] = pixels.data() + static_cast<std::size_t>(y) * header.row;
      }
      ok = read_rows(png, rows.data());
    } catch (const std::bad_alloc&) {
      ok = false;
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) {
    return std::nullopt;
  }
  png_uint_32 width = header.width;
  png_uint_32 height = header.height;
  int colour = header.colour;
  Image image;
  image.width = width;
  image.height = height;
  if (colour == PNG_COLOR_TYPE_RGB_ALPHA) {
    image.rgba = std::move(pixels);
    return image;
  }
  std::size_t count = static_cast<std::size_t>(width) * height;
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
    if (auto cached = read_file(*file)) {
      if (auto image = decode_png(*cached)) {
        return image;
      }
    }
  }
  auto body = http::get_bytes(agent, url, kMaxThumbnailBytes);
  if (!body) {
    return std::nullopt;
  }
  auto image = decode_png(*body);
  if (!image) {
    return std::nullopt;
  }
  if (file) {
    std::error_code error;
    std::filesystem::create_directories(*cache_dir, error);
    if (!error) {
      error = qm_os::replace_file_with(*file, *body);
    }
    if (error) {
      QM_WARN("qm_launcher::thumbs", "couldn't keep a thumbnail: " + error.message());
    }
  }
  return image;
}

}  // namespace qm_launcher::thumbs
