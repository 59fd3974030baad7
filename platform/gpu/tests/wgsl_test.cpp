// WGSL shader modules run on the device, compared with the same computation on the CPU. The
// shaders live in shaders/ beside this file; the translator's fuzz target starts from them too.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/gpu/tests/gpu_fixture.hpp"

namespace qm_gpu::testing {
namespace {

// The text of shaders/<name>.wgsl.
std::string shader(std::string_view name) {
  std::ifstream in(std::string(QM_GPU_SHADER_DIR) + "/" + std::string(name) + ".wgsl",
                   std::ios::binary);
  EXPECT_TRUE(in) << "no shader " << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A shader module made from shaders/<name>.wgsl, labelled with the name.
ShaderModuleDescriptor wgsl_file(std::string_view name) {
  return {.label = std::string(name), .source = WgslSource{shader(name)}};
}

constexpr BufferBindingType kReadOnly = BufferBindingType::ReadOnlyStorage;
constexpr BufferBindingType kReadWrite = BufferBindingType::Storage;
constexpr BufferBindingType kUniform = BufferBindingType::Uniform;

// Runs `main` of `module` as one workgroup with `buffers` bound at bindings 0, 1, … of group 0.
void run_once(Device& device, Queue& queue, const ShaderModule& module,
              std::initializer_list<std::pair<BufferBindingType, const Buffer*>> buffers) {
  std::vector<BindGroupLayoutEntry> layout;
  std::vector<BindGroupEntry> entries;
  for (const auto& [type, buffer] : buffers) {
    const auto binding = static_cast<std::uint32_t>(layout.size());
    layout.push_back({.binding = binding,
                      .visibility = ShaderStage::Compute,
                      .type = BufferBindingLayout{.type = type}});
    entries.push_back({binding, BufferBinding{*buffer}});
  }
  BindGroupLayout bgl = device.create_bind_group_layout({.entries = std::move(layout)});
  ComputePipeline p = device.create_compute_pipeline(
      {.layout = device.create_pipeline_layout({.bind_group_layouts = {bgl}}),
       .module = module,
       .entry_point = "main"});
  BindGroup bg = device.create_bind_group({.layout = bgl, .entries = std::move(entries)});
  CommandEncoder e = device.create_command_encoder();
  ComputePassEncoder pass = e.begin_compute_pass();
  pass.set_pipeline(p);
  pass.set_bind_group(0, bg);
  pass.dispatch_workgroups(1);
  pass.end();
  queue.submit(e.finish());
}

constexpr std::uint32_t kPairs = 40;  // fewer than invocations: the rest read out of bounds
constexpr std::uint32_t kInvocations = 64;
constexpr std::uint32_t kSlots = 12;

std::int32_t wgsl_div(std::int32_t a, std::int32_t b) {
  if (b == 0 || (a == std::numeric_limits<std::int32_t>::min() && b == -1)) return a;
  return a / b;
}
std::int32_t wgsl_rem(std::int32_t a, std::int32_t b) {
  if (b == 0 || (a == std::numeric_limits<std::int32_t>::min() && b == -1)) return 0;
  return a % b;
}
std::int32_t f2i(float f) {
  if (std::isnan(f)) return 0;
  if (f <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  if (f >= 2147483520.0f) return 2147483520;
  return static_cast<std::int32_t>(f);
}
std::uint32_t f2u(float f) {
  if (std::isnan(f) || f <= 0.0f) return 0;
  if (f >= 4294967040.0f) return 4294967040u;
  return static_cast<std::uint32_t>(f);
}

TEST_F(GpuTest, WgslComputeMatchesTheCpuOnEdgeCases) {
  const std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  std::vector<std::int32_t> pairs;
  const std::vector<std::pair<std::int32_t, std::int32_t>> edges = {
      {7, 0},  {kMin, -1}, {kMin, 1}, {-7, 2},   {7, -2},       {-7, -2},        {0, 0},  {kMin, 0},
      {1, 31}, {1, 32},    {-8, 33},  {-1, 255}, {123456, -65}, {0x7fffffff, 2}, {-1, -1}};
  for (std::uint32_t i = 0; i < kPairs; ++i) {
    auto [a, b] = i < edges.size() ? edges[i]
                                   : std::pair{static_cast<std::int32_t>(i * 2654435761u),
                                               static_cast<std::int32_t>(i * 40503u) - 900000};
    pairs.push_back(a);
    pairs.push_back(b);
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> floats = {nan,   inf,   -inf,   3e9f,          -3e9f, 5e9f,
                               -0.5f, 2.75f, -2.75f, 2147483520.0f, 7.25f, -7.25f};
  while (floats.size() < kPairs)
    floats.push_back(static_cast<float>(floats.size()) * 1.37f - 20.0f);

  Buffer pair_buf = buffer_of(pairs, BufferUsage::Storage);
  Buffer float_buf = buffer_of(floats, BufferUsage::Storage);
  Buffer results = device_.create_buffer(
      {.size = kInvocations * kSlots * 4, .usage = BufferUsage::Storage | BufferUsage::CopySrc});
  Buffer total =
      buffer_of(std::vector<std::uint32_t>{0}, BufferUsage::Storage | BufferUsage::CopySrc);

  ShaderModule module;
  auto error = caught([&] { module = device_.create_shader_module(wgsl_file("gpu_arithmetic")); });
  ASSERT_FALSE(error) << error->to_string();
  run_once(device_, queue_, module,
           {{kReadOnly, &pair_buf},
            {kReadOnly, &float_buf},
            {kReadWrite, &results},
            {kReadWrite, &total}});

  auto got = read_as<std::int32_t>(results, kInvocations * kSlots);
  std::uint32_t want_total = 0;
  for (std::uint32_t i = 0; i < kInvocations; ++i) {
    // Reads past the end are clamped to the last element.
    const std::uint32_t j = std::min(i, kPairs - 1);
    const std::int32_t a = pairs[2 * j], b = pairs[2 * j + 1];
    const auto ua = static_cast<std::uint32_t>(a), ub = static_cast<std::uint32_t>(b);
    const float f = floats[j];
    const std::uint32_t next = std::min((i + 1) % 64, kPairs - 1);
    const float frem = f - -1.5f * std::trunc(f / -1.5f);
    const std::vector<std::int32_t> want = {
        wgsl_div(a, b),
        wgsl_rem(a, b),
        static_cast<std::int32_t>(ub == 0 ? ua : ua / ub),
        static_cast<std::int32_t>(ub == 0 ? 0 : ua % ub),
        static_cast<std::int32_t>(ua << (ub & 31)),
        a >> (ub & 31),
        static_cast<std::int32_t>(ua >> (ub & 31)),
        f2i(f),
        static_cast<std::int32_t>(f2u(f)),
        std::bit_cast<std::int32_t>(frem),
        static_cast<std::int32_t>(static_cast<std::uint32_t>(pairs[2 * next]) & 0xff),
        static_cast<std::int32_t>(ua * ub + ua),
    };
    want_total += ua & 0xff;
    for (std::uint32_t s = 0; s < kSlots; ++s) {
      if (s == 9) {
        // The float remainder is e1 - e2 * trunc(e1 / e2), as precise as its three steps.
        const float g = std::bit_cast<float>(got[i * kSlots + s]);
        if (!std::isfinite(f))
          EXPECT_TRUE(std::isnan(g)) << "invocation " << i;
        else
          EXPECT_NEAR(g, frem, std::abs(f) * 1e-6f) << "invocation " << i << " f=" << f;
        continue;
      }
      EXPECT_EQ(got[i * kSlots + s], want[s])
          << "invocation " << i << " slot " << s << " a=" << a << " b=" << b << " f=" << f;
    }
  }
  EXPECT_EQ(read_as<std::uint32_t>(total, 1)[0], want_total);
}

TEST_F(GpuTest, WgslTranslationFailureIsAValidationError) {
  auto error = caught([&] {
    device_.create_shader_module(
        {.label = "bad",
         .source = WgslSource{"@compute @workgroup_size(1) fn main() { let x: u32 = 1.5; }"}});
  });
  ASSERT_TRUE(error);
  EXPECT_THAT(error->to_string(), ::testing::HasSubstr("bad"));
  auto unsupported = caught([&] {
    device_.create_shader_module(
        {.label = "layout",
         .source =
             WgslSource{"struct U { m: mat2x2<f32>, }\n@group(0) @binding(0) var<uniform> u: U;\n"
                        "@group(0) @binding(1) var<storage, read_write> o: vec2<f32>;\n@compute "
                        "@workgroup_size(1) fn main() { o = u.m[1]; }"}});
  });
  ASSERT_TRUE(unsupported);
  EXPECT_THAT(unsupported->to_string(), ::testing::HasSubstr("std140"));
}

// llvmpipe has no descriptor indexing: modules with binding arrays, with or without a count,
// are refused before Vulkan sees them.
TEST_F(GpuTest, WgslBindingArraysNeedTheFeature) {
  ASSERT_FALSE(device_.features().contains(Feature::BindingArrays));
  for (const char* type : {"binding_array<texture_2d<f32>, 4>", "binding_array<texture_2d<f32>>"}) {
    const std::string source = fmt::format(
        "@group(0) @binding(0) var images: {};\n@group(0) @binding(1) var<storage, read_write> o: "
        "vec4<f32>;\n"
        "@compute @workgroup_size(1) fn main() {{ o = textureLoad(images[u32(o.x)], vec2(0), 0); "
        "}}",
        type);
    auto error = caught(
        [&] { device_.create_shader_module({.label = "arrays", .source = WgslSource{source}}); });
    ASSERT_TRUE(error) << type;
    EXPECT_THAT(error->to_string(),
                ::testing::HasSubstr("binding arrays need the binding-arrays feature"))
        << type;
  }
}

// Nested structs whose members WGSL places with @size and @align, read from a storage and a
// uniform buffer and written back; each word of the inputs holds its own byte offset.
TEST_F(GpuTest, WgslNestedStructsKeepTheirExplicitLayout) {
  constexpr std::uint32_t kOuter = 208, kWrap = 224, kUniformMark = 100000;
  std::vector<std::uint32_t> src(2 * kOuter / 4), uni(kWrap / 4);
  for (std::uint32_t i = 0; i < src.size(); ++i) src[i] = i * 4;
  for (std::uint32_t i = 0; i < uni.size(); ++i) uni[i] = kUniformMark + i * 4;
  Buffer src_buf = buffer_of(src, BufferUsage::Storage);
  Buffer uni_buf = buffer_of(uni, BufferUsage::Uniform);
  Buffer fields =
      device_.create_buffer({.size = 20 * 4, .usage = BufferUsage::Storage | BufferUsage::CopySrc});
  Buffer copies = buffer_of(std::vector<std::uint32_t>(2 * kOuter / 4, 0xffffffffu),
                            BufferUsage::Storage | BufferUsage::CopySrc);

  ShaderModule module;
  auto error = caught([&] { module = device_.create_shader_module(wgsl_file("gpu_layouts")); });
  ASSERT_FALSE(error) << error->to_string();
  run_once(
      device_, queue_, module,
      {{kReadOnly, &src_buf}, {kUniform, &uni_buf}, {kReadWrite, &fields}, {kReadWrite, &copies}});

  // Byte offsets within Outer: x, inner.a, inner.b.y, inner.c, inner.d, y, arr[1].a, arr[1].c,
  // arr[1].d, z.
  const std::vector<std::uint32_t> offsets = {0, 16, 36, 40, 52, 64, 144, 168, 180, 192};
  auto got = read_as<std::uint32_t>(fields, 20);
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    EXPECT_EQ(got[i], kOuter + offsets[i]) << "storage field " << i;
    EXPECT_EQ(got[10 + i], kUniformMark + 16 + offsets[i]) << "uniform field " << i;
  }
  auto out = read_as<std::uint32_t>(copies, 2 * kOuter / 4);
  for (std::uint32_t off : offsets)
    EXPECT_EQ(out[off / 4], kOuter + off) << "copied word at " << off;
  auto word = [&](std::uint32_t byte) { return out[(kOuter + byte) / 4]; };
  EXPECT_EQ(word(96), std::bit_cast<std::uint32_t>(1.0f));
  EXPECT_EQ(word(112), std::bit_cast<std::uint32_t>(2.0f));
  EXPECT_EQ(word(116), std::bit_cast<std::uint32_t>(3.0f));
  EXPECT_EQ(word(120), 4u);
  EXPECT_EQ(word(132), std::bit_cast<std::uint32_t>(5.0f));
  // Around the written element nothing moved.
  EXPECT_EQ(word(0), 0xffffffffu);
  EXPECT_EQ(word(144), 0xffffffffu);
  EXPECT_EQ(word(192), 0xffffffffu);
}

// Buffer contents in which each 4-byte word holds its own byte offset.
std::vector<std::uint32_t> own_offsets(std::uint32_t bytes) {
  std::vector<std::uint32_t> words(bytes / 4);
  for (std::uint32_t i = 0; i < words.size(); ++i) words[i] = i * 4;
  return words;
}

// Nested arrays of 5 rows of 3 with run-time indices: each element read from a uniform buffer,
// a storage buffer and a read_write storage buffer (then written) must be the one WGSL's layout
// puts at its byte offset.
TEST_F(GpuTest, WgslNestedArraysInBuffersKeepTheirDimensionsAndStrides) {
  constexpr std::uint32_t kRows = 5, kColumns = 3;
  Buffer bounds =
      buffer_of(std::vector<std::uint32_t>{kRows, kColumns, 0, 0}, BufferUsage::Uniform);
  Buffer u = buffer_of(own_offsets(kRows * 48), BufferUsage::Uniform);  // vec4u, 48 a row
  Buffer s = buffer_of(own_offsets(kRows * 12), BufferUsage::Storage);  // u32, 12 a row
  Buffer w = buffer_of(own_offsets(kRows * 24), BufferUsage::Storage | BufferUsage::CopySrc);
  Buffer out =
      device_.create_buffer({.size = 45 * 4, .usage = BufferUsage::Storage | BufferUsage::CopySrc});
  ShaderModule module;
  auto error =
      caught([&] { module = device_.create_shader_module(wgsl_file("gpu_nested_arrays")); });
  ASSERT_FALSE(error) << error->to_string();
  run_once(
      device_, queue_, module,
      {{kUniform, &bounds}, {kUniform, &u}, {kReadOnly, &s}, {kReadWrite, &w}, {kReadWrite, &out}});

  const auto got = read_as<std::uint32_t>(out, 45);
  const auto written = read_as<std::uint32_t>(w, kRows * 6);
  for (std::uint32_t i = 0; i < kRows; ++i) {
    for (std::uint32_t j = 0; j < kColumns; ++j) {
      const std::uint32_t k = i * kColumns + j;
      EXPECT_EQ(got[k], 48 * i + 16 * j) << "uniform [" << i << "][" << j << "]";
      EXPECT_EQ(got[15 + k], 12 * i + 4 * j) << "storage [" << i << "][" << j << "]";
      EXPECT_EQ(got[30 + k], 24 * i + 8 * j + 4) << "read_write [" << i << "][" << j << "].y";
      EXPECT_EQ(written[(24 * i + 8 * j) / 4], 24 * i + 8 * j + 1000)
          << "written [" << i << "][" << j << "].x";
      EXPECT_EQ(written[(24 * i + 8 * j) / 4 + 1], 0u) << "written [" << i << "][" << j << "].y";
    }
  }
}

// Nested arrays in workgroup memory start zeroed, and each element written with run-time
// indices is read back from the same element.
TEST_F(GpuTest, WgslNestedArraysInWorkgroupMemoryStartZeroedAndKeepTheirDimensions) {
  constexpr std::uint32_t kRows = 5, kColumns = 3;
  Buffer bounds =
      buffer_of(std::vector<std::uint32_t>{kRows, kColumns, 0, 0}, BufferUsage::Uniform);
  Buffer out =
      device_.create_buffer({.size = 16 * 4, .usage = BufferUsage::Storage | BufferUsage::CopySrc});
  ShaderModule module;
  auto error = caught(
      [&] { module = device_.create_shader_module(wgsl_file("gpu_nested_arrays_workgroup")); });
  ASSERT_FALSE(error) << error->to_string();
  run_once(device_, queue_, module, {{kUniform, &bounds}, {kReadWrite, &out}});
  const auto got = read_as<std::uint32_t>(out, 16);
  for (std::uint32_t i = 0; i < kRows; ++i)
    for (std::uint32_t j = 0; j < kColumns; ++j)
      EXPECT_EQ(got[i * kColumns + j], 12 * i + 4 * j) << "[" << i << "][" << j << "]";
  EXPECT_EQ(got[15], 0u) << "elements that did not start at zero";
}

// The uniform array read by a fragment shader at each pixel's row and column.
TEST_F(GpuTest, WgslNestedArraysReadFromAFragmentShader) {
  constexpr std::uint32_t kRows = 5, kColumns = 3;
  ShaderModule module;
  auto error = caught(
      [&] { module = device_.create_shader_module(wgsl_file("gpu_nested_arrays_fragment")); });
  ASSERT_FALSE(error) << error->to_string();
  Buffer u = buffer_of(own_offsets(kRows * 48), BufferUsage::Uniform);
  BindGroupLayout bgl = device_.create_bind_group_layout(
      {.entries = {{.binding = 0,
                    .visibility = ShaderStage::Fragment,
                    .type = BufferBindingLayout{.type = BufferBindingType::Uniform}}}});
  Texture target =
      device_.create_texture({.size = {kColumns, kRows, 1},
                              .format = TextureFormat::R32Uint,
                              .usage = TextureUsage::RenderAttachment | TextureUsage::CopySrc});
  RenderPipeline p = device_.create_render_pipeline(
      {.layout = device_.create_pipeline_layout({.bind_group_layouts = {bgl}}),
       .vertex = {.module = module, .entry_point = "vs"},
       .fragment = FragmentState{.module = module,
                                 .entry_point = "fs",
                                 .targets = {{.format = TextureFormat::R32Uint}}}});
  BindGroup bg = device_.create_bind_group({.layout = bgl, .entries = {{0, BufferBinding{u}}}});
  CommandEncoder e = device_.create_command_encoder();
  RenderPassEncoder pass = e.begin_render_pass(
      {.color_attachments = {RenderPassColorAttachment{.view = target.create_view()}}});
  pass.set_pipeline(p);
  pass.set_bind_group(0, bg);
  pass.draw(3);
  pass.end();
  submit(e);
  const auto bytes = read_texture(target);
  ASSERT_EQ(bytes.size(), kRows * kColumns * 4u);
  std::vector<std::uint32_t> px(kRows * kColumns);
  std::memcpy(px.data(), bytes.data(), bytes.size());
  for (std::uint32_t y = 0; y < kRows; ++y)
    for (std::uint32_t x = 0; x < kColumns; ++x)
      EXPECT_EQ(px[y * kColumns + x], 48 * y + 16 * x + 4) << "pixel " << x << "," << y;
}

// dot of integer vectors wraps as WGSL's integer arithmetic does; abs of an unsigned value is
// the value; a whole struct loaded from a uniform buffer and stored to a storage buffer keeps
// every member.
TEST_F(GpuTest, WgslIntegerDotUnsignedAbsAndWholeStructCopies) {
  const std::vector<std::int32_t> ints = {2147483647, 2,       -3, 4, 2,       5,       7, -1,
                                          0x10000,    0x10000, 3,  0, 0x10000, 0x10000, 5, -16};
  // Record: pair.a, pair.b, pair.c and its padding, scale, tag, and the struct's padding.
  const std::vector<std::uint32_t> record = {10,
                                             static_cast<std::uint32_t>(-20),
                                             30,
                                             static_cast<std::uint32_t>(-40),
                                             1,
                                             2,
                                             3,
                                             4,
                                             7,
                                             9,
                                             0,
                                             0,
                                             std::bit_cast<std::uint32_t>(1.5f),
                                             41,
                                             0,
                                             0};
  Buffer int_buf = buffer_of(ints, BufferUsage::Storage);
  Buffer rec_in = buffer_of(record, BufferUsage::Uniform);
  Buffer rec_out =
      device_.create_buffer({.size = 64, .usage = BufferUsage::Storage | BufferUsage::CopySrc});
  Buffer out =
      device_.create_buffer({.size = 8 * 4, .usage = BufferUsage::Storage | BufferUsage::CopySrc});
  ShaderModule module;
  auto error =
      caught([&] { module = device_.create_shader_module(wgsl_file("gpu_whole_values")); });
  ASSERT_FALSE(error) << error->to_string();
  run_once(
      device_, queue_, module,
      {{kReadOnly, &int_buf}, {kUniform, &rec_in}, {kReadWrite, &rec_out}, {kReadWrite, &out}});

  // Sums of products in 32-bit arithmetic that wraps.
  auto dot = [&](std::size_t a, std::size_t b, std::size_t n) {
    std::uint32_t sum = 0;
    for (std::size_t k = 0; k < n; ++k)
      sum += static_cast<std::uint32_t>(ints[a + k]) * static_cast<std::uint32_t>(ints[b + k]);
    return sum;
  };
  const auto got = read_as<std::uint32_t>(out, 7);
  EXPECT_EQ(got[0], dot(0, 4, 4));
  EXPECT_EQ(got[1], dot(8, 12, 3));
  EXPECT_EQ(got[1], 15u);  // 2 * 2^32 + 15
  EXPECT_EQ(got[2], dot(0, 6, 2));
  EXPECT_EQ(got[3], 0xfffffff0u);
  EXPECT_EQ(got[4], 0xfffffff0u);
  EXPECT_EQ(got[5], 7u);
  EXPECT_EQ(got[6], 42u);
  std::vector<std::uint32_t> expected(record.begin(), record.begin() + 14);
  expected[9] = 14;   // pair.c.y = pair.c.x * 2
  expected[13] = 42;  // tag + 1
  auto stored = read_as<std::uint32_t>(rec_out, 14);
  stored[10] = stored[11] = 0;  // padding
  EXPECT_EQ(stored, expected);
}

// Compare-exchange (a one-shot race and a retry loop), a workgroup-uniform load, and
// `continue` inside a switch.
TEST_F(GpuTest, WgslCompareExchangeUniformLoadAndContinueInSwitch) {
  Buffer slots =
      buffer_of(std::vector<std::uint32_t>{0, 0}, BufferUsage::Storage | BufferUsage::CopySrc);
  Buffer out = device_.create_buffer(
      {.size = 64 * 4 * 4, .usage = BufferUsage::Storage | BufferUsage::CopySrc});
  ShaderModule module;
  auto error = caught([&] { module = device_.create_shader_module(wgsl_file("gpu_control")); });
  ASSERT_FALSE(error) << error->to_string();
  run_once(device_, queue_, module, {{kReadWrite, &slots}, {kReadWrite, &out}});

  auto skip_multiples = [](std::uint32_t n) {
    std::uint32_t sum = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (i % 3 == 0) continue;
      sum += i % 3 == 1 ? i : 100;
      sum += 1000;
    }
    return sum;
  };
  auto s = read_as<std::uint32_t>(slots, 2);
  auto got = read_as<std::uint32_t>(out, 64 * 4);
  ASSERT_GE(s[0], 1u);
  ASSERT_LE(s[0], 64u);
  EXPECT_EQ(s[1], 64u);  // every retry loop incremented once
  int winners = 0;
  for (std::uint32_t li = 0; li < 64; ++li) {
    const bool won = got[li * 4] == 1;
    winners += won;
    EXPECT_EQ(got[li * 4 + 1], won ? 0u : s[0]) << li;
    if (won) {
      EXPECT_EQ(s[0], li + 1);
    }
    EXPECT_EQ(got[li * 4 + 2], 4321u) << li;
    EXPECT_EQ(got[li * 4 + 3], skip_multiples(li % 12)) << li;
  }
  EXPECT_EQ(winners, 1);
}

// Overrides set by the pipeline: by @id or by name, one without a default, one whose default is
// computed from another, and the workgroup size.
class WgslOverrideTest : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    auto error =
        caught([&] { module_ = device_.create_shader_module(wgsl_file("gpu_overrides")); });
    ASSERT_FALSE(error) << error->to_string();
    bgl_ = device_.create_bind_group_layout(
        {.entries = {{.binding = 0,
                      .visibility = ShaderStage::Compute,
                      .type = BufferBindingLayout{.type = BufferBindingType::Storage}}}});
  }
  ComputePipeline pipeline(const PipelineConstants& constants) {
    return device_.create_compute_pipeline(
        {.layout = device_.create_pipeline_layout({.bind_group_layouts = {bgl_}}),
         .module = module_,
         .entry_point = "main",
         .constants = constants});
  }
  std::vector<float> run(const PipelineConstants& constants) {
    ComputePipeline p = pipeline(constants);
    Buffer out =
        buffer_of(std::vector<float>(48, -1.0f), BufferUsage::Storage | BufferUsage::CopySrc);
    BindGroup bg =
        device_.create_bind_group({.layout = bgl_, .entries = {{0, BufferBinding{out}}}});
    CommandEncoder e = device_.create_command_encoder();
    ComputePassEncoder pass = e.begin_compute_pass();
    pass.set_pipeline(p);
    pass.set_bind_group(0, bg);
    pass.dispatch_workgroups(1);
    pass.end();
    submit(e);
    return read_as<float>(out, 48);
  }
  // What the shader writes with these values for `threads` invocations.
  static std::vector<float> want(float scale, int offset, float doubled, bool flag,
                                 std::uint32_t threads) {
    std::vector<float> v(48, -1.0f);
    for (std::uint32_t i = 0; i < threads; ++i) {
      v[i * 3] = static_cast<float>(i) * scale + static_cast<float>(offset);
      v[i * 3 + 1] = doubled;
      v[i * 3 + 2] = flag ? 1.0f : 0.0f;
    }
    return v;
  }
  ShaderModule module_;
  BindGroupLayout bgl_;
};

TEST_F(WgslOverrideTest, PipelineConstantsSetOverridesAndDefaultsFollowThem) {
  EXPECT_EQ(run({{"offset", 10}}), want(2.0f, 10, 4.0f, false, 4));
  EXPECT_EQ(run({{"7", 0.5}, {"offset", -3}, {"flag", 1}, {"threads", 8}}),
            want(0.5f, -3, 1.0f, true, 8));
  EXPECT_EQ(run({{"offset", 0}, {"doubled", 10}}), want(2.0f, 0, 10.0f, false, 4));
}

TEST_F(WgslOverrideTest, PipelineConstantsConvertAsWebIdlDoes) {
  // Integers truncate toward zero, a NaN is false.
  EXPECT_EQ(run({{"offset", -2.7}, {"flag", std::nan("")}, {"threads", 3.9}}),
            want(2.0f, -2, 4.0f, false, 3));
  EXPECT_EQ(run({{"offset", 1.5}, {"flag", -0.5}}), want(2.0f, 1, 4.0f, true, 4));
  // Rounds to the largest finite f32.
  auto error = caught([&] { pipeline({{"offset", 0}, {"7", 3.4028235e38}}); });
  EXPECT_FALSE(error) << error->to_string();
}

TEST_F(WgslOverrideTest, BadPipelineConstantsAreValidationErrors) {
  const std::vector<std::pair<PipelineConstants, const char*>> cases = {
      {{}, "needs a value for override \"offset\""},
      {{{"offset", 1}, {"scale", 1}}, "no override \"scale\""},
      {{{"offset", std::nan("")}}, "is not an i32"},
      {{{"offset", 2147483648.0}}, "is not an i32"},
      {{{"offset", -std::numeric_limits<double>::infinity()}}, "is not an i32"},
      {{{"offset", 1}, {"threads", -1}}, "is not a u32"},
      {{{"offset", 1}, {"threads", 4294967296.0}}, "is not a u32"},
      {{{"offset", 1}, {"threads", 0.5}}, "workgroup size"},
      {{{"offset", 1}, {"7", 1e39}}, "finite f32"},
      {{{"offset", 1}, {"7", 3.4028236e38}}, "finite f32"},
      {{{"offset", 1}, {"7", std::nan("")}}, "finite f32"},
  };
  for (const auto& [constants, message] : cases) {
    auto error = caught([&] { pipeline(constants); });
    ASSERT_TRUE(error) << message;
    EXPECT_THAT(error->to_string(), ::testing::HasSubstr(message));
  }
}

// Pointers into storage, uniform, workgroup and private memory passed to functions (also on
// to further functions), and a pointer that stays where it was formed when its index changes.
TEST_F(GpuTest, WgslPointerParametersReachTheirVariables) {
  std::vector<std::int32_t> cells;
  for (std::int32_t i = 0; i < 16; ++i) cells.insert(cells.end(), {i * 100, 0});
  const std::vector<std::int32_t> params = {5, -7, 11, 13};
  Buffer cell_buf = buffer_of(cells, BufferUsage::Storage | BufferUsage::CopySrc);
  Buffer param_buf = buffer_of(params, BufferUsage::Uniform);
  Buffer out =
      device_.create_buffer({.size = 16 * 4, .usage = BufferUsage::Storage | BufferUsage::CopySrc});
  ShaderModule module;
  auto error = caught([&] { module = device_.create_shader_module(wgsl_file("gpu_pointers")); });
  ASSERT_FALSE(error) << error->to_string();
  run_once(device_, queue_, module,
           {{kReadWrite, &cell_buf}, {kUniform, &param_buf}, {kReadWrite, &out}});

  auto c = read_as<std::int32_t>(cell_buf, 32);
  auto o = read_as<std::int32_t>(out, 16);
  for (std::int32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(c[2 * i], i * 100 + 3) << i;
    EXPECT_EQ(c[2 * i + 1], 2) << i;
    EXPECT_EQ(c[2 * (i + 8)], (i + 8) * 100 + params[static_cast<std::size_t>(i % 4)]) << i;
    EXPECT_EQ(c[2 * (i + 8) + 1], 1) << i;
    EXPECT_EQ(o[static_cast<std::size_t>(i)], i * 10) << i;
    EXPECT_EQ(o[static_cast<std::size_t>(8 + i)], 12) << i;  // each call sees its own write
  }
}

// Gathers, comparisons and clamped loads on array textures, and a sample with an offset, run
// in a compute shader. Each 2x2 layer L holds red 10 + 10 * (2y + x) + 100L and blue
// 5 + x + 2y + 50L; the depth layers hold 0.25 and 0.75.
TEST_F(GpuTest, WgslArrayTexturesGatherCompareAndLoad) {
  ShaderModule module;
  auto error =
      caught([&] { module = device_.create_shader_module(wgsl_file("gpu_array_textures")); });
  ASSERT_FALSE(error) << error->to_string();
  Texture colours =
      device_.create_texture({.size = {2, 2, 2},
                              .format = TextureFormat::Rgba8Unorm,
                              .usage = TextureUsage::TextureBinding | TextureUsage::CopyDst});
  std::vector<std::uint8_t> texels;
  for (int layer = 0; layer < 2; ++layer)
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 2; ++x)
        texels.insert(texels.end(),
                      {static_cast<std::uint8_t>(10 + 10 * (2 * y + x) + 100 * layer), 0,
                       static_cast<std::uint8_t>(5 + x + 2 * y + 50 * layer), 255});
  queue_.write_texture({.texture = colours}, std::as_bytes(std::span(texels)),
                       {.bytes_per_row = 8, .rows_per_image = 2}, {2, 2, 2});
  Texture depths = device_.create_texture(
      {.size = {2, 2, 2},
       .format = TextureFormat::Depth32Float,
       .usage = TextureUsage::RenderAttachment | TextureUsage::TextureBinding});
  Buffer out =
      device_.create_buffer({.size = 6 * 16, .usage = BufferUsage::Storage | BufferUsage::CopySrc});
  auto texture_entry = [](std::uint32_t binding, TextureSampleType type) {
    return BindGroupLayoutEntry{
        .binding = binding,
        .visibility = ShaderStage::Compute,
        .type = TextureBindingLayout{.sample_type = type,
                                     .view_dimension = TextureViewDimension::D2Array}};
  };
  BindGroupLayout bgl = device_.create_bind_group_layout(
      {.entries = {
           texture_entry(0, TextureSampleType::Float),
           texture_entry(1, TextureSampleType::Depth),
           {.binding = 2, .visibility = ShaderStage::Compute, .type = SamplerBindingLayout{}},
           {.binding = 3,
            .visibility = ShaderStage::Compute,
            .type = SamplerBindingLayout{.type = SamplerBindingType::Comparison}},
           {.binding = 4,
            .visibility = ShaderStage::Compute,
            .type = BufferBindingLayout{.type = BufferBindingType::Storage}}}});
  ComputePipeline p = device_.create_compute_pipeline(
      {.layout = device_.create_pipeline_layout({.bind_group_layouts = {bgl}}),
       .module = module,
       .entry_point = "main"});
  BindGroup bg = device_.create_bind_group(
      {.layout = bgl,
       .entries = {{0, colours.create_view({.dimension = TextureViewDimension::D2Array})},
                   {1, depths.create_view({.dimension = TextureViewDimension::D2Array})},
                   {2, device_.create_sampler({})},
                   {3, device_.create_sampler({.compare = CompareFunction::Less})},
                   {4, BufferBinding{out}}}});
  CommandEncoder e = device_.create_command_encoder();
  for (std::uint32_t layer = 0; layer < 2; ++layer) {
    e.begin_render_pass({.depth_stencil_attachment =
                             RenderPassDepthStencilAttachment{
                                 .view = depths.create_view({.dimension = TextureViewDimension::D2,
                                                             .base_array_layer = layer,
                                                             .array_layer_count = 1}),
                                 .depth_clear_value = layer == 0 ? 0.25f : 0.75f}})
        .end();
  }
  ComputePassEncoder pass = e.begin_compute_pass();
  pass.set_pipeline(p);
  pass.set_bind_group(0, bg);
  pass.dispatch_workgroups(1);
  pass.end();
  submit(e);

