// The Kelvo screens page in headless Chromium, with the stand-in bridge and
// back-end: releases and their failures, the download with its progress
// while the operator moves between pages, the drive choice, and the write.
import { createHash } from 'node:crypto';
import { assert, test, until } from '../../harness/index.mjs';

const IMAGE = Buffer.from('kelvo installer image\n'.repeat(1000));
const SUM = createHash('sha256').update(IMAGE).digest('hex');
const CACHE = '/home/op/.cache/maelo';
const ISO = `${CACHE}/kelvo-release-30.iso`;
const SDB = { path: '/dev/sdb', name: 'sdb', model: 'SanDisk Ultra', size_bytes: 32015679488, removable: true, transport: 'usb' };
const SDC = { path: '/dev/sdc', name: 'sdc', model: null, size_bytes: 0, removable: false, transport: 'usb' };
const DRIVE_CHANGED = 'The selected drive was removed or changed. Select the drive again.';

// The Kelvo distribution with its LTS release 30 (ready, the checksum in
// capitals with a line break, as some services write it) and release 31
// (pending); another distribution beside it.
const KELVO = {
  distributions: [{ id: 7, name: 'Kelvo-Lenovo' }, { id: 8, name: 'maelo-core' }],
  releases: [
    { id: 30, distribution_id: 7, version: '1.8.2', lts: true, created_at: '2026-01-05T00:00:00Z' },
    { id: 31, distribution_id: 7, version: '1.9.0', release_candidate: true, created_at: '2026-02-05T00:00:00Z' },
    { id: 32, distribution_id: 7, version: '1.7.0', created_at: '2025-11-05T00:00:00Z' },
    { id: 40, distribution_id: 8, version: '3.4.0', lts: true },
  ],
  images: {
    30: { status: 'ready', file_name: 'kelvo-1.8.2.iso', checksum: `${SUM.toUpperCase()}\n`, size_bytes: 3435973837, content: IMAGE },
    31: { status: 'pending', file_name: 'kelvo-1.9.0.iso', checksum: '', size_bytes: 0 },
    32: { status: 'ready', file_name: 'kelvo-1.7.0.iso', checksum: SUM, size_bytes: IMAGE.length, content: IMAGE },
  },
};

const NOT_CACHED = { up_to_date: false, cached: false, iso_path: ISO };
const CURRENT = { up_to_date: true, cached: true, iso_path: ISO };

// A signed-in station on the Kelvo page, its cache check answered once.
async function kelvoPage(t, { cache = NOT_CACHED, drives = [SDB, SDC], seed = KELVO, ...options } = {}) {
  if (seed) t.backend.seed(structuredClone(seed));
  const s = await t.station({ path: '/flash-kelvo', ...options });
  s.bridge.reply('check_kelvo_iso_update', { value: cache });
  s.bridge.reply('list_removable_drives', { value: drives });
  s.image = s.page.getByRole('region', { name: 'Kelvo Installer' });
  s.drives = s.page.getByRole('region', { name: 'USB Drives' });
  s.write = s.page.getByRole('region', { name: 'Flash' });
  // The page asked before the scripts were in place: show it afresh.
  await s.page.getByRole('button', { name: 'Home' }).click();
  // A press while the home page is still on its way would call the way back off.
  await s.page.getByText('Pending Approval').first().waitFor();
  await s.page.getByRole('button', { name: /^Kelvo Screens/ }).click();
  await s.page.getByRole('button', { name: 'Refresh releases' }).click();
  await waitText(s.image, cache.up_to_date ? 'Image is up to date' : 'No image downloaded yet.');
  return s;
}

async function waitText(locator, text, timeout = 10000) {
  const end = Date.now() + timeout;
  let seen = '';
  while (Date.now() < end) {
    seen = await locator.innerText().catch(() => '');
    if (text instanceof RegExp ? text.test(seen) : seen.includes(text)) return seen;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`"${text}" did not appear; saw:\n${seen}`);
}

