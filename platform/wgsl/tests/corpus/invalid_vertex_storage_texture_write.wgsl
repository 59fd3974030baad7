// expect: invalid vertex entry point 'vs' cannot use the write-only storage texture 'marks'
@group(0) @binding(0) var marks: texture_storage_2d<r32uint, write>;

@vertex
fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4f {
  textureStore(marks, vec2u(i, 0u), vec4u(1u));
  return vec4f();
}
