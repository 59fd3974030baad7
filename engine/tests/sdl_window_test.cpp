#include "engine/sdl_window.hpp"

#include <SDL2/SDL.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>

#include "base/tests/private_display.hpp"
#include "base/tests/scoped_env.hpp"

#include "engine/app.hpp"
#include "engine/platform_gpu.hpp"
#include "engine/tests/clipboard_owner.hpp"
#include "engine/tests/fakes.hpp"

namespace qm_engine {
namespace {

using namespace testing;
using qm::testing::PrivateDisplay;
using qm::testing::ScopedEnv;
using std::chrono::milliseconds;

struct ScancodeRow {
  int scancode;
  std::uint8_t code;
};

TEST(SdlKeyCodes, ScancodesMapToPhysicalCodes) {
  const ScancodeRow rows[] = {
      {SDL_SCANCODE_A, key::KeyA},
      {SDL_SCANCODE_Z, key::KeyZ},
      {SDL_SCANCODE_W, key::KeyW},
      {SDL_SCANCODE_0, key::Digit0},
      {SDL_SCANCODE_1, key::Digit1},
      {SDL_SCANCODE_9, key::Digit9},
      {SDL_SCANCODE_F1, key::F1},
      {SDL_SCANCODE_F12, key::F12},
      {SDL_SCANCODE_F13, key::F13},
      {SDL_SCANCODE_F24, key::F24},
      {SDL_SCANCODE_RETURN, key::Enter},
      {SDL_SCANCODE_KP_ENTER, key::NumpadEnter},
      {SDL_SCANCODE_ESCAPE, key::Escape},
      {SDL_SCANCODE_UP, key::ArrowUp},
      {SDL_SCANCODE_DOWN, key::ArrowDown},
      {SDL_SCANCODE_PAGEUP, key::PageUp},
      {SDL_SCANCODE_PAGEDOWN, key::PageDown},
      {SDL_SCANCODE_KP_0, key::Numpad0},
      {SDL_SCANCODE_KP_9, key::Numpad9},
      {SDL_SCANCODE_LCTRL, key::ControlLeft},
      {SDL_SCANCODE_RGUI, key::SuperRight},
      {SDL_SCANCODE_GRAVE, key::Backquote},
      {SDL_SCANCODE_NONUSBACKSLASH, key::IntlBackslash},
      {SDL_SCANCODE_APPLICATION, key::ContextMenu},
      {SDL_SCANCODE_KP_MINUS, key::NumpadSubtract},
      {SDL_SCANCODE_AC_BOOKMARKS, key::BrowserFavorites},
  };
  for (const ScancodeRow& row : rows) {
    EXPECT_EQ(key_code_from_scancode(row.scancode), row.code)
        << SDL_GetScancodeName(SDL_Scancode(row.scancode));
  }
  EXPECT_EQ(key_code_from_scancode(SDL_SCANCODE_UNKNOWN), std::nullopt);
  EXPECT_EQ(key_code_from_scancode(SDL_SCANCODE_MENU), std::nullopt);
}

TEST(SdlKeyCodes, EveryMappedCodeHasANameAndFewAreShared) {
  std::multiset<std::uint8_t> codes;
  for (int sc = 0; sc < SDL_NUM_SCANCODES; ++sc) {
    if (auto code = key_code_from_scancode(sc)) {
      EXPECT_TRUE(key::name_of(*code)) << sc;
      codes.insert(*code);
    }
  }
  // Two SDL scancodes for one key: the ISO and ANSI backslash positions, and the two mute keys.
  EXPECT_EQ(codes.count(key::Backslash), 2u);
  EXPECT_EQ(codes.count(key::AudioVolumeMute), 2u);
  EXPECT_EQ(codes.size(), std::set<std::uint8_t>(codes.begin(), codes.end()).size() + 2);
  EXPECT_GE(codes.size(), 130u);
}

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

void push(SDL_Event event) { ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError(); }

TEST(SdlWindow, OpensTakesPushedInputAndClosesCleanly) {
  const int before = live_threads();
  auto probe = std::make_shared<RendererProbe>();
  std::atomic<std::uint32_t> window_id{0};
  std::string render_thread;

  probe->take_input = true;
  probe->on_frame = [&](int frame) {
    if (frame == 1) {
      render_thread = thread_name();
      // Input as the window system would deliver it, pushed from this thread.
      SDL_Event e{};
      e.type = SDL_KEYDOWN;
      e.key.windowID = window_id;
      e.key.keysym.scancode = SDL_SCANCODE_W;
      push(e);
      e = {};
      e.type = SDL_TEXTINPUT;
      e.text.windowID = window_id;
      std::strcpy(e.text.text, "w");
      push(e);
      e = {};
      e.type = SDL_KEYDOWN;
      e.key.windowID = window_id;
      e.key.keysym.scancode = SDL_SCANCODE_F3;
      push(e);
      e = {};
      e.type = SDL_MOUSEWHEEL;
      e.wheel.windowID = window_id;
      e.wheel.y = 1;
      e.wheel.preciseY = 1.0f;
      push(e);
      e = {};
      e.type = SDL_MOUSEBUTTONDOWN;
      e.button.windowID = window_id;
      e.button.button = SDL_BUTTON_X1;
      e.button.state = SDL_PRESSED;
      push(e);
      e = {};
      e.type = SDL_WINDOWEVENT;
      e.window.windowID = window_id;
      e.window.event = SDL_WINDOWEVENT_CLOSE;
      push(e);
    }
    return FrameStatus{FrameStatus::Drawn{}};
  };

  EngineConfig config;
  config.title = "engine window test";
  config.size = {320, 200};
  config.cores = 1;
  config.pacing = FramePacing{{1, 100}, {1, 100}};
  RendererFactory base = fake_factory(probe);
  RendererFactory factory = [&, base = std::move(base)](std::shared_ptr<Window> window) mutable {
    window_id = SDL_GetWindowID(static_cast<SDL_Window*>(window->native_handle()));
    EXPECT_EQ(window->client_size(), (PhysicalSize{320, 200}));
    EXPECT_EQ(window->scale_factor(), 1.0);
    return base(std::move(window));
  };

  const auto result = run(std::move(config), std::move(factory));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_NE(window_id.load(), 0u);
  EXPECT_EQ(render_thread, "render");
  EXPECT_TRUE(probe->finished);

  // The pushed input, in order, among whatever the window system added (focus, pointer).
  const std::vector<InputEvent> wanted = {InputEvent::Key{key::KeyW, true, false},
                                          InputEvent::Text{"w"}, InputEvent::Wheel{0, 16},
                                          InputEvent::PointerButton{true, InputButton::Other{3}}};
  std::size_t matched = 0;
  for (const InputEvent& event : probe->dispatched) {
    if (matched < wanted.size() && event == wanted[matched]) ++matched;
    EXPECT_FALSE(event == (InputEvent::Key{key::F3, true, false}));  // F3 never reaches the UI
  }
  EXPECT_EQ(matched, wanted.size());
  int overlay_toggles = 0;
  for (const AppEvent& event : probe->applied) {
    overlay_toggles += event.is<AppEvent::ToggleOverlay>() ? 1 : 0;
  }
  EXPECT_EQ(overlay_toggles, 1);

  EXPECT_EQ(live_threads(), before);           // render, service and pool threads all joined
  EXPECT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u);  // and the window system shut down after them

