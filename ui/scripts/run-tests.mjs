// Runs the UI's unit tests (vitest) and its browser tests (playwright-core on
// the machine's Chromium), then prints one closing line for CI:
// "UI: N passed, M failed".
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

function newest(path) {
  const st = statSync(path);
  if (!st.isDirectory()) return st.mtimeMs;
  return Math.max(st.mtimeMs, ...readdirSync(path).map((n) => newest(join(path, n))));
}
function harnessStale() {
  const built = 'dist-harness/index.html';
  if (!existsSync(built)) return true;
  const sources = ['src', 'public', 'build', 'index.html', 'vite.config.ts', 'package-lock.json'].filter(existsSync);
  return Math.max(...sources.map(newest)) > statSync(built).mtimeMs;
}

let passed = 0;
let failed = 0;

const dir = mkdtempSync(join(tmpdir(), 'ui-tests-'));
const report = join(dir, 'vitest.json');
const unit = spawnSync('npx', ['vitest', 'run', '--reporter=default', '--reporter=json', `--outputFile=${report}`], {
  stdio: 'inherit',
});
try {
  const r = JSON.parse(readFileSync(report, 'utf8'));
  passed += r.numPassedTests;
  failed += r.numFailedTests;
  if (r.numFailedTestSuites > 0 && r.numFailedTests === 0) failed += r.numFailedTestSuites;
} catch {
  failed += 1;
}
if (unit.status !== 0 && failed === 0) failed += 1;
rmSync(dir, { recursive: true, force: true });

// The browser tests run the harness build of the UI: the station build's
// (MAELO_UI_HARNESS_DIST), else one built here when missing or older than a source.
if (!process.env.MAELO_UI_HARNESS_DIST && harnessStale()) {
  const built = spawnSync('npx', ['vite', 'build', '--mode', 'harness', '--logLevel', 'warn'], { stdio: 'inherit' });
  if (built.status !== 0) failed += 1;
}
const browser = spawnSync('node', ['tests/browser/run.mjs'], { stdio: ['ignore', 'pipe', 'inherit'], encoding: 'utf8' });
process.stdout.write(browser.stdout ?? '');
const summary = /^browser: (\d+) passed, (\d+) failed$/m.exec(browser.stdout ?? '');
if (summary) {
  passed += Number(summary[1]);
  failed += Number(summary[2]);
} else {
  failed += 1;
}

console.log(`UI: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