  auto got = read_as<float>(out, 24);
  auto unorm = [](int v) { return static_cast<float>(v) / 255.0f; };
  // Gathers give (x0, y1), (x1, y1), (x1, y0), (x0, y0).
  const std::vector<float> want = {
      unorm(130), unorm(140), unorm(120), unorm(110), unorm(7),   unorm(8), unorm(6),  unorm(5),
      unorm(120), 0,          unorm(56),  1,          unorm(120), 0,        unorm(56), 1,
      unorm(140), 0,          unorm(58),  1,          0,          1,        1,         0.75f};
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_NEAR(got[i], want[i], 1e-6f) << "component " << i;
}

// modf, frexp, quantizeToF16 and the packed 8-bit integer builtins, per invocation on one
// row of inputs; every result is written as its bit pattern.
constexpr std::uint32_t kByteSlots = 36;
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
float to_f16_and_back(float f) { return static_cast<float>(static_cast<_Float16>(f)); }
std::int32_t byte_of(std::uint32_t w, int k, bool sign) {
  const auto b = static_cast<std::int32_t>((w >> (8 * k)) & 0xffu);
  return sign && b >= 128 ? b - 256 : b;
}

TEST_F(GpuTest, WgslSplitQuantizeAndPackedBytesMatchTheCpu) {
  struct Row {
    float f[4];
    std::int32_t v[4];
    std::uint32_t w[2];
    std::uint32_t pad[2];
  };
  static_assert(sizeof(Row) == 48);
  std::vector<Row> rows;
  const float fs[8][4] = {{-2.75f, 3.0f, 0.1f, 1000.3f},       {0.0f, -0.0f, 1.0f, -1.0f},
                          {12.5f, -0.001f, 65504.0f, 2049.0f}, {1e4f, -7.5e-3f, 0.5f, 1.0001f},
                          {-123.456f, 5.999f, 2.0f, 3.14159f}, {7.0f, -7.0f, 0.75f, -0.3f},
                          {1.5e-3f, 99.99f, -3e4f, 42.0f},     {-0.5f, 0.25f, 8.0f, 1234.5678f}};
  const std::int32_t vs[8][4] = {{-1, 2, -128, 383},   {0, 255, 256, -300},   {127, 128, -129, 1},
                                 {-7, 7, 1000, -1000}, {5, 6, 7, 8},          {-2, -3, -4, -5},
                                 {200, -200, 90, 0},   {1, -1, 65535, -65536}};
  const std::uint32_t ws[8][2] = {{0x7f8002ffu, 0x01020304u}, {0xffffffffu, 0xffffffffu},
                                  {0x80808080u, 0x7f7f7f7fu}, {0x12345678u, 0x9abcdef0u},
                                  {0u, 0xffffffffu},          {0x01ff01ffu, 0xff01ff01u},
                                  {0xdeadbeefu, 0x00000001u}, {0x7f7f7f7fu, 0x7f7f7f7fu}};
  for (int i = 0; i < 8; ++i) {
    Row r{};
    for (int k = 0; k < 4; ++k) r.f[k] = fs[i][k], r.v[k] = vs[i][k];
    r.w[0] = ws[i][0];
    r.w[1] = ws[i][1];
    rows.push_back(r);
  }
  Buffer row_buf = buffer_of(rows, BufferUsage::Storage);
  Buffer out = device_.create_buffer(
      {.size = 8 * kByteSlots * 4, .usage = BufferUsage::Storage | BufferUsage::CopySrc});
  ShaderModule module;
  auto error =
      caught([&] { module = device_.create_shader_module(wgsl_file("gpu_split_and_pack")); });
  ASSERT_FALSE(error) << error->to_string();
  run_once(device_, queue_, module, {{kReadOnly, &row_buf}, {kReadWrite, &out}});

  auto got = read_as<std::uint32_t>(out, 8 * kByteSlots);
  for (std::uint32_t i = 0; i < 8; ++i) {
    const Row& r = rows[i];
    std::vector<std::uint32_t> want(kByteSlots);
    for (int k = 0; k < 4; ++k) {
      // The fraction is e - trunc(e).
      const float whole = std::trunc(r.f[k]);
      const float fract = r.f[k] - whole;
      int ex = 0;
      const float mant = std::frexp(r.f[k], &ex);
      want[static_cast<std::size_t>(k)] = bits(fract);
      want[static_cast<std::size_t>(4 + k)] = bits(whole);
      want[static_cast<std::size_t>(8 + k)] = bits(mant);
      want[static_cast<std::size_t>(12 + k)] = static_cast<std::uint32_t>(ex);
      want[static_cast<std::size_t>(16 + k)] = bits(to_f16_and_back(r.f[k]));
    }
    want[20] = bits(std::trunc(r.f[1]) + to_f16_and_back(r.f[3]));
    int ex = 0;
    std::frexp(r.f[2], &ex);
    want[21] = static_cast<std::uint32_t>(ex);
    std::uint32_t p_i8 = 0, p_u8 = 0, p_i8c = 0, p_u8c = 0;
    for (int k = 0; k < 4; ++k) {
      const std::int32_t v = r.v[k];
      const auto u = static_cast<std::uint32_t>(v);
      p_i8 |= (u & 0xffu) << (8 * k);
      p_u8 |= (u & 0xffu) << (8 * k);
      p_i8c |= (static_cast<std::uint32_t>(std::clamp(v, -128, 127)) & 0xffu) << (8 * k);
      p_u8c |= std::min(u, 255u) << (8 * k);
    }
    want[22] = p_i8;
    want[23] = p_u8;
    want[24] = p_i8c;
    want[25] = p_u8c;
    std::int32_t dot_i = 0;
    std::uint32_t dot_u = 0;
    for (int k = 0; k < 4; ++k) {
      want[static_cast<std::size_t>(26 + k)] = static_cast<std::uint32_t>(byte_of(r.w[0], k, true));
      want[static_cast<std::size_t>(30 + k)] =
          static_cast<std::uint32_t>(byte_of(r.w[0], k, false));
      dot_i += byte_of(r.w[0], k, true) * byte_of(r.w[1], k, true);
      dot_u += static_cast<std::uint32_t>(byte_of(r.w[0], k, false) * byte_of(r.w[1], k, false));
    }
    want[34] = static_cast<std::uint32_t>(dot_i);
    want[35] = dot_u;
    for (std::uint32_t s = 0; s < kByteSlots; ++s) {
      // WGSL lets a zero's sign go (GLSL's modf keeps the argument's), so float slots compare -0 as
      // +0.
      const bool is_float = s < 12 || (s >= 16 && s <= 20);
      auto unsigned_zero = [&](std::uint32_t b) { return is_float && b == 0x80000000u ? 0u : b; };
      EXPECT_EQ(unsigned_zero(got[i * kByteSlots + s]), unsigned_zero(want[s]))
          << "row " << i << " slot " << s;
    }
  }
}

