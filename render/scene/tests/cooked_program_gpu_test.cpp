// The cooked programs as the scene builds them: the array-texture program's whole pipeline
// family on the software Vulkan device against the layouts its groups really have, and both
// programs translated entry point by entry point and checked by spirv-val.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/wgsl/tests/spirv_val.hpp"
#include "platform/wgsl/translate.hpp"
#include "render/lights/night_lights.hpp"
#include "render/lights/shadows.hpp"
#include "render/pipelines.hpp"
#include "render/scene/texture_table.hpp"
#include "render/shaders.hpp"
#include "render/tests/render_gpu.hpp"

namespace {

using namespace qm_render;
using namespace qm_gpu;

// The "scene" layout: the frame uniform, then the stores in binding order, each visible
// where the cooked program reads it.
BindGroupLayout cooked_scene_layout(Device& device) {
  const ShaderStages both = ShaderStage::Vertex | ShaderStage::Fragment;
  std::vector<BindGroupLayoutEntry> entries{
      {0, both, BufferBindingLayout{.type = BufferBindingType::Uniform}}};
  for (std::uint32_t b = 1; b <= 13; ++b) {
    const ShaderStages visible = b == 8               ? both
                                 : b == 10 || b == 11 ? ShaderStages(ShaderStage::Fragment)
                                                      : ShaderStages(ShaderStage::Vertex);
    entries.push_back(
        {b, visible, BufferBindingLayout{.type = BufferBindingType::ReadOnlyStorage}});
  }
  return device.create_bind_group_layout({.label = "scene", .entries = entries});
}

class CookedProgramTest : public qm_render::testing::RenderGpuTest {
 protected:
  void SetUp() override {
    qm_render::testing::RenderGpuTest::SetUp();
    ASSERT_TRUE(device_) << "no Vulkan device";
  }
};

TEST_F(CookedProgramTest, ArrayProgramBuildsItsWholeFamilyWithTheRealLayouts) {
  scene::TextureTable textures(device_, queue_, TextureTableMode::ArrayTextures);
  const BindGroupLayout scene_layout = cooked_scene_layout(device_);
  const BindGroupLayout shadows =
      device_.create_bind_group_layout(lights::ShadowMaps::layout_descriptor());
  const BindGroupLayout lights =
      device_.create_bind_group_layout(lights::LightsGpu::lights_layout_descriptor());
  struct Shape {
    bool prepass;
    pipelines::FrameFormat frame;
    std::size_t prepass_pipelines;
  };
  for (const Shape& shape : {Shape{true, {.sample_count = 1, .motion = true}, 8},
                             Shape{false, {.sample_count = 4, .motion = false}, 0}}) {
    SCOPED_TRACE(shape.prepass ? "samples 1, motion, prepass" : "samples 4, no prepass");
    const auto built = pipelines::scene(device_, "cooked_arrays",
                                        {.label = "cooked_arrays",
                                         .scene = scene_layout,
                                         .textures = textures.layout(),
                                         .shadows = shadows,
                                         .lights = lights,
                                         .prepass = shape.prepass,
                                         .frame = shape.frame});
    ASSERT_TRUE(built) << built.error().fmt();
    EXPECT_EQ(built->world.size(), 11u);
    EXPECT_EQ(built->characters.size(), 9u);
    EXPECT_EQ(built->prepass.size(), shape.prepass_pipelines);
    EXPECT_EQ(built->blend.size(), 2u);
    EXPECT_EQ(built->shadow_casters.size(), 10u);
    EXPECT_TRUE(built->halos);
  }
}

TEST_F(CookedProgramTest, BothProgramsTranslateToValidSpirv) {
  for (const char* program : {"cooked_arrays", "cooked_bindless"}) {
    SCOPED_TRACE(program);
    const auto text = shaders::program_source(program);
    ASSERT_TRUE(text) << text.error().fmt();
    const auto checked = shaders::compile(program, text->view());
    ASSERT_TRUE(checked) << checked.error().fmt();
    const auto spirv = qm_wgsl::compile_wgsl(text->view());
    ASSERT_TRUE(spirv) << spirv.error().to_string();
    // Every entry point of the cooked file, the terrain file and the halos.
    EXPECT_EQ(spirv->size(), 17u);
    for (const qm_wgsl::SpirvEntryPoint& entry : *spirv) {
      SCOPED_TRACE(entry.name);
      EXPECT_EQ(qm_wgsl::spirv_val(entry.words), "");
    }
  }
}

}  // namespace
