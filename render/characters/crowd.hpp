#pragma once
// The crowd and line-up capture scenes: one cooked region with characters standing on it, all
// dressed before the first frame. The crowd draws distinct random looks onto a jittered grid;
// the line-up stands one character per script cell, frozen in its pose. Both share the set-up
// here: the region scene, its ground and the character assets (`open_scene`), and the
// character system of such a scene (`CharacterSystem::for_scene`). The line-up itself is
// `CharacterSystem::lineup`; it and the blocking wait for merges live in crowd.cpp.
//
// Render thread only, inside the renderer's construction; the merges run on the job pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "assets/catalogue.hpp"
#include "assets/container.hpp"
#include "engine/threads.hpp"
#include "platform/gpu/gpu.hpp"
#include "render/capture/sequence.hpp"
#include "render/characters/crowd_cpu.hpp"
#include "render/characters/system.hpp"
#include "render/scene/cooked_scene.hpp"
#include "render/scene/gpu_scene.hpp"
#include "render/settings.hpp"

namespace qm_render::characters::crowd {

// What a crowd or line-up scene starts from.
struct SceneBase {
  scene::PreviewScene region{};  // the region scene and its default view
  GroundGrid ground{};
  std::shared_ptr<const qm_assets::CookedContainer> body{};  // "character:body-v2"
  qm_assets::CatalogueAsset catalogue{};                     // "catalogue:world"
};

// A built crowd or line-up: the region scene with its default view, and the characters.
struct CharacterScene {
  scene::PreviewScene region{};
  std::unique_ptr<CharacterSystem> characters{};
};

// The region scene `asset` (its error passed on unchanged), the region's ground, the body set
// and the parsed catalogue. Fails with `Asset` (a chunk or catalogue that does not parse, an
// unreadable file) or `NotCooked`.
std::expected<SceneBase, CookedError> open_scene(qm_gpu::Device& device, qm_gpu::Queue& queue,
                                                 const std::filesystem::path& cooked,
                                                 std::string_view asset,
                                                 const SceneSettings& settings,
                                                 std::string_view backend);

// The crowd of `characters` looks (and their twins) on the region `asset`, placed, started in
// their motions and dressed; logs "crowd" with the counts. `camera` is the script's camera at
// time 0, when there is a script.
std::expected<CharacterScene, CookedError> build(qm_gpu::Device& device, qm_gpu::Queue& queue,
                                                 const std::filesystem::path& cooked,
                                                 std::string_view asset, std::uint32_t characters,
                                                 const SceneSettings& settings,
                                                 std::string_view backend,
                                                 const std::optional<capture::CameraPose>& camera,
                                                 std::shared_ptr<qm_engine::JobPool> pool);

}  // namespace qm_render::characters::crowd
