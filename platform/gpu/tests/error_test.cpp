// The layer's own checks: every bad range or usage is a readable validation error, and
// nothing reaches the driver (the validation layer stays silent).

#include <functional>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/gpu/tests/gpu_fixture.hpp"

namespace qm_gpu::testing {
namespace {

using ::testing::HasSubstr;

// Runs bad calls on fresh objects and expects the fixture's caught helper to yield a validation
// error whose message contains the expected text. Besides the table of single bad calls, three
// further tables follow. One covers resources destroyed before use, which record without complaint
// and fail at submit. One covers bind groups checked against dynamic offsets and the pipeline's
// layout, and one covers state changes inside a pass, which are checked again at the next draw.
// Each row supplies a name, used by PrintTo and the gtest name generator, and an expected message,
// which is empty where the calls must succeed.
constexpr const char* kVertex = R"(#version 450
  layout(location = 0) in vec4 position;
  void main() { gl_Position = position; })";
// Fragment shader for plain_pipeline and the ChangeTest pipelines: one vec4 output at location 0,
// matching their single rgba8unorm target.
constexpr const char* kFragment = R"(#version 450
  layout(location = 0) out vec4 colour;
  void main() { colour = vec4(1.0); })";

// Resources the ErrorCase bodies act on, rebuilt by ErrorTest::objects for each case.
struct Objects {
  Buffer small;             // 64 bytes, every usage but mapping
  Buffer big;               // 4096 bytes, copy-dst only
  Texture texture;          // 8x8 rgba8unorm
  RenderPipeline pipeline;  // one vertex buffer of 16-byte vertices
  // One buffer binding at 0, visible to the fragment stage. The default BufferBindingLayout makes
  // it a uniform binding, as the BindGroupWrongUsage message shows.
  BindGroupLayout uniform_layout;
};

// One bad call. body gets the fixture, device, queue and objects; message is a substring the
// caught error must contain.
struct ErrorCase {
  const char* name;
  std::function<void(GpuTest&, Device&, Queue&, Objects&)> body;
  const char* message;
};

// Lets gtest print a case by its name instead of by the bytes of its std::function.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

// Runs `draw` inside a render pass on the 8x8 texture with the pipeline set.
void in_pass(Device& d, Objects& o, const std::function<void(RenderPassEncoder&)>& draw) {
  // The encoder is never finished or submitted: the errors these cases expect arise while
  // recording.
  CommandEncoder e = d.create_command_encoder();
  RenderPassEncoder pass = e.begin_render_pass(
      {.color_attachments = {RenderPassColorAttachment{.view = o.texture.create_view()}}});
  pass.set_pipeline(o.pipeline);
  draw(pass);
  pass.end();
}

// Zero-filled; only the length matters to the write cases.
std::vector<std::byte> bytes(std::size_t n) { return std::vector<std::byte>(n); }

// A pipeline drawing one vertex buffer of 16-byte vertices into rgba8unorm, with `layouts`.
RenderPipeline plain_pipeline(Device& d, std::vector<BindGroupLayout> layouts) {
  return d.create_render_pipeline(
      {.layout = d.create_pipeline_layout({.bind_group_layouts = std::move(layouts)}),
       .vertex = {.module = glsl_module(d, kVertex, Stage::Vertex),
                  .buffers = {{.array_stride = 16,
                               .attributes = {{.format = VertexFormat::Float32x4}}}}},
       .fragment = FragmentState{.module = glsl_module(d, kFragment, Stage::Fragment),
                                 .targets = {{.format = TextureFormat::Rgba8Unorm}}}});
}

