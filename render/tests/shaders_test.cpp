/*
 * Tests the shader library's name lookup, program composition and error reporting against a small
 * hand-built table, then checks the built-in tables. program_source turns a program name into the
 * text of its files joined in order. file_source finds one file, with an optional override
 * directory. compile parses and validates WGSL text. Each failure is a ShaderError whose kind and
 * formatted text the tests pin down exactly. Every test except the last passes kTables explicitly,
 * so only the last one touches the built-in library.
 */
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "render/shaders.hpp"

namespace {

using qm_render::shaders::ShaderError;
using qm_render::shaders::ShaderFile;
using qm_render::shaders::ShaderProgram;
using qm_render::shaders::ShaderTables;

// A small library shaped like the built-in one: a shared records file, a composed program,
// single-file programs, and names that are files but not programs.
constexpr std::string_view kRecords = "struct Mesh { first: u32, count: u32 }";
constexpr std::string_view kCull =
    "@group(0) @binding(0) var<storage, read_write> meshes: array<Mesh>;\n"
    "@compute @workgroup_size(64) fn count(@builtin(global_invocation_id) id: vec3u) {\n"
    "  meshes[id.x].count = meshes[id.x].first;\n"
    "}";
constexpr std::string_view kTaa =
    "@vertex fn vs_main(@builtin(vertex_index) i: u32) -> @builtin(position) vec4f {\n"
    "  return vec4f(f32(i), 0.0, 0.0, 1.0);\n"
    "}\n";
constexpr std::string_view kTexturesArrays = "fn sample_base() -> f32 { return 1.0; }";
constexpr std::string_view kTexturesBindless = "fn sample_base() -> f32 { return 2.0; }";
constexpr std::string_view kCooked = "fn cooked() -> f32 { return sample_base(); }";
constexpr std::string_view kBroken = "fn broken( {";

constexpr std::array<ShaderFile, 7> kFiles = {{
    {"cooked", kCooked},
    {"cull", kCull},
    {"records", kRecords},
    {"taa", kTaa},
    {"textures_arrays", kTexturesArrays},
    {"textures_bindless", kTexturesBindless},
    {"broken", kBroken},
}};
constexpr std::array<std::string_view, 2> kCullFiles = {"records", "cull"};
constexpr std::array<std::string_view, 1> kTaaFiles = {"taa"};
constexpr std::array<std::string_view, 2> kArraysFiles = {"textures_arrays", "cooked"};
constexpr std::array<std::string_view, 2> kBindlessFiles = {"textures_bindless", "cooked"};
constexpr std::array<std::string_view, 2> kMissingFiles = {"records", "nowhere"};
// dangling names a file that is absent from kFiles. cooked_arrays and cooked_bindless share their
// second file, so only their leading file tells them apart.
constexpr std::array<ShaderProgram, 5> kPrograms = {{
    {"cull", kCullFiles},
    {"taa", kTaaFiles},
    {"cooked_arrays", kArraysFiles},
    {"cooked_bindless", kBindlessFiles},
    {"dangling", kMissingFiles},
}};
const ShaderTables kTables{.files = kFiles, .programs = kPrograms};

TEST(ShaderLibrary, ComposedProgramIsItsFilesEachFollowedByALineFeed) {
  const auto text = qm_render::shaders::program_source("cull", kTables);
  ASSERT_TRUE(text) << text.error().fmt();
  // Each file is followed by one line feed, so the expected text is kRecords, a line feed, kCull,
  // a line feed. Because the result is built text, is_builtin is false.
  EXPECT_EQ(text->view(), std::string(kRecords) + "\n" + std::string(kCull) + "\n");
  EXPECT_FALSE(text->is_builtin());
  // The composed text compiles because records defines the Mesh struct that cull's storage array
  // uses.
  EXPECT_TRUE(qm_render::shaders::compile("cull", text->view()))
      << "records declares what cull uses";
}

TEST(ShaderLibrary, SingleFileProgramIsTheBuiltInTextUncopied) {
  const auto text = qm_render::shaders::program_source("taa", kTables);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->view(), kTaa);
  EXPECT_TRUE(text->is_builtin());
  // Comparing data pointers shows the view points into kTaa itself. A one-file program gets no
  // appended line feed and is not copied.
  EXPECT_EQ(text->view().data(), kTaa.data());
}

TEST(ShaderLibrary, VariantsDifferOnlyInTheirLeadingFile) {
  const auto arrays = qm_render::shaders::program_source("cooked_arrays", kTables);
  const auto bindless = qm_render::shaders::program_source("cooked_bindless", kTables);
  ASSERT_TRUE(arrays && bindless);
  // Both leading files have the same length. Dropping that many characters leaves a line feed,
  // kCooked and a line feed in each, so the remainders must match while the whole texts differ.
  EXPECT_EQ(arrays->view().substr(kTexturesArrays.size()),
            bindless->view().substr(kTexturesBindless.size()));
  EXPECT_NE(arrays->view(), bindless->view());
}

TEST(ShaderLibrary, UnknownNames) {
  // Files are not programs; the empty name and a name in another letter case are unknown.
  for (std::string_view name : {"records", "cooked", "", "Cull", "CULL", "cull "}) {
    const auto text = qm_render::shaders::program_source(name, kTables);
    ASSERT_FALSE(text) << name;
    EXPECT_EQ(text.error().kind(), ShaderError::Kind::Unknown);
    // The name is appended verbatim, so the empty name yields the message ending in its space.
    EXPECT_EQ(text.error().fmt(), "no shader or program named " + std::string(name));
  }
  // With no override directory, a name absent from the table gives the same Unknown message as a
  // program lookup.
  const auto file = qm_render::shaders::file_source(std::nullopt, "cull_", kTables);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().fmt(), "no shader or program named cull_");
}

