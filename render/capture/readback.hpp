#pragma once
// Reading captured frames back from the GPU: the capture object of a run, holding the buffer
// a frame's surface texture is copied into and where the frames go (PNG stills in a folder,
// or the ffmpeg clip). Render thread only.
//
// Per captured frame: `record_copy` into the frame's encoder after its last pass, submit,
// then `collect` before the surface texture is presented.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/gpu/gpu.hpp"
#include "render/capture/clip.hpp"
#include "render/capture/frames.hpp"
#include "render/capture/settings.hpp"

namespace qm_render::capture {

// The format's name as capture errors print it ("Rgba16Float", "Bgra8UnormSrgb").
std::string_view format_name(qm_gpu::TextureFormat format);
// Rgba8Unorm, Rgba8UnormSrgb, Bgra8Unorm and Bgra8UnormSrgb: the surfaces read back as stored.
bool readback_format(qm_gpu::TextureFormat format);

namespace output {
struct Stills {
  std::filesystem::path dir{};  // exists once the capture is open
};
}  // namespace output
// Where captured frames go.
using CaptureOutput = std::variant<output::Stills, ClipWriter>;

class Readback {
 public:
  // Opens the capture of a run: checks the surface format, makes the stills folder (with its
  // parents) or starts the clip, and creates the buffer "capture readback". None for the None
  // target, or when the clip could not be started (a warning was logged). `size` must not be
  // empty: an unconfigured surface is never captured.
  static std::expected<std::optional<Readback>, ClipError> open(qm_gpu::Device& device,
                                                                const CaptureTarget& target,
                                                                qm_gpu::TextureFormat format,
                                                                FrameSize size, std::uint32_t fps);

  Readback(Readback&&) noexcept = default;
  Readback& operator=(Readback&&) noexcept = default;

  // Records the copy of `texture` (the surface texture, `size` as opened, mip 0, origin 0) into
  // the buffer.
  void record_copy(qm_gpu::CommandEncoder& encoder, const qm_gpu::Texture& texture) const;

  // Reads back the frame whose copy was submitted and writes it: the still "frame-{step:05}.png"
  // or "{snap}.png" in the folder, or the clip's next frame. Waits for the GPU.
  std::expected<void, ClipError> collect(qm_gpu::Device& device, std::uint32_t step,
                                         const std::optional<std::string>& snap);

  // Ends the capture at the end of a run or before a reopen: the clip is finished (its
  // failures are logged); stills need nothing more. The object is spent afterwards. False when
  // the clip's encoder did not complete it.
  bool finish() &&;
  // Ends a void capture: the clip is discarded, its file removed.
  void discard() &&;

  const CaptureOutput& output() const { return output_; }
  const qm_gpu::Buffer& buffer() const { return buffer_; }
  FrameSize size() const { return size_; }
  std::uint32_t padded_row_bytes() const { return padded_row_bytes_; }
  bool swap_red_blue() const { return swap_red_blue_; }

 private:
  Readback(CaptureOutput output, qm_gpu::Buffer buffer, FrameSize size, bool swap_red_blue);

  CaptureOutput output_;
  qm_gpu::Buffer buffer_;
  FrameSize size_{};
  std::uint32_t padded_row_bytes_ = 0;
  bool swap_red_blue_ = false;
};

// The renderer's capture state across a run: the open capture, if any, and whether the run
// has tried to open one.
struct CaptureState {
  std::optional<Readback> readback{};
  bool opened = false;
};

// Makes `state` ready to capture a frame of `current` size (the steps before the copy): an
// open capture of another size is reopened (stills) or discarded, which fails the frame with
// ClipResized (a clip); a run that has not tried yet opens its capture. Afterwards
// `state.readback` is the capture to copy into, or empty when the run captures nothing.
std::expected<void, ClipError> prepare_capture(CaptureState& state, qm_gpu::Device& device,
                                               const CaptureTarget& target,
                                               qm_gpu::TextureFormat format, FrameSize current,
                                               std::uint32_t fps);

}  // namespace qm_render::capture