  auto again = make_sdl_event_loop();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "an event loop was already created in this process");
}

// What the GPU renderer below saw, written on the render thread, read after the run.
struct GpuProbe {
  std::mutex mutex;
  std::vector<std::string> log;            // "<event> on <thread>", in order
  std::vector<std::string> gpu_errors;     // uncaptured errors of the device
  std::optional<std::uint32_t> pixel;      // BGRA of one pixel of the presented frame
  std::optional<PhysicalSize> image_size;  // of the acquired image
  void add(const std::string& event) {
    std::lock_guard lock(mutex);
    log.push_back(event + " on " + thread_name());
  }
};

// A renderer that draws through the GPU layer: it takes the setup's instance and surface,
// opens a device on a matching adapter, configures the surface to the window's size, then
// clears one image, reads a pixel of it back and presents it. The second frame ends the run.
class GpuRenderer final : public Renderer {
 public:
  static std::expected<std::unique_ptr<Renderer>, std::string> build(
      std::shared_ptr<GpuProbe> probe, RendererSetup& setup, const RenderContext& context) {
    probe->add("build");
    auto renderer = std::unique_ptr<GpuRenderer>(new GpuRenderer(probe, std::move(setup.gpu())));
    GpuTargets& gpu = renderer->targets_;
    if (!gpu.instance || !gpu.surface || !gpu.window) {
      return std::unexpected(std::string("the setup carries no GPU instance, surface or window"));
    }
    auto adapter = gpu.instance.request_adapter({.compatible_surface = &gpu.surface});
    if (!adapter) return std::unexpected(adapter.error().to_string());
    auto device = adapter->request_device({.label = "engine test"});
    if (!device) return std::unexpected(device.error().to_string());
    renderer->device_ = *device;
    renderer->device_.set_uncaptured_error_handler([probe](const qm_gpu::GpuError& e) {
      std::lock_guard lock(probe->mutex);
      probe->gpu_errors.push_back(e.to_string());
    });
    const qm_gpu::SurfaceCapabilities caps = gpu.surface.capabilities(*adapter);
    if (std::find(caps.formats.begin(), caps.formats.end(), qm_gpu::TextureFormat::Bgra8Unorm) ==
        caps.formats.end()) {
      return std::unexpected(std::string("the surface offers no bgra8unorm"));
    }
    gpu.surface.configure(renderer->device_, {.usage = qm_gpu::TextureUsage::RenderAttachment |
                                                       qm_gpu::TextureUsage::CopySrc,
                                              .format = qm_gpu::TextureFormat::Bgra8Unorm,
                                              .width = context.width,
                                              .height = context.height,
                                              .present_mode = qm_gpu::PresentMode::Fifo});
    probe->add("configured");
    return renderer;
  }

