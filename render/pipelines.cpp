#include "render/pipelines.hpp"

#include <fmt/format.h>

namespace qm_render::pipelines {

using namespace qm_gpu;

namespace blend {
namespace {
BlendState make(BlendComponent colour, BlendComponent alpha) {
  return BlendState{.color = colour, .alpha = alpha};
}
}  // namespace
BlendState alpha() {
  return make({BlendFactor::SrcAlpha, BlendFactor::OneMinusSrcAlpha, BlendOperation::Add},
              {BlendFactor::One, BlendFactor::OneMinusSrcAlpha, BlendOperation::Add});
}
BlendState glow() {
  return make({BlendFactor::SrcAlpha, BlendFactor::One, BlendOperation::Add},
              {BlendFactor::Zero, BlendFactor::One, BlendOperation::Add});
}
BlendState veil() {
  return make({BlendFactor::SrcAlpha, BlendFactor::OneMinusSrcAlpha, BlendOperation::Add},
              {BlendFactor::Zero, BlendFactor::One, BlendOperation::Add});
}
BlendState add() {
  return make({BlendFactor::One, BlendFactor::One, BlendOperation::Add},
              {BlendFactor::One, BlendFactor::One, BlendOperation::Add});
}
BlendState multiply() {
  return make({BlendFactor::Zero, BlendFactor::Src, BlendOperation::Add},
              {BlendFactor::Zero, BlendFactor::One, BlendOperation::Add});
}
BlendState max() {
  return make({BlendFactor::One, BlendFactor::One, BlendOperation::Max},
              {BlendFactor::One, BlendFactor::One, BlendOperation::Max});
}
}  // namespace blend

std::vector<ColorTargetState> colour_targets(bool motion, const ColorTargetState& main,
                                             MotionMode mode) {
  std::vector<ColorTargetState> targets{main};
  if (!motion) return targets;
  ColorTargetState target{.format = kHdrFormat};
  switch (mode) {
    case MotionMode::Off: target.write_mask = ColorWrites{}; break;
    case MotionMode::Full: target.write_mask = ColorWrite::All; break;
    case MotionMode::Reactive:
      target.blend = blend::max();
      target.write_mask = ColorWrite::Blue;
      break;
  }
  targets.push_back(target);
  return targets;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Descriptor pieces shared by the plans.

ColorTargetState hdr(std::optional<BlendState> b = std::nullopt) {
  return {.format = kHdrFormat, .blend = b};
}

// Reversed depth: nearer surfaces compare greater. No stencil anywhere.
DepthStencilState depth(CompareFunction compare, bool write, DepthBiasState bias = {}) {
  return {
      .format = kDepthFormat, .depth_write_enabled = write, .depth_compare = compare, .bias = bias};
}

CullMode sided_cull(bool double_sided, CullMode single) {
  return double_sided ? CullMode::None : single;
}

RenderPipelineDescriptor render(std::string label, std::string vertex_entry,
                                std::optional<std::string> fragment_entry,
                                std::vector<ColorTargetState> targets, std::uint32_t samples) {
  RenderPipelineDescriptor d{.label = std::move(label)};
  d.vertex.entry_point = std::move(vertex_entry);
  d.primitive = {.topology = PrimitiveTopology::TriangleList,
                 .front_face = FrontFace::Ccw,
                 .cull_mode = CullMode::None};
  d.multisample = {.count = samples, .mask = ~0u, .alpha_to_coverage_enabled = false};
  if (fragment_entry) {
    d.fragment =
        FragmentState{.entry_point = std::move(*fragment_entry), .targets = std::move(targets)};
  }
  return d;
}

// A one-target full-screen pass: no depth, one sample.
RenderPipelineDescriptor full_screen(std::string label, std::string vertex_entry,
                                     std::string fragment_entry, ColorTargetState target) {
  return render(std::move(label), std::move(vertex_entry), std::move(fragment_entry), {target}, 1);
}

PlannedPipeline on(std::size_t layout, PipelineDescriptor d) {
  return {.descriptor = std::move(d), .layout = layout};
}

BuildPlan single_layout_plan(std::string_view program, std::string layout_label,
                             std::vector<BindGroupLayout> groups) {
  BuildPlan plan{.program = std::string(program)};
  plan.layouts.push_back({.label = std::move(layout_label), .bind_group_layouts = groups});
  return plan;
}

ComputePipelineDescriptor compute(std::string label, std::string entry) {
  return {.label = std::move(label), .entry_point = std::move(entry)};
}

// ---------------------------------------------------------------------------------------------
// Scene classes.

struct ClassState {
  const char* vertex;
  const char* fragment;
  CompareFunction compare_prepass;
  bool write_prepass;
  CompareFunction compare;
  bool write;
  DepthBiasState bias;
  std::optional<BlendState> blend;
  MotionMode motion;
};

ClassState class_state(PipelineClass c) {
  using enum CompareFunction;
  const DepthBiasState terrain_bias{.constant = -1, .slope_scale = -1.0f, .clamp = 0.0f};
  switch (c) {
    case PipelineClass::Opaque:
      return {"vs_main", "fs_opaque", Equal, false, Greater, true, {}, {}, MotionMode::Full};
    case PipelineClass::Dithered:
      return {"vs_main", "fs_opaque_dithered", Equal, false, Greater, true, {},
              {},        MotionMode::Full};
    case PipelineClass::Cutout:
      return {"vs_main", "fs_cutout", Equal, false, Greater, true, {}, {}, MotionMode::Full};
    case PipelineClass::Unlit:
      return {"vs_main", "fs_unlit", Greater, true, Greater, true, {}, {}, MotionMode::Full};
    case PipelineClass::Terrain:
      return {"vs_terrain", "fs_terrain", Equal, false,           Greater,
              true,         terrain_bias, {},    MotionMode::Full};
    case PipelineClass::Void:
      return {"vs_void", "fs_void", Greater,        false,          Greater,
              false,     {},        blend::alpha(), MotionMode::Off};
    case PipelineClass::Blend:
      return {"vs_main",      "fs_blend",          Greater, false, Greater, false, {},
              blend::alpha(), MotionMode::Reactive};
  }
  return {};
}

bool has_prepass(PipelineClass c) {
  return c == PipelineClass::Opaque || c == PipelineClass::Dithered || c == PipelineClass::Cutout ||
         c == PipelineClass::Terrain;
}

bool casts_shadow(PipelineClass c) { return c != PipelineClass::Unlit && c != PipelineClass::Void; }

// ---------------------------------------------------------------------------------------------
// Building.

// The plan's descriptors with the module and layouts filled in.
void fill(PipelineDescriptor& descriptor, const ShaderModule& module,
          const PipelineLayout& layout) {
  if (auto* r = std::get_if<RenderPipelineDescriptor>(&descriptor)) {
    r->layout = layout;
    r->vertex.module = module;
    if (r->fragment) r->fragment->module = module;
  } else {
    auto& c = std::get<ComputePipelineDescriptor>(descriptor);
    c.layout = layout;
    c.module = module;
  }
}

template <class T>
T take(std::vector<Pipeline>& built, std::size_t index) {
  return std::get<T>(built[index]);
}

}  // namespace

std::expected<std::vector<Pipeline>, ShaderError> build(Device& device, const BuildPlan& plan,
                                                        const ShaderTables& tables) {
  auto text = shaders::program_source(plan.program, tables);
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto checked = shaders::compile(plan.program, text->view()); !checked)
    return std::unexpected(std::move(checked.error()));

