// GLSL to SPIR-V through libshaderc, one module per entry point, each with GLSL's entry name
// "main".

#include <shaderc/shaderc.hpp>

#include "platform/wgsl/translate.hpp"

namespace qm_wgsl {

std::expected<std::vector<SpirvEntryPoint>, TranslateError> translate(
    const CheckedModule& checked) {
  std::vector<SpirvEntryPoint> out;
  shaderc::Compiler compiler;
  shaderc::CompileOptions options;
  options.SetTargetEnvironment(shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_3);
  options.SetOptimizationLevel(shaderc_optimization_level_performance);
  for (const Decl* d : checked.module->decls) {
    if (d->kind != DeclKind::Function || d->stage == ShaderStage::None) continue;
    auto glsl = write_glsl(*checked.module, *d);
    if (!glsl) return std::unexpected(glsl.error());
    const shaderc_shader_kind kind = d->stage == ShaderStage::Vertex     ? shaderc_vertex_shader
                                     : d->stage == ShaderStage::Fragment ? shaderc_fragment_shader
                                                                         : shaderc_compute_shader;
    const std::string name(d->name);
    auto result =
        compiler.CompileGlslToSpv(glsl->data(), glsl->size(), kind, name.c_str(), options);
    if (result.GetCompilationStatus() != shaderc_compilation_status_success)
      return std::unexpected(
          TranslateError{name, "the generated GLSL did not compile: " + result.GetErrorMessage(),
                         TranslateFailure::GlslRejected});
    out.push_back({name,
                   d->stage,
                   {result.cbegin(), result.cend()},
                   override_constants(*checked.module, *d),
                   binding_array_lengths(*checked.module, *d)});
  }
  return out;
}

std::expected<std::vector<SpirvEntryPoint>, TranslateError> compile_wgsl(std::string_view source) {
  auto checked = check(source);
  if (!checked)
    return std::unexpected(
        TranslateError{"", checked.error().to_string(), TranslateFailure::Invalid});
  return translate(*checked);
}

}  // namespace qm_wgsl
