// expect: invalid sqrt has no finite value for these arguments
// A constant builtin call outside the function's domain has no value to give.
const ROOT = sqrt(-1.0);