  // Every kind of device error ends the build: a pipeline the driver refused (internal) or
  // could not allocate is as unusable as one that broke a rule.
  device.push_error_scope(ErrorFilter::Validation);
  device.push_error_scope(ErrorFilter::OutOfMemory);
  device.push_error_scope(ErrorFilter::Internal);
  std::vector<Pipeline> built;
  {
    ShaderModule module = device.create_shader_module(
        {.label = plan.program, .source = WgslSource{std::string(text->view())}});
    std::vector<PipelineLayout> layouts;
    layouts.reserve(plan.layouts.size());
    for (const auto& l : plan.layouts) layouts.push_back(device.create_pipeline_layout(l));
    built.reserve(plan.pipelines.size());
    for (const PlannedPipeline& p : plan.pipelines) {
      PipelineDescriptor descriptor = p.descriptor;
      fill(descriptor, module, layouts.at(p.layout));
      if (auto* r = std::get_if<RenderPipelineDescriptor>(&descriptor))
        built.emplace_back(device.create_render_pipeline(*r));
      else
        built.emplace_back(
            device.create_compute_pipeline(std::get<ComputePipelineDescriptor>(descriptor)));
    }
    // The layouts and the module go here; the pipelines keep what they need.
  }
  std::optional<GpuError> first;
  for (int scope = 0; scope < 3; ++scope) {
    // Inner scopes pop first; the validation scope, which catches most, is the outermost.
    if (auto e = device.pop_error_scope(); e) first = std::move(e);
  }
  if (first) return std::unexpected(ShaderError::device(plan.program, first->message));
  return built;
}

