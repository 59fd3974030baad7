#include "render/scene/texture_table.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "platform/wgsl/tests/spirv_val.hpp"
#include "platform/wgsl/translate.hpp"
#include "render/records.hpp"
#include "render/shaders.hpp"
#include "render/tests/render_gpu.hpp"
#include "render/tests/renderer_harness.hpp"
#include "render/tests/still.hpp"
#include "tools/cooked/fixtures.hpp"

namespace {

using namespace qm_render;
using namespace qm_render::scene;
using qm_render::testing::LogLines;

// A cooked texture whose every level holds distinct bytes (`seed` apart), parsed.
struct CookedTexture {
  qm_assets::CookedContainer container;
  qm_assets::TextureAsset asset;
};

CookedTexture texture(const qm_cooked::TextureSpec& spec, std::uint8_t seed) {
  qm_assets::ContainerParts parts = qm_cooked::texture_parts(spec);
  qm_cooked::Ktx2Spec ktx = qm_cooked::texture_ktx2(spec);
  for (std::size_t l = 0; l < ktx.levels.size(); ++l)
    for (std::size_t i = 0; i < ktx.levels[l].size(); ++i)
      ktx.levels[l][i] = std::byte(static_cast<std::uint8_t>(seed * 31 + l * 7 + i));
  qm_cooked::set_section(parts, "KTX2", qm_cooked::ktx2_file(ktx));
  qm_assets::CookedContainer container = qm_cooked::parse(qm_cooked::encode(parts));
  auto asset = qm_assets::TextureAsset::parse(container);
  if (!asset) throw std::runtime_error(asset.error().to_string());
  return CookedTexture{std::move(container), std::move(*asset)};
}

// One-colour textures as the fixtures make them.
CookedTexture solid(std::uint32_t format, std::uint32_t role, std::uint32_t size = 8) {
  qm_assets::CookedContainer container = qm_cooked::parse(qm_cooked::texture_file(
      {.format = format, .role = role, .width = size, .height = size, .levels = 1}));
  auto asset = qm_assets::TextureAsset::parse(container);
  if (!asset) throw std::runtime_error(asset.error().to_string());
  return CookedTexture{std::move(container), std::move(*asset)};
}

// A fragment entry point that samples through `sample_base` with an index that differs
// between fragments.
constexpr std::string_view kSampleProbe = R"(
@fragment
fn probe(@location(0) uv: vec2<f32>, @location(1) @interpolate(flat) index: u32) -> @location(0) vec4<f32> {
  return sample_base(index, uv, dpdx(uv), dpdy(uv), index > 7u);
}
)";

class TextureTableTest : public qm_render::testing::RenderGpuTest {
 protected:
  void SetUp() override {
    qm_render::testing::RenderGpuTest::SetUp();
    ASSERT_TRUE(device_) << "no Vulkan device";
  }
  void TearDown() override {
    device_.poll(qm_gpu::PollType::Wait);
    qm_render::testing::RenderGpuTest::TearDown();
  }
};

TEST_F(TextureTableTest, GroupsGrowAndKeepEveryLayerAndLevel) {
  TextureTable table(device_, queue_, TextureTableMode::ArrayTextures);
  // 16x16 with five levels: the last two (2x2, 1x1) are smaller than a block.
  const qm_cooked::TextureSpec spec{.format = 1, .role = 1, .width = 16, .height = 16, .levels = 5};
  std::vector<CookedTexture> textures;
  for (std::uint8_t i = 0; i < 5; ++i) textures.push_back(texture(spec, i));
  const std::uint32_t capacities[] = {1, 2, 4, 4, 8};
  for (std::uint32_t i = 0; i < 5; ++i) {
    const auto index = table.insert(fmt::format("t{}", i), textures[i].asset);
    ASSERT_TRUE(index) << index.error().to_string();
    EXPECT_EQ(*index, i);
    EXPECT_EQ(table.group_texture(0).size().depth_or_array_layers, capacities[i]) << i;
  }
  const CookedTexture wide =
      texture({.format = 1, .role = 1, .width = 32, .height = 16, .levels = 1}, 9);
  EXPECT_EQ(table.insert("wide", wide.asset), 0x10000u);
  for (std::uint32_t layer = 0; layer < 5; ++layer)
    for (std::uint32_t level = 0; level < 5; ++level) {
      const auto bytes = textures[layer].asset.level_bytes(level);
      EXPECT_EQ(read_texture(table.group_texture(0), level, layer),
                std::vector<std::byte>(bytes.begin(), bytes.end()))
          << "layer " << layer << " level " << level;
    }
  // Per texture 256 + 64 + 16 + 16 + 16 bytes (the last three levels are one block each).
  EXPECT_EQ(table.book().total_bytes(), 5u * 368 + 512);
}

