// Our flexbox engine beside Yoga (the npm package yoga-layout, run by Node) on the reference
// screen's layout tree: the benchmark writes the tree's styles to a JSON file, yoga_layout.mjs
// times Yoga's full layout of it, and the benchmark times ours the same way and reports the
// ratio. Both engines measure a text as words of one width (from the real text's single-line
// size and word count), so that the comparison is of the layout algorithms alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>
#include <nlohmann/json.hpp>

#include "bench/ui/reference_screen.hpp"
#include "ui/tests/ui_probe.hpp"

namespace {

using namespace qm_ui;
using layout::AvailableSpace;
using layout::LayoutTree;
using layout::Length;
using layout::NodeRef;
using layout::Size;
using layout::Style;
using nlohmann::json;

constexpr float kHeight = 900;
constexpr float kWidths[2] = {1600, 1601};

// A text as `count` words of `width` each on lines of `line` units; a single-line text never
// wraps. yoga_layout.mjs measures the same way.
struct Words {
  float count = 1;
  float width = 0;
  float line = 0;
  bool single = false;
};

Size<float> measure_words(const Words& t, Size<std::optional<float>> known,
                          Size<AvailableSpace> avail) {
  const float full = t.count * t.width;
  float room = full;
  if (known.width)
    room = *known.width;
  else if (!t.single && avail.width.kind == AvailableSpace::Kind::MinContent)
    room = t.width;
  else if (!t.single && avail.width.is_definite())
    room = std::min(std::max(avail.width.value, t.width), full);
  const float per_line =
      t.single || t.width <= 0 ? t.count : std::max(1.0f, std::floor(room / t.width));
  const float lines = std::ceil(t.count / per_line);
  return {known.width.value_or(std::min(room, t.width * per_line)),
          known.height.value_or(t.line * lines)};
}

json length(const Length& l) {
  switch (l.unit) {
    case Length::Unit::Points: return l.value;
    case Length::Unit::Percent: return std::to_string(l.value * 100) + "%";
    case Length::Unit::Auto: break;
  }
  return "auto";
}

json edges(const layout::Edges<Length>& e) {
  return {length(e.left), length(e.right), length(e.top), length(e.bottom)};
}

const char* align(layout::Align a) {
  static constexpr const char* names[] = {"auto",     "stretch", "flex-start",
                                          "flex-end", "center",  "baseline"};
  return names[static_cast<int>(a)];
}

// The style in CSS terms; yoga_layout.mjs maps them to Yoga's setters.
json style_json(const Style& s) {
  static constexpr const char* directions[] = {"row", "column", "row-reverse", "column-reverse"};
  static constexpr const char* wraps[] = {"nowrap", "wrap", "wrap-reverse"};
  static constexpr const char* contents[] = {"normal",       "stretch",     "flex-start",
                                             "flex-end",     "center",      "space-between",
                                             "space-around", "space-evenly"};
  static constexpr const char* justifies[] = {"flex-start",    "flex-end",     "center",
                                              "space-between", "space-around", "space-evenly"};
  static constexpr const char* overflows[] = {"visible", "hidden", "scroll"};
  json j;
  j["display"] = s.display == layout::Display::None ? "none" : "flex";
  j["position"] = s.position == layout::Position::Absolute ? "absolute" : "relative";
  j["box-sizing"] = s.box_sizing == layout::BoxSizing::ContentBox ? "content-box" : "border-box";
  j["inset"] = edges(s.inset);
  j["size"] = {length(s.size.width), length(s.size.height)};
  j["min-size"] = {length(s.min_size.width), length(s.min_size.height)};
  j["max-size"] = {length(s.max_size.width), length(s.max_size.height)};
  if (s.aspect_ratio) j["aspect-ratio"] = *s.aspect_ratio;
  j["margin"] = edges(s.margin);
  j["padding"] = edges(s.padding);
  j["border"] = edges(s.border);
  j["gap"] = {length(s.gap.width), length(s.gap.height)};
  j["flex-basis"] = length(s.flex_basis);
  j["flex-grow"] = s.flex_grow;
  j["flex-shrink"] = s.flex_shrink;
  j["overflow"] = {overflows[static_cast<int>(s.overflow.width)],
                   overflows[static_cast<int>(s.overflow.height)]};
  j["flex-direction"] = directions[static_cast<int>(s.flex_direction)];
  j["flex-wrap"] = wraps[static_cast<int>(s.flex_wrap)];
  j["align-items"] = align(s.align_items);
  j["align-self"] = align(s.align_self);
  j["align-content"] = contents[static_cast<int>(s.align_content)];
  j["justify-content"] = justifies[static_cast<int>(s.justify_content)];
  return j;
}

// The reference screen's layout tree, as the Ui handed it to the engine: index 0 is the root
// and a node's children come after it.
struct ScreenTree {
  std::vector<Style> styles;
  std::vector<std::vector<std::size_t>> children;
  std::vector<std::optional<Words>> texts;

