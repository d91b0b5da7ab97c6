// The daemon's presence on the pages that need it, at the window's smallest
// size: the daemon's bus name losing its owner while Flash, NVMe and Kelvo
// are shown (nothing pressed), then a daemon taking it again. Screenshots of
// each page with the daemon gone are kept in the build folder.
import { createHash } from 'node:crypto';
import { mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { assert, test, until } from '../harness/index.mjs';
import { FakeNvmeDaemon, nvmeBay } from '../support/fakeNvmeDaemon.js';

const SMALLEST = { width: 800, height: 600 };
const here = dirname(fileURLToPath(import.meta.url));
const SHOTS = process.env.MAELO_UI_SCREENSHOTS || join(here, '../../../build/test/ui-screenshots');
const UNREACHABLE = 'The daemon (maelo_daemon) cannot be reached.';
const NO_OWNER = 'No process owns ai.zorvik.flashworker on the system bus.';
const TIME = '\\d\\d:\\d\\d:\\d\\d';

const isType = (type) => (a) => a.commandType === type;
const board = (id, bay, serial = null) => ({ id, name: 'NVIDIA Corp. APX', serial, bay });
const BOARDS = [board('1-1', 1, '1421223004567'), board('1-2', 2, '1421223004568'), board('1-3', 3, null)];
const frames = (s) => s.page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));

async function shot(s, name) {
  await frames(s);
  mkdirSync(SHOTS, { recursive: true });
  await s.screenshot(join(SHOTS, `${name}-800x600.png`));
}

// The relayed commands of one type since call `from`.
const sentSince = (s, from, type, payload) =>
  s.bridge.calls.slice(from).filter((c) => c.cmd === 'send_dbus_command' && c.args.commandType === type && (payload === undefined || c.args.payload === payload));

// Said at once, whole, and inside the window.
async function saysGone(s, consequence) {
  const notice = s.page.getByTestId('daemon-absent');
  await notice.waitFor();
  assert.match(await notice.innerText(), new RegExp(`^${UNREACHABLE.replace(/[().]/g, '\\$&')} ${NO_OWNER.replace(/\./g, '\\.')} Gone since ${TIME}\\.\\n${consequence}$`));
  const box = await notice.boundingBox();
  assert.ok(box && box.x >= 0 && box.x + box.width <= SMALLEST.width && box.y >= 0 && box.y + box.height <= SMALLEST.height, JSON.stringify(box));
  return notice;
}

// Disabled, with the reason as its title and the notice as its description.
async function blocked(button, reason = UNREACHABLE) {
  assert.equal(await button.isDisabled(), true);
  assert.equal(await button.getAttribute('title'), reason);
}

async function describedByNotice(button) {
  assert.equal(await button.getAttribute('aria-describedby'), 'daemon-absent');
}

// After one return: one record read, one monitor restart, one package scan.
async function listedAfreshOnce(s, from) {
  await s.bridge.waitForCall('send_dbus_command', isType('usb_worker_restart'), 10000, from);
  await s.bridge.waitForCall('send_dbus_command', (a) => a.commandType === 'nvme_farm_scan' && a.payload === '{"refresh":false}', 10000, from);
}
function onceEach(s, from) {
  assert.equal(sentSince(s, from, 'usb_worker_restart').length, 1, 'one return restarts the USB monitor once');
  assert.equal(sentSince(s, from, 'get_config').length, 1);
  assert.equal(sentSince(s, from, 'nvme_farm_scan', '{"refresh":false}').length, 1);
}