// The numbers in each message trace back to the objects: small is 64 bytes, big is 4096, the
// texture is 8x8 with 4-byte texels, and vertices are 16 bytes.
const ErrorCase kCases[] = {
    {"CopyPastBufferEnd",
     [](GpuTest&, Device& d, Queue&, Objects& o) {
       // The source range is offset 8 plus 64 bytes, 8..72, past small's 64 bytes; big is a large
       // enough destination.
       d.create_command_encoder().copy_buffer_to_buffer(o.small, 8, o.big, 0, 64);
     },
     "copy_buffer_to_buffer: encoder: bytes 8..72 lie outside the 64 bytes of buffer \"small\""},
    {"CopyRowsNotAligned",
     [](GpuTest&, Device& d, Queue&, Objects& o) {
       // Rows of a texture-to-buffer copy must be 256-byte multiples, and 100 is not.
       d.create_command_encoder().copy_texture_to_buffer(
           {.texture = o.texture}, {.buffer = o.big, .layout = {.bytes_per_row = 100}}, {8, 8, 1});
     },
     "bytes_per_row 100 is not a multiple of 256"},
    {"CopyIntoTooSmallBuffer",
     [](GpuTest&, Device& d, Queue&, Objects& o) {
       // 8 rows of 256 bytes, the last needing only 8 texels x 4 bytes: 7 x 256 + 32 = 1824 bytes,
       // far beyond small's 64.
       d.create_command_encoder().copy_texture_to_buffer(
           {.texture = o.texture}, {.buffer = o.small, .layout = {.bytes_per_row = 256}},
           {8, 8, 1});
     },
     "the copy needs bytes 0..1824, beyond the 64 bytes available"},
    {"CopyOutsideTexture",
     [](GpuTest&, Device& d, Queue&, Objects& o) {
       // Origin 4 plus extent 8 reaches 12 on both axes of the 8x8 texture.
       d.create_command_encoder().copy_buffer_to_texture(
           {.buffer = o.small, .layout = {.bytes_per_row = 256}},
           {.texture = o.texture, .origin = {4, 4, 0}}, {8, 8, 1});
     },
     "region (4, 4, 0) + 8x8x1 lies outside mip level 0 of texture \"texture\" (8x8x1)"},
    {"WriteBufferPastEnd",
     [](GpuTest&, Device&, Queue& q, Objects& o) { q.write_buffer(o.small, 60, bytes(8)); },
     "write_buffer: bytes 60..68 lie outside buffer \"small\" of 64 bytes"},
    {"WriteStagedPastEnd",
     [](GpuTest&, Device&, Queue& q, Objects& o) {
       // The staged block holds 8 bytes, but offset 60 + 8 = 68 passes small's end. The wording
       // matches write_buffer's.
       q.write_staged(q.stage_write(8), o.small, 60, 8);
     },
     "write_staged: bytes 60..68 lie outside buffer \"small\" of 64 bytes"},
    {"WriteStagedMoreThanStaged",
     [](GpuTest&, Device&, Queue& q, Objects& o) {
       // Takes 12 bytes from a staged block of 8, although the destination range 0..12 would fit.
       q.write_staged(q.stage_write(8), o.small, 0, 12);
     },
     "write_staged: 12 bytes of a staged write of 8"},
    {"WriteTextureShortData",
     [](GpuTest&, Device&, Queue& q, Objects& o) {
       // Queue texture writes accept 32 bytes per row, one 8-texel row with no 256-byte padding. 8
       // rows need 7 x 32 + 32 = 256 bytes, but only 100 are given.
       q.write_texture({.texture = o.texture}, bytes(100), {.bytes_per_row = 32}, {8, 8, 1});
     },
     "the copy needs bytes 0..256, beyond the 100 bytes available"},
    {"BindGroupRangePastEnd",
     [](GpuTest&, Device& d, Queue&, Objects& o) {
       // Offset 32 plus size 64 gives 32..96 in a 64-byte buffer. The message leads with the call
       // and the group's label.
       d.create_bind_group({.label = "bg",
                            .layout = o.uniform_layout,
                            .entries = {{0, BufferBinding{o.small, 32, 64}}}});
     },
     "create_bind_group: bind group \"bg\": binding 0: bytes 32..96 lie outside the 64 bytes of "
     "buffer \"small\""},
    {"BindGroupWrongUsage",
     [](GpuTest&, Device& d, Queue&, Objects& o) {
       // big has only CopyDst, so it cannot back the uniform binding.
       d.create_bind_group({.layout = o.uniform_layout, .entries = {{0, BufferBinding{o.big}}}});
     },
     "binding 0: buffer \"big\" lacks the uniform usage"},
    {"BindGroupMissingEntry",
     [](GpuTest&, Device& d, Queue&, Objects& o) {
       // A layout with one binding needs exactly one entry, and none is given.
       d.create_bind_group({.layout = o.uniform_layout});
     },
     "0 entries for a layout of 1"},
    {"BindGroupSamplerKind",
     [](GpuTest&, Device& d, Queue&, Objects&) {
       BindGroupLayout l = d.create_bind_group_layout(
           {.entries = {{.binding = 0,
                         .visibility = ShaderStage::Fragment,
                         .type = SamplerBindingLayout{SamplerBindingType::Comparison}}}});
       // A sampler with default settings does not satisfy a Comparison sampler binding.
       d.create_bind_group({.layout = l, .entries = {{0, d.create_sampler()}}});
     },
     "binding 0: the layout wants a comparison sampler"},
    {"UnsupportedSampleCount",
     [](GpuTest&, Device& d, Queue&, Objects&) {
       // The device supports 1 and 4 samples for rgba8unorm, so 2 is refused.
       d.create_texture({.size = {8, 8, 1},
                         .sample_count = 2,
                         .format = TextureFormat::Rgba8Unorm,
                         .usage = TextureUsage::RenderAttachment});
     },
     "sample count 2 is not supported for rgba8unorm"},
    {"ViewFormatNotDeclared",
     [](GpuTest&, Device&, Queue&, Objects& o) {
       // The texture was created without listing any view formats, so even the sRGB variant of its
       // own format is refused.
       o.texture.create_view({.format = TextureFormat::Rgba8UnormSrgb});
     },
     "format rgba8unorm-srgb is not among the texture's view formats"},
    {"DrawPastVertexBuffer",
     [](GpuTest&, Device& d, Queue&, Objects& o) {
       in_pass(d, o, [&](RenderPassEncoder& p) {
         p.set_vertex_buffer(0, o.small);
         // 5 vertices of 16 bytes need 80 bytes, and small supplies 64.
         p.draw(5);
       });
     },
     "draw: encoder: vertices 0..5 need 80 bytes of vertex buffer 0, which has 64"},
    {"DrawInstancesUnset",
     [](GpuTest&, Device& d, Queue&, Objects& o) {
       // The pipeline reads slot 0, and nothing was bound there before the draw.
       in_pass(d, o, [&](RenderPassEncoder& p) { p.draw(3); });
     },
     "vertex buffer 0 is not set"},
    {"DrawIndexedPastIndexBuffer",
     [](GpuTest&, Device& d, Queue&, Objects& o) {
       in_pass(d, o, [&](RenderPassEncoder& p) {
         p.set_vertex_buffer(0, o.small);
         p.set_index_buffer(o.small, IndexFormat::Uint32);
         // Uint32 indices are 4 bytes each. First index 14 with count 3 needs indices 14..17,
         // bytes 56..68 of 64.
         p.draw_indexed(3, 1, 14);
       });
     },
     "indices 14..17 lie outside the 64 bytes of the index buffer"},
    {"IndirectPastEnd",
     [](GpuTest&, Device& d, Queue&, Objects& o) {
       in_pass(d, o, [&](RenderPassEncoder& p) {
         p.set_vertex_buffer(0, o.small);
         // Two draw records from offset 40 span 40..72, which puts each record at 16 bytes.
         p.multi_draw_indirect(o.small, 40, 2);
       });
     },
     "multi_draw_indirect: encoder: bytes 40..72 lie outside the 64 bytes of buffer \"small\""},
    {"ScissorOutside",
     [](GpuTest&, Device& d, Queue&, Objects& o) {
       // x = 4 plus width 8 reaches 12, beyond the 8-pixel attachment.
       in_pass(d, o, [&](RenderPassEncoder& p) { p.set_scissor_rect(4, 0, 8, 8); });
     },
     "scissor (4, 0) 8x8 is not inside the 8x8 attachments"},
    {"PipelineWithEightSamples",
     [](GpuTest&, Device& d, Queue&, Objects&) {
       // Pipelines accept only 1 or 4 samples, so 8 is refused.
       d.create_render_pipeline({.layout = d.create_pipeline_layout({}),
                                 .vertex = {.module = glsl_module(d, kVertex, Stage::Vertex)},
                                 .multisample = {.count = 8}});
     },
     "sample count 8 is not 1 or 4"},
    {"BindingArrayWithoutTheFeature",
     [](GpuTest&, Device& d, Queue&, Objects&) {
       // count = 4 makes the binding an array. That needs binding-arrays, a feature llvmpipe
       // lacks.
       d.create_bind_group_layout({.entries = {{.binding = 0,
                                                .visibility = ShaderStage::Fragment,
                                                .type = TextureBindingLayout{},
                                                .count = 4}}});
     },
     "binding 0 is an array, which needs the binding-arrays feature"},
    {"InvalidWgsl",
     [](GpuTest&, Device& d, Queue&, Objects&) {
       // WGSL source is validated too: a compute entry point with no @workgroup_size is rejected.
       d.create_shader_module({.source = WgslSource{"@compute fn main() {}"}});
     },
     "compute entry points need @workgroup_size"},
    {"DispatchTooLarge",
     [](GpuTest&, Device& d, Queue&, Objects&) {
       CommandEncoder e = d.create_command_encoder();
       ComputePassEncoder pass = e.begin_compute_pass();
       // 70000 exceeds the limit of 65535 workgroups per dimension.
       pass.dispatch_workgroups(70000);
       pass.end();
     },
     "70000x1x1 workgroups exceed 65535 per dimension"},
};

