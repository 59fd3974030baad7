// The cooked shaders' pixels. Hand-made vertex runs and records are drawn through the class
// pipelines of the array-texture program at 64 × 64 on the software Vulkan device, with the
// sun shadows off, no night lights and a known sun, and each pixel is compared with the value
// worked out on the CPU from the same records, within half-float precision.
//
// The camera looks down -z from 10 m through an orthographic matrix that maps x and y in
// -1..1 onto the frame, so a unit quad at z = 0 fills it and pixel (x, y) sees the scene
// point ((x + 0.5) / 32 - 1, 1 - (y + 0.5) / 32, 0).
//
// Sections: CPU side; the vertex runs; textures; the rig (made once for the program); cases;
// material colour; terrain; light, fog and motion; coverage.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "render/lights/night_lights.hpp"
#include "render/lights/shadows.hpp"
#include "render/pipeline_class.hpp"
#include "render/pipelines.hpp"
#include "render/records.hpp"
#include "render/scene/texture_table.hpp"
#include "render/tests/render_gpu.hpp"
#include "render/tests/still.hpp"
#include "tools/cooked/fixtures.hpp"

namespace qm_render::cooked_pixels {
namespace {

using namespace qm_gpu;
using pipelines::PipelineClass;
using qm_render::testing::Rgba;

// Frame side in pixels; seen() and the pixel lists rely on 64, which gives 32 pixels per unit of x
// or y.
constexpr std::uint32_t kSide = 64;
constexpr float kPi = 3.14159265358979f;

// ---------------------------------------------------------------------------------------------
// CPU side

struct V3 {
  float x = 0, y = 0, z = 0;
  // Every operator works per component: V3 * V3 and V3 / V3 are channel products and quotients for
  // colours and tints, not dot products.
  V3 operator+(V3 o) const { return {x + o.x, y + o.y, z + o.z}; }
  V3 operator-(V3 o) const { return {x - o.x, y - o.y, z - o.z}; }
  V3 operator*(V3 o) const { return {x * o.x, y * o.y, z * o.z}; }
  V3 operator/(V3 o) const { return {x / o.x, y / o.y, z / o.z}; }
  V3 operator*(float s) const { return {x * s, y * s, z * s}; }
  V3 operator/(float s) const { return {x / s, y / s, z / s}; }
};
float dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
V3 normalised(V3 v) { return v / std::sqrt(dot(v, v)); }
V3 mix(V3 a, V3 b, float t) { return a * (1 - t) + b * t; }
float saturate(float v) { return std::clamp(v, 0.0f, 1.0f); }
V3 v3(const std::array<float, 4>& a) { return {a[0], a[1], a[2]}; }
// Luminance with the Rec. 709 weights. It splits ambient light from the total and pulls terrain
// detail toward grey.
float luma(V3 c) { return dot(c, {0.2126f, 0.7152f, 0.0722f}); }

float srgb_decode(std::uint8_t byte) {
  const float c = static_cast<float>(byte) / 255.0f;
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}
V3 srgb_colour(std::array<std::uint8_t, 4> rgba) {
  return {srgb_decode(rgba[0]), srgb_decode(rgba[1]), srgb_decode(rgba[2])};
}
// First byte lowest and fourth highest; instance tints and palette entries take this word, with
// alpha in the top byte.
std::uint32_t packed(std::array<std::uint8_t, 4> rgba) {
  return std::uint32_t{rgba[0]} | std::uint32_t{rgba[1]} << 8 | std::uint32_t{rgba[2]} << 16 |
         std::uint32_t{rgba[3]} << 24;
}

// The lights file's specular term.
V3 specular_ggx(V3 n, V3 v, V3 l, V3 f0, float roughness) {
  const V3 sum = l + v;
  // The 1e-12 floor keeps h finite when l and v point opposite ways and their sum is zero.
  const V3 h = sum / std::sqrt(std::max(dot(sum, sum), 1e-12f));
  const float n_dot_l = saturate(dot(n, l)), n_dot_v = saturate(dot(n, v)),
              n_dot_h = saturate(dot(n, h)), v_dot_h = saturate(dot(v, h));
  // Roughness to the fourth power: the GGX alpha is roughness squared, and both terms below use
  // alpha squared.
  const float a2 = roughness * roughness * roughness * roughness;
  // Schlick's Fresnel: f0 when viewed straight on, rising to 1 at grazing angles.
  const V3 fresnel = f0 + (V3{1, 1, 1} - f0) * std::pow(1 - v_dot_h, 5.0f);
  // Height-correlated Smith visibility terms; the 1e-6 floor below covers both dot products
  // reaching 0.
  const float gv = n_dot_l * std::sqrt(a2 + (1 - a2) * n_dot_v * n_dot_v);
  const float gl = n_dot_v * std::sqrt(a2 + (1 - a2) * n_dot_l * n_dot_l);
  const float visibility = 0.5f / std::max(gv + gl, 1e-6f);
  // The GGX distribution's denominator, floored above 0 before dividing.
  const float d = n_dot_h * n_dot_h * (a2 - 1) + 1;
  return fresnel * (visibility * a2 / (kPi * std::max(d * d, 1e-20f)));
}

struct Expected {
  V3 colour;
  // The ambient light's share of the surface's luminance after fog. The tests expect the motion
  // target's alpha to read 1 plus this share.
  float ambient_share = 0;
};

// What the sun-shadow lookup made of the sun: the share of it that arrives, and the
// cascade's tint in the "cascades" mode.
struct SunShare {
  // By default all of the sun arrives, untinted.
  float share = 1;
  V3 tint{1, 1, 1};
};

// A lit surface with no night lights, then fog.
Expected lit(const Frame& f, V3 world, V3 n, V3 albedo, float metallic, float roughness,
             V3 emissive = {}, SunShare sun = {}, V3 tile = {}) {
  // v points from the surface to the eye. l is the stored sun direction, used as pointing toward
  // the sun.
  const V3 v = normalised(v3(f.eye) - world);
  const V3 l = v3(f.sun_direction);
  // Lambert diffuse, shrunk by metallic because metals have no diffuse part.
  const V3 diffuse = albedo * ((1 - metallic) / kPi);
  // Reflectance at normal incidence: 0.04 for dielectrics, blended to the albedo for metals.
  const V3 f0 = mix(V3{0.04f, 0.04f, 0.04f}, albedo, metallic);
  // Roughness is held between 0.045 and 1 before the specular term.
  const float rough = std::clamp(roughness, 0.045f, 1.0f);
  // The tile light is radiance-like: × π makes it irradiance beside the hemisphere.
  const V3 ambient = diffuse * (mix(v3(f.ground), v3(f.sky), n.y * 0.5f + 0.5f) + tile * kPi);
  // The ambient above mixes ground and sky by n.y. A face pointing up sees the sky and one
  // pointing down sees the ground; the camera-facing quad (n.y = 0) gets an even mix.
  const float n_dot_l = saturate(dot(n, l));
  // The sun's direct light: its colour times the arriving share and n·l, applied to diffuse plus
  // specular.
  const V3 direct =
      v3(f.sun) * (sun.share * n_dot_l) * (diffuse + specular_ggx(n, v, l, f0, rough));
  // The cascade tint multiplies everything, ambient and emissive included.
  const V3 colour = (ambient + direct + emissive) * sun.tint;
  // Depth along the view axis. From the eye at z = 10 looking down −z, a point on z = 0 is 10
  // deep.
  const float depth = dot(world - v3(f.eye), v3(f.forward));
  // Smoothstep fog between fog[0] and fog[1], scaled by fog[2]. The known frame's {0, 1, 0}
  // saturates t to 1 at depth 10 but multiplies by 0, so there is no fog.
  const float t = saturate((depth - f.fog[0]) / (f.fog[1] - f.fog[0]));
  const float fog = t * t * (3 - 2 * t) * f.fog[2];
  // The ambient's share of the luminance, clamped to 0..1, then cut by the fog that replaces the
  // surface.
  const float share = saturate(luma(ambient) / luma(colour));
  return {mix(colour, v3(f.fog_colour), fog), share * (1 - fog)};
}

// The scene point pixel (x, y) sees on the z = 0 plane.
V3 seen(std::uint32_t x, std::uint32_t y) {
  // Pixel centres: x 0 gives −1 + 0.5 / 32 ≈ −0.984 and x 63 gives 0.984. y runs downward, so y 0
  // lies at +0.984.
  return {(static_cast<float>(x) + 0.5f) / 32.0f - 1.0f,
          1.0f - (static_cast<float>(y) + 0.5f) / 32.0f, 0.0f};
}

// Normalises only the direction and carries w as given; UnlitAgainstLit later sets the sun
// direction's w to 3.
std::array<float, 4> unit4(float x, float y, float z, float w) {
  const float l = std::sqrt(x * x + y * y + z * z);
  return {x / l, y / l, z / l, w};
}

// The frame of every case unless it says otherwise.
Frame known_frame() {
  Frame f;
  // The matrix is column-major, so 0.5 in the fourth column is a translation: depth = 0.05 z +
  // 0.5. That gives 0.5 at z = 0, 1 at the eye's z = 10 and 0 at z = −10.
  f.view_proj = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0.05f, 0, 0, 0, 0.5f, 1};
  f.eye = {0, 0, 10, 1};
  f.forward = {0, 0, -1, 0};
  f.sun_direction = unit4(0.3f, 0.5f, 0.8f, 1.0f);
  f.sun = {2.0f, 1.8f, 1.6f, 0};
  f.sky = {0.3f, 0.4f, 0.6f, 0};
  f.ground = {0.2f, 0.15f, 0.1f, 0};
  f.fog_colour = {0.1f, 0.2f, 0.3f, 0};
  f.fog = {0, 1, 0, 0};
  // The previous matrix equals the current one, so still geometry has no motion.
  f.previous = f.view_proj;
  // No jitter this frame. The last two entries hold 2 / kSide, one pixel's span in clip units.
  f.jitter = {0, 0, 2.0f / kSide, 2.0f / kSide};
  f.motion = {0, 1, 0, 0};
  return f;
}

// ---------------------------------------------------------------------------------------------
// The vertex runs

// Mesh rows of the `Meshes` store, by what they draw.
enum Mesh : std::uint32_t {
  kQuad,            // the unit quad, unorm16 coordinates, colours and terrain weights
  kBareQuad,        // the same run without colours
  kWrapQuad,        // coordinates from -1 to 2 as f16
  kDoubled,         // a half-size quad whose run is doubled: left half first, right second
  kVertexMaterial,  // the unit quad whose vertices name their material
  kBox,             // the cooked fixture box
  // kMeshCount sizes the mesh and run arrays in Streams.
  kMeshCount,
};

// The arguments draw_indexed needs for one mesh: base_vertex is added to every index, and
// first_index and index_count pick the slice of the index buffer.
struct VertexRun {
  std::uint32_t base_vertex = 0;
  std::uint32_t first_index = 0;
  std::uint32_t index_count = 0;
};

// The unit quad's corners (top left, top right, bottom right, bottom left) and its two
// counter-clockwise triangles.
constexpr std::array<std::array<float, 2>, 4> kCorners = {{{-1, 1}, {1, 1}, {1, -1}, {-1, -1}}};
constexpr std::array<std::uint32_t, 6> kQuadIndices = {0, 3, 2, 0, 2, 1};
// The vertex colour of the runs that have one: 1, 0.5, 0.25 as unorm16.
constexpr std::array<std::uint16_t, 4> kVertexColour = {65535, 32768, 16384, 65535};
// unorm16 decodes as n / 65535, so 32768 gives 0.500008 rather than 0.5; the expected colour uses
// the same quotients.
V3 vertex_colour() { return {1.0f, 32768.0f / 65535.0f, 16384.0f / 65535.0f}; }
// Material numbers within the vertex-material mesh's set.
constexpr std::uint32_t kVertexMaterialBase = 5;
constexpr std::uint32_t kVertexMaterialNumber = 2;

// One store for every mesh. vertex() pushes into each stream, so vertex i sits at the same
// position in positions (three floats), normals, uvs, colours (two words) and weights (three
// words), even for meshes whose flags leave a stream unused.
struct Streams {
  std::vector<float> positions;
  std::vector<std::uint32_t> normals, uvs, colours, weights, indices;
  std::array<GpuMesh, kMeshCount> meshes{};
  std::array<VertexRun, kMeshCount> runs{};

