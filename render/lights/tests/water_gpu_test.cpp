// The water on llvmpipe: sheets written into the stores, the scene copy of a known frame in
// both sample counts, the water pass against a CPU evaluation of its shader, the open sea's
// chart and resident map, and the sea's states. Targets are 64 × 64.
//
// Sections: fixture; sheets; scene copy; water pass; open sea; sea state.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "render/frame_math.hpp"
#include "render/lights/tests/water_reference.hpp"
#include "render/lights/water.hpp"
#include "render/lights/water_look.hpp"
#include "render/pipelines.hpp"
#include "render/tests/gpu_images.hpp"
#include "render/tests/log_capture.hpp"
#include "render/tests/render_gpu.hpp"
#include "render/tests/still.hpp"

namespace qm_render::lights {
namespace {

using namespace qm_gpu;
using qm_assets::WaterVertexRecord;
using scene::StoreKind;
using scene::Stores;
using testing::Rgba;
using Origins = scene::StoreTable<math::Vec4>;

constexpr std::uint32_t kSide = 64;
// The flat wave image's slope bytes: 128 is as near 0.5 as a byte comes.
constexpr std::uint8_t kWaveByte = 128;

// ---------------------------------------------------------------------------------------------
// Fixture

struct FrameTargets {
  Texture colour, depth, motion;
  TextureView colour_view, depth_view, motion_view;
};

lighting::DaySample test_day(bool fog) {
  lighting::DaySample d;
  d.key_direction = {0.36F, 0.86F, -0.36F};
  d.key_colour = {1.6F, 1.45F, 1.2F};
  d.hemisphere_sky = {0.3F, 0.4F, 0.6F};
  d.horizon = {0.62F, 0.6F, 0.66F};
  d.sun_direction = {0.4F, 0.62F, -0.68F};
  d.sun_strength = 0.8F;
  d.night = 0.2F;
  if (fog) d.fog = std::pair{0.5F, 4.0F};
  d.look.sky = {.horizon = {190, 200, 215},
                .zenith = {70, 110, 180},
                .sun = 0.9,
                .glow = {{255, 150, 60}, 0.5},
                .cloud = {}};
  return d;
}

// The camera as the renderer would hand it over: no jitter, standing still.
WaterView make_view(math::Vec3 eye, math::Vec3 focus, float far) {
  WaterView v;
  v.view_proj =
      frame::view_projection(CameraView{.eye = eye, .target = focus, .far = far}, kSide, kSide);
  v.previous = v.view_proj;
  v.jitter = {0, 0, 2.0F / kSide, 2.0F / kSide};
  v.size = {kSide, kSide};
  v.origin = {100, 0, -50};
  v.clock = 1234.5;
  v.eye = eye;
  v.focus = focus;
  v.fov_y = frame::kFovY;
  v.near = frame::kNear;
  v.far = far;
  return v;
}

// The reverse depth of a point `along` metres down the forward axis.
float reverse_depth(float along, float near, float far) {
  return (near * far / along - near) / (far - near);
}

// A vertex of a flat sheet at world height y, relative to `origin`.
WaterVertexRecord vertex(float x, float y, float z, const math::Vec4& origin, float cover,
                         std::uint32_t kind) {
  return {.position = {x - origin[0], y - origin[1], z - origin[2]},
          .depth = 1,
          .colour = {0.1F, 0.2F, 0.3F, 1},
          .cover = cover,
          .kind = kind};
}

// A quad's four vertices over [x0, x1] × [z0, z1] and its two triangles' local indices.
void quad(std::vector<WaterVertexRecord>& vertices, std::vector<std::uint32_t>& indices,
          std::array<float, 4> rect, float y, const math::Vec4& origin, float cover,
          std::uint32_t kind) {
  const auto base = static_cast<std::uint32_t>(vertices.size());
  vertices.push_back(vertex(rect[0], y, rect[2], origin, cover, kind));
  vertices.push_back(vertex(rect[1], y, rect[2], origin, cover, kind));
  vertices.push_back(vertex(rect[1], y, rect[3], origin, cover, kind));
  vertices.push_back(vertex(rect[0], y, rect[3], origin, cover, kind));
  for (std::uint32_t i : {0U, 1U, 2U, 0U, 2U, 3U}) indices.push_back(base + i);
}

class WaterGpuTest : public testing::RenderGpuTest {
 protected:
  static WaterImages flat_images() {
    static const std::vector<std::uint8_t> waves = [] {
      std::vector<std::uint8_t> w(std::size_t{water_look::kSide} * water_look::kSide * 4);
      for (std::size_t i = 0; i < w.size(); i += 4) {
        w[i] = kWaveByte;
        w[i + 1] = kWaveByte;
        w[i + 2] = 0;
        w[i + 3] = 255;
      }
      return w;
    }();
    static const std::vector<std::uint8_t> caustics(
        std::size_t{water_look::kSide} * water_look::kSide, 0);
    return {waves, caustics};
  }

  Water make_water(std::uint32_t samples, bool motion, bool trace, std::uint32_t block = 4) {
    const WaterImages images = flat_images();
    auto made = Water::create(device_, queue_, samples, motion, block, trace, &images);
    if (!made) ADD_FAILURE() << made.error().fmt();
    return std::move(*made);
  }

  FrameTargets make_frame(std::uint32_t samples, std::uint32_t side = kSide) {
    FrameTargets f;
    const TextureUsages usage = TextureUsage::RenderAttachment | TextureUsage::TextureBinding;
    f.colour = device_.create_texture({.label = "hdr colour",
                                       .size = {side, side, 1},
                                       .sample_count = samples,
                                       .format = TextureFormat::Rgba16Float,
                                       .usage = usage});
    f.depth = device_.create_texture({.label = "hdr depth",
                                      .size = {side, side, 1},
                                      .sample_count = samples,
                                      .format = TextureFormat::Depth32Float,
                                      .usage = usage});
    f.motion = device_.create_texture({.label = "hdr motion",
                                       .size = {side, side, 1},
                                       .format = TextureFormat::Rgba16Float,
                                       .usage = usage});
    f.colour_view = f.colour.create_view();
    f.depth_view = f.depth.create_view();
    f.motion_view = f.motion.create_view();
    return f;
  }