// Storage textures: read-only, write-only (into one layer of an array, with a store outside
// the texture dropped) and read-write.
TEST_F(GpuTest, WgslStorageTexturesLoadAndStore) {
  ShaderModule module;
  auto error =
      caught([&] { module = device_.create_shader_module(wgsl_file("gpu_storage_textures")); });
  ASSERT_FALSE(error) << error->to_string();
  const TextureUsages usage =
      TextureUsage::StorageBinding | TextureUsage::CopyDst | TextureUsage::CopySrc;
  Texture src = device_.create_texture(
      {.size = {4, 4, 1}, .format = TextureFormat::R32Float, .usage = usage});
  Texture dst = device_.create_texture(
      {.size = {4, 4, 2}, .format = TextureFormat::Rgba8Unorm, .usage = usage});
  Texture counts =
      device_.create_texture({.size = {4, 4, 1}, .format = TextureFormat::R32Uint, .usage = usage});
  std::vector<float> values;
  std::vector<std::uint32_t> initial;
  for (std::uint32_t i = 0; i < 16; ++i) {
    values.push_back(static_cast<float>(i) / 15.0f);
    initial.push_back(i + 1);
  }
  queue_.write_texture({.texture = src}, std::as_bytes(std::span(values)), {.bytes_per_row = 16},
                       {4, 4, 1});
  queue_.write_texture({.texture = counts}, std::as_bytes(std::span(initial)),
                       {.bytes_per_row = 16}, {4, 4, 1});
  auto entry = [](std::uint32_t binding, StorageTextureAccess access, TextureFormat format,
                  TextureViewDimension dim) {
    return BindGroupLayoutEntry{.binding = binding,
                                .visibility = ShaderStage::Compute,
                                .type = StorageTextureBindingLayout{
                                    .access = access, .format = format, .view_dimension = dim}};
  };
  BindGroupLayout bgl = device_.create_bind_group_layout(
      {.entries = {entry(0, StorageTextureAccess::ReadOnly, TextureFormat::R32Float,
                         TextureViewDimension::D2),
                   entry(1, StorageTextureAccess::WriteOnly, TextureFormat::Rgba8Unorm,
                         TextureViewDimension::D2Array),
                   entry(2, StorageTextureAccess::ReadWrite, TextureFormat::R32Uint,
                         TextureViewDimension::D2)}});
  ComputePipeline p = device_.create_compute_pipeline(
      {.layout = device_.create_pipeline_layout({.bind_group_layouts = {bgl}}),
       .module = module,
       .entry_point = "main"});
  BindGroup bg = device_.create_bind_group(
      {.layout = bgl,
       .entries = {{0, src.create_view()},
                   {1, dst.create_view({.dimension = TextureViewDimension::D2Array})},
                   {2, counts.create_view()}}});
  CommandEncoder e = device_.create_command_encoder();
  ComputePassEncoder pass = e.begin_compute_pass();
  pass.set_pipeline(p);
  pass.set_bind_group(0, bg);
  pass.dispatch_workgroups(1);
  pass.end();
  submit(e);

  auto layer0 = as_rgba8(read_texture(dst, 0, 0));
  auto layer1 = as_rgba8(read_texture(dst, 0, 1));
  auto bytes = read_texture(counts);
  std::vector<std::uint32_t> c(16);
  std::memcpy(c.data(), bytes.data(), 64);
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 0; x < 4; ++x) {
      const std::uint32_t i = y * 4 + x;
      const float v = values[i];
      EXPECT_EQ(layer1[i],
                (Rgba8{static_cast<std::uint8_t>(std::lround(v * 255.0f)),
                       static_cast<std::uint8_t>(std::lround((1.0f - v) * 255.0f)), 4, 2}))
          << x << "," << y;
      EXPECT_EQ(layer0[i], (Rgba8{0, 0, 0, 0})) << "stores outside the texture are dropped";
      // The read is clamped to the last row.
      EXPECT_EQ(c[i], initial[12 + x] * 2 + x) << x << "," << y;
    }
  }
}

