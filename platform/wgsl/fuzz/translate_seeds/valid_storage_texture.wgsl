// expect: valid
@group(0) @binding(0) var t: texture_storage_2d<rgba8unorm, write>;
@group(0) @binding(1) var layers: texture_storage_2d_array<r32float, read>;
@group(0) @binding(2) var cells: texture_storage_3d<r32uint, read_write>;

@compute @workgroup_size(8, 8)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
  let v = textureLoad(layers, id.xy, 1).x;
  textureStore(t, id.xy, vec4(v, v, v, 1.0));
  let n = textureLoad(cells, id);
  textureStore(cells, id, n + vec4(textureNumLayers(layers)));
  _ = textureDimensions(t);
}
