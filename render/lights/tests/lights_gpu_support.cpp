#include "render/lights/tests/lights_gpu_support.hpp"

#include <cstring>
#include <deque>
#include <stdexcept>

namespace qm_render::lights::test_support {

using namespace qm_gpu;

namespace {

// The frame uniform as the cooked programs declare it (336 bytes), the origins store, and the
// probes, one per pixel of a kSide × kSide target.
constexpr std::string_view kPrelude = R"(
struct Frame {
  view_proj: mat4x4f,
  eye: vec4f,
  forward: vec4f,
  sun_direction: vec4f,
  sun: vec4f,
  sky: vec4f,
  ground: vec4f,
  fog_colour: vec4f,
  fog: vec4f,
  wind: vec4f,
  canopy: vec4f,
  edge: vec4f,
  previous: mat4x4f,
  jitter: vec4f,
  motion: vec4f,
}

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
  std::deque<std::array<shaders::ShaderFile, 4>> files;
  std::deque<std::array<std::string_view, 4>> names;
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
  auto& files = lib.files.emplace_back(std::array<shaders::ShaderFile, 4>{{
      {"probe_prelude", kPrelude},
      {"light_field", builtin("light_field")},
      {"lights", builtin("lights")},
      {"probe", text},
  }});
  auto& names = lib.names.emplace_back(
      std::array<std::string_view, 4>{"probe_prelude", "light_field", "lights", "probe"});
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

std::vector<std::array<float, 4>> as_rgba32f(std::span<const std::byte> bytes) {
  std::vector<std::array<float, 4>> out(bytes.size() / 16);
  std::memcpy(out.data(), bytes.data(), out.size() * 16);
  return out;
}

}  // namespace qm_render::lights::test_support
