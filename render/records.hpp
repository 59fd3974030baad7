#pragma once
// Records the CPU writes into the scene's GPU stores and the WGSL shaders read: a wire format,
// every scalar 32 bits and little-endian at a fixed offset. Each record matches its WGSL struct
// field for field; a change here is a change in the shader library too.

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace qm_render {

// `base_texture` of a material drawn without a texture.
inline constexpr std::uint32_t NO_TEXTURE = 0xFFFFFFFF;

// Material flags (`GpuMaterial::flags`).
inline constexpr std::uint32_t MATERIAL_DOUBLE_SIDED = 1;  // no back-face culling
inline constexpr std::uint32_t MATERIAL_UNLIT = 2;         // its colour alone, no lighting
inline constexpr std::uint32_t MATERIAL_GLOW = 4;          // emissive scaled by the hour's glow
// A direct tint is divided by `reference_colour` first.
inline constexpr std::uint32_t MATERIAL_REFERENCE_COLOUR = 16;
// Under a tint, the texel is divided by `map_mean` (when above 0).
inline constexpr std::uint32_t MATERIAL_MAP_MEAN = 32;
inline constexpr std::uint32_t MATERIAL_TERRAIN = 128;  // `terrain_set` is set
// Shaded with the face normal from screen-space derivatives.
inline constexpr std::uint32_t MATERIAL_FLAT = 0x80000000;

// `sampler_bits`: the wrap of u in bits 0-3 and of v in bits 4-7, and nearest filtering.
inline constexpr std::uint32_t WRAP_REPEAT = 0;
inline constexpr std::uint32_t WRAP_CLAMP = 1;
inline constexpr std::uint32_t WRAP_MIRROR = 2;
inline constexpr std::uint32_t SAMPLE_NEAREST = 256;

// One material of the `Materials` store (WGSL `Material`), 80 bytes.
struct GpuMaterial {
  std::array<float, 4> base_colour{1, 1, 1, 1};  // linear RGBA
  std::array<float, 3> reference_colour{1, 1, 1};
  float map_mean = 0;
  std::array<float, 3> emissive{0, 0, 0};
  float alpha_cutoff = 0;
  std::uint32_t flags = 0;
  std::uint32_t alpha_mode = 0;  // 0 opaque, 1 mask (cutout), 2 blend
  std::uint32_t base_texture = NO_TEXTURE;
  std::uint32_t sampler_bits = 0;
  float metallic = 0;
  float roughness = 1;
  std::uint32_t terrain_set = 0;
  std::uint32_t tint_key = 0;  // one plus its key in an instance's palette, or 0 for none

  bool operator==(const GpuMaterial&) const = default;
};
static_assert(std::is_trivially_copyable_v<GpuMaterial> && std::is_standard_layout_v<GpuMaterial>);
static_assert(sizeof(GpuMaterial) == 80);
static_assert(offsetof(GpuMaterial, base_colour) == 0);
static_assert(offsetof(GpuMaterial, reference_colour) == 16);
static_assert(offsetof(GpuMaterial, map_mean) == 28);
static_assert(offsetof(GpuMaterial, emissive) == 32);
static_assert(offsetof(GpuMaterial, alpha_cutoff) == 44);
static_assert(offsetof(GpuMaterial, flags) == 48);
static_assert(offsetof(GpuMaterial, alpha_mode) == 52);
static_assert(offsetof(GpuMaterial, base_texture) == 56);
static_assert(offsetof(GpuMaterial, sampler_bits) == 60);
static_assert(offsetof(GpuMaterial, metallic) == 64);
static_assert(offsetof(GpuMaterial, roughness) == 68);
static_assert(offsetof(GpuMaterial, terrain_set) == 72);
static_assert(offsetof(GpuMaterial, tint_key) == 76);

// The scene frame uniform (WGSL `Frame`), 336 bytes, written whole at offset 0 of "scene
// frame" every frame and read by every cooked pass. Shadow cascades and point-shadow faces
// reuse the layout for their own frame slots and fill only `view_proj`. Matrices are
// column-major.
struct Frame {
  std::array<float, 16> view_proj{};     // this frame's jittered view-projection
  std::array<float, 4> eye{};            // w 1
  std::array<float, 4> forward{};        // unit, w 0
  std::array<float, 4> sun_direction{};  // the key light's direction; w the glow multiple
  std::array<float, 4> sun{};            // the key light's colour
  std::array<float, 4> sky{};            // the hemisphere's sky colour
  std::array<float, 4> ground{};         // the hemisphere's ground colour
  std::array<float, 4> fog_colour{};
  std::array<float, 4> fog{};        // near + d, far + d, 1 (or 0, 1, 0); w 1 with edge fog
  std::array<float, 4> wind{};       // clock, 1, the wind tile
  std::array<float, 4> canopy{};     // aim point, 1 while the canopy fade is on; else 0
  std::array<float, 4> edge{};       // target x, target z, edge-fog near, far; else 0
  std::array<float, 16> previous{};  // last frame's jitter-free view-projection, this origin
  std::array<float, 4> jitter{};     // clip-space jitter, 2 / width, 2 / height
  std::array<float, 4> motion{};     // last frame's wind clock, motion vectors on (1) or not

  bool operator==(const Frame&) const = default;
};
static_assert(std::is_trivially_copyable_v<Frame> && std::is_standard_layout_v<Frame>);
static_assert(sizeof(Frame) == 336);
static_assert(offsetof(Frame, view_proj) == 0);
static_assert(offsetof(Frame, eye) == 64);
static_assert(offsetof(Frame, forward) == 80);
static_assert(offsetof(Frame, sun_direction) == 96);
static_assert(offsetof(Frame, sun) == 112);
static_assert(offsetof(Frame, sky) == 128);
static_assert(offsetof(Frame, ground) == 144);
static_assert(offsetof(Frame, fog_colour) == 160);
static_assert(offsetof(Frame, fog) == 176);
static_assert(offsetof(Frame, wind) == 192);
static_assert(offsetof(Frame, canopy) == 208);
static_assert(offsetof(Frame, edge) == 224);
static_assert(offsetof(Frame, previous) == 240);
static_assert(offsetof(Frame, jitter) == 304);
static_assert(offsetof(Frame, motion) == 320);

// The sky uniform (WGSL `Sky`), 224 bytes, read by the sky dome and the stars. Colours are
// linear.
struct SkyUniform {
  std::array<float, 16> view_proj{};  // this frame's jittered view-projection
  std::array<float, 4> forward{};     // unit, w 0
  std::array<float, 4> right{};       // to the frustum's right edge; w 2 / width
  std::array<float, 4> up{};          // to the frustum's top edge; w 2 / height
  std::array<float, 4> sun{};         // toward the sun; w the disc's strength
  std::array<float, 4> moon{};        // toward the moon; w the disc's strength
  std::array<float, 4> horizon{};     // w 1 for an airless sky
  std::array<float, 4> zenith{};      // w the clouds' drift in noise units
  std::array<float, 4> glow{};        // w the glow's strength
  std::array<float, 4> cloud{};       // w the cloud cover
  std::array<float, 4> stars{};       // brightness, pixels per unit of a star's size, 0, 0

  bool operator==(const SkyUniform&) const = default;
};
static_assert(std::is_trivially_copyable_v<SkyUniform> && std::is_standard_layout_v<SkyUniform>);
static_assert(sizeof(SkyUniform) == 224);
static_assert(offsetof(SkyUniform, view_proj) == 0);
static_assert(offsetof(SkyUniform, forward) == 64);
static_assert(offsetof(SkyUniform, right) == 80);
static_assert(offsetof(SkyUniform, up) == 96);
static_assert(offsetof(SkyUniform, sun) == 112);
static_assert(offsetof(SkyUniform, moon) == 128);
static_assert(offsetof(SkyUniform, horizon) == 144);
static_assert(offsetof(SkyUniform, zenith) == 160);
static_assert(offsetof(SkyUniform, glow) == 176);
static_assert(offsetof(SkyUniform, cloud) == 192);
static_assert(offsetof(SkyUniform, stars) == 208);

}  // namespace qm_render
