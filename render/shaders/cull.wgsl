// The GPU cull of one view, composed after `records`. `count` tests every candidate against
// the view and picks its level of detail; `offsets`, one workgroup, gives every draw key with
// visible candidates an indexed indirect draw in its batch's run and a place in the view's
// visible list; `scatter` writes each visible candidate's instance and material there. A
// block of 44 counters records what was drawn.

const VISIBLE: u32 = 32u;    // visible instances (submesh 0), before the empty-range test
const DRAWS: u32 = 33u;      // all indirect draws
const TRIANGLES: u32 = 34u;  // visible candidates x triangles of their ranges
const LODS: u32 = 36u;       // eight counters: the levels picked for the visible instances
const SCAN: u32 = 256u;      // keys per tile of `offsets`

// The parameters of one view; batch b's entry of `batch_start` and `key_start` is [b / 4][b % 4].
struct Params {
  planes: array<vec4<f32>, 6>,     // p inside when dot(xyz, p) + w >= 0
  eye: vec4<f32>,                  // w: the pixels a metre spans at a metre's distance
  lod_pixels: f32,
  candidate_count: u32,
  near: f32,
  batch_mask: u32,
  batch_start: array<vec4<u32>, 8>,
  output_base: u32,                // in args records
  counts_base: u32,                // in u32
  instance_flags: u32,             // flags a candidate needs
  orthographic: u32,
  focus: vec4<f32>,                // the distance bands' point; w the reach scale, 0 for none
  key_start: array<vec4<u32>, 8>,
  key_count: u32,
  batch_count: u32,
  visible_base: u32,               // in draws
  draw_slots: u32,
  range: vec4<f32>,                // xyz a point, w a distance; 0 or less: any distance
  candidate_base: u32,             // candidates before it are skipped
}

// One submesh of one instance to cull.
struct Candidate {
  instance: u32,
  submesh: u32,
  material: u32,
  batch: u32,
  key: u32,  // the draw key at level 0; level l's is key + l
}

struct DrawKey {
  mesh: u32,
  submesh: u32,
  lod: u32,
  batch: u32,
}

struct IndexedArgs {
  index_count: u32,
  instance_count: u32,
  first_index: u32,
  base_vertex: i32,
  first_instance: u32,
}

// A candidate's key and place among the key's candidates, or (NONE, 0) when culled.
struct Placement {
  key: u32,
  place: u32,
}

// The counters' layout, as the CPU reads them back; the shader addresses them as words.
struct Counts {
  batch_draws: array<u32, 32>,
  visible: u32,
  draws: u32,
  triangles: u32,
  unused: u32,
  lods: array<u32, 8>,
}

@group(0) @binding(0) var<uniform> params: Params;
@group(0) @binding(1) var<storage, read> candidates: array<Candidate>;
@group(0) @binding(2) var<storage, read> instances: array<Instance>;
@group(0) @binding(3) var<storage, read> meshes: array<Mesh>;
@group(0) @binding(4) var<storage, read> ranges: array<Range>;
@group(0) @binding(5) var<storage, read> origins: array<vec4<f32>>;
@group(0) @binding(6) var<storage, read> keys: array<DrawKey>;
@group(0) @binding(7) var<storage, read_write> args: array<IndexedArgs>;
@group(0) @binding(8) var<storage, read_write> draws: array<Draw>;
@group(0) @binding(9) var<storage, read_write> counts: array<atomic<u32>>;
@group(0) @binding(10) var<storage, read_write> tally: array<atomic<u32>>;
@group(0) @binding(11) var<storage, read_write> placed: array<Placement>;

fn batch_start(b: u32) -> u32 {
  return params.batch_start[b / 4u][b % 4u];
}

fn key_start(b: u32) -> u32 {
  return params.key_start[b / 4u][b % 4u];
}

