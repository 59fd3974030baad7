#include "engine/app.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/overloaded.hpp"
#include "base/panic.hpp"
#include "engine/input.hpp"

namespace qm_engine {

namespace {

constexpr const char* kAppTarget = "qm_engine::app";

// Longest sleep toward a paced deadline before looking at the channel again.
constexpr std::chrono::milliseconds kMaxSleep{10};
// After a skipped frame, wait this long for a message before trying to draw again.
constexpr std::chrono::milliseconds kSkippedWait{8};
// A wheel line counts this many logical pixels.
constexpr float kWheelLinePixels = 16.0f;

std::string fps_text(const std::optional<std::chrono::nanoseconds>& interval) {
  if (!interval) {
    return "none";
  }
  return fmt::format("{}", 1.0 / std::chrono::duration<double>(*interval).count());
}

}  // namespace

// ---- run -------------------------------------------------------------------------------

std::expected<void, AppError> run_on(std::expected<std::unique_ptr<EventLoop>, std::string> loop,
                                     EngineConfig config, RendererFactory factory,
                                     Spawner spawner) {
  if (!loop) {
    return std::unexpected(AppError{AppError::EventLoop{std::move(loop.error())}});
  }
  EngineApp app((*loop)->proxy(), std::move(config), std::move(factory), std::move(spawner));
  auto ran = (*loop)->run(app);
  // Even when the loop itself failed, the render thread is stopped and joined before the
  // window system goes away; the loop's error still wins over whatever the join reports.
  app.stop_render_thread();
  if (!ran) {
    return std::unexpected(AppError{AppError::EventLoop{std::move(ran.error())}});
  }
  if (auto error = app.take_error()) {
    return std::unexpected(std::move(*error));
  }
  return {};
}

// ---- main thread -----------------------------------------------------------------------

EngineApp::EngineApp(std::shared_ptr<EventLoopProxy> proxy, EngineConfig config,
                     RendererFactory factory, Spawner spawner)
    : proxy_(std::move(proxy)),
      config_(std::move(config)),
      factory_(std::move(factory)),
      spawner_(std::move(spawner)) {}

EngineApp::~EngineApp() { stop_render_thread(); }

void EngineApp::resumed(EventLoopControl& loop) {
  if (!factory_) {
    return;  // a second resume
  }
  RendererFactory factory = std::move(*factory_);
  factory_.reset();

  auto window = loop.create_window(WindowAttributes{
      .title = config_.title,
      .width = config_.size.width,
      .height = config_.size.height,
      .logical_size = config_.logical_size,
      .icon = config_.icon,
      .maximised = config_.maximised,
  });
  if (!window) {
    error_ = AppError{AppError::Window{std::move(window.error())}};
    loop.exit();
    return;
  }

  auto threads = EngineThreads::start(config_.cores, std::exchange(config_.network_task, {}),
                                      std::exchange(config_.audio_task, {}), spawner_);
  if (!threads) {
    error_ = std::move(threads.error());
    loop.exit();
    return;
  }

  const MonitorInfo monitor = (*window)->monitor();
  QM_INFO(kAppTarget, "display", {"monitor", monitor.name.value_or("unknown")},
          {"refresh_hz", monitor.refresh_millihertz
                             ? fmt::format("{}", *monitor.refresh_millihertz / 1000)
                             : std::string("none")});

  auto setup = factory(*window);
  if (!setup) {
    error_ = AppError{AppError::Setup{setup.error().to_string()}};
    loop.exit();
    return;  // the threads are stopped and joined as `threads` goes
  }

  const PhysicalSize size = (*window)->client_size();
  RenderContext context{
      .streaming = threads->streaming(),
      .jobs = threads->jobs(),
      .width = size.width,
      .height = size.height,
      .scale = (*window)->scale_factor(),
      .clipboard = (*window)->clipboard(),
      .refresh_millihertz = monitor.refresh_millihertz,
  };
  auto [sender, receiver] = qm::channel<AppEvent>();
  auto result = std::make_shared<std::optional<std::string>>();
  auto render = spawner_("render",
                         [result, start = std::make_shared<app::RenderStart>(app::RenderStart{
                                      .setup = std::move(*setup),
                                      .context = std::move(context),
                                      .pacing = config_.pacing,
                                      .receiver = std::move(receiver),
                                      .proxy = proxy_,
                                  })]() mutable -> std::monostate {
                           *result = app::render_thread_entry(std::move(*start));
                           return {};
                         });
  if (!render) {
    error_ = AppError{AppError::Thread{std::string("render"), render.error().to_string()}};
    loop.exit();
    return;
  }
  running_.emplace(Running{
      .sender = std::move(sender),
      .threads = std::move(*threads),
      .window = std::move(*window),
      .render = std::move(*render),
      .render_result = std::move(result),
  });
  if (!running_->window->has_focus()) {
    // The render thread then paces itself as unfocused from its first frame.
    send(AppEvent::Input{InputEvent::FocusLost{}});
  }
}

void EngineApp::window_event(EventLoopControl& loop, const WindowEvent& event) {
  const double scale = running_ ? running_->window->scale_factor() : 1.0;
  // Each alternative goes straight into its event: moving a whole InputEvent here makes g++ 12
  // at -O2 report its string as maybe uninitialized.
  auto input = [&](auto e) { send(AppEvent::Input{InputEvent(std::move(e))}); };
  std::visit(
      qm::Overloaded{
          [&](const WindowEvent::Resized& e) {
            if (e.size.width != 0 && e.size.height != 0) {
              record_maximised();
            }
            send(AppEvent::Resized{e.size.width, e.size.height});
          },
          [&](const WindowEvent::ScaleFactorChanged& e) { send(AppEvent::ScaleFactor{e.scale}); },
          [&](const WindowEvent::PointerMoved& e) {
            input(InputEvent::PointerMoved{static_cast<float>(e.x / scale),
                                           static_cast<float>(e.y / scale)});
          },
          [&](const WindowEvent::PointerLeft&) { input(InputEvent::PointerLeft{}); },
          [&](const WindowEvent::PointerButton& e) {
            input(InputEvent::PointerButton{e.pressed, e.button});
          },
          [&](const WindowEvent::WheelLines& e) {
            input(InputEvent::Wheel{e.x * kWheelLinePixels, e.y * kWheelLinePixels});
          },
          [&](const WindowEvent::WheelPixels& e) {
            input(InputEvent::Wheel{static_cast<float>(e.x / scale),
                                    static_cast<float>(e.y / scale)});
          },
          [&](const WindowEvent::ModifiersChanged& e) { input(e.modifiers); },
          [&](const WindowEvent::Focused& e) {
            if (e.focused) {
              input(InputEvent::FocusGained{});
            } else {
              input(InputEvent::FocusLost{});
            }
          },
          [&](const WindowEvent::ImeEnabled&) {},
          [&](const WindowEvent::ImePreedit& e) { input(InputEvent::Preedit{e.text}); },
          [&](const WindowEvent::TextCommitted& e) { input(InputEvent::Text{e.text}); },
          [&](const WindowEvent::ImeDisabled&) { input(InputEvent::Preedit{}); },
          [&](const WindowEvent::Key& e) {
            if (!e.code) {
              return;  // an unidentified key
            }
            const bool fresh_press = e.pressed && !e.repeat;
            switch (*e.code) {
              case key::F3:
                if (fresh_press) send(AppEvent::ToggleOverlay{});
                return;
              case key::F4:
                if (fresh_press) send(AppEvent::Picker{PickerOp::Toggle{}});
                return;
              case key::F5:
                if (fresh_press) send(AppEvent::ShadowStep{-1});
                return;
              case key::F6:
                if (fresh_press) send(AppEvent::ShadowStep{1});
                return;
              case key::F7:
                if (fresh_press) send(AppEvent::CycleShadowMode{});
                return;
              case key::F8:
                if (fresh_press) send(AppEvent::CycleLightMode{});
                return;
              case key::F11:
                if (fresh_press && running_) {
                  Window& window = *running_->window;
                  window.set_fullscreen(!window.is_fullscreen());
                }
                return;
              default: input(InputEvent::Key{*e.code, e.pressed, e.repeat});
            }
          },
          [&](const WindowEvent::CloseRequested&) {
            record_maximised();
            stop_render_thread();
            loop.exit();
          },
          [&](const WindowEvent::Exposed&) { send(AppEvent::Redraw{}); },
          [&](const WindowEvent::Other&) {},
      },
      event.value);
}

void EngineApp::new_events(EventLoopControl& loop, StartCause cause) {
  if (cause != StartCause::ResumeTimeReached) {
    return;
  }
  loop.wait();
  if (running_) {
    QM_INFO(kAppTarget, "run time reached; closing");
    stop_render_thread();
    loop.exit();
  }
}

void EngineApp::user_event(EventLoopControl& loop, RenderThreadEvent event) {
  if (event.is<RenderThreadEvent::Drawn>()) {
    if (config_.run_time) {
      loop.wait_until(saturating_add(Clock::now(), *config_.run_time));
    }
  } else if (auto* finished = event.get_if<RenderThreadEvent::Finished>()) {
    if (finished->error) {
      error_ = AppError{AppError::Render{std::move(*finished->error)}};
    }
    loop.exit();
  } else if (const auto* ime = event.get_if<RenderThreadEvent::Ime>()) {
    if (running_) {
      running_->window->set_ime_allowed(ime->allowed);
      if (ime->allowed) {
        running_->window->set_ime_cursor_area(ime->area);
      }
    }
  }
}

void EngineApp::stop_render_thread() {
  if (!running_) {
    return;
  }
  Running running = std::move(*running_);
  running_.reset();
  // A call the render thread is waiting on (the clipboard's) is dropped, and it gets its
  // answer at once, instead of waiting for this thread while this thread waits for it.
  proxy_->close();
  (void)running.sender.send(AppEvent::Quit{});
  auto joined = running.render.join();
  std::optional<std::string> text =
      joined ? std::move(*running.render_result) : std::string("render thread panicked");
  if (text && !error_) {
    error_ = AppError{AppError::Render{std::move(*text)}};
  }
  running.threads.shutdown();
  // `running` goes now: the sender, then the window. The render thread has ended, so this
  // thread holds the window's last handle and the window closes here, on its own thread.
}

void EngineApp::send(AppEvent event) {
  if (running_) {
    (void)running_->sender.send(std::move(event));
  }
}

void EngineApp::record_maximised() {
  if (config_.maximised_state && running_ && !running_->window->is_minimised()) {
    config_.maximised_state->store(running_->window->is_maximised());
  }
}

// ---- render thread ---------------------------------------------------------------------

namespace app {

std::optional<std::string> render_thread_entry(RenderStart start) {
  std::shared_ptr<EventLoopProxy> proxy = std::move(start.proxy);
  auto ran = qm::catch_panic([&] {
    return render_loop(std::move(start.setup), std::move(start.context), start.pacing,
                       start.receiver, *proxy);
  });
  std::optional<std::string> result;
  if (ran) {
    result = std::move(*ran);
  } else {
    result = fmt::format("render thread panicked: {}", ran.error().message);
    QM_ERROR(kAppTarget, *result);
  }
  (void)proxy->post(RenderThreadEvent::Finished{result});
  return result;
}

std::optional<std::string> render_loop(RendererSetup setup, RenderContext context,
                                       const FramePacing& pacing, qm::Receiver<AppEvent>& receiver,
                                       EventLoopProxy& proxy) {
  bool paused = context.width == 0 || context.height == 0;
  const std::optional<std::uint32_t> refresh = context.refresh_millihertz;
  auto built = RendererSetup::build(std::move(setup), std::move(context));
  if (!built) {
    return std::move(built.error());
  }
  // Declared first among the loop's state so that it is disposed of (end-of-run report) on
  // every way out, an exception included.
  std::unique_ptr<Renderer> renderer = std::move(*built);

  std::optional<std::chrono::milliseconds> short_wait;
  FramePacer pacer(pacing);
  // Where presenting does not wait for the display (immediate or mailbox presentation, or a
  // display whose refresh is unknown, as under Xvfb), an unpaced loop would redraw as fast as
  // the processor allows: it is held to the refresh, as waiting presentation would hold it.
  const Presentation presentation = renderer->presentation();
  const bool refresh_known = refresh && *refresh >= 1000;
  if (presentation == Presentation::DoesNotWait ||
      (presentation == Presentation::WaitsForDisplay && !refresh_known)) {
    pacer.set_unpaced_floor(refresh_interval(refresh));
    QM_INFO(
        kAppTarget, "unpaced frames follow the display",
        {"fps", fmt::format("{:g}", 1e9 / static_cast<double>(refresh_interval(refresh).count()))},
        {"refresh_known", refresh_known});
  }
  input::TranslationState translation;
  bool first_frame_pending = true;
  std::optional<ImeArea> last_area;

  // Applies one message; true for Quit.
  auto handle = [&](const AppEvent& event) {
    if (event.is<AppEvent::Quit>()) {
      return true;
    }
    if (const auto* resized = event.get_if<AppEvent::Resized>()) {
      paused = resized->width == 0 || resized->height == 0;
      renderer->apply_app_event(event);
    } else if (const auto* in = event.get_if<AppEvent::Input>()) {
      std::optional<bool> focus;
      if (in->event.is<InputEvent::FocusLost>()) {
        focus = false;
      } else if (in->event.is<InputEvent::FocusGained>()) {
        focus = true;
      }
      if (focus && pacer.set_focused(*focus)) {
        QM_INFO(kAppTarget, "frame pacing", {"focused", *focus},
                {"fps", fps_text(pacer.interval(*focus))});
        renderer->frame_history().forget_previous_end();
      }
      const bool taken = renderer->dispatch_input(in->event);
      for (const AppEvent& produced : input::translate(translation, in->event, taken)) {
        renderer->apply_app_event(produced);
      }
    } else {
      renderer->apply_app_event(event);
    }
    return false;
  };

  while (true) {
    // 1. Where the UI wants text input, when that changed.
    const std::optional<ImeArea> area = renderer->ui_window_request();
    if (area != last_area) {
      (void)proxy.post(RenderThreadEvent::Ime{area.has_value(), area.value_or(ImeArea{})});
      last_area = area;
    }

    // 2. Wait for a message, a short while after a skipped frame, or toward the deadline.
    std::optional<AppEvent> first;
    if (paused) {
      auto message = receiver.recv();
      if (!message) {
        return std::nullopt;  // the main thread let go of its sender
      }
      first = std::move(*message);
    } else if (short_wait) {
      auto message = receiver.recv_for(*short_wait);
      short_wait.reset();
      if (message) {
        first = std::move(*message);
      } else if (message.error() == qm::RecvError::Closed) {
        return std::nullopt;
      }
    } else if (const auto deadline = pacer.next_deadline()) {
      const Instant now = Clock::now();
      if (*deadline > now) {
        std::this_thread::sleep_for(std::min<Clock::duration>(*deadline - now, kMaxSleep));
      }
    }

    // 3. Everything that is queued, in arrival order; Quit ends the loop on the spot.
    if (first && handle(*first)) {
      return std::nullopt;
    }
    while (true) {
      auto message = receiver.try_recv();
      if (!message) {
        // A closed channel ends the loop here too: an unpaced loop never blocks in step 2
        // and would otherwise draw on forever for a main thread that is gone.
        if (message.error() == qm::RecvError::Closed) {
          return std::nullopt;
        }
        break;
      }
      if (handle(*message)) {
        return std::nullopt;
      }
    }

    // 4. A frame, when one is due.
    if (paused) {
      continue;
    }
    const Instant now = Clock::now();
    if (const auto deadline = pacer.next_deadline(); deadline && *deadline > now) {
      continue;
    }
    pacer.mark_frame(now);
    FrameStatus status = renderer->frame();
    if (std::holds_alternative<FrameStatus::Drawn>(status.value) ||
        std::holds_alternative<FrameStatus::Finished>(status.value)) {
      // Also on a run that finishes before drawing: the main thread always gets Drawn
      // before Finished.
      if (std::exchange(first_frame_pending, false)) {
        (void)proxy.post(RenderThreadEvent::Drawn{});
      }
      if (std::holds_alternative<FrameStatus::Finished>(status.value)) {
        return std::nullopt;
      }
    } else if (std::holds_alternative<FrameStatus::Skipped>(status.value)) {
      short_wait = kSkippedWait;
    } else if (std::holds_alternative<FrameStatus::Unchanged>(status.value)) {
      // Nothing to show: the next look comes at the next deadline, or after a message or a
      // short wait where nothing paces the loop, so that a still screen never spins it.
      if (!pacer.next_deadline()) {
        short_wait = kSkippedWait;
      }
    } else {
      return std::move(std::get<FrameStatus::Error>(status.value).text);
    }
  }
}

}  // namespace app

}  // namespace qm_engine
