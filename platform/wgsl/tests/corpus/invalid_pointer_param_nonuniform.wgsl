// expect: invalid 'textureSample' must only be called from uniform control flow
@group(0) @binding(0) var t: texture_2d<f32>;
@group(0) @binding(1) var s: sampler;
@group(0) @binding(2) var<uniform> u: vec4f;
@group(0) @binding(3) var<storage, read> ro: array<f32>;
fn store_to(p: ptr<function, f32>, v: f32) { *p = v; }
@fragment fn fs(@location(0) x: f32) -> @location(0) vec4f {
  var k = 0.0;
  store_to(&k, x);
  if (k > 0.0) { return textureSample(t, s, vec2(x)); }
  return vec4f();
}