// Progress is drawn once a frame, the navigation bar's title with it: wait for the frame.
const waitTitle = (locator, title) =>
  until(`the title "${title}"`, async () => (await locator.getAttribute('title').catch(() => null)) === title);

const button = (s, name) => s.page.getByRole('button', { name, exact: true });
const starts = (s) => s.bridge.callsOf('send_dbus_command').filter((c) => c.args.commandType === 'kelvo_flasher_start');

test('downloads with a fresh link, follows its progress across pages and ends ready to flash', async (t) => {
  const s = await kelvoPage(t);
  const text = await s.image.innerText();
  for (const line of ['Release', '1.8.2 · current LTS', 'kelvo-1.8.2.iso · 3.2 GB', 'No image downloaded yet.', 'Download ISO'])
    assert.ok(text.includes(line), `${line} in ${text}`);
  assert.ok(!text.includes('Developer mode'));
  assert.deepEqual(s.bridge.callsOf('check_kelvo_iso_update').at(-1).args, { expectedChecksum: `${SUM.toUpperCase()}\n`, fileName: 'kelvo-release-30.iso' });

  const held = await Promise.all([s.bridge.hold('download_kelvo_iso'), button(s, 'Download ISO').click()]).then(([h]) => h);
  const link = t.backend.requests('GET').filter((r) => r.path === '/releases/30/os/download');
  assert.equal(link.length, 1);
  assert.match(link[0].headers.authorization, /^Bearer /);
  assert.match(held.call.args.url, new RegExp(`^${t.backend.url}/files/os/30/kelvo-1.8.2.iso\\?sig=[0-9a-f]+$`));
  assert.deepEqual({ ...held.call.args, url: '' }, { url: '', expectedChecksum: `${SUM.toUpperCase()}\n`, fileName: 'kelvo-release-30.iso' });
  await waitText(s.image, 'Downloading...');
  assert.equal(await s.image.getByRole('button', { name: /Downloading/ }).isDisabled(), true);
  assert.equal(await s.page.getByRole('button', { name: 'Refresh releases' }).isDisabled(), true);

  await s.bridge.emitIsoDownloadProgress(37 * 1024, 100 * 1024, 12582912, 'kelvo-release-30.iso');
  await s.bridge.emitIsoDownloadProgress(90, 100, 1, 'kelvo-release-99.iso');
  await waitText(s.image, /Downloading\.\.\.\s*37%[\s\S]*12\.0 MB\/s/);
  const nav = s.page.getByRole('button', { name: /^Kelvo Screens/ });
  await waitTitle(nav, 'Kelvo Screens — Downloading 37%');

  // Elsewhere the download runs on; back on the page it is still shown.
  await s.page.getByRole('button', { name: 'Home' }).click();
  await s.bridge.emitIsoDownloadProgress(60, 100, 2048, 'kelvo-release-30.iso');
  await waitTitle(nav, 'Kelvo Screens — Downloading 60%');
  await nav.click();
  await waitText(s.image, /Downloading\.\.\.\s*60%[\s\S]*2\.0 KB\/s/);
  assert.equal(s.bridge.callsOf('download_kelvo_iso').length, 1);

  await s.bridge.emitIsoDownloadProgress(100, 100, 0, 'kelvo-release-30.iso');
  await waitText(s.image, /Downloading\.\.\.\s*100%/);
  assert.ok(!(await s.image.innerText()).includes('/s'), 'a speed of 0 shows no rate');
  held.resolve(ISO);
  const done = await waitText(s.image, 'Downloaded, ready to flash');
  assert.ok(done.includes('Image is up to date') && done.includes('Force redownload ISO'), done);
  await waitTitle(nav, 'Kelvo Screens');
  // The download reached the back-end only for its link; the image itself is the core's.
  assert.equal(t.backend.requests('GET').filter((r) => r.path.startsWith('/files/')).length, 0);
});

