// Textures: uploads, readbacks, mips and layers, copies, and a BC7 texture sampled.

#include <array>
#include <cstring>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/gpu/tests/gpu_fixture.hpp"

namespace qm_gpu::testing {
namespace {

std::vector<std::byte> pattern(std::size_t n, unsigned seed) {
  std::vector<std::byte> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = std::byte((i * 7 + seed * 13 + 3) & 0xff);
  return out;
}

class FormatRoundTripTest : public GpuTest, public ::testing::WithParamInterface<TextureFormat> {};

// Copies are bit-exact, whatever the bytes mean; the upload rows are padded to check repacking.
TEST_P(FormatRoundTripTest, UploadAndReadBackAreBitExact) {
  const TextureFormat format = GetParam();
  const FormatInfo fi = format_info(format);
  constexpr std::uint32_t kSize = 8;
  Texture t = device_.create_texture(
      {.label = "round trip",
       .size = {kSize, kSize, 1},
       .format = format,
       .usage = TextureUsage::CopyDst | TextureUsage::CopySrc | TextureUsage::TextureBinding});
  const std::uint32_t rows = kSize / fi.block_height;
  const std::uint32_t row_bytes = kSize / fi.block_width * fi.block_bytes;
  const std::uint32_t padded_row = row_bytes + 12;
  auto data = pattern(std::size_t{padded_row} * rows, static_cast<unsigned>(format));
  queue_.write_texture({.texture = t}, data, {.offset = 0, .bytes_per_row = padded_row},
                       {kSize, kSize, 1});
  auto got = read_texture(t);
  std::vector<std::byte> want;
  for (std::uint32_t r = 0; r < rows; ++r) {
    want.insert(want.end(), data.begin() + std::size_t{r} * padded_row,
                data.begin() + std::size_t{r} * padded_row + row_bytes);
  }
  EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Formats, FormatRoundTripTest,
                         ::testing::Values(TextureFormat::R8Unorm, TextureFormat::R8Uint,
                                           TextureFormat::Rg16Float, TextureFormat::Rgba8Unorm,
                                           TextureFormat::Rgba8UnormSrgb, TextureFormat::Bgra8Unorm,
                                           TextureFormat::Bgra8UnormSrgb,
                                           TextureFormat::Rgba16Float, TextureFormat::R32Float,
                                           TextureFormat::Bc4RUnorm, TextureFormat::Bc5RgUnorm,
                                           TextureFormat::Bc7RgbaUnorm,
                                           TextureFormat::Bc7RgbaUnormSrgb),
                         [](const auto& param_info) {
                           std::string name(to_string(param_info.param));
                           std::erase(name, '-');
                           return name;
                         });

TEST_F(GpuTest, EachMipLevelAndLayerKeepsItsOwnTexels) {
  Texture t = device_.create_texture({.size = {8, 8, 3},
                                      .mip_level_count = 3,
                                      .format = TextureFormat::Rgba8Unorm,
                                      .usage = TextureUsage::CopyDst | TextureUsage::CopySrc});
  for (std::uint32_t layer = 0; layer < 3; ++layer) {
    for (std::uint32_t mip = 0; mip < 3; ++mip) {
      const std::uint32_t w = 8 >> mip;
      auto data = pattern(std::size_t{w} * w * 4, layer * 10 + mip);
      queue_.write_texture({.texture = t, .mip_level = mip, .origin = {0, 0, layer}}, data,
                           {.bytes_per_row = w * 4}, {w, w, 1});
    }
  }
  for (std::uint32_t layer = 0; layer < 3; ++layer) {
    for (std::uint32_t mip = 0; mip < 3; ++mip) {
      const std::uint32_t w = 8 >> mip;
      EXPECT_EQ(read_texture(t, mip, layer), pattern(std::size_t{w} * w * 4, layer * 10 + mip))
          << "mip " << mip << " layer " << layer;
    }
  }
}

TEST_F(GpuTest, TextureToTextureCopyMovesARegion) {
  const TextureUsages usage = TextureUsage::CopyDst | TextureUsage::CopySrc;
  Texture a =
      device_.create_texture({.size = {4, 4, 1}, .format = TextureFormat::R8Unorm, .usage = usage});
  Texture b =
      device_.create_texture({.size = {4, 4, 1}, .format = TextureFormat::R8Unorm, .usage = usage});
  auto data = pattern(16, 1);
  queue_.write_texture({.texture = a}, data, {.bytes_per_row = 4}, {4, 4, 1});
  CommandEncoder e = device_.create_command_encoder();
  e.copy_texture_to_texture({.texture = a, .origin = {1, 1, 0}},
                            {.texture = b, .origin = {0, 2, 0}}, {2, 2, 1});
  submit(e);
  auto got = read_texture(b);
  std::vector<std::byte> want(16, std::byte{0});
  want[8] = data[5];
  want[9] = data[6];
  want[12] = data[9];
  want[13] = data[10];
  EXPECT_EQ(got, want);
}

// A BC7 mode-6 block whose two endpoints are both `rgba` (each channel even) and whose
// indices are all 0 decodes to exactly `rgba` everywhere.
std::array<std::uint8_t, 16> bc7_solid(Rgba8 c) {
  std::array<std::uint8_t, 16> block{};
  unsigned bit = 0;
  auto put = [&](unsigned value, unsigned bits) {
    for (unsigned i = 0; i < bits; ++i, ++bit) {
      if ((value >> i) & 1u) block[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
    }
  };
  put(1u << 6, 7);  // mode 6
  for (std::uint8_t v : {c.r, c.r, c.g, c.g, c.b, c.b, c.a, c.a}) put(v >> 1, 7);
  put(0, 1);  // p-bits: the channels are even
  put(0, 1);
  return block;  // the 63 index bits stay 0
}

// Copies of block-compressed levels come in whole blocks, and a level smaller than a block
// (2x2, 1x1) is one whole block: written, copied and read back without a validation message.
TEST_F(GpuTest, Bc7LevelsSmallerThanABlockAreCopiedAsWholeBlocks) {
  const auto make = [&](const char* label) {
    return device_.create_texture(
        {.label = label,
         .size = {8, 8, 1},
         .mip_level_count = 4,
         .format = TextureFormat::Bc7RgbaUnorm,
         .usage = TextureUsage::CopySrc | TextureUsage::CopyDst | TextureUsage::TextureBinding});
  };
  Texture source = make("bc7 source");
  Texture copy = make("bc7 copy");
  std::vector<std::vector<std::byte>> levels;
  CommandEncoder e = device_.create_command_encoder();
  for (std::uint32_t level = 0; level < 4; ++level) {
    const std::uint32_t side = level == 0 ? 8 : 4;  // 8x8, then 4x4, 2x2, 1x1 in one block
    const std::uint32_t blocks = side / 4;
    std::vector<std::byte> bytes(std::size_t{16} * blocks * blocks);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::byte(level * 40 + i);
    queue_.write_texture({.texture = source, .mip_level = level}, bytes,
                         {.bytes_per_row = 16 * blocks}, {side, side, 1});
    e.copy_texture_to_texture({.texture = source, .mip_level = level},
                              {.texture = copy, .mip_level = level}, {side, side, 1});
    levels.push_back(std::move(bytes));
  }
  submit(e);
  for (std::uint32_t level = 0; level < 4; ++level)
    EXPECT_EQ(read_texture(copy, level), levels[level]) << "level " << level;
}

TEST_F(GpuTest, Bc7TextureIsSampledInAShader) {
  const Rgba8 colours[4] = {
      {200, 16, 32, 254}, {0, 128, 64, 254}, {10, 20, 30, 40}, {254, 254, 254, 254}};
  std::vector<std::byte> blocks;
  for (const Rgba8& c : colours) {
    auto b = bc7_solid(c);
    for (auto v : b) blocks.push_back(std::byte(v));
  }
  Texture bc =
      device_.create_texture({.label = "bc7",
                              .size = {8, 8, 1},
                              .format = TextureFormat::Bc7RgbaUnorm,
                              .usage = TextureUsage::CopyDst | TextureUsage::TextureBinding});
  queue_.write_texture({.texture = bc}, blocks, {.bytes_per_row = 32}, {8, 8, 1});
  Texture target =
      device_.create_texture({.label = "target",
                              .size = {8, 8, 1},
                              .format = TextureFormat::Rgba8Unorm,
                              .usage = TextureUsage::RenderAttachment | TextureUsage::CopySrc});
  BindGroupLayout bgl = device_.create_bind_group_layout(
      {.entries = {
           {.binding = 0, .visibility = ShaderStage::Fragment, .type = TextureBindingLayout{}},
           {.binding = 1, .visibility = ShaderStage::Fragment, .type = SamplerBindingLayout{}}}});
  BindGroup bg = device_.create_bind_group(
      {.layout = bgl, .entries = {{0, bc.create_view()}, {1, device_.create_sampler()}}});
  auto vs = glsl_module(device_, R"(#version 450
    void main() {
      vec2 p = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
      gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
    })",
                        Stage::Vertex);
  auto fs = glsl_module(device_, R"(#version 450
    layout(set = 0, binding = 0) uniform texture2D tex;
    layout(set = 0, binding = 1) uniform sampler samp;
    layout(location = 0) out vec4 colour;
    void main() { colour = texture(sampler2D(tex, samp), gl_FragCoord.xy / 8.0); })",
                        Stage::Fragment);
  RenderPipeline pipeline = device_.create_render_pipeline(
      {.layout = device_.create_pipeline_layout({.bind_group_layouts = {bgl}}),
       .vertex = {.module = vs},
       .fragment =
           FragmentState{.module = fs, .targets = {{.format = TextureFormat::Rgba8Unorm}}}});
  CommandEncoder e = device_.create_command_encoder();
  RenderPassEncoder pass = e.begin_render_pass(
      {.color_attachments = {RenderPassColorAttachment{.view = target.create_view()}}});
  pass.set_pipeline(pipeline);
  pass.set_bind_group(0, bg);
  pass.draw(3);
  pass.end();
  submit(e);
  auto pixels = as_rgba8(read_texture(target));
  for (std::uint32_t y = 0; y < 8; ++y) {
    for (std::uint32_t x = 0; x < 8; ++x) {
      EXPECT_EQ(pixels[y * 8 + x], colours[(y / 4) * 2 + x / 4]) << "at " << x << ", " << y;
    }
  }
}

}  // namespace
}  // namespace qm_gpu::testing