test('Flash: a daemon that leaves is said at once, its boards stay as last seen and nothing is sent; back, the page lists afresh', async (t) => {
  const s = await t.station({ path: '/flash', viewport: SMALLEST });
  await s.bridge.waitForCall('send_dbus_command', isType('usb_worker_restart'));
  await s.bridge.emitDbusEvent('usb_change', { devices: BOARDS });
  await s.page.getByRole('heading', { name: 'USB Devices (3)' }).waitFor();
  const flashAll = s.page.getByRole('button', { name: /^Flash All/ });
  const printAll = s.page.getByRole('button', { name: /^Print All/ });
  const printOne = s.page.locator('.fp-device').first().getByRole('button', { name: 'Print' });
  assert.equal(await flashAll.isDisabled(), false);

  const from = s.bridge.calls.length;
  await s.bridge.daemonGone();
  await saysGone(s, 'No boards can be listed, flashed or printed until it is back\\.');
  const stale = s.page.getByTestId('daemon-stale');
  assert.match(await stale.innerText(), new RegExp(`^Last seen ${TIME}; may have changed since\\.$`));
  assert.equal(await s.page.locator('.fp-device-list.daemon-stale .fp-device').count(), 3, 'the boards stay listed, marked');
  for (const b of [flashAll, printAll, printOne]) await blocked(b);
  await describedByNotice(flashAll);
  assert.equal(await s.page.getByText('No USB devices connected').count(), 0);
  await shot(s, 'flash-daemon-gone');
  assert.deepEqual(s.bridge.calls.slice(from).filter((c) => c.cmd === 'send_dbus_command'), [], 'nothing was pressed, nothing sent');

  await s.bridge.daemonBack();
  await s.page.getByTestId('daemon-absent').waitFor({ state: 'detached' });
  await listedAfreshOnce(s, from);
  // Until the restarted monitor lists, the old list is still only as last seen.
  assert.match(await stale.innerText(), /Waiting for the daemon to list the boards again\.$/);
  await blocked(flashAll, 'Waiting for the daemon to list the boards again.');
  await s.bridge.emitDbusEvent('usb_change', { devices: BOARDS.slice(0, 2) });
  await s.page.getByRole('heading', { name: 'USB Devices (2)' }).waitFor();
  await stale.waitFor({ state: 'detached' });
  assert.equal(await flashAll.isDisabled(), false);
  assert.equal(await flashAll.getAttribute('title'), null);
  onceEach(s, from);

  // And again: each return is one restart.
  const again = s.bridge.calls.length;
  await s.bridge.daemonGone();
  await s.page.getByTestId('daemon-absent').waitFor();
  await s.bridge.daemonBack();
  await listedAfreshOnce(s, again);
  await s.bridge.emitDbusEvent('usb_change', { devices: BOARDS });
  await s.page.getByRole('heading', { name: 'USB Devices (3)' }).waitFor();
  onceEach(s, again);
});

test('Flash: a flash in progress when the daemon leaves ends as failed, not as flashing for ever', async (t) => {
  const s = await t.station({ path: '/flash', viewport: SMALLEST });
  await s.bridge.waitForCall('send_dbus_command', isType('usb_worker_restart'));
  await s.bridge.emitDbusEvent('usb_change', { devices: BOARDS.slice(0, 2) });
  await s.page.getByRole('heading', { name: 'USB Devices (2)' }).waitFor();
  await s.page.getByRole('button', { name: /^Flash All/ }).click();
  await s.bridge.waitForCall('send_dbus_command', isType('flash_worker_start_flash'));
  await s.bridge.emitDbusEvent('start_flash_event', { success: true });
  await s.page.getByRole('button', { name: 'Flashing...' }).waitFor();
  await s.bridge.daemonGone();
  await s.page.getByTestId('daemon-absent').waitFor();
  await s.page.getByText('The daemon went away during the flash').first().waitFor();
  assert.equal(await s.page.locator('.fp-failed').count(), 2);
  assert.equal(await s.page.getByText('Flashing...').count(), 0);
});