// Vertices pulled from a storage buffer; the colour says which way the triangle faced
// (red), which instance drew it (green, flat) and what the texture holds (blue).
class WgslDrawTest : public GpuTest {
 protected:
  // Draws one big triangle (counter-clockwise in y-up clip space, or clockwise) as instance 5
  // into a cleared 64x64 target and gives its pixels.
  std::vector<Rgba8> draw(bool clockwise, CullMode cull) {
    ShaderModule module;
    auto error = caught([&] { module = device_.create_shader_module(wgsl_file("gpu_draw")); });
    EXPECT_FALSE(error) << error->to_string();
    std::vector<float> corners = {-1, -1, 3, -1, -1, 3};
    if (clockwise) corners = {-1, -1, -1, 3, 3, -1};
    Buffer corner_buf = buffer_of(corners, BufferUsage::Storage);
    Texture image =
        device_.create_texture({.size = {2, 2, 1},
                                .format = TextureFormat::Rgba8Unorm,
                                .usage = TextureUsage::TextureBinding | TextureUsage::CopyDst});
    // Blue 10, 20 on the top row, 30, 40 below.
    const std::vector<std::uint8_t> texels = {0, 0, 10, 0, 0, 0, 20, 0, 0, 0, 30, 0, 0, 0, 40, 0};
    queue_.write_texture({.texture = image}, std::as_bytes(std::span(texels)), {.bytes_per_row = 8},
                         {2, 2, 1});
    BindGroupLayout bgl = device_.create_bind_group_layout(
        {.entries = {
             {.binding = 0,
              .visibility = ShaderStage::Vertex,
              .type = BufferBindingLayout{.type = BufferBindingType::ReadOnlyStorage}},
             {.binding = 1, .visibility = ShaderStage::Fragment, .type = TextureBindingLayout{}}}});
    RenderPipeline p = device_.create_render_pipeline(
        {.layout = device_.create_pipeline_layout({.bind_group_layouts = {bgl}}),
         .vertex = {.module = module, .entry_point = "vs"},
         .primitive = {.cull_mode = cull},
         .fragment = FragmentState{.module = module,
                                   .entry_point = "fs",
                                   .targets = {{.format = TextureFormat::Rgba8Unorm}}}});
    BindGroup bg = device_.create_bind_group(
        {.layout = bgl, .entries = {{0, BufferBinding{corner_buf}}, {1, image.create_view()}}});
    Texture target =
        device_.create_texture({.size = {64, 64, 1},
                                .format = TextureFormat::Rgba8Unorm,
                                .usage = TextureUsage::RenderAttachment | TextureUsage::CopySrc});
    CommandEncoder e = device_.create_command_encoder();
    RenderPassEncoder pass =
        e.begin_render_pass({.color_attachments = {RenderPassColorAttachment{
                                 .view = target.create_view(), .clear_value = {0, 0, 0, 0}}}});
    pass.set_pipeline(p);
    pass.set_bind_group(0, bg);
    pass.draw(3, 1, 0, 5);
    pass.end();
    submit(e);
    return as_rgba8(read_texture(target));
  }
};

