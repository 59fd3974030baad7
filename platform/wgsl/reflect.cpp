#include "platform/wgsl/reflect.hpp"

#include <algorithm>

#include "platform/wgsl/validate.hpp"

namespace qm_wgsl {

namespace {

BindingInfo binding_of(const Decl* v) {
  BindingInfo b;
  b.group = *v->group;
  b.binding = *v->binding;
  b.name = std::string(v->name);
  b.type = type_name(v->type);
  const Type* t = v->type;
  if (t->kind == TypeKind::BindingArray) {
    b.array_count = t->count;
    b.unsized_array = t->count == 0;
    t = t->elem;
  }
  if (v->space == AddressSpace::Uniform || v->space == AddressSpace::Storage) {
    b.kind = v->space == AddressSpace::Uniform ? BindingKind::UniformBuffer
             : v->access == Access::Read       ? BindingKind::ReadOnlyStorageBuffer
                                               : BindingKind::StorageBuffer;
    b.min_binding_size = size_of(t);
  } else if (t->kind == TypeKind::Sampler) {
    b.kind = t->comparison ? BindingKind::ComparisonSampler : BindingKind::Sampler;
  } else if (t->kind == TypeKind::Texture && is_storage(t->texture)) {
    b.kind = BindingKind::StorageTexture;
    b.texture = t->texture;
    b.texel_format = t->texel_format;
    b.storage_access = t->access;
  } else if (t->kind == TypeKind::Texture) {
    b.kind = BindingKind::Texture;
    b.texture = t->texture;
    b.multisampled =
        t->texture == TextureKind::Multisampled2d || t->texture == TextureKind::DepthMultisampled2d;
    if (!t->elem)
      b.sample_type = SampleType::Depth;
    else if (t->elem->kind == TypeKind::F32)
      b.sample_type = SampleType::Float;
    else if (t->elem->kind == TypeKind::I32)
      b.sample_type = SampleType::Sint;
    else
      b.sample_type = SampleType::Uint;
  }
  return b;
}

void io_values(const Type* t, const std::vector<Attribute>& attrs, std::string_view name,
               std::vector<IoValue>& user, std::vector<std::string>& builtins) {
  auto add = [&](const Type* vt, std::optional<uint32_t> location, const std::string& builtin,
                 const std::string& interp, std::string_view vname) {
    if (!builtin.empty()) {
      builtins.push_back(builtin);
      return;
    }
    if (!location) return;
    IoValue v;
    v.location = *location;
    v.name = std::string(vname);
    v.type = type_name(vt);
    v.scalar = vt->scalar()->kind;
    v.components = vt->kind == TypeKind::Vector ? vt->width : 1;
    v.interpolation = interp;
    user.push_back(std::move(v));
  };
  if (t->kind == TypeKind::Struct) {
    for (const StructMemberInfo& m : t->members)
      add(m.type, m.location, m.builtin, m.interpolate, m.name);
    return;
  }
  std::optional<uint32_t> location;
  std::string builtin, interp;
  for (const Attribute& a : attrs) {
    if (a.name == "location" && !a.args.empty() && a.args[0]->value)
      location = static_cast<uint32_t>(a.args[0]->value->c[0].i);
    if (a.name == "builtin" && !a.args.empty()) builtin = std::string(a.args[0]->name);
    if (a.name == "interpolate" && !a.args.empty()) interp = std::string(a.args[0]->name);
  }
  add(t, location, builtin, interp, name);
}

}  // namespace

Reflection reflect(const Module& m) { return reflect(m, entry_point_uses(m)); }

Reflection reflect(const Module& m, const EntryPointUses& uses) {
  Reflection r;
  for (const Decl* d : m.decls) {
    if (d->kind != DeclKind::Function || d->stage == ShaderStage::None) continue;
    EntryPointInfo ep;
    ep.name = std::string(d->name);
    ep.stage = d->stage;
    if (d->stage == ShaderStage::Compute) ep.workgroup_size = d->workgroup_size;
    for (const Decl* v : uses.at(d).variables)
      if (v->group && v->binding) ep.bindings.push_back(binding_of(v));
    std::sort(ep.bindings.begin(), ep.bindings.end(),
              [](const BindingInfo& a, const BindingInfo& b) {
                return std::tie(a.group, a.binding) < std::tie(b.group, b.binding);
              });
    for (const Param& p : d->params)
      io_values(p.type, p.attrs, p.name, ep.inputs, ep.builtin_inputs);
    if (d->return_type && d->return_type->kind != TypeKind::Void)
      io_values(d->return_type, d->return_attrs, "", ep.outputs, ep.builtin_outputs);
    auto by_location = [](const IoValue& a, const IoValue& b) { return a.location < b.location; };
    std::sort(ep.inputs.begin(), ep.inputs.end(), by_location);
    std::sort(ep.outputs.begin(), ep.outputs.end(), by_location);
    r.entry_points.push_back(std::move(ep));
  }
  return r;
}

}  // namespace qm_wgsl
