/*
 * Unit tests for the WGSL front end. They cover lexer tokens and exact literal values, constant
 * folding during resolution, struct layout, expression annotations read by the translator, and the
 * parser's and resolver's depth limits. Most tests call check() on a short text and inspect the
 * returned module's declarations through find(). They compare layout, types or folded values, or
 * the headline of the diagnostic on failure.
 */
#include <bit>
#include <cstdint>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/wgsl/lexer.hpp"
#include "platform/wgsl/wgsl.hpp"

namespace {

using qm_wgsl::check;

// Linear search that returns the first top-level declaration with this name, or nullptr if there
// is none. The tests dereference the result without a null check, so the name must be declared.
const qm_wgsl::Decl* find(const qm_wgsl::Module& m, std::string_view name) {
  for (const qm_wgsl::Decl* d : m.decls)
    if (d->name == name) return d;
  return nullptr;
}

TEST(Lexer, TokensCarryExactSpansAndLiteralValues) {
  const auto lexed = qm_wgsl::lex("let x=0x1Fu; // c\n/* a /* b */ */ 1.5e2f");
  ASSERT_FALSE(lexed.error);
  ASSERT_EQ(lexed.tokens.size(), 7u);
  EXPECT_EQ(lexed.tokens[3].kind, qm_wgsl::Tok::Int);
  EXPECT_EQ(lexed.tokens[3].int_value, 31u);
  EXPECT_EQ(lexed.tokens[3].suffix, 'u');
  // "let x=" is 6 bytes and "0x1Fu" is 5, so the span is [6, 11) with an exclusive end. 0x1F is
  // 31.
  EXPECT_EQ(lexed.tokens[3].span.begin, 6u);
  EXPECT_EQ(lexed.tokens[3].span.end, 11u);
  EXPECT_EQ(lexed.tokens[5].kind, qm_wgsl::Tok::Float);
  EXPECT_DOUBLE_EQ(lexed.tokens[5].float_value, 150.0);
  EXPECT_EQ(lexed.tokens[6].kind, qm_wgsl::Tok::End);
}

// Decimal literals read to the double nearest their text, as strtod reads them: the short
// ones by the lexer's own exact path, the rest by the library.
TEST(Lexer, DecimalLiteralsAreTheNearestDouble) {
  // Short literals whose nearest double a reciprocal would miss, the edges of the exact path
  // (15 digits, powers of ten to 22), and literals past it, below and above double's range.
  constexpr const char* kTexts[] = {"0.1",
                                    "0.3",
                                    "0.7",
                                    "1.1",
                                    "2.3",
                                    "0.123456789",
                                    "2.5",
                                    ".5",
                                    "1.",
                                    "7e0",
                                    "123.456e2",
                                    "0.000001",
                                    "1e22",
                                    "1e23",
                                    "1e+5",
                                    "1.5e-22",
                                    "4.35e-23",
                                    "123456789012345.6",
                                    "9007199254740993.0",
                                    "5e-324",
                                    "1e-400",
                                    "1e400",
                                    "3.4028235e38",
                                    "3.40282346638528859e38",
                                    "0.30000000000000004",
                                    "999999999999999e22"};
  for (const char* text : kTexts) {
    const auto lexed = qm_wgsl::lex(text);
    ASSERT_FALSE(lexed.error) << text;
    ASSERT_EQ(lexed.tokens[0].kind, qm_wgsl::Tok::Float) << text;
    // Comparing bit patterns rather than values demands the exact same double, with no tolerance.
    // The ASSERTs inside the loop stop at the first failing text.
    const double expected = std::strtod(text, nullptr);
    EXPECT_EQ(std::bit_cast<uint64_t>(lexed.tokens[0].float_value),
              std::bit_cast<uint64_t>(expected))
        << text;
  }
}

TEST(Resolve, ConstantsEvaluateInAnyOrderWithAbstractNumerics) {
  // A and B are used before they are declared, so resolution must order the constants by
  // dependency. C << 3u is 40, and 40 * 2 + 1 is 81. A takes u32 from C through B. V's abstract 1
  // and 2.5 become f32 to match f32(A).
  const auto checked = check(
      "const A = B * 2 + 1;\n"
      "const B = C << 3u;\n"
      "const C: u32 = 5;\n"
      "const V = vec3(1, 2.5, f32(A));\n"
      "const S = min(V.z, 100.0);\n");
  ASSERT_TRUE(checked) << checked.error().text;
  const auto* a = find(*checked->module, "A");
  EXPECT_EQ(a->type->name, "u32");
  // The u32 value is read through the c[0].i field.
  EXPECT_EQ(a->value->c[0].i, 81);
  const auto* v = find(*checked->module, "V");
  EXPECT_EQ(v->type->name, "vec3<f32>");
  EXPECT_DOUBLE_EQ(v->value->c[2].f, 81.0);
  EXPECT_DOUBLE_EQ(find(*checked->module, "S")->value->c[0].f, 81.0);
}

TEST(Resolve, SplittingQuantizingAndPackedBytesFoldInConstants) {
  // Worked values: frexp(12.0) is 0.75 * 2^4. In pack4xI8, 383 is 0x17f and keeps only its low
  // byte 0x7f, and -128 becomes 0x80. The clamp variant reaches the same word because -300 clamps
  // to -128 and 383 clamps to 127. In pack4xU8, 256 truncates to 0x00, while the clamp variant
  // saturates it to 0xff. dot4I8Packed reads 0xff bytes as -1, giving -(1+2+3+4) = -10. The
  // unsigned form reads them as 255, giving 2550.
  const auto checked = check(
      "const_assert modf(-2.75).fract == -0.75 && modf(-2.75).whole == -2.0;\n"
      "const_assert all(modf(vec2(1.5, 3)).whole == vec2(1.0, 3.0));\n"
      "const_assert frexp(12.0).fract == 0.75 && frexp(12.0).exp == 4 && frexp(0.0).exp == 0;\n"
      "const_assert all(frexp(vec3(1.0, 0.25, -5.0)).exp == vec3(1, -1, 3));\n"
      "const_assert quantizeToF16(1.0001) == 1.0 && quantizeToF16(2049.0) == 2048.0;\n"
      "const_assert pack4xI8(vec4(-1, 2, -128, 383)) == 0x7f8002ffu;\n"
      "const_assert pack4xI8Clamp(vec4(-1, 2, -300, 383)) == 0x7f8002ffu;\n"
      "const_assert pack4xU8(vec4(1u, 256u, 255u, 7u)) == 0x07ff0001u && pack4xU8Clamp(vec4(1u, "
      "256u, 0u, 7u)) == 0x0700ff01u;\n"
      "const_assert all(unpack4xI8(0x7f8002ffu) == vec4(-1, 2, -128, 127));\n"
      "const_assert all(unpack4xU8(0x7f8002ffu) == vec4(255u, 2u, 128u, 127u));\n"
      "const_assert dot4I8Packed(0xffffffffu, 0x01020304u) == -10 && dot4U8Packed(0xffffffffu, "
      "0x01020304u) == 2550u;\n"
      "const M = modf(vec4(0.5));\n"
      "const F = frexp(1.0);\n");
  ASSERT_TRUE(checked) << checked.error().text;
  EXPECT_EQ(find(*checked->module, "M")->type->name, "__modf_result_vec4_f32");
  EXPECT_EQ(find(*checked->module, "F")->type->name, "__frexp_result_f32");
  // The modf result for vec4<f32> has two vec4 members of 16 bytes each, so the second member sits
  // at 16 and the struct is 32 bytes.
  const auto* m = find(*checked->module, "M")->type;
  ASSERT_EQ(m->members.size(), 2u);
  EXPECT_EQ(m->members[1].offset, 16u);
  EXPECT_EQ(m->struct_size, 32u);
  // modf of a u32 must be rejected, with "floating-point" in the message.
  const auto wrong = check("fn f(x: u32) -> f32 { return modf(x).whole; }\n");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().text.find("floating-point"), std::string::npos) << wrong.error().text;
  // 1e6 is far beyond the largest f16, 65504, so constant evaluation fails with a message naming
  // f16.
  const auto out_of_range = check("const q = quantizeToF16(1e6);\n");
  ASSERT_FALSE(out_of_range);
  EXPECT_NE(out_of_range.error().text.find("f16"), std::string::npos) << out_of_range.error().text;
  // Past the largest f16 even where rounding would come back to it.
  EXPECT_TRUE(check(
      "const_assert quantizeToF16(65504.0) == 65504.0 && quantizeToF16(-65504.0) == -65504.0;\n"));
  // 65510 is rejected even though f16 rounding would bring it back to 65504. -65505 is rejected
  // just past -65504.
  EXPECT_FALSE(check("const q = quantizeToF16(65510.0);\n"));
  EXPECT_FALSE(check("const q = quantizeToF16(-65505.0);\n"));
}

