/*
 * Checks the reflection that check() produces for a module with vertex, fragment and compute entry
 * points. Each entry point lists only the bindings it uses, with kind, group, binding and minimum
 * size or texture details. It also lists location inputs and outputs ordered by location, builtin
 * inputs by name, and the compute workgroup size.
 */
#include <gtest/gtest.h>

#include "platform/wgsl/wgsl.hpp"

namespace {

TEST(Reflect, EntryPointsWithBindingsInputsAndOutputs) {
  const std::string text =
      "struct Camera { view: mat4x4f, eye: vec3f }\n"
      "@group(0) @binding(0) var<uniform> camera: Camera;\n"
      "@group(1) @binding(2) var<storage, read> items: array<vec4f>;\n"
      "@group(1) @binding(0) var tex: texture_depth_2d_array;\n"
      "@group(1) @binding(1) var cmp: sampler_comparison;\n"
      "@group(2) @binding(0) var table: binding_array<texture_2d<u32>, 8>;\n"
      "@group(3) @binding(0) var<storage, read_write> counter: atomic<u32>;\n"
      "struct VOut { @builtin(position) pos: vec4f, @location(1) uv: vec2f, @location(0) "
      "@interpolate(flat) id: u32 }\n"
      "@vertex fn vs(@location(3) p: vec3f, @location(0) n: vec4f, @builtin(vertex_index) i: u32) "
      "-> VOut {\n"
      "  return VOut(camera.view * vec4(p, 1.0) + items[i] + n, vec2f(), i);\n"
      "}\n"
      "@fragment fn fs(v: VOut) -> @location(0) vec4f {\n"
      "  let d = textureSampleCompareLevel(tex, cmp, v.uv, 0, 0.5);\n"
      "  return vec4f(textureLoad(table[v.id], vec2i(0), 0)) * d;\n"
      "}\n"
      "@compute @workgroup_size(8, 4) fn cs() { atomicAdd(&counter, 1u); }\n";
  const auto checked = qm_wgsl::check(text);
  ASSERT_TRUE(checked) << checked.error().text;
  const auto& eps = checked->reflection.entry_points;
  ASSERT_EQ(eps.size(), 3u);

  // vs uses only camera and items, so tex, cmp, table and counter are absent from its bindings.
  const auto& vs = eps[0];
  EXPECT_EQ(vs.name, "vs");
  EXPECT_EQ(vs.stage, qm_wgsl::ShaderStage::Vertex);
  ASSERT_EQ(vs.bindings.size(), 2u);
  EXPECT_EQ(vs.bindings[0].kind, qm_wgsl::BindingKind::UniformBuffer);
  // Camera holds a mat4x4f of 64 bytes and then a vec3f at 64, ending at 76. The struct alignment
  // of 16 rounds the size up to 80.
  EXPECT_EQ(vs.bindings[0].min_binding_size, 80u);
  EXPECT_EQ(vs.bindings[1].kind, qm_wgsl::BindingKind::ReadOnlyStorageBuffer);
  EXPECT_EQ(vs.bindings[1].group, 1u);
  EXPECT_EQ(vs.bindings[1].binding, 2u);
  // For a runtime-sized array, the minimum size is one element, a vec4f of 16 bytes.
  EXPECT_EQ(vs.bindings[1].min_binding_size, 16u);
  ASSERT_EQ(vs.inputs.size(), 2u);
  // Location 0 comes before location 3 although p is declared first, so inputs are ordered by
  // location. The builtin vertex_index is listed apart from the location inputs.
  EXPECT_EQ(vs.inputs[0].location, 0u);
  EXPECT_EQ(vs.inputs[0].type, "vec4<f32>");
  EXPECT_EQ(vs.inputs[1].location, 3u);
  EXPECT_EQ(vs.inputs[1].components, 3u);
  EXPECT_EQ(vs.builtin_inputs, std::vector<std::string>{"vertex_index"});
  // The position builtin is not counted among the location outputs. Location 0 (id, flat u32)
  // comes before location 1 (uv).
  ASSERT_EQ(vs.outputs.size(), 2u);
  EXPECT_EQ(vs.outputs[0].interpolation, "flat");
  EXPECT_EQ(vs.outputs[0].scalar, qm_wgsl::TypeKind::U32);

  const auto& fs = eps[1];
  ASSERT_EQ(fs.bindings.size(), 3u);
  EXPECT_EQ(fs.bindings[0].kind, qm_wgsl::BindingKind::Texture);
  EXPECT_EQ(fs.bindings[0].sample_type, qm_wgsl::SampleType::Depth);
  EXPECT_EQ(fs.bindings[0].texture, qm_wgsl::TextureKind::Depth2dArray);
  EXPECT_EQ(fs.bindings[1].kind, qm_wgsl::BindingKind::ComparisonSampler);
  // The binding_array of 8 texture_2d<u32> reports a count of 8 and an unsigned integer sample
  // type.
  EXPECT_EQ(fs.bindings[2].array_count, 8u);
  EXPECT_EQ(fs.bindings[2].sample_type, qm_wgsl::SampleType::Uint);
  ASSERT_EQ(fs.outputs.size(), 1u);
  EXPECT_EQ(fs.outputs[0].type, "vec4<f32>");

  const auto& cs = eps[2];
  EXPECT_EQ(cs.stage, qm_wgsl::ShaderStage::Compute);
  // The omitted z of @workgroup_size(8, 4) is 1.
  EXPECT_EQ(cs.workgroup_size, (std::array<uint32_t, 3>{8, 4, 1}));
  ASSERT_EQ(cs.bindings.size(), 1u);
  // An atomic in read_write storage reflects as a writable storage buffer.
  EXPECT_EQ(cs.bindings[0].kind, qm_wgsl::BindingKind::StorageBuffer);
}

}  // namespace
