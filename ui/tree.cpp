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
  Node root;
  root.layout.size = {layout::Length::points(view[0]), layout::Length::points(view[1])};
  nodes.push_back(std::move(root));
  open_.push_back(0);
}

std::uint64_t UiTree::push(Node node) {
  const std::uint64_t parent = open_.empty() ? 0 : open_.back();
  QM_ASSERT(parent < nodes.size(), "UiTree::push: the open parent {} is not in the tree", parent);
  node.parent = parent;
  const std::uint64_t index = nodes.size();
  nodes.push_back(std::move(node));
  nodes[parent].children.push_back(index);
  return index;
}

NodeId UiTree::parent_id() const {
  if (open_.empty()) return 0;
  return nodes.at(open_.back()).id;
}

NodeId UiTree::next_id() const { return node_id_indexed(parent_id(), nodes.size()); }

Node& UiTree::set_style(Node& node, NodeStyle style) {
  node.style = std::move(style);
  return node;
}

Node& UiTree::set_text(Node& node, content::Text text) {
  node.content = std::move(text);
  return node;
}

std::uint64_t UiTree::text(std::string_view t, const TextFormat& format) {
  return text(std::string(t), format);
}

std::uint64_t UiTree::text(std::string&& t, const TextFormat& format) {
  Node n;
  n.id = next_id();
  set_text(n, content::Text{std::move(t), 0, Caret::None, format});
  return push(std::move(n));
}

std::uint64_t UiTree::icon(std::uint8_t icon_index, float size, const Rgba& colour) {
  Node n;
  n.id = next_id();
  n.layout.size = {layout::Length::points(size), layout::Length::points(size)};
  n.layout.flex_shrink = 0;
  n.content = content::Icon{icon_index, size, colour};
  return push(std::move(n));
}

std::uint64_t UiTree::path_icon(const PathIcon& path, std::array<float, 2> size,
                                const Rgba& colour) {
  Node n;
  n.id = next_id();
  n.layout.size = {layout::Length::points(size[0]), layout::Length::points(size[1])};
  n.layout.flex_shrink = 0;
  n.content = content::Path{path, colour};
  return push(std::move(n));
}

void UiTree::focus(NodeId id) {
  interaction.set_focus(id, true);
  refocus = true;
}

float UiTree::wheel_delta(NodeId id) const {
  float sum = -0.0f;
  for (const auto& [target, dy] : interaction.wheel)
    if (target == id) sum += dy * inverse_scale;
  return sum;
}

std::optional<UiRect> UiTree::rect_of(NodeId id) {
  rect_queries.push_back(id);
  if (auto it = rects_.find(id); it != rects_.end()) return it->second;
  return std::nullopt;
}

}  // namespace qm_ui