TEST(Resolve, StructLayoutFollowsTheWgslAlignmentAndSizeRules) {
  // Offsets traced: a is at 0. b (align 16) is at 16 and ends at 28. c (align 8) is at 32 and ends
  // at 40. d is at 40 and takes 20 bytes to 60. e (align 32) is at 64, three 16-byte columns,
  // ending at 112. f is at 112 with stride 16, ending at 144. The struct alignment of 32 rounds
  // the size up to 160.
  const auto checked = check(
      "struct S {\n"
      "  a: f32,\n"
      "  b: vec3f,\n"
      "  c: vec2f,\n"
      "  @size(20) d: f32,\n"
      "  @align(32) e: mat3x3f,\n"
      "  f: array<vec3f, 2>,\n"
      "}\n");
  ASSERT_TRUE(checked) << checked.error().text;
  const qm_wgsl::Type* s = find(*checked->module, "S")->type;
  const std::vector<uint32_t> offsets = {0, 16, 32, 40, 64, 112};
  ASSERT_EQ(s->members.size(), offsets.size());
  for (size_t i = 0; i < offsets.size(); ++i)
    EXPECT_EQ(s->members[i].offset, offsets[i]) << s->members[i].name;
  EXPECT_EQ(s->struct_align, 32u);
  EXPECT_EQ(s->struct_size, 160u);
}