namespace qm_gpu::testing {
namespace {

constexpr const char* kFullFrame = R"(#version 450
  void main() {
    vec2 p = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
  })";

// The renderer's texture table samples layers of one array texture where binding arrays are
// missing; a layer chosen in the shader must come back exactly.
TEST_F(GpuTest, ArrayViewLayersAreSampledByIndex) {
  Texture array =
      device_.create_texture({.size = {4, 4, 3},
                              .format = TextureFormat::Rgba8Unorm,
                              .usage = TextureUsage::CopyDst | TextureUsage::TextureBinding});
  for (std::uint32_t layer = 0; layer < 3; ++layer) {
    std::vector<std::uint8_t> texels(64);
    for (std::size_t i = 0; i < 64; i += 4) {
      texels[i] = static_cast<std::uint8_t>(40 * (layer + 1));
      texels[i + 3] = 255;
    }
    queue_.write_texture({.texture = array, .origin = {0, 0, layer}},
                         std::as_bytes(std::span(texels)), {.bytes_per_row = 16}, {4, 4, 1});
  }
  Texture out =
      device_.create_texture({.size = {4, 4, 1},
                              .format = TextureFormat::Rgba8Unorm,
                              .usage = TextureUsage::RenderAttachment | TextureUsage::CopySrc});
  BindGroupLayout bgl = device_.create_bind_group_layout(
      {.entries = {
           {.binding = 0,
            .visibility = ShaderStage::Fragment,
            .type = TextureBindingLayout{.view_dimension = TextureViewDimension::D2Array}},
           {.binding = 1, .visibility = ShaderStage::Fragment, .type = SamplerBindingLayout{}}}});
  BindGroup bg = device_.create_bind_group(
      {.layout = bgl,
       .entries = {{0, array.create_view({.dimension = TextureViewDimension::D2Array})},
                   {1, device_.create_sampler()}}});
  // Column x reads layer min(x, 2).
  auto fs = glsl_module(device_, R"(#version 450
    layout(set = 0, binding = 0) uniform texture2DArray tex;
    layout(set = 0, binding = 1) uniform sampler samp;
    layout(location = 0) out vec4 colour;
    void main() {
      float layer = min(floor(gl_FragCoord.x), 2.0);
      colour = texture(sampler2DArray(tex, samp), vec3(gl_FragCoord.xy / 4.0, layer));
    })",
                        Stage::Fragment);
  RenderPipeline p = device_.create_render_pipeline(
      {.layout = device_.create_pipeline_layout({.bind_group_layouts = {bgl}}),
       .vertex = {.module = glsl_module(device_, kFullFrame, Stage::Vertex)},
       .fragment =
           FragmentState{.module = fs, .targets = {{.format = TextureFormat::Rgba8Unorm}}}});
  CommandEncoder e = device_.create_command_encoder();
  RenderPassEncoder pass = e.begin_render_pass(
      {.color_attachments = {RenderPassColorAttachment{.view = out.create_view()}}});
  pass.set_pipeline(p);
  pass.set_bind_group(0, bg);
  pass.draw(3);
  pass.end();
  submit(e);
  auto pixels = as_rgba8(read_texture(out));
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 0; x < 4; ++x) {
      EXPECT_EQ(pixels[y * 4 + x],
                (Rgba8{static_cast<std::uint8_t>(40 * (std::min(x, 2u) + 1)), 0, 0, 255}));
    }
  }
}

