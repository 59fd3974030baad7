// Window surfaces under X (Xvfb in the test run): made on the main thread, driven on another.

#include <chrono>
#include <cstdlib>
#include <thread>

#include <SDL2/SDL.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/gpu/tests/gpu_fixture.hpp"

namespace qm_gpu::testing {
namespace {

using ::testing::Contains;

class SurfaceTest : public GpuTest {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    sdl_ = true;
    GpuTest::SetUp();
    window_ = SDL_CreateWindow("gpu test", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 96, 64,
                               SDL_WINDOW_VULKAN);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    auto surface = instance_.create_surface({.sdl_window = window_});
    ASSERT_TRUE(surface) << surface.error().to_string();
    surface_ = *surface;
  }

  void TearDown() override {
    surface_ = {};
    GpuTest::TearDown();
    if (window_) SDL_DestroyWindow(window_);
    if (sdl_) SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }

  SurfaceConfiguration config(std::uint32_t w, std::uint32_t h) {
    return {.usage = TextureUsage::RenderAttachment | TextureUsage::CopySrc,
            .format = TextureFormat::Bgra8Unorm,
            .width = w,
            .height = h,
            .present_mode = PresentMode::Fifo,
            .view_formats = {TextureFormat::Bgra8UnormSrgb}};
  }

  // Runs `body` on a thread of its own, as the render thread would.
  template <class F>
  void on_render_thread(F&& body) {
    std::thread t(std::forward<F>(body));
    t.join();
  }

  bool sdl_ = false;
  SDL_Window* window_ = nullptr;
  Surface surface_;
};

TEST_F(SurfaceTest, CapabilitiesOfAnXWindow) {
  const SurfaceCapabilities caps = surface_.capabilities(adapter_);
  EXPECT_THAT(caps.formats, Contains(TextureFormat::Bgra8Unorm));
  EXPECT_THAT(caps.formats, Contains(TextureFormat::Bgra8UnormSrgb));
  EXPECT_THAT(caps.present_modes, Contains(PresentMode::Fifo));
  EXPECT_THAT(caps.present_modes, Contains(PresentMode::Immediate));
  EXPECT_THAT(caps.alpha_modes, Contains(CompositeAlphaMode::Opaque));
  EXPECT_TRUE(caps.usages.contains(TextureUsage::RenderAttachment | TextureUsage::CopySrc));
  EXPECT_GE(caps.max_frame_latency, 2u);
  auto adapter = instance_.request_adapter({.compatible_surface = &surface_});
  ASSERT_TRUE(adapter);
}

TEST_F(SurfaceTest, FramesAreDrawnThroughBothViewFormatsAndPresented) {
  on_render_thread([&] {
    surface_.configure(device_, config(96, 64));
    // Linear 0.25 is 64 through the plain view and 137 through the sRGB view.
    const TextureFormat views[] = {TextureFormat::Bgra8UnormSrgb, TextureFormat::Bgra8Unorm,
                                   TextureFormat::Bgra8UnormSrgb, TextureFormat::Bgra8Unorm};
    const std::uint8_t want[] = {137, 64, 137, 64};
    for (int frame = 0; frame < 4; ++frame) {
      SurfaceTexture st = surface_.get_current_texture();
      ASSERT_EQ(st.status, SurfaceStatus::Acquired) << to_string(st.status);
      EXPECT_EQ(st.texture.size().width, 96u);
      EXPECT_EQ(st.texture.size().height, 64u);
      Buffer pixel = device_.create_buffer(
          {.size = 256, .usage = BufferUsage::CopyDst | BufferUsage::CopySrc});
      CommandEncoder e = device_.create_command_encoder();
      e.begin_render_pass({.color_attachments = {RenderPassColorAttachment{
                               .view = st.texture.create_view({.format = views[frame]}),
                               .clear_value = {0.25, 0.0, 0.0, 1.0}}}})
          .end();
      e.copy_texture_to_buffer({.texture = st.texture, .origin = {5, 5, 0}},
                               {.buffer = pixel, .layout = {.bytes_per_row = 256}}, {1, 1, 1});
      submit(e);
      surface_.present();
      auto bgra = read_buffer(pixel, 0, 4);
      EXPECT_EQ(std::to_integer<int>(bgra[0]), 0);
      EXPECT_EQ(std::to_integer<int>(bgra[1]), 0);
      EXPECT_EQ(std::to_integer<int>(bgra[2]), want[frame]) << "frame " << frame;  // red
      EXPECT_EQ(std::to_integer<int>(bgra[3]), 255);
    }
  });
}

TEST_F(SurfaceTest, ResizedWindowMakesTheSurfaceOutdatedUntilConfiguredAgain) {
  on_render_thread([&] {
    surface_.configure(device_, config(96, 64));
    SurfaceTexture st = surface_.get_current_texture();
    ASSERT_EQ(st.status, SurfaceStatus::Acquired);
    CommandEncoder e = device_.create_command_encoder();
    e.begin_render_pass(
         {.color_attachments = {RenderPassColorAttachment{.view = st.texture.create_view()}}})
        .end();
    submit(e);
    surface_.present();
  });
  SDL_SetWindowSize(window_, 128, 80);
  SDL_PumpEvents();
  on_render_thread([&] {
    // The X server applies the size shortly; until then frames may still be acquired.
    SurfaceStatus status = SurfaceStatus::Acquired;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      SurfaceTexture t = surface_.get_current_texture();
      status = t.status;
      if (status != SurfaceStatus::Acquired && status != SurfaceStatus::Suboptimal) break;
      CommandEncoder e = device_.create_command_encoder();
      e.begin_render_pass(
           {.color_attachments = {RenderPassColorAttachment{.view = t.texture.create_view()}}})
          .end();
      submit(e);
      surface_.present();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(status, SurfaceStatus::Outdated) << to_string(status);
    surface_.configure(device_, config(128, 80));
    SurfaceTexture t = surface_.get_current_texture();
    ASSERT_EQ(t.status, SurfaceStatus::Acquired) << to_string(t.status);
    EXPECT_EQ(t.texture.size().width, 128u);
    CommandEncoder e = device_.create_command_encoder();
    e.begin_render_pass(
         {.color_attachments = {RenderPassColorAttachment{.view = t.texture.create_view()}}})
        .end();
    submit(e);
    surface_.present();
  });
}

TEST_F(SurfaceTest, BadConfigurationsAreValidationErrors) {
  SurfaceConfiguration srgb_storage = config(96, 64);
  srgb_storage.view_formats = {TextureFormat::Rgba8Unorm};
  auto e1 = caught([&] { surface_.configure(device_, srgb_storage); });
  ASSERT_TRUE(e1);
  EXPECT_THAT(e1->message, ::testing::HasSubstr("view format rgba8unorm differs from bgra8unorm"));
  SurfaceConfiguration empty = config(0, 64);
  auto e2 = caught([&] { surface_.configure(device_, empty); });
  ASSERT_TRUE(e2);
  EXPECT_THAT(e2->message, ::testing::HasSubstr("size 0x64 is empty"));
  auto e3 =
      caught([&] { EXPECT_EQ(surface_.get_current_texture().status, SurfaceStatus::Validation); });
  ASSERT_TRUE(e3);
  EXPECT_THAT(e3->message, ::testing::HasSubstr("not configured"));
}

}  // namespace
}  // namespace qm_gpu::testing