// ---------------------------------------------------------------------------------------------
// Scene family

RenderPipelineDescriptor depth_pipelines(std::uint32_t sample_count, bool /*motion*/,
                                         std::string class_label, PipelineClass c,
                                         bool double_sided) {
  std::optional<std::string> fragment;
  if (c == PipelineClass::Dithered) fragment = "fs_depth_dithered";
  if (c == PipelineClass::Cutout) fragment = "fs_depth_cutout";
  RenderPipelineDescriptor d =
      render(fmt::format("prepass {}", class_label),
             c == PipelineClass::Terrain ? "vs_terrain" : "vs_main", fragment, {}, sample_count);
  d.primitive.cull_mode = sided_cull(double_sided, CullMode::Back);
  d.depth_stencil = depth(CompareFunction::Greater, true,
                          c == PipelineClass::Terrain
                              ? DepthBiasState{.constant = -1, .slope_scale = -1.0f, .clamp = 0.0f}
                              : DepthBiasState{});
  return d;
}

RenderPipelineDescriptor halo_pipeline(std::uint32_t sample_count, bool motion) {
  RenderPipelineDescriptor d =
      render("halos", "vs_halo", "fs_halo",
             colour_targets(motion, hdr(blend::glow()), MotionMode::Reactive), sample_count);
  d.depth_stencil = depth(CompareFunction::Greater, false);
  return d;
}

std::vector<ComputePipelineDescriptor> cull_pipelines() {
  return {compute("count", "count"), compute("offsets", "offsets"), compute("scatter", "scatter")};
}

