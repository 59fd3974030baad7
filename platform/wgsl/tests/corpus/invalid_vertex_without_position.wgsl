// expect: invalid vertex entry points must return @builtin(position)
@vertex fn vs() -> @location(0) vec4f { return vec4f(); }
