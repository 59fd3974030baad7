// expect: invalid builtin value front_facing must have type bool, found u32
@fragment fn fs(@builtin(front_facing) f: u32) -> @location(0) vec4f { return vec4f(); }
