// The states of every page that the layout and audit tests look at: each
// page as the operator works with it, as it shows a failure, and in its
// transient moments (a spinner, "Reconnecting...", a long text), with the
// back-end records and stand-in answers that bring each about.
//   { name, page, path, signedIn?, seed(t)?, arrange(s) }
// `seed` runs before the station opens, `arrange` once it is shown.
import { createHash } from 'node:crypto';
import { assert } from '../harness/index.mjs';
import { FakeNvmeDaemon, nvmeBay } from './fakeNvmeDaemon.js';

export const SMALLEST = { width: 800, height: 600 };

const hoursAgo = (h) => new Date(Date.now() - h * 3600 * 1000).toISOString();
const lan = { network: { interfaces: { eth0: { ips: ['10.20.0.7'] } } } };
export const HOME = {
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
export const PACKAGE = { name: 'zorvik-maelo-table', version: '9.9.9', file: 'zorvik-maelo-table_9.9.9_all.deb', content: Buffer.from('deb') };

const IMAGE = Buffer.from('kelvo installer image\n'.repeat(100));
const SUM = createHash('sha256').update(IMAGE).digest('hex');
export const KELVO = {
  distributions: [{ id: 7, name: 'kelvo-lenovo' }],
  releases: [{ id: 30, distribution_id: 7, version: '1.8.2', lts: true, created_at: '2026-01-05T00:00:00Z' }],
  images: { 30: { status: 'ready', file_name: 'kelvo-1.8.2.iso', checksum: SUM, size_bytes: IMAGE.length, content: IMAGE } },
};
const MISMATCH = `Downloaded image checksum mismatch (expected ${SUM}, got ${'0'.repeat(64)}). The incomplete image was removed.`;
const ISO = '/home/op/.cache/maelo/kelvo-release-30.iso';
const DRIVES = [
  { path: '/dev/sdb', name: 'sdb', model: 'SanDisk Ultra', size_bytes: 32015679488, removable: true, transport: 'usb' },
  { path: '/dev/sdc', name: 'sdc', model: 'Kingston DataTraveler Exodia Onyx USB 3.2 Gen 1', size_bytes: 64023257088, removable: true, transport: 'usb' },
];

export const LONG_NAME = 'NVIDIA Corporation Jetson Orin NX Recovery Mode APX Bootloader Interface Long Name';
export const BOARDS = [1, 2, 3, 4, 5, 6, 7].map((n) => ({ id: `1-${n}`, name: n === 2 ? LONG_NAME : 'NVIDIA Corp. APX', serial: n % 2 ? `142122300456${n}` : null, bay: n }));
const NO_DAEMON = 'org.freedesktop.DBus.Error.ServiceUnknown: The name ai.zorvik.flashworker was not provided by any .service files';
const LONG_REFUSAL = `org.freedesktop.DBus.Error.NoReply: ${'the daemon did not answer within the time allowed '.repeat(4)}`;

export const isType = (type) => (a) => a.commandType === type;
export const frames = (s) => s.page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));

const homeSeed = (t) => t.backend.seed(structuredClone(HOME));
async function homeListed(s) {
  await s.page.getByTestId('pending-row').nth(3).waitFor();
  await s.page.getByTestId('trolley-row').nth(2).waitFor();
}

const flashListed = async (s, boards = BOARDS) => {
  await s.bridge.waitForCall('send_dbus_command', isType('usb_worker_restart'));
  await s.bridge.emitDbusEvent('usb_change', { devices: boards });
  await s.page.getByRole('heading', { name: `USB Devices (${boards.length})` }).waitFor();
  await frames(s);
};
// More boards than the list shows in a 1920x1080 window, so it scrolls at
// every size; none has a serial number, so no row holds a control the
// keyboard could reach.
const RACK = Array.from({ length: 24 }, (_, i) => ({ id: `2-${i + 1}`, name: 'NVIDIA Corp. APX', serial: null, bay: i + 1 }));