test('NVMe: a daemon that leaves is said at once, the drives stay as last seen and nothing can be sent; back, the packages are listed afresh', async (t) => {
  const s = await t.station({ path: '/nvme', viewport: SMALLEST });
  const bays = [1, 2, 3].map((n) => nvmeBay(n, `drive-${n}`));
  const daemon = new FakeNvmeDaemon((type, payload) => s.bridge.emitDbusEvent(type, payload), { bays });
  s.bridge.reply('send_dbus_command', (args) => ({ value: daemon.handle(args.commandType, args.payload) }), {
    match: (args) => String(args.commandType).startsWith('nvme_farm') && s.bridge.presence.present,
  });
  await s.bridge.waitForCall('send_dbus_command', isType('nvme_farm_scan'));
  await s.bridge.emitDbusEvent('nvme_scan_event', daemon.listing());
  const reconnect = s.page.getByRole('button', { name: 'Reconnect', exact: true });
  const flashAll = s.page.getByRole('button', { name: 'Flash All' });
  await reconnect.click();
  await s.page.getByRole('heading', { level: 2, name: 'NVMe Drives (3)' }).waitFor();
  await until('Reconnect enabled', async () => !(await reconnect.isDisabled()));

  const from = s.bridge.calls.length;
  await s.bridge.daemonGone();
  await saysGone(s, 'No drives can be listed or flashed until it is back\\.');
  const stale = s.page.getByTestId('daemon-stale');
  assert.match(await stale.innerText(), new RegExp(`^Last seen ${TIME}; may have changed since\\.$`));
  assert.equal(await s.page.locator('.nvme-drives.daemon-stale .nvme-drive').count(), 3);
  for (const b of [flashAll, reconnect]) await blocked(b);
  await describedByNotice(reconnect);
  await shot(s, 'nvme-daemon-gone');
  assert.deepEqual(s.bridge.calls.slice(from).filter((c) => c.cmd === 'send_dbus_command'), []);

  await s.bridge.daemonBack();
  await s.page.getByTestId('daemon-absent').waitFor({ state: 'detached' });
  await listedAfreshOnce(s, from);
  await until('Reconnect enabled', async () => !(await reconnect.isDisabled()));
  assert.equal(await reconnect.getAttribute('title'), null);
  // The dock tells no change by itself: its drives stay as last seen until it is listed again.
  assert.match(await stale.innerText(), /Press "Reconnect" to list the dock again\.$/);
  await reconnect.click();
  await stale.waitFor({ state: 'detached' });
  await s.page.getByRole('heading', { level: 2, name: 'NVMe Drives (3)' }).waitFor();
  onceEach(s, from);
  daemon.close();
});

const IMAGE = Buffer.from('kelvo installer image\n'.repeat(100));
const KELVO = {
  distributions: [{ id: 7, name: 'kelvo-lenovo' }],
  releases: [{ id: 30, distribution_id: 7, version: '1.8.2', lts: true, created_at: '2026-01-05T00:00:00Z' }],
  images: { 30: { status: 'ready', file_name: 'kelvo-1.8.2.iso', checksum: createHash('sha256').update(IMAGE).digest('hex'), size_bytes: IMAGE.length, content: IMAGE } },
};
const DRIVE = { path: '/dev/sdb', name: 'sdb', model: 'SanDisk Ultra', size_bytes: 32015679488, removable: true, transport: 'usb' };

// The Kelvo page with its image cached and one drive chosen.
async function kelvoReady(t) {
  t.backend.seed(structuredClone(KELVO));
  const s = await t.station({ path: '/flash-kelvo', viewport: SMALLEST });
  s.bridge.reply('check_kelvo_iso_update', { value: { up_to_date: true, cached: true, iso_path: '/home/op/.cache/maelo/kelvo-release-30.iso' } });
  s.bridge.reply('list_removable_drives', { value: [DRIVE] });
  // The page asked before these answers were in place: show it afresh.
  await s.page.getByRole('button', { name: 'Home' }).click();
  await s.page.getByRole('button', { name: /^Kelvo Screens/ }).click();
  await s.page.getByRole('button', { name: 'Refresh releases' }).click();
  await s.page.getByText('Image is up to date').waitFor();
  // Listed again with the scripted answer, whether or not the hop remounted the page.
  const refreshDrives = s.page.getByRole('button', { name: 'Refresh drives' });
  await until('Refresh drives enabled', async () => !(await refreshDrives.isDisabled()));
  await refreshDrives.click();
  await s.page.getByRole('radio').check();
  const flashDrive = s.page.getByRole('button', { name: 'Flash Drive' });
  await until('Flash Drive enabled', async () => !(await flashDrive.isDisabled()));
  return { s, flashDrive };
}

