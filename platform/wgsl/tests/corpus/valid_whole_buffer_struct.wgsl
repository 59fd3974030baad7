// expect: valid
// Whole structs loaded from and stored to buffers, directly and through a pointer.
struct Inner {
  a: f32,
  b: vec2f,
}
struct S {
  x: vec4f,
  inner: Inner,
  arr: array<Inner, 2>,
}
@group(0) @binding(0) var<uniform> u: S;
@group(0) @binding(1) var<storage, read_write> o: S;

fn copy_to(p: ptr<storage, S, read_write>) {
  *p = u;
}

@compute @workgroup_size(1)
fn main() {
  let v = u;
  o = v;
  var w: S;
  w = u;
  o.inner = w.inner;
  copy_to(&o);
  let back = o;
  o.arr[1] = back.arr[0];
}
