#pragma once
// The renderer's scene for a capture script's scene: the same kind with its payload, a space
// found by its name, the script's lineup cells in the renderer's form.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "render/capture/script.hpp"
#include "render/settings.hpp"
#include "render/space.hpp"

namespace qm_render::capture {

// Finds a space's record by its name; none when no space has that name.
using SpaceLookup = std::function<std::optional<Space>(std::string_view name)>;

// The scene to build for `scene`, or why there is none: "no space named {}" for a space the
// lookup does not know, and a text of its own for a levels script, which the renderer has no
// scene for.
std::expected<SceneChoice, std::string> scene_choice(const ScriptScene& scene,
                                                     const SpaceLookup& lookup);

}  // namespace qm_render::capture
