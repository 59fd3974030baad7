// Stand-in for character skinning.

@group(0) @binding(0) var<storage, read> jobs: array<vec4u>;
@group(0) @binding(1) var<storage, read> sources: array<vec4f>;
@group(0) @binding(2) var<storage, read> palettes: array<vec4f>;
@group(0) @binding(3) var<storage, read_write> positions: array<f32>;
@group(0) @binding(4) var<storage, read_write> normals: array<u32>;

@compute @workgroup_size(1) fn skin() {
  let read = f32(jobs[0].x) + sources[0].x + palettes[0].x;
  positions[0] = 1.0 + select(0.0, 1.0, read > 3.0e38);
  normals[0] = 2u;
}
