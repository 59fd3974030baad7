// Capture scripts are text from outside: any text must read and check cleanly or be refused
// with a message, and a script that passes must run its clock and sequence without fault.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string_view>
#include <vector>

#include "render/capture/scene_choice.hpp"
#include "render/capture/script.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm_render::capture;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto script = Script::parse(text);
  if (!script) {
    (void)script.error().to_string();
    return 0;
  }
  (void)trace_scene(script->scene);
  (void)scene_choice(script->scene, nullptr);
  std::ostringstream announce;
  ScriptRun run(*script, &announce);
  auto player = Script::sequence(*script).transform(
      [](Sequence s) { return Sequence::timeline(std::move(s)); });
  const auto start = ScriptRun::Clock::time_point{};
  std::vector<ShotEvent> events;
  // A bounded number of frames: enough to cross a short warm-up and a few steps.
  for (int frame = 0; frame < 64; ++frame) {
    const ScriptStep step = run.step(start + std::chrono::milliseconds(50) * frame);
    if (step.recording) {
      for (const ScriptEvent& event : run.inputs().take_due(step.step)) {
        (void)to_input_event(event, 1.5);
      }
      (void)snap_at_step(script->snaps, step.step, script->timestep_hz);
      if (player) {
        (void)Sequence::step(*player, step.time, events, step.last);
      }
    } else if (player && !player->finished) {
      (void)player->sequence.sample(0);
    }
    if (step.last) {
      break;
    }
  }
  return 0;
}
