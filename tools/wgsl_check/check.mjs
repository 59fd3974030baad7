// Independent check of our WGSL front end: every given WGSL file is handed to both our
// checker (the `wgsl_check` executable) and the WGSL compiler inside the npm package `webgpu`
// (Dawn, null backend, no GPU needed), and the two must accept or reject it alike. Only
// accept/reject is compared: the two classify some errors differently.
//
//   node check.mjs --ours <wgsl_check binary> --known <known-differences.txt>
//                  [--programs <scratch dir>] [--shipped <file>]... [--time <file>] <file|dir>...
//
// With --programs, every built-in shader program is first written to the scratch directory
// and checked too; both must accept each of them, as they must every --shipped file (WGSL the
// product carries outside the shader library).
//
// Exits 1 on any disagreement, and 2 when the package cannot be loaded or gives no device.

import { readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { basename, join } from 'node:path';
import { createRequire } from 'node:module';

const args = process.argv.slice(2);
let ours = null, known = null, timeFile = null, programsDir = null;
const inputs = [];
const shipped = new Set();
for (let i = 0; i < args.length; ++i) {
  if (args[i] === '--ours') ours = args[++i];
  else if (args[i] === '--known') known = args[++i];
  else if (args[i] === '--time') timeFile = args[++i];
  else if (args[i] === '--programs') programsDir = args[++i];
  else if (args[i] === '--shipped') { shipped.add(args[++i]); inputs.push(args[i]); }
  else inputs.push(args[i]);
}

function die(code, message) {
  console.error(`wgsl_check: ${message}`);
  process.exit(code);
}

let webgpu;
try {
  const require = createRequire(join(import.meta.dirname, '../npm/package.json'));
  webgpu = require('webgpu');
} catch (e) {
  die(2, `the npm package "webgpu" cannot be loaded (run ./dev.sh setup): ${e.message}`);
}

if (programsDir) {
  rmSync(programsDir, { recursive: true, force: true });
  try {
    execFileSync(ours, ['--programs', programsDir], { stdio: 'inherit' });
  } catch (e) {
    die(2, `could not write the built-in programs: ${e.message}`);
  }
  inputs.push(programsDir);
}

const files = [];
for (const input of inputs) {
  if (statSync(input).isDirectory()) {
    for (const name of readdirSync(input).sort()) if (name.endsWith('.wgsl')) files.push(join(input, name));
  } else {
    files.push(input);
  }
}

const knownDifferences = new Map();
if (known) {
  for (const line of readFileSync(known, 'utf8').split('\n')) {
    const trimmed = line.trim();
    if (!trimmed || trimmed.startsWith('#')) continue;
    const [name, ...why] = trimmed.split(/\s+/);
    knownDifferences.set(name, why.join(' '));
  }
}

const gpu = webgpu.create(['backend=null', 'enable-dawn-features=allow_unsafe_apis']);
const adapter = await gpu.requestAdapter();
if (!adapter) die(2, 'the webgpu package gave no adapter');
const device = await adapter.requestDevice();
if (!device) die(2, 'the webgpu package gave no device');

async function dawnAccepts(text) {
  device.pushErrorScope('validation');
  const module = device.createShaderModule({ code: text });
  const info = await module.getCompilationInfo();
  const scoped = await device.popErrorScope();
  const errors = info.messages.filter((m) => m.type === 'error');
  return { accepted: errors.length === 0 && !scoped, message: errors.length ? errors[0].message : scoped ? scoped.message : '' };
}

if (timeFile) {
  // Timing mode: the fastest of fifteen compilations of one text after two unmeasured ones,
  // in microseconds (other processes can slow a run down, never speed it up). Each run gets a
  // distinct text (a trailing comment), since the device caches modules by their source.
  const text = readFileSync(timeFile, 'utf8');
  const runs = [];
  for (let i = 0; i < 17; ++i) {
    const unique = `${text}\n// run ${i}\n`;
    const t0 = process.hrtime.bigint();
    const r = await dawnAccepts(unique);
    if (i >= 2) runs.push(Number(process.hrtime.bigint() - t0) / 1000);
    if (!r.accepted) die(1, `the timed text is rejected: ${r.message}`);
  }
  console.log(JSON.stringify({ dawn_us: Math.min(...runs) }));
  process.exit(0);
}

let oursByFile = new Map();
if (ours && files.length) {
  // Our checker prints one line per file: "<path>\t<ok|parse|invalid>\t<headline>".
  let out;
  try {
    out = execFileSync(ours, files, { encoding: 'utf8', maxBuffer: 64 << 20 });
  } catch (e) {
    die(2, `could not run ${ours}: ${e.message}`);
  }
  for (const line of out.split('\n')) {
    if (!line) continue;
    const [path, verdict, headline] = line.split('\t');
    oursByFile.set(path, { accepted: verdict === 'ok', verdict, headline });
  }
}

let failures = 0;
let agreed = 0;
for (const file of files) {
  const text = readFileSync(file, 'utf8');
  const dawn = await dawnAccepts(text);
  const name = basename(file, '.wgsl');
  const our = oursByFile.get(file);
  if (!our) {
    console.error(`MISSING ${file}: no verdict from our checker`);
    ++failures;
    continue;
  }
  if (((programsDir && file.startsWith(programsDir)) || shipped.has(file)) &&
      !(our.accepted && dawn.accepted)) {
    ++failures;
    console.error(`REJECTED shipped program ${name}: ours ${our.accepted ? 'accepts' : `rejects (${our.headline})`}, ` +
                  `webgpu ${dawn.accepted ? 'accepts' : `rejects (${dawn.message.split('\n')[0]})`}`);
    continue;
  }
  if (our.accepted === dawn.accepted) {
    if (knownDifferences.has(name)) {
      console.error(`STALE ${name}: listed as a known difference but both now ${dawn.accepted ? 'accept' : 'reject'} it`);
      ++failures;
    } else {
      ++agreed;
    }
    continue;
  }
  if (knownDifferences.has(name)) {
    console.log(`known difference ${name}: ${knownDifferences.get(name)}`);
    continue;
  }
  ++failures;
  console.error(`DISAGREE ${file}: ours ${our.accepted ? 'accepts' : `rejects (${our.verdict}: ${our.headline})`}, ` +
                `webgpu ${dawn.accepted ? 'accepts' : `rejects (${dawn.message.split('\n')[0]})`}`);
}
console.log(`${agreed} of ${files.length} files agree`);
process.exit(failures ? 1 : 0);
