#pragma once
// Shader tables over the stand-in programs of render/tests/shaders: each stand-in file
// declares the bindings and entry points of the real file of the same name and outputs
// constants, and the programs are composed from them exactly as the built-in programs are
// (render/shaders/programs.txt). Pipeline tests and benchmarks build from these until, and
// beside, the real programs.

#include <string>
#include <string_view>
#include <vector>

#include "render/shaders.hpp"

namespace qm_render::testing {

// The stand-in library; lives for the whole program.
const shaders::ShaderTables& standin_tables();

// The stand-in library with `program` composed of `files` instead (added when it is not a
// program already); lives for the whole program.
shaders::ShaderTables standin_tables_with(std::string_view program, std::vector<std::string> files);

// The text of one stand-in file.
std::string standin_file(std::string_view name);

}  // namespace qm_render::testing
