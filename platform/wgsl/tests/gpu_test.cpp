// Translated WGSL run on the device: each compute shader of gpu/ writes what it computed into
// one storage buffer of u32 words, which is read back and compared with what WGSL defines.
// These are the forms whose GLSL compiles yet could compute something else.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gpu/tests/gpu_fixture.hpp"

namespace qm_wgsl {
namespace {

using namespace qm_gpu;
using qm_gpu::testing::GpuTest;

std::string shader(const std::string& name) {
  std::ifstream in(std::string(QM_WGSL_GPU_SHADER_DIR) + "/" + name + ".wgsl", std::ios::binary);
  EXPECT_TRUE(in) << "no shader " << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The continuing block of continuing_reads_body.wgsl, run on the CPU.
std::vector<std::uint32_t> continuing_expected() {
  std::uint32_t total = 0, i = 0;
  std::vector<std::uint32_t> arr = {1, 2, 3, 4};
  while (true) {
    const std::uint32_t before = 1000, x = i * 2, y = x + 1;
    std::uint32_t& p = arr[i % 4];
    if (i != 1) total += before;
    total += x + y * 10 + p * 100;
    p += 1;
    if (++i >= 4) break;
  }
  return {total, i, arr[0], arr[1], arr[2], arr[3]};
}

// loops_inside_continuing.wgsl, run on the CPU: C++'s break and continue leave the innermost
// loop just as WGSL's do, and the outer loop's continuing block runs after every pass.
std::vector<std::uint32_t> loops_inside_continuing_expected() {
  std::uint32_t i = 0, inner = 0;
  while (true) {
    i += 1;
    for (;;) {
      inner += 1;
      break;
    }
    if (i >= 2) break;
  }
  std::uint32_t j = 0, sum = 0, threes = 0;
  while (true) {
    j += 1;
    if (j != 2) sum += 100;
    for (std::uint32_t k = 0; k < 6; ++k) {
      if (k == 1) continue;
      switch (k) {
        case 3: break;
        default: sum += k;
      }
      if (k == 3) threes += 1;
      if (k == 4) break;
    }
    std::uint32_t w = 0;
    while (true) {
      w += 1;
      if (w == 3) break;
    }
    sum += w * 1000;
    if (j >= 3) break;
  }
  return {i, inner, j, sum, threes};
}

struct Case {
  const char* shader;
  std::uint32_t words;                  // the output buffer's length
  std::vector<std::uint32_t> expected;  // its first words
  bool sampled = false;  // also binds the four-texel row and a linear, repeating sampler
  PipelineConstants constants = {};
};

// override_sized_workgroup.wgsl with five rows of three.
std::vector<std::uint32_t> override_sized_expected() {
  std::vector<std::uint32_t> out(40, 0);
  out[0] = 15;
  std::uint32_t sum = 0;
  for (std::uint32_t r = 0; r < 5; ++r)
    for (std::uint32_t k = 0; k < 3; ++k) {
      const std::uint32_t cell = r < 4 ? r * 10 + k + 1 : k == 2 ? 77 : 0;
      out[1 + r * 3 + k] = cell;
      sum += cell;
    }
  for (std::uint32_t r = 0; r < 5; ++r) out[20 + r] = r < 4 ? 1 : 0;
  out[30] = sum;
  out[39] = 77;
  return out;
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      // a[k] starts at 100 + k; statement k (from 1) applies its operator to a[k] only.
      {"compound_assignment",
       32,
       {100, 106, 97, 309, 52, 0, 96, 363, 147, 436, 55, 112, 111, 120, 1114, 115,
        // calls, i, then v after v[1] *= 2
        15, 15, 10, 40, 30, 40,
        // out[16 + 14] += 3, and nothing else
        0, 0, 0, 0, 0, 0, 0, 0, 3, 0}},
      {"select_both_arms", 16, {2, 123, 1, 123, 2, 11, 123, 2, 12, 123}},
      {"float_to_int_constants",
       16,
       {4294967295u, 4294967295u, 4294967294u, 0, 2147483647u, 2147483647u, 0x80000000u,
        0x80000000u, 0x80000001u, 4294967295u, 16777217u, 16777217u, 4294967040u, 16777216u}},
      {"continuing_reads_body", 8, continuing_expected()},
      {"loops_inside_continuing", 8, loops_inside_continuing_expected()},
      {"pointer_arguments", 16, {6, 10, 120, 30, 1, 2, 43, 4, 7, 9, 40}},
      {"sample_base_clamp_to_edge", 8, {0, 50, 40, 0, 20}, true},
      {"override_sized_workgroup", 40, override_sized_expected(), false, {{"rows", 5}}},
  };
  return all;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.shader; }

class TranslatedShader : public GpuTest, public ::testing::WithParamInterface<Case> {};

TEST_P(TranslatedShader, WritesWhatWgslDefines) {
  const Case& c = GetParam();
  ShaderModule module;
  auto error = caught([&] {
    module =
        device_.create_shader_module({.label = c.shader, .source = WgslSource{shader(c.shader)}});
  });
  ASSERT_FALSE(error) << error->to_string();
  Buffer out = buffer_of(std::vector<std::uint32_t>(c.words, 0),
                         BufferUsage::Storage | BufferUsage::CopySrc);
  std::vector<BindGroupLayoutEntry> layout = {
      {.binding = 0,
       .visibility = ShaderStage::Compute,
       .type = BufferBindingLayout{.type = BufferBindingType::Storage}}};
  std::vector<BindGroupEntry> entries = {{0, BufferBinding{out}}};
  if (c.sampled) {
    Texture row =
        device_.create_texture({.size = {4, 1, 1},
                                .format = TextureFormat::Rgba8Unorm,
                                .usage = TextureUsage::TextureBinding | TextureUsage::CopyDst});
    const std::vector<std::uint8_t> texels = {0,   0, 0, 255, 100, 0, 0, 255,
                                              200, 0, 0, 255, 40,  0, 0, 255};
    queue_.write_texture({.texture = row}, std::as_bytes(std::span(texels)), {.bytes_per_row = 16},
                         {4, 1, 1});
    layout.push_back(
        {.binding = 1, .visibility = ShaderStage::Compute, .type = TextureBindingLayout{}});
    layout.push_back(
        {.binding = 2, .visibility = ShaderStage::Compute, .type = SamplerBindingLayout{}});
    entries.push_back({1, row.create_view()});
    entries.push_back({2, device_.create_sampler({.address_mode_u = AddressMode::Repeat,
                                                  .address_mode_v = AddressMode::Repeat,
                                                  .mag_filter = FilterMode::Linear,
                                                  .min_filter = FilterMode::Linear})});
  }
  BindGroupLayout bgl = device_.create_bind_group_layout({.entries = std::move(layout)});
  ComputePipeline pipeline = device_.create_compute_pipeline(
      {.layout = device_.create_pipeline_layout({.bind_group_layouts = {bgl}}),
       .module = module,
       .entry_point = "main",
       .constants = c.constants});
  BindGroup group = device_.create_bind_group({.layout = bgl, .entries = std::move(entries)});
  CommandEncoder encoder = device_.create_command_encoder();
  ComputePassEncoder pass = encoder.begin_compute_pass();
  pass.set_pipeline(pipeline);
  pass.set_bind_group(0, group);
  pass.dispatch_workgroups(1);
  pass.end();
  submit(encoder);

  const auto got = read_as<std::uint32_t>(out, c.words);
  for (std::size_t k = 0; k < c.expected.size(); ++k)
    EXPECT_EQ(got[k], c.expected[k]) << c.shader << " word " << k;
}

INSTANTIATE_TEST_SUITE_P(Wgsl, TranslatedShader, ::testing::ValuesIn(cases()),
                         [](const auto& p) { return std::string(p.param.shader); });

}  // namespace
}  // namespace qm_wgsl