test('every back-end failure of the release load is shown on the image card', async (t) => {
  const s = await kelvoPage(t);
  const cases = [
    ['a 500 with a message', () => t.backend.fault({ method: 'GET', path: '/distributions', status: 500, json: { message: 'storage offline' } }), 'storage offline'],
    ['a 404 without a body', () => t.backend.fault({ method: 'GET', path: '/distributions', status: 404, empty: true }), 'Request failed with status code 404'],
    ['an HTML gateway page', () => t.backend.fault({ method: 'GET', path: '/distributions', status: 502, html: true }), 'Request failed with status code 502'],
    // Chromium sends a request again once when a reused connection closes.
    ['a closed connection', () => t.backend.fault({ method: 'GET', path: '/distributions', drop: true, times: 5 }), 'Network Error'],
    ['a back-end that never answers', () => t.backend.fault({ method: 'GET', path: '/distributions', hang: true }), 'timeout of 15000ms exceeded'],
    ['no Kelvo distribution', (b) => b.seed({ distributions: [{ id: 8, name: 'maelo-core' }] }), 'The kelvo-lenovo distribution was not found in Vantry.'],
    ['two Kelvo distributions', (b) => b.seed({ distributions: [{ id: 7, name: 'kelvo-lenovo' }, { id: 9, name: 'KELVO-LENOVO' }] }),
      'More than one kelvo-lenovo distribution was found in Vantry.'],
    ['no LTS release', (b) => b.seed({ ...KELVO, releases: KELVO.releases.map((r) => ({ ...r, lts: false })) }),
      'No LTS Kelvo release is currently available to flash.'],
    ['an LTS release without an image', (b) => b.seed({ ...KELVO, images: {} }), 'The current LTS Kelvo release (1.8.2) cannot be flashed: No image.'],
    ['an LTS image still pending', (b) => b.seed({ ...KELVO, images: { 30: { ...KELVO.images[30], status: 'pending' } } }),
      'The current LTS Kelvo release (1.8.2) cannot be flashed: Image pending.'],
    ['an LTS image that is not an ISO', (b) => b.seed({ ...KELVO, images: { 30: { ...KELVO.images[30], file_name: 'kelvo.img' } } }),
      'The current LTS Kelvo release (1.8.2) cannot be flashed: Not an ISO.'],
    ['an image record that fails to load', () => t.backend.fault({ method: 'GET', path: '/releases/30/os', status: 503, json: { message: 'busy' } }),
      'The current LTS Kelvo release (1.8.2) cannot be flashed: Image unavailable.'],
  ];
  // The first five fail on their way to the back-end: the card says the
  // releases could not be loaded, with a retry, not that none exist.
  for (const [i, [name, arrange, text]] of cases.entries()) {
    const failed = i < 5;
    t.backend.reset();
    if (!name.startsWith('no ') && !name.startsWith('two ') && !name.startsWith('an LTS')) t.backend.seed(structuredClone(KELVO));
    arrange(t.backend);
    await button(s, 'Refresh releases').click();
    const shown = failed ? `Kelvo releases could not be loaded: ${text}` : text;
    const seen = await waitText(s.image, shown, 30000).catch((e) => assert.fail(`${name}: ${e.message}`));
    assert.ok(seen.includes(failed ? 'Releases could not be loaded' : 'No release available'), `${name}: ${seen}`);
    assert.ok(!failed || !seen.includes('No release available'), `${name}: ${seen}`);
    assert.equal(await s.image.getByRole('button', { name: 'Retry' }).count(), failed ? 1 : 0, name);
    assert.equal(await s.image.getByRole('button', { name: 'Download ISO' }).isDisabled(), true, name);
  }
  assert.equal(s.bridge.callsOf('download_kelvo_iso').length, 0);
  // The hang alone lasts the client's 15 s.
}, { timeout: 120000 });