ScenePlan plan_scene(std::string_view program, const ScenePipelineParams& params) {
  ScenePlan out;
  BuildPlan& plan = out.build;
  plan.program = std::string(program);
  plan.layouts.push_back(
      {.label = params.label,
       .bind_group_layouts = {params.scene, params.textures, params.shadows, params.lights}});
  plan.layouts.push_back(
      {.label = "shadow casters", .bind_group_layouts = {params.scene, params.textures}});
  const std::uint32_t samples = params.frame.sample_count;
  const bool motion = params.frame.motion;
  auto add = [&](std::size_t layout, RenderPipelineDescriptor d) {
    plan.pipelines.push_back(on(layout, std::move(d)));
    return plan.pipelines.size() - 1;
  };

  for (PipelineClass c : kPipelineClasses) {
    const ClassState s = class_state(c);
    for (bool double_sided : {false, true}) {
      if (c == PipelineClass::Void && double_sided) continue;
      const ClassKey key{c, double_sided};
      const std::string label =
          fmt::format("{} {}{}", params.label, debug_name(c), double_sided ? " double-sided" : "");

      RenderPipelineDescriptor d = render(label, s.vertex, s.fragment,
                                          colour_targets(motion, hdr(s.blend), s.motion), samples);
      d.primitive.cull_mode = sided_cull(double_sided, CullMode::Back);
      d.depth_stencil = params.prepass ? depth(s.compare_prepass, s.write_prepass, s.bias)
                                       : depth(s.compare, s.write, s.bias);
      const std::size_t pipeline = add(kProgramLayout, std::move(d));
      switch (c) {
        case PipelineClass::Blend: out.slots.blend[key] = pipeline; break;
        case PipelineClass::Dithered:
          out.slots.world[key] = pipeline;
          out.slots.characters[{PipelineClass::Opaque, double_sided}] = pipeline;
          break;
        case PipelineClass::Unlit:
        case PipelineClass::Terrain:
        case PipelineClass::Void:
          out.slots.world[key] = pipeline;
          out.slots.characters[key] = pipeline;
          break;
        default: out.slots.world[key] = pipeline; break;
      }

      if (c == PipelineClass::Cutout) {
        RenderPipelineDescriptor fade =
            render(fmt::format("{} character fade", label), "vs_main", "fs_character_fade",
                   colour_targets(motion, hdr(blend::alpha()), MotionMode::Off), samples);
        fade.primitive.cull_mode = sided_cull(double_sided, CullMode::Back);
        fade.depth_stencil =
            depth(CompareFunction::Greater, false,
                  DepthBiasState{.constant = 2, .slope_scale = 1.0f, .clamp = 0.0f});
        out.slots.characters[key] = add(kProgramLayout, std::move(fade));
      }

      if (params.prepass && has_prepass(c)) {
        const std::size_t pre =
            add(kCastersLayout, depth_pipelines(samples, motion, label, c, double_sided));
        out.slots.prepass[key] = pre;
        if (c == PipelineClass::Dithered)
          out.slots.character_prepass[{PipelineClass::Opaque, double_sided}] = pre;
        if (c == PipelineClass::Terrain) out.slots.character_prepass[key] = pre;
      }

      if (casts_shadow(c)) {
        const bool cutout = c == PipelineClass::Cutout || c == PipelineClass::Blend;
        RenderPipelineDescriptor caster =
            render(fmt::format("shadow {}", label), "vs_shadow",
                   cutout ? std::optional<std::string>("fs_shadow_cutout") : std::nullopt, {}, 1);
        caster.primitive.cull_mode = sided_cull(double_sided, CullMode::Front);
        caster.depth_stencil = depth(CompareFunction::Greater, true);
        out.slots.shadow_casters[key] = add(kCastersLayout, std::move(caster));
      }
    }
  }
  out.slots.halos = add(kProgramLayout, halo_pipeline(samples, motion));
  return out;
}

std::expected<ScenePipelines, ShaderError> scene(Device& device, std::string_view program,
                                                 const ScenePipelineParams& params,
                                                 const ShaderTables& tables) {
  const ScenePlan plan = plan_scene(program, params);
  auto built = build(device, plan.build, tables);
  if (!built) return std::unexpected(std::move(built.error()));
  auto pick = [&](const std::map<ClassKey, std::size_t>& slots) {
    std::map<ClassKey, RenderPipeline> out;
    for (const auto& [key, index] : slots) out[key] = take<RenderPipeline>(*built, index);
    return out;
  };
  return ScenePipelines{.world = pick(plan.slots.world),
                        .characters = pick(plan.slots.characters),
                        .prepass = pick(plan.slots.prepass),
                        .character_prepass = pick(plan.slots.character_prepass),
                        .blend = pick(plan.slots.blend),
                        .shadow_casters = pick(plan.slots.shadow_casters),
                        .halos = take<RenderPipeline>(*built, plan.slots.halos)};
}

// ---------------------------------------------------------------------------------------------
// Supporting operations

std::string_view particles_program(std::uint32_t sample_count) {
  return sample_count == 1 ? "particles_single" : "particles_msaa";
}