  ~GpuRenderer() override {
    if (device_) device_.poll(qm_gpu::PollType::Wait);
    probe_->add("released");
  }

  std::optional<ImeArea> ui_window_request() override { return std::nullopt; }
  bool dispatch_input(const InputEvent&) override { return false; }
  void apply_app_event(const AppEvent&) override {}
  FrameHistory& frame_history() override { return history_; }

  FrameStatus frame() override {
    if (presented_) return FrameStatus{FrameStatus::Finished{}};
    history_.begin_frame(Clock::now());
    const Instant acquiring = Clock::now();
    qm_gpu::SurfaceTexture image = targets_.surface.get_current_texture();
    history_.add_wait(Clock::now() - acquiring);
    if (image.status != qm_gpu::SurfaceStatus::Acquired) {
      probe_->add(fmt::format("acquire gave {}", qm_gpu::to_string(image.status)));
      history_.abandon_frame();
      return FrameStatus{FrameStatus::Skipped{}};
    }
    {
      std::lock_guard lock(probe_->mutex);
      probe_->image_size = PhysicalSize{image.texture.size().width, image.texture.size().height};
    }
    qm_gpu::Buffer pixel = device_.create_buffer(
        {.label = "pixel",
         .size = 256,
         .usage = qm_gpu::BufferUsage::CopyDst | qm_gpu::BufferUsage::MapRead});
    qm_gpu::CommandEncoder encoder = device_.create_command_encoder();
    // Blue 0.25, green 0.5, red 1 through the plain (not sRGB) view: BGRA 64, 128, 255, 255.
    encoder
        .begin_render_pass(
            {.color_attachments = {qm_gpu::RenderPassColorAttachment{
                 .view = image.texture.create_view(), .clear_value = {1.0, 0.5, 0.25, 1.0}}}})
        .end();
    encoder.copy_texture_to_buffer({.texture = image.texture, .origin = {3, 2, 0}},
                                   {.buffer = pixel, .layout = {.bytes_per_row = 256}}, {1, 1, 1});
    device_.queue().submit(encoder.finish());
    const Instant presenting = Clock::now();
    targets_.surface.present();
    history_.add_wait(Clock::now() - presenting);
    presented_ = true;
    probe_->add("presented");

    pixel.map_async(qm_gpu::MapMode::Read, 0, 4, [](qm_gpu::MapStatus) {});
    device_.poll(qm_gpu::PollType::Wait);
    const auto bytes = pixel.mapped_range(0, 4);
    if (bytes.size() == 4) {
      std::uint32_t value = 0;
      std::memcpy(&value, bytes.data(), 4);
      std::lock_guard lock(probe_->mutex);
      probe_->pixel = value;
    }
    pixel.unmap();
    history_.end_frame(Clock::now(), 1, 0);
    return FrameStatus{FrameStatus::Drawn{}};
  }

