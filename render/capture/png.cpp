#include "render/capture/png.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <system_error>

#include <fmt/format.h>
#include <png.h>

#include "base/assert.hpp"

namespace qm_render::capture {
namespace {

// Stills are written through a buffer of this size, so a large picture costs a few hundred
// system calls rather than one per libpng chunk.
constexpr std::size_t kFileBufferBytes = 8192;

std::uint64_t expected_bytes(std::uint32_t width, std::uint32_t height) {
  return std::uint64_t{width} * height * 4;
}

// Where libpng's output goes: a byte list, or a file. libpng reports failures by longjmp, so
// this holds everything the caller needs afterwards in plain members.
struct Sink {
  std::vector<std::uint8_t>* memory = nullptr;
  std::FILE* file = nullptr;
  int io_error = 0;        // errno of the write that failed
  char message[256] = {};  // libpng's words for any other failure

  // False when the bytes could not be taken; io_error or message says why.
  bool put(const png_byte* data, std::size_t length) {
    if (memory != nullptr) {
      try {
        memory->insert(memory->end(), data, data + length);
        return true;
      } catch (const std::bad_alloc&) {
        std::snprintf(message, sizeof message, "out of memory");
        return false;
      }
    }
    errno = 0;
    if (std::fwrite(data, 1, length, file) == length) {
      return true;
    }
    io_error = errno != 0 ? errno : EIO;
    return false;
  }
};

void on_error(png_structp png, png_const_charp message) {
  auto* sink = static_cast<Sink*>(png_get_error_ptr(png));
  if (sink->message[0] == '\0') {
    std::snprintf(sink->message, sizeof sink->message, "%s", message != nullptr ? message : "");
  }
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void write_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  if (!sink->put(data, length)) {
    png_error(png, "write failed");
  }
}

// Files are flushed once, by the caller, after the end chunk.
void flush_nothing(png_structp) {}

// Deflate's window for a picture `width` pixels wide: the smallest power of two that holds two
// filtered rows, between 8 KiB and zlib's 32 KiB. The filtered rows of a rendered frame are
// mostly small noisy residues with few long matches, and at level 6 deflate walks hash chains
// through the whole window looking for them; two rows keep every match against the row above
// (the Up filter has taken most of the rest), and a 256-pixel-wide noisy frame encodes twice as
// fast and no larger. Interface stills, whose long matches sit within a row or two, stay within
// 1% in size. Not below 8 KiB: each slide of the window rewrites deflate's whole hash head,
// which a smaller window would do too often to pay.
int window_bits(std::uint32_t width) {
  const std::uint64_t two_rows = 2 * (std::uint64_t{width} * 4 + 1);
  return std::clamp(static_cast<int>(std::bit_width(two_rows - 1)), 13, 15);
}

// The two libpng stages sit in functions of their own that hold nothing with a destructor:
// libpng leaves them by longjmp on failure, which would skip it.

bool write_header_and_rows(png_structp png, png_infop info, std::uint32_t width,
                           std::uint32_t height, const std::uint8_t* rgba) {
  if (setjmp(png_jmpbuf(png))) {
    return false;
  }
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 6);
  png_set_compression_window_bits(png, window_bits(width));
  // Without None in the set, libpng picks per row the filter whose bytes, taken as signed,
  // have the smallest sum of absolute values.
  png_set_filter(png, PNG_FILTER_TYPE_BASE,
                 PNG_FILTER_SUB | PNG_FILTER_UP | PNG_FILTER_AVG | PNG_FILTER_PAETH);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < height; ++y) {
    png_write_row(png, rgba + std::size_t{y} * width * 4);
  }
  return true;
}

bool write_end(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) {
    return false;
  }
  png_write_end(png, info);
  return true;
}

enum class Stage : std::uint8_t { Done, Image, End };

// Runs libpng over `sink`: Done, or the stage that failed.
Stage encode_into(Sink& sink, std::uint32_t width, std::uint32_t height,
                  std::span<const std::uint8_t> rgba) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, on_error, on_warning);
  if (png == nullptr) {
    std::snprintf(sink.message, sizeof sink.message, "libpng could not start");
    return Stage::Image;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(sink.message, sizeof sink.message, "libpng could not start");
    return Stage::Image;
  }
  png_set_write_fn(png, &sink, write_bytes, flush_nothing);
  Stage stage = Stage::Done;
  if (!write_header_and_rows(png, info, width, height, rgba.data())) {
    stage = Stage::Image;
  } else if (!write_end(png, info)) {
    stage = Stage::End;
  }
  png_destroy_write_struct(&png, &info);
  return stage;
}

