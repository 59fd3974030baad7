/*
 * Runs ffmpeg as a child process that turns raw RGBA frames into an H.264 file. `open` makes the
 * clip's folder, looks ffmpeg up and starts it with the vector from `arguments`, with a pipe to
 * its standard input. `write_frame` pushes each frame's bytes down that pipe. `finish` or
 * `discard`, called on an rvalue writer, close the pipe and wait for the child. Every failure in
 * `open` is a logged warning and no writer, and `finish` logs its failures and returns false.
 */
#include "render/capture/clip.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "base/assert.hpp"
#include "base/log.hpp"

namespace qm_render::capture {
namespace {

constexpr std::string_view kClipTarget = "qm_render::readback";

// Shared by a failed look-up and a start that fails with no_such_file_or_directory, so both cases
// give the same advice.
void warn_no_ffmpeg(const std::filesystem::path& path) {
  QM_WARN(kClipTarget,
          fmt::format("ffmpeg isn't on PATH, so there is no clip; install it to get {}",
                      path.string()));
}

}  // namespace

std::vector<std::string> ClipWriter::arguments(const std::filesystem::path& path,
                                               std::uint32_t width, std::uint32_t height,
                                               std::uint32_t fps) {
  // Raw video on stdin has no header, so `-s` and `-r` alone tell ffmpeg the frame size and rate,
  // and `write_frame` must send exactly that size. The scale filter rounds each side down to even,
  // so 1921×1081 becomes 1920×1080, because yuv420p halves the chroma in both directions. `-y`
  // overwrites an existing file.
  return {
      "-y",
      "-loglevel",
      "error",
      "-f",
      "rawvideo",
      "-pix_fmt",
      "rgba",
      "-s",
      fmt::format("{}x{}", width, height),
      "-r",
      fmt::format("{}", fps),
      "-i",
      "-",
      "-vf",
      "scale=trunc(iw/2)*2:trunc(ih/2)*2",
      "-c:v",
      "libx264",
      "-pix_fmt",
      "yuv420p",
      // ffmpeg reads a name that starts with "-" as an option and one with a protocol prefix
      // ("pipe:1", "rtmp://...") as that protocol; the file protocol takes the path as it is,
      // and the container still follows the extension.
      "file:" + path.string(),
  };
}

std::optional<ClipWriter> ClipWriter::open(const std::filesystem::path& path, std::uint32_t width,
                                           std::uint32_t height, std::uint32_t fps) {
  // A bare file name has an empty parent and is written in the working folder, so there is nothing
  // to create.
  const std::filesystem::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code error;
    // This is the non-throwing overload, and a folder that already exists is not an error.
    std::filesystem::create_directories(folder, error);
    if (error) {
      QM_WARN(kClipTarget, fmt::format("could not create the folder of the clip {}: {}",
                                       path.string(), error.message()));
      return std::nullopt;
    }
  }
  std::optional<std::filesystem::path> program = qm_os::find_program("ffmpeg");
  if (!program) {
    warn_no_ffmpeg(path);
    return std::nullopt;
  }
  qm_os::ProcessOptions options;
  options.program = *program;
  options.args = arguments(path, width, height, fps);
  options.pipe_stdin = true;
  auto child = qm_os::start_process(options);
  if (!child) {
    // The program can vanish between the look-up and the start.
    if (child.error() == std::errc::no_such_file_or_directory) {
      warn_no_ffmpeg(path);
    } else {
      QM_WARN(kClipTarget, fmt::format("could not start ffmpeg for {}: {}", path.string(),
                                       child.error().message()));
    }
    return std::nullopt;
  }
  // Width and height are kept to check every frame's size, while fps lives only in ffmpeg's
  // arguments.
  return ClipWriter(std::move(*child), path, width, height);
}

std::error_code ClipWriter::write_frame(std::span<const std::uint8_t> rgba) {
  // The product is taken in 64 bits: 40000 × 40000 × 4 is 6.4e9, which would wrap in 32.
  QM_ASSERT(rgba.size() == std::uint64_t{width_} * height_ * 4,
            "a clip frame must be width × height × 4 bytes of RGBA ({} × {}, got {} bytes)", width_,
            height_, rgba.size());
  return child_.write_stdin(
      std::string_view(reinterpret_cast<const char*>(rgba.data()), rgba.size()));
}

bool ClipWriter::finish() && {
  if (child_.pid() < 0) {
    return false;  // spent: a second wait would wait for any child at all
  }
  // Closing stdin must come first: ffmpeg reads until end of input, so waiting with the pipe open
  // would block both sides. At end of input it completes the file.
  child_.close_stdin();
  auto status = child_.wait();
  if (!status) {
    QM_ERROR(kClipTarget, fmt::format("waiting for ffmpeg: {}", status.error().message()));
    return false;
  }
  // A wait that worked can still report an exit that was not a success.
  if (!status->success()) {
    QM_ERROR(kClipTarget, fmt::format("ffmpeg exited with {}", status->to_string()));
    return false;
  }
  return true;
}

void ClipWriter::discard() && {
  // This uses the same spent check as `finish`. The wait's result is ignored because the file is
  // removed anyway.
  if (child_.pid() >= 0) {
    child_.close_stdin();
    (void)child_.wait();
  }
  std::error_code ignored;
  // This is the non-throwing overload; a file ffmpeg never created is simply not there to remove.
  std::filesystem::remove(path_, ignored);
}

}  // namespace qm_render::capture