TEST_F(TextureTableTest, KnownNameUploadsNothingAndOtherShapesGetOtherGroups) {
  TextureTable table(device_, queue_, TextureTableMode::ArrayTextures);
  const CookedTexture a =
      texture({.format = 1, .role = 1, .width = 8, .height = 8, .levels = 2}, 1);
  const CookedTexture b =
      texture({.format = 1, .role = 1, .width = 8, .height = 8, .levels = 2}, 2);
  ASSERT_EQ(table.insert("a", a.asset), 0u);
  const std::uint64_t bytes = table.book().total_bytes();
  EXPECT_EQ(table.insert("a", b.asset), 0u);  // other contents, same name
  EXPECT_EQ(table.book().total_bytes(), bytes);
  const auto level0 = a.asset.level_bytes(0);
  EXPECT_EQ(read_texture(table.group_texture(0), 0, 0),
            std::vector<std::byte>(level0.begin(), level0.end()));
  const CookedTexture fewer =
      texture({.format = 1, .role = 1, .width = 8, .height = 8, .levels = 1}, 3);
  const CookedTexture bc5 =
      texture({.format = 3, .role = 2, .width = 8, .height = 8, .levels = 2}, 4);
  EXPECT_EQ(table.insert("fewer", fewer.asset), 0x10000u);
  EXPECT_EQ(table.insert("bc5", bc5.asset), 0x20000u);
  EXPECT_EQ(table.insert("b", b.asset), 1u);
  EXPECT_EQ(table.resolver().find("bc5"), 0x20000u);
  EXPECT_EQ(table.resolver().find("c"), std::nullopt);
  EXPECT_EQ(table.resolver().insert("b", a.asset), 1u);
}

TEST_F(TextureTableTest, RefusalsNameTheTexture) {
  TextureTable table(device_, queue_, TextureTableMode::ArrayTextures,
                     {.max_texture_dimension_2d = 16, .max_texture_array_layers = 2});
  // 6x8 passes the reader (BC levels are padded) but is no whole number of blocks.
  const CookedTexture odd =
      texture({.format = 1, .role = 1, .width = 6, .height = 8, .levels = 1}, 1);
  const auto refused = table.insert("tex", odd.asset);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "tex is 6\u00D78, not whole BC blocks");
  EXPECT_EQ(table.resolver().insert("tex", odd.asset).error(), refused.error().to_string());
  const CookedTexture large =
      texture({.format = 4, .role = 4, .width = 32, .height = 4, .levels = 1}, 1);
  EXPECT_EQ(table.insert("big", large.asset).error().to_string(),
            "big is 32\u00D74, larger than this device's 16 texels");
  const CookedTexture small =
      texture({.format = 4, .role = 4, .width = 4, .height = 4, .levels = 1}, 1);
  EXPECT_EQ(table.insert("s0", small.asset), 0u);
  EXPECT_EQ(table.insert("s1", small.asset), 1u);
  EXPECT_EQ(table.insert("s2", small.asset).error().to_string(),
            "the texture table is full (array textures)");
  // Seven more shapes within 16 texels fill the eight groups; a ninth is refused.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{4, 8},  {8, 4},  {8, 8}, {12, 4},
                                                           {4, 12}, {16, 4}, {4, 16}};
  for (const auto& [w, h] : sizes) {
    const CookedTexture other = texture({.format = 4, .role = 4, .width = w, .height = h}, 1);
    ASSERT_TRUE(table.insert(fmt::format("{}x{}", w, h), other.asset));
  }
  const CookedTexture ninth = texture({.format = 4, .role = 4, .width = 8, .height = 12}, 1);
  EXPECT_EQ(table.insert("ninth", ninth.asset).error().to_string(),
            "the texture table is full (array textures)");
  EXPECT_EQ(table.find("ninth"), std::nullopt);
  table.bind_group();  // still a valid group
}

TEST_F(TextureTableTest, EmptyTableGivesAValidGroupOfPlaceholders) {
  TextureTable table(device_, queue_, TextureTableMode::ArrayTextures);
  const auto error = caught([&] { EXPECT_TRUE(table.bind_group()); });
  EXPECT_FALSE(error) << error->to_string();
  const qm_gpu::BindGroup* first = &table.bind_group();
  EXPECT_EQ(&table.bind_group(), first);  // cached until an insert
  const CookedTexture t = solid(4, 4);
  ASSERT_TRUE(table.insert("t", t.asset));
  EXPECT_TRUE(table.bind_group());
}

