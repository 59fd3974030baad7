/*
 * Drives one scripted capture run. Each frame's step comes from the script clock, and recording
 * begins at the first recording step; from then on inputs, markers, per-frame statistics and
 * frame-history records are gathered into the run. Capture happens in two calls per frame: capture
 * records the copy, and collect reads it back after submission. copy_pending_ enforces that
 * pairing. finish_run ends the run once: it finishes the frame CSV and the capture, drains the
 * remaining history into the log, and builds and writes the trace, reporting which outputs were
 * written.
 */
#include "render/capture/run.hpp"

#include <fmt/format.h>

#include "base/assert.hpp"
#include "base/log.hpp"

namespace qm_render::capture {

CaptureRun::CaptureRun(CaptureSettings settings, std::ostream* announce)
    : settings_(std::move(settings)), clock_(settings_.script, announce) {}

RunStep CaptureRun::step(ScriptRun::Clock::time_point now, std::uint64_t frame) {
  RunStep result{.step = clock_.step(now), .recording_started = false};
  // Kept so that marker stamps the step that was current when it is called.
  current_step_ = result.step.step;
  // The log is created only once, at the first recording step, and starts at `frame`;
  // recording_started is true only for that step.
  if (result.step.recording && !log_) {
    log_.emplace(frame);
    result.recording_started = true;
    QM_INFO(kRunLogTarget, "recording", {"frame", frame});
  }
  return result;
}

std::vector<qm_engine::InputEvent> CaptureRun::due_input(const ScriptStep& step,
                                                         double scale_factor) {
  std::vector<qm_engine::InputEvent> events;
  // Before recording, due inputs stay queued. take_due then removes them from the clock's queue,
  // and any that to_input_event cannot convert are dropped.
  if (!step.recording) return events;
  for (const ScriptEvent& due : clock_.inputs().take_due(step.step)) {
    if (auto event = to_input_event(due, scale_factor)) events.push_back(std::move(*event));
  }
  return events;
}

void CaptureRun::marker(std::string_view name, std::uint64_t frame, std::uint64_t shot) {
  QM_INFO(kRunLogTarget, fmt::format("marker {}", name), {"frame", frame}, {"shot", shot});
  markers_.push_back(
      {.name = std::string(name), .frame = frame, .step = current_step_, .shot = shot});
}

void CaptureRun::store_stats(std::uint64_t frame, const CaptureFrameStats& stats) {
  // Statistics for frames before recording started are dropped.
  if (log_) stats_.store(frame, stats);
}

void CaptureRun::set_pass_gpu(std::uint64_t frame, const PassGpuTimes& times) {
  // GPU times for a frame that has no stored statistics are dropped.
  if (CaptureFrameStats* stats = stats_.find(frame)) stats->set_pass_gpu(times);
}

void CaptureRun::take_records(const qm_engine::FrameHistory& history, std::uint64_t limit) {
  // Requires log_; both callers check it first.
  const std::uint64_t next = log_->next_frame();
  const auto [older, newer] = history.since(0);
  const bool full = history.size() == history.capacity();
  // An empty history gives oldest equal to next, so the check passes. Until the ring is full
  // nothing has been evicted, so only a full ring is checked.
  const std::uint64_t oldest = older.empty() ? next : older.front().frame;
  // The log trails the current frame by 16 frames against a ring of thousands of records, so
  // a record it still needs cannot have left the ring.
  QM_ASSERT(!full || oldest <= next,
            "the frame history dropped frame {} before the capture log took it (oldest {})", next,
            oldest);
  log_->write_new(history, limit);
}

void CaptureRun::collect_history(const qm_engine::FrameHistory& history, std::uint64_t frame) {
  // During the run, only frames up to record_limit(frame) are taken; collect_rest lifts the limit
  // to drain everything at the end.
  if (log_) take_records(history, record_limit(frame));
}

void CaptureRun::collect_rest(const qm_engine::FrameHistory& history) {
  if (log_) take_records(history, kNoFrameLimit);
}

std::expected<std::optional<PendingCapture>, ClipError> CaptureRun::capture(
    qm_gpu::Device& device, qm_gpu::CommandEncoder& encoder, const qm_gpu::Texture& texture,
    qm_gpu::TextureFormat format, FrameSize size, const ScriptStep& step) {
  QM_ASSERT(step.recording,
            "capture takes recorded steps only (step {}); call it when the step is recording",
            step.step);
  const Script& script = settings_.script;
  std::optional<ChosenFrame> chosen =
      choose_frame(settings_.target, script.snaps, script.timestep_hz, step.step);
  // Steps the target does not want return before any capture is prepared, so they never open,
  // reopen or void the capture.
  if (!chosen) return std::nullopt;
  auto prepared =
      prepare_capture(capture_, device, settings_.target, format, size, script.timestep_hz);
  if (!prepared) return std::unexpected(std::move(prepared).error());
  // No capture exists: a None target, a clip that could not start, or a clip voided by a resize.
  if (!capture_.readback) return std::nullopt;
  capture_.readback->record_copy(encoder, texture);
  copy_pending_ = true;
  return PendingCapture{.step = step.step, .snap = std::move(chosen->snap)};
}

std::expected<void, ClipError> CaptureRun::collect(qm_gpu::Device& device,
                                                   const PendingCapture& pending) {
  QM_ASSERT(copy_pending_ && capture_.readback,
            "no copy is pending for step {}; collect only what capture gave, once", pending.step);
  // Cleared before collecting, so even a failed collect uses up the pending copy and the next
  // capture can go ahead.
  copy_pending_ = false;
  auto collected = capture_.readback->collect(device, pending.step, pending.snap);
  if (collected) {
    // Only successful collects are counted, in the clip or the stills counter depending on the
    // target.
    ++(std::holds_alternative<target::Clip>(settings_.target) ? written_.clip_frames
                                                              : written_.stills);
  }
  return collected;
}

void CaptureRun::finish_capture() {
  if (capture_.readback) {
    const bool whole = std::move(*capture_.readback).finish();
    // Set only for a clip target whose encoder completed it.
    written_.clip = whole && std::holds_alternative<target::Clip>(settings_.target);
    capture_.readback.reset();
  }
}

void write_frame_rows(std::optional<FrameCsv>& csv, const qm_engine::FrameHistory& history,
                      std::uint64_t frame) {
  if (!csv) return;
  auto written = csv->write_new(history, record_limit(frame));
  // After the first failure the error is logged and the CSV is dropped, so later frames write
  // nothing.
  if (!written) {
    QM_ERROR(kRunLogTarget, fmt::format("frame CSV stopped: {}", written.error().to_string()));
    csv.reset();
  }
}

void finish_run(std::optional<FrameCsv>& csv, std::optional<CaptureRun>& run,
                const qm_engine::FrameHistory& history, TraceRig rig) {
  bool csv_whole = false;
  if (csv) {
    auto summary = FrameCsv::finish(std::move(*csv), history);
    csv.reset();
    if (summary) {
      QM_INFO(kRunLogTarget, fmt::format("run: {}", summary->to_string()));
      csv_whole = true;
    } else {
      QM_ERROR(kRunLogTarget, fmt::format("frame CSV: {}", summary.error().to_string()));
    }
  }
  if (!run) return;
  // The run is moved out and the caller's optional is reset, so finish_run can end a run only
  // once, whichever way it returns.
  CaptureRun r = std::move(*run);
  run.reset();
  r.finish_capture();

  WrittenOutputs written = r.written();
  written.frames_csv = csv_whole;
  const CaptureSettings& settings = r.settings();
  // Every way out below has its outputs settled: report them on the way.
  struct Report {
    const CaptureSettings& settings;
    WrittenOutputs& written;
    ~Report() {
      if (settings.report) settings.report->set(written);
    }
  } report{settings, written};

  if (!r.recording()) {
    QM_WARN(kRunLogTarget, "the script ended before any frame was recorded");
    return;
  }
  // All remaining history is drained into the log before its rows are read.
  r.collect_rest(history);
  const std::span<const qm_engine::FrameTimes> frames = r.log()->rows();
  QM_INFO(kRunLogTarget,
          fmt::format("capture: {}", qm_engine::FrameHistory::summary(frames).to_string()));
  const std::uint32_t expected = r.expected_steps();
  // Fewer rows than the script's steps means the run ended early; the trace is still written from
  // what was recorded.
  if (frames.size() < expected) {
    QM_WARN(kRunLogTarget,
            fmt::format("the run was cut short: {} of {} frames recorded, so the trace is "
                        "incomplete",
                        frames.size(), expected));
  }
  if (!settings.trace) return;
  rig.core_cap = settings.core_cap;
  // Both display fields are cleared first, so a rig passed in with values does not keep them when
  // the settings name no display.
  rig.display_name.reset();
  rig.refresh_hz.reset();
  if (settings.display) {
    rig.display_name = settings.display->name;
    rig.refresh_hz = settings.display->refresh_hz;
  }
  const Trace trace = Trace::build(rig, settings, frames, r.stats(), r.markers());
  const auto wrote = trace.write(*settings.trace);
  if (wrote) {
    QM_INFO(kRunLogTarget, "wrote the trace", {"path", settings.trace->string()});
    written.trace = true;
  } else {
    // A failed trace write is logged and recorded in the report as the error text; it does not
    // fail the run.
    written.trace_error = fmt::format("could not write the trace {}: {}", settings.trace->string(),
                                      wrote.error().to_string());
    QM_ERROR(kRunLogTarget, *written.trace_error);
  }
}

}  // namespace qm_render::capture
