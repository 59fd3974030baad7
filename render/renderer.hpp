#pragma once
// The renderer: the one object that draws. It is built once on the render thread from the setup
// the main thread prepared (GPU instance, window surface, settings, app and fonts) and the
// render thread's start record, driven there by the engine's render loop one frame at a time,
// and released there at the end of the run.
//
// Optional parts (GPU timer, capture run, shot sequence, frame-times file, ...) are decided at
// construction and never made later; every frame step checks for its part and is silent when
// it is absent.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/frame.hpp"
#include "engine/renderer.hpp"
#include "platform/gpu/gpu.hpp"
#include "render/capture/frame_csv.hpp"
#include "render/capture/run.hpp"
#include "render/capture/sequence.hpp"
#include "render/frame_math.hpp"
#include "render/frame_surface.hpp"
#include "render/gpu_timer.hpp"
#include "render/gui/layer.hpp"
#include "render/hdr.hpp"
#include "render/loaders.hpp"
#include "render/particles/particles.hpp"
#include "render/renderer_update.hpp"
#include "render/settings.hpp"
#include "render/space.hpp"
#include "render/space_picker.hpp"
#include "render/timings.hpp"
#include "render/ui_pass.hpp"

namespace qm_render {

// The log target of the renderer's own events.
inline constexpr std::string_view kRendererTarget = "qm_render::renderer";

// The frame history's capacity.
inline constexpr std::size_t kFrameHistoryCapacity = 4096;

// A submitted-work-done callback's body: raises `counter` to at least `value`, so that late or
// reordered callbacks never lower it.
void gpu_work_done(std::atomic<std::uint64_t>& counter, std::uint64_t value);

class Renderer final : public qm_engine::Renderer {
 public:
  using Clock = std::chrono::steady_clock;

  // Builds the renderer from the setup, taking over its instance, surface, window, app and
  // fonts; the setup must carry a RenderConfig. Render thread only.
  static std::expected<std::unique_ptr<Renderer>, RenderError> create(
      qm_engine::RendererSetup& setup, qm_engine::RenderContext start, RendererExtras extras = {});
  // The same, with the error as its text (which carries the text of every error it wraps):
  // what the engine's render thread calls.
  static std::expected<std::unique_ptr<qm_engine::Renderer>, std::string> new_boxed(
      qm_engine::RendererSetup& setup, qm_engine::RenderContext start, RendererExtras extras = {});

  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;
  ~Renderer() override;

  // ---- The engine's side ----
  std::optional<qm_engine::ImeArea> ui_window_request() override;
  bool dispatch_input(const qm_engine::InputEvent& event) override;
  void apply_app_event(const qm_engine::AppEvent& event) override;
  qm_engine::FrameStatus frame() override;
  qm_engine::FrameHistory& frame_history() override { return history_; }
  qm_engine::Presentation presentation() const override;

  // Polls the device without waiting, which completes finished GPU work (callbacks, mappings,
  // deferred releases), then takes the GPU timings that have arrived. Called at the start of
  // every frame and by the end of the run.
  void poll_device();
  // The device's uncaptured-error handler: logs the error and goes on.
  static void on_gpu_error(const qm_gpu::GpuError& error);
  // After each submission: tells a streamed world that one more submission is on its way.
  void notify_submission();
  // The end of the run: drains the GPU timer, logs the report and completes the frame-times
  // file and the capture run. Runs once from the destructor too; a second call finds neither
  // file nor run. Logs its failures and never throws.
  void finish();

  // ---- What construction made, for the frame, the report and tests ----
  const qm_gpu::Device& device() const { return device_; }
  const qm_gpu::SurfaceConfiguration& surface_configuration() const { return surface_config_; }
  bool surface_configured() const { return edge_.configured(); }
  const SurfaceEdge& surface_edge() const { return edge_; }
  qm_gpu::TextureFormat view_format() const { return view_format_; }
  std::string_view present_mode() const { return present_mode_name(surface_config_.present_mode); }
  const SceneContent& content() const { return content_; }
  const PostStack& post() const { return *post_; }
  // The particle pass, for loaded content with the particle setting on.
  const particles::Particles* particles() const { return particles_ ? &*particles_ : nullptr; }
  bool has_gpu_timer() const { return timer_.has_value(); }
  const PassTimings& timings() const { return timings_; }
  const std::optional<capture::CaptureRun>& capture_run() const { return run_; }
  const std::optional<capture::SequencePlayer>& sequence() const { return sequence_; }
  const std::optional<capture::FrameCsv>& frames_csv() const { return frames_csv_; }
  double scale_factor() const { return scale_factor_; }
  const std::string& adapter_name() const { return adapter_name_; }
  const std::string& driver_line() const { return driver_line_; }
  const std::string& backend() const { return backend_name_; }
  const UpdateState& update_state() const { return update_; }
  // The UI pass, when the setup carried an application.
  const UiPass* ui_pass() const { return ui_ ? &*ui_ : nullptr; }
  // The texture a screen that only the UI draws is drawn on; none before the first such frame.
  const qm_gpu::Texture* ui_canvas() const { return ui_canvas_ ? &ui_canvas_->texture : nullptr; }
  // The diagnostic layer (its `shown` flag is the overlay's) and the labels layer.
  const gui::GuiLayer& hud_layer() const { return *hud_; }
  const gui::GuiLayer& labels_layer() const { return *labels_; }

