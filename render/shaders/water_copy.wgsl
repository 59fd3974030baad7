// The water's scene copy: each texel the mean colour of a block × block square of the frame and,
// in alpha, the mean height (scene-frame y) of the surfaces those frame texels see. Composed
// after a source file that declares `colour` and `depth` at bindings 1 and 2 with
// `source_size`, `colour_at` and `depth_at` over them.

// The height of a texel that sees nothing (depth 0, the far plane under reverse depth).
const SKY: f32 = -1000.0;

struct Copy {
  forward: vec4f,
  right: vec4f,  // to the frustum's right edge
  up: vec4f,     // to its top edge
  eye: vec4f,
  depth: vec4f,  // near, far, the block (texels a side), 0
}

@group(0) @binding(0) var<uniform> copy: Copy;

// One triangle over the whole target.
@vertex
fn vs_copy(@builtin(vertex_index) index: u32) -> @builtin(position) vec4f {
  let x = f32((index << 1u) & 2u) * 2.0 - 1.0;
  let y = f32(index & 2u) * 2.0 - 1.0;
  return vec4f(x, y, 0.0, 1.0);
}

fn height_at(texel: vec2i, size: vec2f) -> f32 {
  let z = depth_at(texel);
  if (z <= 0.0) {
    return SKY;
  }
  // Reverse depth back to the distance along the forward axis: near × far / (z (far − near) +
  // near), divided through by far so that an infinite far plane gives near / z.
  let near = copy.depth.x;
  let ratio = near / copy.depth.y;
  let along = near / (z * (1.0 - ratio) + ratio);
  let ndc = (vec2f(texel) + 0.5) / size * vec2f(2.0, -2.0) + vec2f(-1.0, 1.0);
  let ray = copy.forward.xyz + ndc.x * copy.right.xyz + ndc.y * copy.up.xyz;
  return copy.eye.y + ray.y * along;
}

@fragment
fn fs_copy(@builtin(position) position: vec4f) -> @location(0) vec4f {
  let block = max(i32(copy.depth.z), 1);
  let size = vec2i(source_size());
  let first = vec2i(position.xy) * block;
  var sum = vec4f(0.0);
  for (var j = 0; j < block; j++) {
    for (var i = 0; i < block; i++) {
      let texel = min(first + vec2i(i, j), size - 1);
      sum += vec4f(colour_at(texel), height_at(texel, vec2f(size)));
    }
  }
  return sum / f32(block * block);
}
