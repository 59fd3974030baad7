// expect: invalid this name is declared by the module and no longer names an address space or access mode
var<private> counter: u32;
fn private() {}