 private:
  GpuRenderer(std::shared_ptr<GpuProbe> probe, GpuTargets targets)
      : probe_(std::move(probe)), targets_(std::move(targets)) {}

  std::shared_ptr<GpuProbe> probe_;
  GpuTargets targets_;  // released after the device
  qm_gpu::Device device_;
  FrameHistory history_{16};
  bool presented_ = false;
};

// Runs the engine over a fake renderer whose first frame hands the clipboard it was given to
// `first_frame`, on the render thread, and then asks the window to close (or asks first, with
// `close_first`). Gives that clipboard, for calls after the run.
std::shared_ptr<ClipboardPort> run_with_clipboard(
    const std::function<void(ClipboardPort&)>& first_frame, bool close_first = false) {
  auto probe = std::make_shared<RendererProbe>();
  std::atomic<std::uint32_t> window_id{0};
  probe->on_frame = [&](int frame) {
    if (frame == 1 && probe->clipboard_seen) {
      SDL_Event close{};
      close.type = SDL_WINDOWEVENT;
      close.window.windowID = window_id;
      close.window.event = SDL_WINDOWEVENT_CLOSE;
      if (close_first) push(close);
      first_frame(*probe->clipboard_seen);
      if (!close_first) push(close);
    }
    return FrameStatus{FrameStatus::Drawn{}};
  };
  EngineConfig config;
  config.title = "engine clipboard test";
  config.size = {64, 64};
  config.cores = 1;
  config.pacing = FramePacing{{1, 100}, {1, 100}};
  RendererFactory base = fake_factory(probe);
  RendererFactory factory = [&, base = std::move(base)](std::shared_ptr<Window> window) mutable {
    window_id = SDL_GetWindowID(static_cast<SDL_Window*>(window->native_handle()));
    return base(std::move(window));
  };
  const auto result = run(std::move(config), std::move(factory));
  EXPECT_TRUE(result) << result.error().to_string();
  return probe->clipboard_seen;
}

constexpr const char* kNoPrivateDisplay = "no Xvfb to give the test a display of its own";

// On a display of its own: the clipboard belongs to the display, where another program could
// take it between the two calls.
TEST(SdlWindow, TheRenderThreadReachesTheClipboardThroughTheMainThread) {
  PrivateDisplay display;
  if (display.name().empty()) GTEST_SKIP() << kNoPrivateDisplay;
  ScopedEnv on_it("DISPLAY", display.name().c_str());
  std::expected<void, std::string> set = std::unexpected(std::string("not run"));
  std::expected<std::optional<std::string>, std::string> got =
      std::unexpected(std::string("not run"));
  const auto clipboard = run_with_clipboard([&](ClipboardPort& port) {
    set = port.set_text("copied on the render thread");
    got = port.get_text();
  });
  ASSERT_NE(clipboard, nullptr);
  EXPECT_TRUE(set) << set.error();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, std::optional<std::string>("copied on the render thread"));
  // With the loop gone a call fails at once instead of waiting.
  const auto late = clipboard->get_text();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "the window has closed");
}