TEST_F(GpuTest, RenderingIntoOneMipLevelLeavesTheOthers) {
  Texture t =
      device_.create_texture({.size = {8, 8, 1},
                              .mip_level_count = 3,
                              .format = TextureFormat::Rgba8Unorm,
                              .usage = TextureUsage::RenderAttachment | TextureUsage::CopySrc});
  CommandEncoder e = device_.create_command_encoder();
  e.begin_render_pass({.color_attachments = {RenderPassColorAttachment{
                           .view = t.create_view({.base_mip_level = 1, .mip_level_count = 1}),
                           .clear_value = {1, 0, 1, 1}}}})
      .end();
  submit(e);
  EXPECT_THAT(as_rgba8(read_texture(t, 0)), ::testing::Each(Rgba8{0, 0, 0, 0}));
  auto mip1 = as_rgba8(read_texture(t, 1));
  EXPECT_EQ(mip1.size(), 16u);
  EXPECT_THAT(mip1, ::testing::Each(Rgba8{255, 0, 255, 255}));
  EXPECT_THAT(as_rgba8(read_texture(t, 2)), ::testing::Each(Rgba8{0, 0, 0, 0}));
}

}  // namespace
}  // namespace qm_gpu::testing

namespace qm_gpu::testing {
namespace {

// Depth arrays drawn layer by layer and copied layer to layer, as cascaded shadow maps are:
// geometry drawn through a view of one layer, and one layer of a cached array copied into a
// layer of the sampled one and drawn over.
class DepthLayerTest : public GpuTest {
 protected:
  static constexpr std::uint32_t kSide = 8;
  static constexpr std::uint32_t kLayers = 3;

