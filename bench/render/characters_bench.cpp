// Character dressing costs, with their goals:
// - merge_outfit: merge::outfit of the dressable set at grid 64 wearing four garments, with a
//   hair, a moustache, a beard and stubble: 12 parts shown, about 50,000 vertices. At most
//   6 ms (Release).
// - look_read: look::read of a look with five garments against the dressable catalogue. At
//   most 5 us.
// - AnimateSample: animate::sample of 256 characters of the dressable set, all sampled, on a
//   two-thread pool (the caller takes part), beside the same sampling inline: the same slot
//   jobs posed one after another on this thread, timed once as a pool take is. Ratio at most
//   0.7.
// - PaletteBuild: palette::build for 1,000 live slots of which 100 were sampled, beside a
//   memcpy of the 900 carried slots' rows. Ratio at most 1.5.
// - LandLook: landing a merged look of about 20,000 vertices (the dressable set at grid 40 in
//   the twelve-part outfit) into the scene's stores, its uploads queued, beside queue writes of
//   the same vertex and index bytes into buffers already large enough. Ratio at most 2.
// - CharacterUpdate: CharacterSystem::update_tables on a steady frame with 500 bound characters
//   of three looks (no landings, no re-levels, sampling on a two-thread pool), beside
//   animate::sample of the same 500 entries alone. Ratio at most 1.5.
// Each ratio case alternates subject and baseline in one loop, so that a change in the
// machine's load falls on both sides of the ratio.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/render/bench_device.hpp"
#include "bench/render/cpu_bench.hpp"
#include "engine/threads.hpp"
#include "platform/os/thread.hpp"
#include "render/characters/animate.hpp"
#include "render/characters/palette.hpp"
#include "render/characters/system.hpp"

#include "assets/catalogue.hpp"
#include "assets/character.hpp"
#include "render/characters/look.hpp"
#include "render/characters/merge.hpp"
#include "tools/cooked/characters.hpp"

