// expect: parse expected a declaration, found 'let'
let x = 1;
