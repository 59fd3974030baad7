@group(0) @binding(0) var a: texture_storage_2d<rgba16float, write>;
@group(0) @binding(1) var b: texture_storage_2d_array<rgba32sint, read>;
@group(0) @binding(2) var c: texture_storage_3d<rg32uint, read_write>;
@group(0) @binding(3) var d: texture_storage_2d<rgba8snorm, read_write>;
@compute @workgroup_size(2, 2, 2)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
  let layer = textureLoad(b, id.xy, id.z);
  textureStore(a, vec2<i32>(id.xy), vec4<f32>(layer) * 0.5);
  let cell = textureLoad(c, id);
  textureStore(c, id, cell + vec4(textureDimensions(c), textureNumLayers(b)));
  textureStore(d, id.xy, textureLoad(d, id.yx) + vec4(f32(textureDimensions(a).x)));
  textureBarrier();
}