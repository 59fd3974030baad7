#pragma once
// The settings of one engine run.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "engine/pacing.hpp"
#include "engine/threads.hpp"
#include "engine/window.hpp"
#include "platform/os/thread.hpp"

namespace qm_engine {

struct EngineConfig {
  std::string title = "Cindral Space";
  FramePacing pacing;
  // When set, the engine closes itself this long after the first drawn frame.
  std::optional<std::chrono::nanoseconds> run_time;
  PhysicalSize size{.width = 1600, .height = 900};
  std::shared_ptr<const WindowIcon> icon;
  // When present, kept equal to whether the window is maximised (not while it is minimised).
  std::shared_ptr<std::atomic<bool>> maximised_state;
  // Processor count the job pool is sized from.
  std::size_t cores = qm_os::available_parallelism();
  std::optional<ThreadTask> network_task;
  std::optional<ThreadTask> audio_task;
  bool maximised = false;     // the window opens maximised
  bool logical_size = false;  // `size` is in logical pixels
};

}  // namespace qm_engine
