// Every page in every state of the layout test (its normal use, its failures,
// its transient moments), with the update card shown, at the window's
// smallest size and at a full-HD screen's, audited by axe-core against WCAG
// 2.1 A and AA and axe's best practices: a serious or critical violation
// fails, and so do the page-structure rules an operator's screen reader leans
// on (one page heading, everything inside a landmark). What scrolls and what
// is cut off differ between the two sizes, and so do some findings.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { assert, test } from '../harness/index.mjs';
import { SMALLEST, STATES, openState } from '../support/stationStates.mjs';

const SIZES = [SMALLEST, { width: 1920, height: 1080 }];

const AXE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const STRUCTURE = new Set(['page-has-heading-one', 'landmark-one-main', 'region', 'heading-order']);

// The page's policy runs only the build's own scripts (its hashes turn off
// inline scripts), so axe is not added as a script tag: its source is
// evaluated as the test's own code, which no page policy governs.
async function violations(s) {
  await s.page.evaluate(AXE);
  const found = await s.page.evaluate(async () => {
    const result = await window.axe.run(document, {
      runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'] },
      resultTypes: ['violations'],
    });
    return result.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      nodes: v.nodes.map((n) => `${n.target.join(' ')}: ${n.failureSummary.replace(/\s+/g, ' ')}`),
    }));
  });
  const headings = await s.page.evaluate(() =>
    [...document.querySelectorAll('h1, [role=heading][aria-level="1"]')].filter((h) => h.getClientRects().length > 0).map((h) => h.textContent));
  if (headings.length !== 1) found.push({ id: 'one page heading', impact: 'own check', nodes: headings });
  return found.filter((v) => v.impact === 'serious' || v.impact === 'critical' || v.impact === 'own check' || STRUCTURE.has(v.id));
}

for (const page of [...new Set(STATES.map((x) => x.page))])
  test(`${page}: no serious accessibility violation in any state, one page heading, all inside landmarks`, async (t) => {
    const found = {};
    for (const state of STATES.filter((x) => x.page === page))
      for (const viewport of SIZES) {
        const s = await openState(t, state, { withUpdate: true, viewport });
        const seen = await violations(s);
        if (seen.length) found[`${state.name} at ${viewport.width}x${viewport.height}`] = seen;
        await s.close();
        t.backend.reset();
      }
    assert.deepEqual(found, {}, `axe-core found:\n${JSON.stringify(found, null, 1)}`);
  }, { timeout: 300000 });
