// Feeds arbitrary text through the front end and, when it checks, writes the GLSL of every
// entry point. A crash, a sanitizer report or a refusal without a message is a bug.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/wgsl/translate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto checked = qm_wgsl::check(text);
  if (!checked) return 0;
  for (const qm_wgsl::Decl* d : checked->module->decls) {
    if (d->kind != qm_wgsl::DeclKind::Function || d->stage == qm_wgsl::ShaderStage::None) continue;
    const auto glsl = qm_wgsl::write_glsl(*checked->module, *d);
    if (!glsl && glsl.error().message.empty()) std::abort();
    if (glsl && glsl->find("void main()") == std::string::npos) std::abort();
    (void)qm_wgsl::override_constants(*checked->module, *d);
  }
  return 0;
}
