// The character system on llvmpipe: loading the model sets from cooked folders, the look cache
// and its landings into real stores, and the report.

#include "render/characters/system.hpp"

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "render/capture/png.hpp"
#include "render/characters/vehicles.hpp"
#include "render/math.hpp"
#include "render/scene/gpu_scene.hpp"
#include "render/scene/stores.hpp"
#include "render/scene/tests/scene_fixture.hpp"
#include "render/tests/render_gpu.hpp"
#include "render/tests/renderer_harness.hpp"
#include "render/tests/support/doubles.hpp"
#include "tools/cooked/characters.hpp"
#include "tools/cooked/fixtures.hpp"
#include "tools/cooked/grid.hpp"

namespace qm_render::characters {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogLines;
namespace fs = std::filesystem;

// The scene's tables a landing writes, over real stores.
struct Tables {
  scene::Stores stores;
  scene::Geometry geometry{true};
  scene::Materials materials{};
  scene::StoreTable<GpuPalette> palettes{scene::StoreKind::TintPalettes};
  scene::Instances instances{};
  SceneTables view() { return SceneTables{stores, geometry, materials, palettes, instances}; }
};

class CharacterSystemTest : public testing::RenderGpuTest {
 protected:
  void SetUp() override {
    testing::RenderGpuTest::SetUp();
    // The folder name joins the process id and the test's name, so separate tests and processes
    // never share a folder. Anything left there from an earlier run is removed before use.
    dir_ = fs::temp_directory_path() /
           fmt::format("qm-characters-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // One thread also means wait_for_jobs can wait on a single marker job, and tests can block the
    // pool to hold merges back.
    auto pool = qm_engine::JobPool::build(1);  // one thread: jobs end in the order spawned
    ASSERT_TRUE(pool);
    pool_ = std::move(*pool);
  }
  void TearDown() override {
    // The pool is dropped before the folder goes and before the base TearDown releases the device,
    // so no merge job is still reading either.
    pool_.reset();
    fs::remove_all(dir_);
    testing::RenderGpuTest::TearDown();
  }

  std::expected<std::unique_ptr<CharacterSystem>, CookedError> load(
      const qm_cooked::CharacterFolderContents& contents, SceneSettings settings = {}) {
    // Clearing first keeps files from an earlier load in the same test out of this load's folder.
    fs::remove_all(dir_);
    qm_cooked::write_cooked_folder(dir_, qm_cooked::character_folder(contents));
    return CharacterSystem::load(device_, queue_, dir_, settings, pool_);
  }

  // Loads the default folder contents. On failure it records the error through EXPECT and returns
  // nullptr, so every caller follows with ASSERT_TRUE.
  std::unique_ptr<CharacterSystem> loaded(SceneSettings settings = {}) {
    auto system = load(qm_cooked::character_folder_contents(), settings);
    EXPECT_TRUE(system) << system.error().to_string();
    return system ? std::move(*system) : nullptr;
  }

  std::unique_ptr<Tables> tables(scene::StoreLimits limits = {}) {
    // A zero max_buffer_size means the caller gave no limits, and the device's own limits are
    // used. A test that passes small limits keeps them.
    if (limits.max_buffer_size == 0) limits = scene::store_limits(device_.limits());
    // Only the stores get a value; geometry, materials, palettes and instances take their member
    // defaults.
    return std::unique_ptr<Tables>(new Tables{.stores = scene::Stores(device_, queue_, limits)});
  }

  // Returns once every job spawned so far has ended (the pool has one thread).
  void wait_for_jobs() {
    // The pool has one thread and runs jobs in order, so this promise is set only after every job
    // spawned before it has finished.
    std::promise<void> done;
    pool_->spawn([&] { done.set_value(); });
    // The 30 second bound turns a stuck job into a failed assert instead of a hung run.
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }

  // Spawns the merge of `key`, waits for the job and lands what it made.
  void merge_and_land(CharacterSystem& system, SceneTables& scene, const MergeKey& key) {
    system.spawn_merge(key);
    wait_for_jobs();
    // Landing runs on the test's thread after the job has ended, writing the result into the
    // tables behind `scene`.
    system.land_merges(scene);
  }

  fs::path dir_;
  std::shared_ptr<qm_engine::JobPool> pool_;
};

// ---- Loading ----

TEST_F(CharacterSystemTest, LoadsTheBodySetAndTheCookedModelSets) {
  // `log` captures what is logged during the load; at("WARN") picks out the warning lines matched
  // below, in order.
  LogLines log;
  auto system = loaded();
  ASSERT_TRUE(system);
  // The set that is not cooked and the one without an idle clip are warned about and left
  // out; the others load in name order after the body set.
  EXPECT_THAT(
      log.at("WARN"),
      ElementsAre(HasSubstr("WARN qm_render::crowd: a model set isn't cooked "
                            "error=\"character:ghost isn't cooked; run qm-cooker cook --all\" "
                            "id=character:ghost"),
                  HasSubstr("WARN qm_render::characters: a model set didn't load "
                            "error=\"it lacks an idle or walk clip\" id=character:statue")));
  // Two sets remain: the body set at index 0 and the crew set at index 1. The ghost and statue
  // sets are absent.
  ASSERT_EQ(system->model_sets().size(), 2u);
  EXPECT_EQ(system->model_sets()[0]->id, "character:body-v2");
  EXPECT_EQ(system->model_sets()[0]->attach, (std::vector<std::string>{"hand_R", "head"}));
  // The body set has its hand joint, so its motion set is built, unlike the renamed-hand case
  // further down.
  EXPECT_TRUE(system->model_sets()[0]->motion);
  EXPECT_EQ(system->model_sets()[1]->id, "character:crew");
  EXPECT_TRUE(system->model_sets()[1]->attach.empty());
  // model_set maps an id to a Model key with the set's index in model_sets() and level 0. An
  // unknown or skipped id gives an error text instead.
  EXPECT_EQ(system->model_set("character:crew"), (MergeKey{MergeKey::Model{.set = 1, .level = 0}}));
  EXPECT_EQ(system->model_set("character:statue"),
            std::unexpected("no model set character:statue"));
  EXPECT_FALSE(system->forced_level());
  // With default settings the rings switch at 30 m and 60 m, and no level is forced.
  EXPECT_EQ(system->ring_distances(), (std::array<float, 2>{30.0f, 60.0f}));
  // The palette starts with room for 32 slots. The skinning tests below add slots past this to
  // make it grow to 64.
  EXPECT_EQ(system->palette().capacity(), 32u);
  EXPECT_TRUE(system->looks().empty());
}

TEST_F(CharacterSystemTest, LoadFailuresAreTheCookedErrors) {
  struct Case {
    const char* name;
    std::function<void(qm_cooked::CharacterFolderContents&)> change;
    std::string error;
  };
  // Each case edits the default contents and must make load fail. An empty error text marks a case
  // checked only by error kind and a word in its text.
  const std::vector<Case> cases = {
      {"no body set", [](auto& s) { s.body.reset(); },
       "character:body-v2 isn't cooked; run qm-cooker cook --all"},
      {"no catalogue", [](auto& s) { s.catalogue.reset(); },
       "catalogue:world isn't cooked; run qm-cooker cook --all"},
      {"a catalogue that does not parse",
       [](auto& s) { s.catalogue = qm_cooked::character_file(qm_cooked::sample_character()); }, ""},
  };
  for (const Case& c : cases) {
    qm_cooked::CharacterFolderContents contents = qm_cooked::character_folder_contents();
    c.change(contents);
    auto system = load(contents);
    ASSERT_FALSE(system) << c.name;
    // The catalogue-that-does-not-parse case lands here. A character file sits where the catalogue
    // belongs, so the asset exists and the failure is CookedError::Asset rather than NotCooked.
    if (c.error.empty()) {
      EXPECT_TRUE(std::holds_alternative<CookedError::Asset>(system.error().value)) << c.name;
      EXPECT_THAT(system.error().to_string(), HasSubstr("character")) << c.name;
    } else {
      EXPECT_TRUE(std::holds_alternative<CookedError::NotCooked>(system.error().value)) << c.name;
      EXPECT_EQ(system.error().to_string(), c.error) << c.name;
    }
  }
  // A body set that does not parse fails as the characters' own error.
  qm_cooked::CharacterFolderContents contents = qm_cooked::character_folder_contents();
  // The characters' own checks reject this joint, so the error kind is Characters rather than
  // Asset or NotCooked.
  contents.body->joints[1].parent = 7;  // past the joints
  auto system = load(contents);
  ASSERT_FALSE(system);
  EXPECT_TRUE(std::holds_alternative<CookedError::Characters>(system.error().value));
}

TEST_F(CharacterSystemTest, ABodySetWithoutItsHandLoadsInBindPose) {
  qm_cooked::CharacterFolderContents contents = qm_cooked::character_folder_contents();
  // After the rename the body set has no hand_R joint, and the motion cannot be built.
  qm_cooked::rename_joint(*contents.body, "hand_R", "hand_L");
  LogLines log;
  auto system = load(contents);
  ASSERT_TRUE(system) << system.error().to_string();
  EXPECT_THAT(log.with("lacks a clip or joint"),
              ElementsAre(HasSubstr("WARN qm_render::characters: the character set lacks a clip "
                                    "or joint; characters stay in bind pose missing=hand_R")));
  // The load still succeeds and only the motion is left out. Characters of this set are drawn in
  // their bind pose.
  EXPECT_FALSE((*system)->model_sets()[0]->motion);
}

TEST_F(CharacterSystemTest, WithoutModelSetsEveryModelSetIsMissing) {
  qm_cooked::CharacterFolderContents contents = qm_cooked::character_folder_contents();
  // An empty catalogue and no cooked sets: nothing is listed, so nothing is warned about and only
  // the body set loads.
  contents.catalogue = qm_cooked::catalogue_file(qm_cooked::character_catalogue({}));
  contents.sets.clear();
  LogLines log;
  auto system = load(contents);
  ASSERT_TRUE(system) << system.error().to_string();
  EXPECT_THAT(log.at("WARN"), IsEmpty());
  EXPECT_EQ((*system)->model_sets().size(), 1u);
  EXPECT_EQ((*system)->model_set("x"), std::unexpected("no model set x"));
}

TEST_F(CharacterSystemTest, SettingsGiveTheForcedLevelAndTheRings) {
  // character_level 5 with custom rings. The second load below gives level 1 and default rings.
  auto system = loaded({.character_level = 5, .ring_distances = {10.0f, 20.0f}});
  ASSERT_TRUE(system);
  EXPECT_EQ(system->forced_level(), 2u) << "a level above 2 acts as 2";
  EXPECT_EQ(system->ring_distances(), (std::array<float, 2>{10.0f, 20.0f}));
  // Reassigning drops the first system before the second one's forced level is checked.
  system = loaded({.character_level = 1});
  EXPECT_EQ(system->forced_level(), 1u);
}

// A model set with six joints: the stride is its bind palette's eight rows.
TEST_F(CharacterSystemTest, TheStrideIsTheLongestBindPalette) {
  qm_cooked::CharacterFolderContents contents = qm_cooked::character_folder_contents();
  // The crew set is the first cooked set. Adding two joints parented to joint 0 grows it, and its
  // clips are rebuilt to match.
  qm_cooked::CharacterSpec& crew = contents.sets[0].second;
  for (const char* name : {"tail", "tail_tip"}) {
    qm_assets::JointRecord joint;
    joint.name = crew.strings(name);
    joint.parent = 0;
    crew.joints.push_back(joint);
  }
  // The old clips and samples are cleared. Two-frame idle and walk clips are then added again from
  // marker_pose, the walk passing 1.0 where the idle passes 0.0.
  crew.clips.clear();
  crew.samples.clear();
  for (const char* clip : {"idle", "walk"}) {
    crew.add_clip(clip, 2, 1.0f, clip[0] == 'w' ? 1.0f : 0.0f, true,
                  [](auto f, auto j) { return qm_cooked::marker_pose(f, j, 0); });
  }
  auto system = load(contents);
  ASSERT_TRUE(system) << system.error().to_string();
  // Index 1 is the crew set, because the body set always loads first.
  ASSERT_EQ((*system)->model_sets().size(), 2u);
  EXPECT_EQ((*system)->model_sets()[1]->bind_palette.size(), 8u);
  EXPECT_EQ((*system)->palette().stride, 8u);
}

TEST_F(CharacterSystemTest, TheReportOfASystemWithNothingPlaced) {
  auto system = loaded();
  ASSERT_TRUE(system);
  // With nothing placed, every report, counter and HUD figure equals its default-constructed
  // value.
  EXPECT_EQ(system->character_report(), CharacterReport{});
  EXPECT_EQ(system->report(), CharactersReport{});
  EXPECT_EQ(system->counters(), CharacterCounters{});
  EXPECT_EQ(system->animation(), HudAnimation{});
}

// ---- The look cache ----

// The body set's model parts (the crew set has none to merge).
MergeKey model(std::uint64_t level) { return MergeKey{MergeKey::Model{.set = 0, .level = level}}; }

// Only the body type and the level vary between calls. Skin, hair colour, hair, fade and stubble
// are fixed, so two calls with equal arguments give equal keys, and the cache treats them as one
// look.
MergeKey dressed(std::string body, std::uint64_t level = 0) {
  return MergeKey{MergeKey::Dressed{Outfit{.body = std::move(body),
                                           .skin = {200, 150, 120},
                                           .hair_colour = {20, 20, 20},
                                           .hair = "hair.short",
                                           .hair_fade = "low",
                                           .stubble = "none",
                                           .level = level}}};
}

// Nothing is allocated: one free run over the whole capacity, or no capacity at all.
bool all_free(const scene::RangeAllocator& a) {
  // A zero-capacity allocator has never grown, which also counts as all free.
  return a.capacity() == 0 ? a.free_runs().empty()
                           : a.free_runs() == std::vector<scene::FreeRun>{{0, a.capacity()}};
}

// These three helpers read the cache entry's state. A key missing from looks() is neither landed,
// pending nor failed.
bool is_landed(const CharacterSystem& system, const MergeKey& key) {
  const auto it = system.looks().find(key);
  return it != system.looks().end() && std::holds_alternative<LandedLook>(it->second.state);
}
bool is_pending(const CharacterSystem& system, const MergeKey& key) {
  const auto it = system.looks().find(key);
  return it != system.looks().end() && std::holds_alternative<PendingLook>(it->second.state);
}
bool is_failed(const CharacterSystem& system, const MergeKey& key) {
  const auto it = system.looks().find(key);
  return it != system.looks().end() && std::holds_alternative<FailedLook>(it->second.state);
}

TEST_F(CharacterSystemTest, EqualLooksShareOneMerge) {
  auto system = loaded();
  ASSERT_TRUE(system);
  auto t = tables();
  SceneTables scene = t->view();
  // Two requests for one key. The second finds the entry, so one job runs and the entry counts two
  // users.
  system->spawn_merge(dressed("masculine"));
  system->spawn_merge(dressed("masculine"));
  EXPECT_EQ(system->merges_spawned(), 1u);
  EXPECT_EQ(system->cache_hits(), 1u);
  EXPECT_EQ(system->looks().at(dressed("masculine")).users, 2u);
  wait_for_jobs();
  system->land_merges(scene);
  EXPECT_TRUE(is_landed(*system, dressed("masculine")));
  EXPECT_EQ(system->counters().merges_landed, 1u);
  // Nothing is left waiting once the single result has landed.
  EXPECT_EQ(system->character_report().merges_pending, 0u);

  // One release keeps the look; the second frees everything its landing took.
  system->release_look(scene, dressed("masculine"));
  // With one user left the look stays landed, and its materials still hold space.
  ASSERT_TRUE(is_landed(*system, dressed("masculine")));
  EXPECT_GT(t->materials.allocator().capacity(), 0u);
  system->release_look(scene, dressed("masculine"));
  EXPECT_TRUE(system->looks().empty());
  for (const scene::RangeAllocator* a :
       {&std::as_const(*system).skinning().source_runs, &t->geometry.index_allocator(),
        &t->geometry.range_allocator(), &t->materials.allocator(), &t->palettes.allocator()}) {
    // Every allocator the landing drew from is back to one free run over its capacity.
    EXPECT_TRUE(all_free(*a));
  }
  system->release_look(scene, dressed("masculine"));  // gone: ignored
}

// The landed view: the run, the materials and palettes as merged, the sphere around the
// bounds and the bytes of the vertices and indices.
TEST_F(CharacterSystemTest, TheLandedViewOfALook) {
  auto system = loaded();
  ASSERT_TRUE(system);
  auto t = tables();
  SceneTables scene = t->view();
  // Level 1 of the feminine body.
  const MergeKey key = dressed("feminine", 1);
  // The same merge done directly on the test's thread gives the expected mesh to compare the
  // landed look against.
  const auto merged =
      merge::outfit(system->model_sets()[0]->asset, std::get<MergeKey::Dressed>(key.value).outfit);
  ASSERT_TRUE(merged);
  merge_and_land(*system, scene, key);
  ASSERT_TRUE(is_landed(*system, key));
  const LandedLook& look = std::get<LandedLook>(system->looks().at(key).state);
  // 24 bytes per source vertex plus 4 per index. For example, 1000 vertices and 3000 indices make
  // 24000 + 12000 = 36000 bytes.
  EXPECT_EQ(look.bytes, 24 * merged->vertices.size() + 4 * merged->indices.size());
  EXPECT_EQ(system->character_report().look_bytes, look.bytes);
  const auto& b = merged->bounds;
  const float dx = b.max[0] - b.min[0], dy = b.max[1] - b.min[1], dz = b.max[2] - b.min[2];
  // The sphere's centre is the bounds' midpoint and its radius is half the bounds' diagonal.
  // Bounds from (0,0,0) to (2,2,1) give centre (1,1,0.5) and radius 1.5.
  EXPECT_FLOAT_EQ(look.sphere[0], 0.5f * (b.min[0] + b.max[0]));
  EXPECT_FLOAT_EQ(look.sphere[1], 0.5f * (b.min[1] + b.max[1]));
  EXPECT_FLOAT_EQ(look.sphere[2], 0.5f * (b.min[2] + b.max[2]));
  EXPECT_FLOAT_EQ(look.sphere[3], 0.5f * std::sqrt(dx * dx + dy * dy + dz * dz));
  EXPECT_EQ(look.colours, merged->colours);
  EXPECT_EQ(look.slots, merged->slots);
  // The vertices as skinning sources, written once.
  ASSERT_EQ(look.sources.count, merged->vertices.size());
  // Copies 24 bytes per vertex starting at the look's first source, so byte-for-byte equality
  // shows the vertices were stored unchanged.
  const auto sources = read_buffer(system->skinning().sources.buffer(), 24 * look.sources.first,
                                   24 * merged->vertices.size());
  EXPECT_EQ(std::memcmp(sources.data(), merged->vertices.data(), sources.size()), 0);
  EXPECT_EQ(look.materials.count, merged->materials.size());
  // One mesh level more than merged->levels holds.
  EXPECT_EQ(look.mesh.levels, 1 + merged->levels.size());
  // The colour table turned into palette records, each expected at consecutive records from
  // look.palettes.first.
  const auto records = palette_records(merged->colour_table);
  ASSERT_EQ(look.palettes.count, records.size());
  for (std::uint32_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(t->palettes.record(look.palettes.first + i), records[i]);
  }
  for (std::uint32_t i = 0; i < merged->materials.size(); ++i) {
    EXPECT_EQ(t->materials.record(look.materials.first + i), merged->materials[i]);
  }
}

// Six results waiting: four land, the other two land on the next frame before newer ones.
TEST_F(CharacterSystemTest, FourLandAFrameInArrivalOrder) {
  auto system = loaded();
  ASSERT_TRUE(system);
  auto t = tables();
  SceneTables scene = t->view();
  // Six different keys spawned in this order. With one pool thread their results finish in this
  // order too.
  const std::vector<MergeKey> first = {model(0),
                                       model(1),
                                       model(2),
                                       dressed("masculine"),
                                       dressed("feminine"),
                                       dressed("masculine", 1)};
  for (const MergeKey& key : first) system->spawn_merge(key);
  wait_for_jobs();
  system->land_merges(scene);
  for (std::size_t i = 0; i < first.size(); ++i) {
    // Indexes 0 to 3 land; 4 and 5 stay in the landing queue.
    EXPECT_EQ(is_landed(*system, first[i]), i < 4) << i;
  }
  EXPECT_EQ(system->landing().size(), 2u);
  EXPECT_EQ(system->character_report().merges_pending, 2u);

  // Four more requests. model(0) is already landed, so only three new jobs run.
  const std::vector<MergeKey> second = {dressed("feminine", 1), dressed("masculine", 2),
                                        dressed("feminine", 2), model(0)};
  for (const MergeKey& key : second) system->spawn_merge(key);
  EXPECT_EQ(system->cache_hits(), 1u) << "model(0) was landed already";
  wait_for_jobs();
  system->land_merges(scene);
  // The two left over land first, then the first two new results, which fills the frame's four,
  // and second[2] waits.
  EXPECT_TRUE(is_landed(*system, first[4]));
  EXPECT_TRUE(is_landed(*system, first[5]));
  EXPECT_TRUE(is_landed(*system, second[0]));
  EXPECT_TRUE(is_landed(*system, second[1]));
  EXPECT_TRUE(is_pending(*system, second[2]));
  // A further call lands second[2] and empties the landing queue.
  system->land_merges(scene);
  EXPECT_TRUE(is_landed(*system, second[2]));
  EXPECT_TRUE(system->landing().empty());
}

TEST_F(CharacterSystemTest, AFailedMergeWarnsOnceAndStaysFailed) {
  auto system = loaded();
  ASSERT_TRUE(system);
  auto t = tables();
  SceneTables scene = t->view();
  LogLines log;
  // The body set has no level 3, so this merge fails. merge_and_land then spawns model(0) behind
  // it.
  system->spawn_merge(model(3));
  merge_and_land(*system, scene, model(0));
  EXPECT_TRUE(is_failed(*system, model(3)));
  EXPECT_TRUE(is_landed(*system, model(0)));
  EXPECT_EQ(system->counters().merges_landed, 1u) << "the failure counts nothing";
  EXPECT_THAT(log.at("WARN"),
              ElementsAre(HasSubstr("WARN qm_render::characters: a character didn't merge "
                                    "error=\"no view level 3\" "
                                    "body=\"Model { set: 0, level: 3 }\"")));
  // Asked for again: a cache hit on the failed entry, no new job, no new warning.
  system->spawn_merge(model(3));
  // Two jobs in total, for the first model(3) and for model(0); the repeat found the failed entry.
  EXPECT_EQ(system->merges_spawned(), 2u);
  wait_for_jobs();
  system->land_merges(scene);
  EXPECT_TRUE(is_failed(*system, model(3)));
  EXPECT_EQ(log.at("WARN").size(), 1u);
  // The failed entry still counts one user per request.
  EXPECT_EQ(system->looks().at(model(3)).users, 2u);
}

TEST_F(CharacterSystemTest, AResultWhoseKeyLeftTheCacheUploadsNothing) {
  auto system = loaded();
  ASSERT_TRUE(system);
  auto t = tables();
  SceneTables scene = t->view();
  // Spawned and released at once: the entry is gone before the job finishes, so the result finds
  // no entry to land into.
  system->spawn_merge(model(0));
  system->release_look(scene, model(0));
  EXPECT_TRUE(system->looks().empty());
  wait_for_jobs();
  system->land_merges(scene);
  EXPECT_TRUE(system->landing().empty());
  EXPECT_EQ(system->counters().merges_landed, 0u);
  // Zero capacity shows the stores never grew for this result.
  EXPECT_EQ(t->geometry.index_allocator().capacity(), 0u);
  EXPECT_EQ(t->materials.allocator().capacity(), 0u);
  EXPECT_EQ(t->palettes.allocator().capacity(), 0u);
}

TEST_F(CharacterSystemTest, AThrowingJobLandsAsFailed) {
  auto system = loaded();
  ASSERT_TRUE(system);
  auto t = tables();
  SceneTables scene = t->view();
  // This merge function throws for every key. The test expects the job's exception text in the
  // panic line and in the merge warning, and the entry to end failed.
  system->set_merge_function([](const qm_assets::CharacterAsset&,
                                const MergeKey&) -> std::expected<merge::MergedMesh, std::string> {
    throw std::runtime_error("a broken part");
  });
  LogLines log;
  merge_and_land(*system, scene, model(0));
  EXPECT_TRUE(is_failed(*system, model(0)));
  EXPECT_THAT(log.with("a task panicked"), ElementsAre(HasSubstr("message=\"a broken part\"")));
  EXPECT_THAT(log.with("didn't merge"),
              ElementsAre(HasSubstr("error=\"the merge job stopped: a broken part\"")));
}

// Stores too small for the look: the landing fails with the store's text and gives back
// everything it took; it does not count toward the four.
TEST_F(CharacterSystemTest, ALookTheStoresCannotHoldLandsAsFailed) {
  auto system = loaded();
  ASSERT_TRUE(system);
  // 1024-byte buffers are too small for the dressed look, so the landing's allocation fails with
  // the store's text.
  auto t = tables({.max_buffer_size = 1024, .max_storage_buffer_binding_size = 1024});
  SceneTables scene = t->view();
  LogLines log;
  merge_and_land(*system, scene, dressed("masculine"));
  EXPECT_TRUE(is_failed(*system, dressed("masculine")));
  EXPECT_EQ(system->counters().merges_landed, 0u);
  EXPECT_THAT(log.with("didn't merge"), ElementsAre(HasSubstr("this device allows 1024")));
  // Every range taken before the failure is handed back.
  for (const scene::RangeAllocator* a :
       {&std::as_const(*system).skinning().source_runs, &t->geometry.index_allocator(),
        &t->geometry.range_allocator(), &t->materials.allocator(), &t->palettes.allocator()}) {
    EXPECT_TRUE(all_free(*a));
  }
}

// ---- The update ----

// A character bound as binding leaves it, without its instance and vertex run.
std::uint32_t bind_for_test(CharacterSystem& system, MergeKey key, const Transform& transform) {
  // Builds the character by hand and appends it, so the returned index is the new last slot of
  // characters().
  Character c;
  c.key = std::move(key);
  c.submitted = true;
  c.keep_level = true;  // its level stays as the test set it
  // kBoundAlone is the bound state without a held instance; kBoundWithHeld is the one with it.
  c.state = kBoundAlone;
  // bind_poses takes a palette slot and fills it with the bind palette of the key's set.
  c.palette_slot =
      palette::bind_poses(system.palette(), system.model_sets()[c.key->set()]->bind_palette);
  // A default Animation. Tests reset it when they want a character that is never sampled.
  c.animation = Animation{};
  c.transform = transform;
  system.characters().push_back(std::move(c));
  return static_cast<std::uint32_t>(system.characters().size() - 1);
}

// Identity rotation with translation x along the first axis, so x is also the distance from a
// viewer at the origin.
Transform at(float x) { return Transform{{{1, 0, 0, x}, {0, 1, 0, 0}, {0, 0, 1, 0}}}; }

TEST_F(CharacterSystemTest, TheUpdateLandsAnimatesAndCompletesThePalettes) {
  auto system = loaded();
  ASSERT_TRUE(system);
  auto t = tables();
  SceneTables scene = t->view();
  // Near, mid and far from a viewer at the origin; one without a locomotion is never sampled.
  for (const float x : {10.0f, 45.0f, 100.0f, 5.0f}) bind_for_test(*system, model(0), at(x));
  // With rings at 30 m and 60 m, 10 m is near, 45 m mid and 100 m far. The fourth, at 5 m, loses
  // its animation.
  system->characters()[3].animation.reset();
  system->spawn_merge(model(0));
  wait_for_jobs();

  // One 60th of a second, viewer at the origin, view height 720 and the same field of view as
  // kFovY.
  system->update_tables(scene, 1.0f / 60.0f, {0, 0, 0}, 720.0f, 0.6981317f);
  EXPECT_EQ(system->counters().merges_landed, 1u);
  // One animated character per ring; the fourth counts in none.
  EXPECT_EQ(system->anim_stats().rings, (std::array<std::uint32_t, 3>{1, 1, 1}));
  EXPECT_EQ(system->anim_stats().sampled, 3u) << "every character on its first frame";
  const Palette& palette = system->palette();
  EXPECT_TRUE(palette.built);
  // ring_index names which of the two ring buffers this frame wrote; after the first frame it is
  // 1.
  EXPECT_EQ(palette.ring_index, 1u);
  // posed and written are per slot. Slots 0 to 2 were posed this frame, and slot 3 was not.
  EXPECT_EQ(palette.posed[0] + palette.posed[1] + palette.posed[2], 3);
  EXPECT_EQ(palette.posed[3], 0);
  EXPECT_EQ(palette.written[3], 1) << "carried forward";
  EXPECT_EQ(system->animation(), (HudAnimation{.wall = system->anim_stats().wall,
                                               .busy = system->anim_stats().busy,
                                               .near = 1,
                                               .mid = 1,
                                               .far = 1,
                                               .sampled = 3}));
  EXPECT_EQ(system->report().rings, (std::array<std::uint32_t, 3>{1, 1, 1}));

  // The next frame resets the counters; the mid character waits its turn.
  system->update_tables(scene, 1.0f / 60.0f, {0, 0, 0}, 720.0f, 0.6981317f);
  // merges_landed counts one frame only, and nothing new landed.
  EXPECT_EQ(system->counters().merges_landed, 0u);
  EXPECT_EQ(system->anim_stats().sampled, 2u)
      << "frame 2: near, and far slot 2 ((2 + 2) mod 4 = 0)";
  const CharacterReport report = system->character_report();
  // levels counts characters per level. All four stay at level 0 because bind_for_test keeps their
  // level.
  EXPECT_EQ(report.characters, 4u);
  EXPECT_EQ(report.drawn, 4u);
  EXPECT_EQ(report.levels, (std::array<std::uint32_t, 3>{4, 0, 0}));
}

// Skinning plans over characters bound by the test: which are skinned, into which half, and
// the flag changes of their instances.
TEST_F(CharacterSystemTest, TheSkinningPlanOfBoundCharacters) {
  auto system = loaded();
  ASSERT_TRUE(system);
  auto t = tables();
  SceneTables scene = t->view();
  const Vec3f viewer{0, 0, 0};
  // 0 near; 1 far and fading, carrying the held item; 2 hidden; 3 near.
  for (const float x : {5.0f, 100.0f, 6.0f, 7.0f}) bind_for_test(*system, model(0), at(x));
  // At 5, 100, 6 and 7 m, three are near and one is far with rings at 30 m and 60 m.
  auto& c = system->characters();
  for (std::uint32_t i = 0; i < 4; ++i) {
    // Handles 10 to 13, sources 1000 apart, targets 500 apart and 20 to 23 vertices, so every job
    // field below shows which character it came from.
    c[i].instance = 10 + i;
    c[i].source_base = 1000 * i;
    c[i].target_base = 500 * i;
    c[i].vertices = 20 + i;
    c[i].sphere = {0, 1, 0, 1};
  }
  // Hidden with the hiding already applied, so the plan leaves it unskinned.
  c[2].hidden = true;
  c[2].skin.hidden_applied = true;
  // Character 1 carries a held item on instance 42 and fades at opacity 0.5.
  c[1].state = kBoundWithHeld;
  c[1].held_instance = 42;
  c[1].opacity = 0.5f;

  system->update_tables(scene, 0.01f, viewer, 720.0f, 0.6981317f);
  // No planes, so nothing is culled by the frustum.
  SkinningPlan plan = system->plan_skinning(std::nullopt, true);
  // First skinnings: one job each, into the first half.
  ASSERT_EQ(plan.jobs.size(), 3u);
  // Characters 0, 1 and 3 have target bases 0, 500 and 1500; character 2 is hidden and skipped.
  EXPECT_EQ(plan.jobs[0].target_base, 0u);
  EXPECT_EQ(plan.jobs[1].target_base, 500u);
  EXPECT_EQ(plan.jobs[2].target_base, 1500u);
  EXPECT_EQ(plan.skinned, 3u);
  // Their vertex counts, 20, 21 and 23, sum to 64.
  EXPECT_EQ(plan.skinned_vertices, 20u + 21u + 23u);
  // The fade sits in the top byte, under mask 0xFF000000. Opacity 0.5 yields 128 there, for the
  // body instance 11 and for its held instance 42.
  const std::uint32_t half = 128u << 24;
  EXPECT_EQ(plan.flags.size(), 2u);
  EXPECT_TRUE(std::ranges::any_of(plan.flags, [&](const scene::FlagsUpdate& f) {
    return f.handle == 11 && f.mask == 0xFF000000u && f.value == half;
  }));
  EXPECT_TRUE(std::ranges::any_of(plan.flags, [&](const scene::FlagsUpdate& f) {
    return f.handle == 42 && f.mask == 0xFF000000u && f.value == half;
  }));

  // Frame 2: the near ones are sampled and skinned into their second halves; the far one kept
  // its pose and is still; the hidden one stays unskinned.
  c[3].skin = SkinFlags{.posed_before = true};  // a switched mesh; its slot posed last frame
  system->update_tables(scene, 0.01f, viewer, 720.0f, 0.6981317f);
  plan = system->plan_skinning(std::nullopt, true);
  const std::uint32_t stride = system->palette().stride;
  // Row index of a slot in one of the ring buffers, each buffer holding 32 slots of `stride` rows.
  // For example, stride 8 gives row(1, 3) = (32 + 3) * 8 = 280.
  const auto row = [&](std::uint32_t ring, std::uint32_t slot) {
    return (ring * 32 + slot) * stride;
  };
  ASSERT_EQ(plan.jobs.size(), 3u);
  // Character 0's second half starts one run of 20 vertices after its target base of 0.
  EXPECT_EQ(plan.jobs[0].positions_base, 20u) << "character 0 in its second half";
  EXPECT_EQ(plan.jobs[0].palette_base, row(0, 0));
  // Character 3: last frame's pose into the second half, this frame's into the first.
  EXPECT_EQ(plan.jobs[1].palette_base, row(1, 3));
  // Character 3 gets two jobs. The first uses ring 1's pose from last frame, writes its second
  // half and skips normals; the second uses ring 0's pose from this frame and writes its first
  // half.
  EXPECT_EQ(plan.jobs[1].positions_base, 1500u + 23u);
  EXPECT_EQ(plan.jobs[1].normals, 0u);
  EXPECT_EQ(plan.jobs[2].palette_base, row(0, 3));
  EXPECT_EQ(plan.jobs[2].positions_base, 1500u);
  // Two characters skinned, though three jobs run.
  EXPECT_EQ(plan.skinned, 2u);
  // The far character was not sampled this frame, so its pose is unchanged and it is marked still.
  EXPECT_TRUE(c[1].skin.still);
  // Under mask 0x600, instance 10 gets SECOND_HALF. Instance 13, whose newest pose went to its
  // first half, gets zero.
  EXPECT_TRUE(std::ranges::any_of(plan.flags, [](const scene::FlagsUpdate& f) {
    return f.handle == 10 && f.mask == 0x600u && f.value == instance_flags::SECOND_HALF;
  }));
  EXPECT_TRUE(std::ranges::any_of(plan.flags, [](const scene::FlagsUpdate& f) {
    return f.handle == 13 && f.mask == 0x600u && f.value == 0;
  }));

  // Outside the frustum: not skinned, still.
  Planes away{};
  // A (0,0,0,1) plane admits every point. The first plane admits only x <= -1000, which leaves
  // every character at positive x outside.
  for (auto& plane : away) plane = {0, 0, 0, 1};
  away[0] = {-1, 0, 0, -1000};  // x <= -1000
  system->update_tables(scene, 0.01f, viewer, 720.0f, 0.6981317f);
  plan = system->plan_skinning(away, true);
  EXPECT_TRUE(plan.jobs.empty());
  EXPECT_TRUE(c[0].skin.still && c[3].skin.still);

  // A grown capacity: last frame's ring no longer lines up, so a switched character gets one job.
  for (std::uint32_t i = 0; i < 29; ++i) palette::bind_poses(system->palette(), {});
  c[0].skin = SkinFlags{.posed_before = true};
  system->update_tables(scene, 0.01f, viewer, 720.0f, 0.6981317f);
  ASSERT_EQ(system->palette().capacity(), 64u);
  plan = system->plan_skinning(std::nullopt, true);
  ASSERT_FALSE(plan.jobs.empty());
  // Last frame's ring rows are no longer where they were, so the switched character gets one job
  // that writes normals, starting from its source base of 0.
  EXPECT_EQ(plan.jobs[0].normals, 1u);
  EXPECT_EQ(plan.jobs[0].source_base, 0u);
}

// A bound character over a landed look, with its own vertex run at `target` in stores large
// enough for two halves, and an instance.
std::uint32_t bind_landed(CharacterSystem& system, Tables& t, scene::Instances& instances,
                          const MergeKey& key, std::uint32_t target, const Transform& transform) {
  // The key must already be landed here; std::get on another state throws.
  const LandedLook& look = std::get<LandedLook>(system.looks().at(key).state);
  const std::uint32_t i = bind_for_test(system, key, transform);
  Character& c = system.characters()[i];
  c.source_base = look.sources.first;
  c.target_base = target;
  c.vertices = look.sources.count;
  c.sphere = look.sphere;
  c.instance = instances.insert_one(GpuInstance{.rows = transform});
  // Room for two halves of the look's vertices after `target`. For example, target 40 and 100
  // vertices give end 240, which means 2880 position bytes at 12 each and 960 normal bytes at 4
  // each.
  const std::uint64_t end = target + 2 * std::uint64_t{look.sources.count};
  EXPECT_TRUE(t.stores.ensure(scene::StoreKind::Positions, 12 * end));
  EXPECT_TRUE(t.stores.ensure(scene::StoreKind::Normals, 4 * end));
  return i;
}

// A palette row of rotation `angle` about an axis through z and y and a translation.
PaletteRow test_row(std::uint32_t joint) {
  // The angle grows with the joint: joint 0 turns 0.05 rad and joint 2 turns 0.27 rad, so every
  // joint's row differs.
  const float a = 0.05f + 0.11f * static_cast<float>(joint);
  const float c = std::cos(a), s = std::sin(a);
  // The upper-left 2x2 turns about z, and the fourth column translates by (0.01 j, 0.5, -0.02 j).
  return PaletteRow{c, -s, 0, 0.01f * joint, s, c, 0, 0.5f, 0, 0, 1, -0.02f * joint};
}

// Where linear blend skinning with `rows` puts vertex `s`, worked out on the CPU.
std::array<float, 3> cpu_skinned(const merge::SourceVertex& s, std::span<const PaletteRow> rows) {
  std::array<float, 3> cpu{};
  for (std::size_t k = 0; k < 4; ++k) {
    // Weights are bytes scaled to 0..1, and any joint with zero weight is skipped.
    const float w = static_cast<float>(s.weights[k]) / 255.0f;
    if (w <= 0) continue;
    const PaletteRow& m = rows[s.joints[k]];
    for (std::size_t r = 0; r < 3; ++r) {
      // A row is three rows of four floats: entries 4r to 4r+2 rotate, and 4r+3 translates.
      cpu[r] += w * (m[4 * r] * s.position[0] + m[4 * r + 1] * s.position[1] +
                     m[4 * r + 2] * s.position[2] + m[4 * r + 3]);
    }
  }
  return cpu;
}

// A landed look posed with a known palette and skinned on the device lands where posing it on
// the CPU puts it.
TEST_F(CharacterSystemTest, SkinningOnTheDeviceMatchesTheCpuPosing) {
  auto system = loaded();
  ASSERT_TRUE(system);
  auto t = tables();
  SceneTables scene = t->view();
  scene::Instances instances;
  const MergeKey key = dressed("feminine", 1);
  const auto merged =
      merge::outfit(system->model_sets()[0]->asset, std::get<MergeKey::Dressed>(key.value).outfit);
  ASSERT_TRUE(merged);
  merge_and_land(*system, scene, key);
  ASSERT_TRUE(is_landed(*system, key));
  // The run starts at vertex 40, not 0, so a skin written at the wrong base shows up.
  constexpr std::uint32_t kTarget = 40;
  const std::uint32_t i = bind_landed(*system, *t, instances, key, kTarget, at(3));
  // Without an animation the slot is not sampled, so the test rows written below stay for the skin
  // pass to read.
  system->characters()[i].animation.reset();

  system->update_tables(scene, 0.01f, {0, 0, 0}, 720.0f, 0.6981317f);
  // The slot's rows after the update. Overwriting them with test_row gives a pose the CPU can
  // reproduce.
  const std::span<PaletteRow> rows =
      palette::slot_rows(system->palette(), system->characters()[i].palette_slot.first);
  for (std::uint32_t j = 0; j < rows.size(); ++j) rows[j] = test_row(j);
  qm_gpu::CommandEncoder encoder = device_.create_command_encoder();
  // The stores are flushed before the encoder is submitted, in the same order every skin test here
  // uses.
  system->skin(encoder, t->stores, instances, std::nullopt, false, nullptr);
  t->stores.flush();
  queue_.submit(encoder.finish());
  EXPECT_EQ(system->counters().skinned, 1u);
  EXPECT_EQ(system->counters().skinned_vertices, merged->vertices.size());

  const std::size_t n = merged->vertices.size();
  // 12 bytes per position, starting at the target vertex.
  const auto bytes =
      read_buffer(t->stores.buffer(scene::StoreKind::Positions), 12 * kTarget, 12 * n);
  std::vector<float> gpu(3 * n);
  std::memcpy(gpu.data(), bytes.data(), bytes.size());
  std::size_t weighted = 0;
  for (std::size_t v = 0; v < n; ++v) {
    const merge::SourceVertex& s = merged->vertices[v];
    const std::array<float, 3> cpu = cpu_skinned(s, rows);
    // Counts vertices whose second weight is set, to show that blending is exercised.
    weighted += s.weights[1] != 0;
    for (std::size_t r = 0; r < 3; ++r) {
      // Device and CPU results must agree to within 1e-5 on every axis.
      ASSERT_NEAR(gpu[3 * v + r], cpu[r], 1e-5) << "vertex " << v << " axis " << r;
    }
  }
  EXPECT_GT(weighted, 0u) << "some vertices blend two joints";
}

// The skin pass over several frames: the "palette ring" holds both ring buffers and grows
// with the slots; the frame's counts; a character that stops being skinned gets STILL.
TEST_F(CharacterSystemTest, TheSkinPassUploadsTheRingAndSetsTheFlags) {
  auto system = loaded();
  ASSERT_TRUE(system);
  auto t = tables();
  SceneTables scene = t->view();
  scene::Instances instances;
  merge_and_land(*system, scene, model(0));
  ASSERT_TRUE(is_landed(*system, model(0)));
  // The first run starts at 0. The second starts at twice the first's vertex count, so both of the
  // first's halves fit before it.
  const std::uint32_t first = bind_landed(*system, *t, instances, model(0), 0, at(5));
  const std::uint32_t vertices = system->characters()[first].vertices;
  const std::uint32_t second = bind_landed(*system, *t, instances, model(0), 2 * vertices, at(6));
  const std::uint32_t stride = system->palette().stride;
  // One frame is an update, then the skin pass into a fresh encoder, flushed and submitted. Planes
  // default to none.
  const auto frame = [&](std::optional<Planes> planes = std::nullopt) {
    system->update_tables(scene, 0.01f, {0, 0, 0}, 720.0f, 0.6981317f);
    qm_gpu::CommandEncoder encoder = device_.create_command_encoder();
    system->skin(encoder, t->stores, instances, planes, true, nullptr);
    t->stores.flush();
    queue_.submit(encoder.finish());
  };
  // The instance record's flags, cut down to the two skinning bits.
  const auto flags = [&](std::uint32_t c) {
    const std::uint32_t handle = system->characters()[c].instance;
    return instances.records()[*instances.dense_index(handle)].flags &
           (instance_flags::SECOND_HALF | instance_flags::STILL);
  };

  // The generation before any skin pass; the first upload raises it.
  const std::uint64_t generation = system->skinning().generation;
  frame();
  // Two ring buffers of 32 slots, `stride` rows per slot and 48 bytes (twelve floats) per row. For
  // example, stride 8 needs at least 2 * 32 * 8 * 48 = 24576 bytes.
  EXPECT_GE(system->skinning().palettes.size(), std::uint64_t{2} * 32 * stride * 48);
  EXPECT_EQ(system->counters().skinned, 2u);
  EXPECT_EQ(system->counters().skinned_vertices, 2 * vertices);
  // The pose just uploaded sits in its half of the ring.
  const std::uint32_t ring = system->palette().ring_index;
  // This frame's ring buffer starts ring * 32 * stride rows of 48 bytes in; slot 0 is its first
  // `stride` rows.
  const auto uploaded = read_buffer(system->skinning().palettes.buffer(),
                                    std::uint64_t{ring} * 32 * stride * 48, 48 * stride);
  const std::span<PaletteRow> rows = palette::slot_rows(system->palette(), 0);
  EXPECT_EQ(std::memcmp(uploaded.data(), rows.data(), uploaded.size()), 0);

  // Both are sampled again and skinned into their second halves; then the second is hidden
  // and the first leaves the planes: neither is skinned and both turn STILL.
  frame();
  EXPECT_EQ(flags(first), instance_flags::SECOND_HALF);
  EXPECT_EQ(flags(second), instance_flags::SECOND_HALF);
  system->characters()[second].hidden = true;
  system->characters()[second].skin.hidden_applied = true;
  Planes away{};
  for (auto& plane : away) plane = {0, 0, 0, 1};
  away[0] = {-1, 0, 0, -1000};  // x <= -1000
  frame(away);
  EXPECT_EQ(system->counters().skinned, 0u);
  EXPECT_EQ(system->counters().skinned_vertices, 0u);
  // Both keep SECOND_HALF from their last skinning and add STILL.
  EXPECT_EQ(flags(first), instance_flags::SECOND_HALF | instance_flags::STILL);
  EXPECT_EQ(flags(second), instance_flags::SECOND_HALF | instance_flags::STILL);

  // The 33rd slot: the next upload grows the GPU ring and raises the skinning's generation.
  const std::uint64_t before = system->skinning().generation;
  EXPECT_GT(before, generation);
  // Two slots are in use, so 31 more make 33 and the palette grows to 64. The next upload must
  // grow the GPU ring to match.
  for (std::uint32_t k = 0; k < 31; ++k) palette::bind_poses(system->palette(), {});
  ASSERT_EQ(system->palette().capacity(), 64u);
  frame();
  EXPECT_GE(system->skinning().palettes.size(), std::uint64_t{2} * 64 * stride * 48);
  EXPECT_GT(system->skinning().generation, before);
}

// ---- Placing characters ----

constexpr float kViewHeight = 1080.0f;  // switch distances 22.5 m and 45 m
// The same field of view the update tests above pass.
constexpr float kFovY = 0.6981317f;

// A look whose names resolve against the default folder. place turns it and kAdaWears into a
// dressed key.
qm_assets::NpcLook ada_look() {
  return qm_assets::NpcLook{.body_type = "feminine",
                            .skin = "pale",
                            .hair = "hair.long",
                            .hair_fade = "fade.full",
                            .hair_colour = "black",
                            .stubble = "stubble.none"};
}
const std::vector<qm_assets::CataloguePair> kAdaWears{{"body", "shirt.red"},
                                                      {"legs", "trousers.red"}};

// A second look with a moustache and beard, placed below without worn items.
qm_assets::NpcLook bo_look() {
  return qm_assets::NpcLook{.body_type = "masculine",
                            .skin = "dark",
                            .hair = "hair.short",
                            .hair_fade = "fade.low",
                            .hair_colour = "auburn",
                            .stubble = "stubble.light",
                            .moustache = "moustache.thin",
                            .beard = "beard.full"};
}

// Position (x, 0, z) turned by `heading`, through math::heading_transform.
Transform facing(float x, float z, float heading = 0) {
  return math::heading_transform({x, 0, z}, heading);
}

// One frame of the update with the viewer at the origin.
void step(CharacterSystem& system, SceneTables& scene, float dt = 1.0f / 60.0f) {
  system.update_tables(scene, dt, {0, 0, 0}, kViewHeight, kFovY);
}

// value() throws when the handle has no record, so a stale handle fails the test rather than
// reading another record.
const GpuInstance& record_of(const scene::Instances& instances, std::uint32_t handle) {
  return instances.records()[instances.dense_index(handle).value()];
}

// Zero for a key that is not in the cache.
std::uint32_t users_of(const CharacterSystem& system, const MergeKey& key) {
  const auto it = system.looks().find(key);
  return it == system.looks().end() ? 0 : it->second.users;
}

TEST_F(CharacterSystemTest, PlacingBeforeTheFirstViewerWaitsForIt) {
  auto system = loaded();
  ASSERT_TRUE(system);
  auto t = tables();
  SceneTables scene = t->view();
  // Placed 30 m away before any update. The slot is taken, but nothing is submitted or merged
  // until the viewer is known.
  const auto slot = system->place(ada_look(), kAdaWears, facing(0, 30), false);
  ASSERT_TRUE(slot) << slot.error();
  EXPECT_EQ(*slot, 0u);
  const Character& c = system->characters()[0];
  EXPECT_FALSE(c.submitted);
  EXPECT_EQ(c.key->level(), 0u);
  EXPECT_FALSE(c.keep_level);
  EXPECT_EQ(system->merges_spawned(), 0u);
  EXPECT_TRUE(system->looks().empty());
  EXPECT_TRUE(system->due_merges().empty()) << "no viewer yet";

  // The first update brings the viewer: 30 m is beyond D1 + 1.5, so level 1 is requested.
  step(*system, scene);
  EXPECT_TRUE(system->characters()[0].submitted);
  EXPECT_EQ(system->characters()[0].key->level(), 1u);
  EXPECT_EQ(system->merges_spawned(), 1u);
  EXPECT_EQ(users_of(*system, *system->characters()[0].key), 1u);

  // Once the viewer is known a placement is submitted at once.
  const auto near = system->place(ada_look(), kAdaWears, facing(0, 5), true);
  // 5 m is inside the first switch distance, so level 0.
  ASSERT_TRUE(near);
  EXPECT_TRUE(system->characters()[*near].submitted);
  EXPECT_EQ(system->characters()[*near].key->level(), 0u);
  EXPECT_EQ(system->merges_spawned(), 2u);

  // A forced level decides before any viewer.
  auto forced = loaded({.character_level = 2});
  // character_level 2 fixes the level, so place_model is submitted without waiting for an update.
  ASSERT_TRUE(forced);
  const auto model_slot = forced->place_model(qm_cooked::kCrewSet, facing(0, 1));
  ASSERT_TRUE(model_slot) << model_slot.error();
  EXPECT_TRUE(forced->characters()[*model_slot].submitted);
  EXPECT_EQ(forced->characters()[*model_slot].key,
            (MergeKey{MergeKey::Model{.set = 1, .level = 2}}));
}

TEST_F(CharacterSystemTest, PlacementsThatDoNotResolvePlaceNothing) {
  auto system = loaded();
  ASSERT_TRUE(system);
  qm_assets::NpcLook green = ada_look();
  green.skin = "green";
  // Reading the same look directly fails, and the placement below must fail with the skin's name
  // in its error.
  const auto expected = look::read(look::Wardrobe{}, green, {});
  ASSERT_FALSE(expected);
  const auto slot = system->place(green, kAdaWears, facing(0, 1), false);
  ASSERT_FALSE(slot);
  EXPECT_THAT(slot.error(), HasSubstr("green"));
  // An unknown model set gives the same error text as model_set.
  EXPECT_EQ(system->place_model("character:nobody", facing(0, 1)),
            std::unexpected("no model set character:nobody"));
  EXPECT_TRUE(system->characters().empty());
  EXPECT_TRUE(system->looks().empty());
}

TEST_F(CharacterSystemTest, FreedSlotsAreReusedLastFreedFirst) {
  auto system = loaded();
  ASSERT_TRUE(system);
  auto t = tables();
  SceneTables scene = t->view();
  // Slots 0 to 3 in order, placed at z 0 to 3.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(system->place_model(qm_cooked::kCrewSet, facing(0, float(i))), std::uint32_t(i));
  }
  system->release(scene, 1);
  system->release(scene, 3);
  system->release(scene, 3);  // free already: nothing
  system->release(scene, 9);  // out of range: nothing
  // Free slots are kept as a stack, 1 then 3, so the next placement takes 3, then 1, then a new
  // slot 4.
  EXPECT_EQ(system->free_slots(), (std::vector<std::uint32_t>{1, 3}));
  EXPECT_FALSE(system->characters()[3].occupied());
  EXPECT_EQ(system->place_model(qm_cooked::kCrewSet, facing(0, 7)), 3u);
  EXPECT_EQ(system->place_model(qm_cooked::kCrewSet, facing(0, 8)), 1u);
  EXPECT_EQ(system->place_model(qm_cooked::kCrewSet, facing(0, 9)), 4u);
  // transform[2][3] is the z translation, and slot 3 now holds the character placed at z 7.
  EXPECT_EQ(system->characters()[3].transform[2][3], 7.0f);
  EXPECT_TRUE(system->free_slots().empty());
}

// ---- Re-keying ----

// The character folder with the dressable set as the crew model set too, so that the crew's
// model parts merge.
qm_cooked::CharacterFolderContents with_model_parts() {
  // dressable_character(2) in place of the crew set gives the crew model parts that merge.
  qm_cooked::CharacterFolderContents contents = qm_cooked::character_folder_contents();
  for (auto& [name, set] : contents.sets) {
    if (name == qm_cooked::kCrewSet) set = qm_cooked::dressable_character(2);
  }
  return contents;
}

// A bound character of key `key` placed at `x` metres with keep_level, after the frames its
// look needs to land.
std::uint32_t bound_character(CharacterSystem& system, SceneTables& scene, const MergeKey& key,
                              float x, bool held, const std::function<void()>& wait) {
  // The insert spawns the merge; `wait` lets it finish, and one update lands the look and binds
  // the character.
  const std::uint32_t slot = system.insert(key, facing(x, 0), held, true, key.level(), true);
  wait();
  step(system, scene);
  EXPECT_TRUE(system.characters()[slot].bound()) << to_string(key);
  return slot;
}

TEST_F(CharacterSystemTest, RedressingBackToTheDrawnKeyCancelsThePendingOne) {
  auto system = loaded();
  ASSERT_TRUE(system);
  auto t = tables();
  SceneTables scene = t->view();
  const std::uint32_t slot =
      bound_character(*system, scene, dressed("masculine"), 3, false, [&] { wait_for_jobs(); });
  // Redressing a bound character keeps it drawing its current key and asks for the new one as
  // pending, with one user.
  system->redress(scene, slot, dressed("feminine"), false);
  EXPECT_EQ(system->characters()[slot].pending, dressed("feminine"));
  EXPECT_EQ(users_of(*system, dressed("feminine")), 1u);
  // Going back to the drawn key releases the pending request. Having no other user, its entry
  // leaves the cache.
  system->redress(scene, slot, dressed("masculine"), false);
  EXPECT_FALSE(system->characters()[slot].pending);
  EXPECT_FALSE(system->looks().contains(dressed("feminine")));
  EXPECT_EQ(users_of(*system, dressed("masculine")), 1u);

  // A restyle to the pending key with the same held flag asks for nothing new; it keeps the
  // present level.
  system->restyle(scene, slot, dressed("feminine", 2), true);
  // Asked for at level 2, the pending key comes out at level 0, the character's present level.
  EXPECT_EQ(system->characters()[slot].pending, dressed("feminine", 0));
  const std::uint64_t spawned = system->merges_spawned(), hits = system->cache_hits();
  // The same key and held flag as the pending one: no spawn and no cache hit.
  system->restyle(scene, slot, dressed("feminine"), true);
  EXPECT_EQ(system->merges_spawned(), spawned);
  EXPECT_EQ(system->cache_hits(), hits);
  EXPECT_EQ(users_of(*system, dressed("feminine")), 1u);
  // The same key with another held flag is a new request (one more user of the same look).
  system->restyle(scene, slot, dressed("feminine"), false);
  // held false replaces the pending request. The old request is released and the new one finds the
  // same entry, so users stay at 1 and hits rise by one.
  EXPECT_FALSE(system->characters()[slot].pending_held);
  EXPECT_EQ(users_of(*system, dressed("feminine")), 1u) << "the replaced request was released";
  EXPECT_EQ(system->cache_hits(), hits + 1);

  // Unsubmitted: replaced in place.
  const std::uint32_t waiting = system->insert(model(0), facing(1, 0), false, false, 0, false);
  // Inserted unsubmitted. A restyle replaces its key, held flag and level directly, and no pending
  // key is made.
  system->restyle(scene, waiting, dressed("feminine", 2), true);
  EXPECT_EQ(system->characters()[waiting].key, dressed("feminine", 0));
  EXPECT_TRUE(system->characters()[waiting].held);
  EXPECT_FALSE(system->characters()[waiting].pending);
}

// A character draws its mesh until the pending key lands; then its run, instance and palette
// pose switch in one update, with the new set's bind palette when the set changes.
TEST_F(CharacterSystemTest, APendingKeySwitchesTheCharacterWhenItLands) {
  auto loaded_system = load(with_model_parts());
  ASSERT_TRUE(loaded_system) << loaded_system.error().to_string();
  // A plain pointer into the system that loaded_system keeps alive for the whole test.
  CharacterSystem* system = loaded_system->get();
  auto t = tables();
  SceneTables scene = t->view();
  const std::uint32_t slot =
      bound_character(*system, scene, dressed("masculine"), 3, true, [&] { wait_for_jobs(); });
  const Character before = system->characters()[slot];
  ASSERT_EQ(before.state, kBoundWithHeld);
  const MergeKey crew{MergeKey::Model{.set = 1, .level = 0}};
  // While the merge waits behind a job that holds the pool's one thread, nothing changes.
  std::promise<void> release_pool;
  // This job waits on a shared future and holds the pool's only thread until release_pool is set,
  // so the crew merge spawned after it cannot start.
  pool_->spawn([f = release_pool.get_future().share()] { f.wait(); });
  system->redress(scene, slot, crew, false);
  // One update while the merge cannot have run.
  step(*system, scene);
  EXPECT_EQ(system->characters()[slot].mesh, before.mesh);
  EXPECT_EQ(system->characters()[slot].key, dressed("masculine"));
  EXPECT_EQ(system->counters().swapped, 0u);
  release_pool.set_value();
  // Releases the blocking job, then waits for the crew merge queued behind it.
  wait_for_jobs();
  // Marker rows in the slot: the switch to another set writes that set's bind palette over
  // them in both ring buffers.
  const std::uint32_t stride = system->palette().stride;
  // Marker rows over the old slot's `stride` rows, in both ring buffers.
  for (auto& buffer : system->palette().ring) {
    for (std::uint32_t r = 0; r < stride; ++r) {
      buffer[std::size_t{before.palette_slot.first} * stride + r] = test_row(r);
    }
  }
  step(*system, scene);
  const Character& after = system->characters()[slot];
  EXPECT_EQ(system->counters().swapped, 1u);
  EXPECT_EQ(after.key, crew);
  EXPECT_FALSE(after.pending);
  EXPECT_NE(after.mesh, before.mesh);
  // The old mesh's geometry row is gone.
  EXPECT_EQ(t->geometry.row(before.mesh), nullptr) << "the old run is freed";
  EXPECT_EQ(after.instance, before.instance) << "replaced in place";
  // The redress passed false for held, so the new state has no held item.
  EXPECT_EQ(after.state, kBoundAlone);
  EXPECT_FALSE(t->instances.dense_index(before.held_instance)) << "the held instance is gone";
  const LandedLook& look = std::get<LandedLook>(system->looks().at(crew).state);
  const GpuInstance& record = record_of(t->instances, after.instance);
  EXPECT_EQ(record.mesh, after.mesh);
  EXPECT_EQ(record.material_base, look.materials.first);
  EXPECT_EQ(record.tint, look.palettes.first);
  EXPECT_EQ(after.vertices, look.sources.count);
  EXPECT_FALSE(system->looks().contains(dressed("masculine"))) << "the old look is released";
  // Not animated: its slot shows the new set's bind palette in both ring buffers.
  const auto& bind = system->model_sets()[1]->bind_palette;
  // Index 1 is the crew set.
  for (const auto& buffer : system->palette().ring) {
    const std::size_t first = std::size_t{after.palette_slot.first} * system->palette().stride;
    for (std::size_t r = 0; r < bind.size(); ++r) EXPECT_EQ(buffer[first + r], bind[r]) << r;
  }
  // After the switch the character is still and has not been skinned yet.
  EXPECT_TRUE(after.skin.still);
  EXPECT_FALSE(after.skin.skinned_once);
}

TEST_F(CharacterSystemTest, AFailedPendingKeyLeavesTheOldMesh) {
  auto system = loaded();
  ASSERT_TRUE(system);
  auto t = tables();
  SceneTables scene = t->view();
  LogLines log;
  const std::uint32_t slot =
      bound_character(*system, scene, model(0), 3, false, [&] { wait_for_jobs(); });
  const std::uint32_t mesh = system->characters()[slot].mesh;
  // The request spawns a merge that fails.
  system->redress(scene, slot, model(3), false);  // no view level 3
  wait_for_jobs();
  step(*system, scene);
  const Character& c = system->characters()[slot];
  // The failed pending key is dropped. The character keeps its key and mesh, and nothing counts as
  // swapped.
  EXPECT_EQ(c.key, model(0));
  EXPECT_FALSE(c.pending);
  EXPECT_EQ(c.mesh, mesh);
  EXPECT_FALSE(system->looks().contains(model(3)));
  EXPECT_EQ(system->counters().swapped, 0u);
  EXPECT_THAT(log.with("didn't merge"), ElementsAre(HasSubstr("no view level 3")));
}

// ---- The update ----

TEST_F(CharacterSystemTest, FourLandingsAFrameAndAFailureCountsNone) {
  auto system = loaded();
  ASSERT_TRUE(system);
  auto t = tables();
  SceneTables scene = t->view();
  const std::vector<MergeKey> keys = {
      model(0), model(1), model(3), model(2), dressed("masculine"), dressed("feminine")};
  // Each character is inserted at 2 m with its key's own level and spawned in list order.
  for (const MergeKey& key : keys)
    system->insert(key, facing(2, 0), false, true, key.level(), true);
  wait_for_jobs();
  step(*system, scene);
  // model(0), model(1), model(2) and the masculine look land. model(3)'s failure is handled in
  // order without using one of the four, so the feminine look waits.
  EXPECT_EQ(system->counters().merges_landed, 4u);
  EXPECT_TRUE(is_failed(*system, model(3)));
  EXPECT_TRUE(is_landed(*system, dressed("masculine")));
  EXPECT_TRUE(is_pending(*system, dressed("feminine")));
  // drawn counts bound characters: four now, five after the next frame lands the feminine look.
  EXPECT_EQ(system->character_report().drawn, 4u);
  step(*system, scene);
  EXPECT_EQ(system->counters().merges_landed, 1u);
  EXPECT_EQ(system->character_report().drawn, 5u);
  EXPECT_FALSE(system->characters()[2].bound()) << "a failed merge is never drawn";
}

TEST_F(CharacterSystemTest, CharactersOfOneKeyShareItsLook) {
  auto system = loaded();
  ASSERT_TRUE(system);
  auto t = tables();
  SceneTables scene = t->view();
  // Two characters of one key at level 1.
  const std::uint32_t a = system->insert(model(1), facing(1, 0), false, true, 1, true);
  const std::uint32_t b = system->insert(model(1), facing(2, 0), false, true, 1, true);
  wait_for_jobs();
  step(*system, scene);
  EXPECT_EQ(users_of(*system, model(1)), 2u);
  EXPECT_EQ(system->merges_spawned(), 1u);
  ASSERT_TRUE(system->characters()[a].bound());
  ASSERT_TRUE(system->characters()[b].bound());
  // One merged look, but each character gets its own mesh run.
  EXPECT_NE(system->characters()[a].mesh, system->characters()[b].mesh) << "runs of their own";
  // Releasing one removes its instance but leaves the look for the other.
  system->release(scene, a);
  EXPECT_TRUE(is_landed(*system, model(1)));
  EXPECT_EQ(t->instances.count(), 1u);
  system->release(scene, b);
  EXPECT_TRUE(system->looks().empty());
  EXPECT_EQ(t->instances.count(), 0u);
  // After the last release, the source runs, index and vertex space, materials, palettes and
  // palette slots are all fully free.
  for (const scene::RangeAllocator* allocator :
       {&std::as_const(*system).skinning().source_runs, &t->geometry.index_allocator(),
        &t->geometry.vertex_allocator(), &t->materials.allocator(), &t->palettes.allocator()}) {
    EXPECT_TRUE(all_free(*allocator));
  }
  EXPECT_TRUE(all_free(system->palette().slots));
}

TEST_F(CharacterSystemTest, HidingACharacterWithAHeldItemHidesBoth) {
  auto system = loaded();
  ASSERT_TRUE(system);
  auto t = tables();
  SceneTables scene = t->view();
  const std::uint32_t slot =
      bound_character(*system, scene, dressed("feminine"), 2, true, [&] { wait_for_jobs(); });
  const Character& c = system->characters()[slot];
  ASSERT_EQ(c.state, kBoundWithHeld);
  const GpuInstance& body = record_of(t->instances, c.instance);
  // A bound body instance starts still, draws as a character and casts shadows, with unbounded
  // reach.
  EXPECT_EQ(body.flags,
            instance_flags::CHARACTER | instance_flags::STILL | instance_flags::CASTS_SHADOW);
  EXPECT_EQ(body.reach, UNBOUNDED_REACH);
  const GpuInstance& held = record_of(t->instances, c.held_instance);
  // The held box instance is dithered, has tint 0xFFFFFFFF, and uses the mesh and material of the
  // system's built box.
  EXPECT_EQ(held.flags, instance_flags::DITHERED);
  EXPECT_EQ(held.tint, 0xFFFFFFFFu);
  EXPECT_EQ(held.mesh, system->built_held_box()->mesh);
  EXPECT_EQ(held.material_base, system->built_held_box()->material);
  const GpuMaterial& box = t->materials.record(held.material_base);
  EXPECT_EQ(box.base_colour, (std::array<float, 4>{0.32f, 0.34f, 0.37f, 1.0f}));

  // steer with no position hides both instances at the next update; a position afterwards shows
  // both again.
  system->steer(slot, std::nullopt, {});
  step(*system, scene);
  EXPECT_TRUE(record_of(t->instances, c.instance).flags & instance_flags::HIDDEN);
  EXPECT_TRUE(record_of(t->instances, c.held_instance).flags & instance_flags::HIDDEN);
  system->steer(slot, Vec3f{4, 0, 1}, {});
  step(*system, scene);
  EXPECT_FALSE(record_of(t->instances, c.instance).flags & instance_flags::HIDDEN);
  EXPECT_FALSE(record_of(t->instances, c.held_instance).flags & instance_flags::HIDDEN);
}

// The held box's rows: transform x attach row x a move of 0.08 m along the attach row's y axis.
Transform expected_held(const Transform& t, const PaletteRow& a) {
  // The rotation is the transform's 3x3 times the attach row's 3x3. The translation is the
  // transform applied to the attach translation moved 0.08 along the attach's y column.
  Transform out{};
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 3; ++c) {
      // Row r of the transform's rotation times column c of the attach row's rotation.
      out[r][c] = t[r][0] * a[c] + t[r][1] * a[4 + c] + t[r][2] * a[8 + c];
    }
    // The box's centre: the attach point plus 0.08 along the attach's y column.
    std::array<float, 3> p{};
    for (std::size_t k = 0; k < 3; ++k) p[k] = a[4 * k + 3] + 0.08f * a[4 * k + 1];
    out[r][3] = t[r][0] * p[0] + t[r][1] * p[1] + t[r][2] * p[2] + t[r][3];
  }
  return out;
}

