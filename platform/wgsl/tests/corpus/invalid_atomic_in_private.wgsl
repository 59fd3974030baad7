// expect: invalid type atomic<u32> cannot be stored in the private address space
var<private> counter: atomic<u32>;
