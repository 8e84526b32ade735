// Bundle size of web/dist, raw and Brotli-compressed (node's zlib, quality 11), beside the
// original interface's main script and style sheet. Run after `npm run build`: npm run bench:size
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliCompressSync, constants } from 'node:zlib';

// The original interface's asset table.
const REFERENCES = [
  { name: 'main script', pattern: /^assets\/index-.*\.js$/, raw: 579_815, brotli: 157_264 },
  { name: 'style sheet', pattern: /^assets\/index-.*\.css$/, raw: 79_475, brotli: 12_374 },
];
const dist = fileURLToPath(new URL('../dist', import.meta.url));

function files(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}

function brotli(bytes) {
  return brotliCompressSync(bytes, {
    params: {
      [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY,
      [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length,
    },
  }).length;
}

let all;
try {
  all = files(dist);
} catch {
  console.error('web/dist is missing: run `npm run build` first');
  process.exit(1);
}

const rows = all
  .map((path) => {
    const bytes = readFileSync(path);
    return { name: relative(dist, path), raw: bytes.length, brotli: brotli(bytes) };
  })
  .sort((a, b) => b.raw - a.raw);

const fmt = (n) => n.toLocaleString('en-US').padStart(10);
const ratio = (a, b) => (a / b).toFixed(3).padStart(7);
const line = (name, raw, br) => console.log(`${name.padEnd(44)} ${fmt(raw)} ${fmt(br)}`);

console.log(`${'file'.padEnd(44)} ${'raw'.padStart(10)} ${'brotli'.padStart(10)}`);
for (const r of rows) line(r.name, r.raw, r.brotli);
const total = rows.reduce((t, r) => ({ raw: t.raw + r.raw, brotli: t.brotli + r.brotli }), { raw: 0, brotli: 0 });
line('total', total.raw, total.brotli);

for (const ref of REFERENCES) {
  const ours = rows.find((r) => ref.pattern.test(r.name));
  if (!ours) continue;
  console.log('');
  line(`${ref.name} (${ours.name})`, ours.raw, ours.brotli);
  line(`original ${ref.name}`, ref.raw, ref.brotli);
  console.log(`${'ratio (ours / original)'.padEnd(44)} ${ratio(ours.raw, ref.raw).padStart(10)} ${ratio(ours.brotli, ref.brotli).padStart(10)}`);
}
