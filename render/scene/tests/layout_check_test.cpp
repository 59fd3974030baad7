#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "render/scene/tests/layout_check.hpp"

namespace {

using qm_render::testing::layouts_match;
using qm_render::testing::record_layout;
using qm_render::testing::RecordLayout;

// Padded to its vec4's alignment, as the WGSL struct is.
struct alignas(16) Probe {
  float centre[3];
  std::uint32_t kind;
  float colour[4];
  std::uint32_t tail;
};

// A vec3 followed by a u32 packs into 16 bytes; the size rounds up to 48.
constexpr std::string_view kProbe =
    "struct Probe { centre: vec3<f32>, kind: u32, colour: vec4<f32>, tail: u32 }\n";

RecordLayout probe() {
  return record_layout<Probe>("Probe",
                              {QM_LAYOUT_MEMBER(Probe, centre), QM_LAYOUT_MEMBER(Probe, kind),
                               QM_LAYOUT_MEMBER(Probe, colour), QM_LAYOUT_MEMBER(Probe, tail)});
}

TEST(LayoutCheck, AgreeingRecordPasses) { EXPECT_TRUE(layouts_match(kProbe, {probe()})); }

TEST(LayoutCheck, EveryDifferenceIsNamed) {
  struct Case {
    const char* name;
    std::string_view wgsl;
    std::string_view expected;
  };
  const Case cases[] = {
      {"renamed member",
       "struct Probe { centre: vec3<f32>, flags: u32, colour: vec4<f32>, tail: u32 }\n",
       "Probe: member 1 is `flags` in WGSL, `kind` in C++"},
      {"vec4 where the record has three floats",
       "struct Probe { centre: vec4<f32>, kind: u32, colour: vec4<f32>, tail: u32 }\n",
       "Probe: size 64 in WGSL, 48 in C++\nProbe.centre: size 16 in WGSL, 12 in C++\n"
       "Probe.kind: offset 16 in WGSL, 12 in C++\nProbe.colour: offset 32 in WGSL, 16 in C++\n"
       "Probe.tail: offset 48 in WGSL, 32 in C++"},
      {"member missing", "struct Probe { centre: vec3<f32>, kind: u32, colour: vec4<f32> }\n",
       "Probe: size 32 in WGSL, 48 in C++\nProbe: `tail` is in C++ only"},
      {"member added",
       "struct Probe { centre: vec3<f32>, kind: u32, colour: vec4<f32>, tail: u32, more: u32 }\n",
       "Probe: `more` is in WGSL only"},
      {"no such struct", "struct Other { a: u32 }\n", "no struct Probe in the WGSL text"},
  };
  for (const Case& c : cases) {
    const auto result = layouts_match(c.wgsl, {probe()});
    EXPECT_FALSE(result) << c.name;
    EXPECT_EQ(std::string(result.message()), c.expected) << c.name;
  }
}

TEST(LayoutCheck, UnpaddedRecordIsShorterThanItsStruct) {
  RecordLayout unpadded = probe();
  unpadded.size = 36;
  const auto result = layouts_match(kProbe, {unpadded});
  EXPECT_FALSE(result);
  EXPECT_EQ(std::string(result.message()), "Probe: size 48 in WGSL, 36 in C++");
}

TEST(LayoutCheck, TextThatDoesNotCheckFailsWithItsDiagnostic) {
  const auto result = layouts_match("struct Probe { centre: vec3<f32>, }\nfn f( {", {probe()});
  ASSERT_FALSE(result);
  EXPECT_TRUE(std::string_view(result.message()).starts_with("the WGSL text does not check:\n"))
      << result.message();
}

}  // namespace
