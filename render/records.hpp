#pragma once
// Records the CPU writes into the scene's GPU stores and the WGSL shaders read: a wire format,
// every scalar 32 bits and little-endian at a fixed offset. Each record matches its WGSL struct
// field for field; a change here is a change in the shader library too.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace qm_render {

// The records are copied to the GPU as they lie in memory.
static_assert(std::endian::native == std::endian::little,
              "the GPU records are written as little-endian bytes");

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

// ---------------------------------------------------------------------------------------------
// Meshes and draw ranges

// Mesh flags (`GpuMesh::flags`).
inline constexpr std::uint32_t MESH_UVS = 1;         // the `Uvs` store holds texture coordinates
inline constexpr std::uint32_t MESH_UV_F16 = 2;      // ... as two f16 (otherwise two unorm16)
inline constexpr std::uint32_t MESH_COLOURS = 4;     // the `Colours` store holds vertex colours
inline constexpr std::uint32_t MESH_WEIGHTS = 8;     // twelve terrain weights per vertex
inline constexpr std::uint32_t MESH_MATERIALS = 16;  // each vertex names its own material
// The vertex run is doubled: its halves take turns holding this and last frame's positions.
inline constexpr std::uint32_t MESH_PREVIOUS = 32;

inline constexpr std::uint32_t MAX_LODS = 8;

// One mesh row of the `Meshes` store (WGSL `Mesh`), 80 bytes. The range of level l and
// submesh s is `first_range + l * submesh_count + s`.
struct GpuMesh {
  std::array<float, 4> sphere{};  // model space: xyz the bounding box's midpoint, w the radius
  std::uint32_t base_vertex = 0;
  std::uint32_t first_range = 0;
  std::uint32_t lod_count = 0;
  std::uint32_t submesh_count = 0;
  std::uint32_t flags = 0;
  std::uint32_t vertex_count = 0;  // one half of the run when the run is doubled
  std::uint32_t material_base = 0;
  std::uint32_t shadow_from = 0;             // the first depth-only level; 0 for none
  std::array<float, MAX_LODS> lod_errors{};  // model units; 0 past `lod_count`

  bool operator==(const GpuMesh&) const = default;
};
static_assert(std::is_trivially_copyable_v<GpuMesh> && std::is_standard_layout_v<GpuMesh>);
static_assert(sizeof(GpuMesh) == 80);
static_assert(offsetof(GpuMesh, sphere) == 0);
static_assert(offsetof(GpuMesh, base_vertex) == 16);
static_assert(offsetof(GpuMesh, first_range) == 20);
static_assert(offsetof(GpuMesh, lod_count) == 24);
static_assert(offsetof(GpuMesh, submesh_count) == 28);
static_assert(offsetof(GpuMesh, flags) == 32);
static_assert(offsetof(GpuMesh, vertex_count) == 36);
static_assert(offsetof(GpuMesh, material_base) == 40);
static_assert(offsetof(GpuMesh, shadow_from) == 44);
static_assert(offsetof(GpuMesh, lod_errors) == 48);

// One submesh at one level, in the `DrawRanges` store (WGSL `Range`), 16 bytes.
struct GpuRange {
  std::uint32_t first_index = 0;  // absolute, in `Indices`
  std::uint32_t index_count = 0;  // 0: the submesh has nothing at this level
  std::uint32_t material = 0;     // within the mesh's material set
  std::uint32_t reserved = 0;

  bool operator==(const GpuRange&) const = default;
};
static_assert(std::is_trivially_copyable_v<GpuRange> && std::is_standard_layout_v<GpuRange>);
static_assert(sizeof(GpuRange) == 16);
static_assert(offsetof(GpuRange, first_index) == 0);
static_assert(offsetof(GpuRange, index_count) == 4);
static_assert(offsetof(GpuRange, material) == 8);
static_assert(offsetof(GpuRange, reserved) == 12);

