// expect: parse decimal literals must not have leading zeros
const x = 012;