std::string_view copy_program(std::uint32_t sample_count) {
  return sample_count == 1 ? "water_copy_single" : "water_copy_msaa";
}

RenderPipelineDescriptor water_pass(const FrameFormat& frame, std::string label,
                                    std::string vertex_entry,
                                    const DepthStencilState& depth_state) {
  RenderPipelineDescriptor d = render(
      std::move(label), std::move(vertex_entry), "fs_water",
      colour_targets(frame.motion, hdr(blend::alpha()), MotionMode::Full), frame.sample_count);
  d.depth_stencil = depth_state;
  return d;
}

RenderPipelineDescriptor sky_pass(const FrameFormat& frame, std::string label,
                                  std::string vertex_entry, std::string fragment_entry,
                                  std::vector<VertexBufferLayout> buffers,
                                  PrimitiveTopology topology, std::optional<BlendState> b) {
  RenderPipelineDescriptor d =
      render(std::move(label), std::move(vertex_entry), std::move(fragment_entry),
             colour_targets(frame.motion, hdr(b), MotionMode::Off), frame.sample_count);
  d.vertex.buffers = std::move(buffers);
  d.primitive.topology = topology;
  d.depth_stencil = depth(CompareFunction::GreaterEqual, false);
  return d;
}

RenderPipelineDescriptor particle_pass(const FrameFormat& frame, std::string label,
                                       std::string vertex_entry, const BlendState& b) {
  RenderPipelineDescriptor d =
      render(std::move(label), std::move(vertex_entry), "fs_particle",
             colour_targets(frame.motion, hdr(b), MotionMode::Reactive), frame.sample_count);
  // One sprite per instance: offset, index, look.
  d.vertex.buffers = {{.array_stride = 32,
                       .step_mode = VertexStepMode::Instance,
                       .attributes = {{VertexFormat::Float32x3, 0, 0},
                                      {VertexFormat::Float32, 12, 1},
                                      {VertexFormat::Float32x4, 16, 2}}}};
  d.primitive.topology = PrimitiveTopology::TriangleStrip;
  d.depth_stencil = depth(CompareFunction::Greater, false);
  return d;
}

std::pair<PipelineLayoutDescriptor, RenderPipelineDescriptor> gtao_pass(
    std::string label, std::string fragment_entry, std::vector<BindGroupLayout> groups,
    const ColorTargetState& target) {
  PipelineLayoutDescriptor layout{.label = label, .bind_group_layouts = std::move(groups)};
  return {std::move(layout),
          full_screen(std::move(label), "vs_main", std::move(fragment_entry), target)};
}

// ---------------------------------------------------------------------------------------------
// Plans of the other builders

BuildPlan plan_cull(std::string_view program, const BindGroupLayout& layout) {
  BuildPlan plan = single_layout_plan(program, "cull", {layout});
  for (auto& d : cull_pipelines()) plan.pipelines.push_back(on(0, std::move(d)));
  return plan;
}

BuildPlan plan_skinning(std::string_view program, const BindGroupLayout& layout) {
  BuildPlan plan = single_layout_plan(program, "skinning", {layout});
  plan.pipelines.push_back(on(0, compute("skinning", "skin")));
  return plan;
}

BuildPlan plan_clusters(std::string_view program, const BindGroupLayout& layout) {
  BuildPlan plan = single_layout_plan(program, "clusters", {layout});
  plan.pipelines.push_back(on(0, compute("bin lights", "bin_lights")));
  return plan;
}

BuildPlan plan_water(std::string_view program, const BindGroupLayout& layout,
                     const FrameFormat& frame) {
  BuildPlan plan = single_layout_plan(program, "water", {layout});
  const DepthStencilState test_only = depth(CompareFunction::Greater, false);
  plan.pipelines.push_back(on(0, water_pass(frame, "open sea", "vs_ring", test_only)));
  plan.pipelines.push_back(on(0, water_pass(frame, "sea", "vs_water", test_only)));
  plan.pipelines.push_back(on(
      0, water_pass(frame, "authored water", "vs_water", depth(CompareFunction::Greater, true))));
  return plan;
}

