// A still screen in the engine's own run: a real SDL window and event loop under Xvfb, and the
// renderer under a UI that never changes. Once the window's first frames are shown, nothing is
// presented while nothing happens, the render loop still looks at the frame rate, and input
// brings frames back. A program of its own: the engine's run shuts the window system down.

#include <SDL2/SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/app.hpp"
#include "engine/platform_gpu.hpp"
#include "render/renderer.hpp"
#include "render/tests/renderer_harness.hpp"
#include "render/tests/ui_support.hpp"
#include "ui/tests/test_app.hpp"
#include "ui/widgets/form.hpp"
#include "ui/widgets/look.hpp"

namespace qm_render::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// When the renderer presented and how often the render loop asked it for a frame.
struct Frames {
  std::mutex mutex;
  std::vector<Clock::time_point> presented;
  std::vector<Clock::time_point> asked;
  std::vector<Clock::time_point> unchanged;  // frames left out: nothing had changed
  std::vector<Clock::time_point> told;       // input and messages
  std::atomic<bool> finish{false};

  std::size_t presented_between(Clock::time_point from, Clock::time_point to) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (auto t : presented) n += t >= from && t < to ? 1 : 0;
    return n;
  }
  std::size_t asked_between(Clock::time_point from, Clock::time_point to) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (auto t : asked) n += t >= from && t < to ? 1 : 0;
    return n;
  }
  // Presents in [from, to) that came after the screen had come to rest (the renderer left a
  // frame out as unchanged) with no input or message since. Input may start a transition (a
  // button's hover fades in over a few frames), whose frames follow one another without a rest;
  // a present after a rest is one that nothing asked for.
  std::size_t presented_uncalled_for(Clock::time_point from, Clock::time_point to) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const Clock::time_point at : presented) {
      if (at < from || at >= to) continue;
      Clock::time_point last_told{};
      for (const Clock::time_point t : told) {
        if (t <= at) last_told = std::max(last_told, t);
      }
      const bool rested_since = std::any_of(unchanged.begin(), unchanged.end(),
                                            [&](auto t) { return t > last_told && t < at; });
      n += rested_since ? 1 : 0;
    }
    return n;
  }
  std::optional<Clock::time_point> last_presented() {
    std::lock_guard lock(mutex);
    if (presented.empty()) return std::nullopt;
    return presented.back();
  }
};

// The real renderer, with each frame's outcome written down.
class Recording final : public qm_engine::Renderer {
 public:
  Recording(std::unique_ptr<qm_engine::Renderer> inner, std::shared_ptr<Frames> frames)
      : inner_(std::move(inner)), frames_(std::move(frames)) {}

  std::optional<qm_engine::ImeArea> ui_window_request() override {
    return inner_->ui_window_request();
  }
  bool dispatch_input(const qm_engine::InputEvent& event) override {
    note();
    return inner_->dispatch_input(event);
  }
  void apply_app_event(const qm_engine::AppEvent& event) override {
    note();
    inner_->apply_app_event(event);
  }
  qm_engine::FrameStatus frame() override {
    if (frames_->finish) return {qm_engine::FrameStatus::Finished{}};
    qm_engine::FrameStatus status = inner_->frame();
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(frames_->mutex);
    frames_->asked.push_back(now);
    if (std::holds_alternative<qm_engine::FrameStatus::Drawn>(status.value)) {
      frames_->presented.push_back(now);
    } else if (std::holds_alternative<qm_engine::FrameStatus::Unchanged>(status.value)) {
      frames_->unchanged.push_back(now);
    }
    return status;
  }
  qm_engine::FrameHistory& frame_history() override { return inner_->frame_history(); }
  qm_engine::Presentation presentation() const override { return inner_->presentation(); }

 private:
  void note() {
    std::lock_guard lock(frames_->mutex);
    frames_->told.push_back(Clock::now());
  }

  std::unique_ptr<qm_engine::Renderer> inner_;
  std::shared_ptr<Frames> frames_;
};

// A still screen: the theme's background with one button on it.
std::unique_ptr<ScriptedApp> still_app() {
  auto app = std::make_unique<ScriptedApp>();
  app->build = [](qm_ui::UiTree& tree) {
    using namespace qm_ui::widgets::look;
    qm_ui::Node root = node(qm_ui::node_id(tree.parent_id(), "root"));
    root.layout.size = {pct(1), pct(1)};
    root.layout.padding = edges(8, 8);
    root.style.fill = qm_ui::fill::Solid{tree.theme.bg};
    with_children(tree, std::move(root),
                  [&] { qm_ui::widgets::button(tree, {.key = "go", .label = "Go"}); });
  };
  return app;
}