test('Kelvo: a daemon that leaves is said at once and no drive can be flashed; back, it can again', async (t) => {
  const { s, flashDrive } = await kelvoReady(t);
  const from = s.bridge.calls.length;
  await s.bridge.daemonGone();
  const notice = await saysGone(s, 'No drive can be flashed until it is back\\.');
  assert.equal(await s.page.getByRole('region', { name: 'Flash' }).getByTestId('daemon-absent').count(), 1, 'in the card that needs the daemon');
  await blocked(flashDrive);
  await describedByNotice(flashDrive);
  // The drive list is the station's own (lsblk), not the daemon's: it stays as it is.
  assert.equal(await s.page.locator('.daemon-stale').count(), 0);
  await notice.scrollIntoViewIfNeeded();
  await shot(s, 'kelvo-daemon-gone');
  assert.deepEqual(s.bridge.calls.slice(from).filter((c) => c.cmd === 'send_dbus_command'), []);

  await s.bridge.daemonBack();
  await notice.waitFor({ state: 'detached' });
  await listedAfreshOnce(s, from);
  await until('Flash Drive enabled', async () => !(await flashDrive.isDisabled()));
  assert.equal(await flashDrive.getAttribute('title'), null);
  onceEach(s, from);
});

test('Kelvo: a write in progress when the daemon leaves ends with the reason', async (t) => {
  const { s, flashDrive } = await kelvoReady(t);
  await flashDrive.click();
  await s.page.getByRole('button', { name: 'Erase & Flash' }).click();
  await s.bridge.waitForCall('send_dbus_command', isType('kelvo_flasher_start'));
  await s.bridge.emitDbusEvent('kelvo_flash_progress', { bytes_written: 10, total_bytes: 100 });
  await s.page.getByText('Flashing...').waitFor();
  await s.bridge.daemonGone();
  await s.page.getByText(`${UNREACHABLE} The write was cut off: the drive does not hold a complete image.`).waitFor();
  assert.equal(await s.page.getByText('Flashing...').count(), 0);
  // A late event of the old write changes nothing.
  await s.bridge.emitDbusEvent('kelvo_flash_event', { success: true, message: null });
  assert.equal(await s.page.getByText('Drive flashed successfully.').count(), 0);
});

// The station's own bus connection went: while the core mends it the notice
// says so and keeps the page's "until it is back"; once the core has given up,
// no page promises a return, and each says to restart the application.
test('a lost bus connection is said as reconnecting, then as needing a restart, on every page', async (t) => {
  const RECONNECTING = 'The station lost its connection to the system bus and is reconnecting.';
  const LOST = 'The station lost its connection to the system bus and could not reconnect. Restart the application.';
  const RESTART = 'Nothing reaches the daemon until the application is restarted.';
  const pages = [
    ['Flash', 'No boards can be listed, flashed or printed until it is back.'],
    ['NVMe Duplicator', 'No drives can be listed or flashed until it is back.'],
    [/^Kelvo Screens/, 'No drive can be flashed until it is back.'],
  ];
  const s = await t.station({ path: '/flash', viewport: SMALLEST });
  await s.bridge.waitForCall('send_dbus_command', isType('usb_worker_restart'));
  await s.bridge.daemonGone(RECONNECTING, 'reconnecting');
  const notice = s.page.getByTestId('daemon-absent');
  for (const [nav, consequence] of pages) {
    await s.page.getByRole('navigation').getByRole('button', { name: nav, exact: typeof nav === 'string' }).click();
    await until(`${nav}: reconnecting`, async () => (await notice.innerText().catch(() => '')).includes(consequence));
    assert.ok((await notice.innerText()).startsWith(`${UNREACHABLE} ${RECONNECTING}`), await notice.innerText());
  }
  await s.bridge.daemonGone(LOST, 'lost');
  for (const [nav] of pages) {
    await s.page.getByRole('navigation').getByRole('button', { name: nav, exact: typeof nav === 'string' }).click();
    await until(`${nav}: restart`, async () => (await notice.innerText().catch(() => '')).includes(RESTART));
    const text = await notice.innerText();
    assert.ok(text.startsWith(`${UNREACHABLE} ${LOST}`) && !text.includes('until it is back'), text);
  }
  await shot(s, 'kelvo-bus-lost');
});