  std::uint32_t vertex_count() const { return static_cast<std::uint32_t>(positions.size() / 3); }
  // Appends one vertex to every stream; colours and terrain weights are the same for all vertices.
  void vertex(std::array<float, 3> p, std::uint32_t normal, std::uint32_t uv) {
    positions.insert(positions.end(), p.begin(), p.end());
    normals.push_back(normal);
    uvs.push_back(uv);
    // Four unorm16 channels, two per word, with the earlier channel in the low half: 1 and 0.5 in
    // the first word, 0.25 and alpha 1 in the second.
    colours.push_back(std::uint32_t{kVertexColour[0]} | std::uint32_t{kVertexColour[1]} << 16);
    colours.push_back(std::uint32_t{kVertexColour[2]} | std::uint32_t{kVertexColour[3]} << 16);
    // Slots 0 and 1 at 128 / 255 each.
    weights.insert(weights.end(), {0x8080u, 0u, 0u});
  }
};

// u goes in the low 16 bits and v in the high; lround turns 0.5 into 32768.
std::uint32_t unorm_uv(float u, float v) {
  return static_cast<std::uint32_t>(std::lround(u * 65535)) |
         static_cast<std::uint32_t>(std::lround(v * 65535)) << 16;
}
// Half floats can hold coordinates outside 0..1, which the wrap quad needs.
std::uint32_t half_uv(float u, float v) {
  return std::uint32_t{testing::to_half(u)} | std::uint32_t{testing::to_half(v)} << 16;
}

Streams make_streams() {
  Streams s;
  // Every quad vertex uses this +z normal, packed octahedrally.
  const std::uint32_t facing = qm_assets::encode_octahedral_normal(0, 0, 1);
  // Four corners at `scale` times the unit corners, shifted by `shift` in x, each with the uv that
  // `uv` returns for its corner index.
  const auto quad_run = [&](float scale, float shift, auto uv) {
    for (std::size_t c = 0; c < 4; ++c)
      s.vertex({kCorners[c][0] * scale + shift, kCorners[c][1] * scale, 0}, facing, uv(c));
  };
  // Corner 0 (top left) gets (0, 0) and corner 2 (bottom right) gets (1, 1). v grows downward, so
  // the texture's top row shows at the top of the quad.
  const auto quad_uv = [](std::size_t c) {
    return unorm_uv(c == 1 || c == 2 ? 1.0f : 0.0f, c >= 2 ? 1.0f : 0.0f);
  };
  // Every quad shares these six indices; its base_vertex picks which four vertices they read.
  s.indices.assign(kQuadIndices.begin(), kQuadIndices.end());
  const VertexRun quad_indices{0, 0, 6};

  // The run records the same base vertex as the mesh record, so a draw reads the vertices the mesh
  // names.
  const auto mesh = [&](Mesh m, std::uint32_t flags, std::uint32_t base, std::uint32_t count,
                        VertexRun run) {
    GpuMesh g;
    g.sphere = {0, 0, 0, 2};
    g.base_vertex = base;
    g.lod_count = 1;
    g.submesh_count = 1;
    g.flags = flags;
    g.vertex_count = count;
    s.meshes[m] = g;
    run.base_vertex = base;
    s.runs[m] = run;
  };

  // kQuad and kBareQuad name the same four vertices and differ only in flags, so the bare quad
  // ignores the colours and weights still stored for them.
  std::uint32_t base = s.vertex_count();
  quad_run(1, 0, quad_uv);
  mesh(kQuad, MESH_UVS | MESH_COLOURS | MESH_WEIGHTS, base, 4, quad_indices);
  mesh(kBareQuad, MESH_UVS, base, 4, quad_indices);

  base = s.vertex_count();
  quad_run(1, 0, [](std::size_t c) {
    return half_uv(c == 1 || c == 2 ? 2.0f : -1.0f, c >= 2 ? 2.0f : -1.0f);
  });
  mesh(kWrapQuad, MESH_UVS | MESH_UV_F16, base, 4, quad_indices);

  // Two half-size quads, centred at x −0.5 and 0.5, make eight vertices, but the mesh counts four.
  // The left half is its run and the right four follow it; DoubledRunDrawsTheHalfItsInstanceNames
  // expects the right half under SECOND_HALF.
  base = s.vertex_count();
  quad_run(0.5f, -0.5f, quad_uv);
  quad_run(0.5f, 0.5f, quad_uv);
  mesh(kDoubled, MESH_COLOURS | MESH_PREVIOUS, base, 4, quad_indices);

  base = s.vertex_count();
  // Each vertex's uv word carries material number 2 instead of a coordinate, and MESH_MATERIALS
  // marks it so.
  quad_run(1, 0, [](std::size_t) { return kVertexMaterialNumber; });
  mesh(kVertexMaterial, MESH_MATERIALS, base, 4, quad_indices);
  s.meshes[kVertexMaterial].material_base = kVertexMaterialBase;

  base = s.vertex_count();
  // The box's indices follow the quads' six, so its run records where they start. Its uv words are
  // 0 and it has no mesh flags.
  const qm_assets::MeshData box = qm_cooked::box_mesh({});
  for (std::size_t i = 0; i < box.positions.size(); ++i)
    s.vertex(box.positions[i].xyz, box.normals[i].packed, 0);
  // The fixture box stores 16-bit indices; inserting widens them to the 32-bit words the index
  // buffer is read as.
  const auto& box_indices = std::get<std::vector<std::uint16_t>>(box.indices);
  const auto first = static_cast<std::uint32_t>(s.indices.size());
  s.indices.insert(s.indices.end(), box_indices.begin(), box_indices.end());
  mesh(kBox, 0, base, static_cast<std::uint32_t>(box.positions.size()),
       {0, first, static_cast<std::uint32_t>(box_indices.size())});
  return s;
}

// ---------------------------------------------------------------------------------------------
// Textures

// Odd bytes throughout: the one-colour BC7 blocks carry red's low bit for every channel.
constexpr std::array<std::array<std::uint8_t, 4>, 4> kQuadrants = {{
    {201, 41, 41, 255},   // top left
    {41, 201, 41, 255},   // top right
    {41, 41, 201, 255},   // bottom left
    {201, 201, 41, 255},  // bottom right
}};
// One-colour textures for the terrain slots, with odd bytes for the same reason as the quadrants.
constexpr std::array<std::uint8_t, 4> kSolidA = {161, 101, 61, 255};
constexpr std::array<std::uint8_t, 4> kSolidB = {61, 141, 201, 255};

// An 8 × 8 sRGB colour texture of 2 × 2 one-colour blocks, row by row.
qm_assets::CookedContainer blocks_texture(std::span<const std::array<std::uint8_t, 4>> blocks) {
  // 8 × 8 texels with one level. BC7 blocks cover 4 × 4 texels, so the level is 2 × 2 blocks and
  // `blocks` supplies four colours, top row first.
  const qm_cooked::TextureSpec recipe{.format = 1, .role = 1, .width = 8, .height = 8, .levels = 1};
  qm_assets::ContainerParts parts = qm_cooked::texture_parts(recipe);
  qm_cooked::Ktx2Spec ktx = qm_cooked::texture_ktx2(recipe);
  // The recipe's level data is dropped and rebuilt from one 16-byte BC7 block per colour. The KTX2
  // section is then replaced, and the parts are encoded and parsed back into a container.
  ktx.levels[0].clear();
  for (const auto& b : blocks) {
    const qm_cooked::Bytes block = qm_cooked::bc7_block(b);
    ktx.levels[0].insert(ktx.levels[0].end(), block.begin(), block.end());
  }
  qm_cooked::set_section(parts, "KTX2", qm_cooked::ktx2_file(ktx));
  return qm_cooked::parse(qm_cooked::encode(parts));
}

// The quadrant texture's colour at uv, away from the quadrants' borders.
V3 quadrant_at(float u, float v) {
  // Row 0 is the top (v < 0.5) and column 0 the left, matching kQuadrants' order; (0.75, 0.25)
  // reads entry 1, the top right.
  const std::size_t column = u < 0.5f ? 0 : 1, row = v < 0.5f ? 0 : 1;
  return srgb_colour(kQuadrants[row * 2 + column]);
}

// ---------------------------------------------------------------------------------------------
// The rig: everything made once for the program

BindGroupLayoutEntry storage_entry(std::uint32_t binding, ShaderStages visibility) {
  // A read-only storage binding seen from the given stages.
  return {binding, visibility, BufferBindingLayout{.type = BufferBindingType::ReadOnlyStorage}};
}

// Everything built once and shared across the tests: device and queue, the texture table with
// three test textures, the scene layout, the default shadow and light groups, the class pipelines,
// and the vertex streams with their buffers.
struct Rig {
  Device device;
  Queue queue;
  scene::TextureTable textures;
  std::uint32_t quadrants = NO_TEXTURE, solid_a = NO_TEXTURE, solid_b = NO_TEXTURE;
  BindGroupLayout scene_layout;
  BindGroup shadows_group, lights_group;
  pipelines::ScenePipelines pipelines;
  Streams streams;
  Buffer positions, normals, uvs, colours, weights, indices, meshes;