// ---------------------------------------------------------------------------------------------
// Instances and draws

// Instance flags (`GpuInstance::flags`); the shaders spell them INSTANCE_TINTED and so on.
namespace instance_flags {
inline constexpr std::uint32_t TINTED = 1;        // `tint` is a direct colour
inline constexpr std::uint32_t CASTS_SHADOW = 2;  // the shadow culls require it
inline constexpr std::uint32_t UNLIT = 4;
inline constexpr std::uint32_t PALETTE = 8;  // `tint` indexes a `GpuPalette`
inline constexpr std::uint32_t HIDDEN = 16;  // culled from every view
inline constexpr std::uint32_t RIPPLE = 32;  // faster, rippling wind motion
inline constexpr std::uint32_t VOID = 64;    // every submesh drawn as a void fill
// Its colour table runs on across palettes; never fades as canopy; batches after all others.
inline constexpr std::uint32_t CHARACTER = 128;
inline constexpr std::uint32_t INDOORS = 256;      // glow takes the night's emissive multiple
inline constexpr std::uint32_t SECOND_HALF = 512;  // positions in the run's second half
inline constexpr std::uint32_t STILL = 1024;       // the run did not move since last frame
inline constexpr std::uint32_t DITHERED = 2048;    // opaque submeshes may dither away
// Bits 24 to 31: how far a fading character is gone, 0 to 255.
inline constexpr std::uint32_t FADE_SHIFT = 24;
}  // namespace instance_flags

// The reach of an instance that distance bands never thin: the largest f32.
inline constexpr float UNBOUNDED_REACH = std::numeric_limits<float>::max();
// A culled candidate's key in the cull's placements.
inline constexpr std::uint32_t NONE = 0xFFFFFFFF;

// One instance of the dense `Instances` store (WGSL `Instance`), 80 bytes. A model point p
// goes to the scene frame as (dot(rows[0], p), dot(rows[1], p), dot(rows[2], p)) with
// p = (x, y, z, 1), plus the offset of origin slot `origin`.
struct GpuInstance {
  std::array<std::array<float, 4>, 3>
      rows{};  // a 3x4 affine matrix; the w components are the translation
  std::uint32_t mesh = 0;
  std::uint32_t material_base = 0;
  // A direct sRGB RGBA8 colour (TINTED), a palette index (PALETTE), or the first palette of
  // a character's colour table (CHARACTER).
  std::uint32_t tint = 0;
  std::uint32_t flags = 0;
  std::uint32_t origin = 0;  // slot in `Origins`
  float reach = 0;           // tiles from the focus at a reach scale of 1
  float sway = 0;            // 0 or less: no wind motion
  std::uint32_t motion = 0;  // one past its slot in `InstanceMotions`; 0 if it never moved

  bool operator==(const GpuInstance&) const = default;
};
static_assert(std::is_trivially_copyable_v<GpuInstance> && std::is_standard_layout_v<GpuInstance>);
static_assert(sizeof(GpuInstance) == 80);
static_assert(offsetof(GpuInstance, rows) == 0);
static_assert(offsetof(GpuInstance, mesh) == 48);
static_assert(offsetof(GpuInstance, material_base) == 52);
static_assert(offsetof(GpuInstance, tint) == 56);
static_assert(offsetof(GpuInstance, flags) == 60);
static_assert(offsetof(GpuInstance, origin) == 64);
static_assert(offsetof(GpuInstance, reach) == 68);
static_assert(offsetof(GpuInstance, sway) == 72);
static_assert(offsetof(GpuInstance, motion) == 76);

// One visible instance of a keyed draw (WGSL `Draw`), 8 bytes: the vertex shader finds it at
// its instance index, which counts from the draw's `first_instance`.
struct GpuDraw {
  std::uint32_t instance = 0;  // dense index into `Instances`
  std::uint32_t material = 0;  // index into `Materials`

