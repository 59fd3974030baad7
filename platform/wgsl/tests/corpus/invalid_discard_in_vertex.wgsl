// expect: invalid discard is for fragment shaders only
@vertex fn vs() -> @builtin(position) vec4f { discard; return vec4f(); }
