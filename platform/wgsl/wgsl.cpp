#include "platform/wgsl/wgsl.hpp"

namespace qm_wgsl {

std::expected<CheckedModule, CheckFailure> check(std::string_view source) {
  auto failure = [&](FailureKind kind, Diagnostic d) {
    CheckFailure f;
    f.kind = kind;
    f.text = render(d, source);
    f.diagnostic = std::move(d);
    return std::unexpected(std::move(f));
  };
  auto parsed = parse(source);
  if (!parsed) return failure(FailureKind::Parse, std::move(parsed.error()));
  std::unique_ptr<Module> module = std::move(*parsed);
  if (auto d = resolve(*module)) return failure(FailureKind::Invalid, std::move(*d));
  const EntryPointUses uses = entry_point_uses(*module);
  if (auto d = validate(*module, uses)) return failure(FailureKind::Invalid, std::move(*d));
  if (auto d = analyze_uniformity(*module)) return failure(FailureKind::Invalid, std::move(*d));
  CheckedModule out;
  out.reflection = reflect(*module, uses);
  out.module = std::move(module);
  return out;
}

}  // namespace qm_wgsl
