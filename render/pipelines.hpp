#pragma once
// The pipeline builders: every render and compute pipeline of the renderer is made here, one
// builder per pass or program, from a program of the shader library and the bind group
// layouts its caller made. A builder fixes the whole pipeline state and returns all of its
// pipelines or a ShaderError, never some of them.
//
// Each builder is split in two: a pure `plan_*` step that fills the GPU descriptors (module
// and layouts left null) and says which pipeline goes where, and the build sequence that makes
// one shader module, the layouts and the pipelines inside an error scope.
//
// Depth is reversed everywhere (far plane 0, nearer is greater) except in the portrait.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "render/pipeline_class.hpp"
#include "render/shaders.hpp"

namespace qm_render::pipelines {

using shaders::ShaderError;
using shaders::ShaderTables;

// The HDR frame's colour and every depth-tested pipeline's depth.
inline constexpr qm_gpu::TextureFormat kHdrFormat = qm_gpu::TextureFormat::Rgba16Float;
inline constexpr qm_gpu::TextureFormat kDepthFormat = qm_gpu::TextureFormat::Depth32Float;

// What a builder needs to know of the HDR frame.
struct FrameFormat {
  std::uint32_t sample_count = 1;  // 1 without multisampling
  bool motion = false;             // the frame writes the motion target
};

// How a pipeline declares the motion target (colour attachment 1) when the frame writes it.
enum class MotionMode : std::uint8_t {
  Off = 0,       // declared, never written (empty write mask)
  Full = 1,      // all four channels replaced
  Reactive = 2,  // blue (the reactive mask) only, blended with max
};

// The named blend states.
namespace blend {
qm_gpu::BlendState alpha();     // src-alpha, 1 - src-alpha / one, 1 - src-alpha
qm_gpu::BlendState glow();      // src-alpha, one / zero, one
qm_gpu::BlendState veil();      // src-alpha, 1 - src-alpha / zero, one
qm_gpu::BlendState add();       // one, one / one, one
qm_gpu::BlendState multiply();  // zero, src / zero, one
qm_gpu::BlendState max();       // one, one, max / one, one, max
}  // namespace blend

// The main target, then the motion target in `mode` when the frame writes motion.
std::vector<qm_gpu::ColorTargetState> colour_targets(bool motion,
                                                     const qm_gpu::ColorTargetState& main,
                                                     MotionMode mode);

// ---------------------------------------------------------------------------------------------
// Plans: the pure step of every builder.

using PipelineDescriptor =
    std::variant<qm_gpu::RenderPipelineDescriptor, qm_gpu::ComputePipelineDescriptor>;

struct PlannedPipeline {
  PipelineDescriptor descriptor;  // module and layout left null
  std::size_t layout = 0;         // index into BuildPlan::layouts
};

struct BuildPlan {
  std::string program;
  // Null entries in a layout's groups are empty slots.
  std::vector<qm_gpu::PipelineLayoutDescriptor> layouts;
  std::vector<PlannedPipeline> pipelines;  // in creation order
};

using Pipeline = std::variant<qm_gpu::RenderPipeline, qm_gpu::ComputePipeline>;

// The build sequence: the program's text, its check, then inside error scopes one module
// labelled with the program name, the layouts and the pipelines in plan order. Either every
// pipeline is valid or the first device error comes back as ShaderError::Device and
// everything made here is dropped.
std::expected<std::vector<Pipeline>, ShaderError> build(qm_gpu::Device& device,
                                                        const BuildPlan& plan,
                                                        const ShaderTables& tables = {});

// ---------------------------------------------------------------------------------------------
// The scene family.

// The scene family's pipelines (`Slot` = RenderPipeline) or, in a plan, their indices into
// the plan's pipelines (`Slot` = std::size_t). One pipeline may stand in two maps.
template <class Slot>
struct SceneSet {
  std::map<ClassKey, Slot> world;              // Opaque..Terrain both sides, Void single
  std::map<ClassKey, Slot> characters;         // Opaque: Dithered's; Cutout: character fade
  std::map<ClassKey, Slot> prepass;            // empty without the depth prepass
  std::map<ClassKey, Slot> character_prepass;  // Opaque: Dithered's; Terrain
  std::map<ClassKey, Slot> blend;
  std::map<ClassKey, Slot> shadow_casters;  // all but Unlit and Void
  Slot halos{};
};
using ScenePipelines = SceneSet<qm_gpu::RenderPipeline>;

struct ScenePipelineParams {
  std::string label;                 // the program name
  qm_gpu::BindGroupLayout scene;     // group 0
  qm_gpu::BindGroupLayout textures;  // group 1: the texture table
  qm_gpu::BindGroupLayout shadows;   // group 2: sun shadows
  qm_gpu::BindGroupLayout lights;    // group 3: night lights
  bool prepass = false;              // the depth prepass runs
  FrameFormat frame;
};

struct ScenePlan {
  BuildPlan build;
  SceneSet<std::size_t> slots;
};

// Layout indices in a scene plan.
inline constexpr std::size_t kProgramLayout = 0;
inline constexpr std::size_t kCastersLayout = 1;  // "shadow casters": groups 0 and 1

// One depth-prepass pipeline ("prepass {class label}") for the "shadow casters" layout.
qm_gpu::RenderPipelineDescriptor depth_pipelines(std::uint32_t sample_count, bool motion,
                                                 std::string class_label, PipelineClass c,
                                                 bool double_sided);
// The "halos" pipeline for the program layout.
qm_gpu::RenderPipelineDescriptor halo_pipeline(std::uint32_t sample_count, bool motion);
// The cull's "count", "offsets", "scatter", in that order.
std::vector<qm_gpu::ComputePipelineDescriptor> cull_pipelines();

ScenePlan plan_scene(std::string_view program, const ScenePipelineParams& params);
std::expected<ScenePipelines, ShaderError> scene(qm_gpu::Device& device, std::string_view program,
                                                 const ScenePipelineParams& params,
                                                 const ShaderTables& tables = {});

// ---------------------------------------------------------------------------------------------
// The other builders, each with its plan. Records list pipelines in creation order.

struct CullPipelines {
  qm_gpu::ComputePipeline count, offsets, scatter;
};
struct WaterPipelines {
  qm_gpu::RenderPipeline open_sea, sea, authored;
};
struct SkyPipelines {
  qm_gpu::RenderPipeline dome, stars;
};
struct ParticlePipelines {
  qm_gpu::RenderPipeline drift, plume, sparks, moths;
};
struct GtaoPipelines {
  qm_gpu::RenderPipeline trace, apply;
};
struct BloomPipelines {
  qm_gpu::RenderPipeline first_downsample, downsample, upsample;
};

// The `_single` program for one sample, the `_msaa` one otherwise.
std::string_view particles_program(std::uint32_t sample_count);
std::string_view copy_program(std::uint32_t sample_count);

// One water pipeline of the "water" layout.
qm_gpu::RenderPipelineDescriptor water_pass(const FrameFormat& frame, std::string label,
                                            std::string vertex_entry,
                                            const qm_gpu::DepthStencilState& depth);
// One sky pipeline of the "sky" layout.
qm_gpu::RenderPipelineDescriptor sky_pass(const FrameFormat& frame, std::string label,
                                          std::string vertex_entry, std::string fragment_entry,
                                          std::vector<qm_gpu::VertexBufferLayout> buffers,
                                          qm_gpu::PrimitiveTopology topology,
                                          std::optional<qm_gpu::BlendState> blend);
// One particle pipeline of the "particles" layout.
qm_gpu::RenderPipelineDescriptor particle_pass(const FrameFormat& frame, std::string label,
                                               std::string vertex_entry,
                                               const qm_gpu::BlendState& blend);
// One ambient-occlusion pipeline and its own layout, both labelled `label`.
std::pair<qm_gpu::PipelineLayoutDescriptor, qm_gpu::RenderPipelineDescriptor> gtao_pass(
    std::string label, std::string fragment_entry, std::vector<qm_gpu::BindGroupLayout> groups,
    const qm_gpu::ColorTargetState& target);

BuildPlan plan_cull(std::string_view program, const qm_gpu::BindGroupLayout& layout);
BuildPlan plan_skinning(std::string_view program, const qm_gpu::BindGroupLayout& layout);
BuildPlan plan_clusters(std::string_view program, const qm_gpu::BindGroupLayout& layout);
BuildPlan plan_water(std::string_view program, const qm_gpu::BindGroupLayout& layout,
                     const FrameFormat& frame);
// `block` (texels a side) is built into the copy's program; 0 leaves it to the uniform.
BuildPlan plan_copy(std::string_view program, const qm_gpu::BindGroupLayout& layout,
                    std::uint32_t block = 0);
BuildPlan plan_sky(std::string_view program, const qm_gpu::BindGroupLayout& layout,
                   const FrameFormat& frame);
BuildPlan plan_particles(std::string_view program, const qm_gpu::BindGroupLayout& particles,
                         const qm_gpu::BindGroupLayout& lights, const FrameFormat& frame);
BuildPlan plan_gtao(std::string_view program, const qm_gpu::BindGroupLayout& depth,
                    const qm_gpu::BindGroupLayout& apply);
BuildPlan plan_bloom(std::string_view program, const qm_gpu::BindGroupLayout& layout);
BuildPlan plan_taa(std::string_view program, const qm_gpu::BindGroupLayout& layout);
BuildPlan plan_tonemap(std::string_view program, const qm_gpu::BindGroupLayout& layout,
                       qm_gpu::TextureFormat output);
BuildPlan plan_portrait(std::string_view program, const qm_gpu::BindGroupLayout& layout);
BuildPlan plan_portrait_resolve(std::string_view program, const qm_gpu::BindGroupLayout& layout);
BuildPlan plan_triangle(std::string_view program, const FrameFormat& frame);

std::expected<CullPipelines, ShaderError> cull(qm_gpu::Device& device, std::string_view program,
                                               const qm_gpu::BindGroupLayout& layout,
                                               const ShaderTables& tables = {});
std::expected<qm_gpu::ComputePipeline, ShaderError> skinning(qm_gpu::Device& device,
                                                             std::string_view program,
                                                             const qm_gpu::BindGroupLayout& layout,
                                                             const ShaderTables& tables = {});
std::expected<qm_gpu::ComputePipeline, ShaderError> clusters(qm_gpu::Device& device,
                                                             std::string_view program,
                                                             const qm_gpu::BindGroupLayout& layout,
                                                             const ShaderTables& tables = {});
std::expected<WaterPipelines, ShaderError> water(qm_gpu::Device& device, std::string_view program,
                                                 const qm_gpu::BindGroupLayout& layout,
                                                 const FrameFormat& frame,
                                                 const ShaderTables& tables = {});
// The water's copy of the scene; layout and pipeline are labelled with the program name. A
// `block` other than 0 is the copy block the pipeline is made for (the water's is fixed).
std::expected<qm_gpu::RenderPipeline, ShaderError> copy(qm_gpu::Device& device,
                                                        std::string_view program,
                                                        const qm_gpu::BindGroupLayout& layout,
                                                        const ShaderTables& tables = {},
                                                        std::uint32_t block = 0);
std::expected<SkyPipelines, ShaderError> sky(qm_gpu::Device& device, std::string_view program,
                                             const qm_gpu::BindGroupLayout& layout,
                                             const FrameFormat& frame,
                                             const ShaderTables& tables = {});
std::expected<ParticlePipelines, ShaderError> particles(qm_gpu::Device& device,
                                                        std::string_view program,
                                                        const qm_gpu::BindGroupLayout& particles,
                                                        const qm_gpu::BindGroupLayout& lights,
                                                        const FrameFormat& frame,
                                                        const ShaderTables& tables = {});
std::expected<GtaoPipelines, ShaderError> gtao(qm_gpu::Device& device, std::string_view program,
                                               const qm_gpu::BindGroupLayout& depth,
                                               const qm_gpu::BindGroupLayout& apply,
                                               const ShaderTables& tables = {});
std::expected<BloomPipelines, ShaderError> bloom(qm_gpu::Device& device, std::string_view program,
                                                 const qm_gpu::BindGroupLayout& layout,
                                                 const ShaderTables& tables = {});
std::expected<qm_gpu::RenderPipeline, ShaderError> taa(qm_gpu::Device& device,
                                                       std::string_view program,
                                                       const qm_gpu::BindGroupLayout& layout,
                                                       const ShaderTables& tables = {});
std::expected<qm_gpu::RenderPipeline, ShaderError> tonemap(qm_gpu::Device& device,
                                                           std::string_view program,
                                                           const qm_gpu::BindGroupLayout& layout,
                                                           qm_gpu::TextureFormat output,
                                                           const ShaderTables& tables = {});
std::expected<qm_gpu::RenderPipeline, ShaderError> portrait(qm_gpu::Device& device,
                                                            std::string_view program,
                                                            const qm_gpu::BindGroupLayout& layout,
                                                            const ShaderTables& tables = {});
std::expected<qm_gpu::RenderPipeline, ShaderError> portrait_resolve(
    qm_gpu::Device& device, std::string_view program, const qm_gpu::BindGroupLayout& layout,
    const ShaderTables& tables = {});
std::expected<qm_gpu::RenderPipeline, ShaderError> triangle(qm_gpu::Device& device,
                                                            std::string_view program,
                                                            const FrameFormat& frame,
                                                            const ShaderTables& tables = {});

}  // namespace qm_render::pipelines
