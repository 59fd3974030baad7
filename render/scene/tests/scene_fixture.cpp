/*
 * Builds a small lit test scene and drives one frame of it by hand. Three cooked meshes (ground,
 * box, lamp) are added with no textures and placed as four instances; `prepare_frame` then uploads
 * instances, refreshes the draw list, culls on the CPU and writes the frame and motion state into
 * the `GpuScene`. `record_fixture_draws` replays only that CPU cull's args, so it must follow
 * `prepare_frame` on the same scene. The shared fixture lives in function statics and is reset by
 * the shared GPU's release hook.
 */
#include "render/scene/tests/scene_fixture.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "platform/gpu/tests/gpu_fixture.hpp"
#include "render/frame_math.hpp"
#include "render/lights/sky_cpu.hpp"
#include "render/math.hpp"
#include "render/scene/material_conversion.hpp"
#include "render/scene/tests/parsed_mesh.hpp"
#include "render/tests/gpu_images.hpp"
#include "render/tests/standin_shaders.hpp"
#include "tools/cooked/fixtures.hpp"

namespace qm_render::testing {

namespace {

using scene::StoreKind;

// No texture is held: the fixture's meshes name none.
class NoTextures final : public scene::TextureNames {
 public:
  // Every name maps to NO_TEXTURE, so `add_cooked_mesh` binds no texture for any material.
  std::uint32_t base_texture(std::string_view) override { return NO_TEXTURE; }
};

qm_assets::MeshData ground_data() {
  qm_assets::MeshData data = qm_cooked::grid_mesh(1);
  // One level only: the ground is drawn whole from any distance.
  data.levels = {0.0f};
  // Every draw range after the first is dropped, leaving one range for the one remaining level.
  data.draw_ranges = {data.draw_ranges.front()};
  // Only the first material is recoloured; the grid mesh's other fields stay as cooked.
  data.materials.front().base_colour = {0.35f, 0.45f, 0.3f, 1.0f};
  return data;
}

qm_assets::MeshData box_data() {
  qm_assets::MeshData data = qm_cooked::box_mesh({.half_size = 0.5f});
  data.materials.front().base_colour = {0.7f, 0.35f, 0.2f, 1.0f};
  return data;
}

// A small fitting with vertex colours, so that the shaders' colour pull is on.
qm_assets::MeshData lamp_data() {
  // Half the default box's size (0.25 against the 0.5 of `box_data`), with vertex colours turned
  // on.
  qm_assets::MeshData data = qm_cooked::box_mesh({.half_size = 0.25f, .colours = true});
  data.materials.front().base_colour = {0.9f, 0.9f, 0.6f, 1.0f};
  return data;
}

// On failure this records a non-fatal test failure and returns a default-constructed mesh, so the
// calling test keeps running and fails later instead of aborting here.
scene::geometry::CookedMesh add_mesh(GpuScene& scene, const qm_assets::MeshData& data,
                                     std::string_view name) {
  const ParsedMesh parsed = parsed_mesh(data);
  NoTextures textures;
  auto added = scene::geometry::add_cooked_mesh(scene.geometry(), scene.materials(), scene.stores(),
                                                parsed.mesh, name, 0, textures);
  if (!added) {
    ADD_FAILURE() << "the fixture's " << name << " does not fit: " << added.error().to_string();
    return {};
  }
  return *added;
}

// Every instance starts as a shadow caster with unbounded reach; `add_mesh_instances` overwrites
// `flags` afterwards.
GpuInstance instance_of(const scene::geometry::CookedMesh& mesh, const scene::Rows& rows) {
  return GpuInstance{.rows = rows,
                     .mesh = mesh.id,
                     .material_base = mesh.material_base,
                     .flags = instance_flags::CASTS_SHADOW,
                     .origin = 0,
                     .reach = UNBOUNDED_REACH};
}

// Rows form a 3×4 affine transform: scale on the diagonal, translation in column 3, zeros
// elsewhere from value-initialisation. For example, scale {8, 1, 8} at {-4, 0, -4} maps the unit
// grid's x from 0..1 to -4..4.
scene::Rows scaled_rows(const std::array<float, 3>& scale, const std::array<float, 3>& at) {
  scene::Rows rows{};
  for (std::size_t r = 0; r < 3; ++r) {
    rows[r][r] = scale[r];
    rows[r][3] = at[r];
  }
  return rows;
}

// `first` counts items, not bytes. Three 20-byte items written from item 7 need a store of (7 + 3)
// × 20 = 200 bytes and land at byte offset 140. An empty span returns before the store is grown,
// and a failed grow skips the write.
template <class T>
void write_at(scene::Stores& stores, StoreKind kind, std::uint64_t first,
              std::span<const T> items) {
  if (items.empty()) return;
  const std::uint64_t end = (first + items.size()) * sizeof(T);
  if (auto grown = stores.ensure(kind, end); !grown) {
    ADD_FAILURE() << "the fixture's " << store_label(kind)
                  << " store cannot grow: " << grown.error().to_string();
    return;
  }
  stores.write(kind, first * sizeof(T), std::as_bytes(items));
}

// The colour, motion and depth targets all take the same usage, so each can be drawn into,
// sampled, and copied out for `Images::read`.
Texture2 make_texture(qm_gpu::Device& device, std::string label, std::uint32_t width,
                      std::uint32_t height, qm_gpu::TextureFormat format, std::uint32_t samples) {
  using qm_gpu::TextureUsage;
  Texture2 t;
  t.texture =
      device.create_texture({.label = std::move(label),
                             .size = {width, height, 1},
                             .sample_count = samples,
                             .format = format,
                             .usage = TextureUsage::RenderAttachment |
                                      TextureUsage::TextureBinding | TextureUsage::CopySrc});
  t.view = t.texture.create_view();
  return t;
}

}  // namespace

SceneSettings fixture_settings() {
  // Starts from the default config's settings for a 64-texel side with array textures, then
  // overrides the fields below.
  SceneSettings s = scene_settings(RenderConfig{}, kFixtureSide, TextureTableMode::ArrayTextures);
  s.samples = {.samples = 1, .taa = true};
  s.shadow.shadows = ShadowMode::Off;
  s.shadow.cascades = 1;
  s.shadow.shadow_size = 64;
  s.shadow.shadow_cache = false;
  s.tuning = {static_cast<std::uint8_t>(LightMode::Off), 1, 48};
  s.lights = {1, 0};
  s.point_shadow_texels = 8;
  s.scale = std::nullopt;  // no fog
  s.cpu_submission = false;
  s.prepass = true;
  s.prepass_flag = true;
  return s;
}

bool real_cooked_program() {
  // Counts as real only when the shader library lists a program named "cooked_arrays".
  return std::ranges::any_of(shaders::SHADER_PROGRAMS, [](const shaders::ShaderProgram& p) {
    return p.name == "cooked_arrays";
  });
}

const shaders::ShaderTables& fixture_tables() {
  static const shaders::ShaderTables builtin{};
  return real_cooked_program() ? builtin : standin_tables();
}

scene::Rows box_rows(const std::array<float, 3>& at, float half_size) {
  // The cooked box has half size 0.5, so the scale is half_size / 0.5; a half size of 0.25 gives a
  // scale of 0.5 on every axis.
  const float s = half_size / 0.5f;
  return scaled_rows({s, s, s}, at);
}

FixtureContent fill_fixture(GpuScene& scene) {
  FixtureContent c;
  const auto ground = add_mesh(scene, ground_data(), "mesh:fixture-ground");
  const auto box = add_mesh(scene, box_data(), "mesh:fixture-box");
  const auto lamp = add_mesh(scene, lamp_data(), "mesh:fixture-lamp");
  c.ground_mesh = ground.id;
  c.box_mesh = box.id;
  c.lamp_mesh = lamp.id;
  // The grid runs from 0 to 1 in x and z: 8 × 8 metres centred on the origin.
  const std::vector<GpuInstance> records{
      instance_of(ground, scaled_rows({8, 1, 8}, {-4, 0, -4})),
      instance_of(box, box_rows(kStaticBoxAt)),
      instance_of(box, box_rows(kMovingBoxAt)),
      instance_of(lamp, scaled_rows({1, 1, 1}, kLampAt)),
  };
  // Handles come back in the order of `records`, which is why indices 0 to 3 name the ground, the
  // two boxes and the lamp.
  const std::vector<std::uint32_t> handles = scene.instances().insert(records);
  c.ground = handles[0];
  c.static_box = handles[1];
  c.moving_box = handles[2];
  c.lamp = handles[3];
  return c;
}

std::uint32_t add_translucent_square(GpuScene& scene, std::string_view name,
                                     const std::array<float, 4>& colour,
                                     const std::array<float, 3>& corner, float side) {
  // Reuses the ground's single-level unit grid, so scaling x and z by `side` gives the square, and
  // `corner` becomes its translation. Each call adds a new mesh under `name`.
  qm_assets::MeshData data = ground_data();
  data.materials.front().base_colour = colour;
  data.materials.front().alpha_mode = qm_assets::kAlphaBlend;
  const auto mesh = add_mesh(scene, data, name);
  const GpuInstance record = instance_of(mesh, scaled_rows({side, 1, side}, corner));
  return scene.instances().insert(std::span(&record, 1)).front();
}

std::vector<std::uint32_t> add_mesh_instances(GpuScene& scene, const qm_assets::MeshData& data,
                                              std::string_view name,
                                              std::span<const scene::Rows> rows,
                                              std::uint32_t flags) {
  const auto mesh = add_mesh(scene, data, name);
  std::vector<GpuInstance> records;
  records.reserve(rows.size());
  for (const scene::Rows& r : rows) {
    records.push_back(instance_of(mesh, r));
    // The caller's flags replace the CASTS_SHADOW default set by `instance_of`.
    records.back().flags = flags;
  }
  return scene.instances().insert(records);
}

void move_box(GpuScene& scene, const FixtureContent& content, const std::array<float, 3>& at) {
  // Goes through `update` on the existing handle rather than inserting a new instance, so the box
  // keeps its handle.
  const scene::RowsUpdate update{.handle = content.moving_box, .rows = box_rows(at)};
  scene.instances().update(std::span(&update, 1));
}

std::optional<FixtureScene> make_fixture(qm_gpu::Device& device, qm_gpu::Queue& queue,
                                         const SceneSettings& settings, std::string_view backend) {
  auto made = GpuScene::create(device, queue, settings, backend, fixture_tables());
  if (!made) {
    ADD_FAILURE() << "the fixture scene: " << made.error().to_string();
    return std::nullopt;
  }
  FixtureScene out{.scene = std::move(*made)};
  out.content = fill_fixture(*out.scene);
  return out;
}

// `tried` is set before the build, so a failed build is not retried until the release hook clears
// it. When no shared GPU exists, this returns null with `tried` left true. The hook captures
// `slot` and `tried` by reference, so both must outlive the shared device, as the statics of
// `shared_fixture` do.
FixtureScene* shared_fixture_in(std::optional<FixtureScene>& slot, bool& tried,
                                const SceneSettings& settings) {
  if (!tried) {
    tried = true;
    const qm_gpu::testing::SharedGpu* gpu = qm_gpu::testing::shared_gpu();
    if (gpu == nullptr) return nullptr;
    qm_gpu::Device device = gpu->device;
    qm_gpu::Queue queue = gpu->queue;
    slot = make_fixture(device, queue, settings, gpu->adapter.info().backend);
    qm_gpu::testing::on_shared_gpu_release([&slot, &tried] {
      slot.reset();
      tried = false;
    });
  }
  return slot ? &*slot : nullptr;
}

FixtureScene* shared_fixture() {
  static std::optional<FixtureScene> fixture;
  static bool tried = false;
  // The settings are built on every call but only used on the first build after each release.
  return shared_fixture_in(fixture, tried, fixture_settings());
}

FixtureFrame prepare_frame(GpuScene& scene, const FixtureView& view) {
  FixtureFrame out;
  scene::Stores& stores = scene.stores();
  scene::Instances& instances = scene.instances();

  // Instances, then the draw list at the level they report.
  out.level = instances.upload_motions(stores);
  scene::DrawList& list = scene.draw_list();
  bool usable = true;
  if (out.level == scene::CHANGED_ANY) {
    list =
        scene::DrawList::refresh(instances.records(), scene.geometry(), scene.materials().mirror());
    usable = list.upload(stores, 0, 0).has_value();
  } else if (out.level == scene::CHANGED_CHARACTERS) {
    list.prepare(instances.records(), instances.characters(), scene.geometry(),
                 scene.materials().mirror());
    const auto [candidate, key] = list.character_start();
    usable = list.upload(stores, candidate, key).has_value();
  }
  scene.set_lists_usable(usable);
  out.lists_usable = usable;

  // The camera, packed as the draw preparation packs it.
  MotionState& motion = scene.motion_state();
  // The {0, 0} jitter is passed explicitly, and the cull below uses the unjittered
  // view-projection.
  const lights::FramePack pack = lights::pack_frame(
      {.eye = view.eye, .target = view.target, .far = view.far}, {0.0f, 0.0f},
      {view.width, view.height}, scene.lighting().day, motion.camera, scene.motion());
  const CullCamera cull_camera{.view_proj = pack.view.unjittered,
                               .focus = {view.target[0], view.target[1], view.target[2], 1.0f},
                               .eye = view.eye,
                               .fov_y = kFieldOfViewY,
                               .height = view.height,
                               .near = 0.1f};
  out.params = CullParams::for_camera(cull_camera, scene.lod_pixels(), list);

  // The CPU culls: the camera's args and draws, placed where the GPU cull would put them, and
  // the blend list.
  const auto origins = std::span(scene.origins().mirror());
  scene::cull::CpuCull camera_cull =
      scene::cull::cpu_args(out.params, list, instances.records(), origins, scene.geometry());
  out.blend =
      scene::cull::reference_view(out.params, list, instances.records(), origins, scene.geometry());
  // Stores are written only when the list uploaded, but the CPU cull and blend entries are kept
  // either way.
  if (usable) {
    write_at(stores, StoreKind::IndirectArgs, out.params.output_base,
             std::span<const IndexedArgs>(camera_cull.args));
    write_at(stores, StoreKind::Draws, out.params.visible_base,
             std::span<const GpuDraw>(camera_cull.draws));
    write_at(stores, StoreKind::BlendDraws, 0, std::span<const GpuDraw>(out.blend.draws));
  }
  scene.cpu_culls()[kCpuCullCamera] = std::move(camera_cull);
  scene.blend_list() = out.blend.entries;

  scene.refresh_bind_groups();

  out.frame = pack.frame;
  scene.write_frame(pack.frame);
  scene.set_taa_view(pack.taa);
  // `previous` is taken from the pack before `current` is overwritten with this frame's matrix, so
  // the next frame's pack sees this one as its previous.
  motion.previous = pack.frame.previous;
  motion.current = pack.view.unjittered;
  motion.first_frame = 0;
  motion.camera = pack.previous;

  scene.set_main_cull_params(out.params);
  scene.set_far_distance(view.far);
  scene.take_last_cull();
  // Flushed last so the writes above all reach the GPU before any recording.
  stores.flush();
  return out;
}

FixtureTargets make_targets(qm_gpu::Device& device, std::uint32_t width, std::uint32_t height,
                            std::uint32_t samples, bool motion) {
  FixtureTargets t{.width = width, .height = height};
  t.colour = make_texture(device, "fixture colour", width, height, pipelines::kHdrFormat, samples);
  if (motion)
    t.motion =
        make_texture(device, "fixture motion", width, height, pipelines::kHdrFormat, samples);
  t.depth = make_texture(device, "fixture depth", width, height, pipelines::kDepthFormat, samples);
  return t;
}

void record_fixture_draws(GpuScene& scene, qm_gpu::CommandEncoder& encoder,
                          const FixtureTargets& targets) {
  const auto& camera = scene.cpu_culls()[kCpuCullCamera];
  const scene::DrawList& list = scene.draw_list();
  const pipelines::ScenePipelines& p = scene.pipelines();
  // Drawing needs an uploaded list, a camera CPU result and a main bind group; without all three,
  // both passes still begin and clear but record no draws.
  const bool usable = scene.lists_usable() && camera && scene.main_group();

  // Draws every batch of `map` with a pipeline, from the CPU cull's args.
  auto draw_batches = [&](qm_gpu::RenderPassEncoder& pass,
                          const std::map<pipelines::ClassKey, qm_gpu::RenderPipeline>& map) {
    if (!usable) return;
    pass.set_bind_group(0, *scene.main_group());
    pass.set_bind_group(1, scene.textures_bind_group());
    pass.set_index_buffer(scene.stores().buffer(StoreKind::Indices), qm_gpu::IndexFormat::Uint32);
    for (std::size_t b = 0; b < list.batches().size(); ++b) {
      const scene::DrawBatch& batch = list.batches()[b];
      // Batches are matched on pipeline class and sidedness; a batch whose key has no pipeline in
      // `map` is skipped entirely.
      const auto found = map.find({batch.pipeline_class, batch.double_sided != 0});
      if (found == map.end()) continue;
      pass.set_pipeline(found->second);
      const scene::IndexRange& args = list.args_ranges()[b];
      for (std::uint32_t slot = args.start; slot < args.end; ++slot) {
        const IndexedArgs& a = camera->args[slot];
        // Args slots the cull left empty are skipped, so there is one `draw_indexed` per non-empty
        // slot.
        if (a.instance_count == 0) continue;
        pass.draw_indexed(a.index_count, a.instance_count, a.first_index, a.base_vertex,
                          a.first_instance);
      }
    }
  };

  const std::array<float, 3> clear = scene.clear_colour();
  const qm_gpu::Color clear_colour{clear[0], clear[1], clear[2], 1.0};
  const bool prepass = scene.prepass();
  // With the prepass, depth is cleared here and the lit pass below loads it; without it, the lit
  // pass clears depth itself.
  if (prepass) {
    qm_gpu::RenderPassEncoder pass = encoder.begin_render_pass(
        {.label = "fixture prepass",
         .depth_stencil_attachment = qm_gpu::RenderPassDepthStencilAttachment{
             .view = targets.depth.view, .depth_clear_value = 0.0f}});
    draw_batches(pass, p.prepass);
    pass.end();
  }

  std::vector<std::optional<qm_gpu::RenderPassColorAttachment>> colours{
      qm_gpu::RenderPassColorAttachment{.view = targets.colour.view, .clear_value = clear_colour}};
  // The motion attachment is added whenever the scene writes motion, so `targets` must have been
  // made with `motion` true in that case.
  if (scene.motion())
    colours.push_back(qm_gpu::RenderPassColorAttachment{.view = targets.motion.view,
                                                        .clear_value = {0, 0, 0, 0}});
  qm_gpu::RenderPassEncoder pass = encoder.begin_render_pass(
      {.label = "fixture scene",
       .color_attachments = colours,
       .depth_stencil_attachment = qm_gpu::RenderPassDepthStencilAttachment{
           .view = targets.depth.view,
           .depth_load_op = prepass ? qm_gpu::LoadOp::Load : qm_gpu::LoadOp::Clear,
           .depth_clear_value = 0.0f}});
  if (usable) {
    // Groups 2 and 3 are set only when drawing, matching the early return in `draw_batches`.
    pass.set_bind_group(2, scene.shadow_maps().bind_group());
    pass.set_bind_group(3, scene.lights_bind_group());
  }
  draw_batches(pass, p.world);
  pass.end();
}

std::vector<Rgba> render_fixture(qm_gpu::Device& device, GpuScene& scene,
                                 const FixtureTargets& targets) {
  // Records, submits on the device's own queue, then reads back only the colour target.
  qm_gpu::CommandEncoder encoder = device.create_command_encoder({});
  record_fixture_draws(scene, encoder, targets);
  device.queue().submit(encoder.finish());
  Images images(device);
  return images.read(targets.colour.view);
}

}  // namespace qm_render::testing
