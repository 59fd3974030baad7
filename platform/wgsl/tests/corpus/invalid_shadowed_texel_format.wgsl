// expect: invalid this name is declared by the module and no longer names a texel format
// A module-scope declaration hides the predeclared texel format of the same name.
const rgba8unorm = 1;
@group(0) @binding(0) var image: texture_storage_2d<rgba8unorm, write>;
