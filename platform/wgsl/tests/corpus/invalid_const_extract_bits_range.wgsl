// expect: invalid the offset 30 and count 5 of extractBits reach past the value's 32 bits
// In a constant expression the bits taken must lie within the value.
const BITS = extractBits(1u, 30u, 5u);