// A tolerance of 0 demands exact equality.
void expect_rows_near(const Transform& got, const Transform& want, float tolerance) {
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 4; ++c) {
      EXPECT_NEAR(got[r][c], want[r][c], tolerance) << "row " << r << " column " << c;
    }
  }
}

TEST_F(CharacterSystemTest, ATurningCharacterCarriesTheBoxAtItsHand) {
  auto system = loaded();
  ASSERT_TRUE(system);
  auto t = tables();
  SceneTables scene = t->view();
  const std::uint32_t slot =
      bound_character(*system, scene, dressed("masculine"), 2, true, [&] { wait_for_jobs(); });
  // A first steer at heading 0, then heading 1.5 each frame, so the locomotion heading moves
  // toward 1.5 over several frames.
  system->steer(slot, Vec3f{2, 0, 1}, {.speed = 0, .heading = 0, .motion = anim::Motion::Idle});
  for (int frame = 0; frame < 4; ++frame) {
    system->steer(slot, Vec3f{2, 0, 1},
                  {.speed = 0, .heading = 1.5f, .motion = anim::Motion::Idle});
    step(*system, scene);
    const Character& c = system->characters()[slot];
    const float h = c.animation->locomotion.heading;
    EXPECT_GT(h, 0.0f);
    EXPECT_LT(h, 1.5f) << "smoothed, not yet there";
    expect_rows_near(c.transform, facing(2, 1, h), 1e-6f);
    // The row at index `joints` of the character's slot, the same attach row used again in the
    // three-character test.
    const PaletteRow attach = palette::slot_rows(
        system->palette(), c.palette_slot.first)[system->model_sets()[0]->joints];
    const Transform want = expected_held(c.transform, attach);
    expect_rows_near(record_of(t->instances, c.held_instance).rows, want, 1e-5f);
    // The body instance's rows equal the character's transform exactly.
    expect_rows_near(record_of(t->instances, c.instance).rows, c.transform, 0);
    // The box sits 0.08 m from the hand.
    const float dx = want[0][3] - (c.transform[0][0] * attach[3] + c.transform[0][1] * attach[7] +
                                   c.transform[0][2] * attach[11] + c.transform[0][3]);
    // The hand is the attach translation carried through the transform, and the box should sit
    // 0.08 times the length of the attach's y column from it. The y term uses attach[7] and the
    // translation alone, which holds while the transform's middle row is (0, 1, 0, ty).
    const float dy = want[1][3] - (attach[7] + c.transform[1][3]);
    const float dz = want[2][3] - (c.transform[2][0] * attach[3] + c.transform[2][1] * attach[7] +
                                   c.transform[2][2] * attach[11] + c.transform[2][3]);
    EXPECT_NEAR(
        std::sqrt(dx * dx + dy * dy + dz * dz),
        0.08f * std::sqrt(attach[1] * attach[1] + attach[5] * attach[5] + attach[9] * attach[9]),
        1e-5f);
  }
}