BuildPlan plan_copy(std::string_view program, const BindGroupLayout& layout, std::uint32_t block) {
  BuildPlan plan = single_layout_plan(program, std::string(program), {layout});
  RenderPipelineDescriptor d = full_screen(std::string(program), "vs_copy", "fs_copy", hdr());
  if (block != 0) d.fragment->constants["copy_block"] = block;
  plan.pipelines.push_back(on(0, std::move(d)));
  return plan;
}

BuildPlan plan_sky(std::string_view program, const BindGroupLayout& layout,
                   const FrameFormat& frame) {
  BuildPlan plan = single_layout_plan(program, "sky", {layout});
  plan.pipelines.push_back(on(0, sky_pass(frame, "sky dome", "vs_dome", "fs_dome", {},
                                          PrimitiveTopology::TriangleList, std::nullopt)));
  // One star per instance: direction, size, tint.
  std::vector<VertexBufferLayout> stars = {{.array_stride = 28,
                                            .step_mode = VertexStepMode::Instance,
                                            .attributes = {{VertexFormat::Float32x3, 0, 0},
                                                           {VertexFormat::Float32, 12, 1},
                                                           {VertexFormat::Float32x3, 16, 2}}}};
  plan.pipelines.push_back(on(0, sky_pass(frame, "stars", "vs_star", "fs_star", std::move(stars),
                                          PrimitiveTopology::TriangleStrip, blend::glow())));
  return plan;
}

BuildPlan plan_particles(std::string_view program, const BindGroupLayout& particles,
                         const BindGroupLayout& lights, const FrameFormat& frame) {
  // Groups 1 and 2 stay empty: the particles share the night lights' group 3 with the cooked
  // programs, so their bindings keep the same group number.
  BuildPlan plan = single_layout_plan(program, "particles", {particles, {}, {}, lights});
  plan.pipelines.push_back(on(0, particle_pass(frame, "drift", "vs_drift", blend::veil())));
  plan.pipelines.push_back(on(0, particle_pass(frame, "plume", "vs_plume", blend::veil())));
  plan.pipelines.push_back(on(0, particle_pass(frame, "sparks", "vs_sparks", blend::glow())));
  plan.pipelines.push_back(on(0, particle_pass(frame, "moths", "vs_moths", blend::glow())));
  return plan;
}

BuildPlan plan_gtao(std::string_view program, const BindGroupLayout& depth_layout,
                    const BindGroupLayout& apply) {
  BuildPlan plan{.program = std::string(program)};
  auto [trace_layout, trace] =
      gtao_pass("gtao trace", "fs_trace", {depth_layout}, {.format = TextureFormat::Rg16Float});
  auto [apply_layout, applied] =
      gtao_pass("gtao apply", "fs_apply", {depth_layout, apply}, hdr(blend::multiply()));
  plan.layouts = {std::move(trace_layout), std::move(apply_layout)};
  plan.pipelines.push_back(on(0, std::move(trace)));
  plan.pipelines.push_back(on(1, std::move(applied)));
  return plan;
}

BuildPlan plan_bloom(std::string_view program, const BindGroupLayout& layout) {
  BuildPlan plan = single_layout_plan(program, "bloom", {layout});
  plan.pipelines.push_back(
      on(0, full_screen("bloom first downsample", "vs_main", "fs_first", hdr())));
  plan.pipelines.push_back(on(0, full_screen("bloom downsample", "vs_main", "fs_down", hdr())));
  plan.pipelines.push_back(
      on(0, full_screen("bloom upsample", "vs_main", "fs_up", hdr(blend::add()))));
  return plan;
}

BuildPlan plan_taa(std::string_view program, const BindGroupLayout& layout) {
  BuildPlan plan = single_layout_plan(program, "taa", {layout});
  plan.pipelines.push_back(on(0, full_screen("taa", "vs_main", "fs_main", hdr())));
  return plan;
}

