// Every page at the window's smallest size (800x600): nothing laid out past
// the window's edges, no text leaving its card, everything that does not fit
// reachable by scrolling, the update card covering neither the page nor a
// dialog; and the keyboard: Escape closes what was opened last, Tab reaches
// every row's actions. Screenshots of each page are kept in the build folder.
import { mkdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { assert, test } from '../harness/index.mjs';
import { FIRST_STATES, HOME, PACKAGE, SMALLEST, STATES, frames, openState } from '../support/stationStates.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const SHOTS = process.env.MAELO_UI_SCREENSHOTS || join(here, '../../../build/test/ui-screenshots');
// The controls under something else (the real window's test runs the same script).
const COVERED = `(${readFileSync(join(here, '../support/coveredControls.js'), 'utf8')})()`;
const coveredControls = (s) => s.page.evaluate(COVERED);

// What lies outside the window or its card, as texts naming the element:
// - an element whose box reaches past the window's left or right edge;
// - an element below (or above) the window with no scrolling box around it;
// - a text whose line runs past the edge of the card holding it, unless a
//   box between them clips or scrolls it on purpose (an ellipsis, a log).
function misplaced() {
  const vw = document.documentElement.clientWidth;
  const vh = document.documentElement.clientHeight;
  const name = (el) => `${el.tagName.toLowerCase()}.${[...el.classList].join('.')} "${(el.innerText ?? '').slice(0, 40).replace(/\s+/g, ' ')}"`;
  const clips = (el, axis) => {
    const style = getComputedStyle(el);
    return ['hidden', 'auto', 'scroll', 'clip'].includes(axis === 'x' ? style.overflowX : style.overflowY);
  };
  const found = [];
  if (document.documentElement.scrollWidth > vw) found.push(`document scrollWidth ${document.documentElement.scrollWidth} > ${vw}`);
  // The page area may scroll down, never sideways: a page wider than the window is cut off in it.
  const area = document.querySelector('main');
  if (area && area.scrollWidth > area.clientWidth) found.push(`page area scrollWidth ${area.scrollWidth} > ${area.clientWidth}`);
  for (const el of document.body.querySelectorAll('*')) {
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0 || getComputedStyle(el).visibility === 'hidden') continue;
    let scroller = el.parentElement;
    while (scroller && !clips(scroller, 'x')) scroller = scroller.parentElement;
    const horizontallyScrolled = scroller && scroller !== document.body && scroller !== area && scroller.scrollWidth > scroller.clientWidth;
    if (!horizontallyScrolled && (r.left < -0.5 || r.right > vw + 0.5)) found.push(`${name(el)} spans x ${Math.round(r.left)}..${Math.round(r.right)}`);
    if (r.bottom > vh + 0.5 || r.top < -0.5) {
      let p = el.parentElement;
      while (p && !(clips(p, 'y') && p.scrollHeight > p.clientHeight)) p = p.parentElement;
      if (!p) found.push(`${name(el)} spans y ${Math.round(r.top)}..${Math.round(r.bottom)} with nothing to scroll it`);
    }
  }
  for (const card of document.querySelectorAll('.card, .fp-panel, .st-card, .log-card')) {
    const c = card.getBoundingClientRect();
    const walker = document.createTreeWalker(card, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!node.textContent.trim()) continue;
      let p = node.parentElement;
      while (p && p !== card && !clips(p, 'x')) p = p.parentElement;
      if (p !== card) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      for (const line of range.getClientRects()) {
        if (line.right > c.right + 0.5 || line.left < c.left - 0.5) {
          found.push(`text "${node.textContent.slice(0, 40)}" runs ${Math.round(line.left)}..${Math.round(line.right)} outside its card ${Math.round(c.left)}..${Math.round(c.right)}`);
          break;
        }
      }
    }
  }
  // A control reaching past its card (a button wider than the room left for it).
  for (const card of document.querySelectorAll('.card, .fp-panel, .st-card, .log-card, .update-card')) {
    const c = card.getBoundingClientRect();
    for (const el of card.querySelectorAll('button, input, select, textarea, a[href], [role=button]')) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      let p = el.parentElement;
      while (p && p !== card && !clips(p, 'x')) p = p.parentElement;
      if (p !== card) continue;
      if (r.left < c.left - 0.5 || r.right > c.right + 0.5)
        found.push(`${name(el)} spans x ${Math.round(r.left)}..${Math.round(r.right)} outside its card ${Math.round(c.left)}..${Math.round(c.right)}`);
    }
  }
  return found;
}

// The error toast is there for five seconds and has its own close button: it
// is put away before the page's controls are looked for.
async function withoutToast(s) {
  const dismiss = s.page.getByRole('alert').filter({ has: s.page.getByRole('button', { name: 'Dismiss' }) });
  while ((await dismiss.count()) > 0) await dismiss.first().getByRole('button', { name: 'Dismiss' }).click();
}

async function checkLaidOut(s, name) {
  await frames(s);
  mkdirSync(SHOTS, { recursive: true });
  await s.screenshot(join(SHOTS, `${name}-800x600.png`));
  assert.deepEqual(await s.page.evaluate(misplaced), [], name);
}

