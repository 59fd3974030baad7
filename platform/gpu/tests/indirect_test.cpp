// Indirect draws, with and without multi-draw and a count buffer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/gpu/tests/gpu_fixture.hpp"

namespace qm_gpu::testing {
namespace {

// Instance i fills the i-th 16-pixel column of a 64x64 frame.
constexpr const char* kColumns = R"(#version 450
  void main() {
    const vec2 corners[6] = vec2[](vec2(0, 0), vec2(1, 0), vec2(0, 1), vec2(1, 0), vec2(1, 1), vec2(0, 1));
    vec2 c = corners[gl_VertexIndex % 6];
    gl_Position = vec4(-1.0 + 0.5 * (float(gl_InstanceIndex) + c.x), c.y * 2.0 - 1.0, 0.0, 1.0);
  })";

constexpr const char* kWhite = R"(#version 450
  layout(location = 0) out vec4 colour;
  void main() { colour = vec4(1.0); })";

enum class Kind { Single, Multi, MultiIndexed, Count, CountIndexed };

struct IndirectCase {
  const char* name;
  Kind kind;
  Features hidden;
  // For example, 0b0111 means columns 0, 1 and 2 are white and column 3 stays black.
  std::uint32_t expected_columns;  // bit i set: column i is drawn
};

void PrintTo(const IndirectCase& c, std::ostream* os) { *os << c.name; }

// Four argument records: columns 0 and 2 drawn by records 0 and 2, records 1 and 3 draw
// column 1 and 3 with one instance each; the count buffer holds 3.
const IndirectCase kCases[] = {
    {"Single", Kind::Single, {}, 0b0001},
    {"Multi", Kind::Multi, {}, 0b1111},
    {"MultiIndexed", Kind::MultiIndexed, {}, 0b1111},
    {"MultiWithoutMultiDraw", Kind::Multi, {Feature::MultiDrawIndirect}, 0b1111},
    {"Count", Kind::Count, {}, 0b0111},
    {"CountIndexed", Kind::CountIndexed, {}, 0b0111},
};

class IndirectTest : public GpuTest, public ::testing::WithParamInterface<IndirectCase> {};

TEST_P(IndirectTest, DrawsTheRecordedColumns) {
  const IndirectCase& c = GetParam();
  // Only cases that hide a feature get a device of their own; the rest run on the shared device.
  // MultiWithoutMultiDraw hides multi-draw and still expects all four columns drawn.
  if (!c.hidden.empty()) recreate(c.hidden);
  const bool indexed = c.kind == Kind::MultiIndexed || c.kind == Kind::CountIndexed;
  std::vector<std::uint32_t> args;
  // Record i sets first instance to i, so it draws instance i and fills column i. Indexed records
  // take five words (20 bytes) and plain ones four (16 bytes).
  for (std::uint32_t i = 0; i < 4; ++i) {
    if (indexed) {
      args.insert(
          args.end(),
          {6, 1, 0, 0, i});  // index count, instances, first index, base vertex, first instance
    } else {
      args.insert(args.end(), {6, 1, 0, i});
    }
  }
  Buffer indirect = buffer_of(args, BufferUsage::Indirect);
  // The 3 sits at byte offset 4, after a zero, so a count read from offset 0 would draw nothing.
  // With a count of 3, only records 0 to 2 are drawn.
  Buffer count = buffer_of(std::vector<std::uint32_t>{0, 3}, BufferUsage::Indirect);
  // Indices 0 to 5 make indexed draws visit the same six corners as the plain ones.
  Buffer indices = buffer_of(std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}, BufferUsage::Index);
  Texture t =
      device_.create_texture({.size = {64, 64, 1},
                              .format = TextureFormat::R8Unorm,
                              .usage = TextureUsage::RenderAttachment | TextureUsage::CopySrc});
  // There are no vertex buffers: the vertex shader builds each quad from gl_VertexIndex and
  // gl_InstanceIndex.
  RenderPipeline p = device_.create_render_pipeline(
      {.layout = device_.create_pipeline_layout({}),
       .vertex = {.module = glsl_module(device_, kColumns, Stage::Vertex)},
       .fragment = FragmentState{.module = glsl_module(device_, kWhite, Stage::Fragment),
                                 .targets = {{.format = TextureFormat::R8Unorm}}}});
  CommandEncoder e = device_.create_command_encoder();
  RenderPassEncoder pass = e.begin_render_pass(
      {.color_attachments = {RenderPassColorAttachment{.view = t.create_view()}}});
  pass.set_pipeline(p);
  pass.set_index_buffer(indices, IndexFormat::Uint32);
  switch (c.kind) {
    // A single indirect draw reads only record 0, so only column 0 is drawn.
    case Kind::Single: pass.draw_indirect(indirect, 0); break;
    case Kind::Multi: pass.multi_draw_indirect(indirect, 0, 4); break;
    case Kind::MultiIndexed: pass.multi_draw_indexed_indirect(indirect, 0, 4); break;
    case Kind::Count: pass.multi_draw_indirect_count(indirect, 0, count, 4, 4); break;
    case Kind::CountIndexed:
      pass.multi_draw_indexed_indirect_count(indirect, 0, count, 4, 4);
      break;
  }
  pass.end();
  submit(e);
  auto pixels = read_texture(t);
  for (std::uint32_t col = 0; col < 4; ++col) {
    // The fragment shader writes 1.0 into an R8Unorm target, which reads back as byte 255.
    const std::byte want = (c.expected_columns >> col) & 1u ? std::byte{255} : std::byte{0};
    // R8 rows are 64 bytes, so this samples row 32 at x = col*16+8, the centre of each column. For
    // column 2 that is 2048+40 = 2088.
    EXPECT_EQ(pixels[32 * 64 + col * 16 + 8], want) << "column " << col;
  }
}

// Each instantiated test is named after its case's name field.
INSTANTIATE_TEST_SUITE_P(Draws, IndirectTest, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(GpuTest, CountDrawsWithoutTheFeatureAreRefused) {
  // The device hides the indirect-count feature, so count draws must be refused.
  recreate({Feature::IndirectCount});
  // One plain record drawing three vertices; nothing is drawn, because the call is refused.
  Buffer indirect = buffer_of(std::vector<std::uint32_t>{3, 1, 0, 0}, BufferUsage::Indirect);
  Texture t = device_.create_texture({.size = {4, 4, 1},
                                      .format = TextureFormat::R8Unorm,
                                      .usage = TextureUsage::RenderAttachment});
  CommandEncoder e = device_.create_command_encoder();
  RenderPassEncoder pass = e.begin_render_pass(
      {.color_attachments = {RenderPassColorAttachment{.view = t.create_view()}}});
  // The same buffer serves as both argument and count buffer; only the validation error raised
  // inside the scope matters here.
  auto err = caught([&] { pass.multi_draw_indirect_count(indirect, 0, indirect, 0, 1); });
  ASSERT_TRUE(err);
  EXPECT_THAT(err->message, ::testing::HasSubstr("needs the indirect-count feature"));
  // The pass is still ended so that the case leaves no open pass behind.
  pass.end();
}

}  // namespace
}  // namespace qm_gpu::testing