std::string sink_failure(const Sink& sink) {
  if (sink.io_error != 0) {
    return std::error_code(sink.io_error, std::generic_category()).message();
  }
  return sink.message;
}

void check_size(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba) {
  QM_ASSERT(rgba.size() == expected_bytes(width, height),
            "a PNG's pixels must be width × height × 4 bytes of RGBA ({} × {} needs {}, got {})",
            width, height, expected_bytes(width, height), rgba.size());
}

// A hidden name beside `path` that no other writer picks.
std::filesystem::path temporary_beside(const std::filesystem::path& path) {
  static std::atomic<std::uint64_t> next{[] {
    std::random_device random;
    return (std::uint64_t{random()} << 32) | random();
  }()};
  return path.parent_path() /
         fmt::format(".{}.{:016x}.tmp", path.filename().string(), next.fetch_add(1));
}

std::unexpected<PngError> write_error(const std::filesystem::path& path, std::string source) {
  return std::unexpected(
      PngError{.kind = PngError::Kind::Write, .path = path, .source = std::move(source)});
}

std::string errno_text(int error) {
  return std::error_code(error != 0 ? error : EIO, std::generic_category()).message();
}

}  // namespace

std::string PngError::to_string() const {
  const char* verb = kind == Kind::Write ? "write" : "encode";
  if (path.empty()) {
    return fmt::format("could not {} the image: {}", verb, source);
  }
  return fmt::format("could not {} {}: {}", verb, path.string(), source);
}

std::expected<std::vector<std::uint8_t>, PngError> encode_png(std::uint32_t width,
                                                              std::uint32_t height,
                                                              std::span<const std::uint8_t> rgba) {
  check_size(width, height, rgba);
  std::vector<std::uint8_t> bytes;
  Sink sink{.memory = &bytes};
  if (encode_into(sink, width, height, rgba) != Stage::Done) {
    return std::unexpected(PngError{.kind = PngError::Kind::Encode, .source = sink_failure(sink)});
  }
  return bytes;
}

std::expected<void, PngError> write_png(const std::filesystem::path& path, std::uint32_t width,
                                        std::uint32_t height, std::span<const std::uint8_t> rgba) {
  check_size(width, height, rgba);
  // A rename would replace a device or an empty folder at `path` with our file.
  std::error_code status_error;
  auto status = std::filesystem::status(path, status_error);
  if (std::filesystem::is_directory(status)) {
    return write_error(path, std::make_error_code(std::errc::is_a_directory).message());
  }
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    return write_error(path, "not a regular file");
  }

  const std::filesystem::path temp = temporary_beside(path);
  // "x": never open a file that someone else put under the temporary name.
  std::FILE* file = std::fopen(temp.c_str(), "wbx");
  if (file == nullptr) {
    return write_error(path, errno_text(errno));
  }
  std::setvbuf(file, nullptr, _IOFBF, kFileBufferBytes);
  Sink sink{.file = file};
  const Stage stage = encode_into(sink, width, height, rgba);

  std::expected<void, PngError> result;
  if (stage == Stage::Image) {
    result = std::unexpected(
        PngError{.kind = PngError::Kind::Encode, .path = path, .source = sink_failure(sink)});
  } else if (stage == Stage::End) {
    result = write_error(path, sink_failure(sink));
  } else {
    // The end chunk may still sit in the buffer: a full disk shows only now.
    errno = 0;
    if (std::fflush(file) != 0) {
      result = write_error(path, errno_text(errno));
    }
  }
  errno = 0;
  if (std::fclose(file) != 0 && result) {
    result = write_error(path, errno_text(errno));
  }
  if (result) {
    std::error_code renamed;
    std::filesystem::rename(temp, path, renamed);
    if (renamed) {
      result = write_error(path, renamed.message());
    }
  }
  if (!result) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
  }
  return result;
}

}  // namespace qm_render::capture
