// Deferred destruction: objects dropped while submitted work uses them live until it is done.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/gpu/tests/gpu_fixture.hpp"

namespace qm_gpu::testing {
namespace {

TEST_F(GpuTest, DroppedTextureLivesUntilItsWorkIsDone) {
  Texture t = device_.create_texture({.size = {16, 16, 1},
                                      .format = TextureFormat::Rgba8Unorm,
                                      .usage = TextureUsage::RenderAttachment});
  std::weak_ptr<void> alive = t.impl();
  CommandEncoder e = device_.create_command_encoder();
  e.begin_render_pass({.color_attachments = {RenderPassColorAttachment{.view = t.create_view()}}})
      .end();
  submit(e);
  t = {};
  e = {};
  EXPECT_FALSE(alive.expired());  // the submission holds it
  device_.poll(PollType::Wait);
  EXPECT_TRUE(alive.expired());
}

// A frame loop that re-creates its targets on every "resize" and replaces its vertex buffer
// with a larger one, dropping the old objects right after submitting work that uses them.
// The validation layer reports any Vulkan object destroyed while in use.
TEST_F(GpuTest, ResizeLoopReleasesOldTargetsOnlyAfterTheirFrames) {
  auto vs = glsl_module(device_, R"(#version 450
    layout(location = 0) in vec2 position;
    void main() { gl_Position = vec4(position, 0.0, 1.0); })",
                        Stage::Vertex);
  auto fs = glsl_module(device_, R"(#version 450
    layout(location = 0) out vec4 colour;
    void main() { colour = vec4(0.0, 1.0, 0.0, 1.0); })",
                        Stage::Fragment);
  RenderPipeline p = device_.create_render_pipeline(
      {.layout = device_.create_pipeline_layout({}),
       .vertex = {.module = vs,
                  .buffers = {{.array_stride = 8,
                               .attributes = {{.format = VertexFormat::Float32x2}}}}},
       .fragment =
           FragmentState{.module = fs, .targets = {{.format = TextureFormat::Rgba8Unorm}}}});
  Texture target;
  Buffer vertices;
  Buffer readback;
  std::uint32_t size = 0;
  std::vector<std::weak_ptr<void>> released;
  for (std::uint32_t frame = 0; frame < 24; ++frame) {
    if (frame % 3 == 0) {
      if (target) released.push_back(target.impl());
      size = 32 + frame * 4;
      target =
          device_.create_texture({.size = {size, size, 1},
                                  .format = TextureFormat::Rgba8Unorm,
                                  .usage = TextureUsage::RenderAttachment | TextureUsage::CopySrc});
      readback = device_.create_buffer(
          {.size = 256u * size, .usage = BufferUsage::CopyDst | BufferUsage::MapRead});
    }
    if (frame % 4 == 0) {
      if (vertices) released.push_back(vertices.impl());
      // Each replacement is larger; the frame draws all of its triangles.
      std::vector<float> v;
      for (std::uint32_t i = 0; i <= frame / 4; ++i) v.insert(v.end(), {-1, -1, 3, -1, -1, 3});
      vertices = buffer_of(v, BufferUsage::Vertex);
    }
    CommandEncoder e = device_.create_command_encoder();
    RenderPassEncoder pass = e.begin_render_pass(
        {.color_attachments = {RenderPassColorAttachment{.view = target.create_view()}}});
    pass.set_pipeline(p);
    pass.set_vertex_buffer(0, vertices);
    pass.draw(static_cast<std::uint32_t>(vertices.size() / 8));
    pass.end();
    e.copy_texture_to_buffer({.texture = target},
                             {.buffer = readback, .layout = {.bytes_per_row = 256}}, {1, 1, 1});
    submit(e);
    device_.poll(PollType::Poll);
  }
  device_.poll(PollType::Wait);
  for (const auto& w : released) EXPECT_TRUE(w.expired());
  bool mapped = false;
  readback.map_async(MapMode::Read, 0, 4, [&](MapStatus s) { mapped = s == MapStatus::Success; });
  device_.poll(PollType::Wait);
  ASSERT_TRUE(mapped);
  Rgba8 pixel;
  std::memcpy(&pixel, readback.mapped_range(0, 4).data(), 4);
  EXPECT_EQ(pixel, (Rgba8{0, 255, 0, 255}));
}

}  // namespace
}  // namespace qm_gpu::testing
