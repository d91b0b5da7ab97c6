// The size of the JavaScript a UI load starts with: the entry script of
// index.html and the modules it preloads, raw and gzipped; the chunks fetched
// later (the pages) are listed apart.
//   node bench/ui_bundle_size.mjs DIST      (for example build/rel/station/ui-dist)
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';

const dist = process.argv[2];
if (!dist) {
  console.error('usage: node bench/ui_bundle_size.mjs DIST');
  process.exit(2);
}
const html = readFileSync(join(dist, 'index.html'), 'utf8');
const initial = new Set([...html.matchAll(/(?:src|href)="\/(assets\/[^"]+\.js)"/g)].map((m) => m[1]));
const kb = (n) => `${(n / 1024).toFixed(1)} kB`;
let raw = 0;
let gz = 0;
for (const file of initial) {
  const bytes = readFileSync(join(dist, file));
  raw += bytes.length;
  gz += gzipSync(bytes, { level: 9 }).length;
}
console.log(`initial JS: ${[...initial].join(', ')}: ${kb(raw)}, gzipped ${kb(gz)}`);
for (const file of readdirSync(join(dist, 'assets')).filter((f) => f.endsWith('.js') && !initial.has(`assets/${f}`)).sort()) {
  const bytes = readFileSync(join(dist, 'assets', file));
  console.log(`later chunk ${file}: ${kb(bytes.length)}, gzipped ${kb(gzipSync(bytes, { level: 9 }).length)}`);
}
