#pragma once
// The capture-run part of the renderer's configuration: the script to run, what the run is
// called, what it records (stills, a clip or nothing), where its trace goes, and the facts
// about the machine that the trace carries. Filled by the launcher's entry point and kept
// unchanged by the renderer for the whole run.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "render/capture/script.hpp"

namespace qm_render::capture {

namespace target {
// Nothing is read back.
struct None {
  bool operator==(const None&) const = default;
};
// Stills "frame-{step:05}.png" in `dir` of the recorded steps that are multiples of `every`
// (step 0 only when `every` is 0).
struct Every {
  std::filesystem::path dir{};
  std::uint32_t every = 0;
  bool operator==(const Every&) const = default;
};
// Every recorded step into one video clip at `path`.
struct Clip {
  std::filesystem::path path{};
  bool operator==(const Clip&) const = default;
};
// Stills in `dir`, named after the script's snaps, on the steps the snaps fall on.
struct Snaps {
  std::filesystem::path dir{};
  bool operator==(const Snaps&) const = default;
};
}  // namespace target

// What a capture run records. Kinds in declared order.
using CaptureTarget = std::variant<target::None, target::Every, target::Clip, target::Snaps>;

// Whether a run with this target reads frames back, and so needs a surface that can be a
// copy source.
inline bool needs_readback(const CaptureTarget& target) {
  return !std::holds_alternative<target::None>(target);
}

// The display the run was shown on, as the trace reports it.
struct CaptureDisplay {
  std::string name{};
  std::optional<double> refresh_hz{};
  bool operator==(const CaptureDisplay&) const = default;
};

// What a capture run wrote, as the run knows it at its end.
struct WrittenOutputs {
  std::uint32_t stills = 0;       // PNG stills of the Every or the Snaps target
  std::uint32_t clip_frames = 0;  // frames handed to the clip's encoder
  bool clip = false;              // the encoder completed the clip
  bool frames_csv = false;        // the frame-times file was completed
  bool trace = false;
  std::optional<std::string> trace_error{};  // "could not write the trace {}: {}"
  bool operator==(const WrittenOutputs&) const = default;
};

// Where the renderer leaves a run's `WrittenOutputs` for the program that started the run,
// which reads it once the run has ended. The render thread writes it; hence the lock.
class OutputReport {
 public:
  void set(WrittenOutputs written) {
    const std::lock_guard lock(mutex_);
    written_ = std::move(written);
  }
  WrittenOutputs get() const {
    const std::lock_guard lock(mutex_);
    return written_;
  }

 private:
  mutable std::mutex mutex_;
  WrittenOutputs written_;
};

struct CaptureSettings {
  Script script{};
  std::string name{};                            // the run's name, the trace's "script"
  std::string commit{};                          // copied into the trace unchanged
  std::optional<std::filesystem::path> trace{};  // no trace without it
  CaptureTarget target{};
  std::optional<std::uint64_t> core_cap{};
  std::optional<CaptureDisplay> display{};
  std::shared_ptr<OutputReport> report{};  // none: nobody asks what the run wrote
  bool operator==(const CaptureSettings&) const = default;
};

}  // namespace qm_render::capture