  Texture depth_array(const char* label, TextureUsages usage) {
    return device_.create_texture({.label = label,
                                   .size = {kSide, kSide, kLayers},
                                   .format = TextureFormat::Depth32Float,
                                   .usage = usage | TextureUsage::RenderAttachment});
  }
  static TextureView layer_view(const Texture& t, std::uint32_t layer) {
    return t.create_view(
        {.dimension = TextureViewDimension::D2, .base_array_layer = layer, .array_layer_count = 1});
  }

  // Depth only, no fragment stage; reversed depth: a fragment is kept where it is greater.
  RenderPipeline depth_pipeline() {
    auto vs = glsl_module(device_, R"(#version 450
      layout(location = 0) in vec4 position;
      void main() { gl_Position = position; })",
                          Stage::Vertex);
    return device_.create_render_pipeline(
        {.layout = device_.create_pipeline_layout({}),
         .vertex = {.module = vs,
                    .buffers = {{.array_stride = 16,
                                 .attributes = {{.format = VertexFormat::Float32x4}}}}},
         .depth_stencil = DepthStencilState{.format = TextureFormat::Depth32Float,
                                            .depth_write_enabled = true,
                                            .depth_compare = CompareFunction::Greater}});
  }

  // Two rectangles at constant depths: the left half of the frame at `left`, the whole frame
  // at `whole`.
  Buffer rectangles(float left, float whole) {
    return buffer_of(std::vector<float>{-1, -1, left,  1, 0, -1, left,  1, 0,  1, left,  1,
                                        -1, -1, left,  1, 0, 1,  left,  1, -1, 1, left,  1,
                                        -1, -1, whole, 1, 3, -1, whole, 1, -1, 3, whole, 1},
                     BufferUsage::Vertex);
  }

  void clear_layers(CommandEncoder& e, const Texture& t, const std::array<float, kLayers>& to) {
    for (std::uint32_t layer = 0; layer < kLayers; ++layer) {
      e.begin_render_pass({.depth_stencil_attachment =
                               RenderPassDepthStencilAttachment{.view = layer_view(t, layer),
                                                                .depth_clear_value = to[layer]}})
          .end();
    }
  }

