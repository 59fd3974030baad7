// Pipelines against their shaders: every resource an entry point uses must sit in the layout
// at its group and binding with a type that fits and its stage in the visibility, and every
// vertex input must be fed by a vertex buffer. A mismatch is a validation error that names the
// group, binding and entry point, and the driver is never asked for the pipeline.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/gpu/tests/gpu_fixture.hpp"

namespace qm_gpu::testing {
namespace {

// One resource of every kind the layer knows, spread over the three stages. `Frame` is 32
// bytes (a vec4f, then a vec2f padded to the struct's 16-byte alignment).
constexpr const char* kShader = R"(
struct Frame { tint: vec4f, scale: vec2f }
@group(0) @binding(0) var<uniform> frame: Frame;
@group(0) @binding(1) var colour: texture_2d<f32>;
@group(0) @binding(2) var bilinear: sampler;
@group(0) @binding(3) var shadow: texture_depth_2d;
@group(0) @binding(4) var shadow_sampler: sampler_comparison;
@group(1) @binding(0) var<storage, read> offsets: array<vec4f>;
@group(1) @binding(1) var counts: texture_2d<u32>;
@group(1) @binding(2) var layers: texture_2d_array<f32>;
@group(1) @binding(3) var samples: texture_multisampled_2d<f32>;
@group(2) @binding(0) var<storage, read_write> tally: array<u32>;
@group(2) @binding(1) var image: texture_storage_2d<rgba8unorm, write>;
// Declared but used by no entry point: a layout need not hold it.
@group(3) @binding(0) var<uniform> unused: vec4f;

@vertex
fn vs(@location(0) position: vec2f, @location(1) index: u32) -> @builtin(position) vec4f {
  return vec4f(position * frame.scale + offsets[index].xy, 0.0, 1.0);
}

fn shade(p: vec2f) -> vec4f {
  let c = textureSampleLevel(colour, bilinear, p, 0.0);
  let s = textureSampleCompareLevel(shadow, shadow_sampler, p, 0.5);
  let n = f32(textureLoad(counts, vec2i(p), 0).x);
  let l = textureSampleLevel(layers, bilinear, p, 1, 0.0);
  return c * s * n + l + textureLoad(samples, vec2i(p), 0);
}

@fragment
fn fs(@builtin(position) p: vec4f) -> @location(0) vec4f {
  return shade(p.xy) + frame.tint;
}

@compute @workgroup_size(1)
fn cs() {
  tally[0] = 1u;
  textureStore(image, vec2i(0), vec4f(1.0));
}
)";

using Entries = std::vector<BindGroupLayoutEntry>;

// What a case builds its pipeline from: the bind group layouts by group (an absent one leaves
// the slot empty) and the vertex buffers.
struct Layouts {
  std::vector<std::optional<Entries>> groups;
  std::vector<VertexBufferLayout> buffers;
};

constexpr ShaderStages kVertex = ShaderStage::Vertex;
constexpr ShaderStages kFragment = ShaderStage::Fragment;
constexpr ShaderStages kCompute = ShaderStage::Compute;

// The layouts that fit the render entry points.
Layouts render_layouts() {
  return {
      .groups = {Entries{
                     {0, kVertex | ShaderStage::Fragment,
                      BufferBindingLayout{.min_binding_size = 32}},
                     {1, kFragment, TextureBindingLayout{}},
                     {2, kFragment, SamplerBindingLayout{}},
                     {3, kFragment, TextureBindingLayout{.sample_type = TextureSampleType::Depth}},
                     {4, kFragment, SamplerBindingLayout{.type = SamplerBindingType::Comparison}}},
                 Entries{
                     {0, kVertex, BufferBindingLayout{.type = BufferBindingType::ReadOnlyStorage}},
                     {1, kFragment, TextureBindingLayout{.sample_type = TextureSampleType::Uint}},
                     {2, kFragment,
                      TextureBindingLayout{.view_dimension = TextureViewDimension::D2Array}},
                     {3, kFragment,
                      TextureBindingLayout{.sample_type = TextureSampleType::UnfilterableFloat,
                                           .multisampled = true}}}},
      .buffers = {
          {.array_stride = 12,
           .attributes = {{.format = VertexFormat::Float32x2, .shader_location = 0},
                          {.format = VertexFormat::Uint32, .offset = 8, .shader_location = 1}}}}};
}

// The layouts that fit the compute entry point: groups 0 and 1 left empty.
Layouts compute_layouts() {
  return {.groups = {std::nullopt, std::nullopt,
                     Entries{{0, kCompute, BufferBindingLayout{.type = BufferBindingType::Storage}},
                             {1, kCompute,
                              StorageTextureBindingLayout{.format = TextureFormat::Rgba8Unorm}}}}};
}

BindGroupLayoutEntry& entry(Layouts& s, std::size_t group, std::uint32_t binding) {
  for (BindGroupLayoutEntry& e : *s.groups.at(group))
    if (e.binding == binding) return e;
  throw std::logic_error("no such entry in the setup");
}

struct Mismatch {
  const char* name;
  bool compute;
  std::function<void(Layouts&)> change;
  const char* error;  // after "create_…_pipeline: pipeline \"checked\": "
};

void PrintTo(const Mismatch& m, std::ostream* os) { *os << m.name; }

const Mismatch kMismatches[] = {
    {"MissingGroup", false, [](Layouts& s) { s.groups.resize(1); },
     "the vertex entry point \"vs\" uses group 1 binding 0 (\"offsets\"), but the layout has no "
     "bind group 1"},
    {"EmptyGroupSlot", false, [](Layouts& s) { s.groups[1].reset(); },
     "the vertex entry point \"vs\" uses group 1 binding 0 (\"offsets\"), but the layout has no "
     "bind group 1"},
    {"MissingBinding", false, [](Layouts& s) { s.groups[0]->pop_back(); },
     "the fragment entry point \"fs\" uses group 0 binding 4 (\"shadow_sampler\"), but its group "
     "0 has no binding 4"},
    {"MissingBindingReachedThroughAFunction", false, [](Layouts& s) { s.groups[1]->pop_back(); },
     "the fragment entry point \"fs\" uses group 1 binding 3 (\"samples\"), but its group 1 has "
     "no binding 3"},
    {"BufferForATexture", false, [](Layouts& s) { entry(s, 0, 1).type = BufferBindingLayout{}; },
     "the fragment entry point \"fs\" uses group 0 binding 1 (\"colour\") as a 2d texture of f32, "
     "but the layout gives a uniform buffer"},
    {"ReadWriteForAReadOnlyBuffer", false,
     [](Layouts& s) {
       entry(s, 1, 0).type = BufferBindingLayout{.type = BufferBindingType::Storage};
     },
     "the vertex entry point \"vs\" uses group 1 binding 0 (\"offsets\") as a read-only-storage "
     "buffer of 16 bytes, but the layout gives a storage buffer"},
    {"UniformBufferTooSmall", false,
     [](Layouts& s) { entry(s, 0, 0).type = BufferBindingLayout{.min_binding_size = 16}; },
     "the vertex entry point \"vs\" uses group 0 binding 0 (\"frame\") as a uniform buffer of 32 "
     "bytes, but the layout gives a uniform buffer of at least 16 bytes"},
    {"NotVisibleToTheVertexStage", false, [](Layouts& s) { entry(s, 0, 0).visibility = kFragment; },
     "the vertex entry point \"vs\" uses group 0 binding 0 (\"frame\"), but the layout's entry is "
     "not visible to the vertex stage"},
    {"NotVisibleToTheFragmentStage", false,
     [](Layouts& s) { entry(s, 0, 1).visibility = kVertex | ShaderStage::Compute; },
     "the fragment entry point \"fs\" uses group 0 binding 1 (\"colour\"), but the layout's entry "
     "is not visible to the fragment stage"},
    {"FloatForAnUnsignedTexture", false,
     [](Layouts& s) { entry(s, 1, 1).type = TextureBindingLayout{}; },
     "the fragment entry point \"fs\" uses group 1 binding 1 (\"counts\") as a 2d texture of u32, "
     "but the layout gives a 2d texture of sample type float"},
    {"FloatForADepthTexture", false,
     [](Layouts& s) { entry(s, 0, 3).type = TextureBindingLayout{}; },
     "the fragment entry point \"fs\" uses group 0 binding 3 (\"shadow\") as a 2d texture of "
     "depth, but the layout gives a 2d texture of sample type float"},
    {"DepthForAFloatTexture", false,
     [](Layouts& s) {
       entry(s, 0, 1).type = TextureBindingLayout{.sample_type = TextureSampleType::Depth};
     },
     "the fragment entry point \"fs\" uses group 0 binding 1 (\"colour\") as a 2d texture of f32, "
     "but the layout gives a 2d texture of sample type depth"},
    {"FlatForAnArrayTexture", false,
     [](Layouts& s) { entry(s, 1, 2).type = TextureBindingLayout{}; },
     "the fragment entry point \"fs\" uses group 1 binding 2 (\"layers\") as a 2d-array texture of "
     "f32, but the layout gives a 2d texture of sample type float"},
    {"SingleSampledForAMultisampledTexture", false,
     [](Layouts& s) {
       entry(s, 1, 3).type =
           TextureBindingLayout{.sample_type = TextureSampleType::UnfilterableFloat};
     },
     "the fragment entry point \"fs\" uses group 1 binding 3 (\"samples\") as a multisampled 2d "
     "texture of f32, but the layout gives a 2d texture of sample type unfilterable-float"},
    {"FilteringForAComparisonSampler", false,
     [](Layouts& s) { entry(s, 0, 4).type = SamplerBindingLayout{}; },
     "the fragment entry point \"fs\" uses group 0 binding 4 (\"shadow_sampler\") as a comparison "
     "sampler, but the layout gives a filtering sampler"},
    {"ComparisonForAPlainSampler", false,
     [](Layouts& s) {
       entry(s, 0, 2).type = SamplerBindingLayout{.type = SamplerBindingType::Comparison};
     },
     "the fragment entry point \"fs\" uses group 0 binding 2 (\"bilinear\") as a sampler, but the "
     "layout gives a comparison sampler"},
    {"SamplerForATexture", false, [](Layouts& s) { entry(s, 1, 2).type = SamplerBindingLayout{}; },
     "the fragment entry point \"fs\" uses group 1 binding 2 (\"layers\") as a 2d-array texture of "
     "f32, but the layout gives a filtering sampler"},
    {"VertexInputWithoutAnAttribute", false, [](Layouts& s) { s.buffers[0].attributes.pop_back(); },
     "the vertex entry point \"vs\" reads location 1 (\"index\"), which no vertex buffer layout "
     "gives"},
    {"VertexInputWithoutABuffer", false, [](Layouts& s) { s.buffers.clear(); },
     "the vertex entry point \"vs\" reads location 0 (\"position\"), which no vertex buffer "
     "layout gives"},
    {"VertexInputOfAnotherScalarType", false,
     [](Layouts& s) { s.buffers[0].attributes[1].format = VertexFormat::Float32; },
     "the vertex entry point \"vs\" reads location 1 (\"index\") as u32, but vertex buffer 0 "
     "gives it f32"},
    {"ComputeMissingGroup", true, [](Layouts& s) { s.groups.resize(2); },
     "the compute entry point \"cs\" uses group 2 binding 0 (\"tally\"), but the layout has no "
     "bind group 2"},
    {"ComputeNotVisible", true, [](Layouts& s) { entry(s, 2, 0).visibility = kFragment; },
     "the compute entry point \"cs\" uses group 2 binding 0 (\"tally\"), but the layout's entry is "
     "not visible to the compute stage"},
    {"ReadOnlyForAReadWriteBuffer", true,
     [](Layouts& s) {
       entry(s, 2, 0).type = BufferBindingLayout{.type = BufferBindingType::ReadOnlyStorage};
     },
     "the compute entry point \"cs\" uses group 2 binding 0 (\"tally\") as a storage buffer of 4 "
     "bytes, but the layout gives a read-only-storage buffer"},
    {"StorageTextureOfAnotherFormat", true,
     [](Layouts& s) {
       entry(s, 2, 1).type = StorageTextureBindingLayout{.format = TextureFormat::R32Float};
     },
     "the compute entry point \"cs\" uses group 2 binding 1 (\"image\") as a write-only rgba8unorm "
     "2d storage texture, but the layout gives a write-only r32float 2d storage texture"},
    {"StorageTextureOfAnotherAccess", true,
     [](Layouts& s) {
       entry(s, 2, 1).type = StorageTextureBindingLayout{.access = StorageTextureAccess::ReadOnly,
                                                         .format = TextureFormat::Rgba8Unorm};
     },
     "the compute entry point \"cs\" uses group 2 binding 1 (\"image\") as a write-only rgba8unorm "
     "2d storage texture, but the layout gives a read-only rgba8unorm 2d storage texture"},
    {"StorageTextureOfAnotherDimension", true,
     [](Layouts& s) {
       entry(s, 2, 1).type = StorageTextureBindingLayout{
           .format = TextureFormat::Rgba8Unorm, .view_dimension = TextureViewDimension::D2Array};
     },
     "the compute entry point \"cs\" uses group 2 binding 1 (\"image\") as a write-only rgba8unorm "
     "2d storage texture, but the layout gives a write-only rgba8unorm 2d-array storage texture"},
    {"SampledForAStorageTexture", true,
     [](Layouts& s) { entry(s, 2, 1).type = TextureBindingLayout{}; },
     "the compute entry point \"cs\" uses group 2 binding 1 (\"image\") as a write-only rgba8unorm "
     "2d storage texture, but the layout gives a 2d texture of sample type float"},
};

class ShaderBindingTest : public GpuTest {
 protected:
  PipelineLayout layout_of(const Layouts& s) {
    std::vector<BindGroupLayout> groups;
    for (const std::optional<Entries>& g : s.groups)
      groups.push_back(g ? device_.create_bind_group_layout({.entries = *g}) : BindGroupLayout{});
    return device_.create_pipeline_layout({.bind_group_layouts = groups});
  }

