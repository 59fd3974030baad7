// expect: valid
@group(0) @binding(0) var<storage, read_write> out: array<u32, 4>;

@compute @workgroup_size(4, 1, 1)
fn main(@builtin(local_invocation_id) id: vec3u) {
  let c = vec4f(0.25, 0.5, 0.75, 1.0);
  out[id.x] = pack4x8unorm(c) ^ bitcast<u32>(-1.0) ^ pack2x16float(unpack2x16snorm(7u));
  out[0] = countOneBits(out[1]) + reverseBits(3u) + extractBits(5u, 1u, 2u);
}