TEST_F(CharacterSystemTest, SteeringWithoutAPositionHidesInPlace) {
  auto system = loaded();
  ASSERT_TRUE(system);
  auto t = tables();
  SceneTables scene = t->view();
  const std::uint32_t slot =
      bound_character(*system, scene, model(0), 2, false, [&] { wait_for_jobs(); });
  // steer with a position places the character at once, before any update.
  system->steer(slot, Vec3f{5, 1, 6}, {.speed = 0, .heading = 0.5f});
  const Transform placed = system->characters()[slot].transform;
  expect_rows_near(placed, math::heading_transform({5, 1, 6}, 0.5f), 0);
  // Without a position the character is hidden and its transform stays where it was.
  system->steer(slot, std::nullopt, {.speed = 0, .heading = 0.5f});
  EXPECT_TRUE(system->characters()[slot].hidden);
  EXPECT_EQ(system->characters()[slot].transform, placed);
  step(*system, scene);
  EXPECT_TRUE(record_of(t->instances, system->characters()[slot].instance).flags &
              instance_flags::HIDDEN);
  system->steer(slot, Vec3f{-3, 0, 2}, {.speed = 0, .heading = 0.5f});
  step(*system, scene);
  const GpuInstance& shown = record_of(t->instances, system->characters()[slot].instance);
  EXPECT_FALSE(shown.flags & instance_flags::HIDDEN);
  // rows[0][3] and rows[2][3] are the x and z of the new position.
  EXPECT_EQ(shown.rows[0][3], -3.0f);
  EXPECT_EQ(shown.rows[2][3], 2.0f);
}

