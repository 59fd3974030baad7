// The keyed item sync over scripted frames: what is drawn where after each frame, how many
// meshes each frame asked for, and which frames leave the instance table untouched.

#include "render/scene/item_sync.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "render/scene/tests/memory_stores.hpp"
#include "render/tests/log_capture.hpp"
#include "render/tests/support/doubles.hpp"

namespace qm_render::testing {
namespace {

using namespace qm_render::scene;

// A position coordinate that must find no ground.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Ground stands at height 2; past x = 100 lies a region that is resident only when a frame
// says so.
constexpr float kGround = 2.0f;
// Ground lookups at x ≥ 100 fail whenever the bench's far_resident is false.
constexpr double kFarRegion = 100.0;

// The models the test scene can draw, by mesh id; any other name has no mesh.
const std::map<std::string, std::uint32_t> kModels = {{"box", 1}, {"crate", 2}};

// One list entry of a frame: key, model name, position on the ground plane, and a y offset for the
// rows.
struct Item {
  const char* key;
  const char* name;
  double x = 0;
  double z = 0;
  float y = 0;  // the rows' y offset
};

struct Frame {
  std::vector<Item> items{};
  // Passed to the sync unchanged. The scripts show that any change to it, absent or present, makes
  // the next sync place every item again.
  std::optional<std::uint64_t> space{};
  // Copied into the bench before the frame runs.
  bool far_resident = true;
  // Drawn instances, "key=model@x,y", sorted.
  std::vector<std::string> drawn{};
  // Mesh lookups the frame must make, counted whether they succeed or not.
  std::size_t meshes_asked = 0;
  // Nothing touched in the instance table: no record, no changed or moved range, no motion.
  bool quiet = false;
};

// One bench per script, so frames in a script share the sync state and table.
struct Script {
  const char* name;
  ItemPlacement placement = ItemPlacement::OnGround;
  std::vector<Frame> frames;
};

// Wraps the text in a shared const string, the form the sync receives names and keys in.
SharedText text(const char* t) { return std::make_shared<const std::string>(t); }

// Rows are identity with the item's y in the second row's fourth column; position carries x and z.
PlacedItem placed(const Item& item) {
  return PlacedItem{.key = text(item.key),
                    .name = text(item.name),
                    .position = {item.x, item.z},
                    .rows = {{{1, 0, 0, 0}, {0, 1, 0, item.y}, {0, 0, 1, 0}}}};
}

// Reverse lookup from mesh id to model name, giving "?" for any id not in kModels.
std::string model_of(std::uint32_t mesh) {
  for (const auto& [name, id] : kModels)
    if (id == mesh) return name;
  return "?";
}

class SyncBench {
 public:
  // Both lambdas capture this, so they read this bench's far_resident and count into its asked.
  explicit SyncBench(ItemPlacement placement) : sync(placement) {
    world.ground = [this](double x, double z) -> std::optional<GroundPoint> {
      // Returns a point rather than nullopt, so an item in the NaN script stays undrawn even
      // though the world still answers with a point.
      if (std::isnan(x) || std::isnan(z)) return GroundPoint{};  // a careless world
      if (x >= kFarRegion && !far_resident) return std::nullopt;
      // Ground height is always kGround, so OnGround items end at y = 2 plus their offset.
      return GroundPoint{static_cast<float>(x), kGround, static_cast<float>(z)};
    };
    meshes = [this](const SharedText& name) -> std::optional<ItemMesh> {
      // Counts before the lookup, so a model name without a mesh is counted too.
      ++asked;
      const auto found = kModels.find(*name);
      if (found == kModels.end()) return std::nullopt;
      // Material base is ten times the mesh id: 10 for box, 20 for crate.
      return ItemMesh{.mesh = found->second, .material_base = 10 * found->second};
    };
  }

  void run(std::optional<std::uint64_t> space, const std::vector<Item>& items) {
    std::vector<PlacedItem> list;
    for (const Item& item : items) list.push_back(placed(item));
    sync_world_instances(sync, instances, space, list, world, meshes);
  }