  // The origins store with slot 0 at the scene frame and slot 1 at `offset`.
  Origins origins_with(Stores& stores, const math::Vec4& offset) {
    Origins origins(StoreKind::Origins);
    const std::array<math::Vec4, 2> slots{math::Vec4{}, offset};
    EXPECT_TRUE(origins.insert(std::span<const math::Vec4>(slots), stores).has_value());
    return origins;
  }

  // The copy, then the "water" pass over the frame (the motion target cleared to 9s first).
  std::uint64_t draw_water(Water& water, Stores& stores, WaterSheets& sheets,
                           const FrameTargets& frame, bool motion) {
    stores.flush();
    CommandEncoder encoder = device_.create_command_encoder({.label = "water test"});
    water.record_scene_copy(encoder, nullptr);
    RenderPassDescriptor pass{.label = "water"};
    pass.color_attachments.push_back(
        RenderPassColorAttachment{.view = frame.colour_view, .load_op = LoadOp::Load});
    if (motion) {
      pass.color_attachments.push_back(RenderPassColorAttachment{
          .view = frame.motion_view, .load_op = LoadOp::Clear, .clear_value = {9, 9, 9, 9}});
    }
    pass.depth_stencil_attachment =
        RenderPassDepthStencilAttachment{.view = frame.depth_view, .depth_load_op = LoadOp::Load};
    RenderPassEncoder rp = encoder.begin_render_pass(pass);
    const std::uint64_t draws = water.record(rp, stores, sheets);
    rp.end();
    submit(encoder);
    return draws;
  }

  test_support::CopyImage read_copy(testing::Images& images, const Water& water) {
    const auto size = *water.scene_copy_size();
    return {size[0], size[1], images.read(*water.scene_copy())};
  }

  // The scene copy of `frame` through a copy pipeline made without a block, which takes the
  // block from `copy`, into a `side` × `side` target.
  test_support::CopyImage copy_by_uniform(testing::Images& images, std::uint32_t samples,
                                          const FrameTargets& frame, const CopyUniform& copy,
                                          std::uint32_t side) {
    const bool ms = samples > 1;
    const ShaderStages both = ShaderStage::Vertex | ShaderStage::Fragment;
    const BindGroupLayout layout = device_.create_bind_group_layout(
        {.entries = {
             {0, both, BufferBindingLayout{.type = BufferBindingType::Uniform}},
             {1, both,
              TextureBindingLayout{.sample_type = TextureSampleType::UnfilterableFloat,
                                   .multisampled = ms}},
             {2, both,
              TextureBindingLayout{.sample_type = TextureSampleType::Depth, .multisampled = ms}}}});
    auto pipeline = pipelines::copy(device_, pipelines::copy_program(samples), layout);
    if (!pipeline) {
      ADD_FAILURE() << pipeline.error().fmt();
      return {};
    }
    const Buffer uniform = device_.create_buffer(
        {.size = sizeof(CopyUniform), .usage = BufferUsage::Uniform | BufferUsage::CopyDst});
    queue_.write_buffer(uniform, 0, std::as_bytes(std::span(&copy, 1)));
    const BindGroup group = device_.create_bind_group(
        {.layout = layout,
         .entries = {{0, BufferBinding{uniform}}, {1, frame.colour_view}, {2, frame.depth_view}}});
    const Texture target = device_.create_texture(
        {.size = {side, side, 1},
         .format = TextureFormat::Rgba16Float,
         .usage = TextureUsage::RenderAttachment | TextureUsage::TextureBinding});
    const TextureView view = target.create_view();
    CommandEncoder encoder = device_.create_command_encoder();
    RenderPassEncoder pass =
        encoder.begin_render_pass({.color_attachments = {RenderPassColorAttachment{.view = view}}});
    pass.set_pipeline(*pipeline);
    pass.set_bind_group(0, group);
    pass.draw(3);
    pass.end();
    submit(encoder);
    return {side, side, images.read(view)};
  }
};

float max_difference(const Rgba& a, const math::Vec4& b) {
  return std::max(
      {std::abs(a.r - b[0]), std::abs(a.g - b[1]), std::abs(a.b - b[2]), std::abs(a.a - b[3])});
}

std::string describe(const Rgba& c) {
  std::ostringstream s;
  s << "(" << c.r << ", " << c.g << ", " << c.b << ", " << c.a << ")";
  return s.str();
}
std::string describe(const math::Vec4& c) { return describe(Rgba{c[0], c[1], c[2], c[3]}); }

// ---------------------------------------------------------------------------------------------
// Sheets

// The registry's rules are tested on the CPU (WaterSheets.*); here the real stores are read
// back: each vertex's ten cooked words, the origin slot in word 10 and 0 in word 11, and the
// indices made absolute.
TEST_F(WaterGpuTest, SheetsAreWrittenIntoTheStores) {
  Stores stores(device_, queue_);
  WaterSheets sheets;
  std::vector<WaterVertexRecord> vertices;
  std::vector<std::uint32_t> indices;
  quad(vertices, indices, {0, 1, 0, 1}, 0.5F, {}, 0.8F, 2);
  quad(vertices, indices, {2, 3, 0, 1}, 0.5F, {}, 0.6F, 7);
  ASSERT_TRUE(Water::add_region_sheet(sheets, stores, 5, 6, {}, indices, 3, 1));
  ASSERT_TRUE(Water::add_region_sheet(sheets, stores, 1, 2, vertices, indices, 6, 1));
  ASSERT_TRUE(Water::add_region_sheet(sheets, stores, 1, 3, std::span(vertices).first(4),
                                      std::span(indices).first(6), 0, 2));
  stores.flush();
  device_.poll(PollType::Wait);

  const auto words = read_as<std::uint32_t>(stores.buffer(StoreKind::WaterVertices), 12 * 12);
  for (std::size_t v = 0; v < 12; ++v) {
    SCOPED_TRACE(v);
    const WaterVertexRecord& cooked_vertex = vertices[v % 8];
    std::array<std::uint32_t, 10> cooked{};
    std::memcpy(cooked.data(), &cooked_vertex.position, 12);
    std::memcpy(&cooked[3], &cooked_vertex.depth, 4);
    std::memcpy(&cooked[4], cooked_vertex.colour.data(), 16);
    std::memcpy(&cooked[8], &cooked_vertex.cover, 4);
    cooked[9] = cooked_vertex.kind;
    for (std::size_t w = 0; w < 10; ++w) EXPECT_EQ(words[v * 12 + w], cooked[w]) << "word " << w;
    EXPECT_EQ(words[v * 12 + 10], v < 8 ? 1u : 2u);
    EXPECT_EQ(words[v * 12 + 11], 0u);
  }
  const RegionSheet& second = sheets.sheets.at(1);
  const RegionSheet& third = sheets.sheets.at(2);
  const auto stored =
      read_as<std::uint32_t>(stores.buffer(StoreKind::WaterIndices), third.authored_end);
  for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(stored[second.sea_first + i], indices[i]);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(stored[third.sea_first + i], indices[i] + 8);

  // The water is visible while a sheet has a non-empty run.
  Water water = make_water(1, false, false);
  EXPECT_TRUE(water.visible(sheets));
  sheets.remove(1);
  sheets.remove(2);
  EXPECT_FALSE(water.visible(sheets));
}

// ---------------------------------------------------------------------------------------------
// Scene copy

TEST_F(WaterGpuTest, SceneCopySizeAndBindGroups) {
  Water water = make_water(1, false, false);
  EXPECT_EQ(water.scene_copy(), nullptr);
  CommandEncoder unused = device_.create_command_encoder();
  EXPECT_FALSE(water.record_scene_copy(unused, nullptr));

  const FrameTargets frame = make_frame(1);
  struct Step {
    std::array<std::uint32_t, 2> frame_size;
    std::uint64_t generation;
    std::array<std::uint32_t, 2> copy_size;
    std::uint64_t copy_generation, copy_groups;
  };
  const Step steps[] = {
      {{1001, 601}, 0, {251, 151}, 1, 1}, {{1001, 601}, 0, {251, 151}, 1, 1},  // nothing changed
      {{1000, 600}, 0, {250, 150}, 2, 1},  // a new size, the same targets
      {{1000, 600}, 1, {250, 150}, 2, 2},  // new targets, the same size
      {{0, 0}, 2, {1, 1}, 3, 3},          {{3, 2}, 2, {1, 1}, 3, 3},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message()
                 << s.frame_size[0] << "x" << s.frame_size[1] << " generation " << s.generation);
    water.resize_scene_copy(device_, frame.colour_view, frame.depth_view, s.frame_size,
                            s.generation);
    EXPECT_EQ(water.scene_copy_size(), s.copy_size);
    EXPECT_EQ(water.copy_generation(), s.copy_generation);
    EXPECT_EQ(water.counts().copy_groups, s.copy_groups);
    ASSERT_NE(water.scene_copy(), nullptr);
    EXPECT_EQ(water.scene_copy()->texture().size().width, s.copy_size[0]);
  }

