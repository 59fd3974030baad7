/*
 * Checks the table that maps stable handles to a dense array of GPU instance records. It covers
 * swap-on-remove with handle reuse, pending changed and moved ranges, the change level, motion
 * slots that keep a record's rows from before a move, the touched-record list with its copying and
 * in-place takes, and uploads into in-memory stores. Most tests drive one table through an ordered
 * series of calls, or build two tables in different ways and compare every mirror (records, back,
 * slots, characters, ranges, level). Order matters throughout: upload_motions consumes the level
 * and pending ranges, and the takes empty the touched list, so later expectations assume those
 * resets happened. MemoryStores logs each write, which the tests count and read back.
 */
#include "render/scene/instances.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "render/scene/tests/memory_stores.hpp"

namespace {

using namespace qm_render;
using namespace qm_render::scene;
using qm_render::testing::MemoryStores;

// Rows are identity with x in the fourth column of the first row; other fields keep GpuInstance's
// defaults, so two records differ only by mesh, flags and x.
GpuInstance record(std::uint32_t mesh, std::uint32_t flags = 0, float x = 0) {
  GpuInstance r;
  r.rows = {{{1, 0, 0, x}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
  r.mesh = mesh;
  r.flags = flags;
  return r;
}

// Gives the same rows that record builds, so rows_at(0) equals the rows of any record made with
// the default x.
Rows rows_at(float x) { return {{{1, 0, 0, x}, {0, 1, 0, 0}, {0, 0, 1, 0}}}; }

// Mesh ids in dense order, which shows where each record sits after swaps.
std::vector<std::uint32_t> meshes(const Instances& t) {
  std::vector<std::uint32_t> out;
  for (const GpuInstance& r : t.records()) out.push_back(r.mesh);
  return out;
}

// The store's records, as many as the table holds.
std::vector<GpuInstance> stored(const MemoryStores& stores, const Instances& t) {
  // Only the first count records are compared, so store contents past the table's end after
  // removals do not matter.
  return stores.read<GpuInstance>(StoreKind::Instances, 0, t.count());
}

// An in-place take as one list: the listed records, then the inserted ones where they lie.
std::vector<GpuInstance> joined(const Instances& t, const Instances::TouchedRecords& taken) {
  // Copies the listed records, then appends the table's current records in the inserted range.
  // This equals a copying take as long as the in-place inserts have not changed since.
  std::vector<GpuInstance> out = taken.listed;
  out.insert(out.end(), t.records().begin() + taken.inserted.start,
             t.records().begin() + taken.inserted.end);
  return out;
}

// One scripted step: an operation, then what the table holds, and any further check.
struct Step {
  std::string what;
  std::function<void(Instances&, MemoryStores&)> run;
  std::vector<std::uint32_t> back;    // handles in dense order
  std::vector<std::uint32_t> meshes;  // the records' meshes in dense order
  // Expected level after the step.
  std::uint8_t level;
  // Expected pending changed range; nullopt when nothing is pending.
  std::optional<DenseRange> changed;
  // Expected pending moved range; nullopt when nothing has moved.
  std::optional<DenseRange> moved;
  // Given the table, the stores and the number of writes before the step.
  std::function<void(const Instances&, const MemoryStores&, std::size_t)> check = nullptr;
};

// One table and one store live through every step, so each step's expectations assume every
// earlier step has run.
TEST(Instances, HandlesStayStableAcrossRemovalsAndReuse) {
  // Holds upload_motions' result, letting a check see the level the upload consumed while the step
  // itself sees the reset level.
  std::uint8_t returned = 0;
  std::vector<std::uint32_t> handles;
  const auto upload = [&](Instances& t, MemoryStores& s) { returned = t.upload_motions(s); };
  const std::vector<Step> steps = {
      {"three inserts give handles 0, 1, 2",
       [&](Instances& t, MemoryStores&) {
         // On a fresh table, handles are handed out in insertion order from 0.
         handles = t.insert(std::vector{record(10), record(11), record(12)});
       },
       {0, 1, 2},
       {10, 11, 12},
       CHANGED_ANY,
       DenseRange{0, 3},
       std::nullopt,
       [&](const Instances&, const MemoryStores&, std::size_t) {
         EXPECT_EQ(handles, (std::vector<std::uint32_t>{0, 1, 2}));
       }},
      {"the upload writes them and resets the level",
       upload,
       {0, 1, 2},
       {10, 11, 12},
       CHANGED_NOTHING,
       std::nullopt,
       std::nullopt,
       [&](const Instances& t, const MemoryStores& s, std::size_t) {
         // The upload reports CHANGED_ANY, the level it consumed, while the table's own level is
         // already back to CHANGED_NOTHING.
         EXPECT_EQ(returned, CHANGED_ANY);
         EXPECT_EQ(stored(s, t), t.records());
       }},
      {"removing handle 0 moves handle 2's record to dense 0",
       [&](Instances& t, MemoryStores&) { t.remove(std::vector<std::uint32_t>{0}); },
       {2, 1},
       {12, 11},
       CHANGED_ANY,
       DenseRange{0, 1},
       std::nullopt,
       [&](const Instances& t, const MemoryStores&, std::size_t) {
         // Handle 2's record, last at dense 2, fills the hole at dense 0, so changed is {0, 1}:
         // only the overwritten index. Dense 1 keeps handle 1.
         EXPECT_EQ(t.dense_index(2), 0u);
         // A removed handle has no dense index until it is reused.
         EXPECT_EQ(t.dense_index(0), std::nullopt);
       }},
      {"the next insert reuses handle 0",
       [&](Instances& t, MemoryStores&) { handles = t.insert(std::vector{record(13)}); },
       {2, 1, 0},
       {12, 11, 13},
       CHANGED_ANY,
       DenseRange{0, 3},
       std::nullopt,
       [&](const Instances&, const MemoryStores&, std::size_t) {
         // The freed handle 0 is given out before the new handle 3.
         EXPECT_EQ(handles, std::vector<std::uint32_t>{0});
       }},
      {"upload", upload, {2, 1, 0}, {12, 11, 13}, CHANGED_NOTHING, std::nullopt, std::nullopt},
      {"removing the last record moves nothing and widens by its old index",
       [&](Instances& t, MemoryStores&) { t.remove(std::vector<std::uint32_t>{0}); },
       {2, 1},
       {12, 11},
       CHANGED_ANY,
       DenseRange{2, 3},
       std::nullopt},
      {"the upload clamps the range away: nothing is written",
       upload,
       {2, 1},
       {12, 11},
       CHANGED_NOTHING,
       std::nullopt,
       std::nullopt,
       [&](const Instances&, const MemoryStores& s, std::size_t writes) {
         // `writes` is the log size taken before the step; an equal size means the pending range
         // {2, 3} lay past the two remaining records and nothing was written.
         EXPECT_EQ(returned, CHANGED_ANY);
         EXPECT_EQ(s.log.size(), writes);
       }},
      {"removing it again, or a handle never given, does nothing",
       [&](Instances& t, MemoryStores&) {
         // Handle 0 is already free and 7 was never given; both are ignored without raising the
         // level.
         t.remove(std::vector<std::uint32_t>{0, 7});
       },
       {2, 1},
       {12, 11},
       CHANGED_NOTHING,
       std::nullopt,
       std::nullopt},
      {"equal rows touch nothing, take no slot, widen nothing",
       [&](Instances& t, MemoryStores&) {
         (void)t.take_touched();
         // The take first clears earlier entries. Handle 1's record was made with x = 0, so
         // rows_at(0) equals its rows.
         t.update(std::vector{RowsUpdate{1, rows_at(0)}});
       },
       {2, 1},
       {12, 11},
       CHANGED_NOTHING,
       std::nullopt,
       std::nullopt,
       [&](const Instances& t, const MemoryStores&, std::size_t) {
         // No touched entry is made for an update that leaves the rows equal.
         EXPECT_TRUE(t.touched().empty());
         // No motion slot is taken by an update that leaves the rows equal.
         EXPECT_TRUE(t.motion_slots().empty());
       }},
      {"a move widens the moved range and raises no level",
       [&](Instances& t, MemoryStores&) {
         // x goes 0 to 5 for handle 1 at dense 1. This widens moved to {1, 2} but leaves changed
         // and the level untouched.
         t.update(std::vector{RowsUpdate{1, rows_at(5)}});
       },
       {2, 1},
       {12, 11},
       CHANGED_NOTHING,
       std::nullopt,
       DenseRange{1, 2}},
  };
  Instances t;
  MemoryStores stores;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // Log size before the step, which checks compare against to count the step's writes.
    const std::size_t writes = stores.log.size();
    step.run(t, stores);
    EXPECT_EQ(t.back(), step.back);
    EXPECT_EQ(meshes(t), step.meshes);
    EXPECT_EQ(t.level(), step.level);
    EXPECT_EQ(t.changed(), step.changed);
    EXPECT_EQ(t.moved(), step.moved);
    // dense_index must invert back for every dense index.
    for (std::uint32_t d = 0; d < t.back().size(); ++d) EXPECT_EQ(t.dense_index(t.back()[d]), d);
    if (step.check) step.check(t, stores, writes);
  }
}

// Room made once for a set inserted in pieces: no piece moves the records, and the table ends
// as one insert of the whole set leaves it, with freed handles reused first.
TEST(Instances, RoomMadeOnceHoldsEveryPiece) {
  // Builds the same starting table twice: once filled by several insert_records calls after one
  // reserve, once by a single insert.
  struct Case {
    const char* name;
    std::uint32_t before;  // records inserted first
    // Handles freed after the first inserts; these are reused before new ones.
    std::vector<std::uint32_t> removed;
    // Records in the whole set.
    std::uint32_t set;
    // Records per insert_records call; the last piece takes the remainder.
    std::uint32_t piece;
  };
  // 1000 in pieces of 64 ends with a piece of 40; 300 in pieces of 7 ends with a piece of 6.
  const Case cases[] = {
      {"into an empty table", 0, {}, 1000, 64},
      {"after records, uneven pieces", 5, {}, 300, 7},
      {"after removals, whose handles come back first", 10, {2, 7, 3}, 200, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<GpuInstance> set;
    // Distinct meshes and x values make any reordering visible.
    for (std::uint32_t i = 0; i < c.set; ++i) set.push_back(record(100 + i, 0, float(i)));
    Instances pieces, whole;
    for (Instances* t : {&pieces, &whole}) {
      for (std::uint32_t i = 0; i < c.before; ++i) t->insert_one(record(i));
      // An empty removal list leaves the table as it is.
      t->remove(c.removed);
    }
    // Only `pieces` reserves; `whole` shows what one insert of the full set produces.
    pieces.reserve(c.set);
    // The three base pointers are captured after the reserve; an unchanged pointer after each
    // piece means no reallocation happened.
    const GpuInstance* records = pieces.records().data();
    const std::uint32_t* back = pieces.back().data();
    const InstanceSlot* slots = pieces.slots().data();
    std::vector<std::uint32_t> handles;
    for (std::uint32_t from = 0; from < c.set; from += c.piece) {
      // For the first case, the last call has from = 960, so n = min(64, 40) = 40.
      const auto n = std::min(c.piece, c.set - from);
      const std::vector<std::uint32_t> got =
          pieces.insert_records(std::span<const GpuInstance>(set).subspan(from, n));
      handles.insert(handles.end(), got.begin(), got.end());
      EXPECT_EQ(pieces.records().data(), records) << from;
      EXPECT_EQ(pieces.back().data(), back) << from;
      EXPECT_EQ(pieces.slots().data(), slots) << from;
    }
    // Pieces must return the same handles, in the same order, as one insert, freed handles
    // included.
    EXPECT_EQ(handles, whole.insert_records(set));
    EXPECT_EQ(pieces.records(), whole.records());
    EXPECT_EQ(pieces.back(), whole.back());
    EXPECT_EQ(pieces.slots(), whole.slots());
    // The touched lists must match too, so inserting in pieces must not list records differently.
    EXPECT_EQ(pieces.touched(), whole.touched());
  }
}

TEST(Instances, FirstMoveGivesAMotionSlotWithTheRowsBeforeIt) {
  Instances t;
  MemoryStores stores;
  // The first record sits at x = 2, so its pre-move rows are rows_at(2).
  const auto h = t.insert(std::vector{record(1, 0, 2), record(2)});
  // The upload and take clear the pending state from the insert, leaving only the move's effects
  // to check.
  t.upload_motions(stores);
  (void)t.take_touched();
  // Moving x from 2 to 7 is the record's first change of rows, so it takes a motion slot.
  t.update(std::vector{RowsUpdate{h[0], rows_at(7)}});
  ASSERT_EQ(t.motion_slots().size(), 1u);
  // The random test checks a record's motion against motion_slots()[motion - 1], so motion 1 names
  // slot 0. A motion of 0 means the record has no slot.
  EXPECT_EQ(t.motion_slots()[0], (MotionSlot{1, h[0]}));
  EXPECT_EQ(t.records()[0].motion, 1u);
  // The slot's mirror holds the rows from before the move.
  EXPECT_EQ(t.motions()[0], rows_at(2));
  // Touched holds the record as it was, then as it is.
  ASSERT_EQ(t.touched().size(), 2u);
  EXPECT_EQ(t.touched()[0].rows, rows_at(2));
  EXPECT_EQ(t.touched()[1].rows, rows_at(7));
  // A move raises no level, so the upload reports CHANGED_NOTHING even though it writes.
  EXPECT_EQ(t.upload_motions(stores), CHANGED_NOTHING);
  // The store got the rows before the move; the slot now holds the rows after it.
  EXPECT_EQ(stores.read<Rows>(StoreKind::InstanceMotions, 0, 1)[0], rows_at(2));
  // After the upload, the slot mirror holds the current rows, ready to be the pre-move rows of the
  // next move.
  EXPECT_EQ(t.motions()[0], rows_at(7));
  EXPECT_EQ(stored(stores, t), t.records());
  // A second move keeps the slot, which still holds the last upload's rows.
  t.set_rows(std::vector{RowsUpdate{h[0], rows_at(9)}});
  // No upload has happened since, so the mirror still holds rows_at(7), not rows_at(9).
  EXPECT_EQ(t.motions()[0], rows_at(7));
  EXPECT_EQ(t.records()[0].motion, 1u);
  EXPECT_EQ(t.touched().size(), 2u);  // set_rows records nothing

  // A NaN is a change every time.
  Rows nan = rows_at(9);
  // NaN never compares equal, so setting these rows again is never treated as an unchanged update.
  nan[1][3] = std::numeric_limits<float>::quiet_NaN();
  t.set_rows(std::vector{RowsUpdate{h[1], nan}});
  t.upload_motions(stores);
  t.set_rows(std::vector{RowsUpdate{h[1], nan}});
  // The upload cleared moved, so this range comes only from the second set_rows with identical NaN
  // rows.
  EXPECT_EQ(t.moved(), (DenseRange{1, 2}));

  // A removed instance's slot goes to the next instance that moves.
  t.remove(std::vector{h[0]});
  const auto h2 = t.insert(std::vector{record(3)});
  t.set_rows(std::vector{RowsUpdate{h2[0], rows_at(1)}});
  // The new instance's first move takes the freed slot rather than adding a second one.
  EXPECT_EQ(t.records()[t.dense_index(h2[0]).value()].motion, 1u);
  EXPECT_EQ(t.motion_slots()[0], (MotionSlot{1, h2[0]}));
}

TEST(Instances, HidingAndLevels) {
  Instances t;
  MemoryStores stores;
  const auto h = t.insert(
      std::vector{record(1, instance_flags::CHARACTER), record(2, instance_flags::CHARACTER)});
  // characters holds dense indices of records flagged CHARACTER.
  EXPECT_EQ(t.characters(), (std::set<std::uint32_t>{0, 1}));
  // An insert made only of character records raises the level only to CHANGED_CHARACTERS.
  EXPECT_EQ(t.upload_motions(stores), CHANGED_CHARACTERS);
  EXPECT_EQ(t.upload_motions(stores), CHANGED_NOTHING);
  // set_hidden returns true when at least one record's flags changed, and it ORs HIDDEN into the
  // existing flags.
  EXPECT_TRUE(t.set_hidden(std::vector{Visibility{h[1], true}}));
  EXPECT_EQ(t.records()[1].flags, instance_flags::CHARACTER | instance_flags::HIDDEN);
  // False: h[1] is already hidden and handle 9 was never given, so no flag changes.
  EXPECT_FALSE(t.set_hidden(std::vector{Visibility{h[1], true}, Visibility{9, false}}));
  // Hiding a character raised the level to CHANGED_CHARACTERS.
  EXPECT_EQ(t.upload_motions(stores), CHANGED_CHARACTERS);
  t.insert(std::vector{record(3)});
  // Inserting a plain record raises the level to CHANGED_ANY.
  EXPECT_EQ(t.upload_motions(stores), CHANGED_ANY);
  // Removing a character moves the other one's record; the set follows it.
  t.remove(std::vector{h[0]});
  // The set now holds only dense 1; dense 0 was refilled by the last record, which is not a
  // character.
  EXPECT_EQ(t.characters(), (std::set<std::uint32_t>{1}));
  // Replacing a character with a plain record drops its index from the set.
  t.replace(h[1], record(4));
  EXPECT_TRUE(t.characters().empty());
  // The replace and the removal leave the level at CHANGED_ANY.
  EXPECT_EQ(t.upload_motions(stores), CHANGED_ANY);
}

TEST(Instances, SetFlagsWritesTheTouchedSpanAtOnce) {
  Instances t;
  MemoryStores stores;
  // Handles 0 to 3 sit at dense 0 to 3.
  const auto h = t.insert(std::vector{record(1), record(2), record(3), record(4)});
  t.upload_motions(stores);
  // Clearing the log leaves only set_flags' writes to count.
  stores.log.clear();
  // Mask 0 changes nothing but still writes records 1 to 3.
  t.set_flags(std::vector{FlagsUpdate{h[3], 0, 0xFF}, FlagsUpdate{h[1], 0, 0xFF},
                          FlagsUpdate{42, 0xFF, 0xFF}},
              stores);
  // The two live handles lie at dense 1 and 3, and handle 42 is skipped. They are written as one
  // span covering dense 1 through 3, the untouched dense 2 included.
  ASSERT_EQ(stores.log.size(), 1u);
  // With 80-byte records (4,096 bytes holding 51 of them), dense 1 to 3 start at byte 80 and span
  // 3 × 80 = 240 bytes.
  EXPECT_EQ(stores.log[0], (MemoryStores::Write{StoreKind::Instances, 80, 240}));
  // The second field is the mask and the third the value. The record's flags were 0, so the result
  // is exactly the value's bits that lie inside the mask.
  t.set_flags(std::vector{FlagsUpdate{h[2], instance_flags::SECOND_HALF | 0xFF000000u,
                                      instance_flags::SECOND_HALF | 0x80000000u}},
              stores);
  EXPECT_EQ(t.records()[2].flags, instance_flags::SECOND_HALF | 0x80000000u);
  EXPECT_EQ(stored(stores, t), t.records());
  // set_flags writes the store itself, so it leaves no level, no pending range and no touched
  // entry.
  EXPECT_EQ(t.level(), CHANGED_NOTHING);
  EXPECT_EQ(t.changed(), std::nullopt);
  EXPECT_TRUE(t.touched().size() == 4u);  // the inserts only
}

TEST(Instances, UploadThatCannotGrowTheStoreKeepsItsRangesPending) {
  // 4,096 bytes hold 51 records.
  MemoryStores stores({.max_buffer_size = 4096, .max_storage_buffer_binding_size = 4096});
  Instances t;
  // Sixty records exceed what the store can hold.
  t.insert(std::vector<GpuInstance>(60, record(1)));
  EXPECT_EQ(t.upload_motions(stores), CHANGED_ANY);
  // An upload that could not grow the store reports the level but keeps changed {0, 60} pending
  // for a later upload.
  EXPECT_EQ(t.changed(), (DenseRange{0, 60}));
  std::vector<std::uint32_t> extra(9);
  // On a fresh table, handles 51 to 59 are the last nine dense records, so removing them moves
  // nothing and leaves 51 records.
  for (std::uint32_t i = 0; i < 9; ++i) extra[i] = 51 + i;
  t.remove(extra);
  EXPECT_EQ(t.upload_motions(stores), CHANGED_ANY);
  // Once 51 records fit, the pending range is written and cleared.
  EXPECT_EQ(t.changed(), std::nullopt);
  EXPECT_EQ(stored(stores, t), t.records());
}

// Taking a vector over leaves the table as inserting a copy of it would, and on a table that
// never held a record keeps the vector's own storage.
TEST(Instances, InsertTakingMatchesInsert) {
  struct Case {
    std::string what;
    std::function<void(Instances&)> before;  // brings the table to the case's start
    std::vector<GpuInstance> records;
    // Whether the table taking the vector must end up using the vector's own buffer.
    bool keeps_storage;
  };
  // Leaves handle 0 free, with handle 1's record moved to dense 0.
  const auto removed_one = [](Instances& t) {
    t.insert(std::vector{record(1), record(2)});
    t.remove(std::vector<std::uint32_t>{0});
  };
  // Leaves a table that has held records, is now empty, and has nothing pending.
  const auto emptied = [](Instances& t) {
    t.insert(std::vector{record(1)});
    t.remove(std::vector<std::uint32_t>{0});
    MemoryStores stores;
    (void)t.upload_motions(stores);
    (void)t.take_touched();
  };
  const std::vector<Case> cases = {
      {"fresh, plain records", [](Instances&) {}, {record(10), record(11, 0, 2)}, true},
      {"fresh, a character among them",
       [](Instances&) {},
       {record(10), record(11, instance_flags::CHARACTER), record(12)},
       true},
      {"fresh, characters only", [](Instances&) {}, {record(7, instance_flags::CHARACTER)}, true},
      {"fresh, nothing", [](Instances&) {}, {}, false},
      {"a freed handle waits", removed_one, {record(20), record(21)}, false},
      {"emptied again after use", emptied, {record(30), record(31), record(32)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Instances inserted, taken;
    c.before(inserted);
    c.before(taken);
    const std::vector<std::uint32_t> handles = inserted.insert(c.records);
    std::vector<GpuInstance> records = c.records;
    // The buffer address is taken before the move so it can be compared afterwards.
    const GpuInstance* storage = records.data();
    taken.insert_taking(std::move(records));
    EXPECT_EQ(taken.records(), inserted.records());
    EXPECT_EQ(taken.back(), inserted.back());
    EXPECT_EQ(taken.slots(), inserted.slots());
    EXPECT_EQ(taken.touched(), inserted.touched());
    EXPECT_EQ(taken.characters(), inserted.characters());
    EXPECT_EQ(taken.changed(), inserted.changed());
    EXPECT_EQ(taken.moved(), inserted.moved());
    EXPECT_EQ(taken.level(), inserted.level());
    // dense_index is checked per handle to cover slot state that back alone would not show.
    for (const std::uint32_t h : handles) EXPECT_EQ(taken.dense_index(h), inserted.dense_index(h));
    if (c.keeps_storage) {
      EXPECT_EQ(taken.records().data(), storage);
    }
    // Both go on alike: the next handle and a removal that moves the last record.
    EXPECT_EQ(taken.insert_one(record(99)), inserted.insert_one(record(99)));
    // Removing handle 0 exercises the swap of the last record in both tables.
    taken.remove(std::vector<std::uint32_t>{0});
    inserted.remove(std::vector<std::uint32_t>{0});
    EXPECT_EQ(taken.back(), inserted.back());
    EXPECT_EQ(taken.records(), inserted.records());
    EXPECT_EQ(taken.characters(), inserted.characters());
  }
}

// Changes since the last take are listed with each record as it was when it changed, in order;
// the records inserted since stay in the table, unless a change would alter, move or follow
// them, which lists them first.
TEST(Instances, TouchedKeepsInsertsAsTheyWereAndInOrder) {
  // c and d sit at x = 4 and x = 5, so a listed copy shows whether it kept its inserted rows.
  const GpuInstance a = record(1), b = record(2), c = record(3, 0, 4), d = record(4, 0, 5);
  // Returns a copy with HIDDEN added, the form a hidden record is listed in.
  const auto hidden = [](GpuInstance r) {
    r.flags |= instance_flags::HIDDEN;
    return r;
  };
  // Returns a copy at x, the form a record is listed in after an update.
  const auto at = [](GpuInstance r, float x) {
    r.rows = rows_at(x);
    return r;
  };
  // Handles 0 and 1 hold `a` and `b`, already taken; `c` and `d` get handles 2 and 3.
  struct Case {
    std::string what;
    std::function<void(Instances&)> run;
    std::vector<GpuInstance> touched;
    // The in-place take returns these as `listed`; the rest are read from the table's inserted
    // range.
    std::size_t listed;  // how many the in-place take copies
  };
  const std::vector<Case> cases = {
      {"inserts alone stay in place",
       [&](Instances& t) {
         t.insert(std::vector{c, d});
       },
       {c, d},
       0},
      {"one at a time, too",
       [&](Instances& t) {
         t.insert_one(c);
         t.insert_records(std::vector{d});
       },
       {c, d},
       0},
      {"a change before the inserts comes first",
       [&](Instances& t) {
         // Hiding a (handle 0) lists it before the insert that follows, so only that one entry is
         // copied.
         t.set_hidden(std::vector{Visibility{0, true}});
         t.insert(std::vector{c});
       },
       {hidden(a), c},
       1},
      {"hiding an inserted record lists the inserts before it",
       [&](Instances& t) {
         t.insert(std::vector{c, d});
         // c is hidden while still an in-place insert, so c and d are copied first, then c as
         // hidden.
         t.set_hidden(std::vector{Visibility{2, true}});
       },
       {c, d, hidden(c)},
       3},
      {"moving an inserted record keeps the rows it was inserted with",
       [&](Instances& t) {
         t.insert(std::vector{c, d});
         // set_rows adds no entry of its own, but changing d's rows in the table forces c and d to
         // be copied with the rows they were inserted with.
         t.set_rows(std::vector{RowsUpdate{3, rows_at(9)}});
       },
       {c, d},
       2},
      {"moving an older record leaves the inserts in place",
       [&](Instances& t) {
         t.insert(std::vector{c, d});
         // set_rows adds no entry, and the inserts' own rows are unchanged, so they stay in place.
         t.set_rows(std::vector{RowsUpdate{1, rows_at(9)}});
       },
       {c, d},
       0},
      {"an update of an inserted record lists it as it was, then as it is",
       [&](Instances& t) {
         t.insert(std::vector{c});
         // update lists c as it was and then at x = 9, after the insert itself.
         t.update(std::vector{RowsUpdate{2, rows_at(9)}});
       },
       {c, c, at(c, 9)},
       3},
      {"flags of an inserted record keep the inserted flags",
       [&](Instances& t) {
         t.insert(std::vector{c, d});
         MemoryStores stores;
         // Mask 0xF00 with value 0x300 changes c's flags, so c and d are copied with their
         // inserted flags.
         t.set_flags(std::vector{FlagsUpdate{2, 0xF00u, 0x300u}}, stores);
       },
       {c, d},
       2},
      {"flags of an older record leave the inserts in place",
       [&](Instances& t) {
         t.insert(std::vector{c, d});
         MemoryStores stores;
         t.set_flags(std::vector{FlagsUpdate{0, 0xF00u, 0x300u}}, stores);
       },
       {c, d},
       0},
      {"flags that stay as they are leave the inserts in place",
       [&](Instances& t) {
         t.insert(std::vector{c});
         MemoryStores stores;
         // Value 0 inside mask 0xF00 leaves c's zero flags as they are, so nothing is copied.
         t.set_flags(std::vector{FlagsUpdate{2, 0xF00u, 0}}, stores);
       },
       {c},
       0},
      {"removing an inserted record moves the last one into its place",
       [&](Instances& t) {
         t.insert(std::vector{c, d});
         // d moves into c's dense slot, so the inserts are copied first, followed by the entry for
         // the removal.
         t.remove(std::vector<std::uint32_t>{2});
       },
       {c, d, c},
       3},
      {"replacing an inserted record",
       [&](Instances& t) {
         t.insert(std::vector{c});
         // As with update, the record is listed as it was (c), then as it is (d), after the
         // insert.
         t.replace(2, d);
       },
       {c, c, d},
       3},
      {"inserts after a take, only",
       [&](Instances& t) {
         t.insert(std::vector{c});
         (void)t.take_touched();
         // The take reset the list, so only d, inserted afterwards, is counted and it stays in
         // place.
         t.insert(std::vector{d});
       },
       {d},
       0},
      {"inserts after a change that listed earlier inserts",
       [&](Instances& t) {
         // Removing a at dense 0 moves c, the last record, into its place; c and a are copied, and
         // the later insert d stays in place.
         t.insert(std::vector{c});
         t.remove(std::vector<std::uint32_t>{0});
         t.insert(std::vector{d});
       },
       {c, a, d},
       2},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    Instances t;
    t.insert(std::vector{a, b});
    (void)t.take_touched();
    cs.run(t);
    EXPECT_EQ(t.touched(), cs.touched);
    // A copy lets the in-place take and the copying take start from the same state.
    Instances in_place = t;
    const Instances::TouchedRecords taken = in_place.take_touched_in_place();
    EXPECT_EQ(taken.listed.size(), cs.listed);
    EXPECT_EQ(joined(in_place, taken), cs.touched);
    EXPECT_TRUE(in_place.touched().empty());
    EXPECT_EQ(t.take_touched(), cs.touched);
    EXPECT_TRUE(t.touched().empty());
  }

  // A table that takes a vector over counts all of it as inserted, in place.
  Instances fresh;
  // A fresh table that takes a vector over treats every element as an in-place insert.
  fresh.insert_taking(std::vector{c, d});
  const Instances::TouchedRecords taken = fresh.take_touched_in_place();
  EXPECT_TRUE(taken.listed.empty());
  EXPECT_EQ(taken.inserted, (DenseRange{0, 2}));
}

// Random operations against the table's invariants, and the stores against its mirrors.
TEST(Instances, AgreesWithItsInvariantsUnderRandomOperations) {
  // A fixed seed makes the 3,000 steps the same on every run.
  std::mt19937 random(5);
  Instances t;
  MemoryStores stores;
  // Handles the test believes are live; compared with count after every step.
  std::vector<std::uint32_t> live;  // handles the test holds
  const auto pick = [&]() -> std::uint32_t {
    // Sometimes a stale or never-given handle.
    if (live.empty() || random() % 10 == 0) return random() % 64;
    return live[random() % live.size()];
  };
  for (int step = 0; step < 3000; ++step) {
    // Values 0 to 7 pick an operation; 8 falls to the upload.
    const unsigned op = random() % 9;
    // Snapshot of the motion mirrors; the upload branch retakes it right before uploading.
    std::vector<Rows> before_upload = t.motions();
    switch (op) {
      case 0: {
        std::vector<GpuInstance> records;
        for (unsigned i = random() % 4; i > 0; --i)
          records.push_back(record(random() % 5, random() % 4 == 0 ? instance_flags::CHARACTER : 0,
                                   static_cast<float>(random() % 3)));
        // Widens changed over exactly the dense range the new records took.
        const auto first = static_cast<std::uint32_t>(t.count());
        const auto handles = random() % 2 ? t.insert(records) : t.insert_records(records);
        t.widen_changed(first, static_cast<std::uint32_t>(t.count()));
        live.insert(live.end(), handles.begin(), handles.end());
        break;
      }
      case 1: {
        const std::uint32_t h = pick();
        t.remove(std::vector{h});
        // std::erase does nothing when h was not live, matching a remove the table ignores.
        std::erase(live, h);
        break;
      }
      case 2:
        t.update(std::vector{RowsUpdate{pick(), rows_at(static_cast<float>(random() % 3))}});
        break;
      case 3:
        t.set_rows(std::vector{RowsUpdate{pick(), rows_at(static_cast<float>(random() % 3))}});
        break;
      case 4: t.set_hidden(std::vector{Visibility{pick(), random() % 2 == 0}}); break;
      case 5:
        t.replace(pick(), record(random() % 5, random() % 3 == 0 ? instance_flags::CHARACTER : 0));
        break;
      case 6:
        // Only bits 8 to 11 are touched, with a value from 0 to 15 shifted into them.
        t.set_flags(std::vector{FlagsUpdate{pick(), 0x00000F00u,
                                            static_cast<std::uint32_t>(random() % 16 << 8)}},
                    stores);
        break;
      case 7: {
        // Both takes give what `touched` shows, the in-place one without copying the inserts.
        const std::vector<GpuInstance> expected = t.touched();
        // Alternates between the two takes so both are checked against the same kind of
        // expectation.
        if (step % 2 == 0) {
          ASSERT_EQ(t.take_touched(), expected) << "step " << step;
        } else {
          ASSERT_EQ(joined(t, t.take_touched_in_place()), expected) << "step " << step;
        }
        ASSERT_TRUE(t.touched().empty()) << "step " << step;
        break;
      }
      default: {
        before_upload = t.motions();
        t.upload_motions(stores);
        // The records store must mirror the table after every upload.
        ASSERT_EQ(stored(stores, t), t.records()) << "after step " << step;
        if (!before_upload.empty()) {
          // The motion store receives the mirrors as they were before the upload, which then
          // refreshes them.
          ASSERT_EQ(stores.read<Rows>(StoreKind::InstanceMotions, 0, before_upload.size()),
                    before_upload)
              << "after step " << step;
        }
        break;
      }
    }
    // Invariants.
    ASSERT_EQ(t.back().size(), t.count());
    std::size_t live_slots = 0;
    // Each live slot must point at a dense index whose back entry names that handle again.
    for (std::uint32_t h = 0; h < t.slots().size(); ++h) {
      if (t.slots()[h].live == 0) continue;
      ++live_slots;
      const std::uint32_t d = t.slots()[h].dense;
      ASSERT_LT(d, t.count());
      ASSERT_EQ(t.back()[d], h) << "step " << step;
    }
    // Live slots and records must match in number, so no record lacks a slot.
    ASSERT_EQ(live_slots, t.count());
    std::set<std::uint32_t> characters;
    for (std::uint32_t d = 0; d < t.count(); ++d) {
      const GpuInstance& r = t.records()[d];
      if ((r.flags & instance_flags::CHARACTER) != 0) characters.insert(d);
      // A nonzero motion is a 1-based slot index, and that slot must name the record's own handle.
      if (r.motion != 0) {
        ASSERT_LE(r.motion, t.motion_slots().size());
        ASSERT_EQ(t.motion_slots()[r.motion - 1], (MotionSlot{1, t.back()[d]})) << "step " << step;
      }
    }
    // The character set must hold exactly the dense indices whose records carry CHARACTER.
    ASSERT_EQ(t.characters(), characters) << "step " << step;
    ASSERT_EQ(live.size(), t.count());
  }
}

}  // namespace
