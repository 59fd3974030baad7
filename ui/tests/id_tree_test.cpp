// Node ids (SipHash-1-3 with a zero key) and the tree builder.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/id.hpp"
#include "ui/tree.hpp"

namespace qm_ui {
namespace {

// Hashes the string's bytes by size rather than up to a terminator, so embedded zero bytes count;
// the tests build each id's expected input by concatenating byte strings and pass it here.
std::uint64_t hash_of(const std::string& s) {
  return siphash13({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// Each input is hashed with no key argument, so any change to siphash13's rounds or key alters all
// four expected values at once.
TEST(SipHash13, MatchesPublishedVectorsWithAZeroKey) {
  EXPECT_EQ(hash_of(""), 0xd1fba762150c532cull);
  EXPECT_EQ(hash_of(std::string(1, '\0')), 0x68a914128e01e473ull);
  EXPECT_EQ(hash_of("siphash"), 0x8264ceeccb16bcbeull);
  EXPECT_EQ(hash_of("digest-sip_hash"), 0xce31007e34130c0aull);
}

TEST(NodeIds, HashTheParentKeyAndTerminator) {
  const NodeId parent = 0x0102030405060708ull;
  // The parent 0x0102030405060708 becomes the bytes 8 down to 1: a parent id enters the hash low
  // byte first, ahead of whatever the rule appends.
  std::string bytes = {8, 7, 6, 5, 4, 3, 2, 1};
  // The rules differ in their tails: a string key is followed by a 0xFF byte, an index adds eight
  // little-endian bytes with no terminator, and a u32 adds four.
  EXPECT_EQ(node_id(parent, "play"), hash_of(bytes + "play\xff"));
  EXPECT_EQ(node_id_indexed(parent, 3), hash_of(bytes + std::string("\x03\0\0\0\0\0\0\0", 8)));
  EXPECT_EQ(node_id_u32(parent, 0x0a0b0c0d), hash_of(bytes + "\x0d\x0c\x0b\x0a"));
  // A key longer than the on-stack buffer hashes the same bytes.
  const std::string long_key(200, 'k');
  EXPECT_EQ(node_id(parent, long_key), hash_of(bytes + long_key + "\xff"));
}

TEST(NodeIds, AKeyAndAnIndexHashTogether) {
  const NodeId parent = 0x0102030405060708ull;
  std::string bytes = {8, 7, 6, 5, 4, 3, 2, 1};
  // A keyed id is the string rule followed by the index rule: parent, key, 0xFF, then 0x0102 as
  // the bytes 02 01 and six zeros.
  EXPECT_EQ(node_id_keyed(parent, "news-item", 0x0102),
            hash_of(bytes + "news-item\xff" + std::string("\x02\x01\0\0\0\0\0\0", 8)));
  // Even an empty key with index zero hashes 17 bytes, so it cannot equal node_id_indexed(parent,
  // 0), which hashes 16.
  EXPECT_EQ(node_id_keyed(parent, "", 0), hash_of(bytes + "\xff" + std::string(8, '\0')));
  // Other rules give other ids for the same parent.
  EXPECT_NE(node_id_keyed(parent, "news-item", 3), node_id_indexed(parent, 3));
  EXPECT_NE(node_id_keyed(parent, "news-item", 3), node_id(parent, "news-item"));
  EXPECT_NE(node_id_keyed(parent, "news-item", 3), node_id_keyed(parent, "news-item", 4));
}

// Ids are hashed word by word as their parts arrive: every key length puts the key's end, the
// terminator and a keyed index at another place in a word.
TEST(NodeIds, EveryKeyLengthHashesTheSameBytesAsOneBuffer) {
  const NodeId parent = 0xf1e2d3c4b5a69788ull;
  const std::string bytes = {'\x88', '\x97', '\xa6', '\xb5', '\xc4', '\xd3', '\xe2', '\xf1'};
  // These index bytes are 0x0877665544332211 written low byte first; no two are alike, so a byte
  // placed at the wrong offset changes the hash.
  const std::string index = {'\x11', '\x22', '\x33', '\x44', '\x55', '\x66', '\x77', '\x08'};
  // Keys of 0 to 40 bytes after the 8-byte parent put the terminator at every offset within a word
  // several times over.
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string key;
    for (std::size_t i = 0; i < n; ++i) key.push_back(static_cast<char>('a' + i % 26));
    EXPECT_EQ(node_id(parent, key), hash_of(bytes + key + "\xff")) << n;
    EXPECT_EQ(node_id_keyed(parent, key, 0x0877665544332211ull),
              hash_of(bytes + key + "\xff" + index))
        << n;
  }
  EXPECT_EQ(node_id_indexed(parent, 0x0877665544332211ull), hash_of(bytes + index));
  // The u32 rule hashes only the low four bytes, the first four of the same index string.
  EXPECT_EQ(node_id_u32(parent, 0x44332211u), hash_of(bytes + index.substr(0, 4)));
}

TEST(NodeIds, EmptyKeyDiffersFromIndexZeroAndFromTheParent) {
  const NodeId parent = node_id(0, "screen");
  // An empty key still adds the 0xFF terminator, giving 9 bytes, so the child id differs from both
  // the parent and index zero.
  EXPECT_EQ(node_id(parent, ""),
            hash_of(std::string(reinterpret_cast<const char*>(&parent), 8) + "\xff"));
  EXPECT_NE(node_id(parent, ""), node_id_indexed(parent, 0));
  EXPECT_NE(node_id(parent, ""), parent);
  EXPECT_NE(node_id(node_id(0, "a"), "x"), node_id(node_id(0, "b"), "x"));
}

// The fixture owns the context; the focus test shows a tree writes through to this interaction,
// and node state stored by one tree is found by the next tree built from the same fixture.
struct Fixture {
  Theme theme;
  Interaction interaction;
  Images images;
  ClientPrefs prefs;
  std::vector<Anchor> anchors;
  std::map<NodeId, UiRect> rects;
  UiTree tree(double time = 0, std::array<float, 2> vp = {800, 600}, float scale = 1) {
    return UiTree(TreeContext{theme, interaction, images, prefs, anchors, rects}, time, vp, scale);
  }
};

// A small screen built the way screens are: keyed containers and positional leaves.
std::vector<NodeId> build_screen(UiTree& t, bool extra_first) {
  Node panel;
  panel.id = node_id(t.parent_id(), "panel");
  const auto p = t.push(panel);
  t.open(p);
  // The banner is a positional leaf added before the keyed button, shifting the places of every
  // later node.
  if (extra_first) t.text("banner", TextFormat{});
  Node button;
  button.id = node_id(t.parent_id(), "play");
  const auto b = t.push(button);
  t.open(b);
  t.text("Play", TextFormat{});
  t.close();
  t.close();
  std::vector<NodeId> ids;
  for (const auto& n : t.nodes) ids.push_back(n.id);
  return ids;
}

TEST(UiTree, IdsAreStableAcrossRebuilds) {
  Fixture f;
  auto first = f.tree();
  auto second = f.tree();
  EXPECT_EQ(build_screen(first, false), build_screen(second, false));
  // A keyed node keeps its id when something is added before it; a positional one does not.
  auto third = f.tree();
  // With the banner, nodes are root, panel, banner, play, Play text, so play sits at index 3;
  // without it, at index 2.
  const auto ids = build_screen(third, true);
  const NodeId play = node_id(node_id(0, "panel"), "play");
  EXPECT_EQ(ids[3], play);
  EXPECT_EQ(first.nodes[2].id, play);
  // The positional "Play" text moved down one place in the list, and so changed its id.
  EXPECT_NE(ids[4], first.nodes[3].id);
}

TEST(UiTree, RootAndPushRules) {
  Fixture f;
  // A scale of 2 gives an inverse scale of 0.5, while the root's width stays the viewport's 320.
  auto t = f.tree(1.5, {320, 200}, 2.0f);
  ASSERT_EQ(t.nodes.size(), 1u);
  EXPECT_EQ(t.nodes[0].id, 0u);
  EXPECT_FALSE(t.nodes[0].parent.has_value());
  EXPECT_EQ(t.nodes[0].layout.size.width, layout::Length::points(320));
  EXPECT_EQ(t.inverse_scale, 0.5f);
  // Before any push the next positional id is node_id_indexed(0, 1), and the icon pushed next is
  // node 1 and takes that id.
  EXPECT_EQ(t.next_id(), node_id_indexed(0, 1));
  const auto i = t.icon(3, 16, Rgba{1, 1, 1, 1});
  EXPECT_EQ(t.nodes[i].id, node_id_indexed(0, 1));
  EXPECT_EQ(t.nodes[i].layout.flex_shrink, 0);
  EXPECT_EQ(t.nodes[i].layout.size.height, layout::Length::points(16));
  // With `open` empty a push still lands under the root.
  t.close();
  EXPECT_EQ(t.parent_id(), 0u);
  const auto j = t.text(std::string("owned"), TextFormat{});
  EXPECT_EQ(t.nodes[j].parent, std::optional<std::uint64_t>(0));
  EXPECT_EQ(t.nodes[0].children, (std::vector<std::uint64_t>{1, 2}));
  const auto* text = std::get_if<content::Text>(&t.nodes[j].content);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text, "owned");
  EXPECT_EQ(text->caret, Caret::None);
}

TEST(UiTree, WheelDeltaAndRectQueries) {
  Fixture f;
  f.interaction.wheel = {{7, 16.0f}, {8, 3.0f}, {7, 32.0f}};
  f.rects[9] = UiRect{1, 2, 3, 4};
  auto t = f.tree(0, {100, 100}, 2.0f);
  // Deltas for id 7 are summed, 16 + 32 = 48, then scaled by the inverse scale 0.5 to give 24.
  EXPECT_EQ(t.wheel_delta(7), 24.0f);
  const float none = t.wheel_delta(5);
  EXPECT_EQ(none, 0.0f);
  // An id with no wheel input gives negative zero, which compares equal to zero but keeps its sign
  // bit.
  EXPECT_TRUE(std::signbit(none));
  EXPECT_EQ(t.rect_of(9), std::optional<UiRect>(UiRect{1, 2, 3, 4}));
  EXPECT_EQ(t.rect_of(10), std::nullopt);
  // Every rect query is recorded in call order, misses included.
  EXPECT_EQ(t.rect_queries, (std::vector<NodeId>{9, 10}));
}

TEST(UiTree, FocusResetsTheEditStateAndAsksForARebuild) {
  Fixture f;
  f.interaction.focused = 1;
  f.interaction.caret = 3;
  f.interaction.preedit = "ka";
  f.interaction.edits.push_back({EditAction::Kind::Backspace, {}, false});
  auto t = f.tree();
  // Focusing clears pending edits and preedit, puts the caret at UINT64_MAX, marks focus visible
  // and sets refocus for a rebuild.
  t.focus(2);
  EXPECT_EQ(f.interaction.focused, std::optional<NodeId>(2));
  EXPECT_TRUE(f.interaction.focus_visible);
  EXPECT_TRUE(f.interaction.edits.empty());
  EXPECT_TRUE(f.interaction.preedit.empty());
  EXPECT_EQ(f.interaction.caret, UINT64_MAX);
  EXPECT_TRUE(f.interaction.caret_restart);
  EXPECT_TRUE(t.refocus);
}

TEST(UiTree, NodeStatesAreKeptAndANewValueAsksForARebuild) {
  Fixture f;
  {
    auto t = f.tree(2.0);
    EXPECT_EQ(t.node_state<float>(7), std::nullopt);
    t.set_node_state(7, 12.5f);
    EXPECT_EQ(t.node_state<float>(7), std::optional<float>(12.5f));
    // Storing a new value sets wake_at to the tree's own time, asking for a rebuild right away.
    EXPECT_EQ(t.wake_at, std::optional<double>(2.0));
    EXPECT_EQ(t.node_state<int>(7), std::nullopt) << "another type is no value";
  }
  {
    // The next rebuild finds it; storing the same value again asks for nothing.
    auto t = f.tree(3.0);
    EXPECT_EQ(t.node_state<float>(7), std::optional<float>(12.5f));
    t.set_node_state(7, 12.5f);
    // The same value stored again leaves wake_at unset; a changed value sets it to this tree's
    // time, 3.
    EXPECT_EQ(t.wake_at, std::nullopt);
    t.set_node_state(7, 0.0f);
    EXPECT_EQ(t.wake_at, std::optional<double>(3.0));
    EXPECT_EQ(t.node_state<float>(8), std::nullopt);
  }
}

TEST(UiTree, WakeTimeKeepsTheEarliest) {
  Fixture f;
  auto t = f.tree();
  t.wake_at_time(5);
  t.wake_at_time(3);
  t.wake_at_time(4);
  // Of the times 5, 3 and 4, wake_at keeps the earliest whatever the call order.
  EXPECT_EQ(t.wake_at, std::optional<double>(3));
}

}  // namespace
}  // namespace qm_ui