TEST_F(TextureTableTest, BindingArrayModeNeedsTheFeature) {
  // llvmpipe has no binding arrays: the table's layout is refused with the layer's text, and
  // so is a shader module of the bindless file. The file itself checks, translates and
  // validates as SPIR-V.
  std::optional<qm_gpu::GpuError> error;
  {
    device_.push_error_scope(qm_gpu::ErrorFilter::Validation);
    TextureTable table(device_, queue_, TextureTableMode::BindingArray);
    error = device_.pop_error_scope();
  }
  ASSERT_TRUE(error);
  EXPECT_NE(error->message.find("binding 2 is an array, which needs the binding-arrays feature"),
            std::string::npos)
      << error->message;

  const auto file = qm_render::shaders::file_source(std::nullopt, "textures_bindless");
  ASSERT_TRUE(file);
  const std::string text = std::string(file->view()) + "\n" + std::string(kSampleProbe);
  const auto compiled = qm_render::shaders::compile("bindless", text);
  ASSERT_TRUE(compiled) << compiled.error().fmt();
  const auto spirv = qm_wgsl::compile_wgsl(text);
  ASSERT_TRUE(spirv) << spirv.error().to_string();
  ASSERT_EQ(spirv->size(), 1u);
  EXPECT_EQ(qm_wgsl::spirv_val(spirv->front().words), "");
  const auto module_error = caught([&] {
    device_.create_shader_module({.label = "bindless", .source = qm_gpu::WgslSource{text}});
  });
  ASSERT_TRUE(module_error);
  EXPECT_NE(module_error->message.find("binding arrays need the binding-arrays feature"),
            std::string::npos)
      << module_error->message;
}

// ---------------------------------------------------------------------------------------------
// Loading by name

class TextureLoadTest : public TextureTableTest {
 protected:
  void SetUp() override {
    TextureTableTest::SetUp();
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("qm_texture_load_{}_{}", getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    qm_cooked::CookedFolder folder = qm_cooked::sample_cooked_folder();
    folder.assets.push_back(
        {.name = "texture:broken", .kind = "texture", .bytes = qm_cooked::Bytes(40, std::byte{7})});
    qm_cooked::write_cooked_folder(dir_, folder);
    auto manifest = qm_assets::Manifest::load(dir_);
    ASSERT_TRUE(manifest) << manifest.error().to_string();
    manifest_ = std::move(*manifest);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    TextureTableTest::TearDown();
  }
  std::filesystem::path dir_;
  qm_assets::Manifest manifest_;
};

TEST_F(TextureLoadTest, LoadsByNameOrWarnsAndDrawsWithout) {
  TextureTable table(device_, queue_, TextureTableMode::ArrayTextures);
  LogLines log("warn");
  // "texture:ground" is 16x8 with five levels: its 2x1 and 1x1 levels are padded blocks.
  EXPECT_EQ(table.load(dir_, manifest_, "texture:ground"), 0u);
  EXPECT_EQ(table.load(dir_, manifest_, "texture:ground"), 0u);
  EXPECT_EQ(table.load(dir_, manifest_, "texture:x"), NO_TEXTURE);
  EXPECT_EQ(table.load(dir_, manifest_, "texture:x"), NO_TEXTURE);  // warned per reference
  EXPECT_EQ(table.load(dir_, manifest_, "texture:broken"), NO_TEXTURE);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_EQ(lines[0], "WARN qm_render::cooked: texture:x isn't cooked; drawing without it");
  EXPECT_EQ(lines[1], lines[0]);
  const std::string broken_path = manifest_.path_of(dir_, "texture:broken")->string();
  EXPECT_TRUE(lines[2].starts_with("WARN qm_render::cooked: texture:broken: " + broken_path))
      << lines[2];
  EXPECT_TRUE(lines[2].ends_with("; drawing without it")) << lines[2];
  // Every level of the ground texture, its 2x1 and 1x1 levels included, is in the group.
  EXPECT_EQ(table.group_texture(0).size().width, 16u);
  EXPECT_EQ(table.group_texture(0).mip_level_count(), 5u);
  EXPECT_EQ(table.book().names(), 1u);
}

TEST_F(TextureLoadTest, GrowingAGroupOfSmallLevelsCopiesWholeBlocks) {
  // Two ground textures: the second insert grows the group and copies levels of 2x1 and 1x1
  // texels, each one padded block. The copy must not be refused.
  TextureTable table(device_, queue_, TextureTableMode::ArrayTextures);
  const auto container =
      qm_assets::CookedContainer::open(*manifest_.path_of(dir_, "texture:ground"));
  ASSERT_TRUE(container);
  const auto ground = qm_assets::TextureAsset::parse(*container);
  ASSERT_TRUE(ground);
  const auto error = caught([&] {
    EXPECT_EQ(table.insert("a", *ground), 0u);
    EXPECT_EQ(table.insert("b", *ground), 1u);
  });
  EXPECT_FALSE(error) << error->to_string();
  for (std::uint32_t level = 0; level < 5; ++level) {
    const auto bytes = ground->level_bytes(level);
    EXPECT_EQ(read_texture(table.group_texture(0), level, 0),
              std::vector<std::byte>(bytes.begin(), bytes.end()))
        << level;
  }
}

// ---------------------------------------------------------------------------------------------
// sample_base on the device

// Draws one 16-pixel swatch per listed index: the texel `sample_base` gives at the swatch's
// middle, with the nearest sampler where asked.
constexpr std::string_view kSwatches = R"(
struct Swatch { index: u32, nearest: u32 }
@group(0) @binding(0) var<storage, read> swatches: array<Swatch>;

@vertex
fn vs_main(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
  let corner = vec2<f32>(f32((i << 1u) & 2u), f32(i & 2u));
  return vec4<f32>(corner * 2.0 - 1.0, 0.0, 1.0);
}

@fragment
fn fs_main(@builtin(position) position: vec4<f32>) -> @location(0) vec4<f32> {
  let swatch = swatches[u32(position.x) / 16u];
  return sample_base(swatch.index, vec2<f32>(0.5), vec2<f32>(0.0), vec2<f32>(0.0),
                     swatch.nearest != 0u);
}
)";

