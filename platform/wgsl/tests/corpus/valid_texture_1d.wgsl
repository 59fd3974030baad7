// expect: valid
@group(0) @binding(0) var t: texture_1d<f32>;
@group(0) @binding(1) var s: sampler;
@group(0) @binding(2) var<storage, read_write> n: array<u32, 2>;
@compute @workgroup_size(1)
fn main() {
  n[0] = textureDimensions(t, 1) + textureNumLevels(t) + u32(textureLoad(t, n[1], 0).x);
}
@fragment fn fs(@location(0) x: f32) -> @location(0) vec4f { return textureSample(t, s, x) + textureSampleLevel(t, s, x, 0.0); }
