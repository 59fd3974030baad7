@group(0) @binding(0) var src: texture_storage_2d<r32float, read>;
@group(0) @binding(1) var dst: texture_storage_2d_array<rgba8unorm, write>;
@group(0) @binding(2) var counts: texture_storage_2d<r32uint, read_write>;
@compute @workgroup_size(4, 4)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
  let v = textureLoad(src, id.xy).x;
  let size = textureDimensions(dst);
  textureStore(dst, id.xy, 1, vec4(v, 1.0 - v, f32(size.x) / 255.0, f32(textureNumLayers(dst)) / 255.0));
  textureStore(dst, id.xy + vec2(100u), 0, vec4(1.0));
  textureStore(dst, vec2<i32>(id.xy) - vec2(8), 0, vec4(1.0));
  let c = textureLoad(counts, vec2<i32>(id.xy) + vec2(0, 9)).x;
  textureStore(counts, id.xy, vec4(c * 2u + id.x));
}