  // A block of 0 acts as 1.
  Water unit = make_water(1, false, false, 0);
  EXPECT_EQ(unit.copy_block(), 1u);
  unit.resize_scene_copy(device_, frame.colour_view, frame.depth_view, {64, 48}, 0);
  EXPECT_EQ(unit.scene_copy_size(), (std::array<std::uint32_t, 2>{64, 48}));
}

// A 64 × 64 frame of known colours and depths, copied with block 4: each copy texel holds the
// mean colour and the mean seen height of its 4 × 4 block, SKY where the depth is 0.
// Block 3 takes the general path; a 62-texel frame makes the last column and row of blocks
// reach past the frame, whose texels then repeat its last column and row. An infinite far
// plane (the projection allows one) gives distances of near / depth. The water's pipeline is
// made for its block; with `by_uniform` the copy runs through a pipeline made without one,
// which reads the block from the uniform.
struct CopyCase {
  std::uint32_t samples, block, side;
  float far = 80;
  bool by_uniform = false;
};
class WaterSceneCopy : public WaterGpuTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(WaterSceneCopy, HoldsTheBlockMeansOfColourAndHeight) {
  const auto [samples, block, n, far_plane, by_uniform] = GetParam();
  Water water = make_water(samples, false, false, block);
  const FrameTargets frame = make_frame(samples, n);
  testing::Images images(device_);

  const WaterView view = make_view({1, 6, 9}, {0.5F, 0, -3}, far_plane);
  const CopyUniform copy = water::pack_copy(view, block);
  std::vector<Rgba> colours(n * n), depths(n * n);
  std::vector<double> heights(n * n);
  for (std::uint32_t y = 0; y < n; ++y) {
    for (std::uint32_t x = 0; x < n; ++x) {
      const std::size_t i = std::size_t{y} * n + x;
      colours[i] = {0.25F + 0.01F * static_cast<float>(x % 7), 0.5F * static_cast<float>(y) / 64,
                    static_cast<float>((x * 3 + y) % 11) / 11.0F, 1};
      // Sky in a band, elsewhere depths from near to far.
      const float z = (y >= 20 && y < 26) || (x == 5 && y > 40)
                          ? 0.0F
                          : 0.002F + 0.9F * static_cast<float>((x * 7 + y * 13) % 64) / 64.0F;
      depths[i] = {z, 0, 0, 0};
      // The Part's formula in f64.
      if (z <= 0) {
        heights[i] = water::SKY;
      } else {
        const double near = view.near, far = view.far;
        // The limit for an infinite far plane: near / z.
        const double along = std::isinf(far) ? near / z : near * far / (z * (far - near) + near);
        const double ndc_x = (x + 0.5) / n * 2 - 1, ndc_y = 1 - (y + 0.5) / n * 2;
        const double ray_y = copy.forward[1] + ndc_x * copy.right[1] + ndc_y * copy.up[1];
        heights[i] = view.eye[1] + ray_y * along;
      }
    }
  }
  images.fill(frame.colour_view, colours);
  images.fill(frame.depth_view, depths);
  if (samples > 1) {
    // Every sample but 0 holds something else: the copy must read sample 0 alone.
    const char* junk = R"(
@vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4f {
  return vec4f(f32((i << 1u) & 2u) * 2.0 - 1.0, f32(i & 2u) * 2.0 - 1.0, 0.75, 1.0);
}
@fragment fn fs() -> @location(0) vec4f { return vec4f(9.0, 9.0, 9.0, 1.0); }
)";
    const ShaderModule module =
        device_.create_shader_module({.label = "junk", .source = WgslSource{junk}});
    RenderPipelineDescriptor d{.label = "junk",
                               .layout = device_.create_pipeline_layout({.label = "junk"})};
    d.vertex = {.module = module, .entry_point = "vs"};
    d.fragment = FragmentState{
        .module = module, .entry_point = "fs", .targets = {{.format = TextureFormat::Rgba16Float}}};
    d.depth_stencil =
        DepthStencilState{.depth_write_enabled = true, .depth_compare = CompareFunction::Always};
    d.multisample = {.count = samples, .mask = ~1U};
    const RenderPipeline pipeline = device_.create_render_pipeline(d);
    CommandEncoder encoder = device_.create_command_encoder();
    RenderPassEncoder rp =
        encoder.begin_render_pass({.label = "junk",
                                   .color_attachments = {RenderPassColorAttachment{
                                       .view = frame.colour_view, .load_op = LoadOp::Load}},
                                   .depth_stencil_attachment = RenderPassDepthStencilAttachment{
                                       .view = frame.depth_view, .depth_load_op = LoadOp::Load}});
    rp.set_pipeline(pipeline);
    rp.draw(3);
    rp.end();
    submit(encoder);
    ASSERT_NEAR(images.read(frame.colour_view, 1)[0].r, 9.0F, 1e-3F);
  }

