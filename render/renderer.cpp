/*
 * Builds the renderer in numbered steps and returns a RenderError at the first step that fails:
 * adapter, device, surface format and configuration, scene content, post chain, optional
 * particles, frame-times file, GPU timer, GUI layers and the optional UI pass. The helpers in the
 * anonymous namespace pick device features, build the chosen scene through the loader table and
 * format log text. Each frame `poll_device` collects GPU timings into the history, the pass
 * timings and the capture run. The destructor calls `finish` only after `create` has set
 * `created_`, which happens after every step that can fail.
 */
#include "render/renderer.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/assert.hpp"
#include "base/log.hpp"
#include "render/frame_math.hpp"
#include "render/frame_work.hpp"
#include "render/pipelines.hpp"
#include "ui/clipboard.hpp"

namespace qm_render {

using qm_gpu::Feature;
using qm_gpu::Features;

namespace {

// The features the renderer uses when the adapter has them, and no others: binding arrays
// (both the arrays and their non-uniform indexing), indirect draws with a GPU-side count, BC
// textures, timestamp queries and indirect draws with a first instance.
constexpr Features kWantedFeatures = {Feature::BindingArrays, Feature::IndirectCount,
                                      Feature::TextureCompressionBc, Feature::TimestampQuery,
                                      Feature::IndirectFirstInstance};

// Intersects the offered set with kWantedFeatures, so the device request never names a feature the
// adapter lacks. For example, an adapter offering BindingArrays and TimestampQuery but no BC
// textures yields exactly those two.
Features wanted_features(Features offered) {
  Features out;
  for (Feature f : kWantedFeatures.list()) {
    if (offered.contains(f)) out.insert(f);
  }
  return out;
}

// The four cases name each enumerator; the return after the switch covers any other value the enum
// may hold.
std::string_view alpha_name(qm_gpu::CompositeAlphaMode mode) {
  switch (mode) {
    case qm_gpu::CompositeAlphaMode::Opaque: return "Opaque";
    case qm_gpu::CompositeAlphaMode::PreMultiplied: return "PreMultiplied";
    case qm_gpu::CompositeAlphaMode::PostMultiplied: return "PostMultiplied";
    case qm_gpu::CompositeAlphaMode::Inherit: return "Inherit";
  }
  return "Opaque";
}

// Two formats give "[a, b]" with their `to_string` names; an empty list gives "[]".
std::string format_list(const std::vector<qm_gpu::TextureFormat>& formats) {
  std::vector<std::string_view> names;
  names.reserve(formats.size());
  for (qm_gpu::TextureFormat f : formats) names.push_back(qm_gpu::to_string(f));
  return fmt::format("[{}]", fmt::join(names, ", "));
}

// An absent value is logged as "none"; a present one uses fmt's default float text.
std::string optional_text(const std::optional<float>& value) {
  return value ? fmt::format("{}", *value) : std::string("none");
}

// Every entry of `builtin_loaders()` is filled; only a hand-made table can lack one.
void require_loader(bool present, std::string_view entry) {
  QM_ASSERT(present, "the loader table has no {} entry", entry);
}

// Step 12: the scene by its kind.
std::expected<SceneContent, RenderError> build_scene(const SceneChoice& scene,
                                                     const LoaderTable& loaders,
                                                     LoadContext& context) {
  // A loaded kind: its table entry, whose CookedError becomes the Cooked variant.
  auto loaded = [&](const auto& loader, const auto& choice,
                    std::string_view entry) -> std::expected<SceneContent, RenderError> {
    // A kind without a table entry trips the assertion before the call; a loader error is wrapped
    // as the Cooked variant, while a success is converted into SceneContent.
    require_loader(static_cast<bool>(loader), entry);
    auto made = loader(context, choice);
    if (!made) return std::unexpected(RenderError{RenderError::Cooked{std::move(made.error())}});
    return SceneContent(std::move(*made));
  };
  // The case numbers follow the order of SceneChoice's alternatives: 0 Triangle, 1 Blank, 2
  // Stress, 3 Cooked, 4 Region, 5 Crowd, 6 Lineup, 7 Space. A new alternative needs its own case
  // here, or it reaches the default assertion.
  switch (scene.index()) {
    case 0: {  // Triangle
      // The triangle's pipeline is built here rather than through the table, using the settings'
      // sample count and TAA flag, so it matches the frame format the passes render into.
      const SamplePair samples = context.settings.samples;
      auto pipeline = pipelines::triangle(
          context.device, "triangle",
          pipelines::FrameFormat{.sample_count = samples.samples, .motion = samples.taa});
      if (!pipeline) return std::unexpected(RenderError{RenderError::Shader{pipeline.error()}});
      return SceneContent(content::Triangle{std::move(*pipeline)});
    }
    case 1: return SceneContent(content::Blank{});
    case 2: {  // Stress: its own boxes, or a GPU scene's instances
      const auto& stress = std::get<choice::Stress>(scene);
      // The indirect loader's result is turned into SceneContent as it stands, while the direct
      // one is wrapped in content::Stress. Errors from both loaders become the Shader variant, not
      // Cooked.
      if (stress.path == capture::StressPath::Indirect) {
        require_loader(static_cast<bool>(loaders.stress_indirect), "stress_indirect");
        auto made = loaders.stress_indirect(context, stress);
        if (!made)
          return std::unexpected(RenderError{RenderError::Shader{std::move(made.error())}});
        return SceneContent(std::move(*made));
      }
      require_loader(static_cast<bool>(loaders.stress), "stress");
      auto made = loaders.stress(context, stress);
      if (!made) return std::unexpected(RenderError{RenderError::Shader{std::move(made.error())}});
      return SceneContent(content::Stress{std::move(*made)});
    }
    case 3: return loaded(loaders.cooked, std::get<choice::Cooked>(scene), "cooked");
    case 4: return loaded(loaders.region, std::get<choice::Region>(scene), "region");
    case 5: return loaded(loaders.crowd, std::get<choice::Crowd>(scene), "crowd");
    case 6: return loaded(loaders.lineup, std::get<choice::Lineup>(scene), "lineup");
    case 7: return loaded(loaders.space, std::get<choice::Space>(scene), "space");
    default: QM_ASSERT(false, "a scene kind without a case: {}", scene.index());
  }
  // Every case returns and the default asserts, so control can reach here only if the assertion
  // returns.
  std::unreachable();
}

}  // namespace

// Raises the counter to `value` and never lowers it. With the counter at 5, a value of 3 leaves it
// at 5, while 8 stores 8. If another thread stores 10 first, the failed exchange reloads `current`
// as 10 and the loop ends. A spurious failure of the weak exchange just retries. The release store
// orders the caller's earlier writes before the new count.
void gpu_work_done(std::atomic<std::uint64_t>& counter, std::uint64_t value) {
  std::uint64_t current = counter.load(std::memory_order_relaxed);
  while (current < value &&
         !counter.compare_exchange_weak(current, value, std::memory_order_release,
                                        std::memory_order_relaxed)) {
  }
}

// ---------------------------------------------------------------------------------------------
// Construction

std::expected<std::unique_ptr<Renderer>, RenderError> Renderer::create(
    qm_engine::RendererSetup& setup, qm_engine::RenderContext start, RendererExtras extras) {
  // The setup must have been made with a RenderConfig; the copy on the next line keeps the config
  // in the renderer's hands for the rest of construction.
  const RenderConfig* found = setup.config<RenderConfig>();
  QM_ASSERT(found != nullptr,
            "the renderer's setup must be created with a qm_render::RenderConfig");
  const RenderConfig config = *found;

  // From here every early return destroys `r`; its `created_` is still the default, so the
  // destructor skips `finish`.
  std::unique_ptr<Renderer> r(new Renderer());
  qm_engine::GpuTargets& gpu = setup.gpu();
  r->window_ = gpu.window;
  r->instance_ = std::move(gpu.instance);
  r->surface_ = std::move(gpu.surface);
  r->scale_factor_ = frame::usable_scale_factor(start.scale);
  r->clipboard_ = start.clipboard;

  // 1. Adapter.
  auto adapter =
      r->instance_.request_adapter({.power_preference = qm_gpu::PowerPreference::HighPerformance,
                                    .force_fallback_adapter = false,
                                    .compatible_surface = &r->surface_});
  // The error carries the setup's backend name, since no adapter exists yet to report one.
  if (!adapter) {
    return std::unexpected(RenderError{RenderError::Adapter{
        std::string(backend_name(setup.backend())), std::move(adapter.error())}});
  }
  r->adapter_ = std::move(*adapter);
  const qm_gpu::AdapterInfo& info = r->adapter_.info();
  r->backend_name_ = info.backend;
  r->adapter_name_ = info.name;
  // The driver name and its extra info joined by one space, kept for logging and reports.
  r->driver_line_ = fmt::format("{} {}", info.driver, info.driver_info);

  // 2.
  QM_INFO(kRendererTarget, "adapter", {"backend", info.backend}, {"adapter", info.name},
          {"driver", r->driver_line_});

  // 3. Device: what the adapter offers of the wanted features, and exactly its limits.
  auto device =
      r->adapter_.request_device({.label = "qm-render",
                                  .required_features = wanted_features(r->adapter_.features()),
                                  .required_limits = r->adapter_.limits()});
  if (!device) {
    return std::unexpected(RenderError{RenderError::Device{std::move(device.error())}});
  }
  r->device_ = std::move(*device);
  r->queue_ = r->device_.queue();

  // 4.
  r->device_.set_uncaptured_error_handler(&Renderer::on_gpu_error);

  // 5. Surface format.
  const qm_gpu::SurfaceCapabilities caps = r->surface_.capabilities(r->adapter_);
  // No usable surface format ends construction; `view_format_` is the format the scene and post
  // chain render in.
  const auto format = choose_surface_format(caps.formats);
  if (!format) return std::unexpected(RenderError{RenderError::NoSurfaceFormat{}});
  r->view_format_ = format->view_format;

  // 6. Present mode.
  const PresentChoice present = choose_present_mode(config.mailbox, caps.present_modes);
  // A mailbox request the surface cannot honour falls back to fifo with a warning rather than
  // failing.
  if (present.mailbox_missing) {
    QM_WARN(kRendererTarget, "mailbox present isn't supported here; using fifo");
  }

  // 7. Usage.
  auto usage = surface_usage(reads_back(config.capture), caps.usages);
  // The error from `surface_usage` is already a RenderError and is passed on unchanged.
  if (!usage) return std::unexpected(std::move(usage.error()));
  // A window whose UI may be drawn alone takes its frames as copies from the UI's canvas.
  r->surface_takes_copies_ =
      setup.app() && !config.capture && caps.usages.contains(qm_gpu::TextureUsage::CopyDst);
  // CopyDst is added only when the capabilities list it, because `surface_takes_copies_` requires
  // that, so the configuration never asks for an unsupported usage.
  if (r->surface_takes_copies_) *usage = *usage | qm_gpu::TextureUsage::CopyDst;

  // 8. Configuration; applied now only for a window with an area.
  r->surface_config_ = {
      .usage = *usage,
      .format = format->format,
      .width = std::max<std::uint32_t>(start.width, 1),
      .height = std::max<std::uint32_t>(start.height, 1),
      .present_mode = present.mode,
      .desired_maximum_frame_latency = 2,
      .alpha_mode = choose_alpha_mode(caps.alpha_modes),
      .view_formats = format->view_formats,
  };
  QM_INFO(kRendererTarget, "surface", {"format", qm_gpu::to_string(format->format)},
          {"scene_format", qm_gpu::to_string(format->view_format)},
          {"alpha", alpha_name(r->surface_config_.alpha_mode)},
          {"offered", format_list(caps.formats)});
  // A zero-sized window (such as a minimised one) keeps the config with its 1×1 placeholder size
  // unapplied, and `edge_` keeps its default.
  if (start.width != 0 && start.height != 0) {
    r->configure_surface();
    r->edge_ = SurfaceEdge(true);
  }

  // 9. Texture path.
  const Features features = r->device_.features();
  const bool binding_arrays = features.contains(Feature::BindingArrays);
  // The texture path depends on the config's array-texture choice, on binding-array support and on
  // the per-stage binding-array element limit.
  const TextureTableMode texture_path =
      choose_texture_path(config.array_textures, binding_arrays,
                          r->device_.limits().max_binding_array_elements_per_shader_stage);
  QM_INFO(kRendererTarget, "device", {"texture_path", texture_path},
          {"binding_arrays", binding_arrays},
          {"bc", features.contains(Feature::TextureCompressionBc)},
          {"indirect_first_instance", features.contains(Feature::IndirectFirstInstance)},
          {"indirect_count", features.contains(Feature::IndirectCount)});

  // 10. Scene settings.
  const SceneSettings settings = scene_settings(config, start.height, texture_path);
  QM_INFO(kRendererTarget, "lighting", {"environment", config.environment.first},
          {"area_size", optional_text(config.area_size)});

  // 11. The script's camera at time 0, for the loaders that place characters by it.
  std::optional<capture::CameraPose> initial_camera;
  // Without a capture script there is no initial camera, and the loaders receive nullopt.
  if (config.capture) initial_camera = capture::Script::camera_at(config.capture->script, 0.0f);

  // 12. Scene.
  LoadContext context{.device = r->device_,
                      .queue = r->queue_,
                      .config = config,
                      .settings = settings,
                      .initial_camera = initial_camera,
                      .start = start,
                      .backend = r->backend_name_};
  // Every loader sees the same context, including the config copy and the settings from step 10.
  auto content = build_scene(config.scene, extras.loaders, context);
  if (!content) return std::unexpected(std::move(content.error()));
  r->content_ = std::move(*content);
  // Only a Space choice records a space id; the picker below uses it to preselect the entered
  // space.
  if (const auto* space = std::get_if<choice::Space>(&config.scene)) r->space_ = space->space;

  // 12 (a space's job pool and characters), 20, 24, 25: what the host handed beside the setup.
  if (auto adopted = UpdatePhase::adopt(*r, extras, context); !adopted) {
    // Adoption errors are already RenderErrors and are returned unchanged.
    return std::unexpected(std::move(adopted.error()));
  }

  // 13. Post chain.
  auto post = PostStack::create(r->device_, r->view_format_, config.post);
  if (!post) return std::unexpected(RenderError{RenderError::Shader{std::move(post.error())}});
  r->post_.emplace(std::move(*post));

  // 14. Particle pass: for loaded content only, whose night lights its programs share.
  if (const auto* loaded = std::get_if<LoadedContent>(&r->content_);
      loaded && loaded->scene && config.particles != 0) {
    // Particles are built only for loaded content that has a scene and a nonzero particle count,
    // because they take that scene's lights layout.
    auto made = particles::Particles::create(r->device_, settings.samples, config.particles,
                                             loaded->scene->lights_layout());
    if (!made) return std::unexpected(RenderError{RenderError::Shader{std::move(made.error())}});
    r->particles_.emplace(std::move(*made));
  }

  // 15. Frame-times file.
  if (config.frames_csv) {
    // An open failure is carried into `csv` as its error, so both failures share one return that
    // reports the path and the error's source.
    auto file = capture::FrameCsv::open(*config.frames_csv);
    auto csv = file ? capture::FrameCsv::create(std::move(*file), 0)
                    : std::unexpected(std::move(file.error()));
    if (!csv) {
      return std::unexpected(
          RenderError{RenderError::FramesCsv{*config.frames_csv, csv.error().source}});
    }
    r->frames_csv_.emplace(std::move(*csv));
    QM_INFO(kRendererTarget, "writing frame times", {"path", config.frames_csv->string()});
  }

  // 16. GPU timer.
  r->timer_ = GpuTimer::create(r->device_, r->queue_);
  // A missing timer is not fatal: `poll_device` then collects no GPU times, and only CPU timings
  // remain.
  if (!r->timer_) {
    QM_WARN(kRendererTarget, "no timestamp queries on this adapter; GPU time is unavailable");
  }

  // 17. The overhead labels' GUI layer.
  auto labels = gui::GuiLayer::for_labels(r->device_, r->queue_, r->surface_config_.format);
  if (!labels) return std::unexpected(RenderError{RenderError::Shader{std::move(labels.error())}});
  r->labels_.emplace(std::move(*labels));

  // 18. Shot sequence.
  if (config.capture) {
    // A script that yields no sequence leaves `sequence_` empty; this is not an error.
    if (auto sequence = capture::Script::sequence(config.capture->script)) {
      r->sequence_.emplace(capture::Sequence::timeline(std::move(*sequence)));
    }
  }

  // 19. The debug HUD's GUI layer: shown unless the settings hide the overlay.
  auto hud = gui::GuiLayer::for_hud(r->device_, r->queue_, r->surface_config_.format);
  if (!hud) return std::unexpected(RenderError{RenderError::Shader{std::move(hud.error())}});
  r->hud_.emplace(std::move(*hud));
  // The HUD layer is always built, so showing the overlay later needs no new GPU resources.
  r->hud_->set_shown(config.show_overlay);

  // 21. The UI pass, only with an application; its fonts come from the setup or the cooked
  // folder.
  if (setup.app()) {
    std::shared_ptr<qm_ui::UiFonts> fonts = std::move(setup.fonts());
    // Fonts handed over by the setup take precedence; only a null pointer loads them from the
    // cooked folder.
    if (!fonts) fonts = UiPass::load_fonts(config.cooked_dir);
    auto ui = UiPass::create(
        r->device_, r->queue_, r->surface_config_.format, std::move(fonts), std::move(setup.app()),
        {.prefs_path = config.prefs_path, .clipboard = qm_ui::system_clipboard(r->clipboard_)});
    if (!ui) return std::unexpected(RenderError{RenderError::Shader{std::move(ui.error())}});
    r->ui_.emplace(std::move(*ui));
    // The logged HUD scale is the config's override if present, otherwise the saved preference.
    QM_INFO(kRendererTarget, "game UI", {"display_scale", r->scale_factor_},
            {"hud_scale", config.hud_scale.value_or(r->ui_->ui().prefs().hud_scale)},
            {"reduced_motion", r->ui_->ui().prefs().reduced_motion},
            {"prefs", config.prefs_path ? config.prefs_path->string() : std::string("none")});
  } else {
    // Without an application the setup's fonts are released instead of being left in the setup.
    setup.fonts().reset();
  }

  // 22.
  r->timings_.reset();

  // 23. Capture run state, from a copy of the capture settings.
  if (config.capture) r->run_.emplace(*config.capture);

  // 24: the host's hook object was taken with the extras above.

  // The debug space picker, over the spaces a streamed world lists, on the space entered.
  if (auto* loaded = std::get_if<LoadedContent>(&r->content_); loaded && !loaded->spaces.empty()) {
    // For spaces [a, b, c] with space b entered, `selected` becomes 1. An unlisted or absent space
    // leaves the picker's default selection. The cursor starts on the selection.
    SpacePicker picker{.spaces = loaded->spaces};
    if (r->space_) {
      const auto at = std::find(picker.spaces.begin(), picker.spaces.end(), *r->space_);
      if (at != picker.spaces.end()) picker.selected = std::uint64_t(at - picker.spaces.begin());
    }
    picker.cursor = picker.selected;
    r->update_.picker.emplace(std::move(picker));
  }

  // 26.
  r->created_ = Clock::now();
  r->last_frame_ = Clock::now();

  // 27.
  r->hud_scale_ = config.hud_scale;
  r->start_minutes_ = config.start_minutes;
  r->day_speed_ = config.day_speed;
  r->scene_draw_flag_ = config.scene_draw_flag;
  return r;
}

std::expected<std::unique_ptr<qm_engine::Renderer>, std::string> Renderer::new_boxed(
    qm_engine::RendererSetup& setup, qm_engine::RenderContext start, RendererExtras extras) {
  // The engine takes errors as text, so the RenderError is flattened with `to_string`.
  auto made = create(setup, std::move(start), std::move(extras));
  if (!made) return std::unexpected(made.error().to_string());
  return std::unique_ptr<qm_engine::Renderer>(std::move(*made));
}

std::unique_ptr<qm_engine::RendererBuilder> renderer_builder(RendererExtras extras) {
  // The extras are captured by move and moved again into `new_boxed` when the builder runs.
  return qm_engine::renderer_builder(
      [extras = std::move(extras)](qm_engine::RendererSetup& setup,
                                   qm_engine::RenderContext context) mutable {
        return Renderer::new_boxed(setup, std::move(context), std::move(extras));
      });
}

Renderer::~Renderer() {
  // A renderer whose construction did not complete has no run to report.
  if (created_ != Clock::time_point{}) finish();
}

// ---------------------------------------------------------------------------------------------
// Device

void Renderer::poll_device() {
  // Callbacks, mappings and deferred releases complete only inside a poll, so the device is
  // polled in every frame, with or without a GPU timer.
  device_.poll(qm_gpu::PollType::Poll);
  // Each collected frame gives its total to the history, records every pass that has a duration,
  // and hands the same per-pass times to the capture run when one exists.
  if (timer_) {
    for (const FrameGpuTimes& times : timer_->collect()) {
      history_.set_gpu_time(times.frame, times.total);
      for (Pass pass : kPasses) {
        if (const auto& d = times.passes[index(pass)]) timings_.record_gpu(pass, *d);
      }
      if (run_) run_->set_pass_gpu(times.frame, times.passes);
    }
  }
  // Runs after the poll, so it sees whatever callbacks and mappings that poll completed.
  LoadedRows::after_poll(*this);
}

void Renderer::on_gpu_error(const qm_gpu::GpuError& error) {
  // Registered in step 4 as the device's handler for uncaptured errors; it only logs, prefixed
  // with the GPU library's short name.
  QM_ERROR(kRendererTarget, fmt::format("{}: {}", qm_gpu::kShortName, error.to_string()));
}

void Renderer::notify_submission() {
  // Only loaded content with a streamed world is told of the queue after a submission; other
  // content needs no notice.
  if (auto* loaded = std::get_if<LoadedContent>(&content_); loaded && loaded->world) {
    loaded->world->notify(queue_);
  }
}

void Renderer::configure_surface() {
  // Applies `surface_config_` as it stands, so callers update the config before calling.
  surface_.configure(device_, surface_config_);
  unshown_ = true;  // a new swap chain shows nothing of the last frame
}

}  // namespace qm_render
