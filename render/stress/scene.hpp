#pragma once
// The stress scene on the GPU, in its two forms.
//
// Direct (`StressScene`): every box has its own vertex, index and uniform buffer and bind
// group and is drawn by a draw call of its own through the small "stress" pipeline, under an
// orbit camera; this measures the cost per draw. Indirect (`StressScene::new_indirect`): the
// boxes become instances of a GPU scene (at most 256 distinct box meshes), culled and drawn by
// that scene's passes like any cooked content, with the same orbit as the scene's view.
//
// Built once with the renderer, on the render thread, and never changed afterwards but for
// the direct form's camera uniform.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "render/pipelines.hpp"
#include "render/scene/cooked_scene.hpp"
#include "render/scene/gpu_scene.hpp"
#include "render/seams/stress.hpp"
#include "render/settings.hpp"
#include "render/shaders.hpp"
#include "render/views.hpp"

namespace qm_render {

namespace pipelines {

// The "stress" pipeline: one vertex buffer of position and normal (24 bytes a vertex), back
// faces culled, reversed depth with writes, the HDR target (and the motion target, declared but
// never written, when the frame writes motion). Groups: 0 the camera, 1 the box.
BuildPlan plan_stress(const qm_gpu::BindGroupLayout& camera_layout,
                      const qm_gpu::BindGroupLayout& object_layout, std::uint32_t sample_count,
                      bool motion);
std::expected<qm_gpu::RenderPipeline, ShaderError> stress(
    qm_gpu::Device& device, const qm_gpu::BindGroupLayout& camera_layout,
    const qm_gpu::BindGroupLayout& object_layout, std::uint32_t sample_count, bool motion,
    const ShaderTables& tables = {});

}  // namespace pipelines

namespace stress {

// The log target of the stress scene's events.
inline constexpr std::string_view kStressTarget = "qm_render::stress";

// One box of the direct form. The bind group keeps its "stress object" uniform alive.
struct StressObject {
  qm_gpu::Buffer vertices;  // "stress vertices": 24 vertices of position and normal
  qm_gpu::Buffer indices;   // "stress indices": 36 16-bit indices
  qm_gpu::BindGroup bind_group;
  std::uint32_t index_count = 0;
};

class StressScene final : public qm_render::StressScene {
 public:
  // The direct form of `draws` boxes for a frame of `sample_count` samples that writes motion
  // when `motion` is set. The pipeline's error (from `tables`' program "stress") is the only
  // failure; nothing is kept then.
  static std::expected<std::unique_ptr<StressScene>, shaders::ShaderError> create(
      qm_gpu::Device& device, std::uint32_t draws, std::uint32_t sample_count, bool motion,
      const shaders::ShaderTables& tables = {});

  // The "stress camera" and "stress object" layouts: one uniform at binding 0, seen by both
  // stages.
  static qm_gpu::BindGroupLayout make_layout(qm_gpu::Device& device, std::string label);
  // Box `index` on a grid of `columns`: its geometry and its uniform, with their contents.
  static StressObject build_objects(qm_gpu::Device& device,
                                    const qm_gpu::BindGroupLayout& object_layout,
                                    std::uint32_t index, std::uint64_t columns);

  // The indirect form: a new GPU scene (`GpuScene::create` with `backend` and `tables`, whose
  // error is the only failure) filled by `fill_indirect`.
  static std::expected<scene::PreviewScene, CookedError> new_indirect(
      qm_gpu::Device& device, qm_gpu::Queue& queue, const SceneSettings& settings,
      std::uint32_t draws, std::string_view backend, const shaders::ShaderTables& tables = {});
  // Adds the boxes to `scene`: one material, min(draws, 256) box meshes, `draws` instances in
  // index order; clears the fog and logs the loaded scene, counting its seconds from `start`.
  // Gives the orbit, started now.
  static ViewSpec fill_indirect(GpuScene& scene, std::uint32_t draws, Instant start);

  // ---- The seam ----

  // Writes the camera of a frame of `render_size` (the pose's, else the orbit's) to the camera
  // uniform and gives the view.
  CameraView orbit_camera(qm_gpu::Queue& queue, std::array<std::uint32_t, 2> render_size,
                          const std::optional<ViewPose>& pose) override;
  // Records every box, one draw each, into an open pass whose targets match the pipeline's;
  // gives the number of draws.
  std::uint32_t draw(qm_gpu::RenderPassEncoder& pass) override;

  const std::vector<StressObject>& objects() const { return objects_; }
  float size() const { return size_; }
  Instant start() const { return start_; }
  std::uint32_t sample_count() const { return sample_count_; }
  bool motion() const { return motion_; }
  const qm_gpu::Buffer& camera_buffer() const { return camera_buffer_; }

 private:
  StressScene() = default;

  std::vector<StressObject> objects_;
  Instant start_{};
  std::uint32_t sample_count_ = 1;
  bool motion_ = false;
  qm_gpu::RenderPipeline pipeline_;
  qm_gpu::BindGroupLayout camera_layout_;
  qm_gpu::BindGroupLayout object_layout_;
  qm_gpu::Buffer camera_buffer_;
  qm_gpu::BindGroup camera_group_;
  float size_ = 0;
};

}  // namespace stress
}  // namespace qm_render