// The Kelvo page with its image cached and two drives listed; the page asked
// before these answers were in place, so it is shown afresh.
async function kelvoShown(s) {
  s.bridge.reply('check_kelvo_iso_update', { value: { up_to_date: true, cached: true, iso_path: ISO } });
  s.bridge.reply('list_removable_drives', { value: DRIVES });
  // Home is shown first: a press while its page is still on its way would
  // call the way back off, and the Kelvo page would not be shown afresh.
  await s.page.getByRole('button', { name: 'Home' }).click();
  await s.page.getByText('Pending Approval').first().waitFor();
  await s.page.getByRole('button', { name: /^Kelvo Screens/ }).click();
  await s.page.getByRole('button', { name: 'Refresh releases' }).click();
  await s.page.getByRole('region', { name: 'Kelvo Installer' }).getByText('Image is up to date').waitFor();
  await s.page.getByRole('button', { name: 'Refresh drives' }).click();
  await s.page.getByRole('region', { name: 'USB Drives' }).getByText('/dev/sdc').waitFor();
}

// The NVMe page with a stand-in dock behind the relay (closed with the page).
async function nvmeDock(s, options = {}) {
  const bays = [1, 2, 3, 4, 5, 6].map((n) => nvmeBay(n, `drive-${n}`, { ready: n !== 4 }));
  const daemon = new FakeNvmeDaemon((type, payload) => s.bridge.emitDbusEvent(type, payload), { bays, warnings: ['No drive is ready in bay 4.'], ...options });
  s.page.once('close', () => daemon.close());
  s.bridge.reply('send_dbus_command', (args) => ({ value: daemon.handle(args.commandType, args.payload) }), {
    match: (args) => String(args.commandType).startsWith('nvme_farm'),
  });
  await s.bridge.waitForCall('send_dbus_command', isType('nvme_farm_scan'));
  await s.bridge.emitDbusEvent('nvme_scan_event', daemon.listing());
  return { daemon, bays };
}

const settingsShown = (s) => s.page.getByLabel('Printer IP').waitFor();