  Stores stores(device_, queue_);
  WaterSheets sheets;
  water.resize_scene_copy(device_, frame.colour_view, frame.depth_view, {n, n}, 0);
  water.prepare(device_, queue_, stores, sheets, view, test_day(false));
  CommandEncoder encoder = device_.create_command_encoder();
  ASSERT_TRUE(water.record_scene_copy(encoder, nullptr));
  submit(encoder);

  // The frame as the test wrote it, half floats included.
  const std::vector<Rgba> written = images.read(frame.colour_view, 0);
  const std::uint32_t copy_side = (n + block - 1) / block;
  const test_support::CopyImage result =
      by_uniform ? copy_by_uniform(images, samples, frame, copy, copy_side)
                 : read_copy(images, water);
  ASSERT_EQ(result.width, copy_side);
  ASSERT_EQ(result.height, copy_side);
  int sky_texels = 0;
  for (std::uint32_t cy = 0; cy < copy_side; ++cy) {
    for (std::uint32_t cx = 0; cx < copy_side; ++cx) {
      double sum[4] = {};
      for (std::uint32_t j = 0; j < block; ++j) {
        for (std::uint32_t i = 0; i < block; ++i) {
          const std::size_t at =
              std::size_t{std::min(cy * block + j, n - 1)} * n + std::min(cx * block + i, n - 1);
          sum[0] += written[at].r;
          sum[1] += written[at].g;
          sum[2] += written[at].b;
          sum[3] += heights[at];
        }
      }
      const double count = block * block;
      const Rgba& got = result.texels[std::size_t{cy} * copy_side + cx];
      SCOPED_TRACE(::testing::Message() << "copy texel " << cx << ", " << cy);
      EXPECT_NEAR(got.r, sum[0] / count, 1e-3);
      EXPECT_NEAR(got.g, sum[1] / count, 1e-3);
      EXPECT_NEAR(got.b, sum[2] / count, 1e-3);
      // Heights are stored as half floats: within 1e-3 relative.
      EXPECT_NEAR(got.a, sum[3] / count, std::max(1e-3, std::abs(sum[3] / count) * 1e-3));
      if (got.a == water::SKY) ++sky_texels;
    }
  }
  // Frame rows 20 to 25 are all sky: the one copy row within them, and only it, is SKY.
  EXPECT_EQ(sky_texels, block == 4 ? 16 : 22);
  if (samples == 1 && block == 4 && n == kSide && !by_uniform) {
    std::vector<Rgba> shown = result.texels;
    // Heights as grey under the colour would hide them: show the colour alone.
    for (Rgba& t : shown) t.a = 1;
    testing::write_still("water_scene_copy", copy_side, copy_side, shown);
  }
}

INSTANTIATE_TEST_SUITE_P(Blocks, WaterSceneCopy,
                         ::testing::Values(CopyCase{1, 4, kSide}, CopyCase{4, 4, kSide},
                                           CopyCase{1, 3, kSide}, CopyCase{4, 3, kSide},
                                           CopyCase{1, 4, 62}, CopyCase{1, 4, kSide, INFINITY},
                                           CopyCase{1, 4, kSide, 80, true},
                                           CopyCase{4, 3, kSide, 80, true}),
                         [](const auto& p) {
                           return "samples_" + std::to_string(p.param.samples) + "_block_" +
                                  std::to_string(p.param.block) + "_side_" +
                                  std::to_string(p.param.side) +
                                  (std::isinf(p.param.far) ? "_infinite_far" : "") +
                                  (p.param.by_uniform ? "_by_uniform" : "");
                         });

// ---------------------------------------------------------------------------------------------
// Water pass

// The point of plane y = `level` seen through a pixel position (x right, y down).
math::Vec3 on_plane(const math::Mat4& inverse, float px, float py, float level) {
  const float ndc_x = px / kSide * 2 - 1, ndc_y = 1 - py / kSide * 2;
  auto unproject = [&](float z) {
    const math::Vec4 c{ndc_x, ndc_y, z, 1};
    math::Vec4 p{};
    for (std::size_t r = 0; r < 4; ++r)
      p[r] = inverse[r] * c[0] + inverse[4 + r] * c[1] + inverse[8 + r] * c[2] + inverse[12 + r];
    return math::Vec3{p[0] / p[3], p[1] / p[3], p[2] / p[3]};
  };
  const math::Vec3 a = unproject(1.0F), b = unproject(0.5F);
  const float t = (level - a[1]) / (b[1] - a[1]);
  return {a[0] + (b[0] - a[0]) * t, level, a[2] + (b[2] - a[2]) * t};
}

// The reverse depth of a scene-frame point under the view.
float depth_of(const WaterView& view, const math::Vec3& p) {
  const math::Vec3 f = math::look_forward(view.eye, view.focus);
  const float along =
      (p[0] - view.eye[0]) * f[0] + (p[1] - view.eye[1]) * f[1] + (p[2] - view.eye[2]) * f[2];
  return reverse_depth(along, view.near, view.far);
}