  bool operator==(const GpuDraw&) const = default;
};
static_assert(std::is_trivially_copyable_v<GpuDraw> && std::is_standard_layout_v<GpuDraw>);
static_assert(sizeof(GpuDraw) == 8);
static_assert(offsetof(GpuDraw, instance) == 0);
static_assert(offsetof(GpuDraw, material) == 4);

// The last frame's rows of a moved instance, at slot `motion - 1` of `InstanceMotions`.
struct MotionRows {
  std::array<std::array<float, 4>, 3> rows{};

  bool operator==(const MotionRows&) const = default;
};
static_assert(std::is_trivially_copyable_v<MotionRows> && std::is_standard_layout_v<MotionRows>);
static_assert(sizeof(MotionRows) == 48);

// ---------------------------------------------------------------------------------------------
// Palettes, terrain sets, water

// Five sRGB RGBA8 tints; alpha 0 where unset. A material's `tint_key` k picks `tints[k - 1]`.
struct GpuPalette {
  std::array<std::uint32_t, 5> tints{};
  std::array<std::uint32_t, 3> reserved{};

  bool operator==(const GpuPalette&) const = default;
};
static_assert(std::is_trivially_copyable_v<GpuPalette> && std::is_standard_layout_v<GpuPalette>);
static_assert(sizeof(GpuPalette) == 32);
static_assert(offsetof(GpuPalette, tints) == 0);
static_assert(offsetof(GpuPalette, reserved) == 20);

// One texture slot of a terrain set, weighted by the vertex's matching terrain weight.
struct TerrainSlot {
  std::array<float, 3> mean{};         // detail is measured against it (floored at 0.004)
  std::uint32_t texture = NO_TEXTURE;  // `NO_TEXTURE` skips the slot
  float scale = 0;                     // repeats per unit
  float tint = 0;                      // how far the detail is desaturated, 0 to 1
  float contrast = 0;                  // multiplier of the detail's distance from 1
  float roughness = 0;

  bool operator==(const TerrainSlot&) const = default;
};
static_assert(std::is_trivially_copyable_v<TerrainSlot> && std::is_standard_layout_v<TerrainSlot>);
static_assert(sizeof(TerrainSlot) == 32);
static_assert(offsetof(TerrainSlot, mean) == 0);
static_assert(offsetof(TerrainSlot, texture) == 12);
static_assert(offsetof(TerrainSlot, scale) == 16);
static_assert(offsetof(TerrainSlot, tint) == 20);
static_assert(offsetof(TerrainSlot, contrast) == 24);
static_assert(offsetof(TerrainSlot, roughness) == 28);

inline constexpr std::uint32_t TERRAIN_SLOTS = 12;

// A terrain material's textures (WGSL `TerrainSet`), 400 bytes.
struct GpuTerrainSet {
  std::array<float, 4>
      origin{};  // x and y are added to the chunk-local x and z before projecting textures
  std::array<TerrainSlot, TERRAIN_SLOTS> slots{};

  bool operator==(const GpuTerrainSet&) const = default;
};
static_assert(std::is_trivially_copyable_v<GpuTerrainSet> &&
              std::is_standard_layout_v<GpuTerrainSet>);
static_assert(sizeof(GpuTerrainSet) == 400);
static_assert(offsetof(GpuTerrainSet, origin) == 0);
static_assert(offsetof(GpuTerrainSet, slots) == 16);

// One vertex of a water sheet, 48 bytes; indices in `WaterIndices` are absolute.
struct GpuWaterVertex {
  std::array<float, 3> position{};  // in the origin's frame
  float depth = 0;
  std::array<std::uint32_t, 4> colour{};  // copied from the cooked vertex; no shader reads it
  float cover = 0;
  std::uint32_t kind = 0;    // the shader clamps it to 3, the sea
  std::uint32_t origin = 0;  // origin slot
  std::uint32_t padding = 0;

