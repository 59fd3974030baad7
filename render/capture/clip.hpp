#pragma once
// Clips: raw RGBA frames streamed into an ffmpeg child process, which encodes them as an
// H.264 video. We never encode video ourselves; ffmpeg is found on PATH when a clip starts.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "platform/os/process.hpp"

namespace qm_render::capture {

class ClipWriter {
 public:
  // Creates the clip's folder when it has one and starts ffmpeg, reading frames of
  // `width` × `height` at `fps` from its standard input and writing `path`. None, with a
  // warning logged, when the folder cannot be made or ffmpeg cannot be started; the run then
  // goes on without a clip.
  static std::optional<ClipWriter> open(const std::filesystem::path& path, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t fps);

  // ffmpeg's argument vector for such a clip.
  static std::vector<std::string> arguments(const std::filesystem::path& path, std::uint32_t width,
                                            std::uint32_t height, std::uint32_t fps);

  ClipWriter(ClipWriter&&) noexcept = default;
  ClipWriter& operator=(ClipWriter&&) noexcept = default;
  // A writer dropped without finish or discard closes ffmpeg's input and does not wait.
  ~ClipWriter() = default;

  // Writes one frame of exactly width × height × 4 bytes, rows top to bottom, waiting while
  // ffmpeg's pipe is full. The pipe's error otherwise ("Broken pipe" once ffmpeg has ended).
  std::error_code write_frame(std::span<const std::uint8_t> rgba);

  // Ends the clip: closes ffmpeg's input, so it completes the file, and waits for it. Its
  // failures are logged; the result says whether ffmpeg completed the file. The writer is spent
  // afterwards.
  bool finish() &&;
  // Ends ffmpeg the same way without a word and removes the clip's file.
  void discard() &&;

  const std::filesystem::path& path() const { return path_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

 private:
  ClipWriter(qm_os::Child child, std::filesystem::path path, std::uint32_t width,
             std::uint32_t height)
      : child_(std::move(child)), path_(std::move(path)), width_(width), height_(height) {}

  qm_os::Child child_;
  std::filesystem::path path_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

}  // namespace qm_render::capture
