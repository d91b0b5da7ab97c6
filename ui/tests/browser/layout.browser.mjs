// Every page at the window's smallest size (800x600): nothing laid out past
// the window's edges, no text leaving its card, everything that does not fit
// reachable by scrolling, the update card covering neither the page nor a
// dialog; and the keyboard: Escape closes what was opened last, Tab reaches
// every row's actions. Screenshots of each page are kept in the build folder.
import { createHash } from 'node:crypto';
import { mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { assert, test } from '../harness/index.mjs';
import { FakeNvmeDaemon, nvmeBay } from '../support/fakeNvmeDaemon.js';

const SMALLEST = { width: 800, height: 600 };
const here = dirname(fileURLToPath(import.meta.url));
const SHOTS = process.env.MAELO_UI_SCREENSHOTS || join(here, '../../../build/test/ui-screenshots');

const hoursAgo = (h) => new Date(Date.now() - h * 3600 * 1000).toISOString();
const lan = { network: { interfaces: { eth0: { ips: ['10.20.0.7'] } } } };
const HOME = {
  distributions: [
    { id: 9, name: 'maelo-core', architecture: 'arm64' },
    { id: 14, name: 'maelo-edge', architecture: 'arm64' },
  ],
  releases: [
    { id: 901, distribution_id: 9, version: '2.4.1' },
    { id: 1401, distribution_id: 14, version: '5.0.2' },
  ],
  devices: [
    ...[1, 2, 3, 4].map((n) => ({ id: `p-${n}`, serial_number: `14240210001${n}`, approved: false, labels: {} })),
    ...[1, 2, 3].map((n) => ({
      id: `t-${n}`, serial_number: `14240210002${n}`, approved: true, labels: { department: 'trolley', ...(n === 1 ? { qa: 'pass' } : {}) },
      last_seen: hoursAgo(0.01), release_id: 1401, target_release_id: n === 3 ? 901 : 1401, system_info: lan,
    })),
  ],
};
const PACKAGE = { name: 'zorvik-maelo-table', version: '9.9.9', file: 'zorvik-maelo-table_9.9.9_all.deb', content: Buffer.from('deb') };

const IMAGE = Buffer.from('kelvo installer image\n'.repeat(100));
const SUM = createHash('sha256').update(IMAGE).digest('hex');
const KELVO = {
  distributions: [{ id: 7, name: 'kelvo-lenovo' }],
  releases: [{ id: 30, distribution_id: 7, version: '1.8.2', lts: true, created_at: '2026-01-05T00:00:00Z' }],
  images: { 30: { status: 'ready', file_name: 'kelvo-1.8.2.iso', checksum: SUM, size_bytes: IMAGE.length, content: IMAGE } },
};
const MISMATCH = `Downloaded image checksum mismatch (expected ${SUM}, got ${'0'.repeat(64)}). The incomplete image was removed.`;
const ISO = '/home/op/.cache/maelo/kelvo-release-30.iso';

const LONG_NAME = 'NVIDIA Corporation Jetson Orin NX Recovery Mode APX Bootloader Interface Long Name';
const BOARDS = [1, 2, 3, 4, 5, 6, 7].map((n) => ({ id: `1-${n}`, name: n === 2 ? LONG_NAME : 'NVIDIA Corp. APX', serial: n % 2 ? `142122300456${n}` : null, bay: n }));

const isType = (type) => (a) => a.commandType === type;
const frames = (s) => s.page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));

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
  return found;
}

async function checkLaidOut(s, name) {
  await frames(s);
  mkdirSync(SHOTS, { recursive: true });
  await s.screenshot(join(SHOTS, `${name}-800x600.png`));
  assert.deepEqual(await s.page.evaluate(misplaced), [], name);
}

