#pragma once
// What the night lights' GPU tests share: test programs composed of a prelude (the frame
// uniform and origins store the cooked file will declare, and a per-pixel probe store), the
// real light_field and lights files and a probe file of entry points; the probe record; and
// readers of float targets.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "render/lights/point.hpp"
#include "render/pipelines.hpp"
#include "render/shaders.hpp"

namespace qm_render::lights::test_support {

inline constexpr std::uint32_t kSide = 64;  // probe targets are kSide × kSide

// One pixel's question to the lighting functions (WGSL `Probe` of the prelude), 96 bytes.
struct Probe {
  std::array<float, 3> world{};
  float roughness = 0.5F;
  std::array<float, 3> normal{0, 1, 0};
  std::uint32_t slot = 0;
  std::array<float, 3> view{0, 1, 0};
  float pad0 = 0;
  std::array<float, 3> diffuse{};
  float pad1 = 0;
  std::array<float, 3> f0{};
  float pad2 = 0;
  std::array<float, 3> light{};
  float pad3 = 0;
};
static_assert(sizeof(Probe) == 96);

// The prelude's group 0: 0 the frame uniform, 1 the origins store, 2 the probes.
qm_gpu::BindGroupLayoutDescriptor prelude_layout();

// Tables holding one program, `name`: prelude, light_field, lights, then `probe` (WGSL that
// may use every declaration of the other three). Live for the whole program.
shaders::ShaderTables probe_tables(std::string_view name, std::string probe);

// A full-screen triangle (`vs_probe`, defined by every probe file through the prelude) into
// one rgba32float target, fragment entry `fragment`, layout (prelude, -, -, lights).
qm_gpu::RenderPipelineDescriptor probe_pipeline(std::string fragment);

// ---- Seeded scenes ----

// A draw in [lo, hi) from the Mulberry32 state `seed`.
float draw(std::uint32_t& seed, float lo, float hi);
math::Vec3 normalised(const math::Vec3& v);
math::Vec3 cross(const math::Vec3& a, const math::Vec3& b);
float dot(const math::Vec3& a, const math::Vec3& b);

// A camera at (3, 2, 5) looking a little down and to the side, 40° high, 16:9.
point::PassView test_view();
// The least relative gap between the light's squared box distance and its radius squared
// over every froxel: where it is tiny, the GPU's rounding may bin the light differently.
float boundary_gap(const point::ClusterUniform& clusters, const point::GpuPointLight& light);
// 200 points and spots spread through the view's first 60 m, none within 1e-5 of a froxel's
// edge.
std::vector<point::GpuPointLight> seeded_lights(const point::PassView& view, std::uint32_t seed);

// rgba32float texels as floats.
std::vector<std::array<float, 4>> as_rgba32f(std::span<const std::byte> bytes);

}  // namespace qm_render::lights::test_support
