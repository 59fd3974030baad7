/*
 * Builds the launcher's text formats and panel styles from the shared palette, plus the node
 * shorthands every screen builder starts from. keyed derives a node's id from its key and the
 * parent currently open in the tree. A node must therefore be created while the parent it will be
 * pushed into is open, and one key under two parents gives two ids. fill_parent, column and
 * centred_row each start from keyed and add their own layout settings.
 */
#include "launcher/screen/looks.hpp"

namespace qm_launcher::screen::looks {

namespace {
// Sets only these five fields; every other TextFormat field keeps its default value.
qm_ui::TextFormat text(std::uint8_t family, float size, std::uint16_t weight, float line_height,
                       const Rgba& colour) {
  qm_ui::TextFormat f;
  f.family = family;
  f.size = size;
  f.weight = weight;
  f.line_height = line_height;
  f.colour = colour;
  return f;
}
}  // namespace

qm_ui::TextFormat title() { return text(1, 17, 700, 1.25f, kBright); }
qm_ui::TextFormat body() { return text(1, 15, 500, 1.52f, kDim); }
qm_ui::TextFormat account() { return text(1, 15, 600, 1.4f, kText); }
qm_ui::TextFormat footer() { return text(2, 13, 400, 1.4f, alpha(kFaint, 0.55f)); }
qm_ui::TextFormat value() { return text(2, 13, 700, 1.4f, kText); }

qm_ui::NodeStyle frame() {
  qm_ui::NodeStyle s;
  s.fill = qm_ui::fill::Solid{kPanel};
  s.border = qm_ui::Stroke{kLine, 1};
  s.radius = 3;
  s.clip = true;
  return s;
}

qm_ui::NodeStyle card() {
  qm_ui::NodeStyle s;
  s.fill = qm_ui::fill::Linear{180, 0, 1, alpha(kRaised, 0.7f), alpha(kPanel, 0.7f)};
  s.border = qm_ui::Stroke{kLine, 1};
  s.radius = 3;
  return s;
}

qm_ui::Node keyed(const qm_ui::UiTree& tree, std::string_view key) {
  qm_ui::Node n;
  n.id = qm_ui::node_id(tree.parent_id(), key);
  return n;
}

qm_ui::Node fill_parent(const qm_ui::UiTree& tree, std::string_view key) {
  qm_ui::Node n = keyed(tree, key);
  n.layout.position = qm_ui::layout::Position::Absolute;
  n.layout.inset = {pt(0), pt(0), pt(0), pt(0)};
  return n;
}

qm_ui::Node column(const qm_ui::UiTree& tree, std::string_view key) {
  qm_ui::Node n = keyed(tree, key);
  n.layout.flex_direction = qm_ui::layout::FlexDirection::Column;
  return n;
}

qm_ui::Node centred_row(const qm_ui::UiTree& tree, std::string_view key, float gap_both) {
  qm_ui::Node n = keyed(tree, key);
  n.layout.align_items = qm_ui::layout::Align::Center;
  gap(n.layout, gap_both);
  return n;
}

}  // namespace qm_launcher::screen::looks
