#include "render/scene/tests/layout_check.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/wgsl/wgsl.hpp"
#include "render/shaders.hpp"

namespace qm_render::testing {
namespace {

const qm_wgsl::Type* find_struct(const qm_wgsl::Module& module, std::string_view name) {
  for (const qm_wgsl::Decl* d : module.decls)
    if (d->kind == qm_wgsl::DeclKind::Struct && d->name == name) return d->type;
  return nullptr;
}

// The differences between one WGSL struct and the C++ record, one line each.
void compare(const qm_wgsl::Type& wgsl, const RecordLayout& record, std::vector<std::string>& out) {
  const std::string_view name = record.wgsl_name;
  if (wgsl.struct_size != record.size)
    out.push_back(
        fmt::format("{}: size {} in WGSL, {} in C++", name, wgsl.struct_size, record.size));
  const std::size_t common = std::min(wgsl.members.size(), record.members.size());
  for (std::size_t i = 0; i < common; ++i) {
    const qm_wgsl::StructMemberInfo& w = wgsl.members[i];
    const MemberLayout& c = record.members[i];
    if (w.name != c.name) {
      out.push_back(
          fmt::format("{}: member {} is `{}` in WGSL, `{}` in C++", name, i, w.name, c.name));
      continue;
    }
    if (w.offset != c.offset)
      out.push_back(
          fmt::format("{}.{}: offset {} in WGSL, {} in C++", name, c.name, w.offset, c.offset));
    if (w.size != c.size)
      out.push_back(fmt::format("{}.{}: size {} in WGSL, {} in C++", name, c.name, w.size, c.size));
  }
  for (std::size_t i = common; i < wgsl.members.size(); ++i)
    out.push_back(fmt::format("{}: `{}` is in WGSL only", name, wgsl.members[i].name));
  for (std::size_t i = common; i < record.members.size(); ++i)
    out.push_back(fmt::format("{}: `{}` is in C++ only", name, record.members[i].name));
}

}  // namespace

::testing::AssertionResult layouts_match(std::string_view wgsl,
                                         std::span<const RecordLayout> records) {
  const auto checked = qm_wgsl::check(wgsl);
  if (!checked)
    return ::testing::AssertionFailure() << "the WGSL text does not check:\n"
                                         << checked.error().text;
  std::vector<std::string> differences;
  for (const RecordLayout& record : records) {
    const qm_wgsl::Type* type = find_struct(*checked->module, record.wgsl_name);
    if (type == nullptr) {
      differences.push_back(fmt::format("no struct {} in the WGSL text", record.wgsl_name));
      continue;
    }
    compare(*type, record, differences);
  }
  if (differences.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << fmt::format("{}", fmt::join(differences, "\n"));
}

std::string builtin_text(std::initializer_list<std::string_view> files, std::string_view extra) {
  std::string text;
  for (std::string_view file : files) {
    const auto source = shaders::file_source(std::nullopt, file);
    if (!source) {
      ADD_FAILURE() << source.error().fmt();
      continue;
    }
    text += source->view();
    text += '\n';
  }
  text += extra;
  return text;
}

}  // namespace qm_render::testing