// The frame's depth where each pixel sees height `heights[i]`, through the copy's own rays.
std::vector<Rgba> depths_for(const WaterView& view, const std::vector<float>& heights) {
  const CopyUniform copy = water::pack_copy(view, 1);
  std::vector<Rgba> depths(heights.size());
  for (std::uint32_t y = 0; y < kSide; ++y) {
    for (std::uint32_t x = 0; x < kSide; ++x) {
      const float ndc_x = (x + 0.5F) / kSide * 2 - 1, ndc_y = 1 - (y + 0.5F) / kSide * 2;
      const float ray_y = copy.forward[1] + ndc_x * copy.right[1] + ndc_y * copy.up[1];
      const std::size_t i = std::size_t{y} * kSide + x;
      const float along = (heights[i] - view.eye[1]) / ray_y;
      depths[i] = {reverse_depth(along, view.near, view.far), 0, 0, 0};
    }
  }
  return depths;
}

// The water's colour blended over the frame's, as the pipeline's alpha blending does.
math::Vec4 over(const math::Vec4& water, const Rgba& frame) {
  const float a = water[3];
  return {water[0] * a + frame.r * (1 - a), water[1] * a + frame.g * (1 - a),
          water[2] * a + frame.b * (1 - a), a + frame.a * (1 - a)};
}

// 2 m straight above still water at height 0: the degenerate view that the copy's right
// vector guards. The bed rises toward the left by kRise metres a pixel and meets the water
// line at column 8, so a band of foam runs down the frame from there. Three bands across the
// frame: sea of kind 7 (drawn as the sea, kind 3), authored water of kind 0 at cover 0.3, sea
// of kind 1.
constexpr float kRise = 0.00455F;
const Rgba kFrameColour{0.35F, 0.3F, 0.2F, 1};

class WaterPass : public WaterGpuTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(WaterPass, MatchesTheCpuEvaluationOfTheShader) {
  const std::uint32_t samples = GetParam();
  const bool motion = samples == 1;
  Water water = make_water(samples, motion, false);
  const FrameTargets frame = make_frame(samples);
  testing::Images images(device_);
  const WaterView view = make_view({0.1F, 2, 0.05F}, {0.1F, 1.9F, 0.05F}, 50);
  const lighting::DaySample day = test_day(true);

  std::vector<float> heights(kSide * kSide);
  for (std::uint32_t y = 0; y < kSide; ++y)
    for (std::uint32_t x = 0; x < kSide; ++x)
      heights[std::size_t{y} * kSide + x] = -kRise * (static_cast<float>(x) + 0.5F - 8);
  const std::vector<Rgba> frame_depths = depths_for(view, heights);
  images.fill(frame.colour_view, std::vector<Rgba>(kSide * kSide, kFrameColour));
  images.fill(frame.depth_view, frame_depths);

  Stores stores(device_, queue_);
  const math::Vec4 offset{0.5F, 0, -0.25F, 0};
  Origins origins = origins_with(stores, offset);
  WaterSheets sheets;
  std::vector<WaterVertexRecord> a_vertices, b_vertices;
  std::vector<std::uint32_t> a_indices, b_indices;
  quad(a_vertices, a_indices, {-1, 1, -1, -0.25F}, 0, offset, 1, 7);
  quad(a_vertices, a_indices, {-1, 1, -0.25F, 0.25F}, 0, offset, 0.3F, 0);
  quad(b_vertices, b_indices, {-1, 1, 0.25F, 1}, 0, offset, 1, 1);
  ASSERT_TRUE(Water::add_region_sheet(sheets, stores, 0, 0, a_vertices, a_indices, 6, 1));
  ASSERT_TRUE(Water::add_region_sheet(sheets, stores, 1, 0, b_vertices, b_indices, 99, 1));

  water.resize_scene_copy(device_, frame.colour_view, frame.depth_view, {kSide, kSide}, 0);
  water.prepare(device_, queue_, stores, sheets, view, day);
  EXPECT_FALSE(water.open_sea());
  EXPECT_TRUE(water.visible(sheets));
  EXPECT_EQ(draw_water(water, stores, sheets, frame, motion),
            3u);  // A's sea, B's sea, A's authored

  const WaterUniform u = water::pack_water(view, day, std::nullopt, false);
  const test_support::CopyImage copy = read_copy(images, water);
  const std::vector<Rgba> colours = images.read(frame.colour_view, 0);
  const std::vector<Rgba> depths = images.read(frame.depth_view, 0);
  const std::vector<Rgba> motions = motion ? images.read(frame.motion_view) : std::vector<Rgba>{};
  const math::Mat4 inverse = math::mat4_inverse(view.view_proj);