TEST(ShaderLibrary, AMissingFileEndsCompositionWithItsError) {
  const auto text = qm_render::shaders::program_source("dangling", kTables);
  ASSERT_FALSE(text);
  // Composition stops at the missing file, and the error names that file rather than the program.
  EXPECT_EQ(text.error().fmt(), "no shader or program named nowhere");
}

TEST(ShaderLibrary, FileSourceReadsTheOverrideDirectory) {
  const auto dir = std::filesystem::path(testing::TempDir()) / "qm_shader_override";
  std::filesystem::create_directories(dir);
  // With a directory given, the text comes from dir/name.wgsl instead of the table's text for that
  // name.
  std::ofstream(dir / "taa.wgsl") << "// edited\n";
  const auto edited = qm_render::shaders::file_source(dir, "taa", kTables);
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->view(), "// edited\n");

  // Bytes that file_source rejects give a Read error, the same kind as a missing file.
  std::ofstream(dir / "records.wgsl") << "// caf\xC3\xA9 \xC3(\n";
  const auto not_utf8 = qm_render::shaders::file_source(dir, "records", kTables);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().kind(), ShaderError::Kind::Read);

  const auto missing = qm_render::shaders::file_source(dir, "cull", kTables);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ShaderError::Kind::Read);
  // The error keeps the full joined path, and fmt appends the system's message for the failed
  // open.
  EXPECT_EQ(missing.error().path(), (dir / "cull.wgsl").string());
  EXPECT_EQ(missing.error().fmt(),
            "could not read " + (dir / "cull.wgsl").string() + ": No such file or directory");
  std::filesystem::remove_all(dir);
}

TEST(ShaderLibrary, TextThatIsNotWgslGivesParse) {
  const auto result = qm_render::shaders::compile("taa", "this is not wgsl");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ShaderError::Kind::Parse);
  EXPECT_EQ(result.error().fmt(),
            "taa.wgsl does not parse:\n"
            "error: expected a declaration, found 'this'\n"
            " --> wgsl:1:1\n"
            "  |\n"
            "1 | this is not wgsl\n"
            "  | ^^^^\n");
}

TEST(ShaderLibrary, BrokenRuleGivesInvalidWithTheProgramNameAndComposedLines) {
  const std::string text =
      "struct Unused { a: f32 }\n"
      "@fragment fn fs_main(@location(0) x: f32) -> @location(0) vec4f {\n"
      "  if (x > 0.5) { return vec4(dpdx(x)); }\n"
      "  return vec4f();\n"
      "}\n";
  const auto result = qm_render::shaders::compile("bloom", text);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ShaderError::Kind::Invalid);
  EXPECT_EQ(result.error().fmt(),
            "bloom.wgsl is invalid:\n"
            "error: 'dpdx' must only be called from uniform control flow\n"
            " --> wgsl:3:30\n"
            "  |\n"
            "3 |   if (x > 0.5) { return vec4(dpdx(x)); }\n"
            "  |                              ^^^^^^^\n"
            "  = note: control flow depends on this possibly non-uniform value\n"
            " --> wgsl:3:7\n"
            "  |\n"
            "3 |   if (x > 0.5) { return vec4(dpdx(x)); }\n"
            "  |       ^^^^^^^\n");
}

TEST(ShaderError, TextsAndDebugForms) {
  EXPECT_EQ(ShaderError::device("sky", "bad pipeline").fmt(),
            "sky.wgsl was rejected by the device: bad pipeline");
  EXPECT_EQ(ShaderError::unknown("x").debug(), "Unknown(\"x\")");
  // debug quotes and escapes each field, so the newline in the parse message appears as backslash
  // n.
  EXPECT_EQ(ShaderError::parse("ui", "a\nb").debug(), "Parse { name: \"ui\", message: \"a\\nb\" }");
  EXPECT_EQ(ShaderError::invalid("ui", "m").debug(), "Invalid { name: \"ui\", message: \"m\" }");
  EXPECT_EQ(ShaderError::device("ui", "m").debug(), "Device { name: \"ui\", message: \"m\" }");
  // Read shows the error code's message text rather than its number.
  EXPECT_EQ(
      ShaderError::read("/a/b.wgsl", std::make_error_code(std::errc::permission_denied)).debug(),
      "Read { path: \"/a/b.wgsl\", source: \"Permission denied\" }");
}

// program_source is called without tables here, so this test checks the built-in library: file
// names are unique, every program's files exist, and each composed program passes compile.
TEST(BuiltInLibrary, EveryProgramComposesFromBuiltInFilesAndValidates) {
  std::set<std::string_view> names;
  for (const ShaderFile& f : qm_render::shaders::SHADER_FILES)
    EXPECT_TRUE(names.insert(f.name).second) << f.name;
  for (const ShaderProgram& p : qm_render::shaders::SHADER_PROGRAMS) {
    for (std::string_view f : p.files) EXPECT_TRUE(names.contains(f)) << p.name << " uses " << f;
    const auto text = qm_render::shaders::program_source(p.name);
    ASSERT_TRUE(text) << text.error().fmt();
    const auto compiled = qm_render::shaders::compile(p.name, text->view());
    EXPECT_TRUE(compiled) << compiled.error().fmt();
  }
  EXPECT_LE(qm_render::shaders::SHADER_FILES.size(), 27u);
  EXPECT_LE(qm_render::shaders::SHADER_PROGRAMS.size(), 20u);
}

}  // namespace