test('every page lays out within the window at 800x600, and what does not fit scrolls', async (t) => {
  for (const state of FIRST_STATES) {
    const s = await openState(t, state);
    await checkLaidOut(s, state.page);
    await s.close();
    t.backend.reset();
  }
}, { timeout: 180000 });

const PAGE_NAMES = [...new Set(STATES.map((x) => x.page))];
for (const page of PAGE_NAMES)
  test(`${page}: with the update card shown, every state fits 800x600 and every control can be brought clear of the card`, async (t) => {
    for (const state of STATES.filter((x) => x.page === page)) {
      const s = await openState(t, state, { withUpdate: true });
      await checkLaidOut(s, `${state.name}-update-card`);
      await withoutToast(s);
      assert.deepEqual(await coveredControls(s), [], state.name);
      await s.close();
      t.backend.reset();
    }
  }, { timeout: 180000 });

test('in larger windows too, the update card covers no control of any page', async (t) => {
  for (const viewport of [{ width: 1024, height: 768 }, { width: 1920, height: 1080 }])
    for (const state of FIRST_STATES) {
      const s = await openState(t, state, { withUpdate: true, viewport });
      await withoutToast(s);
      assert.deepEqual(await coveredControls(s), [], `${state.name} at ${viewport.width}x${viewport.height}`);
      await s.close();
      t.backend.reset();
    }
}, { timeout: 180000 });

const overlaps = (a, b) => a && b && a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

// Home at 800x600 with its rows listed and the update card offering a package.
async function homeWithOffer(t) {
  t.backend.seed({ ...structuredClone(HOME), packages: [PACKAGE] });
  const s = await t.station({ path: '/', viewport: SMALLEST });
  const card = s.page.getByRole('dialog', { name: 'Update Available' });
  await card.waitFor();
  await s.page.getByTestId('pending-row').nth(3).waitFor();
  await s.page.getByTestId('trolley-row').nth(2).waitFor();
  return { s, card };
}

test('the update card covers neither the page nor an open dialog, and Escape closes the dialog, not the card', async (t) => {
  const { s, card } = await homeWithOffer(t);
  await checkLaidOut(s, 'home-update-card');
  const search = s.page.getByPlaceholder('Search by serial number...');
  await search.scrollIntoViewIfNeeded();
  assert.ok(!overlaps(await search.boundingBox(), await card.boundingBox()), 'the search field is clear of the card');

  await s.page.getByTestId('pending-row').first().getByRole('button', { name: 'Approve' }).click();
  const dialog = s.page.getByRole('dialog', { name: 'Authorize Device' });
  await dialog.getByRole('button', { name: 'Authorize' }).waitFor();
  for (const label of ['Cancel', 'Authorize']) {
    const box = await dialog.getByRole('button', { name: label }).boundingBox();
    const hit = await s.page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.textContent, [box.x + box.width / 2, box.y + box.height / 2]);
    assert.equal(hit, label, `${label} is the topmost thing at its place`);
  }
  await s.screenshot(join(SHOTS, 'home-dialog-over-update-card-800x600.png'));
  await s.page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.ok(await card.isVisible(), 'the Escape that closed the dialog left the card');
  // With nothing open above it, Escape minimises the card as before.
  await s.page.keyboard.press('Escape');
  await card.waitFor({ state: 'detached' });
  assert.equal(await s.page.locator('.update-pill').count(), 1);
});

