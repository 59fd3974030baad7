// Conversions of abstract floats to integers are evaluated exactly and saturate at the
// integer's limits; f32 values keep their own rounding.
@group(0) @binding(0) var<storage, read_write> out: array<u32, 16>;

const BIG = 16777217.0;  // not an f32

@compute @workgroup_size(1)
fn main() {
  out[0] = u32(4294967295.0);
  out[1] = u32(5e9);
  out[2] = u32(4294967294.9);
  out[3] = u32(-1.5);
  out[4] = bitcast<u32>(i32(2147483647.0));
  out[5] = bitcast<u32>(i32(3e9));
  out[6] = bitcast<u32>(i32(-2147483648.0));
  out[7] = bitcast<u32>(i32(-3e9));
  out[8] = bitcast<u32>(i32(-2147483647.9));
  let v = vec2<u32>(vec2(4294967295.0, BIG));
  out[9] = v.x;
  out[10] = v.y;
  out[11] = u32(BIG);
  out[12] = u32(4294967295.0f);
  out[13] = u32(f32(BIG));
}
