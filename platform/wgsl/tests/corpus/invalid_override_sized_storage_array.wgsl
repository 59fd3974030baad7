// expect: invalid an array sized by an override can only be a workgroup variable's type
// Buffers are laid out when the module is made, before any override has its value.
override count: u32 = 16u;
@group(0) @binding(0) var<storage, read_write> items: array<u32, count>;
