#pragma once
// A capture run as the renderer drives it: the one owner of what the run records and when.
// The renderer's frame, its device poll, its update phase and its end-of-run report only call
// it: the script clock and the start of recording, the scripted input that comes due, the
// markers, each frame's statistics record, the frame log that follows the frame history 16
// frames behind, the per-pass GPU times, the capture stage, and the end of the run.
//
// Nothing here reads a clock: instants come from the caller.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/frame.hpp"
#include "engine/input.hpp"
#include "platform/gpu/gpu.hpp"
#include "render/capture/frame_csv.hpp"
#include "render/capture/frames.hpp"
#include "render/capture/readback.hpp"
#include "render/capture/script.hpp"
#include "render/capture/settings.hpp"
#include "render/capture/trace.hpp"

namespace qm_render::capture {

// The log target of the run's events.
inline constexpr std::string_view kRunLogTarget = "qm_render::renderer";
// Frames the frame log and the frame-times file stay behind the current frame, so that GPU
// times (read back a few frames late) reach the history's records before they are taken.
inline constexpr std::uint64_t kRecordLag = 16;

// The limit below which records are taken during frame `frame`: frame − 16, floored at 0.
constexpr std::uint64_t record_limit(std::uint64_t frame) {
  return frame < kRecordLag ? 0 : frame - kRecordLag;
}

struct RunStep {
  ScriptStep step{};
  bool recording_started = false;  // this frame left the warm-up: restart the pass timings
};

// A captured frame whose copy is recorded in the frame's encoder, to be collected once the
// encoder is submitted.
struct PendingCapture {
  std::uint32_t step = 0;
  std::optional<std::string> snap{};  // the still's name, for the Snaps target
};

class CaptureRun {
 public:
  // `announce` receives the line marking the end of the warm-up (standard output when null).
  explicit CaptureRun(CaptureSettings settings, std::ostream* announce = nullptr);

  // Whether the surface must be a copy source: the run reads frames back.
  bool needs_copy_source() const { return needs_readback(settings_.target); }
  const CaptureSettings& settings() const { return settings_; }

  // The script clock for frame `frame`. On the frame that leaves the warm-up the frame log
  // opens at `frame` and INFO "recording" is logged with `frame`.
  RunStep step(ScriptRun::Clock::time_point now, std::uint64_t frame);

  // The scripted input due on a recorded step as engine events, in order; none during the
  // warm-up. Pointer positions are divided by `scale_factor`; a key without a code is dropped.
  std::vector<qm_engine::InputEvent> due_input(const ScriptStep& step, double scale_factor);
  // The translation state scripted input goes through, apart from live input's.
  qm_engine::input::TranslationState& scripted_translation() { return translation_; }

  // A marker cue fired on frame `frame` in shot `shot`: logs INFO "marker {}" and keeps it
  // with the clock's current step.
  void marker(std::string_view name, std::uint64_t frame, std::uint64_t shot);

  // The frame's statistics record, replacing one stored under the same number. Ignored
  // before recording starts: warm-up frames are never part of the trace.
  void store_stats(std::uint64_t frame, const CaptureFrameStats& stats);
  // Moves the history's records from the log's next frame up to `record_limit(frame)` into
  // the log. Does nothing before recording starts.
  void collect_history(const qm_engine::FrameHistory& history, std::uint64_t frame);
  // The frame's per-pass GPU times, kept in its statistics record; ignored when the table has
  // no record for the frame.
  void set_pass_gpu(std::uint64_t frame, const PassGpuTimes& times);

  // The capture stage of a recorded step, after the frame's last pass: chooses the frame by
  // the target, follows a change of the surface's size (stills reopen; a clip fails with
  // ClipResized and is removed), opens the capture once, and records the copy of `texture`
  // into `encoder`. None when this frame is not captured. `step` must be recording.
  std::expected<std::optional<PendingCapture>, ClipError> capture(
      qm_gpu::Device& device, qm_gpu::CommandEncoder& encoder, const qm_gpu::Texture& texture,
      qm_gpu::TextureFormat format, FrameSize size, const ScriptStep& step);
  // After the encoder is submitted: reads the frame back and writes the still or clip frame.
  // Only with what `capture` gave, once.
  std::expected<void, ClipError> collect(qm_gpu::Device& device, const PendingCapture& pending);

  bool recording() const { return log_.has_value(); }
  const std::optional<FrameLog>& log() const { return log_; }
  const FrameStatsTable& stats() const { return stats_; }
  const std::vector<TraceMarker>& markers() const { return markers_; }
  // The number of recorded steps the script asks for (the trace's "steps").
  std::uint32_t expected_steps() const { return clock_.step_count(); }

  // At the end of the run: ends the open capture (a clip is finished).
  void finish_capture();
  // The stills and clip frames written so far, and whether the clip was completed (after
  // `finish_capture`).
  WrittenOutputs written() const { return written_; }
  // At the end of the run: moves every record the history still holds from the log's next
  // frame on into the log (nothing before recording starts).
  void collect_rest(const qm_engine::FrameHistory& history);

 private:
  // The log's walk, checking that the history still holds the log's next frame.
  void take_records(const qm_engine::FrameHistory& history, std::uint64_t limit);

  CaptureSettings settings_;
  ScriptRun clock_;
  std::optional<FrameLog> log_;
  FrameStatsTable stats_;
  std::vector<TraceMarker> markers_;
  qm_engine::input::TranslationState translation_;
  CaptureState capture_;
  bool copy_pending_ = false;
  std::uint32_t current_step_ = 0;
  WrittenOutputs written_{};
};

// The frame-times rows of frame `frame`: `FrameCsv::write_new` up to `record_limit(frame)`.
// On an error logs ERROR "frame CSV stopped: {}" and drops the writer, so later calls do
// nothing.
void write_frame_rows(std::optional<FrameCsv>& csv, const qm_engine::FrameHistory& history,
                      std::uint64_t frame);

// The end of the run, in order: the frame-times file's summary ("run: {}" or "frame CSV: {}"),
// then, for a capture run, the end of its capture, the frame log's last records, "capture: {}", the
// cut-short warning and the trace; what was written goes to the settings' report, when they have
// one. Both optionals are empty afterwards. `rig` carries the
// renderer's adapter, driver, back end, present mode, resolution and timer flag; the run adds its
// `core_cap` and display.
void finish_run(std::optional<FrameCsv>& csv, std::optional<CaptureRun>& run,
                const qm_engine::FrameHistory& history, TraceRig rig);

}  // namespace qm_render::capture