  void draw_rectangles(CommandEncoder& e, const RenderPipeline& p, const Buffer& vertices,
                       const TextureView& layer) {
    RenderPassEncoder pass =
        e.begin_render_pass({.depth_stencil_attachment = RenderPassDepthStencilAttachment{
                                 .view = layer, .depth_load_op = LoadOp::Load}});
    pass.set_pipeline(p);
    pass.set_vertex_buffer(0, vertices);
    pass.draw(9);
    pass.end();
  }

  std::vector<float> layer_depths(const Texture& t, std::uint32_t layer) {
    const auto bytes = read_texture(t, 0, layer);
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
  }

  // `left` in columns 0 to 3, `right` in 4 to 7, every row.
  static std::vector<float> halves(float left, float right) {
    std::vector<float> out;
    for (std::uint32_t y = 0; y < kSide; ++y)
      for (std::uint32_t x = 0; x < kSide; ++x) out.push_back(x < kSide / 2 ? left : right);
    return out;
  }
};

// The left half at 0.5 wins over the cleared 0.2; the whole frame at 0.15 loses to it, so
// the pass tested against its own layer; the other layers keep their clears.
TEST_F(DepthLayerTest, DepthLayerDrawnThroughASingleLayerView) {
  Texture t = depth_array("depth layers", TextureUsage::CopySrc);
  RenderPipeline p = depth_pipeline();
  Buffer vertices = rectangles(0.5f, 0.15f);
  CommandEncoder e = device_.create_command_encoder();
  clear_layers(e, t, {0.1f, 0.2f, 0.3f});
  draw_rectangles(e, p, vertices, layer_view(t, 1));
  submit(e);
  EXPECT_THAT(layer_depths(t, 0),
              ::testing::Pointwise(::testing::FloatNear(1e-6f), halves(0.1f, 0.1f)));
  EXPECT_THAT(layer_depths(t, 1),
              ::testing::Pointwise(::testing::FloatNear(1e-6f), halves(0.5f, 0.2f)));
  EXPECT_THAT(layer_depths(t, 2),
              ::testing::Pointwise(::testing::FloatNear(1e-6f), halves(0.3f, 0.3f)));
}

// Layer 2 of a cached array (its left half drawn at 0.9 over a clear of 0.75) is copied into
// layer 1 of a second array and drawn over with the whole frame at 0.8, loaded, in the same
// encoder: the copy lands before the pass reads it, and the other layers keep their clears.
TEST_F(DepthLayerTest, DepthLayerCopiedIntoALayerOfAnotherArrayAndDrawnOver) {
  Texture cached = depth_array("cached depth layers", TextureUsage::CopySrc);
  Texture sampled =
      depth_array("sampled depth layers",
                  TextureUsage::CopyDst | TextureUsage::CopySrc | TextureUsage::TextureBinding);
  RenderPipeline p = depth_pipeline();
  Buffer cached_draw = rectangles(0.9f, 0.0f);
  Buffer casters = rectangles(0.0f, 0.8f);
  CommandEncoder e = device_.create_command_encoder();
  clear_layers(e, cached, {0.25f, 0.5f, 0.75f});
  clear_layers(e, sampled, {0.1f, 0.2f, 0.3f});
  draw_rectangles(e, p, cached_draw, layer_view(cached, 2));
  e.copy_texture_to_texture({.texture = cached, .origin = {0, 0, 2}},
                            {.texture = sampled, .origin = {0, 0, 1}}, {kSide, kSide, 1});
  draw_rectangles(e, p, casters, layer_view(sampled, 1));
  submit(e);
  EXPECT_THAT(layer_depths(sampled, 0),
              ::testing::Pointwise(::testing::FloatNear(1e-6f), halves(0.1f, 0.1f)));
  EXPECT_THAT(layer_depths(sampled, 1),
              ::testing::Pointwise(::testing::FloatNear(1e-6f), halves(0.9f, 0.8f)));
  EXPECT_THAT(layer_depths(sampled, 2),
              ::testing::Pointwise(::testing::FloatNear(1e-6f), halves(0.3f, 0.3f)));
  EXPECT_THAT(layer_depths(cached, 2),
              ::testing::Pointwise(::testing::FloatNear(1e-6f), halves(0.9f, 0.75f)));
}

}  // namespace
}  // namespace qm_gpu::testing
