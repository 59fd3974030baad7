#include "render/scene/gpu_scene.hpp"

#include <algorithm>
#include <utility>

#include "base/assert.hpp"
#include "base/log.hpp"
#include "render/frame_math.hpp"

namespace qm_render {

using scene::StoreKind;

namespace {

constexpr std::uint64_t kFrameBytes = sizeof(Frame);
// Eight counts blocks of 44 words: four cascades, each with a static and a caster view.
constexpr std::uint64_t kShadowCountsBytes = 8 * COUNT_WORDS * 4;
static_assert(kShadowCountsBytes == 1408);

qm_gpu::ShaderStages scene_visibility(StoreKind kind) {
  using qm_gpu::ShaderStage;
  switch (kind) {
    case StoreKind::Materials: return ShaderStage::Vertex | ShaderStage::Fragment;
    case StoreKind::TintPalettes:
    case StoreKind::TerrainSets: return qm_gpu::ShaderStages(ShaderStage::Fragment);
    default: return qm_gpu::ShaderStages(ShaderStage::Vertex);
  }
}

CookedError shader_error(shaders::ShaderError error) {
  return CookedError{CookedError::Shader{std::move(error)}};
}

}  // namespace

// Everything `create` builds, handed whole to the constructor.
struct GpuScene::Parts {
  qm_gpu::Device device;
  qm_gpu::Queue queue;
  scene::GpuSceneConfig config;
  scene::SubmissionChoice submission;
  std::unique_ptr<scene::TextureTable> textures;
  qm_gpu::BindGroupLayout layout;
  lights::ShadowMaps shadows;
  lights::NightLights night;
  pipelines::ScenePipelines pipelines;
  scene::Stores stores;
  qm_gpu::Buffer frame_buffer;
  lights::Sky sky;
  lights::Water water;
  scene::Cull cull;
};

GpuScene::GpuScene(Parts parts)
    : device_(std::move(parts.device)),
      queue_(std::move(parts.queue)),
      config_(std::move(parts.config)),
      submission_(parts.submission.mode),
      cpu_cull_(parts.submission.cpu_cull),
      stores_(std::move(parts.stores)),
      geometry_(parts.config.motion),
      textures_(std::move(parts.textures)),
      cull_(std::move(parts.cull)),
      shadows_(std::move(parts.shadows)),
      night_(std::move(parts.night)),
      sky_(std::move(parts.sky)),
      water_(std::move(parts.water)),
      layout_(std::move(parts.layout)),
      frame_buffer_(std::move(parts.frame_buffer)),
      pipelines_(std::move(parts.pipelines)) {}

// ---------------------------------------------------------------------------------------------
// Construction

qm_gpu::BindGroupLayoutDescriptor GpuScene::layout_descriptor() {
  using qm_gpu::ShaderStage;
  qm_gpu::BindGroupLayoutDescriptor d{.label = "scene"};
  d.entries.push_back(
      {.binding = 0,
       .visibility = ShaderStage::Vertex | ShaderStage::Fragment,
       .type = qm_gpu::BufferBindingLayout{.type = qm_gpu::BufferBindingType::Uniform}});
  for (std::uint32_t i = 0; i < kSceneLayoutStores.size(); ++i) {
    d.entries.push_back(
        {.binding = i + 1,
         .visibility = scene_visibility(kSceneLayoutStores[i]),
         .type = qm_gpu::BufferBindingLayout{.type = qm_gpu::BufferBindingType::ReadOnlyStorage}});
  }
  return d;
}

qm_gpu::BindGroup GpuScene::bind_group(qm_gpu::Device& device,
                                       const qm_gpu::BindGroupLayout& layout,
                                       const UniformWindow& frame, StoreKind draws,
                                       const scene::Stores& stores) {
  qm_gpu::BindGroupDescriptor d{.label = "scene", .layout = layout};
  d.entries.push_back({.binding = 0,
                       .resource = qm_gpu::BufferBinding{
                           .buffer = frame.buffer, .offset = frame.offset, .size = frame.size}});
  for (std::uint32_t i = 0; i < kSceneLayoutStores.size(); ++i) {
    const StoreKind kind = i + 1 == 7 ? draws : kSceneLayoutStores[i];
    d.entries.push_back(
        {.binding = i + 1, .resource = qm_gpu::BufferBinding{.buffer = stores.buffer(kind)}});
  }
  return device.create_bind_group(d);
}

std::expected<std::unique_ptr<GpuScene>, CookedError> GpuScene::create(
    qm_gpu::Device& device, qm_gpu::Queue& queue, const SceneSettings& settings,
    std::string_view backend, const shaders::ShaderTables& tables) {
  const scene::GpuSceneConfig config = scene::scene_config(settings);

  // 1, 2.
  auto textures = std::make_unique<scene::TextureTable>(device, queue, config.texture_mode);
  qm_gpu::BindGroupLayout layout = device.create_bind_group_layout(layout_descriptor());

  // 3, 4.
  auto shadows = lights::ShadowMaps::create(device, config.shadow);
  if (!shadows) return std::unexpected(shader_error(std::move(shadows.error())));
  auto night = lights::NightLights::create(device, config.lights.mode, config.lights.shadows);
  if (!night) return std::unexpected(shader_error(std::move(night.error())));

  // 5.
  const std::string_view program =
      config.texture_mode == TextureTableMode::BindingArray ? "cooked_bindless" : "cooked_arrays";
  auto built =
      pipelines::scene(device, program,
                       {.label = std::string(program),
                        .scene = layout,
                        .textures = textures->layout(),
                        .shadows = shadows->layout(),
                        .lights = night->lights_layout(),
                        .prepass = config.prepass,
                        .frame = {.sample_count = config.samples, .motion = config.motion}},
                       tables);
  if (!built) return std::unexpected(shader_error(std::move(built.error())));

  // 6.
  const scene::SubmissionChoice submission =
      scene::choose_submission(device.features(), backend, config.cpu_cull);
  QM_INFO(kSceneTarget, "gpu scene", {"submission", submission.mode},
          {"cull", scene::cull_text(submission.cpu_cull)}, {"lod_pixels", config.lod_pixels},
          {"shadows", config.shadow.shadows}, {"shadow_cache", config.shadow.shadow_cache},
          {"prepass", config.prepass});

  // 7. The stores cannot refuse these sizes: every device holds far more.
  scene::Stores stores(device, queue);
  if (auto grown = stores.ensure(StoreKind::ShadowCullCounts, kShadowCountsBytes); !grown)
    QM_ASSERT(false, "the shadow counts store refused {} bytes: {}", kShadowCountsBytes,
              grown.error().to_string());

  // 11.
  qm_gpu::Buffer frame_buffer =
      device.create_buffer({.label = "scene frame",
                            .size = kFrameBytes,
                            .usage = qm_gpu::BufferUsage::Uniform | qm_gpu::BufferUsage::CopyDst,
                            .mapped_at_creation = false});

  // 13 to 15.
  auto sky = lights::Sky::create(device, {.sample_count = config.samples, .motion = config.motion});
  if (!sky) return std::unexpected(shader_error(std::move(sky.error())));
  auto water = lights::Water::create(device, queue, config.samples, config.motion,
                                     config.water_copy_block, config.water_reflections);
  if (!water) return std::unexpected(shader_error(std::move(water.error())));
  auto cull = scene::Cull::create(device, false, 1);
  if (!cull) return std::unexpected(shader_error(std::move(cull.error())));

  std::unique_ptr<GpuScene> made(new GpuScene(Parts{
      .device = device,
      .queue = queue,
      .config = config,
      .submission = submission,
      .textures = std::move(textures),
      .layout = std::move(layout),
      .shadows = std::move(*shadows),
      .night = std::move(*night),
      .pipelines = std::move(*built),
      .stores = std::move(stores),
      .frame_buffer = std::move(frame_buffer),
      .sky = std::move(*sky),
      .water = std::move(*water),
      .cull = std::move(*cull),
  }));
  GpuScene& s = *made;

  // 8. Origin slot 0 is the scene frame itself: a zero offset.
  const OriginRecord zero{};
  if (auto slot = s.origins_.insert(std::span(&zero, 1), s.stores_); !slot || slot->first != 0)
    QM_ASSERT(false, "the origins table's first slot is not slot 0");

  // 9.
  (void)s.textures_->bind_group();

  // 12.
  s.lighting_.input = config.lighting;
  s.lighting_.ground = config.ground;
  s.lighting_.cached = std::array<double, 2>{0.5, 0.7};
  s.lighting_.day = lighting::sample(config.lighting, 0.5, 0.7);
  s.lighting_.clock = 0;

  // 16.
  s.far_ = frame::usable_far(config.caster_thresholds[2]);
  s.stores_.flush();
  return made;
}

void GpuScene::log_loaded(std::string_view label, double seconds) const {
  std::uint64_t meshes = 0;
  for (std::size_t id = 0; id < geometry_.row_count(); ++id)
    if (geometry_.row(static_cast<std::uint32_t>(id)) != nullptr) ++meshes;
  constexpr double kMiB = 1024.0 * 1024.0;
  const scene::TextureBook& book = textures_->book();
  QM_INFO(kSceneTarget, fmt::format("{} loaded", label), {"meshes", meshes},
          {"instances", static_cast<std::uint64_t>(instances_.count())},
          {"triangles", geometry_.triangles()},
          {"textures", static_cast<std::uint64_t>(book.names())},
          {"texture_mb", static_cast<double>(book.total_bytes()) / kMiB},
          {"buffer_mb", static_cast<double>(stores_.total_bytes()) / kMiB},
          {"texture_path", textures_->mode()}, {"seconds", seconds});
}

// ---------------------------------------------------------------------------------------------
// Parts that later work writes

std::string_view GpuScene::program() const {
  return config_.texture_mode == TextureTableMode::BindingArray ? "cooked_bindless"
                                                                : "cooked_arrays";
}

void GpuScene::refresh_bind_groups() {
  refresh_point_face_groups();
  if (shadow_groups_.empty() || shadow_groups_growths_ != stores_.growths()) {
    shadow_groups_.clear();
    const std::uint64_t count = std::min<std::uint64_t>(shadows_.count(), 4);
    for (std::uint64_t i = 0; i < count; ++i) {
      const UniformWindow slot{.buffer = shadows_.frames(),
                               .offset = lights::kShadowFrameSlotBytes * i,
                               .size = kFrameBytes};
      shadow_groups_.push_back(bind_group(device_, layout_, slot, StoreKind::ShadowDraws, stores_));
    }
    shadow_groups_growths_ = stores_.growths();
  }
  if (main_group_ && blend_group_ && groups_growths_ == stores_.growths()) return;
  const UniformWindow whole{.buffer = frame_buffer_, .offset = 0, .size = kFrameBytes};
  main_group_ = bind_group(device_, layout_, whole, StoreKind::Draws, stores_);
  blend_group_ = bind_group(device_, layout_, whole, StoreKind::BlendDraws, stores_);
  groups_growths_ = stores_.growths();
}

void GpuScene::write_frame(const Frame& frame) {
  queue_.write_buffer(frame_buffer_, 0, std::as_bytes(std::span(&frame, 1)));
}

void GpuScene::set_far_distance(float far) { far_ = frame::usable_far(far); }

void GpuScene::take_last_cull() {
  std::optional<std::array<std::uint32_t, COUNT_WORDS>> counts;
  if (cpu_cull_) {
    if (cpu_culls_[kCpuCullCamera]) counts = cpu_culls_[kCpuCullCamera]->counts;
  } else if (const scene::CullReading reading = cull_.read(0); reading.got != 0) {
    counts = reading.counts;
  }
  if (!counts) return;
  LastCull last{.instances = static_cast<std::uint32_t>(instances_.count()),
                .visible = (*counts)[COUNT_VISIBLE],
                .draws = (*counts)[COUNT_DRAWS],
                .triangles = (*counts)[COUNT_TRIANGLES]};
  for (std::size_t i = 0; i < last.lods.size(); ++i) last.lods[i] = (*counts)[COUNT_LODS + i];
  last_cull_ = last;
}

// ---------------------------------------------------------------------------------------------
// The seam

const std::optional<CullParams>& GpuScene::main_cull_params() const {
  static const std::optional<CullParams> kNone;
  return lists_usable_ ? main_cull_params_ : kNone;
}

std::uint32_t GpuScene::batches_before_characters() const {
  return lists_usable_ ? draw_list_.first_character_batch() : 0;
}

std::uint32_t GpuScene::batch_total() const {
  return lists_usable_ ? static_cast<std::uint32_t>(draw_list_.batches().size()) : 0;
}

std::uint32_t GpuScene::blended_batches() const {
  if (!lists_usable_) return 0;
  return static_cast<std::uint32_t>(std::ranges::count_if(
      draw_list_.batches(),
      [](const scene::DrawBatch& b) { return b.pipeline_class == scene::PipelineClass::Blend; }));
}

std::array<std::size_t, 3> GpuScene::point_shadow_lists() const {
  return {point_shadow_plan_.static_redraws.size(), point_shadow_plan_.static_copies.size(),
          point_shadow_plan_.dynamic_redraws.size()};
}

const qm_gpu::BindGroup& GpuScene::scene_bind_group() const {
  return main_group_ ? *main_group_ : no_group_;
}

std::uint64_t GpuScene::gpu_bytes() const { return stores_.total_bytes() + kFrameBytes; }

void GpuScene::replace_shared(std::shared_ptr<qm_engine::JobPool> pool) { pool_ = std::move(pool); }

void GpuScene::record_cull(qm_gpu::Device& device, qm_gpu::CommandEncoder& encoder,
                           std::size_t view, const qm_gpu::PassTimestampWrites* writes) {
  if (cpu_cull_ || !lists_usable_) return;
  // The cull reads the candidates and keys written since the last flush.
  stores_.flush();
  cull_.record(device, encoder, stores_, view, clear_args(), writes);
}

void GpuScene::request_cull_maps() {
  if (cpu_cull_) return;
  cull_.request_maps();
  shadows_.cascade_cull().request_maps();
  shadows_.casters_cull().request_maps();
}

std::span<const CascadeFlags> GpuScene::cascades() const {
  return lights::cascade_flags(cascade_flags_, shadows_.mode(), shadows_.count(), shadows_.redraw(),
                               cascade_entries_, shadows_.state().dynamic_drawn());
}

void GpuScene::set_lights(LightMode mode) {
  QM_INFO(kSceneTarget, "lights", {"lights", mode});
  night_.set_mode(mode);
}

void GpuScene::bin_lights(qm_gpu::CommandEncoder& encoder,
                          const qm_gpu::PassTimestampWrites* writes, std::uint32_t) {
  night_.bin_lights(encoder, writes);
}

void GpuScene::update_point_lights(qm_gpu::Device& device, qm_gpu::Queue& queue,
                                   const std::shared_ptr<const VehicleLights>& lights) {
  night_.update_point_lights(device, queue,
                             lights ? lights->lamps : std::vector<lights::point::LampLight>{});
}

std::uint32_t GpuScene::water_record(qm_gpu::RenderPassEncoder& pass) {
  return static_cast<std::uint32_t>(water_.record(pass, stores_, water_sheets_));
}

std::array<float, 3> GpuScene::sun_screen(const Vec3f& eye, const Vec3f& target, float fov_y,
                                          float aspect, const Vec3f& sun_direction) const {
  return lighting::sun_screen(eye, target, fov_y, aspect, sun_direction);
}

lighting::GradeUniform GpuScene::frame_lighting(const lighting::GradeLook& grade,
                                                const std::array<float, 3>& sun_screen,
                                                float aspect, float cover) const {
  return lighting::frame_lighting(grade, sun_screen, aspect, cover);
}

std::optional<HudInstances> GpuScene::hud_instances() const {
  return HudInstances{.lods = last_cull_.lods,
                      .instances = last_cull_.instances,
                      .visible = last_cull_.visible,
                      .draws = last_cull_.draws,
                      .tris = last_cull_.triangles,
                      .cull = cpu_cull_ ? CullSide::Cpu : CullSide::Gpu};
}

}  // namespace qm_render
