#pragma once
// The toolkit's per-window state. Once per rendered frame Ui::frame decides whether the screen
// must be rebuilt; if so the application fills a fresh UiTree, which is laid out, painted into
// the draw list and hit-tested again. Input reaches Ui::handle_input between frames.
// Everything here runs on the render thread.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/messages/messages.hpp"
#include "ui/atlas.hpp"
#include "ui/clipboard.hpp"
#include "ui/draw_list.hpp"
#include "ui/images.hpp"
#include "ui/interaction.hpp"
#include "ui/layout.hpp"
#include "ui/prefs.hpp"
#include "ui/text.hpp"
#include "ui/theme.hpp"
#include "ui/tree.hpp"

namespace qm_ui {

// What the UI pass passes each frame.
struct Viewport {
  std::uint32_t width = 0;  // surface, physical pixels
  std::uint32_t height = 0;
  float display_scale = 1;
  float ui_scale = 1;
};

// A node's absolute rectangles after layout, physical pixels, and its accumulated zoom.
struct LayoutBox {
  ClipRect box{};
  ClipRect content{};
  float factor = 1;
};

// Where the paint walk put a node, and the clip it was painted under.
struct NodeRect {
  ClipRect box{};
  ClipRect clip{};
};

struct UiFrame {
  std::vector<AtlasUpload> atlas_uploads;
  std::vector<ImageUpload> image_uploads;
  std::vector<std::uint32_t> freed_image_slots;
  const UiDrawList* draw_list = nullptr;  // valid until the next call
  bool rebuilt = false;
  bool relaid = false;
};

struct UiProbe;

class Ui {
 public:
  // Without a clipboard the UI keeps copied text for itself.
  explicit Ui(std::shared_ptr<UiFonts> fonts, std::unique_ptr<Clipboard> clipboard = nullptr);

  // `App` is anything with frame(UiTree&) and needs_frame() (the engine's App).
  template <class App>
  UiFrame frame(App& app, const Viewport& viewport, double time) {
    return frame_with([&](UiTree& tree) { app.frame(tree); }, [&] { return app.needs_frame(); },
                      viewport, time);
  }
  UiFrame frame_with(const std::function<void(UiTree&)>& build,
                     const std::function<bool()>& needs_frame, const Viewport& viewport,
                     double time);

  // True when the UI took the event; the rest goes on to the camera and the picker.
  bool handle_input(const qm_engine::InputEvent& event);
  void update_hover();
  bool over_ui() const;

  void set_prefs(ClientPrefs prefs);
  std::optional<ClientPrefs> take_prefs_change();
  // The UI pass reports the loaded HUD scale and reduced-motion setting from these.
  const ClientPrefs& prefs() const { return prefs_; }
  // The focused text field's caret area in display-scale units.
  std::optional<std::array<float, 4>> ime_area() const;
  void set_anchors(std::vector<Anchor> anchors);

  Clipboard& clipboard() { return *clipboard_; }
  Interaction& interaction() { return interaction_; }
  Images& images() { return images_; }
  const UiDrawList& draw_list() const { return draw_list_; }

 private:
  // The tests' view of the last rebuild (ui/tests/ui_probe.hpp).
  friend struct UiProbe;

  struct Floating {
    std::uint64_t node;
    float opacity;
    std::array<float, 2> offset;
  };
  bool keeps_layout(const std::vector<Node>& next, const Viewport& viewport) const;
  // Empties spare_nodes_, keeping its nodes' children lists and texts for the next build.
  void recycle_spare_nodes();
  void match_nodes();
  void lay_out(float scale, std::array<float, 2> logical, bool carry);
  void place(std::uint64_t index, std::array<float, 2> parent_pos, float ox, float oy, float f,
             float scale);
  void paint(float scale);
  void paint_node(std::uint64_t n, const ClipRect& clip, float opacity,
                  std::array<float, 2> offset);
  void paint_text(std::uint64_t n, const content::Text& text, const ClipRect& content,
                  const ClipRect& clip, float opacity);
  std::optional<std::uint64_t> hit_test(bool (*accept)(const Node&)) const;
  std::optional<Hit> focused_hit() const;
  bool handle_key(const qm_engine::InputEvent::Key& key);