  // Members are built in declaration order, so `textures` receives the device and queue after they
  // have been moved into their members.
  Rig(Device d, Queue q)
      : device(std::move(d)),
        queue(std::move(q)),
        textures(device, queue, TextureTableMode::ArrayTextures) {}
};

// The size is rounded up to whole words, with a minimum of 256 bytes: 10 bytes become 12, then
// 256. An empty vector still gets a 256-byte buffer with nothing written; CopyDst is added so
// write_buffer can fill it.
Buffer filled(Device& device, Queue& queue, std::span<const std::byte> bytes, BufferUsages usage,
              const char* label) {
  // Storage bindings need at least a few bytes; every buffer gets room for one record more.
  const std::uint64_t size = std::max<std::uint64_t>((bytes.size() + 3) / 4 * 4, 256);
  Buffer b =
      device.create_buffer({.label = label, .size = size, .usage = usage | BufferUsage::CopyDst});
  if (!bytes.empty()) queue.write_buffer(b, 0, bytes);
  return b;
}
// The buffer holds the elements' bytes as they lie in memory, so T must match the shader's record
// layout.
template <class T>
Buffer filled_with(Device& device, Queue& queue, const std::vector<T>& values, BufferUsages usage,
                   const char* label) {
  return filled(device, queue, std::as_bytes(std::span(values)), usage, label);
}

// A night lights' group with `uniform` (the `Lights` record, zero where short) and a one-texel
// night map holding `night` in every storey; no fill, no point lights.
// With `point` (a `PointLight` record of 16 words), every froxel lists that one light.
BindGroup night_group(Device& d, Queue& q, std::vector<float> uniform, std::array<float, 4> night,
                      std::vector<std::uint32_t> point = {}) {
  // Zero-fills to 36 floats; longer lists are cut to 36.
  uniform.resize(36);
  const Sampler comparison =
      d.create_sampler({.label = "comparison", .compare = CompareFunction::GreaterEqual});
  // An unwritten 1 × 1 depth array with `layers` layers, for the depth-map binding of the lights
  // layout.
  const auto depth_array = [&](std::uint32_t layers) {
    return d
        .create_texture({.label = "empty depth",
                         .size = {1, 1, layers},
                         .format = TextureFormat::Depth32Float,
                         .usage = TextureUsage::TextureBinding})
        .create_view({.dimension = TextureViewDimension::D2Array});
  };
  // A 1 × 1 half-float map with four layers, each holding `texel`; 8 bytes per row is four
  // channels of two bytes.
  const auto map = [&](std::array<float, 4> texel) {
    Texture t = d.create_texture({.label = "tile light",
                                  .size = {1, 1, 4},
                                  .format = TextureFormat::Rgba16Float,
                                  .usage = TextureUsage::TextureBinding | TextureUsage::CopyDst});
    std::vector<testing::Rgba> texels(4, {texel[0], texel[1], texel[2], texel[3]});
    const std::vector<std::byte> bytes = testing::to_half4(texels);
    q.write_texture({.texture = t}, bytes, {.bytes_per_row = 8, .rows_per_image = 1}, {1, 1, 4});
    return t.create_view({.dimension = TextureViewDimension::D2Array});
  };
  // 6144 zero bytes, the largest zero binding below, so every zero() call takes a prefix of it.
  const std::vector<std::byte> zeros(6144);
  const auto zero = [&](std::uint64_t bytes, BufferUsages usage) {
    return BufferBinding{filled(d, q, std::span(zeros).first(bytes), usage, "zeros")};
  };
  // 16 × 9 × 24 froxels of 64 words: a count, then light indices.
  const auto froxels = [&] {
    // Word 0 of each 64-word froxel holds a count of 1. The next word stays 0 and so names light
    // 0, the single point record.
    std::vector<std::uint32_t> words(16 * 9 * 24 * 64, 0);
    for (std::size_t f = 0; f < words.size(); f += 64) words[f] = 1;
    return BufferBinding{filled_with(d, q, words, BufferUsage::Storage, "froxels")};
  };
  // Bindings 5 and 6 get the point record and the froxel lists only when `point` is given;
  // otherwise both are zeros.
  return d.create_bind_group(
      {.label = "night lights",
       .layout = d.create_bind_group_layout(lights::LightsGpu::lights_layout_descriptor()),
       .entries = {{0, BufferBinding{filled(d, q, std::as_bytes(std::span(uniform)),
                                            BufferUsage::Uniform, "lights")}},
                   {1, map(night)},
                   {2, map({0, 0, 0, 0})},
                   {3, d.create_sampler({.label = "map", .mag_filter = FilterMode::Linear})},
                   {4, zero(48, BufferUsage::Storage)},
                   {5, point.empty() ? zero(64, BufferUsage::Storage)
                                     : BufferBinding{filled_with(d, q, point, BufferUsage::Storage,
                                                                 "point lights")}},
                   {6, point.empty() ? zero(256, BufferUsage::Storage) : froxels()},
                   {7, zero(96, BufferUsage::Uniform)},
                   {8, zero(6144, BufferUsage::Uniform)},
                   {9, depth_array(6)},
                   {10, comparison}}});
}

// The sun shadows' group with the shadows off, and the night lights' group with no map and
// no point lights.
void make_light_groups(Rig& rig) {
  Device& d = rig.device;
  // settings[1] is the shadow mode. 2 is the mode of SunlightThroughTheCascadeLookup's "off" row,
  // where the whole sun arrives.
  ShadowUniform off;
  off.splits = {-1, -1, -1, -1};
  off.settings = {1, 2, 0, 1};
  const BindGroupLayout shadows =
      d.create_bind_group_layout(lights::ShadowMaps::layout_descriptor());
  const auto depth_array = [&](std::uint32_t layers) {
    return d
        .create_texture({.label = "empty depth",
                         .size = {1, 1, layers},
                         .format = TextureFormat::Depth32Float,
                         .usage = TextureUsage::TextureBinding})
        .create_view({.dimension = TextureViewDimension::D2Array});
  };
  // A nearest-filtering comparison sampler for the shadow maps.
  const Sampler comparison = d.create_sampler({.label = "comparison",
                                               .mag_filter = FilterMode::Nearest,
                                               .min_filter = FilterMode::Nearest,
                                               .compare = CompareFunction::GreaterEqual});
  rig.shadows_group = d.create_bind_group(
      {.label = "shadows off",
       .layout = shadows,
       .entries = {{0, BufferBinding{filled(d, rig.queue, std::as_bytes(std::span(&off, 1)),
                                            BufferUsage::Uniform, "shadows")}},
                   {1, depth_array(1)},
                   {2, comparison}}});

  // An all-zero lights uniform and a black night map: no tile light and no point lights.
  rig.lights_group = night_group(d, rig.queue, {}, {0, 0, 0, 0});
}
Rig* make_rig(Device device, Queue queue) {
  // Held by unique_ptr until every step has succeeded, so a throw frees it; release() hands the
  // rig over to the static pointer in SetUp.
  auto rig = std::make_unique<Rig>(std::move(device), std::move(queue));
  Device& d = rig->device;

  const qm_assets::CookedContainer quadrants = blocks_texture(kQuadrants);
  // Four identical blocks make a one-colour texture.
  const std::array<std::array<std::uint8_t, 4>, 4> a{kSolidA, kSolidA, kSolidA, kSolidA};
  const std::array<std::array<std::uint8_t, 4>, 4> b{kSolidB, kSolidB, kSolidB, kSolidB};
  const qm_assets::CookedContainer solid_a = blocks_texture(a), solid_b = blocks_texture(b);
  // Parses and inserts a texture and returns its table index, used for base_texture and terrain
  // slots. A parse failure or a full table throws.
  const auto insert = [&](const char* name, const qm_assets::CookedContainer& c) {
    const auto asset = qm_assets::TextureAsset::parse(c);
    if (!asset) throw std::runtime_error(asset.error().to_string());
    const auto index = rig->textures.insert(name, *asset);
    if (!index) throw std::runtime_error("a test texture does not fit the table");
    return *index;
  };
  rig->quadrants = insert("quadrants", quadrants);
  rig->solid_a = insert("solid a", solid_a);
  rig->solid_b = insert("solid b", solid_b);

  // Binding 0 is the frame uniform in both stages. Bindings 1 to 13 are read-only storage seen by
  // the vertex stage, except 8 (materials, both stages) and 10 and 11 (palettes and terrain sets,
  // fragment only), in the order render() binds them.
  const ShaderStages both = ShaderStage::Vertex | ShaderStage::Fragment;
  std::vector<BindGroupLayoutEntry> entries{
      {0, both, BufferBindingLayout{.type = BufferBindingType::Uniform}}};
  for (std::uint32_t binding = 1; binding <= 13; ++binding)
    entries.push_back(storage_entry(binding, binding == 8 ? both
                                             : binding == 10 || binding == 11
                                                 ? ShaderStages(ShaderStage::Fragment)
                                                 : ShaderStages(ShaderStage::Vertex)));
  rig->scene_layout = d.create_bind_group_layout({.label = "scene", .entries = entries});
  make_light_groups(*rig);

  // The class pipelines for the array-texture program, built with one sample and a motion target
  // to match render()'s two colour attachments, and with no prepass.
  auto built = pipelines::scene(
      d, "cooked_arrays",
      {.label = "cooked_arrays",
       .scene = rig->scene_layout,
       .textures = rig->textures.layout(),
       .shadows = d.create_bind_group_layout(lights::ShadowMaps::layout_descriptor()),
       .lights = d.create_bind_group_layout(lights::LightsGpu::lights_layout_descriptor()),
       .prepass = false,
       .frame = {.sample_count = 1, .motion = true}});
  if (!built) throw std::runtime_error(built.error().fmt());
  rig->pipelines = std::move(*built);

  // Kept in the rig so render() can read each mesh's run.
  rig->streams = make_streams();
  const Streams& s = rig->streams;
  Queue& q = rig->queue;
  rig->positions = filled_with(d, q, s.positions, BufferUsage::Storage, "positions");
  rig->normals = filled_with(d, q, s.normals, BufferUsage::Storage, "normals");
  rig->uvs = filled_with(d, q, s.uvs, BufferUsage::Storage, "uvs");
  rig->colours = filled_with(d, q, s.colours, BufferUsage::Storage, "colours");
  rig->weights = filled_with(d, q, s.weights, BufferUsage::Storage, "terrain weights");
  // Indices go into an index buffer rather than a storage binding.
  rig->indices = filled_with(d, q, s.indices, BufferUsage::Index, "indices");
  // Copies the std::array into a vector so filled_with can take it.
  const std::vector<GpuMesh> meshes(s.meshes.begin(), s.meshes.end());
  rig->meshes = filled_with(d, q, meshes, BufferUsage::Storage, "meshes");
  return rig.release();
}

// ---------------------------------------------------------------------------------------------
// Cases

// One draw: a mesh row through a class pipeline (or its sun-shadow caster), the draw record
// at `slot` of the draw list.
struct Call {
  PipelineClass pipeline = PipelineClass::Opaque;
  Mesh mesh = kQuad;
  // slot is the first-instance value draw_indexed receives, which picks the draw record.
  std::uint32_t slot = 0;
  // Picks the double-sided variant in the pipeline key.
  bool double_sided = false;
  bool character = false;  // through the characters' pipelines
};

// One scene: the frame, the record lists render() binds, the calls that draw them, and optional
// light groups.
struct Case {
  Frame frame = known_frame();
  std::vector<GpuMaterial> materials;
  std::vector<GpuInstance> instances;
  std::vector<GpuDraw> draws;
  // Each list starts with one zero record, so origin slot 0 adds no offset and palette, terrain
  // set and motion 0 exist for records that name them.
  std::vector<GpuPalette> palettes = std::vector<GpuPalette>(1);
  std::vector<GpuTerrainSet> terrain_sets = std::vector<GpuTerrainSet>(1);
  std::vector<MotionRows> motions = std::vector<MotionRows>(1);
  std::vector<std::array<float, 4>> origins = {{0, 0, 0, 0}};
  std::vector<Call> calls;
  std::optional<BindGroup> shadows;  // the sun shadows' group; shadows off when absent
  std::optional<BindGroup> lights;   // the night lights' group; none when absent

