#pragma once
// The frame's work record, shared by the files of Renderer::frame (the driver, the update
// phase and the loaded rows). Lives for one call. Internal to the renderer.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "render/capture/run.hpp"
#include "render/frame_math.hpp"
#include "render/frame_passes.hpp"
#include "render/gpu_timer.hpp"
#include "render/gui/layer.hpp"
#include "render/hdr.hpp"
#include "render/hearing.hpp"
#include "render/lights/lighting.hpp"
#include "render/seams/live_source.hpp"
#include "render/seams/world.hpp"
#include "render/taa.hpp"
#include "render/timings.hpp"
#include "render/views.hpp"
#include "ui/tree.hpp"

namespace qm_render {

struct FrameWork {
  using Clock = std::chrono::steady_clock;

  std::uint64_t number = 0;
  qm_gpu::Texture texture;
  qm_gpu::TextureView srgb_view;     // what the tone map writes
  qm_gpu::TextureView surface_view;  // the clear, overheads, UI and overlay
  qm_gpu::CommandEncoder encoder;
  std::optional<FrameTiming> timing;
  std::uint32_t draws = 0;
  std::uint32_t prepass_draws = 0;
  // The immediate-mode GUI frames' own buffers, submitted ahead of the frame's.
  std::vector<qm_gpu::CommandBuffer> extra_buffers;
  std::optional<capture::RunStep> run_step;
  std::optional<Extent2> render_size;  // none for Blank
  std::array<float, 2> jitter{};
  float bloom_weight = 0.0f;
  float exposure = 1.0f;
  lighting::GradeUniform grade{};
  PassDurations prepared{};  // time spent earlier in the frame on a row's preparation
  Clock::time_point scene_update_start{};
  bool prepass_ran = false;
  ResolveFlags resolve{};
  capture::CaptureFrameStats sample{};
  // The GUI layers' frames, when they drew this frame (rows 18 and 20).
  std::optional<gui::GuiOutput> labels_output;
  std::optional<gui::GuiOutput> hud_output;
  // The screen anchors of the overhead tags, for the UI (row 19).
  std::vector<qm_ui::Anchor> tag_anchors;
  // The UI frame already ran ahead of the acquisition (row 19 only draws it).
  bool ui_prepared = false;
  // Only the UI draws: it draws on its canvas, which is then copied to the surface.
  bool on_canvas = false;

  // ---- The update phase's results, read by later steps and rows ----
  Clock::time_point now{};                  // the frame's instant after the acquisition
  std::vector<QueuedSound> sounds;          // the sequence's sound cues, for the sink
  std::optional<ViewPose> scripted_pose{};  // the sequence's or the script step's camera
  std::optional<double> sequence_minutes{};
  std::optional<LiveResult> live{};  // the live-entity source's report
  std::optional<CameraView> view{};  // the frame's camera (Stress and Loaded)
  double dt = 0;                     // the camera's
  double step_seconds = 0;           // the world's, the characters'
  frame::DayTime day{};
  std::optional<CollectedFrame> collected{};  // the world block's
  bool particles_prepared = false;            // row 13 runs only after this frame's prepare
  bool rig_steered = false;
  // The passes recorded, in order (for the frame's tests and the report).
  std::vector<Pass> ran;
};

class Renderer;

// The rows that run only for loaded content, and the loaded forms of the scene and TAA rows
// (renderer_rows.cpp). Each condition is false unless the content is loaded.
struct LoadedRows {
  static bool skin_runs(const Renderer& r, const FrameWork& w);
  static void skin_record(Renderer& r, FrameWork& w, const TimestampWrites& ts);
  static bool cull_runs(const Renderer& r, const FrameWork& w);
  static void cull_record(Renderer& r, FrameWork& w, const TimestampWrites& ts);
  // The cull row takes GPU timestamps only when the scene culls on the GPU.
  static bool cull_timed(const Renderer& r);
  static bool light_cull_runs(const Renderer& r, const FrameWork& w);
  static void light_cull_record(Renderer& r, FrameWork& w, const TimestampWrites& ts);
  static bool shadow_runs(const Renderer& r, const FrameWork& w);
  static void shadow_record(Renderer& r, FrameWork& w, const TimestampWrites& ts);
  static bool casters_runs(const Renderer& r, const FrameWork& w);
  static void casters_record(Renderer& r, FrameWork& w, const TimestampWrites& ts);
  static bool light_shadow_runs(const Renderer& r, const FrameWork& w);
  static void light_shadow_record(Renderer& r, FrameWork& w, const TimestampWrites& ts);
  static bool prepass_runs(const Renderer& r, const FrameWork& w);
  static void prepass_record(Renderer& r, FrameWork& w, const TimestampWrites& ts);
  // The scene row's loaded form: the batches before the characters'.
  static void scene_draws(Renderer& r, FrameWork& w, qm_gpu::RenderPassEncoder& pass);
  static std::optional<std::array<float, 3>> clear_colour(const Renderer& r);
  static bool characters_runs(const Renderer& r, const FrameWork& w);
  static void characters_record(Renderer& r, FrameWork& w, const TimestampWrites& ts);
  static bool ao_runs(const Renderer& r, const FrameWork& w);
  static void ao_record(Renderer& r, FrameWork& w, const TimestampWrites& ts);
  static bool sky_runs(const Renderer& r, const FrameWork& w);
  static void sky_record(Renderer& r, FrameWork& w, const TimestampWrites& ts);
  static bool water_runs(const Renderer& r, const FrameWork& w);
  static void water_record(Renderer& r, FrameWork& w, const TimestampWrites& ts);
  static bool particles_runs(const Renderer& r, const FrameWork& w);
  static void particles_record(Renderer& r, FrameWork& w, const TimestampWrites& ts);
  static bool blend_runs(const Renderer& r, const FrameWork& w);
  static void blend_record(Renderer& r, FrameWork& w, const TimestampWrites& ts);
  // The scene's TaaView for loaded content, else none.
  static const TaaView* taa_view(const Renderer& r);
  // After the submission: the cull readbacks ask to map.
  static void after_submit(Renderer& r);
  // After a device poll: the finished cascade readbacks.
  static void after_poll(Renderer& r);
};

}  // namespace qm_render
