#include "render/lights/tests/lights_gpu_support.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <stdexcept>

#include "render/lights/mulberry32.hpp"
#include "render/lights/tests/frame_wgsl.hpp"

namespace qm_render::lights::test_support {

using namespace qm_gpu;

namespace {

// The frame uniform (its struct in kFrameStruct), the origins store, and the probes, one per
// pixel of a kSide × kSide target.
constexpr std::string_view kPrelude = R"(
struct Probe {
  world: vec3f,
  roughness: f32,
  normal: vec3f,
  slot: u32,
  view: vec3f,
  diffuse: vec3f,
  f0: vec3f,
  light: vec3f,
}

@group(0) @binding(0) var<uniform> frame: Frame;
@group(0) @binding(1) var<storage, read> origins: array<vec4f>;
@group(0) @binding(2) var<storage, read> probes: array<Probe>;

const PROBE_SIDE = 64u;

fn probe_at(pixel: vec4f) -> Probe {
  return probes[u32(pixel.y) * PROBE_SIDE + u32(pixel.x)];
}

@vertex
fn vs_probe(@builtin(vertex_index) index: u32) -> @builtin(position) vec4f {
  let corner = vec2f(f32((index << 1u) & 2u), f32(index & 2u));
  return vec4f(corner * 2.0 - 1.0, 0.0, 1.0);
}
)";

struct Library {
  std::deque<std::string> texts;
  std::deque<std::array<shaders::ShaderFile, 5>> files;
  std::deque<std::array<std::string_view, 5>> names;
  std::deque<std::array<shaders::ShaderProgram, 1>> programs;
};

Library& library() {
  static Library lib;
  return lib;
}

std::string_view builtin(std::string_view name) {
  for (const auto& f : shaders::SHADER_FILES)
    if (f.name == name) return f.text;
  throw std::runtime_error("no built-in shader file " + std::string(name));
}

}  // namespace

BindGroupLayoutDescriptor prelude_layout() {
  const ShaderStages both = ShaderStage::Vertex | ShaderStage::Fragment;
  return {.label = "probe prelude",
          .entries = {
              {0, both, BufferBindingLayout{.type = BufferBindingType::Uniform}},
              {1, both, BufferBindingLayout{.type = BufferBindingType::ReadOnlyStorage}},
              {2, both, BufferBindingLayout{.type = BufferBindingType::ReadOnlyStorage}},
          }};
}

shaders::ShaderTables probe_tables(std::string_view name, std::string probe) {
  Library& lib = library();
  const std::string_view program = lib.texts.emplace_back(name);
  const std::string_view text = lib.texts.emplace_back(std::move(probe));
  auto& files = lib.files.emplace_back(std::array<shaders::ShaderFile, 5>{{
      {"frame", kFrameStruct},
      {"probe_prelude", kPrelude},
      {"light_field", builtin("light_field")},
      {"lights", builtin("lights")},
      {"probe", text},
  }});
  auto& names = lib.names.emplace_back(
      std::array<std::string_view, 5>{"frame", "probe_prelude", "light_field", "lights", "probe"});
  auto& programs =
      lib.programs.emplace_back(std::array<shaders::ShaderProgram, 1>{{{program, names}}});
  return {.files = files, .programs = programs};
}

RenderPipelineDescriptor probe_pipeline(std::string fragment) {
  RenderPipelineDescriptor d{.label = fragment};
  d.vertex.entry_point = "vs_probe";
  d.fragment = FragmentState{.entry_point = std::move(fragment),
                             .targets = {{.format = TextureFormat::Rgba32Float}}};
  return d;
}

// A random draw in [lo, hi).
float draw(std::uint32_t& seed, float lo, float hi) {
  return lo + static_cast<float>(lights::mulberry32(seed)) * (hi - lo);
}

math::Vec3 normalised(const math::Vec3& v) {
  const float l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  return {v[0] / l, v[1] / l, v[2] / l};
}
math::Vec3 cross(const math::Vec3& a, const math::Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
float dot(const math::Vec3& a, const math::Vec3& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// A camera at (3, 2, 5) looking a little down and to the side, 40° high, 16:9.
point::PassView test_view() {
  const math::Vec3 forward = normalised({0.3F, -0.2F, -1});
  const math::Vec3 right = normalised(cross(forward, {0, 1, 0}));
  const math::Vec3 up = cross(right, forward);
  const float tan_h = std::tan(20.0F * 3.14159265F / 180.0F);
  return {.eye = {3, 2, 5},
          .right = right,
          .up = up,
          .forward = forward,
          .tan_half_width = tan_h * 16.0F / 9.0F,
          .tan_half_height = tan_h,
          .near = 0.1F};
}

// The least relative gap between the light's squared box distance and its radius squared
// over every froxel: where it is tiny, the GPU's rounding may bin the light differently.
float boundary_gap(const point::ClusterUniform& c, const point::GpuPointLight& light) {
  const auto s = point::view_sphere(c, light);
  const float r2 = s[3] * s[3];
  float gap = std::numeric_limits<float>::infinity();
  for (std::uint32_t f = 0; f < point::kFroxels; ++f)
    gap =
        std::min(gap, std::abs(point::box_distance_squared(point::froxel_box(c, f), s) - r2) / r2);
  return gap;
}

// 200 points and spots spread through the view's first 60 m, none near a froxel's edge.
std::vector<point::GpuPointLight> seeded_lights(const point::PassView& view, std::uint32_t seed) {
  const point::ClusterUniform c = point::cluster_uniform(view, 200);
  std::vector<point::GpuPointLight> lights;
  while (lights.size() < 200) {
    const float depth = draw(seed, 0.5F, 60);
    const float x = draw(seed, -1.3F, 1.3F) * depth * view.tan_half_width;
    const float y = draw(seed, -1.3F, 1.3F) * depth * view.tan_half_height;
    point::GpuPointLight l;
    for (int a = 0; a < 3; ++a)
      l.position[a] = view.eye[a] + view.forward[a] * depth + view.right[a] * x + view.up[a] * y;
    l.range = draw(seed, 0.3F, 12);
    l.colour = {draw(seed, 0, 4), draw(seed, 0, 4), draw(seed, 0, 4)};
    l.channel = static_cast<std::uint32_t>(draw(seed, 0, 3));
    if (lights::mulberry32(seed) < 0.5) {
      l.direction = normalised({draw(seed, -1, 1), draw(seed, -1, 0.2F), draw(seed, -1, 1)});
      l.cone[0] = draw(seed, -0.6F, 0.95F);
      l.cone[1] = std::min(l.cone[0] + 0.05F, 1.0F);
    }
    if (boundary_gap(c, l) > 1e-5F) lights.push_back(l);
  }
  return lights;
}

std::vector<std::array<float, 4>> as_rgba32f(std::span<const std::byte> bytes) {
  std::vector<std::array<float, 4>> out(bytes.size() / 16);
  std::memcpy(out.data(), bytes.data(), out.size() * 16);
  return out;
}

}  // namespace qm_render::lights::test_support