TEST_F(CharacterSystemTest, StartingAMotionGivesItsPhase) {
  auto system = loaded();
  ASSERT_TRUE(system);
  // Both characters are inserted unsubmitted at the origin.
  const std::uint32_t body = system->insert(model(0), facing(0, 0), false, false, 0, false);
  const std::uint32_t crew =
      system->insert(*system->model_set(qm_cooked::kCrewSet), facing(0, 0), false, false, 0, false);
  // Starting 0.5 s into the walk: the phase is the offset divided by the clip's duration, so 0.5 s
  // of a 1.25 s walk gives 0.4.
  system->start_motion(body, {.speed = 0, .heading = 0.3f, .motion = anim::Motion::Walk}, 0.5f);
  const anim::MotionSet& body_motion = *system->model_sets()[0]->motion;
  const auto& walking = system->characters()[body].animation->locomotion;
  EXPECT_EQ(walking.current.motion, anim::Motion::Walk);
  EXPECT_NEAR(walking.current.phase, 0.5f / body_motion.walk.duration, 1e-6f);
  // There is no previous motion to blend from.
  EXPECT_FALSE(walking.previous);
  EXPECT_EQ(system->characters()[body].animation->input.heading, 0.3f);
  // The crew set has no run clip: running plays the walk.
  system->start_motion(crew, {.speed = 0, .heading = 0, .motion = anim::Motion::Run}, 0.25f);
  const anim::MotionSet& crew_motion = *system->model_sets()[1]->motion;
  // The crew set's run is its walk clip, with the same duration.
  EXPECT_EQ(crew_motion.run.duration, crew_motion.walk.duration);
  EXPECT_NEAR(system->characters()[crew].animation->locomotion.current.phase,
              0.25f / crew_motion.walk.duration, 1e-6f);
  system->start_motion(77, {}, 1.0f);  // out of range: nothing
}