export const STATES = [
  { name: 'sign-in', page: 'sign-in', path: '/', signedIn: false, arrange: (s) => s.page.getByRole('button', { name: 'Sign In' }).waitFor() },
  {
    name: 'sign-in-waiting', page: 'sign-in', path: '/', signedIn: false,
    arrange: async (s) => {
      await s.page.getByRole('button', { name: 'Sign In' }).click();
      await s.page.getByRole('button', { name: 'Cancel' }).waitFor();
    },
  },
  {
    name: 'sign-in-not-completed', page: 'sign-in', path: '/', signedIn: false,
    arrange: async (s) => {
      await s.page.clock.install();
      await s.page.getByRole('button', { name: 'Sign In' }).click();
      await s.page.getByRole('button', { name: 'Cancel' }).waitFor();
      await s.page.clock.fastForward(10 * 60 * 1000);
      await s.page.getByText('The sign-in was not completed within 10 minutes.').waitFor();
    },
  },

  { name: 'home', page: 'home', path: '/', seed: homeSeed, arrange: homeListed },
  {
    name: 'home-outage', page: 'home', path: '/',
    seed: (t) => {
      homeSeed(t);
      t.backend.fault({ method: 'GET', path: '/devices', times: Infinity, status: 500, json: { message: 'storage offline' } });
    },
    arrange: async (s) => {
      await s.page.getByText('Pending devices could not be loaded: storage offline').waitFor({ timeout: 30000 });
      await s.page.getByText('Trolley devices could not be loaded: storage offline').waitFor({ timeout: 30000 });
    },
  },
  {
    name: 'home-dialog', page: 'home', path: '/', seed: homeSeed,
    arrange: async (s) => {
      await homeListed(s);
      await s.page.getByTestId('pending-row').first().getByRole('button', { name: 'Approve' }).click();
      await s.page.getByRole('dialog', { name: 'Authorize Device' }).getByText('v5.0.2').waitFor();
    },
  },
  {
    // The update card's longest text: a daemon back after the hand-off, with
    // the package manager reporting no such package.
    name: 'home-update-not-installed', page: 'home', path: '/',
    seed: (t) => {
      homeSeed(t);
      t.backend.seed({ packages: [PACKAGE] });
    },
    arrange: async (s) => {
      await homeListed(s);
      const card = s.page.getByRole('dialog', { name: 'Update Available' });
      s.bridge.reply('download_and_install_update', { value: null });
      s.bridge.installedVersion = null;
      await card.getByRole('button', { name: 'Install Update' }).click();
      await card.getByText('Installing update, this may take a moment...').waitFor();
      await s.bridge.emitDbusEvent('daemon_ready', {});
      await card.getByRole('button', { name: 'Retry Update' }).waitFor();
    },
  },

  {
    name: 'flash', page: 'flash', path: '/flash',
    arrange: async (s) => {
      await flashListed(s);
      assert.equal(await s.page.locator('.fp-device-name', { hasText: LONG_NAME }).getAttribute('title'), LONG_NAME, 'a cut name is whole in its title');
    },
  },
  {
    name: 'flash-scrolling', page: 'flash', path: '/flash',
    arrange: async (s) => {
      await flashListed(s, RACK);
      const list = s.page.locator('.fp-device-list');
      assert.ok(await list.evaluate((el) => el.scrollHeight > el.clientHeight), 'the board list scrolls');
    },
  },
  {
    name: 'flash-flashing', page: 'flash', path: '/flash',
    arrange: async (s) => {
      await flashListed(s);
      await s.page.getByRole('button', { name: /^Flash All/ }).click();
      await s.bridge.emitDbusEvent('start_flash_event', { success: true });
      await s.page.getByRole('button', { name: 'Flashing...' }).waitFor();
    },
  },
  {
    name: 'flash-no-daemon', page: 'flash', path: '/flash',
    arrange: async (s) => {
      s.bridge.reply('send_dbus_command', { reject: NO_DAEMON });
      await s.page.reload();
      await s.page.getByTestId('usb-monitor-down').waitFor();
    },
  },

  {
    name: 'kelvo', page: 'kelvo', path: '/flash-kelvo', seed: (t) => t.backend.seed(structuredClone(KELVO)),
    arrange: async (s) => {
      await kelvoShown(s);
      await s.page.getByRole('radio', { name: /\/dev\/sdc/ }).check();
      await s.page.getByRole('button', { name: 'Flash Drive' }).click();
      await s.page.getByRole('button', { name: 'Erase & Flash' }).waitFor();
    },
  },
  {
    name: 'kelvo-download-failed', page: 'kelvo', path: '/flash-kelvo', seed: (t) => t.backend.seed(structuredClone(KELVO)),
    arrange: async (s) => {
      s.bridge.reply('download_kelvo_iso', { reject: MISMATCH });
      await kelvoShown(s);
      await s.page.getByRole('button', { name: 'Force redownload ISO' }).click();
      await s.page.getByRole('region', { name: 'Kelvo Installer' }).getByText(MISMATCH).waitFor();
    },
  },
  {
    name: 'kelvo-downloading', page: 'kelvo', path: '/flash-kelvo', seed: (t) => t.backend.seed(structuredClone(KELVO)),
    arrange: async (s) => {
      await kelvoShown(s);
      const held = s.bridge.hold('download_kelvo_iso');
      await s.page.getByRole('button', { name: 'Force redownload ISO' }).click();
      await held;
      await s.bridge.emitIsoDownloadProgress(1200, IMAGE.length, 3 * 1024 * 1024, 'kelvo-release-30.iso');
      await s.page.getByRole('region', { name: 'Kelvo Installer' }).getByRole('progressbar').waitFor();
    },
  },

  {
    name: 'nvme', page: 'nvme', path: '/nvme',
    arrange: async (s) => {
      const { bays } = await nvmeDock(s);
      await s.page.getByRole('button', { name: 'Reconnect' }).click();
      await s.page.getByRole('heading', { level: 2, name: `NVMe Drives (${bays.length})` }).waitFor();
    },
  },
  {
    name: 'nvme-reconnecting', page: 'nvme', path: '/nvme',
    arrange: async (s) => {
      await nvmeDock(s, { cycleMs: Infinity });
      await s.page.getByRole('button', { name: 'Reconnect' }).click();
      await s.page.getByText('Reconnecting dock...').waitFor();
      await s.page.getByRole('button', { name: /Reconnecting\.\.\./ }).waitFor();
    },
  },
  {
    name: 'nvme-flashing', page: 'nvme', path: '/nvme',
    arrange: async (s) => {
      const { bays } = await nvmeDock(s, { outcomes: Object.fromEntries([1, 2, 3, 5, 6].map((n) => [nvmeBay(n, `drive-${n}`).by_path, { ok: true, secs: 40, ms: Infinity }])) });
      await s.page.getByRole('button', { name: 'Flash All' }).click();
      await s.page.getByRole('button', { name: 'Stop' }).waitFor();
      await s.page.getByRole('heading', { level: 2, name: `NVMe Drives (${bays.length})` }).waitFor();
    },
  },
  {
    name: 'nvme-no-daemon', page: 'nvme', path: '/nvme',
    arrange: async (s) => {
      s.bridge.reply('send_dbus_command', { reject: NO_DAEMON });
      await s.page.reload();
      await s.page.getByTestId('nvme-error').waitFor();
    },
  },

  {
    name: 'settings', page: 'settings', path: '/settings',
    arrange: async (s) => {
      await settingsShown(s);
      for (let i = 0; i < 6; i++) await s.page.getByRole('button', { name: 'Add Bay' }).click();
      await s.page.getByLabel('Bay', { exact: true }).nth(5).fill('2');
      await s.page.getByText('Bay 2 is used twice').first().waitFor();
    },
  },
  {
    name: 'settings-saved', page: 'settings', path: '/settings',
    arrange: async (s) => {
      await settingsShown(s);
      await s.page.getByRole('button', { name: 'Save' }).click();
      await s.page.getByText('Saved', { exact: true }).waitFor();
    },
  },
  {
    name: 'settings-saving', page: 'settings', path: '/settings',
    arrange: async (s) => {
      await settingsShown(s);
      const held = s.bridge.hold('send_dbus_command', { match: isType('update_config') });
      await s.page.getByRole('button', { name: 'Save' }).click();
      await held;
      await s.page.getByRole('button', { name: 'Saving...' }).waitFor();
    },
  },
  {
    name: 'settings-save-failed', page: 'settings', path: '/settings',
    arrange: async (s) => {
      await settingsShown(s);
      s.bridge.reply('send_dbus_command', { reject: LONG_REFUSAL }, { match: isType('update_config') });
      await s.page.getByRole('button', { name: 'Save' }).click();
      await s.page.getByRole('alert').filter({ hasText: 'Failed to save configuration' }).waitFor();
    },
  },
  {
    name: 'settings-load-failed', page: 'settings', path: '/settings',
    arrange: async (s) => {
      s.bridge.reply('send_dbus_command', { reject: NO_DAEMON }, { match: isType('get_config') });
      await s.page.getByRole('button', { name: 'Home' }).click();
      await s.page.getByRole('button', { name: 'Settings' }).click();
      await s.page.getByText('Failed to load configuration').waitFor();
    },
  },

  { name: 'logs-empty', page: 'logs', path: '/logs', arrange: (s) => s.page.getByText('No errors this session').waitFor() },
  {
    name: 'logs', page: 'logs', path: '/logs',
    arrange: async (s) => {
      await s.bridge.emitDaemonError('flasher', `Flash script failed ${'x'.repeat(200)}`, { stderr: `${'e'.repeat(300)}\nlast line`, action: 'Check the cable' });
      await s.bridge.emitDaemonError('usb_monitor', 'USB monitor failed. Auto Restarting.');
      await s.page.getByText('2 events this session').waitFor();
    },
  },

  // The window's own page after the UI's page process ended twice: no script,
  // so it is the same signed in or out.
  {
    name: 'page-crashed', page: 'page-crashed', path: '/page-crashed', signedIn: false,
    arrange: (s) => s.page.getByRole('heading', { name: 'The page stopped working' }).waitFor(),
  },
];

// The first state of each page: the page as the operator works with it.
export const FIRST_STATES = STATES.filter((s, i) => s.signedIn !== false && STATES.findIndex((x) => x.page === s.page) === i);

// Opens a station in `state` (options: viewport, withUpdate: the update card shown).
export async function openState(t, state, { viewport = SMALLEST, withUpdate = false } = {}) {
  await state.seed?.(t);
  if (withUpdate) t.backend.seed({ packages: [PACKAGE] });
  const s = await t.station({ path: state.path, viewport, ...(state.signedIn === false ? { signedIn: false } : {}) });
  if (withUpdate && state.signedIn !== false) await s.page.getByRole('dialog', { name: 'Update Available' }).waitFor();
  try {
    await state.arrange(s);
  } catch (error) {
    error.message = `${state.name}: ${error.message}`;
    throw error;
  }
  await frames(s);
  return s;
}
