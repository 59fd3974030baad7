/*
 * Opens a run's frame capture, copies each captured surface texture into a mappable GPU buffer,
 * and maps it back as packed pixels for a PNG still or the next clip frame. prepare_capture checks
 * once per frame whether the open Readback still fits the surface size, and reopens or voids it
 * when it does not. Readback::open checks the format and the buffer limit, readies the folder or
 * the clip, and creates the buffer. record_copy and collect then bracket each frame's submission.
 * The buffer is mapped only inside collect, and once mapping succeeds it is unmapped before
 * collect returns.
 */
#include "render/capture/readback.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/assert.hpp"
#include "base/channel.hpp"

namespace qm_render::capture {
namespace {

using qm_gpu::TextureFormat;

// Every mapping or buffer failure becomes the Map kind of ClipError, carrying the text as given.
std::unexpected<ClipError> map_error(std::string message) {
  return std::unexpected(ClipError{clip_error::Map{.message = std::move(message)}});
}

std::string_view map_status_text(qm_gpu::MapStatus status) {
  switch (status) {
    case qm_gpu::MapStatus::Success: return "success";
    case qm_gpu::MapStatus::Aborted: return "the mapping was aborted";
    case qm_gpu::MapStatus::ValidationError: return "the GPU refused the mapping";
  }
  // Reached only for a status value outside the three listed cases.
  return "the mapping failed";
}

}  // namespace

std::string_view format_name(TextureFormat format) {
  switch (format) {
    case TextureFormat::Undefined: return "Undefined";
    case TextureFormat::R8Unorm: return "R8Unorm";
    case TextureFormat::R8Uint: return "R8Uint";
    case TextureFormat::Rg16Float: return "Rg16Float";
    case TextureFormat::Rgba8Unorm: return "Rgba8Unorm";
    case TextureFormat::Rgba8UnormSrgb: return "Rgba8UnormSrgb";
    case TextureFormat::Bgra8Unorm: return "Bgra8Unorm";
    case TextureFormat::Bgra8UnormSrgb: return "Bgra8UnormSrgb";
    case TextureFormat::Rgba16Float: return "Rgba16Float";
    case TextureFormat::R32Float: return "R32Float";
    case TextureFormat::R32Uint: return "R32Uint";
    case TextureFormat::Rgba32Float: return "Rgba32Float";
    case TextureFormat::Depth32Float: return "Depth32Float";
    case TextureFormat::Bc4RUnorm: return "Bc4RUnorm";
    case TextureFormat::Bc5RgUnorm: return "Bc5RgUnorm";
    case TextureFormat::Bc7RgbaUnorm: return "Bc7RgbaUnorm";
    case TextureFormat::Bc7RgbaUnormSrgb: return "Bc7RgbaUnormSrgb";
  }
  // A value outside the listed enumerators prints as this text rather than failing.
  return "an unknown format";
}

bool readback_format(TextureFormat format) {
  return format == TextureFormat::Rgba8Unorm || format == TextureFormat::Rgba8UnormSrgb ||
         format == TextureFormat::Bgra8Unorm || format == TextureFormat::Bgra8UnormSrgb;
}

// padded_row_bytes_ is computed once from the width, and both record_copy and collect use it, so
// the copy's row stride and the repacking always agree.
Readback::Readback(CaptureOutput output, qm_gpu::Buffer buffer, FrameSize size, bool swap_red_blue)
    : output_(std::move(output)),
      buffer_(std::move(buffer)),
      size_(size),
      padded_row_bytes_(capture::padded_row_bytes(size.width)),
      swap_red_blue_(swap_red_blue) {}

std::expected<std::optional<Readback>, ClipError> Readback::open(qm_gpu::Device& device,
                                                                 const CaptureTarget& target,
                                                                 TextureFormat format,
                                                                 FrameSize size,
                                                                 std::uint32_t fps) {
  QM_ASSERT(size.width > 0 && size.height > 0,
            "only a configured surface is captured (the size is {} × {})", size.width, size.height);
  // The format is checked before the target, so an unsupported surface format is an error even for
  // a None target that would capture nothing.
  if (!readback_format(format)) {
    return std::unexpected(
        ClipError{clip_error::Format{.format = std::string(format_name(format))}});
  }
  if (std::holds_alternative<target::None>(target)) {
    return std::nullopt;
  }
  // The GPU layer would refuse the buffer, and every frame would then fail to map with no
  // word of why.
  const std::uint64_t bytes = readback_bytes(size);
  const std::uint64_t most = device.limits().max_buffer_size;
  // A frame exactly at the device limit still passes; only a larger one is refused here.
  if (bytes > most) {
    return map_error(fmt::format(
        "the frame needs {} bytes, more than the {} bytes the device allows in one buffer", bytes,
        most));
  }

  std::optional<CaptureOutput> output;
  if (const auto* clip = std::get_if<target::Clip>(&target)) {
    auto writer = ClipWriter::open(clip->path, size.width, size.height, fps);
    if (!writer) {
      // Not an error: the caller has already marked its state as opened, so the clip is not
      // retried, and later frames simply find no capture.
      return std::nullopt;  // logged; the run goes on without a clip
    }
    output.emplace(std::move(*writer));
  } else {
    const std::filesystem::path& dir = std::holds_alternative<target::Every>(target)
                                           ? std::get<target::Every>(target).dir
                                           : std::get<target::Snaps>(target).dir;
    std::error_code error;
    // The error-code overload reports failures without throwing. When create_directories reports
    // nothing, the path may still exist as something other than a folder, and the next check turns
    // that into not_a_directory.
    std::filesystem::create_directories(dir, error);
    if (!error && !std::filesystem::is_directory(dir, error)) {
      error = std::make_error_code(std::errc::not_a_directory);
    }
    if (error) {
      return std::unexpected(ClipError{clip_error::Write{.path = dir, .source = error.message()}});
    }
    output.emplace(output::Stills{.dir = dir});
  }

  // Error scopes form a stack. OutOfMemory is pushed first and Validation second, so the first pop
  // below returns the validation result and the second the out-of-memory one. Both pops are needed
  // to leave the device's scopes balanced, and a validation error wins when both occurred.
  device.push_error_scope(qm_gpu::ErrorFilter::OutOfMemory);
  device.push_error_scope(qm_gpu::ErrorFilter::Validation);
  qm_gpu::Buffer buffer =
      device.create_buffer({.label = "capture readback",
                            .size = bytes,
                            .usage = qm_gpu::BufferUsage::MapRead | qm_gpu::BufferUsage::CopyDst});
  std::optional<qm_gpu::GpuError> refused = device.pop_error_scope();
  std::optional<qm_gpu::GpuError> out_of_memory = device.pop_error_scope();
  if (!refused) refused = std::move(out_of_memory);
  if (refused) {
    // A clip that was just started is discarded so it leaves no file behind; stills need no undo,
    // and the folder stays.
    if (auto* writer = std::get_if<ClipWriter>(&*output)) std::move(*writer).discard();
    return map_error("creating the readback buffer failed: " + refused->to_string());
  }
  // Only the two BGRA formats set the swap, and collect uses it to bring red and blue back into
  // RGBA order.
  const bool swap = format == TextureFormat::Bgra8Unorm || format == TextureFormat::Bgra8UnormSrgb;
  return Readback(std::move(*output), std::move(buffer), size, swap);
}

void Readback::record_copy(qm_gpu::CommandEncoder& encoder, const qm_gpu::Texture& texture) const {
  // Rows land padded_row_bytes_ apart in the buffer, and collect repacks them later. The extent is
  // the size the capture was opened with, so the texture passed in must match it.
  encoder.copy_texture_to_buffer(
      {.texture = texture, .mip_level = 0, .origin = {}, .aspect = qm_gpu::TextureAspect::All},
      {.buffer = buffer_,
       .layout = {.offset = 0, .bytes_per_row = padded_row_bytes_, .rows_per_image = size_.height}},
      {.width = size_.width, .height = size_.height, .depth_or_array_layers = 1});
}

std::expected<void, ClipError> Readback::collect(qm_gpu::Device& device, std::uint32_t step,
                                                 const std::optional<std::string>& snap) {
  // The callback only sends the status. The channel carries it back to this thread, and if the
  // callback is destroyed without running, its sender closes the channel.
  auto [sender, receiver] = qm::channel<qm_gpu::MapStatus>();
  buffer_.map_async(
      qm_gpu::MapMode::Read, 0, buffer_.size(),
      [sender = std::move(sender)](qm_gpu::MapStatus status) { (void)sender.send(status); });
  // A waiting poll gives the GPU layer the chance to run the map callback before the result is
  // checked.
  device.poll(qm_gpu::PollType::Wait);
  // Not a blocking receive: a callback the layer still holds but never runs would hang the
  // render thread for good.
  auto status = receiver.try_recv();
  if (!status) {
    // Closed means the sender went away without sending. Otherwise the callback simply had not run
    // yet.
    return map_error(status.error() == qm::RecvError::Closed
                         ? "the mapping was dropped before it finished"
                         : "the mapping had not finished when the device was idle");
  }
  if (*status != qm_gpu::MapStatus::Success) {
    return map_error(std::string(map_status_text(*status)));
  }
  std::span<std::byte> mapped = buffer_.mapped_range(0, buffer_.size());
  // An empty span means the mapped memory could not be reached. The buffer is still unmapped, so
  // the next frame's map_async starts from an unmapped buffer.
  if (mapped.empty()) {
    buffer_.unmap();
    return map_error("the mapped bytes could not be reached");
  }
  // The pixels are copied out of the mapped span before the unmap, because the span must not be
  // read once it is unmapped; from here on only the copy is used.
  std::vector<std::uint8_t> pixels = repack_rows(mapped, size_, padded_row_bytes_, swap_red_blue_);
  buffer_.unmap();

  if (auto* writer = std::get_if<ClipWriter>(&output_)) {
    // Clip frames are appended in the order collect is called, and an encoder failure is reported
    // as the Ffmpeg kind.
    if (std::error_code error = writer->write_frame(pixels)) {
      return std::unexpected(ClipError{clip_error::Ffmpeg{.source = error}});
    }
    return {};
  }
  const std::filesystem::path path = std::get<output::Stills>(output_).dir / still_name(step, snap);
  // A PNG failure, whether encoding or file, is converted into the matching ClipError.
  if (auto written = write_png(path, size_.width, size_.height, pixels); !written) {
    return std::unexpected(ClipError::from(written.error()));
  }
  return {};
}

bool Readback::finish() && {
  bool whole = true;
  // Stills keep whole true; only a clip can report an incomplete finish.
  if (auto* writer = std::get_if<ClipWriter>(&output_)) whole = std::move(*writer).finish();
  // Releasing the buffer leaves the object spent, and the open GPU memory goes with it.
  buffer_ = {};
  return whole;
}

void Readback::discard() && {
  if (auto* writer = std::get_if<ClipWriter>(&output_)) std::move(*writer).discard();
  buffer_ = {};
}

std::expected<void, ClipError> prepare_capture(CaptureState& state, qm_gpu::Device& device,
                                               const CaptureTarget& target, TextureFormat format,
                                               FrameSize current, std::uint32_t fps) {
  if (state.readback) {
    // size_rule chooses from the target, the size the capture was opened with and the current
    // size.
    switch (size_rule(target, state.readback->size(), current)) {
      case SizeRule::Keep: break;
      case SizeRule::Void: {
        const FrameSize from = state.readback->size();
        // The clip is discarded and state.opened stays true, so later calls never reopen it. Every
        // following frame finds readback empty and captures nothing, while this frame fails with
        // ClipResized.
        std::move(*state.readback).discard();
        state.readback.reset();
        return std::unexpected(ClipError{clip_error::ClipResized{.from = from, .to = current}});
      }
      case SizeRule::Reopen:
        (void)std::move(*state.readback).finish();  // stills: nothing to complete
        state.readback.reset();
        state.opened = false;
        break;
    }
  }
  if (!state.opened) {
    // Set before the attempt, so a failed or empty open is not retried on later frames; a failure
    // is returned only this once.
    state.opened = true;
    auto opened = Readback::open(device, target, format, current, fps);
    if (!opened) {
      return std::unexpected(std::move(opened.error()));
    }
    // The optional may be empty (a None target, or a clip that could not start), which leaves
    // readback empty.
    state.readback = std::move(*opened);
  }
  return {};
}

}  // namespace qm_render::capture