  // Adds an instance of `mesh` drawn with material `material` through `pipeline`.
  GpuInstance& draw(Mesh mesh, std::uint32_t material,
                    PipelineClass pipeline = PipelineClass::Opaque) {
    // An identity placement with unbounded reach that casts shadows. The draw record pairs the new
    // instance's index with `material`, and the call's slot is that draw's index.
    GpuInstance instance;
    instance.rows = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
    instance.mesh = mesh;
    instance.reach = UNBOUNDED_REACH;
    instance.flags = instance_flags::CASTS_SHADOW;
    draws.push_back({static_cast<std::uint32_t>(instances.size()), material});
    calls.push_back({pipeline, mesh, static_cast<std::uint32_t>(draws.size() - 1)});
    instances.push_back(instance);
    // The reference stays valid only until the next draw() or half_quad(), whose push_back may
    // move the vector.
    return instances.back();
  }
  // Adds an instance of the unit quad scaled to half its size, centred at (x, y).
  GpuInstance& half_quad(float x, float y, std::uint32_t material, Mesh mesh = kQuad,
                         PipelineClass pipeline = PipelineClass::Opaque) {
    GpuInstance& i = draw(mesh, material, pipeline);
    // Scale 0.5 in every axis, then the shift: the unit quad spans x − 0.5..x + 0.5, so centre
    // (−0.5, 0.5) fills the top-left quarter, pixels 0 to 31 both ways.
    i.rows = {{{0.5f, 0, 0, x}, {0, 0.5f, 0, y}, {0, 0, 0.5f, 0}}};
    return i;
  }
};

// Roughness 0.7 with every other field at its default; the expected colours pass 0.7 to lit().
GpuMaterial plain(std::array<float, 4> base) {
  GpuMaterial m;
  m.base_colour = base;
  m.roughness = 0.7f;
  return m;
}

// Row-major readbacks: pixel (x, y) sits at y × 64 + x.
struct Picture {
  std::vector<Rgba> colour, motion;
  std::vector<float> depth;
  Rgba at(std::uint32_t x, std::uint32_t y) const { return colour[std::size_t{y} * kSide + x]; }
  Rgba motion_at(std::uint32_t x, std::uint32_t y) const {
    return motion[std::size_t{y} * kSide + x];
  }
  float depth_at(std::uint32_t x, std::uint32_t y) const {
    return depth[std::size_t{y} * kSide + x];
  }
};

class CookedPixelsTest : public qm_render::testing::RenderGpuTest {
 protected:
  void SetUp() override {
    qm_render::testing::RenderGpuTest::SetUp();
    // Stops the test when no Vulkan device is present.
    ASSERT_TRUE(device_) << "no Vulkan device";
    // The rig is built on the first SetUp and shared by all tests. The release hook deletes it
    // with the shared GPU and resets the pointer, so a later SetUp can build it again.
    static Rig* rig = nullptr;
    if (rig == nullptr) {
      rig = make_rig(device_, queue_);
      qm_gpu::testing::on_shared_gpu_release([] {
        delete rig;
        rig = nullptr;
      });
    }
    rig_ = rig;
  }

  // Draws the case's calls into a cleared 64 × 64 frame (colour, motion, depth), or with
  // `casters` through the sun-shadow caster pipelines into depth alone.
  Picture render(const Case& c, bool casters = false, std::string_view still = {}) {
    Rig& r = *rig_;
    Device& d = device_;
    Queue& q = queue_;
    // Per-case records go into fresh buffers on each render; the vertex streams and mesh records
    // come from the rig.
    const BindGroup group = d.create_bind_group(
        {.label = "scene",
         .layout = r.scene_layout,
         .entries = {
             {0, BufferBinding{filled(d, q, std::as_bytes(std::span(&c.frame, 1)),
                                      BufferUsage::Uniform, "scene frame")}},
             {1, BufferBinding{r.positions}},
             {2, BufferBinding{r.normals}},
             {3, BufferBinding{r.uvs}},
             {4, BufferBinding{r.colours}},
             {5, BufferBinding{r.meshes}},
             {6, BufferBinding{filled_with(d, q, c.instances, BufferUsage::Storage, "instances")}},
             {7, BufferBinding{filled_with(d, q, c.draws, BufferUsage::Storage, "draws")}},
             {8, BufferBinding{filled_with(d, q, c.materials, BufferUsage::Storage, "materials")}},
             {9, BufferBinding{r.weights}},
             {10, BufferBinding{filled_with(d, q, c.palettes, BufferUsage::Storage, "palettes")}},
             {11, BufferBinding{filled_with(d, q, c.terrain_sets, BufferUsage::Storage,
                                            "terrain sets")}},
             {12, BufferBinding{filled_with(d, q, c.origins, BufferUsage::Storage, "origins")}},
             {13, BufferBinding{filled_with(d, q, c.motions, BufferUsage::Storage, "motions")}},
         }});
    // Render targets that can be copied out for readback.
    const auto target = [&](TextureFormat format, const char* label) {
      return d.create_texture({.label = label,
                               .size = {kSide, kSide, 1},
                               .format = format,
                               .usage = TextureUsage::RenderAttachment | TextureUsage::CopySrc});
    };
    Texture colour = target(TextureFormat::Rgba16Float, "colour");
    Texture motion = target(TextureFormat::Rgba16Float, "motion");
    Texture depth = target(TextureFormat::Depth32Float, "depth");

    CommandEncoder encoder = d.create_command_encoder();
    // The tests expect pixels that nothing covers to read back as colour 0 and depth 0.
    RenderPassDescriptor pass_descriptor{
        .label = "cooked pixels",
        .depth_stencil_attachment = RenderPassDepthStencilAttachment{.view = depth.create_view()}};
    // Casters draw into depth alone, with no colour or motion targets.
    if (!casters) {
      pass_descriptor.color_attachments = {RenderPassColorAttachment{.view = colour.create_view()},
                                           RenderPassColorAttachment{.view = motion.create_view()}};
    }
    RenderPassEncoder pass = encoder.begin_render_pass(pass_descriptor);
    pass.set_bind_group(0, group);
    pass.set_bind_group(1, r.textures.bind_group());
    // Only the shaded passes bind sun shadows and night lights; a case's own groups replace the
    // rig's.
    if (!casters) {
      pass.set_bind_group(2, c.shadows ? *c.shadows : r.shadows_group);
      pass.set_bind_group(3, c.lights ? *c.lights : r.lights_group);
    }
    pass.set_index_buffer(r.indices, IndexFormat::Uint32);
    for (const Call& call : c.calls) {
      const pipelines::ClassKey key{call.pipeline, call.double_sided};
      // Casters take precedence, then the character flag, then the blend class; every other call
      // goes through the world pipelines.
      const auto& map = casters                                 ? r.pipelines.shadow_casters
                        : call.character                        ? r.pipelines.characters
                        : call.pipeline == PipelineClass::Blend ? r.pipelines.blend
                                                                : r.pipelines.world;
      pass.set_pipeline(map.at(key));
      const VertexRun& run = r.streams.runs[call.mesh];
      // One instance per call, with the draw slot as first instance, so the shader's instance
      // index is the draw record's index.
      pass.draw_indexed(run.index_count, 1, run.first_index,
                        static_cast<std::int32_t>(run.base_vertex), call.slot);
    }
    pass.end();
    submit(encoder);

    Picture p;
    // Colour and motion are read back only when drawn; depth always is.
    if (!casters) {
      p.colour = testing::from_half4(read_texture(colour));
      p.motion = testing::from_half4(read_texture(motion));
    }
    p.depth = testing::from_f32(read_texture(depth));
    // Writes the colour to a still image when a name is given.
    if (!still.empty()) testing::write_still(still, kSide, kSide, p.colour);
    return p;
  }