  // Builds the pipeline for `s` and gives the error it caught, checking that the driver was
  // asked for the pipeline exactly when there was none.
  std::optional<GpuError> build(bool compute, const Layouts& s) {
    const ShaderModule module =
        device_.create_shader_module({.label = "bindings", .source = WgslSource{kShader}});
    const PipelineLayout layout = layout_of(s);
    const std::uint64_t builds = device_.statistics().pipeline_builds;
    auto error = caught([&] {
      if (compute) {
        device_.create_compute_pipeline(
            {.label = "checked", .layout = layout, .module = module, .entry_point = "cs"});
        return;
      }
      device_.create_render_pipeline(
          {.label = "checked",
           .layout = layout,
           .vertex = {.module = module, .entry_point = "vs", .buffers = s.buffers},
           .fragment = FragmentState{.module = module,
                                     .entry_point = "fs",
                                     .targets = {{.format = TextureFormat::Rgba8Unorm}}}});
    });
    EXPECT_EQ(device_.statistics().pipeline_builds, builds + (error ? 0 : 1));
    return error;
  }
};

std::string text(const std::optional<GpuError>& error) { return error ? error->to_string() : ""; }

TEST_F(ShaderBindingTest, LayoutsThatFitTheShaderBuild) {
  EXPECT_EQ(text(build(false, render_layouts())), "");
  EXPECT_EQ(text(build(true, compute_layouts())), "");

  // Looser layouts that still fit: a wider visibility, no minimum size, an unfilterable float
  // for a float or depth texture, and bindings and groups the shader does not use.
  Layouts loose = render_layouts();
  entry(loose, 0, 0).type = BufferBindingLayout{};
  entry(loose, 0, 1).visibility = kVertex | ShaderStage::Fragment | ShaderStage::Compute;
  entry(loose, 0, 1).type =
      TextureBindingLayout{.sample_type = TextureSampleType::UnfilterableFloat};
  entry(loose, 0, 3).type =
      TextureBindingLayout{.sample_type = TextureSampleType::UnfilterableFloat};
  loose.groups[0]->push_back({7, kFragment, SamplerBindingLayout{}});
  loose.groups.push_back(Entries{{5, kFragment, BufferBindingLayout{}}});
  EXPECT_EQ(text(build(false, loose)), "");
}

class ShaderBindingMismatchTest : public ShaderBindingTest,
                                  public ::testing::WithParamInterface<Mismatch> {};

TEST_P(ShaderBindingMismatchTest, IsAValidationErrorAndNeverReachesTheDriver) {
  const Mismatch& m = GetParam();
  Layouts s = m.compute ? compute_layouts() : render_layouts();
  m.change(s);
  const auto error = build(m.compute, s);
  ASSERT_TRUE(error) << "no error";
  EXPECT_EQ(error->kind, ErrorKind::Validation);
  EXPECT_EQ(error->message, fmt::format("create_{}_pipeline: pipeline \"checked\": {}",
                                        m.compute ? "compute" : "render", m.error));
}

INSTANTIATE_TEST_SUITE_P(Table, ShaderBindingMismatchTest, ::testing::ValuesIn(kMismatches),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace qm_gpu::testing
