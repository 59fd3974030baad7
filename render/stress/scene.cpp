/*
 * Builds and draws the stress scene in two forms. In the direct form, create makes the two bind
 * group layouts and the pipeline, one camera uniform buffer, and for each box its own vertex,
 * index and uniform buffers and bind group; each frame orbit_camera rewrites the camera buffer and
 * draw records one indexed draw per box. In the indirect form, new_indirect creates a GpuScene and
 * fill_indirect puts one material, up to kMaxBoxMeshes cooked box meshes and one instance per draw
 * into it, returning the orbit that views them.
 */
#include "render/stress/scene.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "assets/mesh.hpp"
#include "base/assert.hpp"
#include "base/log.hpp"
#include "render/stress/box.hpp"
#include "render/stress/layout.hpp"

namespace qm_render {

// ---------------------------------------------------------------------------------------------
// The pipeline

namespace pipelines {

// The stride of 24 with attributes at 0 and 12 matches BoxGeometry's six floats, position then
// normal; back-face culling with counter-clockwise fronts relies on the boxes winding outwards,
// and the Greater depth test pairs with the reverse-depth projection.
BuildPlan plan_stress(const qm_gpu::BindGroupLayout& camera_layout,
                      const qm_gpu::BindGroupLayout& object_layout, std::uint32_t sample_count,
                      bool motion) {
  using namespace qm_gpu;
  BuildPlan plan{.program = "stress"};
  plan.layouts.push_back({.label = "stress", .bind_group_layouts = {camera_layout, object_layout}});
  RenderPipelineDescriptor d{.label = "stress"};
  d.vertex.entry_point = "vs_main";
  d.vertex.buffers = {VertexBufferLayout{
      .array_stride = 24,
      .step_mode = VertexStepMode::Vertex,
      .attributes = {{.format = VertexFormat::Float32x3, .offset = 0, .shader_location = 0},
                     {.format = VertexFormat::Float32x3, .offset = 12, .shader_location = 1}}}};
  d.primitive = {.topology = PrimitiveTopology::TriangleList,
                 .strip_index_format = std::nullopt,
                 .front_face = FrontFace::Ccw,
                 .cull_mode = CullMode::Back};
  d.depth_stencil = DepthStencilState{.format = kDepthFormat,
                                      .depth_write_enabled = true,
                                      .depth_compare = CompareFunction::Greater};
  d.multisample = {.count = sample_count, .mask = ~0u, .alpha_to_coverage_enabled = false};
  d.fragment = FragmentState{
      .entry_point = "fs_main",
      .targets = colour_targets(motion, ColorTargetState{.format = kHdrFormat}, MotionMode::Off)};
  // Layout 0 is the only layout pushed above.
  plan.pipelines.push_back({.descriptor = std::move(d), .layout = 0});
  return plan;
}

std::expected<qm_gpu::RenderPipeline, ShaderError> stress(
    qm_gpu::Device& device, const qm_gpu::BindGroupLayout& camera_layout,
    const qm_gpu::BindGroupLayout& object_layout, std::uint32_t sample_count, bool motion,
    const ShaderTables& tables) {
  auto built =
      build(device, plan_stress(camera_layout, object_layout, sample_count, motion), tables);
  // A shader error is handed back as it is; otherwise entry 0 is the one pipeline the plan
  // describes.
  if (!built) return std::unexpected(std::move(built.error()));
  return std::get<qm_gpu::RenderPipeline>(built->at(0));
}

}  // namespace pipelines

namespace stress {

namespace {

// A view of the value's own storage, valid only as long as the value lives; used for the uploaded
// records.
template <class T>
std::span<const std::byte> object_bytes(const T& value) {
  return std::as_bytes(std::span(&value, 1));
}

// A buffer created mapped with its contents.
qm_gpu::Buffer filled_buffer(qm_gpu::Device& device, const char* label,
                             std::span<const std::byte> bytes, qm_gpu::BufferUsages usage) {
  // Created mapped, so the contents go in without any queue write; the mapping must be released
  // with unmap before the buffer is used.
  qm_gpu::Buffer buffer = device.create_buffer(
      {.label = label, .size = bytes.size(), .usage = usage, .mapped_at_creation = true});
  const std::span<std::byte> mapped = buffer.mapped_range(0, bytes.size());
  std::memcpy(mapped.data(), bytes.data(), bytes.size());
  buffer.unmap();
  return buffer;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The direct form

qm_gpu::BindGroupLayout StressScene::make_layout(qm_gpu::Device& device, std::string label) {
  using namespace qm_gpu;
  // Both groups use this shape: one uniform buffer at binding 0, seen by the vertex and fragment
  // stages.
  return device.create_bind_group_layout(
      {.label = std::move(label),
       .entries = {{.binding = 0,
                    .visibility = ShaderStage::Vertex | ShaderStage::Fragment,
                    .type = BufferBindingLayout{.type = BufferBindingType::Uniform,
                                                .has_dynamic_offset = false}}}});
}

std::expected<std::unique_ptr<StressScene>, shaders::ShaderError> StressScene::create(
    qm_gpu::Device& device, std::uint32_t draws, std::uint32_t sample_count, bool motion,
    const shaders::ShaderTables& tables) {
  using namespace qm_gpu;
  // The layouts are made before the pipeline because its plan refers to them; on a shader error
  // nothing after this point is created.
  std::unique_ptr<StressScene> s(new StressScene());
  s->camera_layout_ = make_layout(device, "stress camera");
  s->object_layout_ = make_layout(device, "stress object");
  auto pipeline =
      pipelines::stress(device, s->camera_layout_, s->object_layout_, sample_count, motion, tables);
  if (!pipeline) return std::unexpected(std::move(pipeline.error()));
  s->pipeline_ = std::move(*pipeline);
  s->sample_count_ = sample_count;
  s->motion_ = motion;

  // Unlike the per-box buffers this one is not filled here: it carries CopyDst because
  // orbit_camera writes it each frame.
  s->camera_buffer_ = device.create_buffer({.label = "stress camera",
                                            .size = sizeof(CameraRecord),
                                            .usage = BufferUsage::Uniform | BufferUsage::CopyDst,
                                            .mapped_at_creation = false});
  s->camera_group_ = device.create_bind_group(
      {.label = "stress camera",
       .layout = s->camera_layout_,
       .entries = {{.binding = 0, .resource = BufferBinding{.buffer = s->camera_buffer_}}}});

  // One column count is shared by every box's placement and by the scene size; with 0 draws it is
  // 1, no objects are built and the size is 0.75.
  const std::uint64_t columns = grid_columns(draws);
  s->objects_.reserve(draws);
  for (std::uint32_t i = 0; i < draws; ++i) {
    s->objects_.push_back(build_objects(device, s->object_layout_, i, columns));
  }
  QM_INFO(kStressTarget, "stress scene built", {"draws", draws});
  // The orbit's start is taken only after every box buffer exists.
  s->start_ = std::chrono::steady_clock::now();
  s->size_ = scene_size(columns);
  return s;
}

StressObject StressScene::build_objects(qm_gpu::Device& device,
                                        const qm_gpu::BindGroupLayout& object_layout,
                                        std::uint32_t index, std::uint64_t columns) {
  using namespace qm_gpu;
  // The index sets both the box's size, through half_extents, and its place and colour, through
  // object_record.
  const auto h = half_extents(index);
  const BoxGeometry box = box_geometry(h[0], h[1], h[2]);
  const ObjectRecord record = object_record(index, columns);
  // This buffer reaches the GPU only through the bind group's binding; no StressObject field holds
  // it.
  Buffer uniform =
      filled_buffer(device, "stress object", object_bytes(record), BufferUsage::Uniform);
  StressObject object{
      .vertices = filled_buffer(device, "stress vertices", std::as_bytes(std::span(box.vertices)),
                                BufferUsage::Vertex),
      .indices = filled_buffer(device, "stress indices", std::as_bytes(std::span(box.indices)),
                               BufferUsage::Index),
      .bind_group = device.create_bind_group(
          {.label = "stress object",
           .layout = object_layout,
           .entries = {{.binding = 0, .resource = BufferBinding{.buffer = std::move(uniform)}}}}),
      .index_count = static_cast<std::uint32_t>(BoxGeometry::kIndices),
  };
  return object;
}

CameraView StressScene::orbit_camera(qm_gpu::Queue& queue, std::array<std::uint32_t, 2> render_size,
                                     const std::optional<ViewPose>& pose) {
  // Must run before draw in a frame, so the camera buffer holds this frame's view; the aspect
  // comes from render_size.
  const CameraView view = orbit_view(size_, start_, pose, std::chrono::steady_clock::now());
  const CameraRecord record = camera_record(view, render_size[0], render_size[1]);
  queue.write_buffer(camera_buffer_, 0, object_bytes(record));
  return view;
}

std::uint32_t StressScene::draw(qm_gpu::RenderPassEncoder& pass) {
  QM_ASSERT(objects_.size() <= std::numeric_limits<std::uint32_t>::max(),
            "the draw count came in as a u32");
  // With no boxes nothing is set on the pass and 0 draws are reported.
  if (objects_.empty()) return 0;
  pass.set_pipeline(pipeline_);
  pass.set_bind_group(0, camera_group_);
  // The whole of each buffer, made once: an empty optional made afresh for every call is a
  // one-byte store read back at once as a whole word, which stalls the loop twice a box.
  const std::optional<std::uint64_t> whole;
  // Each box binds its own group 1 and its own vertex and index buffers, then draws all 36 indices
  // as one instance.
  for (const StressObject& object : objects_) {
    pass.set_bind_group(1, object.bind_group);
    pass.set_vertex_buffer(0, object.vertices, 0, whole);
    pass.set_index_buffer(object.indices, qm_gpu::IndexFormat::Uint16, 0, whole);
    pass.draw_indexed(object.index_count, 1, 0, 0, 0);
  }
  return static_cast<std::uint32_t>(objects_.size());
}

// ---------------------------------------------------------------------------------------------
// The indirect form

std::expected<scene::PreviewScene, CookedError> StressScene::new_indirect(
    qm_gpu::Device& device, qm_gpu::Queue& queue, const SceneSettings& settings,
    std::uint32_t draws, std::string_view backend, const shaders::ShaderTables& tables) {
  // Taken before GpuScene::create, so the logged load time includes creating the scene.
  const Instant start = std::chrono::steady_clock::now();
  auto made = GpuScene::create(device, queue, settings, backend, tables);
  if (!made) return std::unexpected(std::move(made.error()));
  const ViewSpec view = fill_indirect(**made, draws, start);
  return scene::PreviewScene{.scene = std::move(*made), .view = view};
}

ViewSpec StressScene::fill_indirect(GpuScene& scene, std::uint32_t draws, Instant start) {
  // The material goes in first because every mesh row and instance refers to its base index.
  const GpuMaterial material = box_material();
  auto base = scene.materials().insert(std::span(&material, 1), scene.stores());
  QM_ASSERT(base.has_value(), "the box material fits: {}",
            base ? std::string() : base.error().to_string());
  const std::uint32_t material_base = base->first;

  // Box k's mesh uses half_extents(k), so box i has the size of box i mod 256; box 300 takes mesh
  // 44's size, unlike the direct form where each index sizes its own box.
  const std::uint32_t meshes = std::min(draws, kMaxBoxMeshes);
  std::vector<std::uint32_t> rows;
  rows.reserve(meshes);
  for (std::uint32_t k = 0; k < meshes; ++k) {
    // The container lives only through this iteration; the parsed mesh borrows from it, so the
    // geometry insert must happen before it is destroyed.
    const qm_assets::CookedContainer container = round_trip_mesh(box_mesh(half_extents(k)));
    auto mesh = qm_assets::MeshAsset::parse(container);
    QM_ASSERT(mesh.has_value(), "an encoded mesh parses");
    auto row = scene.geometry().insert(*mesh, material_base, scene.stores());
    QM_ASSERT(row.has_value(), "a box has one level");
    rows.push_back(*row);
  }

  const std::uint64_t columns = grid_columns(draws);
  scene::Instances& instances = scene.instances();
  // The count before insertion, so the changed range covers only this call's instances.
  const auto first = static_cast<std::uint32_t>(instances.count());
  instances.reserve(draws);
  // Made and inserted a piece at a time: a piece stays in the cache, where the whole set would
  // be megabytes of fresh memory, written once and read once.
  constexpr std::uint32_t kPiece = 1024;
  std::vector<GpuInstance> piece;
  piece.reserve(std::min(draws, kPiece));
  for (std::uint32_t from = 0; from < draws; from += kPiece) {
    piece.clear();
    // Written so that from + kPiece is never formed; for 2500 draws the pieces are 0 to 1024, 1024
    // to 2048 and 2048 to 2500.
    const std::uint32_t to = std::min(draws - from, kPiece) + from;
    for (std::uint32_t i = from; i < to; ++i) {
      // When draws is under 256, rows has draws entries and i stays below draws, so the modulo
      // index is in range.
      piece.push_back(box_instance(i, columns, rows[i % kMaxBoxMeshes], material_base));
    }
    instances.insert_records(piece);
  }
  // Skipped for 0 draws, where the range would be empty.
  if (draws > 0) instances.widen_changed(first, first + draws);

  // The boxes stand in empty space: no fog thins them.
  scene.lighting().input.fog_scale.reset();
  scene.log_loaded("stress scene (indirect)", seconds_since(start));
  // The orbit starts now, after the fill, while start timed the loading.
  return indirect_orbit(scene_size(columns), std::chrono::steady_clock::now());
}

}  // namespace stress
}  // namespace qm_render