namespace {

using namespace qm_render::characters;

struct Dressable {
  qm_assets::CookedContainer container;
  qm_assets::CharacterAsset set;
};

const Dressable& large_set() {
  static const Dressable loaded = [] {
    auto container =
        qm_cooked::parse(qm_cooked::character_file(qm_cooked::dressable_character(64)));
    auto set = qm_assets::CharacterAsset::parse(container);
    if (!set) throw std::runtime_error(set.error().to_string());
    return Dressable{std::move(container), *set};
  }();
  return loaded;
}

Outfit twelve_parts() {
  return Outfit{.body = "feminine",
                .skin = {240, 208, 192},
                .hair_colour = {16, 16, 16},
                .hair = "hair.long",
                .hair_fade = "mid",
                .stubble = "light",
                .moustache = "moustache.thin",
                .beard = "beard.full",
                .garments = {{"cap", {{"leather", {16, 16, 16}}}},
                             {"shirt", {{"cloth", {160, 177, 194}}, {"trim", {16, 32, 48}}}},
                             {"trousers", {{"cloth", {160, 177, 194}}, {"leather", {48, 32, 16}}}},
                             {"veil", {{"lace", {255, 255, 255}}}}},
                .level = 0,
                .portrait = false};
}

void merge_outfit(benchmark::State& state) {
  const Dressable& d = large_set();
  const Outfit outfit = twelve_parts();
  std::size_t vertices = 0;
  for (auto _ : state) {
    auto mesh = merge::outfit(d.set, outfit);
    if (!mesh) throw std::runtime_error(mesh.error());
    vertices = mesh->vertices.size();
    benchmark::DoNotOptimize(mesh->indices.data());
  }
  state.counters["vertices"] = static_cast<double>(vertices);
}
BENCHMARK(merge_outfit)->Unit(benchmark::kMillisecond);

void look_read(benchmark::State& state) {
  auto container = qm_cooked::parse(qm_cooked::catalogue_file(qm_cooked::dressable_catalogue()));
  const auto catalogue = qm_assets::CatalogueAsset::parse(container);
  if (!catalogue) throw std::runtime_error(catalogue.error().to_string());
  const look::Wardrobe wardrobe = look::id_maps(*catalogue);
  const qm_assets::NpcLook npc{"masculine", "dark",          "hair.short",     "fade.low",
                               "auburn",    "stubble.light", "moustache.thin", "beard.full"};
  const std::vector<qm_assets::CataloguePair> equipment{{"body", "shirt.red"},
                                                        {"legs", "trousers.red"},
                                                        {"head", "cap"},
                                                        {"face", "veil"},
                                                        {"over", "shirt.blue"}};
  for (auto _ : state) {
    auto outfit = look::read(wardrobe, npc, equipment);
    if (!outfit) throw std::runtime_error(outfit.error());
    benchmark::DoNotOptimize(outfit->garments.data());
  }
}
BENCHMARK(look_read)->Unit(benchmark::kMicrosecond);

using Clock = std::chrono::steady_clock;

using qm_render::bench::seconds;

// The dressable set at grid 2 with its motion, at a stable address for the motion's pointer.
struct Rig {
  qm_assets::CookedContainer container;
  qm_assets::CharacterAsset set;
  anim::MotionSet motion;
};

const Rig& rig() {
  static const std::unique_ptr<Rig> loaded = [] {
    auto container = qm_cooked::parse(qm_cooked::character_file(qm_cooked::dressable_character(2)));
    auto set = qm_assets::CharacterAsset::parse(container);
    if (!set) throw std::runtime_error(set.error().to_string());
    auto r = std::make_unique<Rig>(Rig{std::move(container), *set, {}});
    const std::string_view attach[] = {"hand_R", "head"};
    auto motion = anim::MotionSet::create(r->set, attach);
    if (!motion) throw std::runtime_error(motion.error());
    r->motion = *motion;
    return r;
  }();
  return *loaded;
}

void AnimateSample(benchmark::State& state) {
  constexpr std::uint32_t kCharacters = 256;
  constexpr float kStep = 1.0f / 60.0f;
  const Rig& r = rig();
  // The pool the engine builds on the cores this process may run on (one helper on two).
  auto pool = qm_engine::JobPool::build(qm_engine::job_pool_size(qm_os::available_parallelism()));
  if (!pool) throw std::runtime_error(pool.error());
  const auto stride = static_cast<std::uint32_t>(r.set.joint_count() + 2);
  Palette palette(stride);
  for (std::uint32_t i = 0; i < kCharacters; ++i) palette::bind_poses(palette, {});
  std::vector<Animation> animations(kCharacters);
  std::vector<AnimEntry> entries;
  for (std::uint32_t i = 0; i < kCharacters; ++i) {
    animations[i].input = {.speed = 1.0f, .heading = 0, .motion = anim::Motion::Walk};
    entries.push_back({&animations[i], &r.motion, i, 5.0f});  // near: sampled every frame
  }
  std::vector<PaletteRow>& rows = palette.ring[0];
  std::uint64_t frame = 0;
  Clock::duration pooled{}, inline_time{};
  std::vector<AnimJob> jobs(palette.capacity());
  std::atomic<std::uint64_t> busy{0};
  for (auto _ : state) {
    const auto start = Clock::now();
    const AnimStats stats = animate::sample(**pool, rows, palette.written, stride, entries,
                                            {30.0f, 60.0f}, ++frame, kStep);
    benchmark::DoNotOptimize(stats.sampled);
    const auto middle = Clock::now();
    // The same jobs, run one after another on this thread.
    for (AnimEntry& entry : entries) {
      entry.animation->elapsed += kStep;
      jobs[entry.slot] = AnimJob{.motion = entry.motion,
                                 .locomotion = &entry.animation->locomotion,
                                 .time = entry.animation->elapsed,
                                 .input = entry.animation->input,
                                 .marker = 0};
      entry.animation->elapsed = 0;
    }
    palette::chunk(jobs, rows, palette.written, stride, busy);
    benchmark::DoNotOptimize(rows.data());
    pooled += middle - start;
    inline_time += Clock::now() - middle;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["pool_us"] = seconds(pooled) * 1e6 / n;
  state.counters["inline_us"] = seconds(inline_time) * 1e6 / n;
  state.counters["ratio"] = seconds(pooled) / seconds(inline_time);
}
BENCHMARK(AnimateSample)->Unit(benchmark::kMicrosecond);

void PaletteBuild(benchmark::State& state) {
  constexpr std::uint32_t kSlots = 1000;
  const auto stride = static_cast<std::uint32_t>(rig().set.joint_count() + 2);
  Palette palette(stride);
  for (std::uint32_t i = 0; i < kSlots; ++i) palette::bind_poses(palette, {});
  std::vector<PaletteRow> carried(std::size_t{kSlots - kSlots / 10} * stride);
  Clock::duration build{}, copy{};
  std::uint64_t round = 0;
  for (auto _ : state) {
    // Every tenth slot was sampled this frame; the build carries the other 900 forward.
    std::fill(palette.written.begin(), palette.written.end(), 0);
    for (std::uint32_t i = 0; i < kSlots; i += 10) palette.written[i] = 1;
    palette.built = false;
    // The side that runs second finds the previous ring buffer in the cache: the order
    // alternates.
    const auto run_build = [&] {
      const auto start = Clock::now();
      const auto rows = palette::build(palette);
      benchmark::DoNotOptimize(rows.data());
      build += Clock::now() - start;
    };
    const auto run_copy = [&] {
      const auto start = Clock::now();
      std::memcpy(carried.data(), palette.ring[palette.previous_index()].data(),
                  carried.size() * sizeof(PaletteRow));
      benchmark::DoNotOptimize(carried.data());
      copy += Clock::now() - start;
    };
    if (++round % 2 == 0) {
      run_build();
      run_copy();
    } else {
      run_copy();
      run_build();
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["build_us"] = seconds(build) * 1e6 / n;
  state.counters["memcpy_us"] = seconds(copy) * 1e6 / n;
  state.counters["ratio"] = seconds(build) / seconds(copy);
}
BENCHMARK(PaletteBuild)->Unit(benchmark::kMicrosecond);

void LandLook(benchmark::State& state) {
  qm_gpu::Device& device = qm_render::bench::device();
  qm_gpu::Queue queue = device.queue();
  constexpr std::uint32_t kGrid = 40;
  auto body = qm_cooked::parse(qm_cooked::character_file(qm_cooked::dressable_character(kGrid)));
  auto set = qm_assets::CharacterAsset::parse(body);
  if (!set) throw std::runtime_error(set.error().to_string());
  const Outfit outfit = twelve_parts();
  const auto mesh = merge::outfit(*set, outfit);
  if (!mesh) throw std::runtime_error(mesh.error());
  auto catalogue_container =
      qm_cooked::parse(qm_cooked::catalogue_file(qm_cooked::dressable_catalogue()));
  const auto catalogue = qm_assets::CatalogueAsset::parse(catalogue_container);
  if (!catalogue) throw std::runtime_error(catalogue.error().to_string());
  auto pool = qm_engine::JobPool::build(1);
  if (!pool) throw std::runtime_error(pool.error());
  auto system = CharacterSystem::create(device, queue, std::move(body), *catalogue, {},
                                        std::shared_ptr<qm_engine::JobPool>(std::move(*pool)));
  if (!system) throw std::runtime_error(system.error().to_string());
  // The jobs spawned only make the key pending; their results are never landed.
  (*system)->set_merge_function(
      [](const qm_assets::CharacterAsset&,
         const MergeKey&) -> std::expected<merge::MergedMesh, std::string> {
        return std::unexpected("unused");
      });

  qm_render::scene::Stores stores(device, queue);
  qm_render::scene::Geometry geometry(true);
  qm_render::scene::Materials materials;
  qm_render::scene::StoreTable<qm_render::GpuPalette> palettes{
      qm_render::scene::StoreKind::TintPalettes};
  qm_render::scene::Instances instances;
  SceneTables scene{stores, geometry, materials, palettes, instances};
  const MergeKey key{MergeKey::Dressed{outfit}};
  // The key is made pending and the result copied outside the timed part: the landing moves
  // the result it is handed.
  const auto land = [&](merge::MergedMesh result) {
    if (!(*system)->merge(scene, key, std::move(result))) {
      throw std::runtime_error("the look didn't land");
    }
    stores.flush();
  };
  // The baseline's buffers, as large as the landing's.
  const std::span<const std::byte> vertex_bytes = std::as_bytes(std::span(mesh->vertices));
  const std::span<const std::byte> index_bytes = std::as_bytes(std::span(mesh->indices));
  const auto usage = qm_gpu::BufferUsage::Storage | qm_gpu::BufferUsage::CopyDst;
  const qm_gpu::Buffer vertex_buffer =
      device.create_buffer({.label = "bench sources", .size = vertex_bytes.size(), .usage = usage});
  const qm_gpu::Buffer index_buffer =
      device.create_buffer({.label = "bench indices", .size = index_bytes.size(), .usage = usage});
  const auto finish = [&] {
    queue.submit(device.create_command_encoder({.label = "bench finish"}).finish());
    device.poll(qm_gpu::PollType::Wait);
  };
  // One untimed round grows every store.
  (*system)->spawn_merge(key);
  land(*mesh);
  (*system)->release_look(scene, key);
  finish();
  Clock::duration landing{}, writes{};
  for (auto _ : state) {
    state.PauseTiming();
    (*system)->spawn_merge(key);
    merge::MergedMesh result = *mesh;
    state.ResumeTiming();
    const auto start = Clock::now();
    land(std::move(result));
    const auto middle = Clock::now();
    queue.write_buffer(vertex_buffer, 0, vertex_bytes);
    queue.write_buffer(index_buffer, 0, index_bytes);
    landing += middle - start;
    writes += Clock::now() - middle;
    state.PauseTiming();
    (*system)->release_look(scene, key);
    finish();
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["vertices"] = static_cast<double>(mesh->vertices.size());
  state.counters["land_us"] = seconds(landing) * 1e6 / n;
  state.counters["writes_us"] = seconds(writes) * 1e6 / n;
  state.counters["ratio"] = seconds(landing) / seconds(writes);
}
BENCHMARK(LandLook)->Unit(benchmark::kMicrosecond);

void CharacterUpdate(benchmark::State& state) {
  constexpr std::uint32_t kCharacters = 500;
  constexpr float kStep = 1.0f / 60.0f;
  constexpr float kHeight = 1080.0f;
  constexpr float kFov = 0.6981317f;
  qm_gpu::Device& device = qm_render::bench::device();
  qm_gpu::Queue queue = device.queue();
  auto body = qm_cooked::parse(qm_cooked::character_file(qm_cooked::dressable_character(2)));
  auto catalogue_container =
      qm_cooked::parse(qm_cooked::catalogue_file(qm_cooked::dressable_catalogue()));
  const auto catalogue = qm_assets::CatalogueAsset::parse(catalogue_container);
  if (!catalogue) throw std::runtime_error(catalogue.error().to_string());
  auto built = qm_engine::JobPool::build(2);
  if (!built) throw std::runtime_error(built.error());
  std::shared_ptr<qm_engine::JobPool> pool(std::move(*built));
  auto created = CharacterSystem::create(device, queue, std::move(body), *catalogue, {}, pool);
  if (!created) throw std::runtime_error(created.error().to_string());
  CharacterSystem& system = **created;

  qm_render::scene::Stores stores(device, queue);
  qm_render::scene::Geometry geometry(true);
  qm_render::scene::Materials materials;
  qm_render::scene::StoreTable<qm_render::GpuPalette> palettes{
      qm_render::scene::StoreKind::TintPalettes};
  qm_render::scene::Instances instances;
  SceneTables scene{stores, geometry, materials, palettes, instances};

  // Three looks, every character within the near ring (sampled every frame) and at level 0.
  Outfit second = twelve_parts();
  second.body = "masculine";
  Outfit third = twelve_parts();
  third.garments.clear();
  const std::array<Outfit, 3> outfits{twelve_parts(), second, third};
  for (std::uint32_t i = 0; i < kCharacters; ++i) {
    const float x = static_cast<float>(i % 25) - 12.0f;
    const float z = static_cast<float>(i / 25) - 10.0f;
    const std::uint32_t slot =
        system.insert(MergeKey{MergeKey::Dressed{outfits[i % 3]}},
                      {{{1, 0, 0, x}, {0, 1, 0, 0}, {0, 0, 1, z}}}, i % 7 == 0, true, 0, false);
    system.start_motion(slot, {.speed = 1.0f, .heading = 0.1f * i, .motion = anim::Motion::Walk},
                        0.01f * i);
  }
  // Frames until every look has landed and every character is bound.
  for (int frame = 0; frame < 1000 && system.character_report().drawn < kCharacters; ++frame) {
    system.update_tables(scene, kStep, {0, 1.7f, 0}, kHeight, kFov);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (system.character_report().drawn != kCharacters) throw std::runtime_error("not all bound");

  // The baseline: the same entries sampled into a palette of its own.
  std::vector<Animation> animations;
  animations.reserve(kCharacters);
  for (const Character& c : system.characters()) animations.push_back(*c.animation);
  Palette palette(system.palette().stride);
  std::vector<AnimEntry> entries;
  const anim::MotionSet* motion = &*system.model_sets()[0]->motion;
  for (std::uint32_t i = 0; i < kCharacters; ++i) {
    const auto slot = palette::bind_poses(palette, system.model_sets()[0]->bind_palette);
    const Transform& t = system.characters()[i].transform;
    entries.push_back({&animations[i], motion, slot.first,
                       std::sqrt(t[0][3] * t[0][3] + 1.7f * 1.7f + t[2][3] * t[2][3])});
  }

  Clock::duration update{}, sample{};
  std::uint64_t frame = 0;
  for (auto _ : state) {
    ++frame;
    const auto run_update = [&] {
      const auto start = Clock::now();
      system.update_tables(scene, kStep, {0, 1.7f, 0}, kHeight, kFov);
      update += Clock::now() - start;
    };
    const auto run_sample = [&] {
      const auto start = Clock::now();
      const AnimStats stats =
          animate::sample(*pool, palette.ring[frame % 2], palette.written, palette.stride, entries,
                          {30.0f, 60.0f}, frame, kStep);
      benchmark::DoNotOptimize(stats.sampled);
      sample += Clock::now() - start;
    };
    qm_render::bench::take_turns(frame, run_update, run_sample);
  }
  if (system.counters().merges_landed != 0 || system.counters().swapped != 0) {
    throw std::runtime_error("the frame was not steady");
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["sampled"] = static_cast<double>(system.anim_stats().sampled);
  state.counters["update_us"] = seconds(update) * 1e6 / n;
  state.counters["sample_us"] = seconds(sample) * 1e6 / n;
  state.counters["ratio"] = seconds(update) / seconds(sample);
}
BENCHMARK(CharacterUpdate)->Unit(benchmark::kMicrosecond);

}  // namespace
