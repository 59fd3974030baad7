#pragma once
// The UI tree a screen is built into each rebuild: a flat list of nodes that refer to each
// other by index (node 0 is the root), and the builder operations every screen and widget uses.

#include <any>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ui/id.hpp"
#include "ui/images.hpp"
#include "ui/interaction.hpp"
#include "ui/layout.hpp"
#include "ui/prefs.hpp"
#include "ui/text.hpp"
#include "ui/theme.hpp"

namespace qm_ui {

struct Shadow {
  Rgba colour{};
  float x = 0;
  float y = 0;
  float blur = 0;
  float spread = 0;
  bool operator==(const Shadow&) const = default;
};

struct Stroke {
  Rgba colour{};
  float width = 0;
  bool operator==(const Stroke&) const = default;
};

struct Outline {
  Rgba colour{};
  float width = 0;
  float offset = 0;  // gap between the box and the ring
  bool operator==(const Outline&) const = default;
};

namespace fill {
struct None {
  bool operator==(const None&) const = default;
};
struct Solid {
  Rgba colour{};
  bool operator==(const Solid&) const = default;
};
struct Linear {
  float angle = 0;  // degrees
  float start = 0;
  float end = 1;
  Rgba from{};
  Rgba to{};
  bool operator==(const Linear&) const = default;
};
struct Sheen {
  float phase = 0;
  Rgba from{};
  Rgba to{};
  bool operator==(const Sheen&) const = default;
};
}  // namespace fill

// Tags as stored: 0 None, 1 Solid, 2 Linear, 3 Sheen.
using Fill = std::variant<fill::None, fill::Solid, fill::Linear, fill::Sheen>;

struct NodeStyle {
  std::vector<Shadow> shadows;
  std::optional<Stroke> border;
  std::optional<Stroke> left_rule;
  std::optional<Stroke> bottom_rule;
  Fill fill;
  std::array<float, 2> translate{};
  std::array<float, 2> translate_fraction{};
  std::array<float, 2> zoom_origin{};
  std::optional<Outline> outline;
  float radius = 0;
  float opacity = 1;
  float scale = 1;
  float zoom = 1;
  bool dashed = false;
  bool clip = false;
  bool floating = false;
  bool operator==(const NodeStyle&) const = default;
};

enum class Caret : std::uint8_t { None, Hidden, Shown };

struct PathIcon {
  std::optional<float> stroke;  // none: the path is filled
  std::string_view path;        // SVG path syntax, static text
  std::array<float, 2> view_box{};
  bool operator==(const PathIcon&) const = default;
};

namespace content {
struct None {
  bool operator==(const None&) const = default;
};
struct Text {
  std::string text;
  std::uint64_t caret_index = 0;  // byte index
  Caret caret = Caret::None;
  TextFormat format;
  bool operator==(const Text&) const = default;
};
struct Icon {
  std::uint8_t icon = 0;
  float size = 0;
  Rgba colour{};
  bool operator==(const Icon&) const = default;
};
struct Path {
  PathIcon path;
  Rgba colour{};
  bool operator==(const Path&) const = default;
};
struct Image {
  std::uint32_t slot = 0;
  bool contain = false;
  bool operator==(const Image&) const = default;
};
struct Ring {
  Rgba track{};
  Rgba arc{};
  float thickness = 0;
  float arc_centre = 0;  // radians
  float arc_width = 0;   // radians
  bool operator==(const Ring&) const = default;
};
}  // namespace content

using Content = std::variant<content::None, content::Text, content::Icon, content::Path,
                             content::Image, content::Ring>;

struct Node {
  // Provided, so that a node made in place (value-initialised) is not zeroed first: the members'
  // initialisers set all of it, and the builders make hundreds of nodes a rebuild.
  Node() {}  // NOLINT: not "= default", which would zero it

  NodeId id = 0;
  std::optional<std::uint64_t> parent;
  std::vector<std::uint64_t> children;
  NodeStyle style;
  Content content;
  layout::Style layout = default_layout();
  Hit hit;

  // The layout defaults every builder starts from.
  static layout::Style default_layout() { return layout::Style{}; }
};

struct UiRect {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  bool operator==(const UiRect&) const = default;
};

// A position the renderer supplies each frame.
struct Anchor {
  std::uint64_t key = 0;
  float x = 0;
  float y = 0;
};

// What a tree borrows from its Ui for one rebuild.
struct TreeContext {
  const Theme& theme;
  Interaction& interaction;
  Images& images;
  const ClientPrefs& prefs;
  const std::vector<Anchor>& anchors;
  const std::map<NodeId, UiRect>& rects;
};

class UiTree {
 public:
  // Pushes the root (id 0, sized to the viewport); called by Ui::frame only.
  UiTree(TreeContext context, double time, std::array<float, 2> viewport, float ui_scale);