test('a release load that failed is tried again by itself, and by "Retry"', async (t) => {
  const s = await kelvoPage(t);
  t.backend.fault({ method: 'GET', path: '/distributions', status: 500, json: { message: 'storage offline' }, times: 1 });
  await button(s, 'Refresh releases').click();
  await waitText(s.image, 'Kelvo releases could not be loaded: storage offline');
  // The back-end answers again: the next try, with nothing pressed, lists the release.
  await waitText(s.image, '1.8.2 · current LTS');
  assert.equal(await s.image.getByRole('button', { name: 'Retry' }).count(), 0);
  t.backend.fault({ method: 'GET', path: '/distributions', drop: true, times: 5 });
  await button(s, 'Refresh releases').click();
  await waitText(s.image, 'Kelvo releases could not be loaded: Network Error');
  t.backend.reset();
  t.backend.seed(structuredClone(KELVO));
  await button(s, 'Retry').click();
  await waitText(s.image, 'No image downloaded yet.');
});

test('failures of the link, the download and the cache check are shown word for word', async (t) => {
  const s = await kelvoPage(t, { cache: CURRENT });
  const nav = s.page.getByRole('button', { name: /^Kelvo Screens/ });
  const failures = [
    ['a link request answered 500', () => t.backend.fault({ method: 'GET', path: '/releases/30/os/download', status: 500, json: { message: 'link service down' } }),
      'Could not get a fresh download link from Vantry: link service down'],
    ['a link request answered 404', () => t.backend.fault({ method: 'GET', path: '/releases/30/os/download', status: 404, empty: true }),
      'Could not get a fresh download link from Vantry: Request failed with status code 404'],
    ['a dropped link request', () => t.backend.fault({ method: 'GET', path: '/releases/30/os/download', drop: true, times: 5 }),
      'Could not get a fresh download link from Vantry: Network Error'],
    ['a link without url', () => t.backend.fault({ method: 'GET', path: '/releases/30/os/download', status: 200, json: { file_name: 'k.iso' } }),
      'Vantry did not return a download link for this release.'],
    ['a link to another kind of file', () => t.backend.fault({ method: 'GET', path: '/releases/30/os/download', status: 200, json: { url: 'http://localhost:1/k', file_name: 'k.tar' } }),
      'Vantry returned a download that is not an ISO image.'],
    ['a checksum mismatch', () => s.bridge.reply('download_kelvo_iso', { reject: `Downloaded image checksum mismatch (expected ${SUM}, got ${'0'.repeat(64)}). The incomplete image was removed.` }, { times: 1 }),
      `Downloaded image checksum mismatch (expected ${SUM}, got ${'0'.repeat(64)}). The incomplete image was removed.`],
  ];
  for (const [name, arrange, text] of failures) {
    arrange();
    await button(s, 'Force redownload ISO').click();
    const seen = await waitText(s.image, text).catch((e) => assert.fail(`${name}: ${e.message}`));
    // A verified image of an earlier download stays usable.
    assert.ok(seen.includes('Image is up to date') && seen.includes('Downloaded, ready to flash'), `${name}: ${seen}`);
    assert.equal(await s.page.locator('nav .red-dot').count(), 1, name);
    t.backend.rules.reset();
  }
  await waitTitle(nav, 'Kelvo Screens');
  assert.equal(s.bridge.callsOf('download_kelvo_iso').length, 1, 'only the last case reached the station');

  // The station's text is shown as it is: a cache it refuses is named there.
  for (const text of ['HOME environment variable not set', `Refused the folder "${CACHE}": it belongs to another user (uid 65534)`]) {
    s.bridge.reply('check_kelvo_iso_update', { reject: text }, { times: 1 });
    await button(s, 'Refresh releases').click();
    await waitText(s.image, `Failed to check for updates: ${text}`);
  }
  s.bridge.reply('check_kelvo_iso_update', { value: { ...NOT_CACHED, cached: true } }, { times: 1 });
  await button(s, 'Refresh releases').click();
  const stale = await waitText(s.image, 'The cached image could not be verified. Download it again before flashing.');
  assert.ok(!stale.includes('Downloaded, ready to flash'), stale);
  assert.equal(await s.write.getByRole('button', { name: 'Flash Drive' }).isDisabled(), true);
});