class ErrorTest : public GpuTest, public ::testing::WithParamInterface<ErrorCase> {
 protected:
  // Builds fresh objects for each case. small has every buffer usage but mapping, so it can serve
  // as a vertex, index, uniform, indirect or copy-source buffer; the errors then come from ranges
  // rather than usage.
  Objects objects() {
    Objects o;
    const BufferUsages all = BufferUsage::CopySrc | BufferUsage::CopyDst | BufferUsage::Vertex |
                             BufferUsage::Index | BufferUsage::Uniform | BufferUsage::Storage |
                             BufferUsage::Indirect;
    o.small = device_.create_buffer({.label = "small", .size = 64, .usage = all});
    o.big = device_.create_buffer({.label = "big", .size = 4096, .usage = BufferUsage::CopyDst});
    o.texture = device_.create_texture(
        {.label = "texture",
         .size = {8, 8, 1},
         .format = TextureFormat::Rgba8Unorm,
         .usage = TextureUsage::CopySrc | TextureUsage::CopyDst | TextureUsage::RenderAttachment});
    o.uniform_layout = device_.create_bind_group_layout(
        {.entries = {
             {.binding = 0, .visibility = ShaderStage::Fragment, .type = BufferBindingLayout{}}}});
    // No bind group layouts, so draws inside in_pass need only vertex buffer 0.
    o.pipeline = plain_pipeline(device_, {});
    return o;
  }
};

TEST_P(ErrorTest, ScopeCatchesAReadableError) {
  const ErrorCase& c = GetParam();
  Objects o = objects();
  // body runs with this fixture, device, queue and the fresh objects. caught yields the error
  // raised inside the lambda, or nothing.
  auto error = caught([&] { c.body(*this, device_, queue_, o); });
  ASSERT_TRUE(error) << "no error for " << c.name;
  EXPECT_EQ(error->kind, ErrorKind::Validation);
  // A substring match, so messages may carry a prefix such as the call name.
  EXPECT_THAT(error->message, HasSubstr(c.message));
}