TEST_F(CharacterSystemTest, StartingAMotionOnASetWithoutOneChangesNothing) {
  qm_cooked::CharacterFolderContents contents = qm_cooked::character_folder_contents();
  qm_cooked::rename_joint(*contents.body, "hand_R", "hand_L");
  auto system = load(contents);
  ASSERT_TRUE(system);
  const std::uint32_t slot = (*system)->insert(model(0), facing(0, 0), false, false, 0, false);
  (*system)->start_motion(slot, {.speed = 1, .motion = anim::Motion::Walk}, 0.5f);
  // The set has no motion, so the character never gets an animation.
  EXPECT_FALSE((*system)->characters()[slot].animation);
  // set_idles reports the missing rig instead of storing idles.
  EXPECT_EQ(
      (*system)->set_idles(
          slot, std::vector<qm_assets::NpcIdle>{{.clip = "idle", .every = {1, 2}, .weight = 1}}, 7),
      std::unexpected("its set has no rig"));
}

TEST_F(CharacterSystemTest, IdlesThatDoNotResolveKeepTheOldOnes) {
  auto system = loaded();
  ASSERT_TRUE(system);
  const std::uint32_t slot = system->insert(model(0), facing(0, 0), false, false, 0, false);
  // One takeover idle with weight 1, set before any motion starts.
  const std::vector<qm_assets::NpcIdle> good{
      {.clip = "idle", .every = {1, 2}, .weight = 1, .mode = qm_assets::IdleMode::Takeover}};
  ASSERT_TRUE(system->set_idles(slot, good, 7));
  // A fresh locomotion takes a copy of the character's idles.
  system->start_motion(slot, {}, 0.0f);
  const Character& c = system->characters()[slot];
  ASSERT_TRUE(c.idles);
  ASSERT_TRUE(c.animation->locomotion.idle) << "a fresh locomotion copies the idles";
  // A copy to compare against after the failed calls.
  const anim::IdlePlayer before = *c.idles;
  const std::vector<qm_assets::NpcIdle> unknown{{.clip = "juggle", .every = {1, 2}, .weight = 1}};
  const auto failed = system->set_idles(slot, unknown, 8);
  ASSERT_FALSE(failed);
  // An unknown clip name is an error and changes nothing.
  EXPECT_EQ(failed.error(), "no clip juggle");
  const std::vector<qm_assets::NpcIdle> weightless{
      {.clip = "idle", .every = {1, 2}, .weight = 0, .mode = qm_assets::IdleMode::Takeover}};
  // Idles whose weights are all zero are refused as well.
  EXPECT_EQ(system->set_idles(slot, weightless, 8), std::unexpected("no idle has a weight"));
  // Both the character's idles and the locomotion's copy keep their state after the failures.
  EXPECT_EQ(c.idles->rng, before.rng);
  EXPECT_EQ(c.idles->idles.size(), 1u);
  EXPECT_EQ(c.animation->locomotion.idle->rng, before.rng);
  // An empty list clears both.
  EXPECT_TRUE(system->set_idles(slot, {}, 0));
  EXPECT_FALSE(c.idles);
  EXPECT_FALSE(c.animation->locomotion.idle);
  EXPECT_TRUE(system->set_idles(99, unknown, 0)) << "a free slot: success, nothing done";
}