  auto band = [](float z) { return z < -0.25F ? 0 : z < 0.25F ? 1 : 2; };
  const std::uint32_t kinds[] = {7, 0, 1};
  const float covers[] = {1, 0.3F, 1};
  int compared = 0, drawn = 0, hidden = 0;
  float foam_of_kind_1 = 0, foam_kind_0_would_have = 0;
  float worst = 0;
  for (std::uint32_t y = 0; y < kSide; ++y) {
    for (std::uint32_t x = 0; x < kSide; ++x) {
      const std::size_t i = std::size_t{y} * kSide + x;
      const float px = x + 0.5F, py = y + 0.5F;
      const math::Vec3 world = on_plane(inverse, px, py, 0);
      const int b = band(world[2]);
      const float water_depth = depth_of(view, world);
      const bool passes = water_depth > frame_depths[i].r;
      if (std::abs(water_depth - frame_depths[i].r) < 1e-5F) continue;
      // Band edges and the frame's left and right edges (where the copy is clamped) aside.
      if (band(on_plane(inverse, px, py - 1.5F, 0)[2]) != b ||
          band(on_plane(inverse, px, py + 1.5F, 0)[2]) != b || x < 4 || x > 59)
        continue;
      ++compared;
      SCOPED_TRACE(::testing::Message() << "pixel " << x << ", " << y << " band " << b);
      if (!passes) {
        ++hidden;
        EXPECT_LT(max_difference(colours[i], {kFrameColour.r, kFrameColour.g, kFrameColour.b, 1}),
                  2e-3F);
        EXPECT_EQ(depths[i].r, frame_depths[i].r);
        if (motion) {
          EXPECT_EQ(motions[i].r, 9.0F);
        }
        continue;
      }
      ++drawn;
      test_support::FragmentIn in{
          .position = {px, py}, .world = world, .cover = covers[b], .kind = kinds[b]};
      const math::Vec3 right = on_plane(inverse, px + 1, py, 0),
                       below = on_plane(inverse, px, py + 1, 0);
      for (std::size_t k = 0; k < 3; ++k) {
        in.world_dx[k] = right[k] - world[k];
        in.world_dy[k] = below[k] - world[k];
      }
      const auto shaded = test_support::shade(u, copy, in, kWaveByte);
      const math::Vec4 expected = over(shaded.colour, kFrameColour);
      const float difference = max_difference(colours[i], expected);
      worst = std::max(worst, difference);
      EXPECT_LT(difference, 2e-3F)
          << "GPU " << describe(colours[i]) << " CPU " << describe(expected);
      if (b == 2) foam_of_kind_1 = std::max(foam_of_kind_1, shaded.foam);
      if (b == 1) {
        in.kind = 1;
        foam_kind_0_would_have =
            std::max(foam_kind_0_would_have, test_support::shade(u, copy, in, kWaveByte).foam);
      }
      // Only the authored water writes depth.
      if (b == 1) {
        EXPECT_NEAR(depths[i].r, water_depth, 1e-6F);
      } else {
        EXPECT_EQ(depths[i].r, frame_depths[i].r);
      }
      // A still camera: no motion, the water's reactive mask.
      if (motion) {
        EXPECT_NEAR(motions[i].r, 0, 1e-4F);
        EXPECT_NEAR(motions[i].g, 0, 1e-4F);
        EXPECT_NEAR(motions[i].b, 0.25F, 1e-4F);
        EXPECT_NEAR(motions[i].a, 1, 1e-4F);
      }
    }
  }
  EXPECT_GT(drawn, 2000);
  EXPECT_GT(hidden, 100);
  EXPECT_GT(foam_of_kind_1, 0.5F);          // the set-up does make foam
  EXPECT_GT(foam_kind_0_would_have, 0.5F);  // and kind 0 shows none where it would
  std::cout << "compared " << compared << " pixels, worst difference " << worst << "\n";
  if (samples == 1) testing::write_still("water_pass", kSide, kSide, colours);
}

INSTANTIATE_TEST_SUITE_P(Samples, WaterPass, ::testing::Values(1U, 4U),
                         [](const auto& p) { return "samples_" + std::to_string(p.param); });

// A camera looking down over water at height 0: a bed 0.6 m below it in the lower part of the
// frame and a bank 1 m above it in the upper part, so that reflected rays can meet the bank in
// the scene copy. Compared where every copy sample lies within one of the two.
class WaterReflections : public WaterGpuTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WaterReflections, MatchTheCpuEvaluationOfTheShader) {
  const bool trace = GetParam();
  Water water = make_water(1, false, trace);
  const FrameTargets frame = make_frame(1);
  testing::Images images(device_);
  const WaterView view = make_view({0, 3, 4}, {0, 0, -2}, 100);
  const lighting::DaySample day = test_day(false);

  const Rgba bank{0.8F, 0.3F, 0.2F, 1}, bed{0.2F, 0.3F, 0.25F, 1};
  std::vector<float> heights(kSide * kSide);
  std::vector<Rgba> colours_in(kSide * kSide);
  for (std::uint32_t y = 0; y < kSide; ++y) {
    for (std::uint32_t x = 0; x < kSide; ++x) {
      const std::size_t i = std::size_t{y} * kSide + x;
      heights[i] = y < 40 ? 1.0F : -0.6F;
      colours_in[i] = y < 40 ? bank : bed;
    }
  }
  const std::vector<Rgba> frame_depths = depths_for(view, heights);
  images.fill(frame.colour_view, colours_in);
  images.fill(frame.depth_view, frame_depths);

  Stores stores(device_, queue_);
  Origins origins = origins_with(stores, {});
  WaterSheets sheets;
  std::vector<WaterVertexRecord> vertices;
  std::vector<std::uint32_t> indices;
  quad(vertices, indices, {-40, 40, -80, 3.5F}, 0, {}, 1, 2);
  ASSERT_TRUE(Water::add_region_sheet(sheets, stores, 0, 0, vertices, indices, 6, 0));

  water.resize_scene_copy(device_, frame.colour_view, frame.depth_view, {kSide, kSide}, 0);
  water.prepare(device_, queue_, stores, sheets, view, day);
  EXPECT_EQ(draw_water(water, stores, sheets, frame, false), 1u);

  const WaterUniform u = water::pack_water(view, day, std::nullopt, trace);
  const test_support::CopyImage copy = read_copy(images, water);
  const std::vector<Rgba> colours = images.read(frame.colour_view, 0);
  const math::Mat4 inverse = math::mat4_inverse(view.view_proj);
  int compared = 0, hits = 0;
  for (std::uint32_t y = 2; y < kSide - 2; ++y) {
    for (std::uint32_t x = 2; x < kSide - 2; ++x) {
      const std::size_t i = std::size_t{y} * kSide + x;
      const float px = x + 0.5F, py = y + 0.5F;
      const math::Vec3 world = on_plane(inverse, px, py, 0);
      if (depth_of(view, world) < frame_depths[i].r + 1e-5F) continue;  // behind the bank
      const float straight = test_support::straight_height(u, copy, {px, py});
      bool flat = true;
      for (const auto& [dx, dy] : {std::pair{-1, 0}, {1, 0}, {0, -1}, {0, 1}})
        flat = flat && test_support::straight_height(u, copy, {px + dx, py + dy}) == straight;
      if (!flat) continue;
      test_support::FragmentIn in{.position = {px, py}, .world = world, .cover = 1, .kind = 2};
      const math::Vec3 right = on_plane(inverse, px + 1, py, 0),
                       below = on_plane(inverse, px, py + 1, 0);
      for (std::size_t k = 0; k < 3; ++k) {
        in.world_dx[k] = right[k] - world[k];
        in.world_dy[k] = below[k] - world[k];
      }
      const auto shaded = test_support::shade(u, copy, in, kWaveByte);
      if (shaded.mixed || shaded.margin < 1e-3F) continue;
      ++compared;
      if (shaded.hit > 0.05F) ++hits;
      const math::Vec4 expected = over(shaded.colour, colours_in[i]);
      EXPECT_LT(max_difference(colours[i], expected), 2e-3F)
          << "pixel " << x << ", " << y << " GPU " << describe(colours[i]) << " CPU "
          << describe(expected) << " hit " << shaded.hit;
    }
  }
  std::cout << "compared " << compared << " pixels, " << hits << " with a traced hit\n";
  EXPECT_GT(compared, 300);
  if (trace) {
    EXPECT_GT(hits, 20);
  } else {
    EXPECT_EQ(hits, 0);
  }
  testing::write_still(trace ? "water_reflections_traced" : "water_reflections", kSide, kSide,
                       colours);
}