  bool operator==(const GpuWaterVertex&) const = default;
};
static_assert(std::is_trivially_copyable_v<GpuWaterVertex> &&
              std::is_standard_layout_v<GpuWaterVertex>);
static_assert(sizeof(GpuWaterVertex) == 48);
static_assert(offsetof(GpuWaterVertex, position) == 0);
static_assert(offsetof(GpuWaterVertex, depth) == 12);
static_assert(offsetof(GpuWaterVertex, colour) == 16);
static_assert(offsetof(GpuWaterVertex, cover) == 32);
static_assert(offsetof(GpuWaterVertex, kind) == 36);
static_assert(offsetof(GpuWaterVertex, origin) == 40);
static_assert(offsetof(GpuWaterVertex, padding) == 44);

// ---------------------------------------------------------------------------------------------
// The cull's working records

inline constexpr std::uint32_t MAX_BATCHES = 32;

// One submesh of one instance to cull, in `CullCandidates`, 20 bytes.
struct Candidate {
  std::uint32_t instance = 0;  // dense index
  std::uint32_t submesh = 0;
  std::uint32_t material = 0;  // absolute index into `Materials`
  std::uint32_t batch = 0;
  std::uint32_t key = 0;  // the draw key of its submesh at level 0; level l's is key + l

  bool operator==(const Candidate&) const = default;
};
static_assert(std::is_trivially_copyable_v<Candidate> && std::is_standard_layout_v<Candidate>);
static_assert(sizeof(Candidate) == 20);
static_assert(offsetof(Candidate, instance) == 0);
static_assert(offsetof(Candidate, submesh) == 4);
static_assert(offsetof(Candidate, material) == 8);
static_assert(offsetof(Candidate, batch) == 12);
static_assert(offsetof(Candidate, key) == 16);

// One keyed draw (a mesh's submesh at one level in one batch), in `DrawKeys`, 16 bytes.
struct DrawKey {
  std::uint32_t mesh = 0;
  std::uint32_t submesh = 0;
  std::uint32_t lod = 0;
  std::uint32_t batch = 0;

  bool operator==(const DrawKey&) const = default;
};
static_assert(std::is_trivially_copyable_v<DrawKey> && std::is_standard_layout_v<DrawKey>);
static_assert(sizeof(DrawKey) == 16);
static_assert(offsetof(DrawKey, mesh) == 0);
static_assert(offsetof(DrawKey, submesh) == 4);
static_assert(offsetof(DrawKey, lod) == 8);
static_assert(offsetof(DrawKey, batch) == 12);

// The arguments of one indexed indirect draw, 20 bytes.
struct IndexedArgs {
  std::uint32_t index_count = 0;
  std::uint32_t instance_count = 0;
  std::uint32_t first_index = 0;
  std::int32_t base_vertex = 0;
  std::uint32_t first_instance = 0;

  bool operator==(const IndexedArgs&) const = default;
};
static_assert(std::is_trivially_copyable_v<IndexedArgs> && std::is_standard_layout_v<IndexedArgs>);
static_assert(sizeof(IndexedArgs) == 20);
static_assert(offsetof(IndexedArgs, index_count) == 0);
static_assert(offsetof(IndexedArgs, instance_count) == 4);
static_assert(offsetof(IndexedArgs, first_index) == 8);
static_assert(offsetof(IndexedArgs, base_vertex) == 12);
static_assert(offsetof(IndexedArgs, first_instance) == 16);

// The counts of one culled view, 44 words.
struct CountsBlock {
  std::array<std::uint32_t, MAX_BATCHES> batch_draws{};  // indirect draws written per batch
  std::uint32_t visible = 0;  // visible instances, counted once each (on submesh 0)
  std::uint32_t draws = 0;    // all indirect draws
  std::uint32_t triangles = 0;
  std::uint32_t unused = 0;
  std::array<std::uint32_t, MAX_LODS> lods{};  // visible instances per chosen level

