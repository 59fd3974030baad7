// Rendering to textures, checked pixel by pixel.

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "platform/gpu/tests/gpu_fixture.hpp"

namespace qm_gpu::testing {
namespace {

// Every render target is kSize by kSize, and the pixel checks index the read-back pixels as y *
// kSize + x, with y counted downwards.
constexpr std::uint32_t kSize = 64;

// Positions (x, y, z, w) from a vertex buffer; the colour from a uniform.
constexpr const char* kVertex = R"(#version 450
  layout(location = 0) in vec4 position;
  void main() { gl_Position = position; })";

// Writes the uniform at set 0, binding 0 unchanged. It matches the single buffer entry of layout_,
// so any group built by colour() feeds it.
constexpr const char* kFragment = R"(#version 450
  layout(set = 0, binding = 0) uniform Colour { vec4 value; } colour;
  layout(location = 0) out vec4 out_colour;
  void main() { out_colour = colour.value; })";

// The lower-left half of the frame in WebGPU's clip space (y up): pixel (x, y) with y
// counted downwards is inside when x < y.
const std::vector<float> kLowerLeft = {-1, -1, 0, 1, 1, -1, 0, 1, -1, 1, 0, 1};

// Holds a group layout and two shader modules that pipeline() and colour() share, so every
// pipeline built here accepts every group built here.
class RenderTest : public GpuTest {
 protected:
  // The base SetUp runs first because the members below are created through device_.
  void SetUp() override {
    GpuTest::SetUp();
    layout_ = device_.create_bind_group_layout(
        {.entries = {
             {.binding = 0, .visibility = ShaderStage::Fragment, .type = BufferBindingLayout{}}}});
    vs_ = glsl_module(device_, kVertex, Stage::Vertex);
    fs_ = glsl_module(device_, kFragment, Stage::Fragment);
  }

  // Multisampled textures get no CopySrc usage, so they can't be read back directly. Tests read
  // them through a single-sampled resolve target instead.
  Texture target(TextureFormat format = TextureFormat::Rgba8Unorm, std::uint32_t samples = 1) {
    TextureUsages usage = TextureUsage::RenderAttachment;
    if (samples == 1) usage = usage | TextureUsage::CopySrc;
    return device_.create_texture({.label = "target",
                                   .size = {kSize, kSize, 1},
                                   .sample_count = samples,
                                   .format = format,
                                   .usage = usage});
  }

  // The single vertex buffer's 16-byte stride is one Float32x4 (four 4-byte floats), which matches
  // the vec4 position at location 0 in kVertex.
  RenderPipeline pipeline(std::vector<ColorTargetState> targets, PrimitiveState primitive = {},
                          std::uint32_t samples = 1) {
    return device_.create_render_pipeline(
        {.label = "test",
         .layout = device_.create_pipeline_layout({.bind_group_layouts = {layout_}}),
         .vertex = {.module = vs_,
                    .buffers = {{.array_stride = 16,
                                 .attributes = {{.format = VertexFormat::Float32x4}}}}},
         .primitive = primitive,
         .multisample = {.count = samples},
         .fragment = FragmentState{.module = fs_, .targets = std::move(targets)}});
  }

  // Packs the four floats into a 16-byte uniform buffer and binds it at binding 0 of layout_,
  // where kFragment reads it.
  BindGroup colour(std::array<float, 4> rgba) {
    Buffer b = buffer_of(std::vector<float>(rgba.begin(), rgba.end()), BufferUsage::Uniform);
    return device_.create_bind_group({.layout = layout_, .entries = {{0, BufferBinding{b}}}});
  }

  // Clears `view` to `clear` and draws kLowerLeft with `p` in `rgba`.
  void draw_lower_left(const TextureView& view, Color clear, const RenderPipeline& p,
                       std::array<float, 4> rgba, TextureView resolve = {}) {
    // kLowerLeft holds 12 floats, which is three 16-byte vertices, so draw(3) below uses the whole
    // buffer.
    Buffer vertices = buffer_of(kLowerLeft, BufferUsage::Vertex);
    BindGroup bg = colour(rgba);
    CommandEncoder e = device_.create_command_encoder();
    // When the caller passes no resolve view, the default-constructed view goes in as
    // resolve_target.
    RenderPassEncoder pass =
        e.begin_render_pass({.color_attachments = {RenderPassColorAttachment{
                                 .view = view, .resolve_target = resolve, .clear_value = clear}}});
    pass.set_pipeline(p);
    pass.set_bind_group(0, bg);
    pass.set_vertex_buffer(0, vertices);
    pass.draw(3);
    pass.end();
    submit(e);
  }

  // Created once per test in SetUp. Pipelines from pipeline() and groups from colour() both use
  // it, so they must stay compatible.
  BindGroupLayout layout_;
  ShaderModule vs_;
  ShaderModule fs_;
};