  Interaction interaction_;
  std::unique_ptr<Clipboard> clipboard_;
  std::map<NodeId, UiRect> rects_;
  std::optional<double> wake_at_;
  std::shared_ptr<UiFonts> fonts_;
  UiAtlas atlas_;
  Images images_;
  std::vector<Node> nodes_;
  std::vector<LayoutBox> layout_boxes_;
  std::vector<NodeRect> node_rects_;
  std::vector<std::uint64_t> paint_order_;
  std::vector<std::pair<NodeId, Hit>> focus_list_;
  std::vector<NodeId> rect_queries_;
  std::vector<std::uint8_t> hotkeys_;
  layout::LayoutTree layout_tree_{16};
  std::vector<layout::NodeRef> engine_nodes_;
  // The tree the layout engine's previous build was made from, for carrying its answers over.
  std::vector<Node> prev_nodes_;
  std::vector<Node> spare_nodes_;  // emptied, kept for its capacity: the next rebuild's array
  // What the nodes of the rebuilds before held, for the next build to fill (UiTree keeps them).
  std::vector<std::vector<std::uint64_t>> spare_children_;
  std::vector<std::string> spare_texts_;
  std::vector<UiTree::IndexedId> indexed_ids_;  // the trees' ids by index (UiTree::next_id)
  std::vector<layout::NodeRef> prev_engine_nodes_;
  std::vector<std::uint32_t> match_;  // new node → the previous tree's node it repeats
  std::vector<layout::NodeRef> scratch_kids_;
  std::vector<TextLayout*> measured_layouts_;
  std::vector<std::uint32_t> measures_;  // measure calls per node in the last layout
  std::vector<Anchor> anchors_;
  UiDrawList draw_list_;
  ClientPrefs prefs_;
  Theme theme_;
  TextLayoutCache text_layouts_;
  std::uint64_t rebuilds_ = 0;
  std::optional<std::array<float, 4>> caret_area_;
  std::optional<Viewport> viewport_;
  bool prefs_changed_ = false;
  bool tree_animating_ = false;
  bool force_ = true;
  bool uses_anchors_ = false;
  // Where the last paint put a text node's mask quads (its glow's, then its glyphs'), and what
  // they were drawn from: a paint of the same run with the same origin and fill, at the same
  // place in the draw list, keeps them as they lie instead of writing them again.
  struct RunPaint {
    std::uint64_t paint = 0;  // the paint that drew them
    std::uint64_t run = 0;    // MaskRun::serial
    std::uint32_t first = 0;  // the quads' range in the draw list
    std::uint32_t end = 0;
    std::array<std::uint32_t, 6> bits{};  // the origin and the premultiplied fill
    bool operator==(const RunPaint&) const = default;
  };
  struct TextPaint {
    std::array<RunPaint, 2> runs;  // glow, glyphs
    // The layout the paint `paint` drew the node's text with: the cache kept it then, and a
    // kept layout means the same text and format at the same scale, so it is the one to use.
    TextLayout* layout = nullptr;
    std::uint64_t paint = 0;
  };
  std::vector<TextPaint> text_paints_;  // by node
  // The atlas entry an icon node's mask had last paint (set: an entry was had), and what it
  // was for.
  struct IconPaint {
    std::uint32_t entry = 0;
    std::uint32_t side = 0;
    std::uint64_t generation = 0;
    std::uint8_t icon = 0;
    bool set = false;
  };
  std::vector<IconPaint> icon_paints_;  // by node
  std::uint64_t paints_ = 0;
  bool paint_keeps_layout_ = false;  // the paint under way is over the last tree's layout
  std::uint64_t mask_runs_ = 0;      // MaskRun serials handed out
  // Paint walk state of one rebuild.
  std::vector<Floating> floating_;
  bool floating_pass_ = false;
  float paint_scale_ = 1;
};

}  // namespace qm_ui