  std::uint64_t push(Node&& node);
  std::uint64_t push(const Node& node);
  // Inline: every keyed node a screen makes asks for it.
  NodeId parent_id() const { return open_.empty() ? 0 : nodes.at(open_.back()).id; }
  NodeId next_id() const;
  void open(std::uint64_t index) { open_.push_back(index); }
  void close() {
    if (!open_.empty()) open_.pop_back();
  }
  static Node& set_style(Node& node, NodeStyle style);
  static Node& set_text(Node& node, content::Text text);
  std::uint64_t text(std::string_view text, const TextFormat& format);
  std::uint64_t text(std::string&& text, const TextFormat& format);
  std::uint64_t text(const char* t, const TextFormat& format) {
    return text(std::string_view(t), format);
  }
  std::uint64_t icon(std::uint8_t icon, float size, const Rgba& colour);
  std::uint64_t path_icon(const PathIcon& path, std::array<float, 2> size, const Rgba& colour);
  void focus(NodeId id);
  float wheel_delta(NodeId id) const;
  // The value kept for the node across rebuilds, absent until one of type T is stored.
  template <class T>
  std::optional<T> node_state(NodeId id) const {
    auto it = interaction.node_states.find(id);
    if (it == interaction.node_states.end()) return std::nullopt;
    if (const T* v = std::any_cast<T>(&it->second)) return *v;
    return std::nullopt;
  }
  // Keeps the value for the node; a value other than the stored one asks for another rebuild,
  // so that what depends on it is shown. (A value that never equals itself, a float NaN, would
  // ask for ever: store only ordinary values.)
  template <class T>
  void set_node_state(NodeId id, T value) {
    std::any& slot = interaction.node_states[id];
    if (const T* old = std::any_cast<T>(&slot); old && *old == value) return;
    slot = std::move(value);
    wake_at_time(time);
  }
  std::optional<UiRect> rect_of(NodeId id);
  // Theme operations.
  std::uint64_t styled_text(TextStyle style, std::string_view text);
  std::uint64_t heading(std::uint8_t kind, std::string_view text);
  float loop_phase(double period, double start, const Bezier& curve);
  // Keeps the earliest wake time asked for.
  void wake_at_time(double t) { wake_at = wake_at ? std::min(*wake_at, t) : t; }
  // Marks the anchors as read: a later change of them forces a rebuild.
  const std::vector<Anchor>& read_anchors() {
    uses_anchors = true;
    return anchors;
  }

  Node& node(std::uint64_t index) { return nodes.at(index); }

  std::vector<Node> nodes;
  const Theme& theme;
  Interaction& interaction;
  Images& images;
  const ClientPrefs& prefs;
  const std::vector<Anchor>& anchors;
  double time = 0;
  std::array<float, 2> viewport{};
  float inverse_scale = 1;
  std::optional<double> wake_at;
  std::vector<NodeId> rect_queries;
  std::vector<std::pair<std::string, PanelPlace>> panel_places;
  std::vector<std::uint8_t> hotkeys;
  std::optional<ClientPrefs> new_prefs;
  bool animating = false;
  bool refocus = false;
  bool uses_anchors = false;
  std::optional<bool> reduced_motion;

 private:
  friend class Ui;
  // Makes the node at the end of the list from `args` and adds it to the open parent.
  template <class... Args>
  std::uint64_t add(Args&&... args);

  std::vector<std::uint64_t> open_;
  const std::map<NodeId, UiRect>& rects_;
  // Storage of an earlier rebuild's nodes, by index, emptied: the node built at the same index
  // takes it, since a screen built again mostly has the same shape.
  std::vector<std::vector<std::uint64_t>> spare_children_;
  std::vector<std::string> spare_texts_;
  // The id next_id() gave at each index, and the parent id it came from: the rebuilds of a
  // screen ask for the same ones, which need not be hashed again. Kept by the Ui between them.
  struct IndexedId {
    NodeId parent = 0;
    NodeId id = 0;
    bool set = false;
  };
  static constexpr std::size_t kIndexedIds = 1 << 16;  // indices past it are hashed each time
  mutable std::vector<IndexedId> indexed_ids_;
};

}  // namespace qm_ui