  // Reads x from rows[0][3] and y from rows[1][3] of each entry's record. Sorting keeps the list
  // independent of map and dense order, and an entry without a live instance is reported instead
  // of skipped.
  std::vector<std::string> drawn() const {
    std::vector<std::string> out;
    for (const auto& [key, entry] : sync.items()) {
      const auto dense = instances.dense_index(entry.handle);
      if (!dense) {
        out.push_back(key + " has no instance");
        continue;
      }
      const GpuInstance& r = instances.records()[*dense];
      out.push_back(fmt::format("{}={}@{},{}", key, model_of(r.mesh), r.rows[0][3], r.rows[1][3]));
    }
    std::ranges::sort(out);
    return out;
  }

  RecordingWorld world;
  MemoryStores stores;
  Instances instances;
  ItemSync sync;
  ItemMeshes meshes;
  bool far_resident = true;
  std::size_t asked = 0;
};

// Each frame is checked for what is drawn, one instance per map entry, mesh lookups, generation,
// and, on quiet frames, that the table was left untouched.
TEST(ItemSync, ScriptedFramesKeepTheInstancesInStepWithTheList) {
  const std::vector<Script> scripts = {
      {"an empty list removes every instance and empties the map",
       ItemPlacement::OnGround,
       {{.items = {{"a", "box"}, {"b", "crate", 3}},
         .drawn = {"a=box@0,2", "b=crate@3,2"},
         .meshes_asked = 2},
        {.items = {}, .drawn = {}}}},
      {"the same list twice inserts and changes nothing the second time",
       ItemPlacement::OnGround,
       {{.items = {{"a", "box", 1}, {"b", "crate", 2}},
         .drawn = {"a=box@1,2", "b=crate@2,2"},
         .meshes_asked = 2},
        {.items = {{"a", "box", 1}, {"b", "crate", 2}},
         .drawn = {"a=box@1,2", "b=crate@2,2"},
         .quiet = true}}},
      {"a known item that moved follows its ground",
       ItemPlacement::OnGround,
       {{.items = {{"a", "box", 1}}, .drawn = {"a=box@1,2"}, .meshes_asked = 1},
        {.items = {{"a", "box", 4}}, .drawn = {"a=box@4,2"}}}},
      {"a changed model name under the same key replaces the instance in one sync",
       ItemPlacement::OnGround,
       {{.items = {{"a", "box"}}, .drawn = {"a=box@0,2"}, .meshes_asked = 1},
        {.items = {{"a", "crate"}}, .drawn = {"a=crate@0,2"}, .meshes_asked = 1}}},
      {"a new item over a missing region waits for it",
       ItemPlacement::OnGround,
       {{.items = {{"f", "box", 150}}, .far_resident = false, .drawn = {}, .quiet = true},
        {.items = {{"f", "box", 150}}, .far_resident = false, .drawn = {}, .quiet = true},
        {.items = {{"f", "box", 150}}, .drawn = {"f=box@150,2"}, .meshes_asked = 1}}},
      {"a known item whose ground vanished keeps its instance and last rows",
       ItemPlacement::OnGround,
       {{.items = {{"f", "box", 150}}, .drawn = {"f=box@150,2"}, .meshes_asked = 1},
        {.items = {{"f", "box", 160}},
         .far_resident = false,
         .drawn = {"f=box@150,2"},
         .quiet = true}}},
      {"a NaN position finds no ground and waits",
       ItemPlacement::OnGround,
       {{.items = {{"n", "box", kNaN}, {"m", "box", 0, kNaN}}, .drawn = {}, .quiet = true}}},
      {"a model without a mesh is asked for again each sync and never drawn",
       ItemPlacement::OnGround,
       {{.items = {{"m", "missing"}}, .drawn = {}, .meshes_asked = 1, .quiet = true},
        {.items = {{"m", "missing"}}, .drawn = {}, .meshes_asked = 1, .quiet = true}}},
      {"absent to present space key places everything again",
       ItemPlacement::OnGround,
       {{.items = {{"a", "box"}}, .drawn = {"a=box@0,2"}, .meshes_asked = 1},
        {.items = {{"a", "box"}}, .space = 7, .drawn = {"a=box@0,2"}, .meshes_asked = 1}}},
      {"a space key change between two values places everything again",
       ItemPlacement::OnGround,
       {{.items = {{"a", "box"}}, .space = 7, .drawn = {"a=box@0,2"}, .meshes_asked = 1},
        {.items = {{"a", "box"}}, .space = 8, .drawn = {"a=box@0,2"}, .meshes_asked = 1}}},
      {"present to absent space key places everything again",
       ItemPlacement::OnGround,
       {{.items = {{"a", "box"}}, .space = 7, .drawn = {"a=box@0,2"}, .meshes_asked = 1},
        {.items = {{"a", "box"}}, .drawn = {"a=box@0,2"}, .meshes_asked = 1}}},
      {"the same space key twice removes nothing",
       ItemPlacement::OnGround,
       {{.items = {{"a", "box"}}, .space = 7, .drawn = {"a=box@0,2"}, .meshes_asked = 1},
        {.items = {{"a", "box"}}, .space = 7, .drawn = {"a=box@0,2"}, .quiet = true}}},
      {"a space change with an item over missing ground leaves it out until the ground comes",
       ItemPlacement::OnGround,
       {{.items = {{"f", "box", 150}}, .space = 1, .drawn = {"f=box@150,2"}, .meshes_asked = 1},
        {.items = {{"f", "box", 150}}, .space = 2, .far_resident = false, .drawn = {}},
        {.items = {{"f", "box", 150}}, .space = 2, .drawn = {"f=box@150,2"}, .meshes_asked = 1}}},
      {"a litter item half a unit up stands half a unit above the ground",
       ItemPlacement::OnGround,
       {{.items = {{"a", "box", 0, 0, 0.5f}}, .drawn = {"a=box@0,2.5"}, .meshes_asked = 1}}},
      {"a vehicle half a unit up stands at height 0.5 whatever the ground",
       ItemPlacement::OwnHeight,
       {{.items = {{"v", "box", 0, 0, 0.5f}}, .drawn = {"v=box@0,0.5"}, .meshes_asked = 1},
        {.items = {{"v", "box", 1, 0, 0.5f}}, .drawn = {"v=box@1,0.5"}}}},
      {"a key listed twice is drawn once, from its first listing",
       ItemPlacement::OnGround,
       {{.items = {{"a", "box", 1}, {"a", "crate", 2}, {"b", "box", 3}, {"b", "box", 4}},
         .drawn = {"a=box@1,2", "b=box@3,2"},
         .meshes_asked = 2},
        {.items = {{"a", "box", 1}, {"a", "box", 1}, {"b", "box", 3}},
         .drawn = {"a=box@1,2", "b=box@3,2"},
         .quiet = true},
        {.items = {{"a", "crate", 1}, {"a", "box", 1}},
         .drawn = {"a=crate@1,2"},
         .meshes_asked = 1}}},
  };
  for (const Script& script : scripts) {
    SCOPED_TRACE(script.name);
    SyncBench bench(script.placement);
    for (std::size_t f = 0; f < script.frames.size(); ++f) {
      SCOPED_TRACE(fmt::format("frame {}", f));
      const Frame& frame = script.frames[f];
      // The world's residency and the lookup count are set per frame before the sync runs.
      bench.far_resident = frame.far_resident;
      bench.asked = 0;
      (void)bench.instances.upload_motions(bench.stores);
      (void)bench.instances.take_touched();
      // Motion slot count before the sync; a quiet frame must take no new slot.
      const std::size_t motions = bench.instances.motion_slots().size();
      bench.run(frame.space, frame.items);
      EXPECT_EQ(bench.drawn(), frame.drawn);
      EXPECT_EQ(bench.instances.count(), bench.sync.items().size());
      EXPECT_EQ(bench.asked, frame.meshes_asked);
      // The generation counts syncs, reaching f + 1 after frame f.
      EXPECT_EQ(bench.sync.generation(), f + 1);
      if (frame.quiet) {
        EXPECT_TRUE(bench.instances.touched().empty());
        EXPECT_FALSE(bench.instances.changed());
        EXPECT_FALSE(bench.instances.moved());
        EXPECT_EQ(bench.instances.motion_slots().size(), motions);
      }
    }
  }
}

TEST(ItemSync, InsertedInstancesCastShadowsOnlyAndReachEverywhere) {
  SyncBench bench(ItemPlacement::OnGround);
  bench.run(std::nullopt, {{"a", "crate", 1, 2, 0.25f}});
  ASSERT_EQ(bench.instances.count(), 1u);
  const GpuInstance& r = bench.instances.records()[0];
  // y is ground 2 plus 0.25, and z = 2 lands in the third row's fourth column. Flags hold only
  // CASTS_SHADOW, and reach is UNBOUNDED_REACH.
  EXPECT_EQ(r, (GpuInstance{.rows = {{{1, 0, 0, 1}, {0, 1, 0, 2.25f}, {0, 0, 1, 2}}},
                            .mesh = 2,
                            .material_base = 20,
                            .tint = 0xFFFFFFFF,
                            .flags = instance_flags::CASTS_SHADOW,
                            .origin = 0,
                            .reach = UNBOUNDED_REACH,
                            .sway = 0,
                            .motion = 0}));
  EXPECT_EQ(bench.instances.changed(), (DenseRange{0, 1}));
  // A move goes through the rows update: the instance gets a motion slot.
  bench.run(std::nullopt, {{"a", "crate", 5, 2, 0.25f}});
  EXPECT_EQ(bench.instances.records()[0].motion, 1u);
  EXPECT_EQ(bench.instances.moved(), (DenseRange{0, 1}));
}

// The same duplicate in three frames logs a single warning for a; b is warned about only when it
// is duplicated in the last frame.
TEST(ItemSync, AKeyListedTwiceIsWarnedAboutOnce) {
  LogCapture log;
  SyncBench bench(ItemPlacement::OnGround);
  for (int frame = 0; frame < 3; ++frame) {
    bench.run(std::nullopt, {{"a", "box"}, {"a", "box"}, {"a", "crate"}, {"b", "box"}});
  }
  bench.run(std::nullopt, {{"b", "box"}, {"b", "box"}});
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "WARN qm_render::litter: placed item a is listed twice; drawing the first",
                "WARN qm_render::litter: placed item b is listed twice; drawing the first"}));
  // The last list holds only b, so a's instance is removed and b keeps its first listing.
  EXPECT_EQ(bench.drawn(), std::vector<std::string>{"b=box@0,2"});
  EXPECT_EQ(bench.instances.count(), 1u);
}

TEST(ItemSync, MissingTextsReadAsEmpty) {
  SyncBench bench(ItemPlacement::OnGround);
  // Fails the test if the sync passes a null name, even though the default PlacedItem leaves its
  // texts null.
  bench.meshes = [](const SharedText& name) -> std::optional<ItemMesh> {
    EXPECT_TRUE(name);
    return ItemMesh{.mesh = 1};
  };
  // A default PlacedItem: no key or name text and a zero position.
  const std::vector<PlacedItem> list = {PlacedItem{}};
  sync_world_instances(bench.sync, bench.instances, std::nullopt, list, bench.world, bench.meshes);
  // The empty key shows as nothing before "=". Mesh 1 maps to box, and y is the ground height of
  // 2.
  EXPECT_EQ(bench.drawn(), std::vector<std::string>{"=box@0,2"});
  // The same list again is the same item.
  sync_world_instances(bench.sync, bench.instances, std::nullopt, list, bench.world, bench.meshes);
  // A second sync with the same empty key finds the existing entry rather than adding another
  // instance.
  EXPECT_EQ(bench.instances.count(), 1u);
}

}  // namespace
}  // namespace qm_render::testing
