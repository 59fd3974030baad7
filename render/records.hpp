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

}  // namespace qm_render
