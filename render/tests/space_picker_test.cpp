/*
 * Tests SpacePicker, a list of spaces with an open flag, a cursor and a selection. toggle opens
 * the list with the cursor on the selection and closes it again. move steps the cursor with
 * wraparound, and only while open. confirm commits the cursor as the selection, closes, and enters
 * that space in the content's world, copying the entered view distance and camera rig back into
 * the content. apply routes the engine's PickerOp values to these operations. RecordingScene and
 * RecordingWorld record the calls they receive.
 */
#include "render/space_picker.hpp"

#include <gtest/gtest.h>

#include "render/tests/support/doubles.hpp"

namespace qm_render {
namespace {

using qm_engine::PickerOp;
using testing::RecordingScene;
using testing::RecordingWorld;

Space space(std::string name, std::uint64_t columns, std::uint64_t rows,
            std::optional<std::array<double, 2>> start = std::nullopt, std::int64_t level = 0) {
  return Space{.grid = {.columns = columns, .rows = rows},
               .name = std::move(name),
               .title = "title",
               .start = start,
               .level = level};
}

// Names are the indices as text, so a space's name tells its position.
SpacePicker picker_of(std::size_t n, std::uint64_t selected = 0) {
  SpacePicker picker;
  for (std::size_t i = 0; i < n; ++i) picker.spaces.push_back(space(std::to_string(i), 4, 4));
  picker.selected = selected;
  return picker;
}

TEST(SpacePicker, ToggleOpensAtTheSelectedSpace) {
  SpacePicker picker = picker_of(5, 3);
  picker.cursor = 1;
  picker.toggle();
  EXPECT_TRUE(picker.open);
  EXPECT_EQ(picker.cursor, 3U);
  // Closing puts the cursor back on the selection, so this move from 3 to 4 is dropped.
  picker.move(1);
  picker.toggle();
  EXPECT_FALSE(picker.open);
  EXPECT_EQ(picker.cursor, 3U);
}

TEST(SpacePicker, MovesWrapBothWays) {
  struct Case {
    std::size_t n;
    std::uint64_t from;
    std::int32_t step;
    std::uint64_t to;
  };
  // Steps are taken modulo the count. From 0 in 3, -1 gives 2; from 95 in 100, +10 gives 5.
  // INT32_MIN and INT32_MAX are each 1 modulo 3, so from 1 both reach 2. With one space every step
  // stays at 0.
  const Case cases[] = {
      {3, 0, -1, 2},     {3, 0, 10, 1}, {3, 2, 1, 0},         {100, 95, 10, 5},
      {100, 0, -10, 90}, {1, 0, -7, 0}, {3, 1, INT32_MIN, 2}, {3, 1, INT32_MAX, 2},
  };
  for (const Case& c : cases) {
    SpacePicker picker = picker_of(c.n, c.from);
    picker.toggle();
    picker.move(c.step);
    EXPECT_EQ(picker.cursor, c.to) << c.n << " " << c.from << " " << c.step;
  }
}

TEST(SpacePicker, NothingMovesOrEntersWhileClosed) {
  SpacePicker picker = picker_of(3, 1);
  picker.cursor = 1;
  // The picker is closed, so the move is ignored and the cursor stays 1.
  picker.move(1);
  EXPECT_EQ(picker.cursor, 1U);
  LoadedContent content;
  auto journal = std::make_shared<testing::Journal>();
  content.scene = std::make_unique<RecordingScene>(journal);
  content.world = std::make_unique<RecordingWorld>(journal);
  picker.cursor = 2;
  // A closed picker's confirm neither changes the selection nor calls the scene or world, which
  // the shared journal shows by staying empty.
  picker.confirm(&content);
  EXPECT_EQ(picker.selected, 1U);
  EXPECT_TRUE(journal->calls.empty());

  SpacePicker empty;
  // An empty list still opens, and a move leaves the cursor at 0.
  empty.toggle();
  empty.move(1);
  EXPECT_EQ(empty.cursor, 0U);
}

TEST(SpacePicker, ConfirmEntersTheCursorsSpaceAtItsStart) {
  SpacePicker picker;
  picker.spaces = {space("grid", 7, 4, std::nullopt, 2), space("declared", 9, 9, {{1.5, -2}}, 1)};
  struct Case {
    std::int32_t move;
    std::string name;
    SpaceStart start;
  };
  // For the 7 by 4 grid with no declared start, the test expects x 3 and y 1.5, which equal (7 -
  // 1) / 2 and (4 - 1) / 2. A declared start is used as given, and the level comes from the space.
  const Case cases[] = {
      {0, "grid", {.x = 3.0, .y = 1.5, .level = 2}},
      {1, "declared", {.x = 1.5, .y = -2, .level = 1}},
  };
  for (const Case& c : cases) {
    LoadedContent content;
    auto world = std::make_unique<RecordingWorld>();
    RecordingWorld& recorded = *world;
    // These are what the recording world hands back on entry. confirm must replace content's
    // distance 1 with 42 and set content's rig to this rig.
    recorded.entered.view.distance = 42;
    recorded.entered.rig = Camera::start({.columns = 9, .rows = 9}, 1, 2, 1, 0.0, 70);
    content.world = std::move(world);
    content.scene = std::make_unique<RecordingScene>();
    content.view.distance = 1;

    picker.selected = 0;
    picker.apply(PickerOp::Toggle{}, &content);
    picker.apply(PickerOp::Move{.count = c.move}, &content);
    picker.apply(PickerOp::Confirm{}, &content);
    EXPECT_FALSE(picker.open);
    // selected is reset to 0 and the move is 0 or 1, so the new selection equals the move count.
    EXPECT_EQ(picker.selected, static_cast<std::uint64_t>(c.move));
    ASSERT_EQ(recorded.entries.size(), 1U);
    EXPECT_EQ(recorded.entries[0].first, c.name);
    EXPECT_EQ(recorded.entries[0].second, c.start);
    EXPECT_EQ(content.view.distance, 42.0F);
    ASSERT_TRUE(content.rig);
    EXPECT_EQ(*content.rig, recorded.entered.rig);
  }
}

TEST(SpacePicker, ConfirmOutsideTheListOrWithoutAWorldOnlyClosesAndRecords) {
  // Selected beyond the list: the toggle puts the cursor there.
  SpacePicker outside = picker_of(3, 5);
  LoadedContent content;
  auto world = std::make_unique<RecordingWorld>();
  RecordingWorld& recorded = *world;
  content.world = std::move(world);
  content.scene = std::make_unique<RecordingScene>();
  outside.toggle();
  // With the cursor past the list, confirm closes and keeps selection 5 but enters nothing and
  // sets no rig.
  outside.confirm(&content);
  EXPECT_FALSE(outside.open);
  EXPECT_EQ(outside.selected, 5U);
  EXPECT_TRUE(recorded.entries.empty());
  EXPECT_FALSE(content.rig);

  SpacePicker no_world = picker_of(3, 0);
  LoadedContent bare;
  bare.scene = std::make_unique<RecordingScene>();
  no_world.toggle();
  no_world.move(2);
  // Without a world the selection still becomes 2, and no rig is set.
  no_world.confirm(&bare);
  EXPECT_FALSE(no_world.open);
  EXPECT_EQ(no_world.selected, 2U);
  EXPECT_FALSE(bare.rig);

  SpacePicker no_content = picker_of(3, 0);
  no_content.toggle();
  no_content.move(1);
  // A null content pointer is accepted, and only the selection changes.
  no_content.confirm(nullptr);
  EXPECT_EQ(no_content.selected, 1U);
}

TEST(SpacePicker, CloseKeepsTheSelection) {
  SpacePicker picker = picker_of(4, 2);
  picker.apply(PickerOp::Toggle{}, nullptr);
  picker.apply(PickerOp::Move{.count = 1}, nullptr);
  // Close, unlike confirm, discards the cursor. The selection stays 2 and the next open starts
  // there.
  picker.apply(PickerOp::Close{}, nullptr);
  EXPECT_FALSE(picker.open);
  EXPECT_EQ(picker.selected, 2U);
  picker.apply(PickerOp::Toggle{}, nullptr);
  EXPECT_EQ(picker.cursor, 2U);
}

}  // namespace
}  // namespace qm_render
