// expect: invalid textureStore needs a storage texture with write access here, found texture_storage_2d<r32float, read>
@group(0) @binding(0) var t: texture_storage_2d<r32float, read>;

@compute @workgroup_size(1)
fn main() {
  textureStore(t, vec2(0, 0), vec4(1.0));
}
