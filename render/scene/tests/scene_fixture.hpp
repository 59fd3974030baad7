#pragma once
// A small GPU scene for the scene's tests: a ground quad, a static box, a moving box and a
// small lamp fitting (all from the tools/cooked fixture meshes) in one `GpuScene`, the per-frame
// list the draw preparation runs, done by hand (instance upload, draw list, CPU culls, bind
// groups, the `Frame`, the camera's cull parameters), and a plain recording of the lit batches
// from the camera's CPU cull. Shadows and night lights are off.
//
// Pipelines compile slowly on llvmpipe, so `shared_fixture` builds its scene once per test
// program, on the shared device, and keeps it until that device goes.
//
//   GpuScene& s = *shared_fixture().scene;
//   const FixtureFrame frame = prepare_frame(s, FixtureView{});
//   const std::vector<Rgba> texels = render_fixture(device, s, targets);

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "assets/mesh.hpp"
#include "platform/gpu/gpu.hpp"
#include "render/hdr_types.hpp"
#include "render/records.hpp"
#include "render/scene/cull_cpu.hpp"
#include "render/scene/gpu_scene.hpp"
#include "render/settings.hpp"
#include "render/shaders.hpp"
#include "render/tests/still.hpp"

namespace qm_render::testing {

inline constexpr std::uint32_t kFixtureSide = 64;

// Samples 1 with motion, the prepass on, array textures, the GPU cull, shadows and night
// lights off, no fog (the edge of the 64 × 64 frame stays crisp).
SceneSettings fixture_settings();

// The cooked program the fixture builds with: the built-in one once the shader library has
// it, else the stand-in of render/tests/shaders (whose outputs are constants).
const shaders::ShaderTables& fixture_tables();
// Whether `fixture_tables` holds the real cooked program.
bool real_cooked_program();

// What `fill_fixture` added: mesh ids, material bases and instance handles.
struct FixtureContent {
  std::uint32_t ground_mesh = 0, box_mesh = 0, lamp_mesh = 0;
  std::uint32_t ground = 0, static_box = 0, moving_box = 0, lamp = 0;
};

// Places in the scene frame, metres: the ground is 8 × 8 around the origin at y 0.
inline constexpr std::array<float, 3> kStaticBoxAt{-1.5f, 0.5f, 0.0f};
inline constexpr std::array<float, 3> kMovingBoxAt{1.5f, 0.5f, 0.0f};
inline constexpr std::array<float, 3> kLampAt{0.0f, 2.0f, -1.0f};

// Adds the four meshes and their instances to an empty scene.
FixtureContent fill_fixture(GpuScene& scene);

// Adds a level square of `side` metres from `corner` (its -x, -z corner) in one translucent
// material of `colour`; gives its instance handle.
std::uint32_t add_translucent_square(GpuScene& scene, std::string_view name,
                                     const std::array<float, 4>& colour,
                                     const std::array<float, 3>& corner, float side);

// Adds `data` as the mesh `name` and an instance of it at each of `rows` with `flags`; gives
// the instances' handles.
std::vector<std::uint32_t> add_mesh_instances(GpuScene& scene, const qm_assets::MeshData& data,
                                              std::string_view name,
                                              std::span<const scene::Rows> rows,
                                              std::uint32_t flags);

// The moving box's rows with its centre at `at`.
scene::Rows box_rows(const std::array<float, 3>& at, float half_size = 0.5f);
// Moves the moving box (recorded as a move, so it gets last frame's rows).
void move_box(GpuScene& scene, const FixtureContent& content, const std::array<float, 3>& at);

struct FixtureScene {
  std::unique_ptr<GpuScene> scene;
  FixtureContent content;
};

// The program's fixture scene on the shared device, built at the first call with
// `fixture_settings` and released just before the shared device. Fails the calling test (and
// gives null) when it cannot be built.
FixtureScene* shared_fixture();

// A fixture scene with `settings` kept in `slot` for the program: built on the shared device at
// the first call (`tried` remembers it) and released just before the shared device.
FixtureScene* shared_fixture_in(std::optional<FixtureScene>& slot, bool& tried,
                                const SceneSettings& settings);

// A new fixture scene on `device` with `settings`; `backend` is the adapter's.
std::optional<FixtureScene> make_fixture(qm_gpu::Device& device, qm_gpu::Queue& queue,
                                         const SceneSettings& settings,
                                         std::string_view backend = "vulkan");

// The camera of a fixture frame.
struct FixtureView {
  std::array<float, 3> eye{0.0f, 4.0f, 8.0f};
  std::array<float, 3> target{0.0f, 0.5f, 0.0f};
  std::uint32_t width = kFixtureSide;
  std::uint32_t height = kFixtureSide;
  float far = 200.0f;
};

// What `prepare_frame` made of one frame.
struct FixtureFrame {
  std::uint8_t level = 0;  // the instances' change level it acted on
  Frame frame{};
  CullParams params{};
  scene::cull::BlendList blend{};
  bool lists_usable = true;
};

// The per-frame list, by hand: uploads the instance motions, refreshes or prepares and uploads
// the draw list, culls the camera and the blend list on the CPU (placing both in the stores),
// rebuilds the bind groups, writes the `Frame` (the scene's day sample, no fog under the
// fixture settings, motion as the scene's flag) and sets the camera's cull parameters; then
// flushes the stores and keeps the view-projection for the next frame's `previous`.
FixtureFrame prepare_frame(GpuScene& scene, const FixtureView& view = {});

// The targets a fixture frame is drawn into: HDR colour, the motion target when the scene
// writes motion, depth; all sampled so that tests can read them.
struct FixtureTargets {
  Texture2 colour, motion, depth;
  std::uint32_t width = 0, height = 0;
};
FixtureTargets make_targets(qm_gpu::Device& device, std::uint32_t width, std::uint32_t height,
                            std::uint32_t samples, bool motion);

// Records the prepass (when the scene has it) and the lit opaque batches from the camera's
// CPU cull, cleared to the scene's clear colour.
void record_fixture_draws(GpuScene& scene, qm_gpu::CommandEncoder& encoder,
                          const FixtureTargets& targets);

// Records `record_fixture_draws` into `targets`, submits it on the device's queue and reads
// the colour target back.
std::vector<Rgba> render_fixture(qm_gpu::Device& device, GpuScene& scene,
                                 const FixtureTargets& targets);

}  // namespace qm_render::testing