TEST(Resolve, AnnotatesExpressionsForTheTranslator) {
  // In "data[1].yx * 2", the 2 is abstract and must be materialized to f32. The swizzle records
  // component indices y=1 and x=0. Its base, data[1], must remain a reference in the storage
  // address space.
  const auto checked = check(
      "@group(0) @binding(0) var<storage, read_write> data: array<vec4f>;\n"
      "@compute @workgroup_size(1) fn main() {\n"
      "  let x = data[1].yx * 2;\n"
      "}\n");
  ASSERT_TRUE(checked) << checked.error().text;
  const qm_wgsl::Decl* main = find(*checked->module, "main");
  // Assumes the let is the first statement of main's body.
  const qm_wgsl::LocalDecl* x = main->body->stmts[0]->local;
  EXPECT_EQ(x->type->name, "vec2<f32>");
  const qm_wgsl::Expr* mul = x->init;
  EXPECT_EQ(mul->rhs->type->name, "f32") << "the abstract 2 is materialized";
  const qm_wgsl::Expr* swizzle = mul->lhs;
  EXPECT_EQ(std::vector<uint32_t>(swizzle->swizzle.begin(), swizzle->swizzle.end()),
            (std::vector<uint32_t>{1, 0}));
  EXPECT_TRUE(swizzle->lhs->is_ref);
  EXPECT_EQ(swizzle->lhs->ref_space, qm_wgsl::AddressSpace::Storage);
}

// Accepted/rejected pairs that differ in one token.
struct Pair {
  const char* name;
  const char* good;
  const char* bad;
};
class OneTokenApart : public testing::TestWithParam<Pair> {};

// Only rejection of the bad text is checked, not the message it gives.
TEST_P(OneTokenApart, OnlyTheBrokenTextFails) {
  const auto good = check(GetParam().good);
  EXPECT_TRUE(good) << good.error().text;
  EXPECT_FALSE(check(GetParam().bad));
}

// In UniformBarrier, workgroup_id is uniform within a workgroup, while local_invocation_id varies,
// making the barrier's branch non-uniform. In SwitchBreakRejoins, the return in case 0 depends on
// a per-fragment input, so the later dpdx no longer runs in uniform control flow. When case 0
// instead ends normally, control flow rejoins after the switch.
INSTANTIATE_TEST_SUITE_P(
    Wgsl, OneTokenApart,
    testing::Values(
        Pair{"LetVersusVar", "fn f() { var x = 1; x = 2; }", "fn f() { let x = 1; x = 2; }"},
        Pair{"UnsignedSuffix", "const x: u32 = 1u;", "const x: u32 = 1i;"},
        Pair{"ReadWriteStorage",
             "@group(0) @binding(0) var<storage, read_write> d: array<u32>;\n@compute "
             "@workgroup_size(1) fn m() { d[0] = 1u; }",
             "@group(0) @binding(0) var<storage, read> d: array<u32>;\n@compute @workgroup_size(1) "
             "fn m() { d[0] = 1u; }"},
        Pair{"FlatInteger",
             "@fragment fn f(@location(0) @interpolate(flat) i: u32) -> @location(0) vec4f { "
             "return vec4f(f32(i)); }",
             "@fragment fn f(@location(0) i: u32) -> @location(0) vec4f { return vec4f(f32(i)); }"},
        Pair{"UniformBarrier",
             "@compute @workgroup_size(4) fn m(@builtin(workgroup_id) w: vec3u) { if (w.x == 0u) { "
             "workgroupBarrier(); } }",
             "@compute @workgroup_size(4) fn m(@builtin(local_invocation_id) w: vec3u) { if (w.x "
             "== 0u) { workgroupBarrier(); } }"},
        Pair{"SwitchBreakRejoins",
             "@fragment fn f(@location(0) @interpolate(flat) i: i32) -> @location(0) vec4f { var c "
             "= 0.0; switch (i) { case 0: { c = 1.0; } default: {} } return vec4(dpdx(1.0) + c); }",
             "@fragment fn f(@location(0) @interpolate(flat) i: i32) -> @location(0) vec4f { var c "
             "= 0.0; switch (i) { case 0: { return vec4f(); } default: {} } return vec4(dpdx(1.0) "
             "+ c); }"}),
    [](const testing::TestParamInfo<Pair>& p) { return std::string(p.param.name); });

