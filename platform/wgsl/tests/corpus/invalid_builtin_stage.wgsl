// expect: invalid this builtin value is not a vertex shader input
@vertex fn vs(@builtin(sample_index) i: u32) -> @builtin(position) vec4f { return vec4f(); }