test('developer mode offers every release newest first, with its labels, and checks the chosen one', async (t) => {
  const s = await kelvoPage(t, { devMode: true });
  const select = s.image.locator('select');
  const entries = await select.locator('option').evaluateAll((os) => os.map((o) => `${o.textContent}${o.disabled ? ' [disabled]' : ''}`));
  assert.deepEqual(entries, ['1.9.0 — Release candidate, Image pending [disabled]', '1.8.2 — Current LTS', '1.7.0']);
  assert.equal(await select.inputValue(), '30');
  assert.ok((await s.image.innerText()).includes('Developer mode — all releases are shown.'));
  s.bridge.reply('check_kelvo_iso_update', { value: { up_to_date: true, cached: true, iso_path: `${CACHE}/kelvo-release-32.iso` } }, { match: (a) => a.fileName === 'kelvo-release-32.iso' });
  await select.selectOption('32');
  await waitText(s.image, /kelvo-1\.7\.0\.iso · 21\.5 KB[\s\S]*Image is up to date/);
  assert.deepEqual(s.bridge.callsOf('check_kelvo_iso_update').at(-1).args, { expectedChecksum: SUM, fileName: 'kelvo-release-32.iso' });
  // A refresh keeps the choice while it stays eligible.
  await button(s, 'Refresh releases').click();
  await waitText(s.image, 'Image is up to date');
  assert.equal(await select.inputValue(), '32');
  // Any eligible release can be downloaded in developer mode.
  assert.equal(await button(s, 'Force redownload ISO').isDisabled(), false);
});

test('the token supply is asked once per series and the releases are not loaded again by themselves', async (t) => {
  const s = await kelvoPage(t);
  const before = t.backend.requests('GET', '/distributions').length;
  await new Promise((r) => setTimeout(r, 6000));
  assert.equal(t.backend.requests('GET', '/distributions').length, before);
  const tokens = new Set(t.backend.requests('GET').filter((r) => /^\/(distributions|releases)/.test(r.path)).map((r) => r.headers.authorization));
  assert.ok(tokens.size >= 1 && [...tokens].every((h) => /^Bearer \S+$/.test(h)));
  assert.equal(s.dialogs.length, 0);
});

test('a drive choice is kept only while the same drive is listed, and is checked again before the write', async (t) => {
  const s = await kelvoPage(t, { cache: CURRENT });
  const drives = await s.drives.innerText();
  for (const line of ['USB Drives (2)', '/dev/sdb', 'SanDisk Ultra · 29.8 GB', '/dev/sdc', 'Unknown model · 0 B'])
    assert.ok(drives.includes(line), `${line} in ${drives}`);
  assert.ok((await s.write.innerText()).includes('2 drives detected'));
  const flash = s.write.getByRole('button', { name: 'Flash Drive' });
  assert.equal(await flash.isDisabled(), true, 'no drive chosen');

  await s.drives.getByText('/dev/sdb').click();
  await waitText(s.write, 'Selected: /dev/sdb');
  assert.equal(await flash.isDisabled(), false);

  // A refresh that shows another model at that path drops the choice.
  s.bridge.reply('list_removable_drives', { value: [{ ...SDB, model: 'Kingston DataTraveler' }] }, { times: 1 });
  await button(s, 'Refresh drives').click();
  await waitText(s.drives, 'USB Drives (1)');
  assert.ok(!(await s.write.innerText()).includes('Selected:'));
  assert.equal(await flash.isDisabled(), true);

  // A failing refresh keeps the list and says nothing on the page.
  s.bridge.reply('list_removable_drives', { reject: 'lsblk failed: lsblk: unknown column: TRAN\n' }, { times: 1 });
  const from = s.bridge.calls.length;
  await button(s, 'Refresh drives').click();
  await s.bridge.waitForCall('list_removable_drives', undefined, 5000, from);
  await button(s, 'Refresh drives').and(s.page.locator(':enabled')).waitFor();
  await waitText(s.drives, 'Kingston DataTraveler');
  assert.match(s.consoleText(), /Failed to list removable drives: lsblk failed: lsblk: unknown column: TRAN/);

  // "Flash Drive" lists again: a drive whose size changed meanwhile is refused.
  s.bridge.reply('list_removable_drives', { value: [SDB, SDC] }, { times: 1 });
  await button(s, 'Refresh drives').click();
  await waitText(s.drives, 'USB Drives (2)');
  await s.drives.getByText('/dev/sdb').click();
  s.bridge.reply('list_removable_drives', { value: [{ ...SDB, size_bytes: 8004304896 }, SDC] }, { times: 1 });
  await flash.click();
  let card = await waitText(s.write, DRIVE_CHANGED);
  assert.ok(!card.includes('erase all data') && !card.includes('Selected:'), card);
  assert.ok((await s.drives.innerText()).includes('7.5 GB'));

  // The confirmation shows the fresh record; a drive pulled before "Erase & Flash" is refused too.
  s.bridge.reply('list_removable_drives', { value: [{ ...SDB, transport: null }, SDC] }, { times: 1 });
  await s.drives.getByText('/dev/sdc').click();
  await flash.click();
  card = await waitText(s.write, 'This will erase all data on /dev/sdc (Unknown model, 0 B).');
  assert.ok(!card.includes(DRIVE_CHANGED), card);
  s.bridge.reply('list_removable_drives', { value: [SDB] }, { times: 1 });
  await button(s, 'Erase & Flash').click();
  await waitText(s.write, DRIVE_CHANGED);

  // A listing that fails at "Flash Drive" cannot confirm the choice: refused, the list kept.
  await s.drives.getByText('/dev/sdb').click();
  s.bridge.reply('list_removable_drives', { reject: 'Failed to run lsblk: No such file or directory (os error 2)' }, { times: 1 });
  await flash.click();
  card = await waitText(s.write, 'Failed to list removable drives: Failed to run lsblk: No such file or directory (os error 2)');
  assert.ok(card.includes('Selected: /dev/sdb') && !card.includes('erase all data'), card);
  assert.deepEqual(starts(s), []);
});