// The pass has no draws, so the clear is its only effect. Each channel is scaled by 255: 0.2 gives
// 51 and 0.6 gives 153.
TEST_F(RenderTest, ClearFillsEveryPixel) {
  Texture t = target();
  CommandEncoder e = device_.create_command_encoder();
  e.begin_render_pass({.color_attachments = {RenderPassColorAttachment{
                           .view = t.create_view(), .clear_value = {0.2, 1.0, 0.0, 0.6}}}})
      .end();
  submit(e);
  auto pixels = as_rgba8(read_texture(t));
  EXPECT_THAT(pixels, ::testing::Each(Rgba8{51, 255, 0, 153}));
}

// drawn says whether the triangle should survive culling. It is false when the culled face is the
// one the winding makes.
struct CullCase {
  const char* name;
  CullMode cull;
  FrontFace front;
  bool drawn;
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const CullCase& c, std::ostream* os) { *os << c.name; }

// kLowerLeft runs (-1,-1), (1,-1), (-1,1). The cross product of its edges is (2,0)×(0,2) = 4 > 0,
// so it winds counter-clockwise. With Ccw it is front-facing and only Front culling removes it.
// With Cw it is back-facing and Back culling removes it.
const CullCase kCullCases[] = {
    {"NoCulling", CullMode::None, FrontFace::Ccw, true},
    {"BackCulledCcwFront", CullMode::Back, FrontFace::Ccw, true},
    {"FrontCulledCcwFront", CullMode::Front, FrontFace::Ccw, false},
    {"BackCulledCwFront", CullMode::Back, FrontFace::Cw, false},
};

class TriangleTest : public RenderTest, public ::testing::WithParamInterface<CullCase> {};

