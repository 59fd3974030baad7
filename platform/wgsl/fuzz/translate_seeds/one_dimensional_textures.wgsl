@group(0) @binding(0) var ramp: texture_1d<f32>;
@group(0) @binding(1) var ids: texture_1d<u32>;
@group(0) @binding(2) var linear: sampler;
@group(0) @binding(3) var<storage, read_write> out: array<vec4<f32>, 4>;
@compute @workgroup_size(1)
fn main() {
  out[0] = textureLoad(ramp, 3, 0) + textureLoad(ramp, i32(out[1].x), 1u);
  out[1] = vec4<f32>(textureLoad(ids, 7u, 0));
  out[2] = vec4(f32(textureDimensions(ramp)), f32(textureDimensions(ids, 1)), f32(textureNumLevels(ramp)), 0.0);
}
@fragment
fn shade(@location(0) x: f32) -> @location(0) vec4<f32> {
  return textureSample(ramp, linear, x) + textureSampleLevel(ramp, linear, x, 1.5);
}