void push_key(SDL_Scancode code, bool down) {
  SDL_Event event{};
  event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  event.key.state = down ? SDL_PRESSED : SDL_RELEASED;
  event.key.keysym.scancode = code;
  SDL_PushEvent(&event);
}

TEST(StillScreen, PresentsNothingWhileIdleAndResumesOnInput) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
  LogLines log;
  auto frames = std::make_shared<Frames>();

  qm_engine::EngineConfig config;
  config.size = {96, 64};
  config.pacing = qm_engine::FramePacing::make(false, 0);  // the launcher's: unpaced focused
  config.run_time = 30s;                                   // only if the driver below hangs

  std::atomic<bool> settled{false};
  Clock::time_point idle_from{};
  Clock::time_point input_at{};
  Clock::time_point far = Clock::now() + 1h;
  std::thread driver([&] {
    const auto give_up = Clock::now() + 30s;
    // The window's own first events (shown, exposed, focus) each bring a frame, and may start
    // a short transition: wait until none came for a while and the loop has asked since for
    // frames the renderer left out. A loaded machine can hold the loop up for that long in the
    // middle of a transition; the frames asked for and left out tell a rest from a hold-up.
    while (Clock::now() < give_up) {
      std::this_thread::sleep_for(20ms);
      const auto last = frames->last_presented();
      if (last && Clock::now() - *last > 300ms && frames->asked_between(*last + 1ns, far) >= 3) {
        settled = true;
        break;
      }
    }
    idle_from = Clock::now();
    if (settled) {
      std::this_thread::sleep_for(1s);
      input_at = Clock::now();
      push_key(SDL_SCANCODE_A, true);
      push_key(SDL_SCANCODE_A, false);
      const auto wait_until = Clock::now() + 5s;
      while (Clock::now() < wait_until && frames->presented_between(input_at, far) == 0) {
        std::this_thread::sleep_for(10ms);
      }
    }
    frames->finish = true;  // the next look ends the run
  });

  auto ran =
      qm_engine::run(std::move(config),
                     [frames](std::shared_ptr<qm_engine::Window> window)
                         -> std::expected<qm_engine::RendererSetup, qm::Error> {
                       RenderConfig render = cheap_config();
                       auto setup = qm_engine::RendererSetup::create(window, std::move(render),
                                                                     qm_engine::platform_gpu());
                       if (!setup) return std::unexpected(qm::Error(setup.error().to_string()));
                       setup->app() = still_app();
                       setup->fonts() = qm_ui::testing::launcher_fonts();
                       return std::move(*setup).with_builder(qm_engine::renderer_builder(
                           [frames](qm_engine::RendererSetup& s, qm_engine::RenderContext context)
                               -> std::expected<std::unique_ptr<qm_engine::Renderer>, std::string> {
                             auto inner = Renderer::new_boxed(s, std::move(context));
                             if (!inner) return std::unexpected(std::move(inner.error()));
                             return std::make_unique<Recording>(std::move(*inner), frames);
                           }));
                     });
  driver.join();
  ASSERT_TRUE(ran) << ran.error().to_string();
  ASSERT_TRUE(settled) << "the first frames never came to rest";

  // Nothing presented for the idle second, though the loop kept asking at its frame rate
  // (the refresh, 60 Hz under Xvfb, or 10 fps when the window has no focus). Other programs'
  // windows on the same display may still bring input (a focus change, the pointer over the
  // button) or an exposure, and the frames of what that input started: only a frame that
  // nothing asked for counts against the rest.
  EXPECT_EQ(frames->presented_uncalled_for(idle_from, input_at), 0u);
  const double idle_seconds = std::chrono::duration<double>(input_at - idle_from).count();
  EXPECT_GE(frames->asked_between(idle_from, input_at), 8u);
  EXPECT_LE(static_cast<double>(frames->asked_between(idle_from, input_at)),
            61.0 * idle_seconds + 2.0);
  // The key brought a frame.
  EXPECT_GE(frames->presented_between(input_at, far), 1u);
  EXPECT_EQ(log.at("ERROR"), std::vector<std::string>{});
}

}  // namespace
}  // namespace qm_render::testing