  Rig* rig_ = nullptr;
};

// Half-float output of values worked out in f32 (texture decoding adds its own rounding).
::testing::AssertionResult near(const char* what, float gpu, float cpu) {
  // The tolerance is 2e-3 plus 0.4 % of the expected value, so for 0.5 it is 0.004. Half floats
  // keep only about three decimal digits.
  const float tolerance = 2e-3f + 4e-3f * std::fabs(cpu);
  if (std::fabs(gpu - cpu) <= tolerance) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << what << " is " << gpu << ", expected " << cpu << " (within " << tolerance << ")";
}
void expect_colour(const Rgba& gpu, V3 cpu, std::uint32_t x, std::uint32_t y) {
  SCOPED_TRACE(fmt::format("pixel ({}, {})", x, y));
  EXPECT_TRUE(near("red", gpu.r, cpu.x));
  EXPECT_TRUE(near("green", gpu.g, cpu.y));
  EXPECT_TRUE(near("blue", gpu.b, cpu.z));
}
// Cleared means all four channels are exactly 0, so nothing was drawn there.
bool cleared(const Rgba& p) { return p.r == 0 && p.g == 0 && p.b == 0 && p.a == 0; }

// Pixels well inside each quarter of the frame (away from the quadrants' borders).
constexpr std::array<std::array<std::uint32_t, 2>, 4> kQuarterPixels = {
    {{10, 12}, {50, 9}, {13, 52}, {47, 44}}};
// The face normal of the unit quad.
constexpr V3 kFacing{0, 0, 1};

// ---------------------------------------------------------------------------------------------
// Material colour

TEST_F(CookedPixelsTest, UntexturedBaseTimesVertexColour) {
  // A full-frame quad showing base colour times vertex colour, checked at corners, edges and
  // centre; opaque output alpha is exactly 1.
  Case c;
  c.materials = {plain({0.8f, 0.6f, 0.4f, 1})};
  c.draw(kQuad, 0);
  const Picture p = render(c);
  const V3 albedo = V3{0.8f, 0.6f, 0.4f} * vertex_colour();
  for (std::uint32_t y : {3u, 31u, 60u})
    for (std::uint32_t x : {2u, 33u, 61u}) {
      expect_colour(p.at(x, y), lit(c.frame, seen(x, y), kFacing, albedo, 0, 0.7f).colour, x, y);
      EXPECT_EQ(p.at(x, y).a, 1.0f);
    }
}

// Top: two half quads showing the whole texture, linear on the left and nearest on the right.
// Bottom: one quad the full width and half the height, drawn linear, then again with nearest.
TEST_F(CookedPixelsTest, TexturedFaceAndNearestFiltering) {
  Case c;
  GpuMaterial m = plain({1, 0.5f, 1, 1});
  m.base_texture = rig_->quadrants;
  GpuMaterial nearest = m;
  nearest.sampler_bits = SAMPLE_NEAREST;
  c.materials = {m, nearest};
  c.half_quad(-0.5f, 0.5f, 0, kBareQuad);
  c.half_quad(0.5f, 0.5f, 1, kBareQuad);
  // x scale 1 and y scale 0.5 shifted down by 0.5 give the full width over the bottom half of the
  // frame.
  c.draw(kBareQuad, 0).rows = {{{1, 0, 0, 0}, {0, 0.5f, 0, -0.5f}, {0, 0, 1, 0}}};
  const Picture p = render(c, false, "cooked_pixels_textured");
  // Each half quad shows the whole texture; its quadrants' insides are pure.
  for (std::uint32_t x : {4u, 12u, 20u, 28u})
    for (std::uint32_t y : {4u, 12u, 20u, 28u}) {
      // Each top half quad spans 32 pixels, so x % 32 gives the same u in both; x 4 gives u 4.5 /
      // 32 ≈ 0.14.
      const float u = (static_cast<float>(x % 32) + 0.5f) / 32.0f;
      const float v = (static_cast<float>(y) + 0.5f) / 32.0f;
      const V3 albedo = quadrant_at(u, v) * V3{1, 0.5f, 1};
      expect_colour(p.at(x, y), lit(c.frame, seen(x, y), kFacing, albedo, 0, 0.7f).colour, x, y);
    }
  // Just right of the middle of the lower quad (texel 4.06 of 8): linear filtering blends the
  // two quadrants, nearest takes the right one whole.
  const std::uint32_t x = 32, y = 40;
  const float u = 32.5f / 64.0f * 8.0f - 0.5f;  // texel coordinate of the sample
  // After the half-texel centre offset the sample is at 3.5625, so linear filtering weights texel
  // 4 (the right quadrant) by 0.5625 and texel 3 by 0.4375.
  const float right = u - std::floor(u);
  const V3 blended = mix(quadrant_at(0.25f, 0.25f), quadrant_at(0.75f, 0.25f), right);
  expect_colour(p.at(x, y),
                lit(c.frame, seen(x, y), kFacing, blended * V3{1, 0.5f, 1}, 0, 0.7f).colour, x, y);
  // A copy of the case with only the lower quad switched to the nearest material.
  Case n = c;
  n.draws.back().material = 1;
  const Picture q = render(n);
  expect_colour(
      q.at(x, y),
      lit(c.frame, seen(x, y), kFacing, quadrant_at(0.75f, 0.25f) * V3{1, 0.5f, 1}, 0, 0.7f).colour,
      x, y);
}

// Left: the tint multiplies the base. Right: with a reference colour the result is base × tint /
// reference.
TEST_F(CookedPixelsTest, DirectTintWithAndWithoutReferenceColour) {
  constexpr std::array<std::uint8_t, 4> kTint = {193, 97, 33, 255};
  Case c;
  GpuMaterial m = plain({0.5f, 0.8f, 0.9f, 1});
  GpuMaterial referenced = m;
  referenced.flags = MATERIAL_REFERENCE_COLOUR;
  referenced.reference_colour = {0.5f, 0.8f, 0.00001f};  // blue floored at 1e-4
  c.materials = {m, referenced};
  for (std::uint32_t i = 0; i < 2; ++i) {
    GpuInstance& instance = c.half_quad(i == 0 ? -0.5f : 0.5f, 0, i, kBareQuad);
    instance.flags |= instance_flags::TINTED;
    instance.tint = packed(kTint);
  }
  const Picture p = render(c);
  const V3 tint = srgb_colour(kTint);
  const V3 base{0.5f, 0.8f, 0.9f};
  const V3 direct = base * tint;
  // Dividing by the floored reference pushes blue far above 1; the comparison tolerance grows with
  // the expected value.
  const V3 over_reference = base * tint / V3{0.5f, 0.8f, 1e-4f};
  for (std::uint32_t y : {24u, 40u}) {
    expect_colour(p.at(16, y), lit(c.frame, seen(16, y), kFacing, direct, 0, 0.7f).colour, 16, y);
    expect_colour(p.at(48, y), lit(c.frame, seen(48, y), kFacing, over_reference, 0, 0.7f).colour,
                  48, y);
  }
}

// Both half quads sample the quadrants with MATERIAL_MAP_MEAN and a map mean of 0.4. The tinted
// one on the left shows texel × tint / 0.4; the untinted one shows the texel alone.
TEST_F(CookedPixelsTest, MapMeanIsDividedOutUnderATintOnly) {
  constexpr std::array<std::uint8_t, 4> kTint = {255, 129, 65, 255};
  Case c;
  GpuMaterial m = plain({1, 1, 1, 1});
  m.base_texture = rig_->quadrants;
  m.flags = MATERIAL_MAP_MEAN;
  m.map_mean = 0.4f;
  c.materials = {m};
  GpuInstance& tinted = c.half_quad(-0.5f, 0, 0, kBareQuad);
  tinted.flags |= instance_flags::TINTED;
  tinted.tint = packed(kTint);
  c.half_quad(0.5f, 0, 0, kBareQuad);
  const Picture p = render(c);
  for (std::uint32_t x : {4u, 28u}) {
    // The left quad spans pixels 0 to 31, so u = (x + 0.5) / 32. x 4 and 28 fall in the left and
    // right quadrants, and x + 32 gives the same u on the right quad.
    const V3 texel = quadrant_at((static_cast<float>(x) + 0.5f) / 32.0f, 0.3f);
    const std::uint32_t y = 26;  // v 0.3 of the half quads
    expect_colour(
        p.at(x, y),
        lit(c.frame, seen(x, y), kFacing, texel * srgb_colour(kTint) / 0.4f, 0, 0.7f).colour, x, y);
    expect_colour(p.at(x + 32, y), lit(c.frame, seen(x + 32, y), kFacing, texel, 0, 0.7f).colour,
                  x + 32, y);
  }
}

// Material keys count entries across palettes of five: key k reads entry k − 1, so key 2 is entry
// 1 and key 8 is 7 = 5 + 2, entry 2 of the next palette. PALETTE instances name their palette in
// tint; CHARACTER instances name the palette where their table starts.
TEST_F(CookedPixelsTest, PaletteTintsAndCharacterColourTables) {
  constexpr std::array<std::uint8_t, 4> kLeaf = {57, 181, 77, 255};
  constexpr std::array<std::uint8_t, 4> kThird = {211, 105, 9, 255};
  Case c;
  GpuMaterial pod = plain({0.9f, 0.9f, 0.9f, 1});
  pod.tint_key = 2;  // entry 1 of one palette
  GpuMaterial eighth = pod;
  eighth.tint_key = 8;  // entry 2 of the second palette of a colour table
  c.materials = {pod, eighth};
  c.palettes.resize(4);
  c.palettes[1].tints = {0, packed(kLeaf), 0, 0, 0};
  c.palettes[2].tints = {0, packed(kLeaf) & 0x00FFFFFF, packed(kThird), 0, 0};  // alpha 0
  // Top left: palette 1 through key 2; top right: palette 2's entry of alpha 0, untinted.
  GpuInstance& a = c.half_quad(-0.5f, 0.5f, 0, kBareQuad);
  a.flags |= instance_flags::PALETTE;
  // With PALETTE set, the tint word is a palette index, not a colour.
  a.tint = 1;
  GpuInstance& b = c.half_quad(0.5f, 0.5f, 0, kBareQuad);
  b.flags |= instance_flags::PALETTE;
  b.tint = 2;
  // Bottom: a character whose table starts at palette 1: key 2 reads palette 1, key 8 runs on
  // into palette 2.
  GpuInstance& d = c.half_quad(-0.5f, -0.5f, 0, kBareQuad);
  d.flags |= instance_flags::CHARACTER;
  d.tint = 1;
  GpuInstance& e = c.half_quad(0.5f, -0.5f, 1, kBareQuad);
  e.flags |= instance_flags::CHARACTER;
  e.tint = 1;
  const Picture p = render(c);
  const V3 base{0.9f, 0.9f, 0.9f};
  // Expected albedo per quarter: the leaf colour from palette 1, the plain base where the entry's
  // alpha is 0, the leaf again from the character's table, and the third colour from its next
  // palette.
  const struct {
    std::uint32_t x, y;
    V3 albedo;
  } rows[] = {{16, 16, base * srgb_colour(kLeaf)},
              {48, 16, base},
              {16, 48, base * srgb_colour(kLeaf)},
              {48, 48, base * srgb_colour(kThird)}};
  for (const auto& r : rows)
    expect_colour(p.at(r.x, r.y), lit(c.frame, seen(r.x, r.y), kFacing, r.albedo, 0, 0.7f).colour,
                  r.x, r.y);
}

// The sampler bits hold the u wrap in the low four bits and the v wrap above them.
TEST_F(CookedPixelsTest, ClampAndMirrorWrap) {
  Case c;
  GpuMaterial clamped = plain({1, 1, 1, 1});
  clamped.base_texture = rig_->quadrants;
  clamped.sampler_bits = WRAP_CLAMP | WRAP_CLAMP << 4;
  GpuMaterial mirrored = clamped;
  mirrored.sampler_bits = WRAP_MIRROR | WRAP_MIRROR << 4;
  c.materials = {clamped, mirrored};
  // The top half clamps and the bottom half, drawn next, mirrors; each spans the full width and
  // half the height.
  c.draw(kWrapQuad, 0).rows = {{{1, 0, 0, 0}, {0, 0.5f, 0, 0.5f}, {0, 0, 1, 0}}};
  c.draw(kWrapQuad, 1).rows = {{{1, 0, 0, 0}, {0, 0.5f, 0, -0.5f}, {0, 0, 1, 0}}};
  const Picture p = render(c, false, "cooked_pixels_wraps");
  // u runs from -1 to 2 across the frame; v from -1 to 2 down each half.
  const auto wrapped = [](float t, bool mirror) {
    if (!mirror) return std::clamp(t, 0.0f, 1.0f);
    return 1.0f - std::fabs((t * 0.5f - std::floor(t * 0.5f)) * 2.0f - 1.0f);
  };
  for (std::uint32_t half = 0; half < 2; ++half)
    for (std::uint32_t x : {3u, 14u, 26u, 37u, 50u, 60u})
      for (std::uint32_t row : {2u, 12u, 20u, 29u}) {
        const std::uint32_t y = half * 32 + row;
        // u covers −1 to 2 across 64 pixels, and v covers −1 to 2 across the 32 rows of each half.
        const float u = -1.0f + 3.0f * (static_cast<float>(x) + 0.5f) / 64.0f;
        const float v = -1.0f + 3.0f * (static_cast<float>(row) + 0.5f) / 32.0f;
        const float wu = wrapped(u, half == 1), wv = wrapped(v, half == 1);
        // Skips samples within 0.08 of the quadrant border, where filtering mixes two quadrants.
        if (std::fabs(wu - 0.5f) < 0.08f || std::fabs(wv - 0.5f) < 0.08f) continue;
        expect_colour(p.at(x, y),
                      lit(c.frame, seen(x, y), kFacing, quadrant_at(wu, wv), 0, 0.7f).colour, x, y);
      }
}

// All eight materials are dark except index 7 (base 5 plus vertex number 2). The draw names
// material 0, yet the pixels must show material 7.
TEST_F(CookedPixelsTest, VerticesThatNameTheirMaterialOverrideTheDraws) {
  Case c;
  c.materials.assign(8, plain({0.1f, 0.1f, 0.1f, 1}));
  c.materials[kVertexMaterialBase + kVertexMaterialNumber] = plain({0.3f, 0.9f, 0.5f, 1});
  c.draw(kVertexMaterial, 0);
  const Picture p = render(c);
  for (const auto& [x, y] : kQuarterPixels)
    expect_colour(p.at(x, y), lit(c.frame, seen(x, y), kFacing, {0.3f, 0.9f, 0.5f}, 0, 0.7f).colour,
                  x, y);
}

// Origin slot 1 adds (0.5, 0.5) after the rows, moving the centred half quad into the top-right
// quarter. Its old place, around pixel (30, 34), and the top left both stay clear.
TEST_F(CookedPixelsTest, OriginSlotOffsetIsAddedAfterTheRows) {
  Case c;
  c.materials = {plain({0.3f, 0.6f, 0.3f, 1})};
  c.origins.push_back({0.5f, 0.5f, 0, 0});
  c.half_quad(0, 0, 0, kBareQuad).origin = 1;
  const Picture p = render(c);
  expect_colour(p.at(48, 16),
                lit(c.frame, seen(48, 16), kFacing, {0.3f, 0.6f, 0.3f}, 0, 0.7f).colour, 48, 16);
  EXPECT_TRUE(cleared(p.at(16, 16)));
  EXPECT_TRUE(cleared(p.at(30, 34)));
}

// ---------------------------------------------------------------------------------------------
// Terrain

TEST_F(CookedPixelsTest, TerrainFaceWithTwoSlotsAtHalfEach) {
  // The expected roughness 0.6 is the mean of the two slots' 0.8 and 0.4, not the material's 0.3.
  // The set's origin and the slots' scales cannot change a one-colour texture, so position drops
  // out.
  Case c;
  GpuMaterial t = plain({0.5f, 0.6f, 0.7f, 1});
  t.flags = MATERIAL_TERRAIN;
  t.terrain_set = 1;
  t.roughness = 0.3f;
  c.materials = {t};
  c.terrain_sets.resize(2);
  GpuTerrainSet& set = c.terrain_sets[1];
  set.origin = {3.25f, -1.5f, 0, 0};
  set.slots[0] = {.mean = {0.5f, 0.4f, 0.3f},
                  .texture = rig_->solid_a,
                  .scale = 2,
                  .tint = 0,
                  .contrast = 1.5f,
                  .roughness = 0.8f};
  set.slots[1] = {.mean = {0.2f, 0.3f, 0.002f},  // blue floored at 0.004
                  .texture = rig_->solid_b,
                  .scale = 1,
                  .tint = 0.5f,
                  .contrast = 1,
                  .roughness = 0.4f};
  // Weighted 0 by every vertex: skipped.
  set.slots[2] = {
      .mean = {0.1f, 0.1f, 0.1f}, .texture = rig_->quadrants, .scale = 1, .contrast = 1};
  c.draw(kQuad, 0, PipelineClass::Terrain);
  const Picture p = render(c);

  // Terrain detail: the texel over the slot mean (each channel floored at 0.004), pulled toward
  // its luma by tint, stretched about 1 by contrast, then kept non-negative.
  const auto detail = [](V3 texel, V3 mean, float tint, float contrast) {
    V3 d = texel / V3{std::max(mean.x, 0.004f), std::max(mean.y, 0.004f), std::max(mean.z, 0.004f)};
    d = mix(d, V3{luma(d), luma(d), luma(d)}, tint);
    d = V3{1, 1, 1} + (d - V3{1, 1, 1}) * contrast;
    return V3{std::max(d.x, 0.0f), std::max(d.y, 0.0f), std::max(d.z, 0.0f)};
  };
  const V3 a = detail(srgb_colour(kSolidA), {0.5f, 0.4f, 0.3f}, 0, 1.5f);
  const V3 b = detail(srgb_colour(kSolidB), {0.2f, 0.3f, 0.002f}, 0.5f, 1);
  // Both slots weigh 128 / 255: together just over 1, so they share it equally.
  const V3 albedo = V3{0.5f, 0.6f, 0.7f} * vertex_colour() * ((a + b) * 0.5f);
  for (const auto& [x, y] : kQuarterPixels)
    expect_colour(p.at(x, y), lit(c.frame, seen(x, y), kFacing, albedo, 0, 0.6f).colour, x, y);
}

// ---------------------------------------------------------------------------------------------
// Light, fog and motion

TEST_F(CookedPixelsTest, FogAtAKnownDepthAndEdgeFogAcrossTheGround) {
  Case c;
  // Smoothstep at t = (10 − 5) / 10 = 0.5 gives 0.25 × 2 = 0.5, times strength 1.
  c.frame.fog = {5, 15, 1, 0};  // the quad stands 10 m deep: half way
  c.materials = {plain({0.7f, 0.7f, 0.2f, 1})};
  c.draw(kBareQuad, 0);
  const Picture p = render(c);
  Frame clear = c.frame;
  clear.fog = {0, 1, 0, 0};
  for (const auto& [x, y] : kQuarterPixels) {
    // The same frame with fog off gives the colour before fogging.
    const V3 unfogged = lit(clear, seen(x, y), kFacing, {0.7f, 0.7f, 0.2f}, 0, 0.7f).colour;
    expect_colour(p.at(x, y), mix(unfogged, v3(c.frame.fog_colour), 0.5f), x, y);
    // lit() with the fogged frame must agree with the hand mix above.
    expect_colour(p.at(x, y), lit(c.frame, seen(x, y), kFacing, {0.7f, 0.7f, 0.2f}, 0, 0.7f).colour,
                  x, y);
  }

  // Edge fog closes in from 0.2 to 1.2 m across the ground from the focus at x = -0.5.
  c.frame.fog = {5, 15, 1, 1};
  c.frame.edge = {-0.5f, 0, 0.2f, 1.2f};
  const Picture q = render(c);
  for (const auto& [x, y] : kQuarterPixels) {
    const V3 at = seen(x, y);
    // Edge distance is |x + 0.5|. At pixel (50, 9), x ≈ 0.58 gives distance 1.08, t ≈ 0.88 and
    // edge fog ≈ 0.96. At (10, 12) the distance is under 0.2, so the depth fog's 0.5 remains.
    const float t = saturate((std::fabs(at.x + 0.5f) - 0.2f) / 1.0f);
    // Whichever is larger, depth fog or edge fog, applies.
    const float fog = std::max(0.5f, t * t * (3 - 2 * t));
    const V3 unfogged = lit(clear, at, kFacing, {0.7f, 0.7f, 0.2f}, 0, 0.7f).colour;
    expect_colour(q.at(x, y), mix(unfogged, v3(c.frame.fog_colour), fog), x, y);
  }
}

// Top left goes through the unlit class; top right is lit with emissive. Bottom left uses
// MATERIAL_GLOW, whose emissive is scaled by the sun direction's w of 3. Bottom right uses the lit
// class but an UNLIT instance.
TEST_F(CookedPixelsTest, UnlitAgainstLit) {
  Case c;
  GpuMaterial m = plain({0.6f, 0.3f, 0.9f, 1});
  m.emissive = {0.05f, 0.1f, 0.2f};
  GpuMaterial glowing = m;
  glowing.flags = MATERIAL_GLOW;
  c.materials = {m, glowing};
  c.frame.sun_direction[3] = 3;  // the hour's glow multiple
  c.half_quad(-0.5f, 0.5f, 0, kBareQuad, PipelineClass::Unlit);
  c.half_quad(0.5f, 0.5f, 0, kBareQuad);
  c.half_quad(-0.5f, -0.5f, 1, kBareQuad);
  c.half_quad(0.5f, -0.5f, 0, kBareQuad).flags |= instance_flags::UNLIT;
  const Picture p = render(c);
  const V3 albedo{0.6f, 0.3f, 0.9f};
  const V3 emissive{0.05f, 0.1f, 0.2f};
  // Unlit: the colour alone, nothing of the light, of the emissive or for ambient occlusion.
  expect_colour(p.at(16, 16), albedo, 16, 16);
  // Unlit pixels write motion alpha 1, an ambient share of 0.
  EXPECT_NEAR(p.motion_at(16, 16).a, 1.0f, 1e-3f);
  const Expected lit_right = lit(c.frame, seen(48, 16), kFacing, albedo, 0, 0.7f, emissive);
  expect_colour(p.at(48, 16), lit_right.colour, 48, 16);
  EXPECT_TRUE(near("motion w", p.motion_at(48, 16).a, 1 + lit_right.ambient_share));
  expect_colour(p.at(16, 48),
                lit(c.frame, seen(16, 48), kFacing, albedo, 0, 0.7f, emissive * 3.0f).colour, 16,
                48);
  // An unlit instance's opaque materials shade as the unlit class does.
  expect_colour(p.at(48, 48), albedo, 48, 48);
}

// A frame jittered by half a pixel, with an unjittered previous matrix, must still write zero
// motion. The jitter goes into frame.jitter as well as into the matrix.
TEST_F(CookedPixelsTest, StillCameraWritesNoMotionEvenJittered) {
  Case c;
  c.materials = {plain({0.5f, 0.5f, 0.5f, 1})};
  c.draw(kQuad, 0);
  // Half a pixel of jitter right and up: the jittered matrix moves clip x and y.
  const float jx = 2 * 0.5f / kSide, jy = -2 * 0.5f / kSide;
  // Entries 12 and 13 are the x and y translation of the column-major matrix.
  c.frame.view_proj[12] += jx;
  c.frame.view_proj[13] += jy;
  c.frame.jitter[0] = jx;
  c.frame.jitter[1] = jy;
  const Picture p = render(c);
  for (const auto& [x, y] : kQuarterPixels) {
    SCOPED_TRACE(fmt::format("pixel ({}, {})", x, y));
    const Rgba m = p.motion_at(x, y);
    EXPECT_NEAR(m.r, 0.0f, 1e-3f);
    EXPECT_NEAR(m.g, 0.0f, 1e-3f);
    EXPECT_EQ(m.b, 0.0f) << "opaque surfaces are not reactive";
    // Clip x moved by +1/64 means each pixel sees a point 0.5 / 32 further left; clip y moved by
    // −1/64 means a point 0.5 / 32 higher.
    const V3 at = seen(x, y) - V3{0.5f / 32, -0.5f / 32, 0};  // the jittered frame's point
    EXPECT_TRUE(near("motion w", m.a,
                     1 + lit(c.frame, at, kFacing, V3{0.5f, 0.5f, 0.5f} * vertex_colour(), 0, 0.7f)
                             .ambient_share));
  }
}

// Each row sets the instance flags, then checks which half is drawn, which half stays clear, and
// the drawn half's motion x; STILL makes that motion zero.
TEST_F(CookedPixelsTest, DoubledRunDrawsTheHalfItsInstanceNames) {
  struct Row {
    std::uint32_t flags;
    std::uint32_t drawn_x, empty_x;
    float motion_x;  // back to last frame's half, in uv
  };
  const Row rows[] = {
      {instance_flags::SECOND_HALF, 48, 16, 0.5f},
      {0, 16, 48, -0.5f},
      {instance_flags::SECOND_HALF | instance_flags::STILL, 48, 16, 0.0f},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(fmt::format("flags {}", r.flags));
    Case c;
    c.materials = {plain({0.4f, 0.8f, 0.6f, 1})};
    c.draw(kDoubled, 0).flags |= r.flags;
    const Picture p = render(c);
    // The half that is not named stays clear along the middle row.
    EXPECT_TRUE(cleared(p.at(r.empty_x, 32)));
    expect_colour(
        p.at(r.drawn_x, 32),
        lit(c.frame, seen(r.drawn_x, 32), kFacing, V3{0.4f, 0.8f, 0.6f} * vertex_colour(), 0, 0.7f)
            .colour,
        r.drawn_x, 32);
    EXPECT_NEAR(p.motion_at(r.drawn_x, 32).r, r.motion_x, 1e-3f);
    EXPECT_NEAR(p.motion_at(r.drawn_x, 32).g, 0.0f, 1e-3f);
  }
}

// A box turned by yaw, then pitch. The +z face's normal turns to (sin 0.6, −sin 0.45 cos 0.6, cos
// 0.45 cos 0.6), about (0.56, −0.36, 0.74). The +y face's normal turns to (0, cos 0.45, sin 0.45),
// with z ≈ 0.43, so both faces point toward the camera.
TEST_F(CookedPixelsTest, RotatedBoxFaceLitByItsTurnedNormal) {
  const float yaw = 0.6f, pitch = 0.45f;
  const float cy = std::cos(yaw), sy = std::sin(yaw), cp = std::cos(pitch), sp = std::sin(pitch);
  // Pitch about x after yaw about y, as rows.
  const std::array<V3, 3> r = {V3{cy, 0, sy}, V3{sp * sy, cp, -sp * cy}, V3{-cp * sy, sp, cp * cy}};
  const auto turn = [&](V3 v) { return V3{dot(r[0], v), dot(r[1], v), dot(r[2], v)}; };
  const V3 offset{0.1f, -0.05f, 0};
  // Smooth and flat shading agree on a box, whose vertex normals are its faces'.
  for (const std::uint32_t flags : {0u, MATERIAL_FLAT}) {
    SCOPED_TRACE(flags == 0 ? "smooth" : "flat");
    Case c;
    c.materials = {plain({0.9f, 0.5f, 0.3f, 1})};
    c.materials[0].flags = flags;
    c.draw(kBox, 0).rows = {{{r[0].x, r[0].y, r[0].z, offset.x},
                             {r[1].x, r[1].y, r[1].z, offset.y},
                             {r[2].x, r[2].y, r[2].z, offset.z}}};
    const Picture p = render(c, false, flags == 0 ? "cooked_pixels_box" : "");
    // The +z and +y faces face the camera; check each near its centre.
    for (const V3 face : {V3{0, 0, 1}, V3{0, 1, 0}}) {
      const V3 n = turn(face);
      // Rules out a face turned away or edge-on, where the plane solve below would divide by a
      // small n.z.
      ASSERT_GT(n.z, 0.2f);
      // The face centre lies half a unit out along its normal, turned and shifted like the box.
      const V3 centre = turn(face * 0.5f) + offset;
      // The inverse of seen(): world x and y to a pixel, truncated.
      const auto x = static_cast<std::uint32_t>((centre.x + 1) * 32);
      const auto y = static_cast<std::uint32_t>((1 - centre.y) * 32);
      V3 at = seen(x, y);
      // Solves the face plane n · (p − centre) = 0 for z at the pixel's x and y.
      at.z = centre.z - (n.x * (at.x - centre.x) + n.y * (at.y - centre.y)) / n.z;
      expect_colour(p.at(x, y), lit(c.frame, at, n, {0.9f, 0.5f, 0.3f}, 0, 0.7f).colour, x, y);
    }
  }
}

// One cascade whose map holds `stored` everywhere, every lookup landing at its middle with
// reference depth 0.5: a stored 1 shadows the whole quad, a stored 0 lights it.
TEST_F(CookedPixelsTest, SunlightThroughTheCascadeLookup) {
  // Each row fills a 4 × 4 cascade with `stored`, sets the split, mode and fade start, and gives
  // the sun share and tint lit() should see at depth 10.
  struct Row {
    const char* name;
    float stored, mode, split, fade_start;
    SunShare sun;
  };
  const Row rows[] = {
      {"shadowed", 1, 0, 20, 18, {0}},
      {"lit", 0, 0, 20, 18, {1}},
      // 10 m deep, fading from 5 m to the reach of 20 m: a third of the way toward lit.
      {"fading", 1, 0, 20, 5, {1.0f / 3.0f}},
      {"cascade tint", 1, 1, 20, 18, {0, {1.0f, 0.25f, 0.25f}}},
      {"off", 1, 2, 20, 18, {1}},
      {"past the last cascade", 1, 0, 8, 7, {1}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The map is filled by an empty pass that only clears depth to `stored`.
    Texture map = device_.create_texture(
        {.label = "cascade",
         .size = {4, 4, 1},
         .format = TextureFormat::Depth32Float,
         .usage = TextureUsage::RenderAttachment | TextureUsage::TextureBinding});
    {
      CommandEncoder encoder = device_.create_command_encoder();
      RenderPassEncoder pass = encoder.begin_render_pass(
          {.label = "fill cascade",
           .depth_stencil_attachment = RenderPassDepthStencilAttachment{
               .view = map.create_view(), .depth_clear_value = r.stored}});
      pass.end();
      submit(encoder);
    }
    ShadowUniform uniform;
    uniform.matrices[0] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.5f, 1};
    // Only the first split is used. A split of 8 ends the cascades before the quad's depth of 10,
    // leaving the sun whole.
    uniform.splits = {r.split, -1, -1, -1};
    uniform.texels = {0.01f, 0.01f, 0.01f, 0.01f};
    // settings[1] is the mode. In the rows, 0 shadows the quad, 1 also tints by cascade, and 2
    // turns shadows off.
    uniform.settings = {1, r.mode, r.fade_start, 0.25f};
    Case c;
    c.shadows = device_.create_bind_group(
        {.label = "one cascade",
         .layout = device_.create_bind_group_layout(lights::ShadowMaps::layout_descriptor()),
         .entries = {
             {0, BufferBinding{filled(device_, queue_, std::as_bytes(std::span(&uniform, 1)),
                                      BufferUsage::Uniform, "shadows")}},
             {1, map.create_view({.dimension = TextureViewDimension::D2Array})},
             {2, device_.create_sampler(
                     {.label = "shadow", .compare = CompareFunction::GreaterEqual})}}});
    c.materials = {plain({0.8f, 0.8f, 0.8f, 1})};
    c.draw(kBareQuad, 0);
    const Picture p = render(c);
    for (const auto& [x, y] : kQuarterPixels)
      expect_colour(
          p.at(x, y),
          lit(c.frame, seen(x, y), kFacing, {0.8f, 0.8f, 0.8f}, 0, 0.7f, {}, r.sun).colour, x, y);
  }
}

// The tile light map round the viewer: one storey, the night channel weighted 1, the window
// far wider than the quad; it joins the hemisphere as irradiance (× π) and the ambient share.
TEST_F(CookedPixelsTest, TileLightJoinsTheHemisphere) {
  // The night map's texel (0.25, 0.5, 0.125) enters lit() as the tile term.
  Case c;
  c.lights = night_group(device_, queue_,
                         {-64, -64, 128, 128,            // window
                          1, 0, 1, 0.35f},               // night and fill weights, storeys, nudge
                         {0.25f, 0.5f, 0.125f, -1000});  // no floor in the storey
  c.materials = {plain({0.6f, 0.6f, 0.6f, 1})};
  c.draw(kBareQuad, 0);
  const Picture p = render(c);
  for (const auto& [x, y] : kQuarterPixels) {
    const Expected e = lit(c.frame, seen(x, y), kFacing, {0.6f, 0.6f, 0.6f}, 0, 0.7f, {}, {},
                           {0.25f, 0.5f, 0.125f});
    expect_colour(p.at(x, y), e.colour, x, y);
    EXPECT_TRUE(near("motion w", p.motion_at(x, y).a, 1 + e.ambient_share));
  }
}

// One unshadowed point light without a cone 2 m in front of the quad, binned into every
// froxel: windowed by its range, over the squared distance, Lambert plus the specular term.
TEST_F(CookedPixelsTest, PointLightShadesThroughItsFroxel) {
  const V3 at{0.25f, -0.5f, 2.0f};
  const V3 colour{3.0f, 2.0f, 1.0f};
  const float range = 6.0f;
  // Floats go into the point record as their bit patterns.
  const auto word = [](float f) { return std::bit_cast<std::uint32_t>(f); };
  std::vector<float> uniform(36, 0.0f);
  uniform[32] = 1;  // point.x: lights written
  Case c;
  c.lights =
      night_group(device_, queue_, uniform, {0, 0, 0, 0},
                  {word(at.x), word(at.y), word(at.z), word(range), word(colour.x), word(colour.y),
                   word(colour.z), 0xFFFFFFFFu, 0, 0, word(-1), 2, word(-2), 0, 0, 0});
  c.materials = {plain({0.7f, 0.7f, 0.7f, 1})};
  c.draw(kBareQuad, 0);
  const Picture p = render(c);
  for (const auto& [x, y] : kQuarterPixels) {
    const V3 world = seen(x, y);
    const V3 to_light = at - world;
    const float d2 = dot(to_light, to_light);
    // Range window: (1 − (d² / r²)²), clamped and squared, over d² floored at 0.01. At pixel (10,
    // 12), d² ≈ 6.08, the ratio is 0.169, the window 0.971 and the strength ≈ 0.155.
    const float ratio = d2 / (range * range);
    const float window = saturate(1 - ratio * ratio);
    const float strength = window * window / std::max(d2, 0.01f);
    const V3 l = normalised(to_light);
    const V3 v = normalised(v3(c.frame.eye) - world);
    const V3 albedo{0.7f, 0.7f, 0.7f};
    const V3 diffuse = albedo / kPi;
    // n · l is positive for every checked pixel, since the light stands at z = 2 in front of the
    // quad, so it is used unclamped.
    const V3 point = colour * (strength * dot(kFacing, l)) *
                     (diffuse + specular_ggx(kFacing, v, l, {0.04f, 0.04f, 0.04f}, 0.7f));
    // The point light adds on top of the sun and hemisphere terms.
    const V3 expected = lit(c.frame, world, kFacing, albedo, 0, 0.7f).colour + point;
    expect_colour(p.at(x, y), expected, x, y);
  }
}

// alpha_mode 2 is the blended mode, drawn here through the Blend class pipelines with alpha 0.6.
TEST_F(CookedPixelsTest, BlendedSurfaceCarriesItsAlphaAndReactiveMask) {
  Case c;
  c.materials = {plain({0.2f, 0.7f, 0.9f, 0.6f})};
  c.materials[0].alpha_mode = 2;
  c.draw(kBareQuad, 0, PipelineClass::Blend);
  const Picture p = render(c);
  for (const auto& [x, y] : kQuarterPixels) {
    // Over a cleared frame: colour × alpha, alpha itself; the motion target takes blue alone.
    const V3 colour = lit(c.frame, seen(x, y), kFacing, {0.2f, 0.7f, 0.9f}, 0, 0.7f).colour;
    expect_colour(p.at(x, y), colour * 0.6f, x, y);
    EXPECT_TRUE(near("alpha", p.at(x, y).a, 0.6f));
    const Rgba m = p.motion_at(x, y);
    EXPECT_EQ(m.r, 0.0f);
    EXPECT_EQ(m.a, 0.0f);
    EXPECT_TRUE(near("reactive", m.b, 0.6f * 0.5f));
    EXPECT_EQ(p.depth_at(x, y), 0.0f) << "blended surfaces write no depth";
  }
}

// The top byte of the instance flags is how far the instance has faded: 128 is half gone and 64 a
// quarter.
TEST_F(CookedPixelsTest, DitheringAndFadingCharacters) {
  Case c;
  c.materials = {plain({0.5f, 0.5f, 0.5f, 1})};
  GpuMaterial cut = c.materials[0];
  cut.alpha_mode = 1;
  cut.alpha_cutoff = 0.5f;
  c.materials.push_back(cut);
  // Left: a dithered instance half gone covers half of every 4 × 4 block. Right: a character's
  // cutout material through its fade pipeline, blended with what is left of it.
  c.half_quad(-0.5f, 0, 0, kBareQuad, PipelineClass::Dithered).flags |=
      instance_flags::DITHERED | 128u << 24;
  c.half_quad(0.5f, 0, 1, kBareQuad, PipelineClass::Cutout).flags |=
      instance_flags::CHARACTER | 64u << 24;
  // Routes the last call, the cutout character, through the characters' pipelines.
  c.calls.back().character = true;
  const Picture p = render(c, false, "cooked_pixels_fades");
  std::size_t covered = 0;
  // Rows 20 to 43 and columns 4 to 27 lie inside the left quad (columns 0 to 31, rows 16 to 47)
  // and start on multiples of 4. They hold 36 whole 4 × 4 blocks, each half covered: 288 pixels.
  for (std::uint32_t y = 20; y < 44; ++y)
    for (std::uint32_t x = 4; x < 28; ++x) covered += cleared(p.at(x, y)) ? 0 : 1;
  EXPECT_EQ(covered, 24u * 24u / 2);
  // The fade leaves 1 − 64 / 255 ≈ 0.75 of the character, blended as in the blend case.
  const float left = 1.0f - 64.0f / 255.0f;
  const V3 colour = lit(c.frame, seen(48, 32), kFacing, {0.5f, 0.5f, 0.5f}, 0, 0.7f).colour;
  expect_colour(p.at(48, 32), colour * left, 48, 32);
  EXPECT_TRUE(near("alpha", p.at(48, 32).a, left));
}

TEST_F(CookedPixelsTest, VoidFillsWithTheFogColourAndWritesNoDepth) {
  Case c;
  c.materials = {plain({1, 0, 0, 1})};
  // A VOID instance through the Void class; its red base colour does not show.
  c.draw(kBareQuad, 0, PipelineClass::Void).flags |= instance_flags::VOID;
  const Picture p = render(c);
  expect_colour(p.at(20, 40), v3(c.frame.fog_colour), 20, 40);
  EXPECT_EQ(p.depth_at(20, 40), 0.0f);
}

// ---------------------------------------------------------------------------------------------
// Coverage

TEST_F(CookedPixelsTest, CutoutBelowItsCutoffDrawsNothing) {
  // Alpha 0.4 under the cutoff 0.5 is discarded and leaves no depth. Alpha 0.6 draws opaque at
  // depth 0.5, the depth of z = 0. The vertex colour's alpha is 1, so it does not change coverage.
  Case c;
  GpuMaterial faint = plain({0.9f, 0.9f, 0.9f, 0.4f});
  faint.alpha_mode = 1;
  faint.alpha_cutoff = 0.5f;
  GpuMaterial solid = faint;
  solid.base_colour[3] = 0.6f;
  c.materials = {faint, solid};
  c.half_quad(-0.5f, 0, 0, kQuad, PipelineClass::Cutout);
  c.half_quad(0.5f, 0, 1, kQuad, PipelineClass::Cutout);
  const Picture p = render(c);
  EXPECT_TRUE(cleared(p.at(16, 32)));
  EXPECT_EQ(p.depth_at(16, 32), 0.0f);
  expect_colour(
      p.at(48, 32),
      lit(c.frame, seen(48, 32), kFacing, V3{0.9f, 0.9f, 0.9f} * vertex_colour(), 0, 0.7f).colour,
      48, 32);
  EXPECT_EQ(p.at(48, 32).a, 1.0f);
  EXPECT_NEAR(p.depth_at(48, 32), 0.5f, 1e-6f);
}

TEST_F(CookedPixelsTest, CastersWriteDepthOnlyAndHalfFadedCharactersCastNothing) {
  GpuMaterial opaque = plain({1, 1, 1, 1});
  GpuMaterial faint = plain({1, 1, 1, 0.4f});
  faint.alpha_mode = 1;
  faint.alpha_cutoff = 0.5f;
  GpuMaterial solid = faint;
  solid.base_colour[3] = 0.6f;
  // `unlit` is `solid` (alpha 0.6, above the cutoff) plus MATERIAL_UNLIT, so only the unlit flag
  // decides whether it casts.
  GpuMaterial unlit = solid;
  unlit.flags = MATERIAL_UNLIT;
  const auto caster = [](Case& c, float x, float y, std::uint32_t material, PipelineClass pipeline,
                         std::uint32_t flags) {
    c.half_quad(x, y, material, kQuad, pipeline).flags |= flags;
    c.calls.back().double_sided = true;  // single-sided casters cull front faces
  };
  const std::uint32_t character = instance_flags::CHARACTER;
  Case c;
  c.materials = {opaque, faint, solid, unlit};
  caster(c, -0.5f, 0.5f, 0, PipelineClass::Opaque, character | 127u << 24);  // not half gone
  caster(c, 0.5f, 0.5f, 0, PipelineClass::Opaque, character | 128u << 24);   // half gone
  caster(c, -0.5f, -0.5f, 2, PipelineClass::Cutout, 0);
  caster(c, 0.5f, -0.5f, 1, PipelineClass::Cutout, 0);
  // Depth shows which casters drew. Top left (fade 127) and bottom left (cutout alpha 0.6) write
  // 0.5; top right (fade 128) and bottom right (alpha 0.4) write nothing.
  const Picture p = render(c, true);
  EXPECT_NEAR(p.depth_at(16, 16), 0.5f, 1e-6f);
  EXPECT_EQ(p.depth_at(48, 16), 0.0f);
  EXPECT_NEAR(p.depth_at(16, 48), 0.5f, 1e-6f);
  EXPECT_EQ(p.depth_at(48, 48), 0.0f);

  // Unlit material or instance casts nothing as a cutout.
  Case u;
  u.materials = {opaque, faint, solid, unlit};
  // Both would cast at alpha 0.6. The left uses the unlit material; the right uses `solid` through
  // an UNLIT instance.
  caster(u, -0.5f, 0, 3, PipelineClass::Cutout, 0);
  caster(u, 0.5f, 0, 2, PipelineClass::Cutout, instance_flags::UNLIT);
  const Picture q = render(u, true);
  EXPECT_EQ(q.depth_at(16, 32), 0.0f);
  EXPECT_EQ(q.depth_at(48, 32), 0.0f);
}

}  // namespace
}  // namespace qm_render::cooked_pixels
