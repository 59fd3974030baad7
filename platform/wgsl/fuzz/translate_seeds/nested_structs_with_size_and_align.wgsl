struct Inner { a: f32, @align(16) b: vec2<f32>, @size(12) c: u32, d: f32, }
struct Outer { x: u32, inner: Inner, @size(20) y: u32, arr: array<Inner, 2>, z: f32, }
struct Wrap { pre: f32, o: Outer, }
@group(0) @binding(0) var<storage, read_write> src: array<Outer>;
@group(0) @binding(1) var<uniform> uni: Wrap;
@compute @workgroup_size(1)
fn main() {
  var local: Outer;
  local.arr[1] = Inner(1.0, vec2(2.0), 3u, uni.o.z);
  src[0] = local;
  src[1].inner = uni.o.arr[0];
}