  bool operator==(const CountsBlock&) const = default;
};
static_assert(std::is_trivially_copyable_v<CountsBlock> && std::is_standard_layout_v<CountsBlock>);
static_assert(sizeof(CountsBlock) == 176);
static_assert(offsetof(CountsBlock, visible) == 128);
static_assert(offsetof(CountsBlock, draws) == 132);
static_assert(offsetof(CountsBlock, triangles) == 136);
static_assert(offsetof(CountsBlock, lods) == 144);

// A candidate's key and its place among the key's candidates, or (`NONE`, 0) when culled.
struct Placement {
  std::uint32_t key = 0;
  std::uint32_t place = 0;

  bool operator==(const Placement&) const = default;
};
static_assert(std::is_trivially_copyable_v<Placement> && std::is_standard_layout_v<Placement>);
static_assert(sizeof(Placement) == 8);

// ---------------------------------------------------------------------------------------------
// Skinning

// The header of the skinning job list: the jobs and the workgroups of all of them.
struct SkinJobs {
  std::uint32_t count = 0;
  std::uint32_t groups = 0;

  bool operator==(const SkinJobs&) const = default;
};
static_assert(std::is_trivially_copyable_v<SkinJobs> && std::is_standard_layout_v<SkinJobs>);
static_assert(sizeof(SkinJobs) == 8);

// One skinned character's vertex run, 28 bytes.
struct SkinJob {
  std::uint32_t source_base = 0;     // first source vertex in the skinning sources
  std::uint32_t target_base = 0;     // first vertex of its run in `Positions` and `Normals`
  std::uint32_t count = 0;           // vertices
  std::uint32_t palette_base = 0;    // its first matrix in this frame's palette ring
  std::uint32_t first_group = 0;     // the workgroups of the jobs before it
  std::uint32_t positions_base = 0;  // `target_base`, or under motion either half of the run
  std::uint32_t normals = 0;         // nonzero to write normals too

  bool operator==(const SkinJob&) const = default;
};
static_assert(std::is_trivially_copyable_v<SkinJob> && std::is_standard_layout_v<SkinJob>);
static_assert(sizeof(SkinJob) == 28);
static_assert(offsetof(SkinJob, source_base) == 0);
static_assert(offsetof(SkinJob, target_base) == 4);
static_assert(offsetof(SkinJob, count) == 8);
static_assert(offsetof(SkinJob, palette_base) == 12);
static_assert(offsetof(SkinJob, first_group) == 16);
static_assert(offsetof(SkinJob, positions_base) == 20);
static_assert(offsetof(SkinJob, normals) == 24);

// ---------------------------------------------------------------------------------------------
// Scene frame and sky uniforms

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

// ---------------------------------------------------------------------------------------------
// Sun shadows

// The sun-shadow uniform (WGSL `Shadows`), 304 bytes, written whole at offset 0 of "shadows"
// every frame, in every mode, and read by the lit shaders' cascade lookup.
struct ShadowUniform {
  // Cascade i's view-projection: camera-relative world space to its clip space, column-major.
  std::array<std::array<float, 16>, 4> matrices{};
  std::array<float, 4> splits{};    // view depth ending cascade i, metres; -1 past the count
  std::array<float, 4> texels{};    // metres across one texel of cascade i
  std::array<float, 4> settings{};  // PCF spacing (texels), mode, fade start, 1 / map size

  bool operator==(const ShadowUniform&) const = default;
};
static_assert(std::is_trivially_copyable_v<ShadowUniform> &&
              std::is_standard_layout_v<ShadowUniform>);
static_assert(sizeof(ShadowUniform) == 304);
static_assert(offsetof(ShadowUniform, matrices) == 0);
static_assert(offsetof(ShadowUniform, splits) == 256);
static_assert(offsetof(ShadowUniform, texels) == 272);
static_assert(offsetof(ShadowUniform, settings) == 288);
}  // namespace qm_render
