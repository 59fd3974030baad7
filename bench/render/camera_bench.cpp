// The camera rig's per-frame cost: Camera::update with a held key, steering and a world
// answering the ground sample, then Camera::view. Goal: under 1 µs a frame.
#include <benchmark/benchmark.h>

#include "bench/render/quiet_world.hpp"
#include "render/camera.hpp"

namespace {

using namespace qm_render;

// Answers every ground sample; nothing else is asked by the rig.
class FlatCameraWorld final : public bench::QuietWorld {
 public:
  GroundSample ground_sample(std::int64_t x, std::int64_t, std::int64_t) const override {
    return {.found = true, .height = static_cast<float>(x % 7) * 0.25F};
  }
};

void camera_update_and_view(benchmark::State& state) {
  FlatCameraWorld world;
  Camera rig = Camera::start({.columns = 512, .rows = 512, .wraps = true}, 100, 100, 0, 0, 900);
  rig.apply_input(qm_engine::CameraInput::Key{.direction = 3, .pressed = true});
  rig.apply_input(qm_engine::CameraInput::Key{.direction = 7, .pressed = true});
  for (auto _ : state) {
    rig.update(1.0 / 60, true, &world);
    CameraView view = rig.view();
    benchmark::DoNotOptimize(view);
  }
}
BENCHMARK(camera_update_and_view);

}  // namespace