// The candidate of an invocation; the dispatch spills into y past 65535 workgroups.
fn candidate_at(id: vec3<u32>, groups: vec3<u32>) -> u32 {
  return params.candidate_base + id.x + id.y * groups.x * 64u;
}

// What the count pass keeps of a candidate: its placement, and the level picked for a visible
// instance's first submesh (8 for any other candidate).
struct Culled {
  placement: Placement,
  level: u32,
}

// Culls candidate `at` and places it among its key's candidates when it is drawn. Only the
// fields used are loaded, each once and only on the paths that need it: a software device
// loads a field of a record at a computed index one invocation at a time.
fn cull_candidate(at: u32) -> Culled {
  let culled = Culled(Placement(NONE, 0u), 8u);
  let batch = candidates[at].batch;
  if (((params.batch_mask >> batch) & 1u) == 0u) {
    return culled;
  }
  let i = candidates[at].instance;
  let flags = instances[i].flags;
  if ((flags & params.instance_flags) != params.instance_flags ||
      (flags & INSTANCE_HIDDEN) != 0u) {
    return culled;
  }
  let row0 = instances[i].rows[0];
  let row1 = instances[i].rows[1];
  let row2 = instances[i].rows[2];
  let offset = origins[instances[i].origin].xyz;
  let position = vec3<f32>(row0.w, row1.w, row2.w) + offset;
  // Distance bands thin by the instance's reach around the focus.
  if (params.focus.w > 0.0) {
    let reach_tiles = instances[i].reach;
    let across = vec2<f32>(position.x - params.focus.x, position.z - params.focus.z);
    if (reach_tiles < UNBOUNDED_REACH && length(across) > reach_tiles * params.focus.w) {
      return culled;
    }
  }
  if (params.range.w > 0.0 && distance(position, params.range.xyz) > params.range.w) {
    return culled;
  }
  let m = instances[i].mesh;
  let sphere = meshes[m].sphere;
  let local = vec4<f32>(sphere.xyz, 1.0);
  let centre = vec3<f32>(dot(row0, local), dot(row1, local), dot(row2, local)) + offset;
  let c0 = vec3<f32>(row0.x, row1.x, row2.x);
  let c1 = vec3<f32>(row0.y, row1.y, row2.y);
  let c2 = vec3<f32>(row0.z, row1.z, row2.z);
  let scale = sqrt(max(dot(c0, c0), max(dot(c1, c1), dot(c2, c2))));
  let radius = sphere.w * scale;
  for (var p = 0u; p < 6u; p = p + 1u) {
    let plane = params.planes[p];
    if (dot(plane.xyz, centre) + plane.w < -radius) {
      return culled;
    }
  }
  // The level: the coarsest whose projected error stays within lod_pixels. Cascades pick
  // among the depth-only levels from shadow_from on; other views below them.
  let shadow_from = meshes[m].shadow_from;
  var level = 0u;
  var levels = meshes[m].lod_count;
  var reach = 1.0;
  if (params.orthographic != 0u) {
    level = shadow_from;
  } else {
    if (shadow_from > 0u) {
      levels = shadow_from;
    }
    reach = max(distance(centre, params.eye.xyz) - radius, params.near);
  }
  levels = min(levels, 8u);
  for (var l = level + 1u; l < levels; l = l + 1u) {
    if (meshes[m].lod_errors[l] * scale * params.eye.w / reach <= params.lod_pixels) {
      level = l;
    } else {
      break;
    }
  }
  let submesh = candidates[at].submesh;
  let range = meshes[m].first_range + level * meshes[m].submesh_count + submesh;
  var placement = Placement(NONE, 0u);
  if (ranges[range].index_count != 0u) {
    let key = candidates[at].key + level;
    placement = Placement(key, atomicAdd(&tally[key], 1u));
  }
  return Culled(placement, select(8u, level, submesh == 0u));
}

// The workgroup's instances per level, added to the view's counters once per workgroup: one
// shared counter hit by every invocation would serialise the dispatch.
var<workgroup> levels_seen: array<atomic<u32>, 8>;