  ScreenTree() {
    auto fonts = qm_bench::launcher_fonts();
    Ui ui{fonts};
    qm_bench::LauncherLikeApp app;
    ui.frame(app, Viewport{static_cast<std::uint32_t>(kWidths[0]), 900, 1, 1}, 0);
    const auto& nodes = UiProbe::nodes(ui);
    const auto& tree = UiProbe::layout_tree(ui);
    const auto& refs = UiProbe::engine_nodes(ui);
    TextLayoutCache layouts;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      styles.push_back(tree.style(refs[i]));
      children.emplace_back();
      texts.emplace_back();
      if (const auto* t = std::get_if<content::Text>(&nodes[i].content)) {
        const auto size = layouts.get(*fonts, t->text, t->format, 1, 0).measure(*fonts, false, 0);
        float words = 1;
        for (char c : t->text) words += c == ' ' ? 1.0f : 0.0f;
        texts.back() = Words{words, size[0] / words, size[1], t->format.single_line != 0};
      } else {
        for (std::uint64_t c : nodes[i].children) children.back().push_back(c);
      }
    }
    // The Ui's root is the viewport's size; here it is the size offered, which changes.
    styles[0].size = {Length::percent(1), Length::percent(1)};
  }

  json to_json() const {
    json out = json::array();
    for (std::size_t i = 0; i < styles.size(); ++i) {
      json n;
      n["style"] = style_json(styles[i]);
      n["children"] = children[i];
      if (const auto& t = texts[i]) n["words"] = {t->count, t->width, t->line, t->single};
      out.push_back(std::move(n));
    }
    return out;
  }

  // Builds the engine's tree, children first; gives the root and each node's ref.
  NodeRef build(LayoutTree& tree, std::vector<NodeRef>& refs) const {
    refs.assign(styles.size(), 0);
    for (std::size_t i = styles.size(); i-- > 0;) {
      if (texts[i]) {
        refs[i] = tree.new_measured(styles[i], i);
        continue;
      }
      std::vector<NodeRef> kids;
      for (std::size_t c : children[i]) kids.push_back(refs[c]);
      refs[i] = *tree.new_node(styles[i], kids);
    }
    return refs[0];
  }
};

// Runs yoga_layout.mjs on the tree: Yoga's time per layout in microseconds and its boxes.
std::optional<json> run_yoga(const json& tree) {
  const auto dir = std::filesystem::temp_directory_path();
  const auto file = dir / ("qm_yoga_tree_" + std::to_string(::getpid()) + ".json");
  std::ofstream(file) << tree.dump();
  const std::string command = "node '" QM_SOURCE_DIR "/bench/ui/yoga_layout.mjs' '" +
                              file.string() + "' " + std::to_string(kWidths[0]) + " " +
                              std::to_string(kWidths[1]) + " " + std::to_string(kHeight);
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    if (::pclose(pipe) != 0) out.clear();
  }
  std::filesystem::remove(file);
  auto result = json::parse(out, nullptr, false);
  if (result.is_discarded() || !result.contains("us_per_layout")) return std::nullopt;
  return result;
}

// A full layout of the whole tree per iteration, the root's width changing each time, as the
// script does with Yoga; counters: Yoga's time, ours over Yoga's, and how many boxes differ.
void BM_LayoutBesideYoga(benchmark::State& state) {
  // Once per process: the benchmark library calls this function several times.
  static const ScreenTree screen;
  static const auto yoga = run_yoga(screen.to_json());
  if (!yoga) {
    state.SkipWithError("node or yoga-layout is missing (./dev.sh setup installs it)");
    return;
  }
  std::vector<Words> words;
  for (const auto& t : screen.texts) words.push_back(t.value_or(Words{}));
  auto measure = [&](std::uint64_t i, Size<std::optional<float>> known,
                     Size<AvailableSpace> avail) { return measure_words(words[i], known, avail); };
  LayoutTree tree(screen.styles.size());
  std::vector<NodeRef> refs;
  const NodeRef root = screen.build(tree, refs);
  std::size_t i = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const float width = kWidths[i++ % 2];
    auto done = tree.compute(
        root, {AvailableSpace::definite(width), AvailableSpace::definite(kHeight)}, measure);
    benchmark::DoNotOptimize(done);
  }
  const double ours_us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(state.iterations());

  // Boxes at the first width, relative to the parent, against Yoga's.
  (void)tree.compute(
      root, {AvailableSpace::definite(kWidths[0]), AvailableSpace::definite(kHeight)}, measure);
  const json& boxes = (*yoga)["boxes"];
  double unlike = 0;
  for (std::size_t n = 0; n < refs.size() && n < boxes.size(); ++n) {
    const layout::Result& r = tree.layout(refs[n]);
    const float ours[4] = {r.x, r.y, r.width, r.height};
    for (int k = 0; k < 4; ++k)
      if (std::abs(ours[k] - boxes[n][k].get<float>()) > 0.5f) {
        unlike += 1;
        break;
      }
  }
  const double yoga_us = (*yoga)["us_per_layout"].get<double>();
  state.counters["nodes"] = static_cast<double>(refs.size());
  state.counters["yoga_us"] = yoga_us;
  state.counters["ours_over_yoga"] = ours_us / yoga_us;
  state.counters["boxes_unlike_yoga"] = unlike;
}
BENCHMARK(BM_LayoutBesideYoga)->Unit(benchmark::kMicrosecond);

}  // namespace
