struct Inner {
  a: f32,
  @align(16) b: vec2<f32>,
  @size(12) c: u32,
  d: f32,
}
struct Outer {
  x: u32,
  inner: Inner,
  @size(20) y: u32,
  arr: array<Inner, 2>,
  z: f32,
}
struct Wrap { pre: f32, o: Outer, }
@group(0) @binding(0) var<storage, read> src: array<Outer>;
@group(0) @binding(1) var<uniform> uni: Wrap;
@group(0) @binding(2) var<storage, read_write> fields: array<u32, 20>;
@group(0) @binding(3) var<storage, read_write> copies: array<Outer, 2>;

fn pick(o: Outer, at: u32) {
  fields[at + 0u] = o.x;
  fields[at + 1u] = bitcast<u32>(o.inner.a);
  fields[at + 2u] = bitcast<u32>(o.inner.b.y);
  fields[at + 3u] = o.inner.c;
  fields[at + 4u] = bitcast<u32>(o.inner.d);
  fields[at + 5u] = o.y;
  fields[at + 6u] = bitcast<u32>(o.arr[1].a);
  fields[at + 7u] = o.arr[1].c;
  fields[at + 8u] = bitcast<u32>(o.arr[1].d);
  fields[at + 9u] = bitcast<u32>(o.z);
}
@compute @workgroup_size(1)
fn main() {
  pick(src[1], 0u);
  pick(uni.o, 10u);
  copies[0] = src[1];
  copies[1].arr[0] = Inner(1.0, vec2(2.0, 3.0), 4u, 5.0);
}
