@group(0) @binding(0) var<storage, read_write> data: array<vec2<i32>>;
@compute @workgroup_size(8)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
  let p = data[id.x];
  let u = bitcast<vec2<u32>>(p);
  data[id.x] = vec2(p.x / p.y, p.x % p.y) + (p << u) + (p >> u) + bitcast<vec2<i32>>(u / u.yx + u % u.yx);
  var q = p;
  q.x /= 3;
  q %= vec2(p.y & 0, -1);
  q <<= u + vec2(33u);
  data[id.x + 1u] = q;
}