// The frame is cleared to blue and the triangle is drawn in red. Culled cases must stay blue
// everywhere.
TEST_P(TriangleTest, TriangleCoversItsHalfWithWebGpuWinding) {
  const CullCase& c = GetParam();
  Texture t = target();
  draw_lower_left(t.create_view(), {0, 0, 1, 1},
                  pipeline({{.format = TextureFormat::Rgba8Unorm}},
                           {.front_face = c.front, .cull_mode = c.cull}),
                  {1, 0, 0, 1});
  auto pixels = as_rgba8(read_texture(t));
  const Rgba8 red{255, 0, 0, 255}, blue{0, 0, 255, 255};
  int wrong = 0;
  for (std::uint32_t y = 0; y < kSize; ++y) {
    for (std::uint32_t x = 0; x < kSize; ++x) {
      // The hypotenuse runs from pixel (0,0) to (64,64). Pixel centres with x == y lie exactly on
      // it, so their coverage depends on the tie-break rule and is not checked.
      if (x == y) continue;  // the edge itself
      const Rgba8 want = (c.drawn && x < y) ? red : blue;
      // Every mismatch is counted, but only the first five are reported, so a wholly wrong frame
      // doesn't print 4000 failures.
      if (pixels[y * kSize + x] != want && wrong++ < 5) {
        ADD_FAILURE() << "pixel " << x << ", " << y << " is "
                      << ::testing::PrintToString(pixels[y * kSize + x]);
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

// The name lambda turns each case's name into its test name, for example
// Culling/TriangleTest.NoCulling/….
INSTANTIATE_TEST_SUITE_P(Culling, TriangleTest, ::testing::ValuesIn(kCullCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Red with alpha 0.25 is drawn over a clear of opaque green (0,1,0,1).
TEST_F(RenderTest, AlphaBlendingAndWriteMasks) {
  struct Case {
    std::optional<BlendState> blend;
    ColorWrites mask;
    Rgba8 want;
  };
  // Quarter alpha keeps every result away from a rounding tie.
  const Case cases[] = {
      {BlendState::alpha_blending(), ColorWrite::All, {64, 191, 0, 255}},
      {std::nullopt, ColorWrite::Red | ColorWrite::Alpha, {255, 255, 0, 64}},
      {BlendState{{BlendFactor::One, BlendFactor::One, BlendOperation::Add},
                  {BlendFactor::Zero, BlendFactor::One, BlendOperation::Add}},
       ColorWrite::All,
       {255, 255, 0, 255}},
  };
  for (const Case& c : cases) {
    Texture t = target();
    draw_lower_left(
        t.create_view(), {0, 1, 0, 1},
        pipeline({{.format = TextureFormat::Rgba8Unorm, .blend = c.blend, .write_mask = c.mask}}),
        {1, 0, 0, 0.25f});
    auto pixels = as_rgba8(read_texture(t));
    // (10,40) has x < y, so it lies inside the triangle. (40,10) lies outside and must keep the
    // green clear.
    EXPECT_EQ(pixels[40 * kSize + 10], c.want);
    EXPECT_EQ(pixels[10 * kSize + 40], (Rgba8{0, 255, 0, 255}));
  }
}

TEST_F(RenderTest, TwoColourTargetsGetTheirOwnOutputs) {
  // Writes a different constant to each output location. Location 1 goes to the second attachment,
  // which has only red and green channels.
  auto fs = glsl_module(device_, R"(#version 450
    layout(location = 0) out vec4 first;
    layout(location = 1) out vec4 second;
    void main() { first = vec4(1, 0, 0, 1); second = vec4(0, 0.2, 0, 1); })",
                        Stage::Fragment);
  // Vertex indices 0, 1 and 2 give p = (0,0), (2,0), (0,2), which are positions (-1,-1), (3,-1),
  // (-1,3). This one triangle covers the whole frame with no vertex buffer.
  auto vs = glsl_module(device_, R"(#version 450
    void main() {
      vec2 p = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
      gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
    })",
                        Stage::Vertex);
  // The pipeline layout has no groups, because neither shader reads a uniform.
  RenderPipeline p = device_.create_render_pipeline(
      {.layout = device_.create_pipeline_layout({}),
       .vertex = {.module = vs},
       .fragment = FragmentState{.module = fs,
                                 .targets = {{.format = TextureFormat::Rgba8Unorm},
                                             {.format = TextureFormat::Rg16Float}}}});
  Texture a = target();
  // An Rg16Float target stores each pixel as two 2-byte halves, so its first 4 bytes are pixel
  // (0,0)'s red and green.
  Texture b = target(TextureFormat::Rg16Float);
  CommandEncoder e = device_.create_command_encoder();
  RenderPassEncoder pass = e.begin_render_pass(
      {.color_attachments = {RenderPassColorAttachment{.view = a.create_view()},
                             RenderPassColorAttachment{.view = b.create_view()}}});
  pass.set_pipeline(p);
  pass.draw(3);
  pass.end();
  submit(e);
  EXPECT_THAT(as_rgba8(read_texture(a)), ::testing::Each(Rgba8{255, 0, 0, 255}));
  auto half = read_texture(b);
  std::uint16_t rg[2];
  // Only the first pixel of the half-float target is checked. The full-frame triangle wrote the
  // same value everywhere.
  std::memcpy(rg, half.data(), 4);
  EXPECT_EQ(rg[0], 0x0000);
  EXPECT_EQ(rg[1], 0x3266);  // 0.2 as a half float
}

TEST_F(RenderTest, MultisampledTriangleResolves) {
  // The four-sample texture gets no CopySrc usage. Its pixels are only read after the pass
  // resolves them into `resolved`.
  Texture msaa = target(TextureFormat::Rgba8Unorm, 4);
  Texture resolved = target();
  draw_lower_left(msaa.create_view(), {0, 0, 0, 1},
                  pipeline({{.format = TextureFormat::Rgba8Unorm}}, {}, 4), {1, 0, 0, 1},
                  resolved.create_view());
  auto pixels = as_rgba8(read_texture(resolved));
  // Pixels away from the edge resolve to a full red or to the black clear.
  EXPECT_EQ(pixels[40 * kSize + 10], (Rgba8{255, 0, 0, 255}));
  EXPECT_EQ(pixels[10 * kSize + 40], (Rgba8{0, 0, 0, 255}));
  // On the edge two of the four standard sample positions are covered.
  const Rgba8 edge = pixels[20 * kSize + 20];
  // Two covered samples of four average to 255·2/4 = 127.5, so either rounding is accepted.
  EXPECT_GE(edge.r, 127);
  EXPECT_LE(edge.r, 128);
}

TEST_F(RenderTest, ReadOnlyDepthIsSampledInThePassThatTestsAgainstIt) {
  // The texture is both the depth attachment and a bound texture, so it needs both usages.
  Texture depth = device_.create_texture(
      {.label = "depth",
       .size = {kSize, kSize, 1},
       .format = TextureFormat::Depth32Float,
       .usage = TextureUsage::RenderAttachment | TextureUsage::TextureBinding});
  TextureView depth_view = depth.create_view();
  Texture colour = target();
  // Depth32Float cannot be filtered, so the sampler binding is non-filtering and the shader reads
  // with texelFetch.
  BindGroupLayout bgl = device_.create_bind_group_layout(
      {.entries = {{.binding = 0,
                    .visibility = ShaderStage::Fragment,
                    .type = TextureBindingLayout{.sample_type = TextureSampleType::Depth}},
                   {.binding = 1,
                    .visibility = ShaderStage::Fragment,
                    .type = SamplerBindingLayout{.type = SamplerBindingType::NonFiltering}}}});
  BindGroup bg = device_.create_bind_group(
      {.layout = bgl, .entries = {{0, depth_view}, {1, device_.create_sampler()}}});
  auto fs = glsl_module(device_, R"(#version 450
    layout(set = 0, binding = 0) uniform texture2D depth_tex;
    layout(set = 0, binding = 1) uniform sampler samp;
    layout(location = 0) out vec4 out_colour;
    void main() {
      float d = texelFetch(sampler2D(depth_tex, samp), ivec2(gl_FragCoord.xy), 0).r;
      out_colour = vec4(d, 1.0, 0.0, 1.0);
    })",
                        Stage::Fragment);
  // Depth writes are off, so the stored 0.25 stays unchanged for the shader to read while both
  // draws test against it.
  RenderPipeline p = device_.create_render_pipeline(
      {.layout = device_.create_pipeline_layout({.bind_group_layouts = {bgl}}),
       .vertex = {.module = vs_,
                  .buffers = {{.array_stride = 16,
                               .attributes = {{.format = VertexFormat::Float32x4}}}}},
       .depth_stencil = DepthStencilState{.format = TextureFormat::Depth32Float,
                                          .depth_write_enabled = false,
                                          .depth_compare = CompareFunction::Greater},
       .fragment =
           FragmentState{.module = fs, .targets = {{.format = TextureFormat::Rgba8Unorm}}}});
  // Two full-frame triangles: at depth 0.5 (nearer than the stored 0.25 in reversed depth,
  // so drawn) and at 0.1 (behind, so not).
  Buffer vertices = buffer_of(std::vector<float>{-1, -1, 0.5,  1, 3, -1, 0.5,  1, -1, 3, 0.5,  1,
                                                 -1, -1, 0.1f, 1, 3, -1, 0.1f, 1, -1, 3, 0.1f, 1},
                              BufferUsage::Vertex);
  // The first pass has no colour attachment. It only clears the depth texture to 0.25.
  CommandEncoder e = device_.create_command_encoder();
  e.begin_render_pass(
       {.depth_stencil_attachment =
            RenderPassDepthStencilAttachment{.view = depth_view, .depth_clear_value = 0.25f}})
      .end();
  // The same depth view is the attachment here and is also bound through bg. It is marked
  // read-only because the pass samples it while testing against it.
  RenderPassEncoder pass =
      e.begin_render_pass({.color_attachments = {RenderPassColorAttachment{
                               .view = colour.create_view(), .clear_value = {0, 0, 1, 1}}},
                           .depth_stencil_attachment = RenderPassDepthStencilAttachment{
                               .view = depth_view, .depth_read_only = true}});
  pass.set_pipeline(p);
  pass.set_bind_group(0, bg);
  pass.set_vertex_buffer(0, vertices);
  // The first triangle is at 0.5, and 0.5 > 0.25 passes Greater. Its fragments write (0.25, 1, 0,
  // 1), and 0.25·255 = 63.75 rounds to 64.
  pass.draw(3, 1, 0);
  // first_vertex 3 selects the second triangle, at depth 0.1. 0.1 > 0.25 fails, so no pixel of it
  // is written.
  pass.draw(3, 1, 3);
  pass.end();
  submit(e);
  // Every pixel must show the sampled depth. That shows the full-frame first draw replaced the
  // blue clear everywhere and the second draw changed nothing.
  EXPECT_THAT(as_rgba8(read_texture(colour)), ::testing::Each(Rgba8{64, 255, 0, 255}));
}

TEST_F(RenderTest, IndexedStripWithScissor) {
  // A quad as a four-vertex strip, scissored to its upper-left 16x16 pixels.
  Buffer vertices = buffer_of(
      std::vector<float>{-1, -1, 0, 1, 1, -1, 0, 1, -1, 1, 0, 1, 1, 1, 0, 1}, BufferUsage::Vertex);
  // The strip index format set on the pipeline below must match the Uint16 format given with
  // set_index_buffer.
  Buffer indices = buffer_of(std::vector<std::uint16_t>{0, 1, 2, 3}, BufferUsage::Index);
  Texture t = target();
  RenderPipeline p = pipeline(
      {{.format = TextureFormat::Rgba8Unorm}},
      {.topology = PrimitiveTopology::TriangleStrip, .strip_index_format = IndexFormat::Uint16});
  BindGroup bg = colour({1, 1, 1, 1});
  CommandEncoder e = device_.create_command_encoder();
  RenderPassEncoder pass = e.begin_render_pass(
      {.color_attachments = {RenderPassColorAttachment{.view = t.create_view()}}});
  pass.set_pipeline(p);
  pass.set_bind_group(0, bg);
  pass.set_vertex_buffer(0, vertices);
  pass.set_index_buffer(indices, IndexFormat::Uint16);
  // The scissor rectangle is in pixels with y down, so (0,0)-(16,16) is the upper-left corner even
  // though the quad covers the whole frame.
  pass.set_scissor_rect(0, 0, 16, 16);
  pass.draw_indexed(4);
  pass.end();
  submit(e);
  auto pixels = as_rgba8(read_texture(t));
  for (std::uint32_t y = 0; y < kSize; ++y) {
    for (std::uint32_t x = 0; x < kSize; ++x) {
      // The attachment has no clear_value set. Pixels outside the scissor are expected to be
      // transparent black.
      const Rgba8 want = (x < 16 && y < 16) ? Rgba8{255, 255, 255, 255} : Rgba8{0, 0, 0, 0};
      // ASSERT stops at the first wrong pixel, so a broken scissor reports one failure, not
      // thousands.
      ASSERT_EQ(pixels[y * kSize + x], want) << x << ", " << y;
    }
  }
}

// Setting state a pass holds already binds nothing on the device: each case records in an
// encoder of its own and counts the bindings it made.
struct BindingCase {
  // Names the test instance and is the only thing PrintTo shows.
  const char* name;
  // The expected rise in the device's state_bindings count after the case's encoder is submitted.
  std::uint32_t bindings;
  // Records into `e` with a strip and a list pipeline, two colour groups, a vertex and an
  // index buffer.
  void (*record)(CommandEncoder& e, const TextureView& view, const RenderPipeline& strip,
                 const RenderPipeline& list, const BindGroup& white, const BindGroup& red,
                 const Buffer& vertices, const Buffer& indices);
};

void PrintTo(const BindingCase& c, std::ostream* os) { *os << c.name; }

// The attachment uses the default clear value, as the binding cases only count state changes.
RenderPassEncoder open_pass(CommandEncoder& e, const TextureView& view) {
  return e.begin_render_pass({.color_attachments = {RenderPassColorAttachment{.view = view}}});
}

const BindingCase kBindingCases[] = {
    {"PipelineSetThrice", 1,
     [](CommandEncoder& e, const TextureView& v, const RenderPipeline& strip, const RenderPipeline&,
        const BindGroup&, const BindGroup&, const Buffer&, const Buffer&) {
       RenderPassEncoder pass = open_pass(e, v);
       for (int i = 0; i < 3; ++i) pass.set_pipeline(strip);
       pass.end();
     }},
    {"PipelineSwitchedAndBack", 3,
     [](CommandEncoder& e, const TextureView& v, const RenderPipeline& strip,
        const RenderPipeline& list, const BindGroup&, const BindGroup&, const Buffer&,
        const Buffer&) {
       RenderPassEncoder pass = open_pass(e, v);
       pass.set_pipeline(strip);
       pass.set_pipeline(list);
       pass.set_pipeline(strip);
       pass.end();
     }},
    {"PipelineInTwoPasses", 2,
     [](CommandEncoder& e, const TextureView& v, const RenderPipeline& strip, const RenderPipeline&,
        const BindGroup&, const BindGroup&, const Buffer&, const Buffer&) {
       for (int i = 0; i < 2; ++i) {
         RenderPassEncoder pass = open_pass(e, v);
         pass.set_pipeline(strip);
         pass.end();
       }
     }},
    {"SameGroupBeforeEachDraw", 3,
     [](CommandEncoder& e, const TextureView& v, const RenderPipeline& strip, const RenderPipeline&,
        const BindGroup& white, const BindGroup&, const Buffer& vertices, const Buffer&) {
       RenderPassEncoder pass = open_pass(e, v);
       pass.set_pipeline(strip);
       pass.set_vertex_buffer(0, vertices);
       for (int i = 0; i < 3; ++i) {
         pass.set_bind_group(0, white);
         pass.set_bind_group(0, white);
         pass.draw(4);
       }
       pass.end();
     }},
    {"GroupsTakingTurns", 5,
     [](CommandEncoder& e, const TextureView& v, const RenderPipeline& strip, const RenderPipeline&,
        const BindGroup& white, const BindGroup& red, const Buffer& vertices, const Buffer&) {
       RenderPassEncoder pass = open_pass(e, v);
       pass.set_pipeline(strip);
       pass.set_vertex_buffer(0, vertices);
       for (const BindGroup* g : {&white, &red, &white}) {
         pass.set_bind_group(0, *g);
         pass.draw(4);
       }
       pass.end();
     }},
    {"VertexBufferWithOtherSizeThenOffset", 2,
     [](CommandEncoder& e, const TextureView& v, const RenderPipeline&, const RenderPipeline&,
        const BindGroup&, const BindGroup&, const Buffer& vertices, const Buffer&) {
       RenderPassEncoder pass = open_pass(e, v);
       pass.set_vertex_buffer(0, vertices);
       pass.set_vertex_buffer(0, vertices, 0, 48);
       pass.set_vertex_buffer(0, vertices, 16);
       pass.end();
     }},
    {"IndexBufferWithOtherOffsetThenFormat", 3,
     [](CommandEncoder& e, const TextureView& v, const RenderPipeline&, const RenderPipeline&,
        const BindGroup&, const BindGroup&, const Buffer&, const Buffer& indices) {
       RenderPassEncoder pass = open_pass(e, v);
       pass.set_index_buffer(indices, IndexFormat::Uint16);
       pass.set_index_buffer(indices, IndexFormat::Uint16, 0, 4);
       pass.set_index_buffer(indices, IndexFormat::Uint16, 4);
       pass.set_index_buffer(indices, IndexFormat::Uint32, 4);
       pass.end();
     }},
};

class BindingTest : public RenderTest, public ::testing::WithParamInterface<BindingCase> {};

// Each case records into a fresh encoder. Only the difference from the count taken before
// recording is compared.
TEST_P(BindingTest, SettingWhatThePassHoldsBindsNothingAgain) {
  const BindingCase& c = GetParam();
  // 16 floats, so this buffer is the 64 bytes the vertex-buffer case compares its size 48 against.
  Buffer vertices = buffer_of(
      std::vector<float>{-1, -1, 0, 1, 1, -1, 0, 1, -1, 1, 0, 1, 1, 1, 0, 1}, BufferUsage::Vertex);
  // Six indices, 12 bytes, so a binding at offset 4 still leaves 8 bytes of indices.
  Buffer indices = buffer_of(std::vector<std::uint16_t>{0, 1, 2, 3, 0, 0}, BufferUsage::Index);
  Texture t = target();
  const RenderPipeline strip = pipeline(
      {{.format = TextureFormat::Rgba8Unorm}},
      {.topology = PrimitiveTopology::TriangleStrip, .strip_index_format = IndexFormat::Uint16});
  const RenderPipeline list = pipeline({{.format = TextureFormat::Rgba8Unorm}});
  const BindGroup white = colour({1, 1, 1, 1});
  const BindGroup red = colour({1, 0, 0, 1});
  // Taken after every buffer, pipeline and group is created, so only bindings made while recording
  // and submitting the case fall in the difference.
  const std::uint64_t before = device_.statistics().state_bindings;
  CommandEncoder e = device_.create_command_encoder();
  c.record(e, t.create_view(), strip, list, white, red, vertices, indices);
  submit(e);
  EXPECT_EQ(device_.statistics().state_bindings - before, c.bindings);
}

INSTANTIATE_TEST_SUITE_P(Bindings, BindingTest, ::testing::ValuesIn(kBindingCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A vertex buffer set again with another size keeps its device binding, but draws are checked
// against the new size.
TEST_F(RenderTest, AVertexBufferSetAgainIsCheckedAgainstItsNewSize) {
  // Three vertices at the 16-byte stride need 48 bytes, which is the whole buffer.
  Buffer vertices = buffer_of(kLowerLeft, BufferUsage::Vertex);  // three vertices, 48 bytes
  Texture t = target();
  RenderPipeline p = pipeline({{.format = TextureFormat::Rgba8Unorm}});
  BindGroup white = colour({1, 1, 1, 1});
  CommandEncoder e = device_.create_command_encoder();
  RenderPassEncoder pass = open_pass(e, t.create_view());
  pass.set_pipeline(p);
  pass.set_bind_group(0, white);
  // The last setting wins. Re-setting with the full size must let a three-vertex draw pass even
  // though the device binding is kept from the 32-byte setting.
  pass.set_vertex_buffer(0, vertices, 0, 32);
  pass.set_vertex_buffer(0, vertices);
  EXPECT_FALSE(caught([&] { pass.draw(3); }));
  pass.end();
  submit(e);
  auto pixels = as_rgba8(read_texture(t));
  // (8,40) lies in the lower-left triangle, and (40,8) keeps the default clear.
  EXPECT_EQ(pixels[40 * kSize + 8], (Rgba8{255, 255, 255, 255}));
  EXPECT_EQ(pixels[8 * kSize + 40], (Rgba8{0, 0, 0, 0}));

  // Reverses the order: the full buffer first, then 32 bytes. Now the draw needs 48 bytes against
  // 32 and must be refused.
  CommandEncoder shrunk = device_.create_command_encoder();
  RenderPassEncoder again = open_pass(shrunk, t.create_view());
  again.set_pipeline(p);
  again.set_bind_group(0, white);
  again.set_vertex_buffer(0, vertices);
  again.set_vertex_buffer(0, vertices, 0, 32);
  auto err = caught([&] { again.draw(3); });
  ASSERT_TRUE(err);
  // 48 is 3 vertices × 16 bytes of stride, and 32 is the size given last.
  EXPECT_THAT(err->message, ::testing::HasSubstr("need 48 bytes of vertex buffer 0, which has 32"));
  again.end();
}

}  // namespace
}  // namespace qm_gpu::testing

namespace qm_gpu::testing {
namespace {

// llvmpipe cannot filter depth32float linearly: a linear comparison sampler falls back to
// nearest (no validation-layer error), says so once, and still compares correctly.
TEST_F(GpuTest, LinearComparisonSamplerFallsBackToNearestOnce) {
  // The warning comes once per device, so the case needs a device no other case has used.
  recreate(OwnDevice{});
  // Collects log output so the test can count the warning.
  std::ostringstream log;
  // Installs a warn-level logger writing into `log` without colour codes, so the plain text search
  // below finds the message.
  qm::log::install({.filter = *qm::log::Filter::parse("warn"), .colour = false, .out = &log});
  const SamplerDescriptor linear_compare{.mag_filter = FilterMode::Linear,
                                         .min_filter = FilterMode::Linear,
                                         .compare = CompareFunction::LessEqual};
  Sampler sampler = device_.create_sampler(linear_compare);
  // A second sampler with the same settings must not repeat the warning.
  device_.create_sampler(linear_compare);
  // The environment's logger is restored before any assertion, so an early return from ASSERT_NE
  // doesn't leave the logger writing into `log` after it is destroyed.
  qm::log::install(qm::log::options_from_environment());
  const std::string text = log.str();
  const auto first = text.find("comparison samplers use nearest filtering");
  ASSERT_NE(first, std::string::npos) << text;
  // Searching again from just after the first match finds a second warning if there is one.
  EXPECT_EQ(text.find("comparison samplers use nearest filtering", first + 1), std::string::npos);
  // The warning must carry the qm_gpu::core target in the log line.
  EXPECT_NE(text.find("qm_gpu::core"), std::string::npos);

  // Cleared to 0.5 by the first pass below. Every texel stores the same depth, so linear and
  // nearest filtering give the same comparison.
  Texture depth = device_.create_texture(
      {.size = {4, 4, 1},
       .format = TextureFormat::Depth32Float,
       .usage = TextureUsage::RenderAttachment | TextureUsage::TextureBinding});
  // An R8Unorm 4×4 target gives one byte per pixel, 16 in all, which is what the loop at the end
  // reads.
  Texture out =
      device_.create_texture({.size = {4, 4, 1},
                              .format = TextureFormat::R8Unorm,
                              .usage = TextureUsage::RenderAttachment | TextureUsage::CopySrc});
  BindGroupLayout bgl = device_.create_bind_group_layout(
      {.entries = {{.binding = 0,
                    .visibility = ShaderStage::Fragment,
                    .type = TextureBindingLayout{.sample_type = TextureSampleType::Depth}},
                   {.binding = 1,
                    .visibility = ShaderStage::Fragment,
                    .type = SamplerBindingLayout{.type = SamplerBindingType::Comparison}}}});
  BindGroup bg = device_.create_bind_group(
      {.layout = bgl, .entries = {{0, depth.create_view()}, {1, sampler}}});
  auto vs = glsl_module(device_, R"(#version 450
    void main() {
      vec2 p = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
      gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
    })",
                        Stage::Vertex);
  // The left half compares 0.4 against the stored 0.5, the right half 0.6.
  auto fs = glsl_module(device_, R"(#version 450
    layout(set = 0, binding = 0) uniform texture2D depth_tex;
    layout(set = 0, binding = 1) uniform samplerShadow samp;
    layout(location = 0) out vec4 colour;
    void main() {
      float ref = gl_FragCoord.x < 2.0 ? 0.4 : 0.6;
      colour = vec4(texture(sampler2DShadow(depth_tex, samp), vec3(gl_FragCoord.xy / 4.0, ref)));
    })",
                        Stage::Fragment);
  // No vertex buffer is bound. The full-frame triangle comes from gl_VertexIndex as in the earlier
  // tests.
  RenderPipeline p = device_.create_render_pipeline(
      {.layout = device_.create_pipeline_layout({.bind_group_layouts = {bgl}}),
       .vertex = {.module = vs},
       .fragment = FragmentState{.module = fs, .targets = {{.format = TextureFormat::R8Unorm}}}});
  CommandEncoder e = device_.create_command_encoder();
  // This pass has only the depth attachment, so its one effect is the 0.5 clear the comparisons
  // read.
  e.begin_render_pass(
       {.depth_stencil_attachment = RenderPassDepthStencilAttachment{.view = depth.create_view(),
                                                                     .depth_clear_value = 0.5f}})
      .end();
  RenderPassEncoder pass = e.begin_render_pass(
      {.color_attachments = {RenderPassColorAttachment{.view = out.create_view()}}});
  pass.set_pipeline(p);
  pass.set_bind_group(0, bg);
  pass.draw(3);
  pass.end();
  submit(e);
  auto pixels = read_texture(out);
  // Column i % 4 below 2 uses reference 0.4, and 0.4 ≤ 0.5 passes LessEqual, giving 255. Columns 2
  // and 3 use 0.6, which fails, giving 0.
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(std::to_integer<int>(pixels[i]), i % 4 < 2 ? 255 : 0) << "pixel " << i;
  }
}

}  // namespace
}  // namespace qm_gpu::testing

