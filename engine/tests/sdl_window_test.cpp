#include "engine/sdl_window.hpp"

#include <SDL2/SDL.h>
#include <vulkan/vulkan.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>

#include "engine/app.hpp"
#include "engine/tests/fakes.hpp"

namespace qm_engine {
namespace {

using namespace testing;

struct ScancodeRow {
  int scancode;
  std::uint8_t code;
};

TEST(SdlKeyCodes, ScancodesMapToPhysicalCodes) {
  const ScancodeRow rows[] = {
      {SDL_SCANCODE_A, key::KeyA},        {SDL_SCANCODE_Z, key::KeyZ},
      {SDL_SCANCODE_W, key::KeyW},        {SDL_SCANCODE_0, key::Digit0},
      {SDL_SCANCODE_1, key::Digit1},      {SDL_SCANCODE_9, key::Digit9},
      {SDL_SCANCODE_F1, key::F1},         {SDL_SCANCODE_F12, key::F12},
      {SDL_SCANCODE_F13, key::F13},       {SDL_SCANCODE_F24, key::F24},
      {SDL_SCANCODE_RETURN, key::Enter},  {SDL_SCANCODE_KP_ENTER, key::NumpadEnter},
      {SDL_SCANCODE_ESCAPE, key::Escape}, {SDL_SCANCODE_UP, key::ArrowUp},
      {SDL_SCANCODE_DOWN, key::ArrowDown}, {SDL_SCANCODE_PAGEUP, key::PageUp},
      {SDL_SCANCODE_PAGEDOWN, key::PageDown}, {SDL_SCANCODE_KP_0, key::Numpad0},
      {SDL_SCANCODE_KP_9, key::Numpad9},  {SDL_SCANCODE_LCTRL, key::ControlLeft},
      {SDL_SCANCODE_RGUI, key::SuperRight}, {SDL_SCANCODE_GRAVE, key::Backquote},
      {SDL_SCANCODE_NONUSBACKSLASH, key::IntlBackslash}, {SDL_SCANCODE_APPLICATION, key::ContextMenu},
      {SDL_SCANCODE_KP_MINUS, key::NumpadSubtract}, {SDL_SCANCODE_AC_BOOKMARKS, key::BrowserFavorites},
  };
  for (const ScancodeRow& row : rows) {
    EXPECT_EQ(key_code_from_scancode(row.scancode), row.code) << SDL_GetScancodeName(SDL_Scancode(row.scancode));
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
  const std::vector<InputEvent> wanted = {
      InputEvent::Key{key::KeyW, true, false}, InputEvent::Text{"w"}, InputEvent::Wheel{0, 16},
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

  EXPECT_EQ(live_threads(), before);  // render, service and pool threads all joined
  EXPECT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u);  // and the window system shut down after them

  auto again = make_sdl_event_loop();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "an event loop was already created in this process");
}

// The GPU layer's side of the setup in miniature: an instance with the window's extensions
// and a surface of the window, released on the render thread with the renderer's setup.
struct VulkanTargets {
  VkInstance instance = VK_NULL_HANDLE;
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  std::shared_ptr<Window> window;
  std::shared_ptr<Journal> journal;
  ~VulkanTargets() {
    if (surface != VK_NULL_HANDLE) vkDestroySurfaceKHR(instance, surface, nullptr);
    if (instance != VK_NULL_HANDLE) vkDestroyInstance(instance, nullptr);
    journal->add("surface released");
  }
};
struct VulkanInstance final : GpuInstance {};
struct VulkanSurface final : GpuSurface {
  std::unique_ptr<VulkanTargets> targets;
};

TEST(SdlWindow, TheRenderThreadReachesTheClipboardThroughTheMainThread) {
  auto probe = std::make_shared<RendererProbe>();
  std::atomic<std::uint32_t> window_id{0};
  std::expected<void, std::string> set = std::unexpected(std::string("not run"));
  std::expected<std::optional<std::string>, std::string> got = std::unexpected(std::string("not run"));
  probe->on_frame = [&](int frame) {
    if (frame == 1) {
      set = probe->clipboard_seen->set_text("copied on the render thread");
      got = probe->clipboard_seen->get_text();
      SDL_Event e{};
      e.type = SDL_WINDOWEVENT;
      e.window.windowID = window_id;
      e.window.event = SDL_WINDOWEVENT_CLOSE;
      push(e);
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
  ASSERT_TRUE(result) << result.error().to_string();
  ASSERT_NE(probe->clipboard_seen, nullptr);
  EXPECT_TRUE(set) << set.error();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, std::optional<std::string>("copied on the render thread"));
  // With the loop gone a call fails at once instead of waiting.
  const auto late = probe->clipboard_seen->get_text();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "the window has closed");
}

TEST(SdlWindow, GivesTheGpuLayerAVulkanSurface) {
  auto probe = std::make_shared<RendererProbe>();
  probe->on_frame = [](int) { return FrameStatus{FrameStatus::Finished{}}; };
  std::string failure;
  GpuConnector vulkan = [&](std::shared_ptr<Window> window,
                            GpuBackend backend) -> std::expected<GpuTargets, std::string> {
    EXPECT_EQ(backend, GpuBackend::Vulkan);
    auto extensions = vulkan_instance_extensions(*window);
    if (!extensions) return std::unexpected(extensions.error());
    std::vector<const char*> names;
    for (const auto& e : *extensions) names.push_back(e.c_str());
    EXPECT_NE(std::find(extensions->begin(), extensions->end(), "VK_KHR_surface"), extensions->end());
    const VkApplicationInfo app{.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO,
                                .pNext = nullptr,
                                .pApplicationName = "engine test",
                                .applicationVersion = 1,
                                .pEngineName = "engine test",
                                .engineVersion = 1,
                                .apiVersion = VK_API_VERSION_1_3};
    const VkInstanceCreateInfo info{.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO,
                                    .pNext = nullptr,
                                    .flags = 0,
                                    .pApplicationInfo = &app,
                                    .enabledLayerCount = 0,
                                    .ppEnabledLayerNames = nullptr,
                                    .enabledExtensionCount = static_cast<std::uint32_t>(names.size()),
                                    .ppEnabledExtensionNames = names.data()};
    auto targets = std::make_unique<VulkanTargets>();
    targets->journal = probe->journal;
    if (vkCreateInstance(&info, nullptr, &targets->instance) != VK_SUCCESS) {
      return std::unexpected(std::string("vkCreateInstance failed"));
    }
    auto surface = create_vulkan_surface(*window, reinterpret_cast<std::uintptr_t>(targets->instance));
    if (!surface) return std::unexpected(surface.error());
    std::memcpy(&targets->surface, &*surface, sizeof targets->surface);
    targets->window = std::move(window);
    auto gpu_surface = std::make_unique<VulkanSurface>();
    gpu_surface->targets = std::move(targets);
    return GpuTargets{std::make_unique<VulkanInstance>(), std::move(gpu_surface)};
  };

  RendererFactory factory = [&](std::shared_ptr<Window> window) -> std::expected<RendererSetup, qm::Error> {
    auto setup = RendererSetup::create(std::move(window), FakeRenderConfig{.backend = 2}, vulkan);
    if (!setup) return std::unexpected(qm::Error(setup.error()));
    return std::move(*setup).with_builder(renderer_builder(
        [probe](RendererSetup& s, RenderContext) -> std::expected<std::unique_ptr<Renderer>, std::string> {
          EXPECT_NE(dynamic_cast<VulkanSurface*>(s.gpu().surface.get()), nullptr);
          EXPECT_EQ(s.config<FakeRenderConfig>()->label, "test");
          return std::make_unique<FakeRenderer>(probe);
        }));
  };
  EngineConfig config;
  config.cores = 1;
  config.size = {128, 128};
  const auto result = run(std::move(config), std::move(factory));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_GE(probe->journal->index_of("surface released"), 0);
}

}  // namespace
}  // namespace qm_engine