BuildPlan plan_tonemap(std::string_view program, const BindGroupLayout& layout,
                       TextureFormat output) {
  BuildPlan plan = single_layout_plan(program, "tonemap", {layout});
  plan.pipelines.push_back(on(0, full_screen("tonemap", "vs_main", "fs_main", {.format = output})));
  return plan;
}

BuildPlan plan_portrait(std::string_view program, const BindGroupLayout& layout) {
  BuildPlan plan = single_layout_plan(program, "portrait", {layout});
  RenderPipelineDescriptor d =
      render("portrait", "vs_main", "fs_main", {{.format = TextureFormat::Rgba8UnormSrgb}}, 4);
  // Positions apart from the rest, which the portrait's meshes interleave.
  d.vertex.buffers = {{.array_stride = 12,
                       .step_mode = VertexStepMode::Vertex,
                       .attributes = {{VertexFormat::Float32x3, 0, 0}}},
                      {.array_stride = 60,
                       .step_mode = VertexStepMode::Vertex,
                       .attributes = {{VertexFormat::Snorm16x2, 0, 1},
                                      {VertexFormat::Uint8x4, 4, 2},
                                      {VertexFormat::Unorm8x4, 8, 3},
                                      {VertexFormat::Float32x4, 12, 4},
                                      {VertexFormat::Float32x4, 28, 5},
                                      {VertexFormat::Float32x4, 44, 6}}}};
  // The portrait alone keeps conventional depth.
  d.depth_stencil = depth(CompareFunction::LessEqual, true);
  plan.pipelines.push_back(on(0, std::move(d)));
  return plan;
}

BuildPlan plan_portrait_resolve(std::string_view program, const BindGroupLayout& layout) {
  BuildPlan plan = single_layout_plan(program, "portrait_resolve", {layout});
  plan.pipelines.push_back(on(0, full_screen("portrait_resolve", "vs_resolve", "fs_resolve",
                                             {.format = TextureFormat::Rgba8UnormSrgb})));
  return plan;
}

BuildPlan plan_triangle(std::string_view program, const FrameFormat& frame) {
  BuildPlan plan = single_layout_plan(program, "triangle", {});
  RenderPipelineDescriptor d =
      render("triangle", "vs_main", "fs_main", colour_targets(frame.motion, hdr(), MotionMode::Off),
             frame.sample_count);
  d.depth_stencil = depth(CompareFunction::Always, false);
  plan.pipelines.push_back(on(0, std::move(d)));
  return plan;
}

// ---------------------------------------------------------------------------------------------
// Builders

namespace {
template <class Record, class T, std::size_t... I>
Record record_of(std::vector<Pipeline>& built, std::index_sequence<I...>) {
  return Record{take<T>(built, I)...};
}
// Builds `plan` and hands its pipelines out in order as `Record`'s members.
template <class Record, class T, std::size_t N>
std::expected<Record, ShaderError> build_record(Device& device, const BuildPlan& plan,
                                                const ShaderTables& tables) {
  auto built = build(device, plan, tables);
  if (!built) return std::unexpected(std::move(built.error()));
  return record_of<Record, T>(*built, std::make_index_sequence<N>());
}
template <class T>
std::expected<T, ShaderError> build_one(Device& device, const BuildPlan& plan,
                                        const ShaderTables& tables) {
  auto built = build(device, plan, tables);
  if (!built) return std::unexpected(std::move(built.error()));
  return take<T>(*built, 0);
}
}  // namespace

std::expected<CullPipelines, ShaderError> cull(Device& device, std::string_view program,
                                               const BindGroupLayout& layout,
                                               const ShaderTables& tables) {
  return build_record<CullPipelines, ComputePipeline, 3>(device, plan_cull(program, layout),
                                                         tables);
}

