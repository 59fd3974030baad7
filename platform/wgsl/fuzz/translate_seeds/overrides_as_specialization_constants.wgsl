@id(1000) override gain: f32 = 1.5;
override bias: i32;
override on = true;
override later = chained + 1u;
override chained: u32 = u32(bias) * 2u;
override width: u32;
@group(0) @binding(0) var<storage, read_write> out: array<f32>;
@compute @workgroup_size(width, 2)
fn main(@builtin(local_invocation_index) li: u32) {
  if (on) { out[li] = gain * f32(later) + f32(bias / 2); }
}
@fragment fn fs() -> @location(0) vec4<f32> { return vec4(gain); }
