// expect: valid
@id(3) override scale: f32 = 2.0;
override count: u32;

@compute @workgroup_size(count)
fn main() {
  var x = scale * 2.0;
  x += 1.0;
}
