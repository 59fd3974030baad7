#pragma once
// Test-only: what a Ui kept of its last rebuild (nodes, boxes, paint order, text layouts), for
// tests of the toolkit's own steps. The product reads none of it.

#include <cstdint>
#include <vector>

#include "ui/ui.hpp"

namespace qm_ui {

struct UiProbe {
  static const std::vector<Node>& nodes(const Ui& ui) { return ui.nodes_; }
  static const std::vector<LayoutBox>& layout_boxes(const Ui& ui) { return ui.layout_boxes_; }
  static const std::vector<NodeRect>& node_rects(const Ui& ui) { return ui.node_rects_; }
  static const std::vector<std::uint64_t>& paint_order(const Ui& ui) { return ui.paint_order_; }
  static std::size_t text_layout_count(const Ui& ui) { return ui.text_layouts_.size(); }
  static const Theme& theme(const Ui& ui) { return ui.theme_; }
  static const UiAtlas& atlas(const Ui& ui) { return ui.atlas_; }
  static UiAtlas& atlas(Ui& ui) { return ui.atlas_; }
  // The layout engine's tree of the last layout, and each node's place in it.
  static const layout::LayoutTree& layout_tree(const Ui& ui) { return ui.layout_tree_; }
  static const std::vector<layout::NodeRef>& engine_nodes(const Ui& ui) { return ui.engine_nodes_; }
  // How often the last layout asked each node's text to be measured.
  static const std::vector<std::uint32_t>& measures(const Ui& ui) { return ui.measures_; }
};

}  // namespace qm_ui