INSTANTIATE_TEST_SUITE_P(Trace, WaterReflections, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "traced" : "sky_only"; });

// ---------------------------------------------------------------------------------------------
// Open sea

// A grid of 4 × 3 regions of 8 tiles, charted at 2 tiles a sample (16 × 12 samples), seen
// from 55 m straight above (beyond the chart's last row its edge row counts, as the sampler
// clamps). The chart is sea (200) everywhere but region (0, 2), at the shore
// value 128, and region (2, 2), at 129.
std::shared_ptr<const SeaChart> test_chart() {
  auto chart = std::make_shared<SeaChart>();
  chart->width = 16;
  chart->height = 12;
  chart->sea_level = 0;
  chart->tiles_per_sample = 2;
  chart->bytes.assign(16 * 12, 200);
  for (std::uint32_t sy = 8; sy < 12; ++sy) {
    for (std::uint32_t sx = 0; sx < 4; ++sx) chart->bytes[sy * 16 + sx] = 128;
    for (std::uint32_t sx = 8; sx < 12; ++sx) chart->bytes[sy * 16 + sx] = 129;
  }
  return chart;
}
constexpr RegionGrid kGrid{.columns = 4, .rows = 3, .cell = 8, .wraps = true};

TEST_F(WaterGpuTest, OpenSeaFollowsTheChartAndTheResidentRegions) {
  Water water = make_water(1, false, false);
  const FrameTargets frame = make_frame(1);
  testing::Images images(device_);
  // A magenta sea bed 3 m down: the open sea shows deep water over it, and where the ring is
  // discarded the bed's own colour stays.
  WaterView view = make_view({7.5F, 55, 11.5F}, {7.5F, 0, 11.5F}, 200);
  view.origin = {0, 0, 0};
  const Rgba clear{1, 0, 1, 1};
  images.fill(frame.colour_view, std::vector<Rgba>(kSide * kSide, clear));
  images.fill(frame.depth_view, depths_for(view, std::vector<float>(kSide * kSide, -3)));

  Stores stores(device_, queue_);
  Origins origins = origins_with(stores, {});
  WaterSheets sheets;
  // Sheets without vertices: nothing to draw, but their cells are resident.
  for (const auto& [column, row] : {std::pair{1U, 1U}, {3U, 0U}, {2U, 0U}})
    ASSERT_TRUE(Water::add_region_sheet(sheets, stores, column, row, {}, {}, 0, 0));

  water.set_space(SeaPair{test_chart(), kGrid});
  water.resize_scene_copy(device_, frame.colour_view, frame.depth_view, {kSide, kSide}, 0);
  water.prepare(device_, queue_, stores, sheets, view, test_day(false));
  ASSERT_TRUE(water.open_sea());
  EXPECT_TRUE(water.visible(sheets));
  EXPECT_EQ(draw_water(water, stores, sheets, frame, false), 1u);  // the ring alone
  const std::vector<Rgba> colours = images.read(frame.colour_view);
  testing::write_still("water_open_sea", kSide, kSide, colours);

  struct Point {
    const char* name;
    float x, z;
    bool drawn;
  };
  // A tile (x, z) is centred on the point: region (c, r) spans x from 8c − 0.5 to 8c + 7.5.
  const Point points[] = {
      {"region (0, 1): sea, not resident", 3.5F, 11.5F, true},
      {"region (1, 1): resident", 11.5F, 11.5F, false},
      {"column -1, row 0: the last column's (3, 0) is resident", -4.5F, 3.5F, false},
      {"column -1, row 1: (3, 1) is not resident", -4.5F, 11.5F, true},
      {"row -1 below resident (2, 0): only the chart decides", 19.5F, -4.5F, true},
      {"row 3, past the rows: only the chart decides", 11.5F, 27.5F, true},
      {"region (0, 2): chart sample 128 is shore", 3.5F, 19.5F, false},
      {"region (2, 2): chart sample 129 is sea", 19.5F, 19.5F, true},
  };
  const math::Mat4& m = view.view_proj;
  for (const Point& p : points) {
    SCOPED_TRACE(p.name);
    const auto at = math::project_to_window(m, {p.x, 0, p.z}, {kSide * 1.0F, kSide * 1.0F});
    ASSERT_TRUE(at.has_value());
    const auto px = static_cast<std::uint32_t>((*at)[0]);
    const auto py = static_cast<std::uint32_t>((*at)[1]);
    ASSERT_LT(px, kSide);
    ASSERT_LT(py, kSide);
    const Rgba& c = colours[std::size_t{py} * kSide + px];
    const bool is_clear = max_difference(c, {1, 0, 1, 1}) < 1e-3F;
    EXPECT_EQ(!is_clear, p.drawn) << "pixel " << px << ", " << py << " " << describe(c);
  }
}

// ---------------------------------------------------------------------------------------------
// Sea state

