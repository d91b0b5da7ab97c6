// Runs every browser test (tests/**/*.browser.mjs) against the harness build
// of the UI in headless Chromium, a few at a time, each with its own
// stand-ins and browser context. Prints "browser: N passed, M failed".
//   node tests/browser/run.mjs [name filter]
import { readdirSync, statSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { afterTestChecks, Harness, registeredTests } from '../harness/index.mjs';

const tests = join(dirname(fileURLToPath(import.meta.url)), '..');
const filter = process.argv[2] ?? process.env.BROWSER_TEST_FILTER ?? '';
const jobs = Math.max(1, Number(process.env.BROWSER_TEST_JOBS ?? 3));

function find(dir, out = []) {
  for (const name of readdirSync(dir).sort()) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) find(p, out);
    else if (name.endsWith('.browser.mjs')) out.push(p);
  }
  return out;
}

let passed = 0;
let failed = 0;
const report = (name, ok, detail = '') => {
  if (ok) passed++;
  else failed++;
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${ok ? '' : `\n     ${detail.split('\n').join('\n     ')}`}`);
};

const withTimeout = (promise, ms, what) =>
  Promise.race([promise, new Promise((_, reject) => setTimeout(() => reject(new Error(`${what} timed out after ${ms} ms`)), ms).unref())]);

async function runOne(harness, { name, fn, timeout, file }) {
  const label = `${file}: ${name}`;
  let t;
  try {
    t = await harness.context();
    await withTimeout(fn(t), timeout, 'the test');
    const problems = afterTestChecks(t);
    report(label, problems.length === 0, problems.join('\n'));
  } catch (error) {
    const extra = t?.stations.flatMap((s) => s.console.filter((c) => c.type === 'error').map((c) => `console: ${c.text}`)) ?? [];
    report(label, false, [String(error?.stack ?? error), ...extra.slice(0, 10)].join('\n'));
  } finally {
    await t?.close().catch(() => {});
  }
}

let harness;
try {
  const all = [];
  for (const path of find(tests)) {
    const before = registeredTests().length;
    await import(pathToFileURL(path).href);
    for (const test of registeredTests().slice(before)) all.push({ ...test, file: relative(tests, path) });
  }
  const chosen = all.filter((x) => `${x.file}: ${x.name}`.includes(filter));
  harness = await Harness.start();
  const queue = [...chosen];
  await Promise.all(
    Array.from({ length: Math.min(jobs, queue.length) }, async () => {
      while (queue.length) await runOne(harness, queue.shift());
    }),
  );
} catch (error) {
  report('browser run', false, String(error?.stack ?? error));
} finally {
  await harness?.close().catch(() => {});
}
console.log(`browser: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
