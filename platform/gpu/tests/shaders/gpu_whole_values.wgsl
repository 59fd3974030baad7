// Integer dot products (wrapping as WGSL's integer arithmetic does), abs of unsigned values
// (the identity), and whole structs loaded from a uniform buffer and stored to a storage one.
struct Pair {
  a: vec4i,
  b: vec4u,
  c: vec2u,
}
struct Record {
  pair: Pair,
  scale: f32,
  tag: u32,
}
@group(0) @binding(0) var<storage, read> ints: array<vec4i, 4>;
@group(0) @binding(1) var<uniform> rec_in: Record;
@group(0) @binding(2) var<storage, read_write> rec_out: Record;
@group(0) @binding(3) var<storage, read_write> out: array<u32, 8>;

fn bump(r: Record) -> Record {
  var c = r;
  c.tag += 1u;
  c.pair.c.y = c.pair.c.x * 2u;
  return c;
}

@compute @workgroup_size(1)
fn main() {
  out[0] = bitcast<u32>(dot(ints[0], ints[1]));
  out[1] = dot(vec3u(ints[2].xyz), vec3u(ints[3].xyz));
  out[2] = bitcast<u32>(dot(ints[0].xy, ints[1].zw));
  let big = vec2u(u32(ints[3].w), 7u);
  out[3] = abs(big.x);
  let v = abs(big);
  out[4] = v.x;
  out[5] = v.y;
  let whole = rec_in;
  rec_out = bump(whole);
  out[6] = rec_out.tag;
}
