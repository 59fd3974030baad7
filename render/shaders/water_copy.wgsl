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

// The block the pipeline was made for, or 0 to take the uniform's. A block fixed when the
// pipeline is made leaves the program only that block's path: llvmpipe runs both sides of a
// branch, even one that every pixel takes the same way.
override copy_block: u32 = 0u;

// One triangle over the whole target.
@vertex
fn vs_copy(@builtin(vertex_index) index: u32) -> @builtin(position) vec4f {
  let x = f32((index << 1u) & 2u) * 2.0 - 1.0;
  let y = f32(index & 2u) * 2.0 - 1.0;
  return vec4f(x, y, 0.0, 1.0);
}

// Reverse depth back to the distance along the forward axis: near × far / (z (far − near) +
// near), divided through by far so that an infinite far plane gives near / z.
fn along_axis(z: vec4f) -> vec4f {
  let ratio = copy.depth.x / copy.depth.y;
  return copy.depth.x / (z * (1.0 - ratio) + ratio);
}

// The height a frame texel sees along its ray (forward + ndc.x right + ndc.y up); SKY where
// it sees nothing.
fn height_at(texel: vec2i, size: vec2f) -> f32 {
  let z = depth_at(texel);
  let ndc = (vec2f(texel) + 0.5) / size * vec2f(2.0, -2.0) + vec2f(-1.0, 1.0);
  let ray = copy.forward.xyz + ndc.x * copy.right.xyz + ndc.y * copy.up.xyz;
  return select(copy.eye.y + ray.y * along_axis(vec4f(z)).x, SKY, z <= 0.0);
}

// The same for four texels of a row at once.
fn heights(z: vec4f, ray_y: vec4f) -> f32 {
  let h = select(copy.eye.y + ray_y * along_axis(z), vec4f(SKY), z <= vec4f(0.0));
  return h.x + h.y + h.z + h.w;
}

// Each texel the mean colour and the mean seen height of its block. The usual block of 4 reads
// a row four texels at a time: llvmpipe runs these unrolled reads several times faster than
// the general loop.
@fragment
fn fs_copy(@builtin(position) position: vec4f) -> @location(0) vec4f {
  let block = select(max(i32(copy.depth.z), 1), i32(copy_block), copy_block != 0u);
  let size = vec2i(source_size());
  let scale = vec2f(2.0, -2.0) / vec2f(size);
  let first = vec2i(position.xy) * block;
  let last = size - 1;
  var sum = vec4f(0.0);
  if (block == 4) {
    let xs = min(vec4i(first.x) + vec4i(0, 1, 2, 3), vec4i(last.x));
    let ndc_x = (vec4f(xs) + 0.5) * scale.x - 1.0;
    for (var j = 0; j < 4; j++) {
      let y = min(first.y + j, last.y);
      let ndc_y = (f32(y) + 0.5) * scale.y + 1.0;
      let ray_y = copy.forward.y + ndc_x * copy.right.y + ndc_y * copy.up.y;
      let z = vec4f(depth_at(vec2i(xs.x, y)), depth_at(vec2i(xs.y, y)), depth_at(vec2i(xs.z, y)),
                    depth_at(vec2i(xs.w, y)));
      let c = colour_at(vec2i(xs.x, y)) + colour_at(vec2i(xs.y, y)) + colour_at(vec2i(xs.z, y)) +
              colour_at(vec2i(xs.w, y));
      sum += vec4f(c, heights(z, ray_y));
    }
  } else {
    for (var j = 0; j < block; j++) {
      for (var i = 0; i < block; i++) {
        let texel = min(first + vec2i(i, j), last);
        sum += vec4f(colour_at(texel), height_at(texel, vec2f(size)));
      }
    }
  }
  return sum / f32(block * block);
}
