@group(0) @binding(0) var<storage, read_write> hits: atomic<u32>;
@group(0) @binding(1) var wide: texture_storage_2d<rg32float, write>;
@vertex
fn vs(@builtin(vertex_index) v: u32) -> @builtin(position) vec4<f32> {
  let corners = array(vec2(-1.0, -1.0), vec2(3.0, -1.0), vec2(-1.0, 3.0));
  return vec4(corners[v], 0.0, 1.0);
}
@fragment
fn fs() -> @location(0) vec4<f32> {
  atomicAdd(&hits, 1u);
  return vec4(1.0);
}
@compute @workgroup_size(1)
fn widen() { textureStore(wide, vec2(0), vec4(1.0, 2.0, 0.0, 0.0)); }
