// expect: valid
struct Inner { a: vec3f, b: f32 }
struct Block {
  m: mat4x4f,
  inner: Inner,
  @align(16) values: array<vec4f, 4>,
  tail: f32,
}
@group(0) @binding(0) var<uniform> block: Block;

@fragment
fn fs() -> @location(0) vec4f {
  return block.values[1] + vec4(block.inner.a, block.tail);
}
