// Records the CPU writes into the scene's stores, shared by the cull and the cooked programs.
// Each struct matches its C++ record (render/records.hpp) byte for byte: change both together.

// Mesh flags (`Mesh.flags`).
const MESH_UVS: u32 = 1u;        // `uvs` holds texture coordinates for the mesh's vertices
const MESH_UV_F16: u32 = 2u;     // ... as two f16 (otherwise two unorm16)
const MESH_COLOURS: u32 = 4u;    // `colours` holds vertex colours
const MESH_WEIGHTS: u32 = 8u;    // `terrain_weights` holds twelve weights per vertex
const MESH_MATERIALS: u32 = 16u; // each vertex's word in `uvs` is its material
const MESH_PREVIOUS: u32 = 32u;  // the vertex run is doubled: this and last frame's positions

// Instance flags (`Instance.flags`).
const INSTANCE_TINTED: u32 = 1u;         // `tint` is a direct sRGB RGBA8 colour
const INSTANCE_CASTS_SHADOW: u32 = 2u;   // the shadow culls draw it
const INSTANCE_UNLIT: u32 = 4u;
const INSTANCE_PALETTE: u32 = 8u;        // `tint` indexes a palette
const INSTANCE_HIDDEN: u32 = 16u;        // culled from every view
const INSTANCE_RIPPLE: u32 = 32u;        // faster, rippling wind motion
const INSTANCE_VOID: u32 = 64u;          // every submesh drawn as a void fill
const INSTANCE_CHARACTER: u32 = 128u;    // colour table across palettes; never fades as canopy
const INSTANCE_INDOORS: u32 = 256u;      // glow takes the night's emissive multiple
const INSTANCE_SECOND_HALF: u32 = 512u;  // positions in the second half of the doubled run
const INSTANCE_STILL: u32 = 1024u;       // the run did not move since last frame
const INSTANCE_DITHERED: u32 = 2048u;    // opaque submeshes may dither away
const INSTANCE_FADE_SHIFT: u32 = 24u;    // bits 24 to 31: how far a fading character is gone

// The reach that distance bands never thin: the largest f32.
const UNBOUNDED_REACH: f32 = 3.40282346638528859e38;
// A culled candidate's key in the placements.
const NONE: u32 = 0xffffffffu;

// One mesh row. The range of level l and submesh s is first_range + l * submesh_count + s.
struct Mesh {
  sphere: vec4<f32>,        // model space: xyz the bounding box's midpoint, w the radius
  base_vertex: u32,         // indices are relative to it
  first_range: u32,
  lod_count: u32,           // 1 to 8
  submesh_count: u32,
  flags: u32,
  vertex_count: u32,        // one half of the run when the run is doubled
  material_base: u32,       // per-vertex material indices are relative to it
  shadow_from: u32,         // the first depth-only level; 0 for none
  lod_errors: array<f32, 8>,
}

// One submesh at one level.
struct Range {
  first_index: u32,  // absolute
  index_count: u32,  // 0: nothing at this level
  material: u32,     // added to an instance's material_base
  reserved: u32,
}

// One instance. A model point p goes to the scene frame as dot(rows[i], vec4(p, 1)) plus the
// offset of origin slot `origin`.
struct Instance {
  rows: array<vec4<f32>, 3>,
  mesh: u32,
  material_base: u32,
  tint: u32,
  flags: u32,
  origin: u32,
  reach: f32,   // tiles from the focus at a reach scale of 1
  sway: f32,    // 0 or less: no wind motion
  motion: u32,  // one past its slot in the instance motions; 0 if it never moved
}

// One visible instance of a keyed draw, found at the draw's instance index.
struct Draw {
  instance: u32,
  material: u32,
}