// Positions and headings from the host's entities may be anything: the update finishes, and
// a NaN position is at level 0.
TEST_F(CharacterSystemTest, SteeringWithValuesThatAreNotFinite) {
  auto system = loaded();
  ASSERT_TRUE(system);
  auto t = tables();
  SceneTables scene = t->view();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    Vec3f position;
    float heading;
    float speed;
  };
  // NaN and infinities in position, heading and speed. Each character is steered before any update
  // and again every frame.
  const Case cases[] = {{{nan, 0, 0}, 0, 0},
                        {{0, nan, 0}, nan, 1},
                        {{inf, 0, -inf}, inf, inf},
                        {{1, 2, 3}, -inf, nan},
                        {{nan, nan, nan}, nan, -inf}};
  std::vector<std::uint32_t> slots;
  for (const Case& c : cases) {
    // Each is inserted unsubmitted with a held item.
    const std::uint32_t slot =
        system->insert(dressed("masculine"), facing(0, 0), true, false, 0, false);
    system->steer(slot, c.position,
                  {.speed = c.speed, .heading = c.heading, .motion = anim::Motion::Walk});
    slots.push_back(slot);
  }
  for (int frame = 0; frame < 3; ++frame) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
      system->steer(
          slots[i], cases[i].position,
          {.speed = cases[i].speed, .heading = cases[i].heading, .motion = anim::Motion::Run});
    }
    // Waits for the merges spawned by the previous update before the next one lands them.
    wait_for_jobs();
    step(*system, scene);
  }
  EXPECT_EQ(system->characters()[slots[0]].key->level(), 0u) << "NaN: level 0";
  EXPECT_EQ(system->characters()[slots[2]].key->level(), 2u) << "infinitely far: beyond both";
  EXPECT_EQ(system->characters()[slots[4]].key->level(), 0u);
  for (const std::uint32_t slot : slots) EXPECT_TRUE(system->characters()[slot].submitted);
  // The fade byte of a NaN opacity is fully shown.
  system->characters()[slots[1]].opacity = nan;
  // A NaN opacity is set after the updates, just before the skin pass writes the fade bytes.
  qm_gpu::CommandEncoder encoder = device_.create_command_encoder();
  system->skin(encoder, t->stores, t->instances, std::nullopt, false, nullptr);
  t->stores.flush();
  queue_.submit(encoder.finish());
  const Character& faded = system->characters()[slots[1]];
  ASSERT_TRUE(faded.bound());
  // The fade byte reads zero, fully shown, on both the body and the held instance.
  EXPECT_EQ(record_of(t->instances, faded.instance).flags >> instance_flags::FADE_SHIFT, 0u);
  EXPECT_EQ(record_of(t->instances, faded.held_instance).flags >> instance_flags::FADE_SHIFT, 0u);
}

// ---- Three characters from the fixture's looks ----