 private:
  friend struct FrameSteps;
  friend struct UpdatePhase;
  friend struct LoadedRows;
  friend struct LoadedAccess;
  friend struct EndReport;
  friend struct RendererProbe;  // tests: the host's objects
  Renderer() = default;

  // Configures the surface with the current configuration.
  void configure_surface();
  // The UI frame's viewport: the surface's size, the window's scale and the HUD scale.
  qm_ui::Viewport ui_viewport() const;
  // Whether the frame may be left out when nothing on screen changed: a Blank scene under the
  // UI with nothing else drawn over it.
  bool rests_when_still() const;

  // ---- GPU (the window first: it must outlive the surface and the instance) ----
  std::shared_ptr<qm_engine::Window> window_;
  qm_gpu::Instance instance_;
  qm_gpu::Adapter adapter_;
  qm_gpu::Device device_;
  qm_gpu::Queue queue_;
  qm_gpu::Surface surface_;
  qm_gpu::SurfaceConfiguration surface_config_;
  SurfaceEdge edge_;  // pending size, configured, suboptimal and failure bookkeeping
  double scale_factor_ = 1.0;
  std::shared_ptr<qm_engine::ClipboardPort> clipboard_;

  // ---- Adapter description, for the trace's rig block ----
  std::string backend_name_;
  std::string adapter_name_;
  std::string driver_line_;

  // ---- Timing ----
  PassTimings timings_;
  std::optional<GpuTimer> timer_;
  qm_engine::FrameHistory history_{kFrameHistoryCapacity};
  std::optional<capture::FrameCsv> frames_csv_;

  // ---- Scene ----
  SceneContent content_;
  std::optional<Space> space_;  // the space being streamed
  std::optional<PostStack> post_;
  std::optional<particles::Particles> particles_;

  // ---- UI ----
  std::optional<float> hud_scale_;
  std::optional<gui::GuiLayer> labels_;  // the overhead labels' layer
  std::optional<gui::GuiLayer> hud_;     // the debug HUD's layer
  std::optional<UiPass> ui_;             // with the application
  // A screen that only the UI draws is drawn here and copied to the surface, so that a frame
  // redraws only the pixels its UI changed (where the surface takes copies).
  struct UiCanvas {
    qm_gpu::Texture texture;
    qm_gpu::TextureView view;
    bool holds_last = false;  // what the UI pass drew last
  };
  std::optional<UiCanvas> ui_canvas_;
  bool surface_takes_copies_ = false;

  // ---- Capture ----
  std::optional<capture::CaptureRun> run_;
  std::optional<capture::SequencePlayer> sequence_;

  // ---- Clocks ----
  double start_minutes_ = 720.0;
  double day_speed_ = 0.0;
  Clock::time_point last_frame_{};
  Clock::time_point created_{};
  bool drawn_ = false;
  // Something changed that no presented frame shows yet: a message, input, a surface
  // configuration or a UI frame that changed what it draws.
  bool unshown_ = true;

  // ---- The update phase's state and the host's objects ----
  UpdateState update_;

  // ---- Inputs of the frame ----
  bool scene_draw_flag_ = false;
  qm_gpu::TextureFormat view_format_ = qm_gpu::TextureFormat::Undefined;
};

// What the engine's setup stores (`RendererSetup::with_builder`): builds the renderer on the
// render thread with `extras`, giving the error's text on failure.
std::unique_ptr<qm_engine::RendererBuilder> renderer_builder(RendererExtras extras = {});

}  // namespace qm_render