TEST_F(WgslDrawTest, FrontFacingTriangleShowsInstanceAndTexels) {
  auto px = draw(false, CullMode::Back);
  EXPECT_EQ(px[0], (Rgba8{255, 5, 10, 255}));
  EXPECT_EQ(px[63], (Rgba8{255, 5, 20, 255}));
  EXPECT_EQ(px[63 * 64], (Rgba8{255, 5, 30, 255}));
  EXPECT_EQ(px[63 * 64 + 63], (Rgba8{255, 5, 40, 255}));
}

TEST_F(WgslDrawTest, BackFacingTriangleIsCulledOrSeenFromBehind) {
  EXPECT_EQ(draw(true, CullMode::Back)[32 * 64 + 32], (Rgba8{0, 0, 0, 0}));
  EXPECT_EQ(draw(true, CullMode::None)[32 * 64 + 32], (Rgba8{0, 5, 40, 255}));
  EXPECT_EQ(draw(false, CullMode::Front)[32 * 64 + 32], (Rgba8{0, 0, 0, 0}));
}

// One value interpolated four ways over a triangle whose second corner is twice as far away
// (w = 2): perspective-correct and linear differ; centroid and per-sample sampling on a
// single-sample target give the values at the pixel centre.
TEST_F(GpuTest, WgslInterpolationIsPerspectiveLinearCentroidOrPerSample) {
  ShaderModule module;
  auto error =
      caught([&] { module = device_.create_shader_module(wgsl_file("gpu_interpolation")); });
  ASSERT_FALSE(error) << error->to_string();
  Texture target =
      device_.create_texture({.size = {64, 64, 1},
                              .format = TextureFormat::Rgba8Unorm,
                              .usage = TextureUsage::RenderAttachment | TextureUsage::CopySrc});
  RenderPipeline p = device_.create_render_pipeline(
      {.layout = device_.create_pipeline_layout({}),
       .vertex = {.module = module, .entry_point = "vs"},
       .fragment = FragmentState{.module = module,
                                 .entry_point = "fs",
                                 .targets = {{.format = TextureFormat::Rgba8Unorm}}}});
  CommandEncoder e = device_.create_command_encoder();
  RenderPassEncoder pass =
      e.begin_render_pass({.color_attachments = {RenderPassColorAttachment{
                               .view = target.create_view(), .clear_value = {0, 0, 0, 0}}}});
  pass.set_pipeline(p);
  pass.draw(3);
  pass.end();
  submit(e);
  auto px = as_rgba8(read_texture(target));
  for (auto [x, y] : {std::pair{32, 32}, {60, 10}, {5, 60}, {50, 50}, {1, 1}}) {
    // The second corner's screen-space weight grows with x alone: the triangle spans x from -1
    // to 3.
    const double b1 = ((x + 0.5) / 32.0 - 1.0 + 1.0) / 4.0;
    const double linear = b1, perspective = (b1 / 2.0) / (1.0 - b1 / 2.0);
    const Rgba8 got = px[static_cast<std::size_t>(y * 64 + x)];
    EXPECT_NEAR(got.r, perspective * 255.0, 1.5) << x << "," << y;
    EXPECT_NEAR(got.g, linear * 255.0, 1.5) << x << "," << y;
    EXPECT_NEAR(got.b, linear * 255.0, 1.5) << x << "," << y;
    EXPECT_NEAR(got.a, perspective * 255.0, 1.5) << x << "," << y;
  }
  EXPECT_GT(px[32 * 64 + 32].g - px[32 * 64 + 32].r, 20);
}

