/*
 * Builds one rebuild's node list. The constructor puts the viewport-sized root at index 0 and
 * opens it, and every builder appends a node under the innermost open node through add(). Each
 * builder takes its id from next_id() before calling add(), so the id is computed for the index
 * the node is about to get. Child lists and strings left by an earlier rebuild are reused at the
 * same index. focus, wheel_delta and rect_of read or write the Interaction and the rectangle map
 * lent by the Ui.
 */
#include "ui/tree.hpp"

#include <cmath>

#include "base/assert.hpp"

namespace qm_ui {

UiTree::UiTree(TreeContext c, double time_now, std::array<float, 2> view, float ui_scale)
    : theme(c.theme),
      interaction(c.interaction),
      images(c.images),
      prefs(c.prefs),
      anchors(c.anchors),
      time(time_now),
      viewport(view),
      inverse_scale(1.0f / ui_scale),
      rects_(c.rects) {
  // The root keeps the default layout except for its size, which is the logical viewport in
  // points.
  Node root;
  root.layout.size = {layout::Length::points(view[0]), layout::Length::points(view[1])};
  nodes.push_back(std::move(root));
  open_.push_back(0);
}

template <class... Args>
std::uint64_t UiTree::add(Args&&... args) {
  // With every node closed, including the root, new nodes still go under the root.
  const std::uint64_t parent = open_.empty() ? 0 : open_.back();
  QM_ASSERT(parent < nodes.size(), "UiTree::push: the open parent {} is not in the tree", parent);
  const std::uint64_t index = nodes.size();
  Node& added = nodes.emplace_back(std::forward<Args>(args)...);
  added.parent = parent;
  // A node that arrives with children keeps them; otherwise the swap leaves the spare slot holding
  // the node's empty vector.
  if (added.children.empty() && index < spare_children_.size())
    added.children.swap(spare_children_[index]);
  nodes[parent].children.push_back(index);
  return index;
}

std::uint64_t UiTree::push(Node&& node) { return add(std::move(node)); }
std::uint64_t UiTree::push(const Node& node) { return add(node); }

NodeId UiTree::next_id() const {
  const NodeId parent = parent_id();
  // The index is the one the next add() will give, so the id depends on both the parent's id and
  // the position in the list.
  const std::size_t index = nodes.size();
  if (index >= kIndexedIds) return node_id_indexed(parent, index);
  // Indices below kIndexedIds are cached, so the cache holds at most 65536 entries.
  if (index >= indexed_ids_.size()) indexed_ids_.resize(index + 1);
  IndexedId& known = indexed_ids_[index];
  // The same index under a different parent is hashed again and replaces the cached entry.
  if (!known.set || known.parent != parent) known = {parent, node_id_indexed(parent, index), true};
  return known.id;
}

Node& UiTree::set_style(Node& node, NodeStyle style) {
  node.style = std::move(style);
  return node;
}

Node& UiTree::set_text(Node& node, content::Text text) {
  node.content = std::move(text);
  return node;
}

std::uint64_t UiTree::text(std::string_view t, const TextFormat& format) {
  const std::size_t index = nodes.size();
  // The spare string from the same index already has capacity, so assign() can often copy the text
  // without allocating.
  std::string owned = index < spare_texts_.size() ? std::move(spare_texts_[index]) : std::string();
  owned.assign(t);
  return text(std::move(owned), format);
}

// The builders below make their node, and its content, in place: a node is large, and moving
// it in costs about as much as making it.
std::uint64_t UiTree::text(std::string&& t, const TextFormat& format) {
  const NodeId id = next_id();
  const std::uint64_t index = add();
  Node& n = nodes[index];
  n.id = id;
  n.content.emplace<content::Text>(std::move(t), std::uint64_t{0}, Caret::None, format);
  return index;
}

std::uint64_t UiTree::icon(std::uint8_t icon_index, float size, const Rgba& colour) {
  const NodeId id = next_id();
  const std::uint64_t index = add();
  Node& n = nodes[index];
  n.id = id;
  n.layout.size = {layout::Length::points(size), layout::Length::points(size)};
  // A shrink factor of 0 keeps the icon at its size when its row runs short of room.
  n.layout.flex_shrink = 0;
  n.content = content::Icon{icon_index, size, colour};
  return index;
}

std::uint64_t UiTree::path_icon(const PathIcon& path, std::array<float, 2> size,
                                const Rgba& colour) {
  const NodeId id = next_id();
  const std::uint64_t index = add();
  Node& n = nodes[index];
  n.id = id;
  n.layout.size = {layout::Length::points(size[0]), layout::Length::points(size[1])};
  n.layout.flex_shrink = 0;
  n.content = content::Path{path, colour};
  return index;
}

void UiTree::focus(NodeId id) {
  interaction.set_focus(id, true);
  // Ui::frame_with sees refocus after the build and forces another rebuild, so the new focus is
  // drawn.
  refocus = true;
}

float UiTree::wheel_delta(NodeId id) const {
  // -0.0 is the identity of float addition, so a single entry comes back unchanged; with no
  // entries the result compares equal to 0.
  float sum = -0.0f;
  for (const auto& [target, dy] : interaction.wheel)
    if (target == id) sum += dy * inverse_scale;
  return sum;
}

std::optional<UiRect> UiTree::rect_of(NodeId id) {
  // The query is recorded so the Ui can store this node's rectangle after painting. The first call
  // for an id returns nothing, and a new or changed rectangle forces another rebuild, so the
  // answer lags one rebuild behind.
  rect_queries.push_back(id);
  if (auto it = rects_.find(id); it != rects_.end()) return it->second;
  return std::nullopt;
}

}  // namespace qm_ui
