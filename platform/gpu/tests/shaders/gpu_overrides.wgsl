@id(7) override scale: f32 = 2.0;
override offset: i32;
override flag: bool = false;
override doubled = scale * 2.0;
override threads: u32 = 4u;
@group(0) @binding(0) var<storage, read_write> out: array<f32, 48>;
@compute @workgroup_size(threads)
fn main(@builtin(local_invocation_index) li: u32) {
  out[li * 3u] = f32(li) * scale + f32(offset);
  out[li * 3u + 1u] = doubled;
  out[li * 3u + 2u] = select(0.0, 1.0, flag);
}
