// The water's look textures on the shared llvmpipe device: made with their whole mip chain,
// and every level read back through a sampling path (textureLoad in a compute shader), not a
// copy, so the shaders see what the CPU made.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "render/lights/water_look.hpp"
#include "render/tests/render_gpu.hpp"
#include "render/tests/still.hpp"

namespace qm_render::water_look {
namespace {

using namespace qm_gpu;

// Each texel of the bound level as four bytes (r in the low byte).
constexpr std::string_view kLoadLevel = R"(
@group(0) @binding(0) var level: texture_2d<f32>;
@group(0) @binding(1) var<storage, read_write> texels: array<u32>;

@compute @workgroup_size(64) fn main(@builtin(global_invocation_id) id: vec3u) {
  let side = textureDimensions(level).x;
  if (id.x >= side * side) { return; }
  texels[id.x] = pack4x8unorm(textureLoad(level, vec2u(id.x % side, id.x / side), 0));
}
)";

class WaterLookGpu : public testing::RenderGpuTest {
 protected:
  // Level `mip` of the view's texture, read through the shader: bytes_per_texel bytes a
  // texel, as the CPU chain keeps them.
  std::vector<std::uint8_t> load_level(const TextureView& view, std::uint32_t mip,
                                       std::uint32_t bytes_per_texel) {
    if (!pipeline_) {
      layout_ = device_.create_bind_group_layout(
          {.entries = {{.binding = 0,
                        .visibility = ShaderStage::Compute,
                        .type = TextureBindingLayout{.sample_type = TextureSampleType::Float}},
                       {.binding = 1,
                        .visibility = ShaderStage::Compute,
                        .type = BufferBindingLayout{.type = BufferBindingType::Storage}}}});
      pipeline_ = device_.create_compute_pipeline(
          {.label = "load level",
           .layout = device_.create_pipeline_layout({.bind_group_layouts = {layout_}}),
           .module = device_.create_shader_module(
               {.label = "load level", .source = WgslSource{std::string(kLoadLevel)}})});
    }
    const std::uint32_t side = std::max(kSide >> mip, 1u);
    const std::uint64_t count = std::uint64_t{side} * side;
    Buffer out = device_.create_buffer(
        {.size = count * 4, .usage = BufferUsage::Storage | BufferUsage::CopySrc});
    const TextureView level =
        view.texture().create_view({.base_mip_level = mip, .mip_level_count = 1});
    BindGroup group = device_.create_bind_group(
        {.layout = layout_, .entries = {{0, level}, {1, BufferBinding{out}}}});
    CommandEncoder encoder = device_.create_command_encoder();
    ComputePassEncoder pass = encoder.begin_compute_pass();
    pass.set_pipeline(pipeline_);
    pass.set_bind_group(0, group);
    pass.dispatch_workgroups(static_cast<std::uint32_t>((count + 63) / 64));
    pass.end();
    submit(encoder);
    const std::vector<std::uint32_t> packed = read_as<std::uint32_t>(out, count);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(count * bytes_per_texel);
    for (const std::uint32_t p : packed) {
      for (std::uint32_t c = 0; c < bytes_per_texel; ++c) {
        bytes.push_back(static_cast<std::uint8_t>(p >> (8 * c)));
      }
    }
    return bytes;
  }

  BindGroupLayout layout_;
  ComputePipeline pipeline_;
};

TEST_F(WaterLookGpu, EveryLevelLoadsAsTheCpuChain) {
  struct Look {
    std::string label;
    TextureFormat format;
    std::uint32_t bytes_per_texel;
    std::vector<std::uint8_t> base;
    std::string still;
  };
  const Look looks[] = {
      {"water waves", TextureFormat::Rgba8Unorm, 4, waves(kSide, 7), "water_waves"},
      {"water caustics", TextureFormat::R8Unorm, 1, cells(kSide, 6, 11), "water_caustics"}};
  for (const Look& look : looks) {
    SCOPED_TRACE(look.label);
    const TextureView view = texture_with_mips(device_, queue_, look.label, look.format, look.base,
                                               look.bytes_per_texel);
    const Texture texture = view.texture();
    ASSERT_TRUE(texture);
    EXPECT_EQ(texture.format(), look.format);
    EXPECT_EQ(texture.size().width, kSide);
    EXPECT_EQ(texture.size().height, kSide);
    EXPECT_EQ(texture.size().depth_or_array_layers, 1u);
    EXPECT_EQ(texture.sample_count(), 1u);
    EXPECT_EQ(texture.usage(), TextureUsage::CopyDst | TextureUsage::TextureBinding);
    ASSERT_EQ(texture.mip_level_count(), 9u);

    const auto chain = mip_chain(look.base, kSide, look.bytes_per_texel);
    for (std::uint32_t mip = 0; mip < 9; ++mip) {
      EXPECT_EQ(load_level(view, mip, look.bytes_per_texel), chain[mip]) << "level " << mip;
    }

    // The base as a person sees it: the slopes in red and green, the caustics in grey.
    std::vector<std::byte> rgba(std::size_t{kSide} * kSide * 4);
    for (std::size_t i = 0; i < std::size_t{kSide} * kSide; ++i) {
      for (std::size_t c = 0; c < 4; ++c) {
        const std::uint8_t v = look.bytes_per_texel == 4 ? look.base[4 * i + c]
                               : c == 3                  ? 255
                                                         : look.base[i];
        rgba[4 * i + c] = static_cast<std::byte>(v);
      }
    }
    testing::write_still_bytes(look.still, kSide, kSide, rgba);
  }
}

}  // namespace
}  // namespace qm_render::water_look