test('a write sends the exact payload, follows its progress and ends flashed', async (t) => {
  const s = await kelvoPage(t, { cache: CURRENT });
  await s.drives.getByText('/dev/sdb').click();
  await s.write.getByRole('button', { name: 'Flash Drive' }).click();
  const confirm = await waitText(s.write, 'This will erase all data on /dev/sdb (SanDisk Ultra, 29.8 GB).');
  assert.ok(confirm.includes('Cancel') && confirm.includes('Erase & Flash') && !confirm.includes('Flash Drive'), confirm);
  await button(s, 'Cancel').click();
  await waitText(s.write, 'Flash Drive');
  assert.deepEqual(starts(s), []);

  await s.write.getByRole('button', { name: 'Flash Drive' }).click();
  await button(s, 'Erase & Flash').click();
  const start = await s.bridge.waitForCall('send_dbus_command', (a) => a.commandType === 'kelvo_flasher_start');
  assert.equal(start.args.payload, `{"iso_path":"${ISO}","device_path":"/dev/sdb"}`);
  await waitText(s.write, /Flashing\.\.\.\s*0%/);
  // While the write runs nothing else can start.
  assert.equal(await s.drives.getByRole('radio').first().isDisabled(), true);
  assert.equal(await button(s, 'Refresh drives').isDisabled(), true);
  assert.equal(await button(s, 'Force redownload ISO').isDisabled(), true);
  assert.equal(await button(s, 'Refresh releases').isDisabled(), true);

  await s.bridge.emitDbusEvent('kelvo_flash_progress', { bytes_written: 50, total_bytes: 100 });
  await waitText(s.write, /Flashing\.\.\.\s*50%/);
  await s.bridge.emitDbusEvent('kelvo_flash_progress', { bytes_written: 70, total_bytes: 0 });
  await s.bridge.emitDaemonError('flasher', 'Flash script failed');
  await s.bridge.emitDbusEvent('kelvo_flash_progress', 'not json');
  await waitText(s.write, /Flashing\.\.\.\s*50%/);
  await s.bridge.emitDbusEvent('kelvo_flash_event', { success: true, device_path: '/dev/sdb', message: null });
  const done = await waitText(s.write, 'Drive flashed successfully.');
  assert.ok(done.includes('Flash Drive') && done.includes('Selected: /dev/sdb'), done);
  assert.equal(starts(s).length, 1);
});

