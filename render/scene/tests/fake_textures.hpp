#pragma once
// A texture table standing in for the real one in CPU tests: names to indices, nothing loaded.

#include <map>
#include <string>

#include "render/scene/texture_book.hpp"

namespace qm_render::testing {

class FakeTextures final : public scene::TextureResolver {
 public:
  std::map<std::string, std::uint32_t, std::less<>> names;

  std::optional<std::uint32_t> find(std::string_view name) const override {
    const auto found = names.find(name);
    if (found == names.end()) return std::nullopt;
    return found->second;
  }
  std::expected<std::uint32_t, std::string> insert(std::string_view name,
                                                   const qm_assets::TextureAsset&) override {
    const auto index = static_cast<std::uint32_t>(names.size());
    names.emplace(std::string(name), index);
    return index;
  }
};

}  // namespace qm_render::testing
