// Skinning: every character's bind-pose vertices transformed by its joint palette into its
// own run of the position and normal stores. One dispatch for all characters: the jobs'
// workgroups are laid end to end, and each workgroup finds its job by a binary search.

// One character's vertex run.
struct SkinJob {
  source_base: u32,     // its first vertex in the sources
  target_base: u32,     // its run's first vertex in the stores
  count: u32,           // vertices
  palette_base: u32,    // its first matrix in the palette ring, this frame
  first_group: u32,     // the workgroups of the jobs before it
  positions_base: u32,  // where its positions go: target_base, or either half of its run
  normals: u32,         // nonzero to write normals too
}

struct SkinJobs {
  count: u32,
  groups: u32,  // the workgroups of all jobs
  jobs: array<SkinJob>,
}

@group(0) @binding(0) var<storage, read> jobs: SkinJobs;
// Six words a vertex: position x, y, z, the octahedral normal, four joint bytes, four unorm8
// weights.
@group(0) @binding(1) var<storage, read> sources: array<u32>;
// Three rows of a 3 x 4 matrix per joint.
@group(0) @binding(2) var<storage, read> palettes: array<vec4<f32>>;
@group(0) @binding(3) var<storage, read_write> positions: array<f32>;
@group(0) @binding(4) var<storage, read_write> normals: array<u32>;

fn decode_normal(word: u32) -> vec3<f32> {
  let e = unpack2x16snorm(word);
  var n = vec3<f32>(e, 1.0 - abs(e.x) - abs(e.y));
  let t = max(-n.z, 0.0);
  n.x = n.x + select(t, -t, n.x >= 0.0);
  n.y = n.y + select(t, -t, n.y >= 0.0);
  return normalize(n);
}

fn encode_normal(n: vec3<f32>) -> u32 {
  let l1 = abs(n.x) + abs(n.y) + abs(n.z);
  if (l1 == 0.0) {
    return 0u;
  }
  var p = n.xy / l1;
  if (n.z < 0.0) {
    let sign = select(vec2<f32>(-1.0), vec2<f32>(1.0), p >= vec2<f32>(0.0));
    p = (vec2<f32>(1.0) - abs(p.yx)) * sign;
  }
  return pack2x16snorm(p);
}

@compute @workgroup_size(64)
fn skin(@builtin(workgroup_id) group: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>,
        @builtin(local_invocation_index) lane: u32) {
  let g = group.x + group.y * groups.x;
  if (g >= jobs.groups) {
    return;
  }
  // The last job whose first workgroup is at or before g; empty jobs share their successor's.
  var low = 0u;
  var high = jobs.count;
  while (high - low > 1u) {
    let middle = (low + high) / 2u;
    if (jobs.jobs[middle].first_group <= g) {
      low = middle;
    } else {
      high = middle;
    }
  }
  let job = jobs.jobs[low];
  let vertex = (g - job.first_group) * 64u + lane;
  if (vertex >= job.count) {
    return;
  }
  let at = (job.source_base + vertex) * 6u;
  let p = vec4<f32>(bitcast<f32>(sources[at]), bitcast<f32>(sources[at + 1u]),
                    bitcast<f32>(sources[at + 2u]), 1.0);
  let joints = sources[at + 4u];
  let weights = sources[at + 5u];
  var r0 = vec4<f32>(0.0);
  var r1 = vec4<f32>(0.0);
  var r2 = vec4<f32>(0.0);
  for (var k = 0u; k < 4u; k = k + 1u) {
    let w = f32((weights >> (8u * k)) & 255u) / 255.0;
    if (w > 0.0) {
      let m = (job.palette_base + ((joints >> (8u * k)) & 255u)) * 3u;
      r0 = r0 + w * palettes[m];
      r1 = r1 + w * palettes[m + 1u];
      r2 = r2 + w * palettes[m + 2u];
    }
  }
  let out = (job.positions_base + vertex) * 3u;
  positions[out] = dot(r0, p);
  positions[out + 1u] = dot(r1, p);
  positions[out + 2u] = dot(r2, p);
  if (job.normals != 0u) {
    let n = decode_normal(sources[at + 3u]);
    normals[job.target_base + vertex] =
        encode_normal(vec3<f32>(dot(r0.xyz, n), dot(r1.xyz, n), dot(r2.xyz, n)));
  }
}