test('a start the daemon refuses at once ends the write with its message', async (t) => {
  const s = await kelvoPage(t, { cache: CURRENT });
  // The refusal is emitted before the relay answers, as the daemon does.
  s.bridge.reply('send_dbus_command', async () => {
    await s.bridge.emitDaemonError('kelvo_flasher', 'Device /dev/sdb is not removable');
    return { value: 'Command forwarded' };
  }, { match: (a) => a.commandType === 'kelvo_flasher_start', times: 1 });
  await s.drives.getByText('/dev/sdb').click();
  await s.write.getByRole('button', { name: 'Flash Drive' }).click();
  await button(s, 'Erase & Flash').click();
  const card = await waitText(s.write, 'Device /dev/sdb is not removable');
  assert.ok(!card.includes('Flashing...') && card.includes('Flash Drive'), card);

  // A start the core cannot relay, with no daemon link, says the daemon cannot be reached; the write may be tried again.
  s.bridge.reply('send_dbus_command', { reject: 'state `proxy` is not available yet for command `send_dbus_command`' },
    { match: (a) => a.commandType === 'kelvo_flasher_start', times: 1 });
  await s.write.getByRole('button', { name: 'Flash Drive' }).click();
  await button(s, 'Erase & Flash').click();
  await waitText(s.write, 'The daemon (maelo_daemon) cannot be reached. state `proxy` is not available yet for command `send_dbus_command`');
  s.bridge.reply('send_dbus_command', async () => {
    await s.bridge.emitDbusEvent('kelvo_flash_event', { success: false, device_path: '/dev/sdb', message: null });
    return { value: 'Command forwarded' };
  }, { match: (a) => a.commandType === 'kelvo_flasher_start', times: 1 });
  await s.write.getByRole('button', { name: 'Flash Drive' }).click();
  await button(s, 'Erase & Flash').click();
  await waitText(s.write, 'Flash failed');
  assert.equal(starts(s).length, 3);
});

test('cancelling stops the daemon and returns once the stop is answered; nothing of the stopped write follows', async (t) => {
  const s = await kelvoPage(t, { cache: CURRENT });
  await s.drives.getByText('/dev/sdb').click();
  await s.write.getByRole('button', { name: 'Flash Drive' }).click();
  await button(s, 'Erase & Flash').click();
  await waitText(s.write, /Flashing\.\.\.\s*0%/);
  await s.bridge.emitDbusEvent('kelvo_flash_progress', { bytes_written: 30, total_bytes: 100 });
  const stop = await Promise.all([
    s.bridge.hold('send_dbus_command', { match: (a) => a.commandType === 'kelvo_flasher_stop' }),
    button(s, 'Cancel').click(),
  ]).then(([h]) => h);
  assert.equal(stop.call.args.payload, '{}');
  await waitText(s.write, /Flashing\.\.\.\s*30%/);
  stop.reject('org.freedesktop.DBus.Error.NoReply: Did not receive a reply');
  const card = await waitText(s.write, 'Flash Drive');
  assert.ok(!card.includes('Flashing') && !card.includes('NoReply'), card);
  await s.bridge.emitDbusEvent('kelvo_flash_event', { success: true, device_path: '/dev/sdb', message: null });
  await s.bridge.emitDaemonError('kelvo_flasher', 'Failed to write to device: Input/output error (os error 5)');
  await new Promise((r) => setTimeout(r, 300));
  const after = await s.write.innerText();
  assert.ok(!after.includes('Drive flashed successfully.') && !after.includes('Input/output error'), after);
});