// Three characters placed from looks and a model set, three frames of the update and the skin
// pass: their instance records, their skinned positions against posing the fixture's pose on
// the CPU, and the held box's rows.
TEST_F(CharacterSystemTest, ThreeCharactersUpdatedAndSkinned) {
  auto loaded_system = load(with_model_parts());
  ASSERT_TRUE(loaded_system) << loaded_system.error().to_string();
  CharacterSystem* system = loaded_system->get();
  auto t = tables();
  SceneTables scene = t->view();
  step(*system, scene);  // the viewer is known: placements are submitted at once
  const auto ada = system->place(ada_look(), kAdaWears, facing(1, 2, 0.4f), true);
  const auto bo = system->place(bo_look(), {}, facing(-2, 3, -1.0f), false);
  const auto crew = system->place_model(qm_cooked::kCrewSet, facing(0, 30));
  ASSERT_TRUE(ada && bo && crew);
  const std::vector<std::uint32_t> slots{*ada, *bo, *crew};
  // Ada walks at 1.2, Bo idles and the crew model walks, each from its own phase offset.
  system->start_motion(*ada, {.speed = 1.2f, .heading = 0.4f, .motion = anim::Motion::Walk}, 0.3f);
  system->start_motion(*bo, {.speed = 0, .heading = -1.0f, .motion = anim::Motion::Idle}, 0.7f);
  system->start_motion(*crew, {.speed = 0, .heading = 0, .motion = anim::Motion::Walk}, 0.1f);
  wait_for_jobs();
  for (int frame = 0; frame < 3; ++frame) {
    // Three frames of 0.05 s, each an update followed by the skin pass.
    step(*system, scene, 0.05f);
    qm_gpu::CommandEncoder encoder = device_.create_command_encoder();
    system->skin(encoder, t->stores, t->instances, std::nullopt, false, nullptr);
    t->stores.flush();
    queue_.submit(encoder.finish());
  }
  EXPECT_EQ(system->counters().skinned, 3u);
  EXPECT_EQ(system->characters()[*crew].key->level(), 1u) << "30 m: level 1";

  for (const std::uint32_t slot : slots) {
    const Character& c = system->characters()[slot];
    ASSERT_TRUE(c.bound()) << slot;
    const LandedLook& look = std::get<LandedLook>(system->looks().at(*c.key).state);
    const GpuInstance& record = record_of(t->instances, c.instance);
    EXPECT_EQ(record.rows, c.transform);
    EXPECT_EQ(record.mesh, c.mesh);
    EXPECT_EQ(record.material_base, look.materials.first);
    EXPECT_EQ(record.tint, look.palettes.first);
    // Aside from the two skinning bits, every character instance carries CHARACTER and
    // CASTS_SHADOW.
    EXPECT_EQ(record.flags & ~(instance_flags::STILL | instance_flags::SECOND_HALF),
              instance_flags::CHARACTER | instance_flags::CASTS_SHADOW);
    // The instance table lists the character's record among its characters.
    EXPECT_TRUE(t->instances.characters().contains(*t->instances.dense_index(c.instance)));

    // The skinned run against the slot's pose, on the CPU.
    const std::span<PaletteRow> rows = palette::slot_rows(system->palette(), c.palette_slot.first);
    // merge_key redoes the merge on the CPU for the character's key, giving the source vertices to
    // pose.
    const auto merged = merge_key(system->model_sets()[c.key->set()]->asset, *c.key);
    ASSERT_TRUE(merged);
    ASSERT_EQ(merged->vertices.size(), c.vertices);
    const auto bytes =
        read_buffer(t->stores.buffer(scene::StoreKind::Positions),
                    12 * std::uint64_t{c.target_base}, 12 * std::uint64_t{c.vertices});
    std::vector<float> gpu(3 * std::size_t{c.vertices});
    std::memcpy(gpu.data(), bytes.data(), bytes.size());
    for (std::size_t v = 0; v < c.vertices; ++v) {
      const std::array<float, 3> cpu = cpu_skinned(merged->vertices[v], rows);
      for (std::size_t r = 0; r < 3; ++r) {
        ASSERT_NEAR(gpu[3 * v + r], cpu[r], 1e-5) << "slot " << slot << " vertex " << v;
      }
    }
  }
  const Character& holder = system->characters()[*ada];
  ASSERT_EQ(holder.state, kBoundWithHeld);
  // The attach row sits at index `joints` of the holder's slot.
  const PaletteRow attach = palette::slot_rows(
      system->palette(), holder.palette_slot.first)[system->model_sets()[0]->joints];
  expect_rows_near(record_of(t->instances, holder.held_instance).rows,
                   expected_held(holder.transform, attach), 1e-5f);
  EXPECT_EQ(system->characters()[*bo].state, kBoundAlone);
}

// ---- The seam over a scene's GPU data ----

// The seam's update and skin pass reach the scene's tables through `gpu_scene()`: a scene
// without GPU data gets nothing done; the fixture's `GpuScene` gets the characters bound,
// their instances among its own and their runs skinned.
TEST_F(CharacterSystemTest, TheSeamWorksOnTheScenesGpuData) {
  auto loaded_system = load(with_model_parts());
  ASSERT_TRUE(loaded_system) << loaded_system.error().to_string();
  CharacterSystem& system = **loaded_system;
  const CameraView view{.eye = {0, 1.7f, 6}, .target = {0, 1, 0}, .far = 100};

  // A RecordingScene has no GPU data, so gpu_scene() is null.
  testing::RecordingScene bare;
  ASSERT_EQ(bare.gpu_scene(), nullptr);
  // Neither the update nor update_palettes does any work here: the viewer stays unknown and the
  // counters stay at their defaults.
  system.update(bare, 0.1, view, kViewHeight, kFovY);
  EXPECT_FALSE(system.viewer_known()) << "nothing done without the scene's GPU data";
  qm_gpu::CommandEncoder bare_encoder = device_.create_command_encoder();
  system.update_palettes(bare_encoder, bare, nullptr, nullptr);
  EXPECT_EQ(system.counters(), CharacterCounters{});

  testing::FixtureScene* fixture = testing::shared_fixture();
  ASSERT_NE(fixture, nullptr);
  GpuScene& scene = *fixture->scene;
  // The shared fixture's instance count, restored at the end.
  const std::size_t before = scene.instances().count();
  const auto ada = system.place(ada_look(), kAdaWears, facing(1, 0, 0.5f), true);
  const auto crew = system.place_model(qm_cooked::kCrewSet, facing(-1, 0));
  ASSERT_TRUE(ada && crew);
  system.start_motion(*ada, {.speed = 1, .heading = 0.5f, .motion = anim::Motion::Walk}, 0.2f);
  // The first update brings the viewer, and both placements are submitted.
  system.update(scene, 1.0 / 60.0, view, kViewHeight, kFovY);  // the viewer: both submitted
  EXPECT_TRUE(system.viewer_known());
  wait_for_jobs();
  system.update(scene, 1.0 / 60.0, view, kViewHeight, kFovY);
  EXPECT_EQ(system.counters().merges_landed, 2u);
  // Two character bodies plus Ada's held box.
  EXPECT_EQ(scene.instances().count(), before + 3) << "two characters and the held box";
  const Character& c = system.characters()[*ada];
  ASSERT_EQ(c.state, kBoundWithHeld);
  EXPECT_EQ(record_of(scene.instances(), c.instance).rows, c.transform);
  EXPECT_TRUE(scene.instances().characters().contains(*scene.instances().dense_index(c.instance)));

  // The skin pass with the main view's planes: both in view and skinned.
  const testing::FixtureFrame frame = testing::prepare_frame(scene);
  // The frame's params are copied into the eye the skin pass culls against.
  FrustumEye eye{};
  std::memcpy(eye.data(), &frame.params, eye.size());
  qm_gpu::CommandEncoder encoder = device_.create_command_encoder();
  system.update_palettes(encoder, scene, &eye, nullptr);
  scene.stores().flush();
  queue_.submit(encoder.finish());
  EXPECT_EQ(system.counters().skinned, 2u);

  // Leave the shared scene as it was.
  SceneTables tables{scene.stores(), scene.geometry(), scene.materials(), scene.palettes(),
                     scene.instances()};
  // Releasing both through tables over the shared scene takes back their instances.
  system.release(tables, *ada);
  system.release(tables, *crew);
  EXPECT_EQ(scene.instances().count(), before);
}

// ---- The cast and the vehicles ----

// The cast over the real system and the vehicles over a placed set in the fixture's scene, on
// flat ground: a rider seated on a lit vehicle and two walkers dressed alike, then one walker
// leaving.
TEST_F(CharacterSystemTest, TheCastDressesSeatsAndReleasesOverTheRealSystem) {
  // The character folder plus one cooked mesh (and its texture) for the vehicle's parts.
  qm_cooked::CookedFolder folder =
      qm_cooked::character_folder(qm_cooked::character_folder_contents());
  // Default grid; grid_names gives the model and metal asset names that the vehicle needs.
  const qm_cooked::GridSpec grid;
  const qm_cooked::GridNames names = qm_cooked::grid_names(grid);
  for (qm_cooked::CookedAsset& asset : qm_cooked::grid_cooked_folder(grid).assets) {
    // Only the grid's model and its metal asset join the character folder.
    if (asset.name == names.model || asset.name == names.metal) folder.assets.push_back(asset);
  }
  fs::remove_all(dir_);
  qm_cooked::write_cooked_folder(dir_, folder);
  auto loaded_system = CharacterSystem::load(device_, queue_, dir_, {}, pool_);
  ASSERT_TRUE(loaded_system) << loaded_system.error().to_string();
  CharacterSystem& system = **loaded_system;
  // The vehicles read the same folder.
  auto vehicles = vehicles::VehicleSystem::create(dir_);

  testing::FixtureScene* fixture = testing::shared_fixture();
  ASSERT_NE(fixture, nullptr);
  GpuScene& scene = *fixture->scene;
  const std::size_t before = scene.instances().count();
  testing::RecordingWorld world;
  // Flat ground at height 0 under every x and z.
  world.ground = [](double x, double z) {
    return std::optional<GroundPoint>(
        GroundPoint{static_cast<float>(x), 0.0f, static_cast<float>(z)});
  };

  const auto text = [](std::string t) { return std::make_shared<const std::string>(std::move(t)); };
  // One body and two steering wheels at sides -1 and 1, each with its own hub.
  VehicleModel model{.body = text(names.model), .wheelbase = 2.0};
  for (const double side : {-1.0, 1.0}) {
    model.wheels.push_back(
        WheelModel{.mesh = text(names.model),
                   .a = 0.8 * side,
                   .b = 1.0,
                   .radius = 0.3,
                   .rest = {{{side, 0, 0, 0.8 * side}, {0, 1, 0, 0.3}, {0, 0, 1, -1}}},
                   .hub_mesh = text(names.model),
                   .hub = {{{1, 0, 0, 0.7 * side}, {0, 1, 0, 0.3}, {0, 0, 1, -1}}},
                   .steers = true});
  }
  // car-1 at (2, -1) with four contact points, two lamps, and the lamps on.
  const VehicleRecord car{
      .x = 2,
      .z = -1,
      .name = text("car-1"),
      .mesh = text(names.model),
      .contact_points = std::make_shared<const std::vector<std::array<double, 2>>>(
          std::vector<std::array<double, 2>>{{-0.8, 1}, {0.8, 1}, {-0.8, -1}, {0.8, -1}}),
      .lamps = std::make_shared<const std::vector<std::array<double, 3>>>(
          std::vector<std::array<double, 3>>{{-0.6, 1.8, 0.7}, {0.6, 1.8, 0.7}}),
      .model = std::make_shared<const VehicleModel>(model),
      .lamps_on = true};

  // Wraps a look and kAdaWears' equipment into an Appearance. Each call makes a new object, so the
  // walkers get equal contents in separate objects.
  const auto dressed = [&](const qm_assets::NpcLook& look) {
    Appearance::Worn worn{.look = look};
    for (const auto& pair : kAdaWears) worn.equipment.emplace_back(pair.first, pair.second);
    return std::make_shared<const Appearance>(Appearance{.form = std::move(worn)});
  };
  const std::array<double, 3> seat_offset{0.4, 0.2, 1.0};
  // Rider 1 is seated in car-1 at seat_offset.
  const EntityRecord rider{.id = 1, .appearance = dressed(ada_look()), .motion = 3};
  EntityRecord seated = rider;
  seated.seat = EntitySeat{.vehicle = text("car-1"), .offset = seat_offset};
  // Equal looks in two objects: one merge for both.
  const EntityRecord walker{
      .id = 2, .x = -1, .z = 1, .appearance = dressed(bo_look()), .speed = 1.2f, .motion = 1};
  // Walkers 2 and 3 differ only in id and x.
  EntityRecord other = walker;
  other.id = 3;
  other.x = 1;
  other.appearance = dressed(bo_look());

  const CameraView view{.eye = {0, 1.7f, 6}, .target = {0, 1, 0}, .far = 100};
  const Instant t0 = std::chrono::steady_clock::now();
  std::shared_ptr<const VehicleLights> lights;
  // Vehicles update first so the seat exists when the cast redresses. Then the characters update,
  // and the test waits for the jobs.
  const auto frame = [&](int i, const std::vector<EntityRecord>& entities) {
    lights = vehicles->update(scene, std::nullopt, {car}, world, 1.0 / 60.0,
                              t0 + std::chrono::milliseconds(16 * i));
    system.redress(scene, entities, {}, vehicles.get(), world);
    system.update(scene, 1.0 / 60.0, view, kViewHeight, kFovY);
    wait_for_jobs();
  };
  // Three frames give the merges time to be spawned, finish and land.
  for (int i = 0; i < 3; ++i) frame(i, {seated, walker, other});

  // The vehicle's body, wheels and hubs are scene instances under their names.
  std::vector<std::string> placed;
  // The body under its own name and four more items under numbered suffixes.
  for (const auto& [key, item] : vehicles->placed().item_sync().items()) placed.push_back(key);
  EXPECT_THAT(placed,
              ::testing::UnorderedElementsAre("car-1", "car-1#0", "car-1#1", "car-1#2", "car-1#3"));
  ASSERT_TRUE(lights);
  EXPECT_EQ(lights->lamps.size(), 2u);

  // The rider stands at the seat point; the walkers share one look.
  const cast::Cast& cast = system.cast_state();
  ASSERT_EQ(cast.entries.size(), 3u);
  // The world point of seat_offset on car-1.
  const auto seat = vehicles->seat("car-1", seat_offset);
  ASSERT_TRUE(seat);
  const Character& c = system.characters()[cast.entries.at(1).slot];
  // The rider's translation equals that point.
  EXPECT_EQ((Vec3f{c.transform[0][3], c.transform[1][3], c.transform[2][3]}), *seat);
  const std::uint32_t walker_slot = cast.entries.at(2).slot;
  const std::uint32_t other_slot = cast.entries.at(3).slot;
  const MergeKey walker_key = *system.characters()[walker_slot].key;
  EXPECT_EQ(walker_key, *system.characters()[other_slot].key);
  // Both walkers' characters use the one cached look.
  EXPECT_EQ(users_of(system, walker_key), 2u);
  EXPECT_TRUE(system.characters()[walker_slot].bound());

  // One walker leaves: its character is released, the other keeps the look and its mesh.
  frame(3, {seated, walker});
  // Frame 3 leaves walker 3 out.
  EXPECT_FALSE(system.characters()[other_slot].occupied());
  EXPECT_EQ(users_of(system, walker_key), 1u);
  EXPECT_TRUE(system.characters()[walker_slot].bound());

  // Leave the shared scene as it was.
  lights = vehicles->update(scene, std::nullopt, {}, world, 0, t0 + std::chrono::seconds(1));
  // An empty vehicle list and no entities release everything this test placed.
  system.redress(scene, {}, {}, vehicles.get(), world);
  EXPECT_TRUE(system.cast_state().entries.empty());
  EXPECT_EQ(scene.instances().count(), before);
}

