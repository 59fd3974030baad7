// expect: valid
// A vertex shader may read storage buffers and textures; the fragment shader may write them.
@group(0) @binding(0) var<storage, read> positions: array<vec4f>;
@group(0) @binding(1) var<storage, read_write> counts: array<u32>;
@group(0) @binding(2) var heights: texture_storage_2d<r32float, read>;

@vertex
fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4f {
  return positions[i] + textureLoad(heights, vec2u(i, 0u)).xxxx;
}

@fragment
fn fs() -> @location(0) vec4f {
  counts[0] = 1u;
  return vec4f();
}