const PAGES = [
  ['home', '/', async (t) => t.backend.seed(structuredClone(HOME)), async (s) => {
    await s.page.getByTestId('pending-row').nth(3).waitFor();
    await s.page.getByTestId('trolley-row').nth(2).waitFor();
  }],
  ['flash', '/flash', null, async (s) => {
    await s.bridge.waitForCall('send_dbus_command', isType('usb_worker_restart'));
    await s.bridge.emitDbusEvent('usb_change', { devices: BOARDS });
    await s.page.getByRole('heading', { name: `USB Devices (${BOARDS.length})` }).waitFor();
    await frames(s);
    assert.equal(await s.page.locator('.fp-device-name', { hasText: LONG_NAME }).getAttribute('title'), LONG_NAME, 'a cut name is whole in its title');
  }],
  ['kelvo', '/flash-kelvo', async (t) => t.backend.seed(structuredClone(KELVO)), async (s) => {
    s.bridge.reply('check_kelvo_iso_update', { value: { up_to_date: true, cached: true, iso_path: ISO } });
    s.bridge.reply('list_removable_drives', { value: [{ path: '/dev/sdb', name: 'sdb', model: 'SanDisk Ultra', size_bytes: 32015679488, removable: true, transport: 'usb' }] });
    s.bridge.reply('download_kelvo_iso', { reject: MISMATCH });
    const image = s.page.getByRole('region', { name: 'Kelvo Installer' });
    // The page asked before these answers were in place: show it afresh.
    await s.page.getByRole('button', { name: 'Home' }).click();
    await s.page.getByRole('button', { name: /^Kelvo Screens/ }).click();
    await s.page.getByRole('button', { name: 'Refresh releases' }).click();
    await image.getByText('Image is up to date').waitFor();
    await s.page.getByRole('button', { name: 'Force redownload ISO' }).click();
    await image.getByText(MISMATCH).waitFor();
  }],
  ['nvme', '/nvme', null, async (s) => {
    const bays = [1, 2, 3, 4, 5, 6].map((n) => nvmeBay(n, `drive-${n}`, { ready: n !== 4 }));
    const daemon = new FakeNvmeDaemon((type, payload) => s.bridge.emitDbusEvent(type, payload), { bays, warnings: ['No drive is ready in bay 4.'] });
    s.bridge.reply('send_dbus_command', (args) => ({ value: daemon.handle(args.commandType, args.payload) }), {
      match: (args) => String(args.commandType).startsWith('nvme_farm'),
    });
    await s.bridge.waitForCall('send_dbus_command', isType('nvme_farm_scan'));
    await s.bridge.emitDbusEvent('nvme_scan_event', daemon.listing());
    await s.page.getByRole('button', { name: 'Reconnect' }).click();
    await s.page.getByRole('heading', { level: 2, name: `NVMe Drives (${bays.length})` }).waitFor();
    daemon.close();
  }],
  ['settings', '/settings', null, async (s) => {
    await s.page.getByLabel('Printer IP').waitFor();
    for (let i = 0; i < 6; i++) await s.page.getByRole('button', { name: 'Add Bay' }).click();
    await s.page.getByLabel('Bay', { exact: true }).nth(5).fill('2');
    await s.page.getByText('Bay 2 is used twice').first().waitFor();
  }],
  ['logs', '/logs', null, async (s) => {
    await s.bridge.emitDaemonError('flasher', `Flash script failed ${'x'.repeat(200)}`, { stderr: `${'e'.repeat(300)}\nlast line`, action: 'Check the cable' });
    await s.page.getByText('1 event this session').waitFor();
  }],
];

test('every page lays out within the window at 800x600, and what does not fit scrolls', async (t) => {
  for (const [name, path, seed, arrange] of PAGES) {
    await seed?.(t);
    const s = await t.station({ path, viewport: SMALLEST });
    await arrange(s);
    await checkLaidOut(s, name);
    await s.close();
    t.backend.store.devices = [];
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
  assert.equal(await s.page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Account', 'focus goes back to the account button');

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
  await s.page.waitForFunction(() => document.activeElement?.getAttribute('role') === 'dialog');
  for (let i = 0; i < 4; i++) await s.page.keyboard.press('Tab');
  assert.equal(await s.page.evaluate(() => document.activeElement?.textContent), 'Authorize');
  await s.page.keyboard.press('Enter');
  await dialog.waitFor({ state: 'detached' });
  assert.equal(t.backend.device('p-2').approved, true);
  assert.equal(t.backend.device('p-2').target_release_id, 1401);
});