// Comparison sampling of a depth texture (left half passes, right half fails), a clamped
// sample index into a multisampled texture, and discarded fragments at the bottom.
TEST_F(GpuTest, WgslComparisonSamplingMultisampledLoadsAndDiscard) {
  ShaderModule module;
  auto error = caught([&] { module = device_.create_shader_module(wgsl_file("gpu_sampling")); });
  ASSERT_FALSE(error) << error->to_string();
  Texture depth = device_.create_texture(
      {.size = {64, 64, 1},
       .format = TextureFormat::Depth32Float,
       .usage = TextureUsage::RenderAttachment | TextureUsage::TextureBinding});
  Texture ms = device_.create_texture(
      {.size = {64, 64, 1},
       .sample_count = 4,
       .format = TextureFormat::Rgba8Unorm,
       .usage = TextureUsage::RenderAttachment | TextureUsage::TextureBinding});
  Texture target =
      device_.create_texture({.size = {64, 64, 1},
                              .format = TextureFormat::Rgba8Unorm,
                              .usage = TextureUsage::RenderAttachment | TextureUsage::CopySrc});
  BindGroupLayout bgl = device_.create_bind_group_layout(
      {.entries = {
           {.binding = 0,
            .visibility = ShaderStage::Fragment,
            .type = TextureBindingLayout{.sample_type = TextureSampleType::Depth}},
           {.binding = 1,
            .visibility = ShaderStage::Fragment,
            .type = SamplerBindingLayout{.type = SamplerBindingType::Comparison}},
           {.binding = 2,
            .visibility = ShaderStage::Fragment,
            .type = TextureBindingLayout{.sample_type = TextureSampleType::UnfilterableFloat,
                                         .multisampled = true}}}});
  RenderPipeline p = device_.create_render_pipeline(
      {.layout = device_.create_pipeline_layout({.bind_group_layouts = {bgl}}),
       .vertex = {.module = module, .entry_point = "vs"},
       .fragment = FragmentState{.module = module,
                                 .entry_point = "fs",
                                 .targets = {{.format = TextureFormat::Rgba8Unorm}}}});
  BindGroup bg = device_.create_bind_group(
      {.layout = bgl,
       .entries = {{0, depth.create_view()},
                   {1, device_.create_sampler({.compare = CompareFunction::Less})},
                   {2, ms.create_view()}}});
  CommandEncoder e = device_.create_command_encoder();
  e.begin_render_pass({.color_attachments = {RenderPassColorAttachment{
                           .view = ms.create_view(), .clear_value = {0.2, 0.4, 0.6, 0.8}}}})
      .end();
  e.begin_render_pass(
       {.depth_stencil_attachment = RenderPassDepthStencilAttachment{.view = depth.create_view(),
                                                                     .depth_clear_value = 0.5f}})
      .end();
  RenderPassEncoder pass =
      e.begin_render_pass({.color_attachments = {RenderPassColorAttachment{
                               .view = target.create_view(), .clear_value = {0, 0, 0, 0}}}});
  pass.set_pipeline(p);
  pass.set_bind_group(0, bg);
  pass.draw(3);
  pass.end();
  submit(e);
  auto px = as_rgba8(read_texture(target));
  EXPECT_EQ(px[10 * 64 + 10], (Rgba8{255, 102, 153, 255}));
  EXPECT_EQ(px[10 * 64 + 50], (Rgba8{0, 102, 153, 255}));
  EXPECT_EQ(px[60 * 64 + 10], (Rgba8{0, 0, 0, 0}));
}

}  // namespace
// Storage writes from fragment shaders, and a storage format beyond the basic set: both need
// device features the layer turns on when the adapter has them.
TEST_F(GpuTest, WgslFragmentStoresAndExtendedStorageFormats) {
  ShaderModule module;
  auto error =
      caught([&] { module = device_.create_shader_module(wgsl_file("gpu_fragment_stores")); });
  ASSERT_FALSE(error) << error->to_string();
  BindGroupLayout bgl = device_.create_bind_group_layout(
      {.entries = {{.binding = 0,
                    .visibility = ShaderStage::Fragment,
                    .type = BufferBindingLayout{.type = BufferBindingType::Storage}}}});
  Texture target =
      device_.create_texture({.size = {8, 8, 1},
                              .format = TextureFormat::Rgba8Unorm,
                              .usage = TextureUsage::RenderAttachment | TextureUsage::CopySrc});
  RenderPipeline p = device_.create_render_pipeline(
      {.layout = device_.create_pipeline_layout({.bind_group_layouts = {bgl}}),
       .vertex = {.module = module, .entry_point = "vs"},
       .fragment = FragmentState{.module = module,
                                 .entry_point = "fs",
                                 .targets = {{.format = TextureFormat::Rgba8Unorm}}}});
  Buffer hits =
      buffer_of(std::vector<std::uint32_t>{0}, BufferUsage::Storage | BufferUsage::CopySrc);
  BindGroup bg = device_.create_bind_group({.layout = bgl, .entries = {{0, BufferBinding{hits}}}});
  CommandEncoder e = device_.create_command_encoder();
  RenderPassEncoder pass =
      e.begin_render_pass({.color_attachments = {RenderPassColorAttachment{
                               .view = target.create_view(), .clear_value = {0, 0, 0, 0}}}});
  pass.set_pipeline(p);
  pass.set_bind_group(0, bg);
  pass.draw(3);
  pass.end();
  submit(e);
  EXPECT_EQ(read_as<std::uint32_t>(hits, 1), std::vector<std::uint32_t>{64});
  // The fixture fails the test if the validation layer objected to either.
}

}  // namespace qm_gpu::testing
