// expect: invalid the low bound of clamp, 3, is greater than its high bound, 2
// clamp with constant bounds the wrong way round is refused, component by component.
const C = clamp(vec2(1, 2), vec2(0, 3), vec2(5, 2));