TEST_F(WaterGpuTest, SeaStatesAndWhatPreparationRebuilds) {
  Water water = make_water(1, false, false);
  const FrameTargets frame = make_frame(1);
  Stores stores(device_, queue_);
  Origins origins = origins_with(stores, {});
  WaterSheets sheets;
  const WaterView view = make_view({7.5F, 55, 11.5F}, {7.5F, 0, 12}, 200);
  const lighting::DaySample day = test_day(false);
  auto prepare = [&] { water.prepare(device_, queue_, stores, sheets, view, day); };

  EXPECT_EQ(water.change_count(), 0u);
  EXPECT_FALSE(water.sea_pending());
  EXPECT_FALSE(water.sea_applied());
  // Nothing drawn before the first preparation.
  {
    CommandEncoder encoder = device_.create_command_encoder();
    RenderPassEncoder rp =
        encoder.begin_render_pass({.color_attachments = {RenderPassColorAttachment{
                                       .view = frame.colour_view, .load_op = LoadOp::Load}},
                                   .depth_stencil_attachment = RenderPassDepthStencilAttachment{
                                       .view = frame.depth_view, .depth_load_op = LoadOp::Load}});
    EXPECT_EQ(water.record(rp, stores, sheets), 0u);
    rp.end();
    submit(encoder);
  }

  water.resize_scene_copy(device_, frame.colour_view, frame.depth_view, {kSide, kSide}, 0);
  prepare();
  EXPECT_FALSE(water.open_sea());
  EXPECT_FALSE(water.visible(sheets));
  EXPECT_TRUE(sheets.changed);  // no sea: the resident map waits
  WaterCounts counts = water.counts();
  EXPECT_EQ(counts.water_groups, 1u);

  // Twice more with nothing changed: no bind group, no texture, no texture write.
  prepare();
  prepare();
  EXPECT_EQ(water.counts().water_groups, counts.water_groups);
  EXPECT_EQ(water.counts().textures, counts.textures);
  EXPECT_EQ(water.counts().texture_writes, counts.texture_writes);

  // A new sea: pending, the change count up; the next preparation builds it (chart and
  // resident map made and written) and the sheets' flag is set, then cleared by the map.
  const auto chart = test_chart();
  water.set_space(SeaPair{chart, kGrid});
  EXPECT_TRUE(water.sea_pending());
  EXPECT_FALSE(water.sea_applied());
  EXPECT_EQ(water.change_count(), 1u);
  sheets.changed = false;
  prepare();
  EXPECT_FALSE(water.sea_pending());
  EXPECT_TRUE(water.sea_applied());
  EXPECT_FALSE(sheets.changed);
  EXPECT_TRUE(water.open_sea());
  EXPECT_TRUE(water.visible(sheets));
  EXPECT_EQ(water.counts().textures, counts.textures + 2);
  EXPECT_EQ(water.counts().texture_writes, counts.texture_writes + 2);
  EXPECT_EQ(water.counts().water_groups, counts.water_groups + 1);
  counts = water.counts();
  prepare();
  prepare();
  EXPECT_EQ(water.counts().water_groups, counts.water_groups);
  EXPECT_EQ(water.counts().texture_writes, counts.texture_writes);

  // The same chart (another copy of it) and grid: nothing changes.
  water.set_space(SeaPair{std::make_shared<SeaChart>(*chart), kGrid});
  EXPECT_EQ(water.change_count(), 1u);
  EXPECT_TRUE(water.sea_applied());
  // A sheet registered or removed: only the resident map is written again.
  ASSERT_TRUE(Water::add_region_sheet(sheets, stores, 1, 1, {}, {}, 0, 0));
  prepare();
  EXPECT_EQ(water.counts().texture_writes, counts.texture_writes + 1);
  EXPECT_EQ(water.counts().water_groups, counts.water_groups);
  counts = water.counts();

  // The same chart on another grid is another sea.
  water.set_space(SeaPair{chart, RegionGrid{.columns = 4, .rows = 3, .cell = 8, .wraps = false}});
  EXPECT_EQ(water.change_count(), 2u);
  EXPECT_TRUE(water.sea_pending());
  EXPECT_FALSE(water.sea_applied());
  // Leaving for a space without a sea before it was built: it is never built.
  water.set_space(std::nullopt);
  EXPECT_EQ(water.change_count(), 3u);
  EXPECT_FALSE(water.sea_pending());
  prepare();
  EXPECT_FALSE(water.sea_applied());
  EXPECT_FALSE(water.open_sea());
  EXPECT_EQ(water.counts().textures, counts.textures);
  // No sea and none coming: nothing changes.
  water.set_space(std::nullopt);
  EXPECT_EQ(water.change_count(), 3u);

  // An applied sea is dropped at once by a space without one.
  water.set_space(SeaPair{chart, kGrid});
  prepare();
  ASSERT_TRUE(water.open_sea());
  water.set_space(std::nullopt);
  EXPECT_FALSE(water.sea_applied());
  EXPECT_EQ(water.change_count(), 5u);
  prepare();
  EXPECT_FALSE(water.open_sea());

  // A chart the device cannot hold: one warning, and the water goes on without a sea.
  {
    qm_render::testing::LogCapture log;
    auto wide = std::make_shared<SeaChart>(*chart);
    wide->width = device_.limits().max_texture_dimension_2d + 1;
    wide->bytes.assign(std::size_t{wide->width} * wide->height, 200);
    water.set_space(SeaPair{chart, kGrid});
    prepare();
    ASSERT_TRUE(water.sea_applied());
    water.set_space(SeaPair{wide, kGrid});
    EXPECT_FALSE(water.sea_pending());
    EXPECT_FALSE(water.sea_applied());
    prepare();
    EXPECT_FALSE(water.open_sea());
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], fmt::format("WARN qm_render::lights::water: the sea chart is {}×12, larger "
                                    "than this device's {} texels; the open sea won't draw",
                                    wide->width, wide->width - 1));
  }

  // Growth of a store, or a new scene copy, remakes the water bind group.
  counts = water.counts();
  const std::uint64_t growths = stores.growths();
  std::vector<WaterVertexRecord> many(100, vertex(0, 0, 0, {}, 1, 3));
  ASSERT_TRUE(Water::add_region_sheet(sheets, stores, 0, 0, many, {}, 0, 0));
  ASSERT_GT(stores.growths(), growths);
  prepare();
  EXPECT_EQ(water.counts().water_groups, counts.water_groups + 1);
  water.resize_scene_copy(device_, frame.colour_view, frame.depth_view, {32, 32}, 0);
  prepare();
  EXPECT_EQ(water.counts().water_groups, counts.water_groups + 2);
  prepare();
  EXPECT_EQ(water.counts().water_groups, counts.water_groups + 2);

  // A grid without cells: the chart alone decides, and there is no map to write.
  water.set_space(SeaPair{chart, RegionGrid{.columns = 0, .rows = 0, .cell = 8}});
  prepare();
  EXPECT_TRUE(water.sea_applied());
  EXPECT_TRUE(water.open_sea());
}

}  // namespace
}  // namespace qm_render::lights