// ---- A still to look at ----

std::array<float, 3> decode_octahedral(std::uint32_t word) {
  // Each 16-bit half is a signed value scaled to -1..1. It is clamped at -1 because -32768 / 32767
  // falls just below.
  const auto snorm = [](std::uint32_t bits) {
    return std::max(static_cast<float>(static_cast<std::int16_t>(bits & 0xFFFF)) / 32767.0f, -1.0f);
  };
  std::array<float, 3> n{snorm(word), snorm(word >> 16), 0};
  // z is what |x| + |y| leaves of 1. Where z is negative, x and y fold back toward the axes by -z.
  // For example, word 0 decodes to (0, 0, 1).
  n[2] = 1 - std::abs(n[0]) - std::abs(n[1]);
  const float t = std::max(-n[2], 0.0f);
  n[0] += n[0] >= 0 ? -t : t;
  n[1] += n[1] >= 0 ? -t : t;
  // The folded vector is scaled to unit length.
  const float l = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  return {n[0] / l, n[1] / l, n[2] / l};
}

// Flat-shaded triangles of skinned positions into a square panel of an RGBA picture: an
// orthographic view turned `yaw` radians about y from the front (+z towards the viewer), the
// positions fitted to the panel, with a depth buffer.
struct Panel {
  // The whole picture's pixels, four bytes each, shared by every panel.
  std::vector<std::uint8_t>& rgba;
  std::uint32_t width;  // of the whole picture
  // x0 is the panel's left column in the picture; side is its width and height in pixels.
  std::uint32_t x0, side;
  float yaw;
};

void draw_panel(const Panel& p, std::span<const float> positions,
                std::span<const std::uint32_t> normals, std::span<const std::uint32_t> indices,
                std::span<const std::array<std::uint16_t, 4>> colours) {
  // The view turns every point about y by yaw.
  const float cy = std::cos(p.yaw), sy = std::sin(p.yaw);
  const auto view = [&](float x, float y, float z) {
    return std::array<float, 3>{cy * x - sy * z, y, sy * x + cy * z};
  };
  const std::size_t count = positions.size() / 3;
  // The turned x and y extents over all positions.
  std::array<float, 2> lo{1e30f, 1e30f}, hi{-1e30f, -1e30f};
  for (std::size_t v = 0; v < count; ++v) {
    const auto q = view(positions[3 * v], positions[3 * v + 1], positions[3 * v + 2]);
    for (std::size_t k = 0; k < 2; ++k)
      lo[k] = std::min(lo[k], q[k]), hi[k] = std::max(hi[k], q[k]);
  }
  // The larger of width and height, at least 1e-3, so a degenerate run never divides by zero.
  const float extent = std::max({hi[0] - lo[0], hi[1] - lo[1], 1e-3f});
  // Fits the larger extent to 90% of the panel. For example, a 1.8 m figure in a 128-pixel panel
  // gives 64 pixels per metre.
  const float scale = 0.9f * static_cast<float>(p.side) / extent;
  const float mid_x = 0.5f * (lo[0] + hi[0]), mid_y = 0.5f * (lo[1] + hi[1]);
  const auto project = [&](std::uint32_t v) {
    const auto q = view(positions[3 * std::size_t{v}], positions[3 * std::size_t{v} + 1],
                        positions[3 * std::size_t{v} + 2]);
    // Centred in the panel, with pixel y growing downward as view y falls. The view z is kept for
    // depth.
    return std::array<float, 3>{(q[0] - mid_x) * scale + 0.5f * p.side,
                                (mid_y - q[1]) * scale + 0.5f * p.side, q[2]};
  };
  // Depth starts at -1e30, and a larger view z, nearer since +z faces the viewer, wins.
  std::vector<float> depth(std::size_t{p.side} * p.side, -1e30f);
  // The t + 2 bound stops before a trailing partial triangle.
  for (std::size_t t = 0; t + 2 < indices.size(); t += 3) {
    const auto a = project(indices[t]), b = project(indices[t + 1]), c = project(indices[t + 2]);
    // Twice the signed pixel area; triangles with near-zero area are skipped.
    const float area = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
    if (std::abs(area) < 1e-9f) continue;
    std::array<float, 3> n{};
    std::array<float, 3> colour{};
    // Face normal and colour are averaged over the three corners, with colours at 16 bits per
    // channel.
    for (const std::uint32_t v : {indices[t], indices[t + 1], indices[t + 2]}) {
      const auto nv = decode_octahedral(normals[v]);
      const auto turned = view(nv[0], nv[1], nv[2]);
      for (std::size_t k = 0; k < 3; ++k) {
        n[k] += turned[k] / 3;
        colour[k] += static_cast<float>(colours[v][k]) / 65535.0f / 3;
      }
    }
    // Two-sided: the sheets of the fixture are seen from either side.
    const float light = 0.3f + 0.7f * std::abs(0.3f * n[1] + 0.95f * n[2]);
    // Clamps a span to the panel's pixel range.
    const auto bound = [&](float lo_v, float hi_v) {
      return std::pair{std::max(0, static_cast<int>(lo_v)),
                       std::min(static_cast<int>(p.side) - 1, static_cast<int>(hi_v))};
    };
    const auto [min_x, max_x] = bound(std::min({a[0], b[0], c[0]}), std::max({a[0], b[0], c[0]}));
    const auto [min_y, max_y] = bound(std::min({a[1], b[1], c[1]}), std::max({a[1], b[1], c[1]}));
    for (int y = min_y; y <= max_y; ++y) {
      for (int x = min_x; x <= max_x; ++x) {
        const float px = static_cast<float>(x) + 0.5f, py = static_cast<float>(y) + 0.5f;
        // Barycentric weights. Dividing by the signed area makes all three non-negative inside the
        // triangle for either winding.
        const float w0 = ((b[0] - px) * (c[1] - py) - (b[1] - py) * (c[0] - px)) / area;
        const float w1 = ((c[0] - px) * (a[1] - py) - (c[1] - py) * (a[0] - px)) / area;
        const float w2 = 1 - w0 - w1;
        if (w0 < 0 || w1 < 0 || w2 < 0) continue;
        const float z = w0 * a[2] + w1 * b[2] + w2 * c[2];
        float& d = depth[static_cast<std::size_t>(y) * p.side + static_cast<std::size_t>(x)];
        // Only a nearer or equal depth overwrites the pixel.
        if (z < d) continue;
        d = z;
        // Row y of the whole picture, offset by the panel's x0.
        std::uint8_t* out = &p.rgba[4 * (static_cast<std::size_t>(y) * p.width + p.x0 +
                                         static_cast<std::size_t>(x))];
        for (std::size_t k = 0; k < 3; ++k) {
          out[k] = static_cast<std::uint8_t>(std::clamp(colour[k] * light, 0.0f, 1.0f) * 255);
        }
        out[3] = 255;
      }
    }
  }
}

// Two characters of one look skinned on the device, one in its bind pose and one mid-stride,
// each from the front and from the side: "characters_skinned.png".
TEST_F(CharacterSystemTest, ASkinnedCharacterStill) {
  auto system = loaded();
  ASSERT_TRUE(system);
  auto t = tables();
  SceneTables scene = t->view();
  scene::Instances instances;
  const MergeKey key = dressed("masculine");
  const auto merged =
      merge::outfit(system->model_sets()[0]->asset, std::get<MergeKey::Dressed>(key.value).outfit);
  ASSERT_TRUE(merged);
  // merge_and_land spawns the key again, and that request finds this entry.
  system->spawn_merge(key);
  merge_and_land(*system, scene, key);
  ASSERT_TRUE(is_landed(*system, key));
  const std::uint32_t n = static_cast<std::uint32_t>(merged->vertices.size());
  // The still character starts at target 0, and the walking one at 2n, after the still one's two
  // halves.
  const std::uint32_t still = bind_landed(*system, *t, instances, key, 0, at(0));
  const std::uint32_t walking = bind_landed(*system, *t, instances, key, 2 * n, at(1));
  system->characters()[still].animation.reset();
  // A walk at 1.4 m/s, and one update of 0.3 s moves it into its stride.
  system->characters()[walking].animation->input = {
      .speed = 1.4f, .heading = 0, .motion = anim::Motion::Walk};
  system->update_tables(scene, 0.3f, {0, 0, 0}, 720.0f, 0.6981317f);
  qm_gpu::CommandEncoder encoder = device_.create_command_encoder();
  system->skin(encoder, t->stores, instances, std::nullopt, false, nullptr);
  t->stores.flush();
  queue_.submit(encoder.finish());
  ASSERT_EQ(system->counters().skinned, 2u);

  const auto position_bytes =
      read_buffer(t->stores.buffer(scene::StoreKind::Positions), 0, 12 * 4 * std::size_t{n});
  const auto normal_bytes =
      read_buffer(t->stores.buffer(scene::StoreKind::Normals), 0, 4 * 4 * std::size_t{n});
  std::vector<float> positions(3 * 4 * std::size_t{n});
  std::vector<std::uint32_t> normals(4 * std::size_t{n});
  std::memcpy(positions.data(), position_bytes.data(), position_bytes.size());
  std::memcpy(normals.data(), normal_bytes.data(), normal_bytes.size());
  std::vector<std::uint32_t> indices;
  // The indices of every draw range, joined in order.
  for (const merge::DrawRange& r : merged->ranges) {
    indices.insert(indices.end(), merged->indices.begin() + r.first_index,
                   merged->indices.begin() + r.first_index + r.index_count);
  }

  // Four panels of 128 pixels side by side make a 512 by 128 picture.
  constexpr std::uint32_t kSide = 128, kWidth = 4 * kSide;
  std::vector<std::uint8_t> rgba(std::size_t{kWidth} * kSide * 4, 0);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    // Background colour for every pixel before drawing.
    rgba[i] = 40, rgba[i + 1] = 44, rgba[i + 2] = 52, rgba[i + 3] = 255;
  }
  std::size_t moved = 0;
  for (std::uint32_t c = 0; c < 2; ++c) {
    // Run c starts at vertex 2n c, float 6n c, and spans the n vertices of its first half. Normals
    // use the same vertex offsets.
    const auto run = std::span(positions).subspan(std::size_t{c} * 6 * n, 3 * std::size_t{n});
    const auto run_normals = std::span(normals).subspan(std::size_t{c} * 2 * n, n);
    // Still character in panels 0 and 1, walking one in panels 2 and 3, each from the front at yaw
    // 0 and from the side at 0.9 rad.
    draw_panel({rgba, kWidth, 2 * c * kSide, kSide, 0.0f}, run, run_normals, indices,
               merged->colours);
    draw_panel({rgba, kWidth, (2 * c + 1) * kSide, kSide, 0.9f}, run, run_normals, indices,
               merged->colours);
  }
  // Counts vertices of the walking run's first half that differ from the still run's first half by
  // more than 1e-3, summed over the axes.
  for (std::uint32_t v = 0; v < n; ++v) {
    float d = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      d += std::abs(positions[6 * std::size_t{n} + 3 * v + k] - positions[3 * v + k]);
    }
    moved += d > 1e-3f;
  }
  EXPECT_GT(moved, n / 10) << "the walking character is posed away from its bind pose";
  // The picture goes to the still path named characters_skinned.
  const auto written =
      capture::write_png(testing::still_path("characters_skinned"), kWidth, kSide, rgba);
  EXPECT_TRUE(written);
}

}  // namespace
}  // namespace qm_render::characters