test('leaving during a write and coming back shows it running on its drive, then its end', async (t) => {
  const s = await kelvoPage(t, { cache: CURRENT });
  await s.drives.getByText('/dev/sdb').click();
  await s.write.getByRole('button', { name: 'Flash Drive' }).click();
  await button(s, 'Erase & Flash').click();
  await waitText(s.write, /Flashing\.\.\.\s*0%/);
  await s.page.getByRole('button', { name: 'Home' }).click();
  await s.bridge.emitDbusEvent('kelvo_flash_progress', { bytes_written: 80, total_bytes: 100 });
  await s.page.getByRole('button', { name: /^Kelvo Screens/ }).click();
  let card = await waitText(s.write, 'Writing to /dev/sdb');
  assert.ok(card.includes('Flashing...') && !card.includes('Flash Drive'), card);
  await s.bridge.emitDbusEvent('kelvo_flash_progress', { bytes_written: 90, total_bytes: 100 });
  await waitText(s.write, /Flashing\.\.\.\s*90%/);
  await s.bridge.emitDbusEvent('kelvo_flash_event', { success: true, device_path: '/dev/sdb', message: null });
  card = await waitText(s.write, 'Drive flashed successfully.');
  assert.ok(card.includes('Flash Drive') && !card.includes('Flashing'), card);
  assert.equal(starts(s).length, 1);
});

// The page's process ended mid-write (the window loads the UI again): the
// new page asks the core once its listener is in place, shows the write on
// its drive with no second start offered, and then the write's result.
test('a page loaded anew during a write shows it running on its drive, and then its result', async (t) => {
  const s = await kelvoPage(t, { cache: CURRENT });
  const ends = [
    [() => s.bridge.emitDaemonError('kelvo_flasher', 'Failed to write to device: Input/output error (os error 5)'),
      'Failed to write to device: Input/output error (os error 5)'],
    [() => s.bridge.emitDbusEvent('kelvo_flash_event', { success: true, device_path: '/dev/sdb', message: null }),
      'Drive flashed successfully.'],
  ];
  for (const [n, [end, shown]] of ends.entries()) {
    await s.drives.getByText('/dev/sdb').click();
    await s.write.getByRole('button', { name: 'Flash Drive' }).click();
    await button(s, 'Erase & Flash').click();
    await waitText(s.write, /Flashing\.\.\.\s*0%/);
    const from = s.bridge.calls.length;
    await s.page.reload();
    let card = await waitText(s.write, 'Writing to /dev/sdb', 20000);
    assert.ok(card.includes('Flashing...') && !card.includes('Flash Drive'), card);
    const calls = s.bridge.calls.slice(from);
    const listen = calls.findIndex((c) => c.cmd === 'plugin:event|listen' && c.args.event === 'dbus-event');
    const asked = calls.findIndex((c) => c.cmd === 'kelvo_write_status');
    assert.ok(listen >= 0 && listen < asked, JSON.stringify(calls.map((c) => c.cmd)));
    await s.bridge.emitDbusEvent('kelvo_flash_progress', { bytes_written: 40, total_bytes: 100 });
    await waitText(s.write, /Flashing\.\.\.\s*40%/);
    await end();
    card = await waitText(s.write, shown);
    assert.ok(card.includes('Flash Drive') && !card.includes('Flashing'), card);
    assert.equal(starts(s).length, n + 1);
  }
});

test('a download and a write exclude each other', async (t) => {
  const s = await kelvoPage(t, { cache: CURRENT });
  await s.drives.getByText('/dev/sdb').click();
  await s.write.getByRole('button', { name: 'Flash Drive' }).click();
  const held = await Promise.all([s.bridge.hold('download_kelvo_iso'), button(s, 'Force redownload ISO').click()]).then(([h]) => h);
  await waitText(s.image, 'Downloading...');
  assert.equal(await button(s, 'Erase & Flash').isDisabled(), true);
  assert.equal(await s.drives.getByRole('radio').first().isDisabled(), true);
  held.reject('Image download was interrupted: no data received for 60 seconds');
  await waitText(s.image, 'Image download was interrupted: no data received for 60 seconds');
  assert.equal(await button(s, 'Erase & Flash').isDisabled(), false);
  assert.deepEqual(starts(s), []);
});
