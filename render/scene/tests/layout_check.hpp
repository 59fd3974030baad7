#pragma once
// Checks that a record the CPU writes and the WGSL struct a shader reads it as agree: the
// struct's size and every member's name, offset and size, as our WGSL checker lays the
// struct out, against a table made from the C++ record with offsetof and sizeof.
//
//   const RecordLayout mesh = record_layout<GpuMesh>("Mesh", {
//       QM_LAYOUT_MEMBER(GpuMesh, sphere), QM_LAYOUT_MEMBER(GpuMesh, base_vertex), ...});
//   EXPECT_TRUE(layouts_match(builtin_text({"records"}, kEntry), {mesh}));

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace qm_render::testing {

// One member as the C++ record has it. `name` is the WGSL member's name, which is the C++
// field's name unless a row says otherwise.
struct MemberLayout {
  std::string_view name;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

// A C++ record's layout under the name of the WGSL struct it must match.
struct RecordLayout {
  std::string_view wgsl_name;
  std::uint32_t size = 0;
  std::vector<MemberLayout> members;
};

template <class Record>
RecordLayout record_layout(std::string_view wgsl_name,
                           std::initializer_list<MemberLayout> members) {
  return RecordLayout{wgsl_name, static_cast<std::uint32_t>(sizeof(Record)), members};
}

// The row of a field whose WGSL member has the same name.
#define QM_LAYOUT_MEMBER(Record, member)                                                   \
  ::qm_render::testing::MemberLayout {                                                     \
#member, static_cast < std::uint32_t>(offsetof(Record, member)),                       \
        static_cast < std::uint32_t>(sizeof(static_cast <const Record*>(nullptr)->member)) \
  }

// Checks `wgsl` (the whole text must pass the WGSL checker) and compares each record with the
// struct of its name. The failure lists every difference, one per line.
::testing::AssertionResult layouts_match(std::string_view wgsl,
                                         std::span<const RecordLayout> records);
inline ::testing::AssertionResult layouts_match(std::string_view wgsl,
                                                std::initializer_list<RecordLayout> records) {
  return layouts_match(wgsl, std::span<const RecordLayout>(records.begin(), records.size()));
}

// The built-in shader files named, in order, each followed by a line feed (as the shader
// library composes a program), then `extra`: typically a small entry point that reads each
// struct, so that the text is a whole module. Fails the calling test when a file is missing.
std::string builtin_text(std::initializer_list<std::string_view> files,
                         std::string_view extra = {});

}  // namespace qm_render::testing
