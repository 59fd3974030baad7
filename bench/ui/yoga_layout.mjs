// Times Yoga's full layout of a tree written by bench_ui's BM_LayoutBesideYoga.
//
//   node yoga_layout.mjs <tree.json> <width A> <width B> <height>
//
// The tree is an array of nodes, the root first: { style: CSS properties, children: indices,
// words: [count, width, line height, single line] for a text }. Each timed layout sets the
// root's size, alternating the two widths, so that the whole tree is laid out again, as the
// benchmark does with our engine. Prints one JSON object: the median time per layout over
// batches, in microseconds, and each node's box (x, y, width, height, relative to its parent)
// at width A.
import { readFileSync } from 'node:fs';

const yoga = await import('../../tools/npm/node_modules/yoga-layout/dist/src/index.js');
const Yoga = yoga.default;
const { Align, BoxSizing, Direction, Display, Edge, FlexDirection, Gutter, Justify, MeasureMode,
        Overflow, PositionType, Wrap } = yoga;

const [file, widthA, widthB, height] = process.argv.slice(2);
const nodes = JSON.parse(readFileSync(file, 'utf8'));
const widths = [Number(widthA), Number(widthB)];

const aligns = { auto: Align.Auto, stretch: Align.Stretch, 'flex-start': Align.FlexStart,
                 'flex-end': Align.FlexEnd, center: Align.Center, baseline: Align.Baseline };
const contents = { normal: Align.Stretch, stretch: Align.Stretch, 'flex-start': Align.FlexStart,
                   'flex-end': Align.FlexEnd, center: Align.Center,
                   'space-between': Align.SpaceBetween, 'space-around': Align.SpaceAround,
                   'space-evenly': Align.SpaceEvenly };
const justifies = { 'flex-start': Justify.FlexStart, 'flex-end': Justify.FlexEnd,
                    center: Justify.Center, 'space-between': Justify.SpaceBetween,
                    'space-around': Justify.SpaceAround, 'space-evenly': Justify.SpaceEvenly };
const directions = { row: FlexDirection.Row, column: FlexDirection.Column,
                     'row-reverse': FlexDirection.RowReverse,
                     'column-reverse': FlexDirection.ColumnReverse };
const wraps = { nowrap: Wrap.NoWrap, wrap: Wrap.Wrap, 'wrap-reverse': Wrap.WrapReverse };
const overflows = { visible: Overflow.Visible, hidden: Overflow.Hidden, scroll: Overflow.Scroll };
const edges = [Edge.Left, Edge.Right, Edge.Top, Edge.Bottom];

// A text as words of one width, wrapped greedily: the benchmark's measure, in Yoga's terms.
function measureWords([count, width, line, single]) {
  return (w, wMode, h, hMode) => {
    const full = count * width;
    let room = full;
    if (wMode === MeasureMode.Exactly) room = w;
    else if (!single && wMode === MeasureMode.AtMost) room = Math.min(Math.max(w, width), full);
    const perLine = single || width <= 0 ? count : Math.max(1, Math.floor(room / width));
    const lines = Math.ceil(count / perLine);
    return { width: wMode === MeasureMode.Exactly ? w : Math.min(room, width * perLine),
             height: hMode === MeasureMode.Exactly ? h : line * lines };
  };
}

const config = Yoga.Config.create();
config.setPointScaleFactor(0);  // unrounded boxes, as ours are
const made = nodes.map((n) => {
  const s = n.style;
  const y = Yoga.Node.create(config);
  y.setDisplay(s.display === 'none' ? Display.None : Display.Flex);
  y.setPositionType(s.position === 'absolute' ? PositionType.Absolute : PositionType.Relative);
  y.setBoxSizing(s['box-sizing'] === 'content-box' ? BoxSizing.ContentBox : BoxSizing.BorderBox);
  s.inset.forEach((v, i) => (v === 'auto' ? y.setPositionAuto(edges[i]) : y.setPosition(edges[i], v)));
  y.setWidth(s.size[0]);
  y.setHeight(s.size[1]);
  y.setMinWidth(s['min-size'][0] === 'auto' ? undefined : s['min-size'][0]);
  y.setMinHeight(s['min-size'][1] === 'auto' ? undefined : s['min-size'][1]);
  y.setMaxWidth(s['max-size'][0] === 'auto' ? undefined : s['max-size'][0]);
  y.setMaxHeight(s['max-size'][1] === 'auto' ? undefined : s['max-size'][1]);
  if (s['aspect-ratio'] !== undefined) y.setAspectRatio(s['aspect-ratio']);
  s.margin.forEach((v, i) => y.setMargin(edges[i], v));
  s.padding.forEach((v, i) => y.setPadding(edges[i], v === 'auto' ? 0 : v));
  s.border.forEach((v, i) => y.setBorder(edges[i], typeof v === 'number' ? v : 0));
  y.setGap(Gutter.Column, s.gap[0] === 'auto' ? 0 : s.gap[0]);
  y.setGap(Gutter.Row, s.gap[1] === 'auto' ? 0 : s.gap[1]);
  y.setFlexBasis(s['flex-basis']);
  y.setFlexGrow(s['flex-grow']);
  y.setFlexShrink(s['flex-shrink']);
  y.setOverflow(overflows[s.overflow[0] === 'visible' ? s.overflow[1] : s.overflow[0]]);
  y.setFlexDirection(directions[s['flex-direction']]);
  y.setFlexWrap(wraps[s['flex-wrap']]);
  y.setAlignItems(aligns[s['align-items']]);
  y.setAlignSelf(aligns[s['align-self']]);
  y.setAlignContent(contents[s['align-content']]);
  y.setJustifyContent(justifies[s['justify-content']]);
  if (n.words) y.setMeasureFunc(measureWords(n.words));
  return y;
});
nodes.forEach((n, i) => n.children.forEach((c, k) => made[i].insertChild(made[c], k)));

const root = made[0];
let turn = 0;
function layout() {
  root.setWidth(widths[turn++ % 2]);
  root.setHeight(Number(height));
  root.calculateLayout(undefined, undefined, Direction.LTR);
}

for (let i = 0; i < 200; ++i) layout();  // warm up the JIT and the wasm code
const perBatch = 50;
const times = [];
for (let b = 0; b < 21; ++b) {
  const start = process.hrtime.bigint();
  for (let i = 0; i < perBatch; ++i) layout();
  times.push(Number(process.hrtime.bigint() - start) / 1000 / perBatch);
}
times.sort((a, b) => a - b);

turn = 0;
layout();
const boxes = made.map((y) => {
  const l = y.getComputedLayout();
  return [l.left, l.top, l.width, l.height];
});
process.stdout.write(JSON.stringify({ us_per_layout: times[times.length >> 1], boxes }));