TEST(Resolve, OverrideIdsAreUniqueInAModule) {
  EXPECT_TRUE(check("@id(3) override a: i32 = 1;\n@id(4) override b: i32 = 2;"));
  // The error must name the declaration that already holds the id.
  const auto twice = check("@id(3) override a: i32 = 1;\n@id(3) override b: i32 = 2;");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().text.find("override id 3 is already used by 'a'"), std::string::npos)
      << twice.error().text;
}

TEST(Parse, NestingIsBounded) {
  std::string deep = "const x = ";
  // 500 nested parentheses exceed the parser's nesting limit; the limit itself is not checked
  // here.
  for (int i = 0; i < 500; ++i) deep += "(";
  deep += "1";
  for (int i = 0; i < 500; ++i) deep += ")";
  deep += ";";
  const auto checked = check(deep);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().diagnostic.message, "the text nests too deeply");
}

}  // namespace

namespace {

TEST(Resolve, FoldsConstantMathBuiltins) {
  // sqrt(16.0) + floor(2.5) is 4 + 2 = 6, which the const_assert checks. radians(180.0) is pi.
  const auto checked = check(
      "const R = sqrt(16.0) + floor(2.5);\n"
      "const V = vec2(radians(180.0), round(2.5));\n"
      "const_assert R == 6.0;\n");
  ASSERT_TRUE(checked) << checked.error().text;
  const auto& m = *checked->module;
  // Only V's values are checked; if V were absent, the loop would assert nothing.
  for (const qm_wgsl::Decl* d : m.decls) {
    if (d->name == "V") {
      EXPECT_NEAR(d->value->c[0].f, 3.14159265358979, 1e-12);
      EXPECT_DOUBLE_EQ(d->value->c[1].f, 2.0) << "round() rounds half to even";
    }
  }
}

}  // namespace

namespace {

TEST(Parse, LongOperatorChainsAreBounded) {
  std::string chain = "const x = 1";
  // A chain of + operators nests one level per operator. 300 of them exceed the expression limit
  // and 200 fit, so the limit lies between them. The fitting chain sums to 201.
  for (int i = 0; i < 300; ++i) chain += " + 1";
  const auto long_chain = check(chain + ";");
  ASSERT_FALSE(long_chain);
  EXPECT_EQ(long_chain.error().diagnostic.message, "the expression nests too deeply");

  std::string fits = "const x = 1";
  for (int i = 0; i < 200; ++i) fits += " + 1";
  const auto ok = check(fits + ";\nconst_assert x == 201;");
  EXPECT_TRUE(ok) << ok.error().text;
}

}  // namespace

namespace {

TEST(Resolve, DeclarationChainsAreBounded) {
  std::string text;
  // c0 through c99 each depend on the next, so the chain is 100 declarations deep before reaching
  // c100.
  for (int i = 0; i < 100; ++i)
    text += "const c" + std::to_string(i) + " = c" + std::to_string(i + 1) + ";\n";
  text += "const c100 = 1;\n";
  const auto checked = check(text);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().diagnostic.message, "declarations depend on each other too deeply");

  std::string calls = "fn f40() -> i32 { return 1; }\n";
  // Builds functions f0 through f40, where each calls the next and adds 1. A call chain 40 deep
  // must still resolve, while the 100-deep constant chain above must not.
  for (int i = 39; i >= 0; --i)
    calls +=
        "fn f" + std::to_string(i) + "() -> i32 { return f" + std::to_string(i + 1) + "() + 1; }\n";
  const auto fits = check(calls);
  EXPECT_TRUE(fits) << fits.error().text;
}

}  // namespace
