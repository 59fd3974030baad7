// Renderer::finish: the end of the run. The hearing's line, then, for a run that writes a
// frame-times file or captures, the GPU timer's drain, the passes line, the loaded scene's
// statistics, the frame-times file's summary and the capture run's end (its trace included).

#include <algorithm>
#include <array>
#include <exception>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "render/renderer.hpp"

namespace qm_render {

namespace {

double megabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1'000'000.0; }

// One array of the four cascades' values of a field.
template <class F>
auto per_cascade(const SunShadowReport& report, F field) {
  std::array<decltype(field(report.cascades[0])), 4> out{};
  std::ranges::transform(report.cascades, out.begin(), field);
  return out;
}

void log_scene(const Scene& scene, const Characters* characters) {
  const LastCull& cull = scene.last_cull();
  QM_INFO(kRendererTarget, "last cull", {"instances", cull.instances}, {"visible", cull.visible},
          {"draws", cull.draws}, {"triangles", cull.triangles}, {"lods", cull.lods},
          {"cpu_cull", scene.cpu_submission()});

  const SunShadowReport sun = scene.sun_shadow_report();
  using C = const CascadeReport&;
  QM_INFO(kRendererTarget, "shadow cascades", {"view", sun.view}, {"cached", sun.cached},
          {"redraws", per_cascade(sun, [](C c) { return c.redraws; })},
          {"hits", per_cascade(sun, [](C c) { return c.hits; })},
          {"caster_draws", per_cascade(sun, [](C c) { return c.caster_draws; })},
          {"dynamic_casters", per_cascade(sun, [](C c) { return c.dynamic_casters; })},
          {"dynamic_draws", per_cascade(sun, [](C c) { return c.dynamic_draws; })},
          {"dynamic_lods", per_cascade(sun, [](C c) { return c.dynamic_lods; })},
          {"dynamic_triangles", per_cascade(sun, [](C c) { return c.dynamic_triangles; })},
          {"copies", sun.copies});

  const PointShadowReport point = scene.point_shadow_report();
  QM_INFO(kRendererTarget, "point shadows", {"lights", point.lights},
          {"shadow_redraws", point.shadow_redraws});

  if (characters != nullptr) {
    const CharactersReport c = characters->report();
    QM_INFO(kRendererTarget, "characters", {"characters", c.characters}, {"drawn", c.drawn},
            {"skinned", c.skinned}, {"looks", c.looks}, {"merges_pending", c.merges_pending},
            {"rings", c.rings}, {"levels", c.levels}, {"look_mb", megabytes(c.look_bytes)},
            {"view_mb", megabytes(c.view_bytes)});
  }
}

}  // namespace

struct EndReport {
  static void run(Renderer& r) {
    if (r.update_.hearing) hearing::log_report(*r.update_.hearing);
    if (!r.frames_csv_ && !r.run_) return;

    // The last frames' GPU times: everything submitted is waited for, the slots still holding
    // results are resolved and read, and the poll brings them into the tables.
    if (r.timer_) {
      r.device_.poll(qm_gpu::PollType::Wait);
      qm_gpu::CommandEncoder encoder =
          r.device_.create_command_encoder({.label = "timestamp readback"});
      r.timer_->resolve(encoder);
      const std::array<qm_gpu::CommandBuffer, 1> buffers{encoder.finish()};
      r.queue_.submit(buffers);
      r.timer_->read_back(r.queue_, std::nullopt);
      r.device_.poll(qm_gpu::PollType::Wait);
      r.poll_device();
      if (r.timer_->rejected() != 0) {
        QM_WARN(kRendererTarget, fmt::format("{} of {} GPU timestamp pairs were out of order",
                                             r.timer_->rejected(), r.timer_->read()));
      }
    }

    QM_INFO(kRendererTarget, fmt::format("passes: {}", r.timings_.to_string()));

    if (const auto* loaded = std::get_if<LoadedContent>(&r.content_); loaded && loaded->scene) {
      log_scene(*loaded->scene, loaded->characters.get());
    }

    capture::finish_run(
        r.frames_csv_, r.run_, r.history_,
        capture::TraceRig{.gpu = r.adapter_name_,
                          .driver = r.driver_line_,
                          .backend = r.backend_name_,
                          .present_mode = std::string(r.present_mode()),
                          .resolution = {r.surface_config_.width, r.surface_config_.height},
                          .gpu_timestamps = r.timer_.has_value()});
  }
};

void Renderer::finish() {
  // Runs from the destructor too, also while a failure unwinds the render thread: nothing may
  // leave it.
  try {
    EndReport::run(*this);
  } catch (const std::exception& e) {
    QM_ERROR(kRendererTarget, fmt::format("the end-of-run report failed: {}", e.what()));
  } catch (...) {
    QM_ERROR(kRendererTarget, "the end-of-run report failed");
  }
}

}  // namespace qm_render