namespace qm_gpu::testing {
namespace {

// A coplanar second draw passes a Greater depth test only when its depth bias lifts it.
TEST_F(GpuTest, DepthBiasLiftsACoplanarDraw) {
  // Every vertex sits at depth 0.5, so both draws are coplanar and cover all of the 8×8 target.
  auto vs = glsl_module(device_, R"(#version 450
    void main() {
      vec2 p = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
      gl_Position = vec4(p * 2.0 - 1.0, 0.5, 1.0);
    })",
                        Stage::Vertex);
  auto fs = glsl_module(device_, R"(#version 450
    layout(set = 0, binding = 0) uniform Colour { vec4 value; } colour;
    layout(location = 0) out vec4 out_colour;
    void main() { out_colour = colour.value; })",
                        Stage::Fragment);
  BindGroupLayout bgl = device_.create_bind_group_layout(
      {.entries = {
           {.binding = 0, .visibility = ShaderStage::Fragment, .type = BufferBindingLayout{}}}});
  // Each call makes its own uniform buffer with the given colour, bound at binding 0 of bgl.
  auto colour = [&](std::vector<float> rgba) {
    return device_.create_bind_group(
        {.layout = bgl, .entries = {{0, BufferBinding{buffer_of(rgba, BufferUsage::Uniform)}}}});
  };
  // Both pipelines write depth. They differ only in the compare function and the constant bias.
  auto pipeline = [&](CompareFunction compare, std::int32_t bias) {
    return device_.create_render_pipeline(
        {.layout = device_.create_pipeline_layout({.bind_group_layouts = {bgl}}),
         .vertex = {.module = vs},
         .depth_stencil = DepthStencilState{.format = TextureFormat::Depth32Float,
                                            .depth_write_enabled = true,
                                            .depth_compare = compare,
                                            .bias = {.constant = bias}},
         .fragment =
             FragmentState{.module = fs, .targets = {{.format = TextureFormat::Rgba8Unorm}}}});
  };
  // Always passes regardless of the depth texture's cleared contents, so the red draw writes 0.5
  // everywhere first.
  RenderPipeline base = pipeline(CompareFunction::Always, 0);
  // Each bias gets a fresh colour and depth texture, so the two runs don't affect each other.
  for (std::int32_t bias : {0, 8}) {
    Texture target =
        device_.create_texture({.size = {8, 8, 1},
                                .format = TextureFormat::Rgba8Unorm,
                                .usage = TextureUsage::RenderAttachment | TextureUsage::CopySrc});
    Texture depth = device_.create_texture({.size = {8, 8, 1},
                                            .format = TextureFormat::Depth32Float,
                                            .usage = TextureUsage::RenderAttachment});
    RenderPipeline lifted = pipeline(CompareFunction::Greater, bias);
    BindGroup red = colour({1, 0, 0, 1});
    BindGroup green = colour({0, 1, 0, 1});
    CommandEncoder e = device_.create_command_encoder();
    RenderPassEncoder pass = e.begin_render_pass(
        {.color_attachments = {RenderPassColorAttachment{.view = target.create_view()}},
         .depth_stencil_attachment =
             RenderPassDepthStencilAttachment{.view = depth.create_view()}});
    pass.set_pipeline(base);
    pass.set_bind_group(0, red);
    // After this draw, every depth texel holds 0.5 and every colour texel is red.
    pass.draw(3);
    pass.set_pipeline(lifted);
    pass.set_bind_group(0, green);
    // With bias 0, 0.5 > 0.5 fails and red stays. With bias 8, the fragment depth rises above 0.5,
    // the Greater test passes, and green replaces red.
    pass.draw(3);
    pass.end();
    submit(e);
    // The expected colour follows from the bias alone, and every pixel must match it.
    const Rgba8 want = bias > 0 ? Rgba8{0, 255, 0, 255} : Rgba8{255, 0, 0, 255};
    EXPECT_THAT(as_rgba8(read_texture(target)), ::testing::Each(want)) << "bias " << bias;
  }
}

}  // namespace
}  // namespace qm_gpu::testing
