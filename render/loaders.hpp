#pragma once
// What construction makes of the scene choice, and the table of loaders that make it. Each
// scene kind other than Triangle and Blank has one entry; the work that builds a kind's loader
// fills its entry in render/loaders.cpp. A kind whose entry is empty cannot be shown by this
// build.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "engine/renderer.hpp"
#include "platform/gpu/gpu.hpp"
#include "render/capture/sequence.hpp"
#include "render/hdr.hpp"
#include "render/seams/litter.hpp"
#include "render/seams/live_source.hpp"
#include "render/seams/loaded.hpp"
#include "render/seams/portrait.hpp"
#include "render/seams/sound.hpp"
#include "render/seams/stress.hpp"
#include "render/settings.hpp"
#include "render/views.hpp"

namespace qm_render {

namespace content {
struct Blank {};
struct Triangle {
  qm_gpu::RenderPipeline pipeline;
};
struct Stress {
  std::unique_ptr<StressScene> scene;
};
}  // namespace content

// The renderer's scene. Only loaded content has stores, streaming, lights and characters.
using SceneContent =
    std::variant<content::Blank, content::Triangle, content::Stress, LoadedContent>;

// What a loader receives. Everything is borrowed for the call.
struct LoadContext {
  qm_gpu::Device& device;
  qm_gpu::Queue& queue;
  const RenderConfig& config;                                // its `cooked_dir`, `load_reach`, ...
  const SceneSettings& settings;                             // handed to every scene constructor
  const std::optional<capture::CameraPose>& initial_camera;  // the script's camera at 0
  const qm_engine::RenderContext& start;                     // the job pool, streaming
  // The adapter's backend ("vulkan"), for the scene's choice of how draws are submitted.
  std::string_view backend{};
};

template <class Choice, class Made, class Error>
using SceneLoader = std::function<std::expected<Made, Error>(LoadContext& context, const Choice&)>;

struct LoaderTable {
  // The stress scene by its path: Direct draws its own boxes, Indirect fills a GPU scene.
  SceneLoader<choice::Stress, std::unique_ptr<StressScene>, shaders::ShaderError> stress;
  SceneLoader<choice::Stress, LoadedContent, shaders::ShaderError> stress_indirect;
  SceneLoader<choice::Cooked, LoadedContent, CookedError> cooked;
  SceneLoader<choice::Region, LoadedContent, CookedError> region;
  SceneLoader<choice::Crowd, LoadedContent, CookedError> crowd;
  SceneLoader<choice::Lineup, LoadedContent, CookedError> lineup;
  SceneLoader<choice::Space, LoadedContent, CookedError> space;
  // A space's characters, loaded when the host hands a live-entity source.
  std::function<std::expected<std::unique_ptr<Characters>, CookedError>(LoadContext& context)>
      characters;
  // A space's vehicles, made beside its characters when the host hands a live-entity source;
  // never fails (the placed set logs its own trouble).
  std::function<std::unique_ptr<Vehicles>(LoadContext& context)> vehicles;
  // The litter the live-entity source reports, loaded with it.
  std::function<std::expected<std::unique_ptr<Litter>, CookedError>(LoadContext& context)> litter;
  // The dialogue portrait over the host's portrait source.
  std::function<std::expected<std::unique_ptr<Portrait>, shaders::ShaderError>(
      LoadContext& context, std::shared_ptr<PortraitSource> source)>
      portrait;
};

// The loaders this build has (render/loaders.cpp).
LoaderTable builtin_loaders();

// What the renderer takes beyond the engine's setup.
struct RendererExtras {
  LoaderTable loaders = builtin_loaders();
  // The host's hook object: the live entities, their camera and input.
  std::unique_ptr<LiveSource> source{};
  // Who the dialogue portrait shows.
  std::shared_ptr<PortraitSource> portrait{};
  // Where the scene's sound goes.
  std::unique_ptr<SoundSink> sound{};
};

}  // namespace qm_render