@compute @workgroup_size(64)
fn count(@builtin(global_invocation_id) id: vec3<u32>,
         @builtin(num_workgroups) groups: vec3<u32>,
         @builtin(local_invocation_index) lane: u32) {
  let at = candidate_at(id, groups);
  if (at < params.candidate_count) {
    let culled = cull_candidate(at);
    // One store of the placement, culled or not: stores cost as loads do.
    placed[at] = culled.placement;
    if (culled.level < 8u) {
      atomicAdd(&levels_seen[culled.level], 1u);
    }
  }
  workgroupBarrier();
  if (lane < 8u) {
    let n = atomicLoad(&levels_seen[lane]);
    if (n > 0u) {
      atomicAdd(&counts[params.counts_base + LODS + lane], n);
      atomicAdd(&counts[params.counts_base + VISIBLE], n);
    }
  }
}

// (keys with a tally, their tallies) of the tile, scanned.
var<workgroup> scan: array<vec2<u32>, 256>;

@compute @workgroup_size(256)
fn offsets(@builtin(local_invocation_index) lane: u32) {
  var visible = 0u;
  var all_draws = 0u;
  for (var b = 0u; b < params.batch_count; b = b + 1u) {
    if (((params.batch_mask >> b) & 1u) == 0u) {
      continue;
    }
    let first = key_start(b);
    var end = params.key_count;
    if (b + 1u < params.batch_count) {
      end = key_start(b + 1u);
    }
    let run = params.output_base + batch_start(b);
    var drawn = 0u;
    for (var tile = first; tile < end; tile = tile + SCAN) {
      let k = tile + lane;
      var n = 0u;
      if (k < end) {
        n = atomicLoad(&tally[k]);
      }
      let own = vec2<u32>(select(0u, 1u, n > 0u), n);
      scan[lane] = own;
      workgroupBarrier();
      // An inclusive prefix sum over the tile.
      for (var step = 1u; step < SCAN; step = step << 1u) {
        var earlier = vec2<u32>(0u);
        if (lane >= step) {
          earlier = scan[lane - step];
        }
        workgroupBarrier();
        scan[lane] = scan[lane] + earlier;
        workgroupBarrier();
      }
      let before = scan[lane] - own;
      let total = scan[SCAN - 1u];
      if (n > 0u) {
        let key = keys[k];
        let mesh = meshes[key.mesh];
        let range = ranges[mesh.first_range + key.lod * mesh.submesh_count + key.submesh];
        args[run + drawn + before.x] = IndexedArgs(range.index_count, n, range.first_index,
                                                   i32(mesh.base_vertex),
                                                   params.visible_base + visible + before.y);
        // From here on the tally is the key's offset in this view's visible list.
        atomicStore(&tally[k], visible + before.y);
        atomicAdd(&counts[params.counts_base + TRIANGLES], n * (range.index_count / 3u));
      }
      drawn = drawn + total.x;
      visible = visible + total.y;
      // Every lane has read the tile's total before the next tile is scanned.
      workgroupBarrier();
    }
    if (lane == 0u) {
      atomicStore(&counts[params.counts_base + b], drawn);
    }
    all_draws = all_draws + drawn;
  }
  if (lane == 0u) {
    atomicStore(&counts[params.counts_base + DRAWS], all_draws);
  }
}

@compute @workgroup_size(64)
fn scatter(@builtin(global_invocation_id) id: vec3<u32>,
           @builtin(num_workgroups) groups: vec3<u32>) {
  let at = candidate_at(id, groups);
  if (at >= params.candidate_count) {
    return;
  }
  let place = placed[at];
  if (place.key == NONE) {
    return;
  }
  draws[params.visible_base + atomicLoad(&tally[place.key]) + place.place] =
      Draw(candidates[at].instance, candidates[at].material);
}