INSTANTIATE_TEST_SUITE_P(Cases, ErrorTest, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(GpuTest, AnEncoderWithAnErrorCannotBeSubmitted) {
  Buffer a =
      device_.create_buffer({.size = 16, .usage = BufferUsage::CopySrc | BufferUsage::CopyDst});
  Buffer b =
      device_.create_buffer({.size = 16, .usage = BufferUsage::CopySrc | BufferUsage::CopyDst});
  CommandEncoder e = device_.create_command_encoder({.label = "frame"});
  // Copying 16 bytes into b at offset 8 needs bytes 8..24 of its 16, so this error marks the
  // encoder invalid.
  auto first = caught([&] { e.copy_buffer_to_buffer(a, 0, b, 8, 16); });
  ASSERT_TRUE(first);
  e.clear_buffer(b);  // still recorded without complaint
  // finish still returns a command buffer. The earlier error surfaces again at submit, naming the
  // encoder's label.
  CommandBuffer cb = e.finish();
  auto second = caught([&] { queue_.submit(cb); });
  ASSERT_TRUE(second);
  EXPECT_EQ(second->message, "submit: command buffer \"frame\" is invalid");
}

// A group set again in the same pass is not checked again; its buffer, destroyed in between,
// still stops the submission.
TEST_F(GpuTest, AGroupSetAgainAfterItsBufferIsDestroyedFailsTheSubmission) {
  BindGroupLayout l = device_.create_bind_group_layout(
      {.entries = {{.binding = 0,
                    .visibility = ShaderStage::Compute,
                    .type = BufferBindingLayout{.type = BufferBindingType::Storage}}}});
  Buffer b = device_.create_buffer({.label = "held", .size = 64, .usage = BufferUsage::Storage});
  BindGroup g = device_.create_bind_group({.layout = l, .entries = {{0, BufferBinding{b}}}});
  CommandEncoder e = device_.create_command_encoder({.label = "frame"});
  ComputePassEncoder pass = e.begin_compute_pass();
  EXPECT_FALSE(caught([&] { pass.set_bind_group(0, g); }));
  b.destroy();
  EXPECT_FALSE(caught([&] { pass.set_bind_group(0, g); }));
  pass.end();
  CommandBuffer cb = e.finish();
  // Submit finds the destroyed buffer through the group and names it by its label.
  auto err = caught([&] { queue_.submit(cb); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message,
            "submit: command buffer \"frame\" uses buffer \"held\", which is destroyed");
}

// A resource destroyed before a command uses it: the command records without complaint, as
// WebGPU allows, and the submission refuses the command buffer, naming the resource.
struct Destroyed {
  Buffer vertices;  // every buffer usage a command here needs
  Buffer uniform;   // held by `buffer_group`
  Buffer indices;
  Texture sampled;  // viewed by `texture_group`
  Texture target;
  RenderPipeline pipeline;  // one vertex buffer of 16-byte vertices
  BindGroup buffer_group;
  BindGroup texture_group;
};

// destroy runs before the encoder exists and record runs after; message is the exact submit error.
struct DestroyedCase {
  const char* name;
  std::function<void(Destroyed&)> destroy;
  std::function<void(CommandEncoder&, Destroyed&)> record;
  const char* message;
};

void PrintTo(const DestroyedCase& c, std::ostream* os) { *os << c.name; }

// Opens a render pass on target, sets the pipeline and group 0 that the pipeline's layout
// requires, then runs draw.
void drawing(CommandEncoder& e, Destroyed& o, const std::function<void(RenderPassEncoder&)>& draw) {
  RenderPassEncoder pass = e.begin_render_pass(
      {.color_attachments = {RenderPassColorAttachment{.view = o.target.create_view()}}});
  pass.set_pipeline(o.pipeline);
  pass.set_bind_group(0, o.buffer_group);
  draw(pass);
  pass.end();
}

const DestroyedCase kDestroyedCases[] = {
    {"VertexBuffer", [](Destroyed& o) { o.vertices.destroy(); },
     [](CommandEncoder& e, Destroyed& o) {
       drawing(e, o, [&](RenderPassEncoder& p) {
         p.set_vertex_buffer(0, o.vertices);
         // 4 vertices of 16 bytes fill the 64 bytes exactly, so only the destruction is wrong.
         p.draw(4);
       });
     },
     "submit: command buffer \"frame\" uses buffer \"vertices\", which is destroyed"},
    {"IndexBuffer", [](Destroyed& o) { o.indices.destroy(); },
     [](CommandEncoder& e, Destroyed& o) {
       drawing(e, o, [&](RenderPassEncoder& p) {
         p.set_vertex_buffer(0, o.vertices);
         p.set_index_buffer(o.indices, IndexFormat::Uint32);
         // 3 Uint32 indices take 12 of the 64 bytes.
         p.draw_indexed(3);
       });
     },
     "submit: command buffer \"frame\" uses buffer \"indices\", which is destroyed"},
    {"IndirectBuffer", [](Destroyed& o) { o.vertices.destroy(); },
     [](CommandEncoder& e, Destroyed& o) {
       drawing(e, o, [&](RenderPassEncoder& p) {
         p.set_vertex_buffer(0, o.vertices);
         // vertices is also the indirect buffer; it was made with Indirect usage for this.
         p.draw_indirect(o.vertices, 0);
       });
     },
     "submit: command buffer \"frame\" uses buffer \"vertices\", which is destroyed"},
    {"CopySource", [](Destroyed& o) { o.vertices.destroy(); },
     [](CommandEncoder& e, Destroyed& o) {
       // uniform has CopyDst, so only the destroyed source is wrong.
       e.copy_buffer_to_buffer(o.vertices, 0, o.uniform, 0, 16);
     },
     "submit: command buffer \"frame\" uses buffer \"vertices\", which is destroyed"},
    {"BufferOfARenderGroup", [](Destroyed& o) { o.uniform.destroy(); },
     [](CommandEncoder& e, Destroyed& o) {
       // The destroyed buffer is reached only through group 0, which drawing sets.
       drawing(e, o, [&](RenderPassEncoder& p) {
         p.set_vertex_buffer(0, o.vertices);
         p.draw(4);
       });
     },
     "submit: command buffer \"frame\" uses buffer \"uniform\", which is destroyed"},
    {"BufferOfAComputeGroup", [](Destroyed& o) { o.uniform.destroy(); },
     [](CommandEncoder& e, Destroyed& o) {
       ComputePassEncoder pass = e.begin_compute_pass();
       // Slot 1 in a compute pass with no pipeline set; the group still counts as used by the
       // command buffer.
       pass.set_bind_group(1, o.buffer_group);
       pass.end();
     },
     "submit: command buffer \"frame\" uses buffer \"uniform\", which is destroyed"},
    {"TextureOfAGroup", [](Destroyed& o) { o.sampled.destroy(); },
     [](CommandEncoder& e, Destroyed& o) {
       ComputePassEncoder pass = e.begin_compute_pass();
       // The destroyed texture is reached only through the view held by texture_group.
       pass.set_bind_group(0, o.texture_group);
       pass.end();
     },
     "submit: command buffer \"frame\" uses texture \"sampled\", which is destroyed"},
};

class DestroyedTest : public GpuTest, public ::testing::WithParamInterface<DestroyedCase> {
 protected:
  Destroyed objects() {
    Destroyed o;
    // One buffer serves the vertex, indirect and copy-source cases, hence these three usages.
    o.vertices = device_.create_buffer(
        {.label = "vertices",
         .size = 64,
         .usage = BufferUsage::Vertex | BufferUsage::Indirect | BufferUsage::CopySrc});
    o.uniform = device_.create_buffer(
        {.label = "uniform",
         .size = 64,
         .usage = BufferUsage::Uniform | BufferUsage::Index | BufferUsage::CopyDst});
    o.indices =
        device_.create_buffer({.label = "indices", .size = 64, .usage = BufferUsage::Index});
    o.sampled = device_.create_texture({.label = "sampled",
                                        .size = {4, 4, 1},
                                        .format = TextureFormat::Rgba8Unorm,
                                        .usage = TextureUsage::TextureBinding});
    o.target = device_.create_texture({.label = "target",
                                       .size = {8, 8, 1},
                                       .format = TextureFormat::Rgba8Unorm,
                                       .usage = TextureUsage::RenderAttachment});
    // All three stages, so the same groups can be set in both render and compute passes.
    const ShaderStages all = ShaderStage::Vertex | ShaderStage::Fragment | ShaderStage::Compute;
    const BindGroupLayout buffer_layout = device_.create_bind_group_layout(
        {.entries = {{.binding = 0, .visibility = all, .type = BufferBindingLayout{}}}});
    const BindGroupLayout texture_layout = device_.create_bind_group_layout(
        {.entries = {{.binding = 0, .visibility = all, .type = TextureBindingLayout{}}}});
    o.buffer_group = device_.create_bind_group(
        {.layout = buffer_layout, .entries = {{0, BufferBinding{o.uniform}}}});
    o.texture_group = device_.create_bind_group(
        {.layout = texture_layout, .entries = {{0, o.sampled.create_view()}}});
    // Group 0 of the pipeline is buffer_layout, which drawing fills with buffer_group.
    o.pipeline = plain_pipeline(device_, {buffer_layout});
    return o;
  }
};

TEST_P(DestroyedTest, RecordsButFailsTheSubmission) {
  const DestroyedCase& c = GetParam();
  Destroyed o = objects();
  // Destruction comes first; recording and finish must then raise nothing.
  c.destroy(o);
  CommandEncoder e = device_.create_command_encoder({.label = "frame"});
  // Default-constructed so that the lambda can assign the finished buffer to it.
  CommandBuffer cb;
  EXPECT_FALSE(caught([&] {
    c.record(e, o);
    cb = e.finish();
  }));
  auto err = caught([&] { queue_.submit(cb); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, c.message);
}

INSTANTIATE_TEST_SUITE_P(Cases, DestroyedTest, ::testing::ValuesIn(kDestroyedCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(GpuTest, DynamicOffsetsAreCheckedAgainstTheBuffer) {
  BindGroupLayout l = device_.create_bind_group_layout(
      {.entries = {{.binding = 0,
                    .visibility = ShaderStage::Compute,
                    .type = BufferBindingLayout{.type = BufferBindingType::Storage,
                                                .has_dynamic_offset = true}}}});
  Buffer b = device_.create_buffer({.size = 256, .usage = BufferUsage::Storage});
  // The binding covers 64 bytes. A dynamic offset moves that window inside the 256-byte buffer.
  BindGroup g = device_.create_bind_group({.layout = l, .entries = {{0, BufferBinding{b, 0, 64}}}});
  CommandEncoder e = device_.create_command_encoder();
  ComputePassEncoder pass = e.begin_compute_pass();
  // 192 + 64 = 256 ends exactly at the buffer's end.
  const std::uint32_t good[] = {192};
  // 208 + 64 = 272 passes the end by 16.
  const std::uint32_t bad[] = {208};
  EXPECT_FALSE(caught([&] { pass.set_bind_group(0, g, good); }));
  auto err = caught([&] { pass.set_bind_group(0, g, bad); });
  ASSERT_TRUE(err);
  EXPECT_THAT(err->message, HasSubstr("covers bytes 208..272, outside the buffer's 256"));
  pass.end();
}

// A group is checked against its dynamic offsets when set and against the pipeline's layout
// when drawn: a group of an equal layout made apart serves, one of another layout does not.
struct GroupCase {
  const char* name;
  // Own reuses the pipeline's layout object, and Equal makes an identical layout separately.
  // Texture has a texture binding instead, and Dynamic is the uniform layout with a dynamic
  // offset.
  enum class Layout { Own, Equal, Texture, Dynamic } layout;
  // Passed to set_bind_group; their count must match the layout's dynamic bindings.
  std::vector<std::uint32_t> offsets;
  const char* message;  // empty when the draw is accepted
};

void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.name; }

const GroupCase kGroupCases[] = {
    {"TheGroupOfThePipelinesLayout", GroupCase::Layout::Own, {}, ""},
    {"AGroupOfAnEqualLayout", GroupCase::Layout::Equal, {}, ""},
    {"AGroupOfAnotherLayout",
     GroupCase::Layout::Texture,
     {},
     "bind group 0 does not match the pipeline's layout for it"},
    {"TooFewDynamicOffsets",
     GroupCase::Layout::Dynamic,
     {},
     "0 dynamic offsets for 1 dynamic bindings"},
    {"OffsetsWithoutDynamicBindings",
     GroupCase::Layout::Own,
     {0},
     "1 dynamic offsets for 0 dynamic bindings"},
};

class GroupTest : public GpuTest, public ::testing::WithParamInterface<GroupCase> {};

// Makes one group per case and draws 3 vertices with a pipeline whose only group layout is own,
// then checks the caught error.
TEST_P(GroupTest, IsCheckedAgainstItsOffsetsAndThePipeline) {
  const GroupCase& c = GetParam();
  const ShaderStages stages = ShaderStage::Vertex | ShaderStage::Fragment;
  auto uniform_layout = [&](bool dynamic) {
    return device_.create_bind_group_layout(
        {.entries = {{.binding = 0,
                      .visibility = stages,
                      .type = BufferBindingLayout{.has_dynamic_offset = dynamic}}}});
  };
  const BindGroupLayout own = uniform_layout(false);
  const Buffer uniform =
      device_.create_buffer({.label = "uniform", .size = 256, .usage = BufferUsage::Uniform});
  BindGroup group;
  switch (c.layout) {
    case GroupCase::Layout::Own:
    case GroupCase::Layout::Equal:
    case GroupCase::Layout::Dynamic: {
      const BindGroupLayout layout = c.layout == GroupCase::Layout::Own     ? own
                                     : c.layout == GroupCase::Layout::Equal ? uniform_layout(false)
                                                                            : uniform_layout(true);
      // Each of the three uniform layouts binds bytes 0..64 of the 256-byte buffer.
      group = device_.create_bind_group(
          {.layout = layout, .entries = {{0, BufferBinding{uniform, 0, 64}}}});
      break;
    }
    case GroupCase::Layout::Texture: {
      const BindGroupLayout layout = device_.create_bind_group_layout(
          {.entries = {{.binding = 0, .visibility = stages, .type = TextureBindingLayout{}}}});
      const Texture sampled = device_.create_texture({.size = {4, 4, 1},
                                                      .format = TextureFormat::Rgba8Unorm,
                                                      .usage = TextureUsage::TextureBinding});
      group =
          device_.create_bind_group({.layout = layout, .entries = {{0, sampled.create_view()}}});
      break;
    }
  }
  // The pipeline's group 0 is always own, so Equal differs from it only in identity and Texture in
  // shape.
  const RenderPipeline pipeline = plain_pipeline(device_, {own});
  const Texture target = device_.create_texture({.size = {8, 8, 1},
                                                 .format = TextureFormat::Rgba8Unorm,
                                                 .usage = TextureUsage::RenderAttachment});
  // 48 bytes: exactly 3 vertices of 16 bytes for draw(3).
  const Buffer vertices = device_.create_buffer({.size = 48, .usage = BufferUsage::Vertex});
  ASSERT_TRUE(pipeline && group);

  CommandEncoder e = device_.create_command_encoder({.label = "encoder"});
  RenderPassEncoder pass = e.begin_render_pass(
      {.color_attachments = {RenderPassColorAttachment{.view = target.create_view()}}});
  pass.set_pipeline(pipeline);
  pass.set_vertex_buffer(0, vertices);
  // One caught covers both calls, so either one may raise the expected error.
  auto error = caught([&] {
    pass.set_bind_group(0, group, c.offsets);
    pass.draw(3);
  });
  pass.end();
  if (std::string_view(c.message).empty()) {
    // The streamed message is evaluated only when the expectation fails, that is, only when error
    // holds a value.
    EXPECT_FALSE(error) << error->message;
  } else {
    ASSERT_TRUE(error);
    EXPECT_THAT(error->message, HasSubstr(c.message));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, GroupTest, ::testing::ValuesIn(kGroupCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A draw accepted once does not vouch for the next: a command that changes what the draws read
// is checked again at the next draw, and a draw after a valid change goes through.
struct ChangeObjects {
  RenderPipeline pipeline;     // per-vertex slot 0 (16 B), per-instance slot 1 (16 B), group 0
  RenderPipeline two_groups;   // as `pipeline`, with groups 0 and 1 of the same layout
  RenderPipeline three_slots;  // as `pipeline`, with a per-vertex slot 2 (16 B)
  Buffer vertices;             // 64 bytes: 4 vertices
  Buffer instances;            // 64 bytes: 4 instances
  Buffer indices;              // 64 bytes
  BindGroup group;             // of the pipelines' group layout
  BindGroup other_group;       // of a layout of another shape
};

struct ChangeCase {
  const char* name;
  // After a first valid draw of 3 vertices and 2 instances, indexed or not, with every
  // binding set; runs the change and the next draw.
  std::function<void(RenderPassEncoder&, ChangeObjects&)> change;
  const char* message;  // empty when the next draw is accepted
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

// Before each change the pass has used 48 bytes of vertices (3 x 16), 32 bytes of instances (2 x
// 16) and 12 bytes of indices (3 x 4).
const ChangeCase kChangeCases[] = {
    {"AnUnchangedStateDrawsAgain", [](RenderPassEncoder& p, ChangeObjects&) { p.draw(3, 2); }, ""},
    {"ASmallerVertexRange",
     [](RenderPassEncoder& p, ChangeObjects& o) {
       // Binds only bytes 0..32, and 3 vertices need 48.
       p.set_vertex_buffer(0, o.vertices, 0, 32);
       p.draw(3, 2);
     },
     "draw: encoder \"encoder\": vertices 0..3 need 48 bytes of vertex buffer 0, which has 32"},
    {"ASmallerInstanceRange",
     [](RenderPassEncoder& p, ChangeObjects& o) {
       // Offset 48 leaves 64 - 48 = 16 bytes, one instance, and 2 instances need 32.
       p.set_vertex_buffer(1, o.instances, 48);
       p.draw(3, 2);
     },
     "draw: encoder \"encoder\": instances 0..2 need 32 bytes of vertex buffer 1, which has 16"},
    {"ASmallerInstanceRangeForIndexedDraws",
     [](RenderPassEncoder& p, ChangeObjects& o) {
       // Indexed draws check the per-instance range too: 16 bytes are bound and 32 are needed.
       p.set_vertex_buffer(1, o.instances, 0, 16);
       p.draw_indexed(3, 2);
     },
     "draw_indexed: encoder \"encoder\": instances 0..2 need 32 bytes of vertex buffer 1, which "
     "has 16"},
    {"MoreInstancesThanTheBufferHolds", [](RenderPassEncoder& p, ChangeObjects&) { p.draw(3, 5); },
     "instances 0..5 need 80 bytes of vertex buffer 1, which has 64"},
    {"ALargerRangeDrawsAgain",
     [](RenderPassEncoder& p, ChangeObjects& o) {
       // Shrinks slot 1, then binds the whole buffer again. The later bind wins, and 4 instances
       // need exactly its 64 bytes.
       p.set_vertex_buffer(1, o.instances, 0, 16);
       p.set_vertex_buffer(1, o.instances);
       p.draw(3, 4);
     },
     ""},
    {"AGroupOfAnotherLayout",
     [](RenderPassEncoder& p, ChangeObjects& o) {
       // other_group's layout holds a texture binding, unlike the uniform layout the pipeline
       // expects for group 0.
       p.set_bind_group(0, o.other_group);
       p.draw_indexed(3, 2);
     },
     "draw_indexed: encoder \"encoder\": bind group 0 does not match the pipeline's layout for it"},
    {"APipelineWithAGroupNotSet",
     [](RenderPassEncoder& p, ChangeObjects& o) {
       // two_groups needs groups 0 and 1, but only group 0 is set from the first draws.
       p.set_pipeline(o.two_groups);
       p.draw(3, 2);
     },
     "draw: encoder \"encoder\": bind group 1 is not set"},
    {"APipelineWithAVertexBufferNotSet",
     [](RenderPassEncoder& p, ChangeObjects& o) {
       // three_slots adds per-vertex slot 2, which was never bound.
       p.set_pipeline(o.three_slots);
       p.draw_indexed(3, 2);
     },
     "draw_indexed: encoder \"encoder\": vertex buffer 2 is not set"},
    {"APipelineWhoseGroupsAreAllSet",
     [](RenderPassEncoder& p, ChangeObjects& o) {
       p.set_pipeline(o.two_groups);
       // Group 1 stays set after switching back to pipeline, which does not use it, and the
       // indexed draw is accepted.
       p.set_bind_group(1, o.group);
       p.draw(3, 2);
       p.set_pipeline(o.pipeline);
       p.draw_indexed(3, 2);
     },
     ""},
    {"ASmallerIndexRange",
     [](RenderPassEncoder& p, ChangeObjects& o) {
       // Offset 56 leaves 8 bytes, two Uint32 indices, and 3 indices need 12.
       p.set_index_buffer(o.indices, IndexFormat::Uint32, 56);
       p.draw_indexed(3, 2);
     },
     "draw_indexed: encoder \"encoder\": indices 0..3 lie outside the 8 bytes of the index buffer"},
};

class ChangeTest : public GpuTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangeTest, IsCheckedAtTheNextDraw) {
  const ChangeCase& c = GetParam();
  // Reads three inputs, for three_slots; kTwoInputs serves the other two pipelines.
  constexpr const char* kInstanced = R"(#version 450
    layout(location = 0) in vec4 position;
    layout(location = 1) in vec4 offset;
    layout(location = 2) in vec4 extra;
    void main() { gl_Position = position + offset + extra; })";
  constexpr const char* kTwoInputs = R"(#version 450
    layout(location = 0) in vec4 position;
    layout(location = 1) in vec4 offset;
    void main() { gl_Position = position + offset; })";
  const BindGroupLayout layout = device_.create_bind_group_layout(
      {.entries = {
           {.binding = 0, .visibility = ShaderStage::Fragment, .type = BufferBindingLayout{}}}});
  const BindGroupLayout texture_layout = device_.create_bind_group_layout(
      {.entries = {
           {.binding = 0, .visibility = ShaderStage::Fragment, .type = TextureBindingLayout{}}}});
  // Slot 0 is per-vertex at location 0 and slot 1 per-instance at location 1. With third_slot, a
  // per-vertex slot 2 at location 2 is added. Every stride is 16 bytes, one vec4.
  auto pipeline = [&](std::vector<BindGroupLayout> groups, bool third_slot) {
    VertexState vertex{
        .module = glsl_module(device_, third_slot ? kInstanced : kTwoInputs, Stage::Vertex),
        .buffers = {{.array_stride = 16, .attributes = {{.format = VertexFormat::Float32x4}}},
                    {.array_stride = 16,
                     .step_mode = VertexStepMode::Instance,
                     .attributes = {{.format = VertexFormat::Float32x4, .shader_location = 1}}}}};
    if (third_slot) {
      vertex.buffers.push_back(
          {.array_stride = 16,
           .attributes = {{.format = VertexFormat::Float32x4, .shader_location = 2}}});
    }
    return device_.create_render_pipeline(
        {.layout = device_.create_pipeline_layout({.bind_group_layouts = std::move(groups)}),
         .vertex = std::move(vertex),
         .fragment = FragmentState{.module = glsl_module(device_, kFragment, Stage::Fragment),
                                   .targets = {{.format = TextureFormat::Rgba8Unorm}}}});
  };
  // group binds this buffer whole, all 64 bytes.
  const Buffer uniform = device_.create_buffer({.size = 64, .usage = BufferUsage::Uniform});
  const Texture sampled = device_.create_texture({.size = {4, 4, 1},
                                                  .format = TextureFormat::Rgba8Unorm,
                                                  .usage = TextureUsage::TextureBinding});
  ChangeObjects o{
      .pipeline = pipeline({layout}, false),
      .two_groups = pipeline({layout, layout}, false),
      .three_slots = pipeline({layout}, true),
      .vertices = device_.create_buffer({.size = 64, .usage = BufferUsage::Vertex}),
      .instances = device_.create_buffer({.size = 64, .usage = BufferUsage::Vertex}),
      .indices = device_.create_buffer({.size = 64, .usage = BufferUsage::Index}),
      .group =
          device_.create_bind_group({.layout = layout, .entries = {{0, BufferBinding{uniform}}}}),
      .other_group = device_.create_bind_group(
          {.layout = texture_layout, .entries = {{0, sampled.create_view()}}}),
  };
  const Texture target = device_.create_texture({.size = {8, 8, 1},
                                                 .format = TextureFormat::Rgba8Unorm,
                                                 .usage = TextureUsage::RenderAttachment});
  // Every object must be valid before the pass starts, so any error below comes from the calls
  // under test.
  ASSERT_TRUE(o.pipeline && o.two_groups && o.three_slots && o.group && o.other_group);

  CommandEncoder e = device_.create_command_encoder({.label = "encoder"});
  RenderPassEncoder pass = e.begin_render_pass(
      {.color_attachments = {RenderPassColorAttachment{.view = target.create_view()}}});
  // These draws set every binding the pipeline needs and must pass, so a later error is due to the
  // case's change alone.
  auto first = caught([&] {
    pass.set_pipeline(o.pipeline);
    pass.set_bind_group(0, o.group);
    pass.set_vertex_buffer(0, o.vertices);
    pass.set_vertex_buffer(1, o.instances);
    pass.set_index_buffer(o.indices, IndexFormat::Uint32);
    pass.draw(3, 2);
    pass.draw_indexed(3, 2);
  });
  ASSERT_FALSE(first) << first->message;
  auto error = caught([&] { c.change(pass, o); });
  pass.end();
  if (std::string_view(c.message).empty()) {
    EXPECT_FALSE(error) << error->message;
    // The encoder stays valid: its commands reach the device.
    auto submitted = caught([&] { queue_.submit({e.finish()}); });
    EXPECT_FALSE(submitted) << submitted->message;
  } else {
    ASSERT_TRUE(error);
    EXPECT_THAT(error->message, HasSubstr(c.message));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ChangeTest, ::testing::ValuesIn(kChangeCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace qm_gpu::testing