float srgb_to_linear(float x) {
  return x <= 0.04045f ? x / 12.92f : std::pow((x + 0.055f) / 1.055f, 2.4f);
}

TEST_F(TextureTableTest, SampleBaseDrawsEachIndexsTexel) {
  TextureTable table(device_, queue_, TextureTableMode::ArrayTextures);
  // One-colour blocks of each format: BC4 red 200, BC5 (40, 180), BC7 sRGB (250, 128, 16, 255),
  // and a second BC4 texture in the same group (another layer) with red 90.
  struct Made {
    qm_assets::CookedContainer container;
    qm_assets::TextureAsset asset;
  };
  const auto make = [](qm_cooked::TextureSpec spec, qm_cooked::Bytes block) {
    qm_assets::ContainerParts parts = qm_cooked::texture_parts(spec);
    qm_cooked::Ktx2Spec ktx = qm_cooked::texture_ktx2(spec);
    ktx.levels[0] = block;
    for (int i = 1; i < 4; ++i)
      ktx.levels[0].insert(ktx.levels[0].end(), block.begin(), block.end());
    qm_cooked::set_section(parts, "KTX2", qm_cooked::ktx2_file(ktx));
    qm_assets::CookedContainer c = qm_cooked::parse(qm_cooked::encode(parts));
    auto a = qm_assets::TextureAsset::parse(c);
    if (!a) throw std::runtime_error(a.error().to_string());
    return Made{std::move(c), std::move(*a)};
  };
  const Made bc4 =
      make({.format = 4, .role = 4, .width = 8, .height = 8}, qm_cooked::bc4_block(200));
  const Made bc4b =
      make({.format = 4, .role = 4, .width = 8, .height = 8}, qm_cooked::bc4_block(90));
  const Made bc5 =
      make({.format = 3, .role = 2, .width = 8, .height = 8}, qm_cooked::bc5_block(40, 180));
  const Made bc7 = make({.format = 1, .role = 1, .width = 8, .height = 8},
                        qm_cooked::bc7_block({250, 128, 16, 255}));
  const std::uint32_t i_bc4 = *table.insert("bc4", bc4.asset);
  const std::uint32_t i_bc5 = *table.insert("bc5", bc5.asset);
  const std::uint32_t i_bc7 = *table.insert("bc7", bc7.asset);
  const std::uint32_t i_bc4b = *table.insert("bc4b", bc4b.asset);
  ASSERT_EQ(i_bc4b, 1u);  // layer 1 of group 0

  struct Swatch {
    std::uint32_t index, nearest;
  };
  const std::vector<Swatch> swatches = {{i_bc4, 0},  {i_bc5, 0}, {i_bc7, 0}, {NO_TEXTURE, 0},
                                        {i_bc4b, 1}, {i_bc7, 1}, {i_bc5, 1}, {NO_TEXTURE, 1}};
  const std::uint32_t width = 16 * static_cast<std::uint32_t>(swatches.size()), height = 16;

  const auto file = qm_render::shaders::file_source(std::nullopt, "textures_arrays");
  ASSERT_TRUE(file);
  const std::string text = std::string(file->view()) + "\n" + std::string(kSwatches);
  const auto compiled = qm_render::shaders::compile("swatches", text);
  ASSERT_TRUE(compiled) << compiled.error().fmt();

  using namespace qm_gpu;
  std::vector<std::byte> target_bytes;
  const auto error = caught([&] {
    ShaderModule module =
        device_.create_shader_module({.label = "swatches", .source = WgslSource{text}});
    BindGroupLayout list_layout = device_.create_bind_group_layout(
        {.label = "swatches",
         .entries = {{.binding = 0,
                      .visibility = ShaderStage::Fragment,
                      .type = BufferBindingLayout{.type = BufferBindingType::ReadOnlyStorage}}}});
    PipelineLayout layout = device_.create_pipeline_layout(
        {.label = "swatches", .bind_group_layouts = {list_layout, table.layout()}});
    RenderPipeline pipeline = device_.create_render_pipeline(
        {.label = "swatches",
         .layout = layout,
         .vertex = {.module = module, .entry_point = "vs_main"},
         .fragment = FragmentState{.module = module,
                                   .entry_point = "fs_main",
                                   .targets = {{.format = TextureFormat::Rgba8Unorm}}}});
    Buffer list = buffer_of(swatches, BufferUsage::Storage);
    BindGroup list_group =
        device_.create_bind_group({.label = "swatches",
                                   .layout = list_layout,
                                   .entries = {{.binding = 0, .resource = BufferBinding{list}}}});
    Texture target =
        device_.create_texture({.label = "swatches",
                                .size = {width, height, 1},
                                .format = TextureFormat::Rgba8Unorm,
                                .usage = TextureUsage::RenderAttachment | TextureUsage::CopySrc});
    CommandEncoder encoder = device_.create_command_encoder();
    RenderPassEncoder pass = encoder.begin_render_pass(
        {.label = "swatches",
         .color_attachments = {RenderPassColorAttachment{.view = target.create_view()}}});
    pass.set_pipeline(pipeline);
    pass.set_bind_group(0, list_group);
    pass.set_bind_group(1, table.bind_group());
    pass.draw(3);
    pass.end();
    submit(encoder);
    target_bytes = read_texture(target);
  });
  ASSERT_FALSE(error) << error->to_string();
  const auto texels = qm_gpu::testing::as_rgba8(target_bytes);
  ASSERT_EQ(texels.size(), std::size_t{width} * height);
  std::vector<qm_render::testing::Rgba> linear;
  for (const auto& t : texels)
    linear.push_back({t.r / 255.0f, t.g / 255.0f, t.b / 255.0f, t.a / 255.0f});
  qm_render::testing::write_still("texture_table_swatches", width, height, linear);

  const auto bc7_channel = [](std::uint8_t c) {
    return static_cast<int>(std::lround(srgb_to_linear(c / 255.0f) * 255.0f));
  };
  struct Expected {
    int r, g, b, a;
  };
  const Expected white{255, 255, 255, 255};
  const Expected bc7_linear{bc7_channel(250), bc7_channel(128), bc7_channel(16), 255};
  const Expected expected[] = {{200, 0, 0, 255}, {40, 180, 0, 255}, bc7_linear,        white,
                               {90, 0, 0, 255},  bc7_linear,        {40, 180, 0, 255}, white};
  for (std::size_t s = 0; s < swatches.size(); ++s) {
    for (std::uint32_t y = 0; y < height; y += 5)
      for (std::uint32_t x = 16 * static_cast<std::uint32_t>(s); x < 16 * (s + 1); x += 5) {
        const auto t = texels[std::size_t{y} * width + x];
        EXPECT_NEAR(t.r, expected[s].r, 1) << "swatch " << s;
        EXPECT_NEAR(t.g, expected[s].g, 1) << "swatch " << s;
        EXPECT_NEAR(t.b, expected[s].b, 1) << "swatch " << s;
        EXPECT_NEAR(t.a, expected[s].a, 1) << "swatch " << s;  // BC7 alpha within 1/255
      }
  }
}

}  // namespace