TEST(SdlWindow, TextFromAProgramThatIsSlowToAnswerIsWaitedFor) {
  PrivateDisplay display;
  if (display.name().empty()) GTEST_SKIP() << kNoPrivateDisplay;
  ScopedEnv on_it("DISPLAY", display.name().c_str());
  // Slower than the half second the render thread used to wait for an answer, and well inside
  // the second that SDL waits for one.
  SlowClipboardOwner owner(display.name(), "held by a slow program", milliseconds(600));
  ASSERT_TRUE(owner.owns());
  std::expected<std::optional<std::string>, std::string> got =
      std::unexpected(std::string("not run"));
  ASSERT_NE(run_with_clipboard([&](ClipboardPort& port) { got = port.get_text(); }), nullptr);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, std::optional<std::string>("held by a slow program"));
  EXPECT_EQ(owner.answered(), 1);  // asked once for the one read
}

// The main thread stops the render thread while a call waits behind the close: the call is
// dropped and fails at once, and the run ends.
TEST(SdlWindow, AClipboardCallQueuedBehindTheCloseFailsAtOnce) {
  std::expected<std::optional<std::string>, std::string> got =
      std::unexpected(std::string("not run"));
  ASSERT_NE(run_with_clipboard([&](ClipboardPort& port) { got = port.get_text(); },
                               /*close_first=*/true),
            nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the window has closed");
}

// The configured backend choices that mean Vulkan here.
class SdlWindowGpu : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(SdlWindowGpu, SetupMadeOnTheMainThreadPresentsAFrameOnTheRenderThread) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
  const std::vector<std::string> threads_before = running_thread_names();
  const std::string main_thread = thread_name();
  auto probe = std::make_shared<GpuProbe>();
  const std::uint32_t backend = GetParam();

  // The launcher's factory in miniature, over the platform's GPU layer.
  RendererFactory factory =
      [probe, backend](std::shared_ptr<Window> window) -> std::expected<RendererSetup, qm::Error> {
    auto setup = RendererSetup::create(std::move(window), FakeRenderConfig{.backend = backend},
                                       platform_gpu());
    if (!setup) return std::unexpected(qm::Error(setup.error()));
    probe->add(setup->gpu().instance && setup->gpu().surface ? "instance and surface made"
                                                             : "no instance or surface");
    return std::move(*setup).with_builder(
        renderer_builder([probe](RendererSetup& s, RenderContext context) {
          return GpuRenderer::build(probe, s, context);
        }));
  };
  EngineConfig config;
  config.cores = 1;
  config.size = {96, 64};
  const auto result = run(std::move(config), std::move(factory));
  ASSERT_TRUE(result) << result.error().to_string();

  EXPECT_EQ(probe->log, (std::vector<std::string>{
                            "instance and surface made on " + main_thread,
                            "build on render",
                            "configured on render",
                            "presented on render",
                            "released on render",
                        }));
  EXPECT_EQ(probe->gpu_errors, std::vector<std::string>{});
  EXPECT_EQ(probe->image_size, (PhysicalSize{96, 64}));
  EXPECT_EQ(probe->pixel,
            0xFF'FF'80'40u);  // the clear colour's BGRA bytes as one little-endian word
  // Render, service, pool and driver threads all joined, and SDL shut down after them.
  EXPECT_EQ(running_thread_names(), threads_before);
  EXPECT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u);
}

INSTANTIATE_TEST_SUITE_P(VulkanChoices, SdlWindowGpu, ::testing::Values(0u, 2u),
                         [](const ::testing::TestParamInfo<std::uint32_t>& choice) {
                           return "Choice" + std::to_string(choice.param);
                         });

// The real connector refuses a window it cannot draw into, and the setup reports it.
TEST(PlatformGpu, AWindowWithoutANativeWindowGetsNoSurface) {
  auto journal = std::make_shared<Journal>();
  std::shared_ptr<Window> window =
      std::make_shared<FakeWindow>(journal, std::make_shared<WindowState>());
  auto setup = RendererSetup::create(window, FakeRenderConfig{.backend = 2}, platform_gpu());
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error().to_string(),
            "could not create the surface: creating a window surface: the window is null");
  EXPECT_EQ(window.use_count(), 1);  // nothing of the failed setup keeps the window
}

}  // namespace
}  // namespace qm_engine
