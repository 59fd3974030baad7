// Lays out every case of cases.json in headless Chromium and writes the boxes it finds to
// expected.json, which the layout table test compares with our engine.
//
//   node tools/layout_ref/record.mjs [path/to/chromium]
//
// Every element gets the defaults the UI tree assumes (flex display, border-box sizing,
// relative position). A "words" leaf stands for measured text: count inline blocks of a
// fixed size with a break opportunity between each, so its min-content width is one word
// and its max-content width all of them on one line.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const chromium = process.argv[2] ?? 'chromium';
const cases = JSON.parse(readFileSync(join(here, 'cases.json'), 'utf8'));

function css(style) {
  // `border` alone would reset the border style too: it always means the widths here.
  return Object.entries(style ?? {}).map(([k, v]) => `${k === 'border' ? 'border-width' : k}:${v}`).join(';');
}

function element(node) {
  if (node.words) {
    const [count, w, h] = node.words;
    const word = `<span style="display:inline-block;width:${w}px;height:${h}px;vertical-align:top"></span>`;
    const words = Array(count).fill(word).join('<wbr>');
    return `<div class="words" style="${css(node.style)}">${words}</div>`;
  }
  const kids = (node.children ?? []).map(element).join('');
  return `<div class="n" style="${css(node.style)}">${kids}</div>`;
}

const body = cases.map((c, i) => `<div class="case" id="case${i}">${element(c.root)}</div>`).join('\n');
const html = `<!doctype html>
<html><head><meta charset="utf-8"><style>
html, body { margin: 0; padding: 0; }
.case { position: absolute; left: 0; top: 0; width: 2000px; height: 2000px; }
.n, .words { box-sizing: border-box; position: relative; border: 0 solid black; margin: 0; padding: 0;
  min-width: auto; min-height: auto; flex: 0 1 auto; }
.n { display: flex; }
.words { display: block; font-size: 0; line-height: 0; }
.words > span { box-sizing: border-box; }
</style></head><body>
${body}
<script>
function walk(el, out) {
  const p = el.parentElement.getBoundingClientRect();
  const r = el.getBoundingClientRect();
  out.push([r.left - p.left, r.top - p.top, r.width, r.height]);
  if (el.classList.contains('n')) for (const c of el.children) walk(c, out);
}
const result = [];
for (const c of document.querySelectorAll('.case')) {
  const boxes = [];
  walk(c.firstElementChild, boxes);
  result.push(boxes);
}
document.body.innerHTML = '<pre id="out"></pre>';
document.getElementById('out').textContent = JSON.stringify(result);
</script></body></html>`;

const dir = mkdtempSync(join(tmpdir(), 'layout-ref-'));
try {
  const page = join(dir, 'cases.html');
  writeFileSync(page, html);
  const dom = execFileSync(chromium, [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--no-first-run',
    '--disable-component-update', `--user-data-dir=${join(dir, 'profile')}`, '--dump-dom', `file://${page}`,
  ], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  const m = dom.match(/<pre id="out">([^<]*)<\/pre>/);
  if (!m) throw new Error('no result in the page');
  const boxes = JSON.parse(m[1].replaceAll('&quot;', '"'));
  const version = execFileSync(chromium, ['--version'], { encoding: 'utf8' }).trim();
  const out = cases.map((c, i) => ({ name: c.name, boxes: boxes[i] }));
  const lines = out.map((c) => '  ' + JSON.stringify(c));
  writeFileSync(join(here, 'expected.json'),
                `{"browser": ${JSON.stringify(version)}, "cases": [\n${lines.join(',\n')}\n]}\n`);
  console.log(`recorded ${out.length} cases with ${version}`);
} finally {
  rmSync(dir, { recursive: true, force: true });
}
