struct Numbers { f: vec4<f32>, i: vec4<i32>, u: vec4<u32>, s: f32, }
@group(1) @binding(3) var<storage, read_write> n: Numbers;
@compute @workgroup_size(1)
fn main() {
  n.i = vec4<i32>(n.f);
  n.u = vec4<u32>(n.f) + u32(n.s);
  n.s = n.s % 1.5 + smoothstep(1.0, 0.0, n.s) + select(0.0, 1.0, n.s > 2.0);
  n.f = n.f % vec4(2.0);
}