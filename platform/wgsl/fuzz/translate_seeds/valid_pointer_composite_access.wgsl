// expect: valid
struct Item { value: vec4f, weight: f32 }
@group(0) @binding(0) var<storage, read_write> items: array<Item, 8>;

fn scale(p: ptr<function, array<f32, 4>>) {
  p[0] *= 2.0;
}

@compute @workgroup_size(8)
fn main(@builtin(local_invocation_index) i: u32) {
  let item = &items[i];
  item.weight = item.value.x;
  item.value[1] = 0.5;
  var local = array<f32, 4>(1.0, 2.0, 3.0, 4.0);
  scale(&local);
}