test('keyboard: Escape closes the account menu; Tab reaches every pending and trolley row action', async (t) => {
  const { s, card } = await homeWithOffer(t);

  await s.page.getByRole('button', { name: 'Account' }).click();
  await s.page.getByRole('menu').waitFor();
  await s.page.keyboard.press('Escape');
  await s.page.getByRole('menu').waitFor({ state: 'detached' });
  assert.ok(await card.isVisible(), 'the menu took the Escape');
  assert.equal(await s.page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Account AL', 'focus goes back to the account button');

  // Tab from the page's start through the whole page: every row's actions come up, in row order.
  const reached = [];
  await s.page.evaluate(() => document.activeElement?.blur());
  for (let i = 0; i < 60; i++) {
    await s.page.keyboard.press('Tab');
    const where = await s.page.evaluate(() => {
      const el = document.activeElement;
      const row = el?.closest('[data-testid=pending-row], [data-testid=trolley-row]');
      if (!row) return null;
      const serial = row.querySelector('.serial')?.textContent;
      return `${row.dataset.testid} ${serial} ${el.getAttribute('role') === 'checkbox' ? 'checkbox' : el.textContent}`;
    });
    if (where) reached.push(where);
  }
  const expected = [
    ...[1, 2, 3, 4].flatMap((n) => [`pending-row 14240210001${n} checkbox`, `pending-row 14240210001${n} Approve`]),
    // Only the ready device's selection and Box are enabled; every serial opens its QA details.
    'trolley-row 142402100021 ', 'trolley-row 142402100021 142402100021', 'trolley-row 142402100021 Box',
    'trolley-row 142402100022 142402100022',
    'trolley-row 142402100023 142402100023',
  ];
  assert.deepEqual([...new Set(reached)].slice(0, expected.length), expected);

  // Keys work the actions: Space selects a pending row, Enter opens a trolley device's QA details.
  const first = s.page.getByTestId('pending-row').first();
  await first.getByRole('checkbox').focus();
  await s.page.keyboard.press('Space');
  await s.page.getByRole('button', { name: 'Approve 1' }).waitFor();
  assert.equal(await first.getByRole('checkbox').getAttribute('aria-checked'), 'true');
  await s.page.getByTestId('trolley-row').nth(1).getByRole('button', { name: '142402100022' }).focus();
  await s.page.keyboard.press('Enter');
  await s.page.getByTestId('qa-popover').waitFor();
  await s.page.keyboard.press('Escape');
  await s.page.getByTestId('qa-popover').waitFor({ state: 'detached' });
  assert.ok(await card.isVisible(), 'the popover took the Escape');

  // The dialog takes the keyboard as it opens: past both distributions and "Cancel" lies "Authorize".
  await s.page.getByTestId('pending-row').nth(1).getByRole('button', { name: 'Approve' }).focus();
  await s.page.keyboard.press('Enter');
  const dialog = s.page.getByRole('dialog', { name: 'Authorize Device' });
  await dialog.waitFor();
  await s.page.waitForFunction(() => document.activeElement?.tagName === 'DIALOG');
  for (let i = 0; i < 4; i++) await s.page.keyboard.press('Tab');
  assert.equal(await s.page.evaluate(() => document.activeElement?.textContent), 'Authorize');
  await s.page.keyboard.press('Enter');
  await dialog.waitFor({ state: 'detached' });
  assert.equal(t.backend.device('p-2').approved, true);
  assert.equal(t.backend.device('p-2').target_release_id, 1401);
});

// Where the keyboard is: the dialog's control by its text, "dialog" for the
// dialog itself, or what outside it holds the focus.
const focusIn = (s) =>
  s.page.evaluate(() => {
    const el = document.activeElement;
    const dialog = document.querySelector('dialog');
    if (!dialog || !el) return `outside: ${el?.tagName}`;
    if (el === dialog) return 'dialog';
    if (!dialog.contains(el) || el.classList.contains('focus-stop')) return `outside: ${el.tagName} ${el.className} ${el.textContent}`;
    return el.innerText.replace(/\s+/g, ' ').trim();
  });

test('the Authorize dialog holds the keyboard: Tab and Shift+Tab go round inside, the page behind is inert, Escape gives the keyboard back', async (t) => {
  const { s, card } = await homeWithOffer(t);
  const opener = s.page.getByTestId('pending-row').nth(1).getByRole('button', { name: 'Approve' });
  await opener.focus();
  await s.page.keyboard.press('Enter');
  const dialog = s.page.getByRole('dialog', { name: 'Authorize Device' });
  await dialog.getByText('v5.0.2').waitFor();
  assert.equal(await focusIn(s), 'dialog');

  const cycle = ['maelo-core arm64 v2.4.1', 'maelo-edge arm64 v5.0.2', 'Cancel', 'Authorize'];
  const forward = [];
  for (let i = 0; i < 20; i++) {
    await s.page.keyboard.press('Tab');
    forward.push(await focusIn(s));
  }
  assert.deepEqual(forward, Array.from({ length: 20 }, (_, i) => cycle[i % 4]));
  const backward = [];
  for (let i = 0; i < 20; i++) {
    await s.page.keyboard.press('Shift+Tab');
    backward.push(await focusIn(s));
  }
  // From "Authorize" (the 20th Tab) backwards round the cycle.
  assert.deepEqual(backward, Array.from({ length: 20 }, (_, i) => cycle[(3 - 1 - i + 40) % 4]));

  // The page behind takes neither the pointer nor the keyboard: a press on
  // the search field leaves the keyboard in the dialog, and Enter there
  // acts on the dialog alone.
  assert.equal(await s.page.evaluate(() => document.querySelector('dialog').matches(':modal')), true);
  const search = await s.page.getByPlaceholder('Search by serial number...').boundingBox();
  await s.page.mouse.click(search.x + search.width / 2, search.y + search.height / 2);
  assert.notEqual(await s.page.evaluate(() => document.activeElement?.getAttribute('placeholder')), 'Search by serial number...');
  assert.equal(await card.isVisible(), true);
  assert.equal(await s.page.evaluate(() => {
    const install = [...document.querySelectorAll('.update-card button')].find((b) => b.textContent === 'Install Update');
    install.focus();
    return document.activeElement === install;
  }), false, 'the card takes no focus behind the dialog');

  await s.page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await s.page.evaluate(() => document.activeElement?.closest('[data-testid=pending-row]')?.querySelector('.serial')?.textContent), '142402100012');
  assert.equal(await s.page.evaluate(() => document.activeElement?.textContent), 'Approve');
  assert.equal(t.backend.device('p-2').approved, false);
  assert.ok(await card.isVisible(), 'the Escape that closed the dialog left the card');
});
