// The frame's update phase for loaded content, on llvmpipe under Xvfb (DISPLAY must be set).
//
// BM_UpdatePhaseLoaded: a loaded scene with a world, characters, vehicles, a live-entity
// source and a sound sink, all of them recording doubles that do no work of their own. The
// time reported is the cull row's CPU time, which spans the update phase from the debug HUD
// step to the end of the cull pass (the HUD is hidden). The doubles' own bookkeeping (one
// journal entry per call) is counted in it, so the phase alone is a little faster.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <benchmark/benchmark.h>

#include "render/renderer.hpp"
#include "render/tests/renderer_harness.hpp"
#include "render/tests/support/doubles.hpp"

namespace {

using namespace qm_render;
using namespace qm_render::testing;

// A source that reports the same frame every time.
class SteadySource final : public RecordingLiveSource {
 public:
  using RecordingLiveSource::RecordingLiveSource;
  LiveResult result{};
  std::optional<LiveResult> frame(Instant) override { return result; }
};

void BM_UpdatePhaseLoaded(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) throw std::runtime_error("DISPLAY is not set");
  auto instance = qm_gpu::Instance::create({});
  if (!instance) throw std::runtime_error(instance.error().to_string());
  std::string error;
  auto window = TestWindow::open(64, 64, &error);
  if (!window) throw std::runtime_error(error);

  auto journal = std::make_shared<Journal>();
  RendererExtras extras;
  extras.loaders.cooked =
      [journal](LoadContext&, const choice::Cooked&) -> std::expected<LoadedContent, CookedError> {
    LoadedContent content;
    content.view = ViewSpec{.distance = 10, .height = 5, .period = 30, .far = 500};
    content.scene = std::make_unique<RecordingScene>(journal);
    auto world = std::make_unique<RecordingWorld>(journal);
    world->update_result.view = CameraView{.eye = {10, 5, 0}, .target = {0, 1, 0}, .far = 500};
    content.world = std::move(world);
    content.characters = std::make_unique<RecordingCharacters>(journal);
    content.vehicles = std::make_unique<RecordingVehicles>(journal);
    return content;
  };
  auto source = std::make_unique<SteadySource>(journal);
  source->result.entities.resize(20);
  source->result.vehicles.resize(5);
  extras.source = std::move(source);
  extras.sound = std::make_unique<RecordingSink>(journal);

  RenderConfig config = cheap_config(choice::Cooked{});
  auto setup = make_setup(*instance, window, config);
  if (!setup) throw std::runtime_error(setup.error());
  auto made = Renderer::create(*setup, start_for(64, 64), std::move(extras));
  if (!made) throw std::runtime_error(made.error().to_string());
  Renderer& r = **made;
  for (int i = 0; i < 10; ++i) r.frame();

  for (auto _ : state) {
    const PassStat before = r.timings().cpu(Pass::Cull);
    const auto status = r.frame();
    if (!std::holds_alternative<qm_engine::FrameStatus::Drawn>(status.value)) {
      throw std::runtime_error("a frame was not drawn");
    }
    const Duration update = r.timings().cpu(Pass::Cull).total - before.total;
    state.SetIterationTime(std::chrono::duration<double>(update).count());
    journal->calls.clear();
  }
}
BENCHMARK(BM_UpdatePhaseLoaded)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