std::expected<ComputePipeline, ShaderError> skinning(Device& device, std::string_view program,
                                                     const BindGroupLayout& layout,
                                                     const ShaderTables& tables) {
  return build_one<ComputePipeline>(device, plan_skinning(program, layout), tables);
}

std::expected<ComputePipeline, ShaderError> clusters(Device& device, std::string_view program,
                                                     const BindGroupLayout& layout,
                                                     const ShaderTables& tables) {
  return build_one<ComputePipeline>(device, plan_clusters(program, layout), tables);
}

std::expected<WaterPipelines, ShaderError> water(Device& device, std::string_view program,
                                                 const BindGroupLayout& layout,
                                                 const FrameFormat& frame,
                                                 const ShaderTables& tables) {
  return build_record<WaterPipelines, RenderPipeline, 3>(device, plan_water(program, layout, frame),
                                                         tables);
}

std::expected<RenderPipeline, ShaderError> copy(Device& device, std::string_view program,
                                                const BindGroupLayout& layout,
                                                const ShaderTables& tables, std::uint32_t block) {
  return build_one<RenderPipeline>(device, plan_copy(program, layout, block), tables);
}

std::expected<SkyPipelines, ShaderError> sky(Device& device, std::string_view program,
                                             const BindGroupLayout& layout,
                                             const FrameFormat& frame, const ShaderTables& tables) {
  return build_record<SkyPipelines, RenderPipeline, 2>(device, plan_sky(program, layout, frame),
                                                       tables);
}

std::expected<ParticlePipelines, ShaderError> particles(Device& device, std::string_view program,
                                                        const BindGroupLayout& particle_layout,
                                                        const BindGroupLayout& lights,
                                                        const FrameFormat& frame,
                                                        const ShaderTables& tables) {
  return build_record<ParticlePipelines, RenderPipeline, 4>(
      device, plan_particles(program, particle_layout, lights, frame), tables);
}

std::expected<GtaoPipelines, ShaderError> gtao(Device& device, std::string_view program,
                                               const BindGroupLayout& depth_layout,
                                               const BindGroupLayout& apply,
                                               const ShaderTables& tables) {
  return build_record<GtaoPipelines, RenderPipeline, 2>(
      device, plan_gtao(program, depth_layout, apply), tables);
}

std::expected<BloomPipelines, ShaderError> bloom(Device& device, std::string_view program,
                                                 const BindGroupLayout& layout,
                                                 const ShaderTables& tables) {
  return build_record<BloomPipelines, RenderPipeline, 3>(device, plan_bloom(program, layout),
                                                         tables);
}

std::expected<RenderPipeline, ShaderError> taa(Device& device, std::string_view program,
                                               const BindGroupLayout& layout,
                                               const ShaderTables& tables) {
  return build_one<RenderPipeline>(device, plan_taa(program, layout), tables);
}

std::expected<RenderPipeline, ShaderError> tonemap(Device& device, std::string_view program,
                                                   const BindGroupLayout& layout,
                                                   TextureFormat output,
                                                   const ShaderTables& tables) {
  return build_one<RenderPipeline>(device, plan_tonemap(program, layout, output), tables);
}

std::expected<RenderPipeline, ShaderError> portrait(Device& device, std::string_view program,
                                                    const BindGroupLayout& layout,
                                                    const ShaderTables& tables) {
  return build_one<RenderPipeline>(device, plan_portrait(program, layout), tables);
}

std::expected<RenderPipeline, ShaderError> portrait_resolve(Device& device,
                                                            std::string_view program,
                                                            const BindGroupLayout& layout,
                                                            const ShaderTables& tables) {
  return build_one<RenderPipeline>(device, plan_portrait_resolve(program, layout), tables);
}

std::expected<RenderPipeline, ShaderError> triangle(Device& device, std::string_view program,
                                                    const FrameFormat& frame,
                                                    const ShaderTables& tables) {
  return build_one<RenderPipeline>(device, plan_triangle(program, frame), tables);
}

}  // namespace qm_render::pipelines
