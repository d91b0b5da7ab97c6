// Runs every browser test (tests/**/*.browser.mjs) against the harness build
// of the UI in headless Chromium, a few at a time, each with its own
// stand-ins and browser context. Prints "browser: N passed, M failed".
//   node tests/browser/run.mjs [name filter]
import { mkdirSync, readdirSync, statSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { afterTestChecks, Harness, registeredTests } from '../harness/index.mjs';

const tests = join(dirname(fileURLToPath(import.meta.url)), '..');
const filter = process.argv[2] ?? process.env.BROWSER_TEST_FILTER ?? '';
// A few at a time, fewer where the process may use fewer cores (each test
// runs a browser and its stand-ins beside the runner).
const jobs = Math.max(1, Number(process.env.BROWSER_TEST_JOBS ?? Math.min(3, Math.max(1, Math.floor(availableParallelism() / 2)))));
// A test's time limit only ends a hung test: on a busy machine every step is
// slower, so the limits are stretched (BROWSER_TEST_TIMEOUT_SCALE, 3 by default).
const timeoutScale = Math.max(1, Number(process.env.BROWSER_TEST_TIMEOUT_SCALE ?? 3));
// Where a failing test's screenshots go.
const failureDir = process.env.BROWSER_TEST_FAILURE_DIR ??
  join(process.env.MAELO_UI_HARNESS_DIST ? dirname(process.env.MAELO_UI_HARNESS_DIST) : join(tests, '..'), 'browser-failures');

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
    await withTimeout(fn(t), timeout * timeoutScale, 'the test');
    const problems = afterTestChecks(t);
    report(label, problems.length === 0, problems.join('\n'));
  } catch (error) {
    const extra = t?.stations.flatMap((s) => s.console.filter((c) => c.type === 'error').map((c) => `console: ${c.text}`)) ?? [];
    report(label, false, [String(error?.stack ?? error), ...extra.slice(0, 10), ...(await failureState(t, label))].join('\n'));
  } finally {
    await t?.close().catch(() => {});
  }
}

// What a failed test leaves to read in the log alone: each page's address and
// text, a screenshot, the last bridge calls and back-end requests.
async function failureState(t, label) {
  const lines = [];
  const slug = label.replace(/[^A-Za-z0-9]+/g, '-').slice(0, 80);
  for (const [i, s] of (t?.stations ?? []).entries()) {
    try {
      const text = await withTimeout(s.page.evaluate(() => document.body?.innerText ?? ''), 5000, 'reading the page');
      lines.push(`page ${i}: ${s.page.url()}`, `page ${i} text: ${text.replace(/\s+/g, ' ').trim().slice(0, 2000)}`);
      mkdirSync(failureDir, { recursive: true });
      const shot = join(failureDir, `${slug}-${i}.png`);
      await withTimeout(s.page.screenshot({ path: shot }), 10000, 'the screenshot');
      lines.push(`page ${i} screenshot: ${shot}`);
    } catch (e) {
      lines.push(`page ${i}: ${String(e?.message ?? e)}`);
    }
    const calls = s.bridge?.calls ?? [];
    lines.push(`page ${i} bridge calls (last ${Math.min(20, calls.length)} of ${calls.length}): ` +
      calls.slice(-20).map((c) => (c.args?.commandType ? `${c.cmd}(${c.args.commandType})` : c.cmd)).join(', '));
  }
  const log = t?.backend?.log ?? [];
  if (log.length) lines.push(`back-end requests (last ${Math.min(20, log.length)} of ${log.length}): ` +
    log.slice(-20).map((e) => `${e.preflight ? 'OPTIONS' : e.method} ${e.path}`).join(', '));
  return lines;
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
