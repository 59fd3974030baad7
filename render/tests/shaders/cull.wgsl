// Stand-in for the GPU cull: its bindings and three dispatches, each writing constants.

@group(0) @binding(0) var<uniform> params: vec4u;
@group(0) @binding(1) var<storage, read> candidates: array<u32>;
@group(0) @binding(2) var<storage, read> instances: array<Instance>;
@group(0) @binding(3) var<storage, read> meshes: array<Mesh>;
@group(0) @binding(4) var<storage, read> ranges: array<Range>;
@group(0) @binding(5) var<storage, read> origins: array<vec4f>;
@group(0) @binding(6) var<storage, read> keys: array<u32>;
@group(0) @binding(7) var<storage, read_write> args: array<u32>;
@group(0) @binding(8) var<storage, read_write> draws: array<Draw>;
@group(0) @binding(9) var<storage, read_write> counts: array<atomic<u32>>;
@group(0) @binding(10) var<storage, read_write> tally: array<atomic<u32>>;
@group(0) @binding(11) var<storage, read_write> placed: array<u32>;

fn touch() {
  let read = params.x + candidates[0] + instances[0].mesh + meshes[0].count + ranges[0].end +
             u32(origins[0].x) + keys[0];
  args[0] = 1u + select(0u, 1u, read == 0xffffffffu);
  draws[0] = Draw(0u, 3u, 0u, 0u);
  atomicStore(&counts[0], 2u);
  atomicStore(&tally[0], 3u);
  placed[0] = 4u;
}

@compute @workgroup_size(1) fn count() { touch(); }
@compute @workgroup_size(1) fn offsets() { touch(); }
@compute @workgroup_size(1) fn scatter() { touch(); }
