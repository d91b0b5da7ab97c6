// The home page in headless Chromium against the stand-in back-end and
// bridge: approval, hiding, the new-device sound, return to assembly, QA
// polling and verdicts, the label-write order and boxing, the chime.
import { assert, pageNow, test, until } from '../../harness/index.mjs';

// ---- fixtures

const DISTRIBUTIONS = {
  distributions: [
    { id: 3, name: 'kelvo-screen', architecture: 'amd64' },
    { id: 9, name: 'maelo-core', architecture: 'arm64' },
    { id: 14, name: 'maelo-edge', architecture: 'arm64' },
  ],
  releases: [
    { id: 301, distribution_id: 3, version: '1.0.0' },
    { id: 901, distribution_id: 9, version: '2.4.1' },
    { id: 1401, distribution_id: 14, version: '5.0.2' },
  ],
};

const pendingDevice = (n, extra = {}) => ({ id: `p-${n}`, serial_number: String(n), approved: false, labels: {}, ...extra });

// A trolley device seen `ageMs` before the page's clock, with a LAN address
// of its own in a private range (the bridge answers for it; nothing dials it).
const ts = (n) => String(700000 + n);
const trolleyDevice = (n, now, extra = {}) => ({
  id: `t-${n}`,
  serial_number: ts(n),
  approved: true,
  labels: { department: 'trolley' },
  last_seen: new Date(now - (extra.ageMs ?? 10000)).toISOString(),
  release_id: 1401,
  target_release_id: 1401,
  system_info: { network: { interfaces: { docker0: { ips: ['172.17.0.1'] }, eth0: { ips: ['fe80::1', `10.20.0.${n % 250}`] } } } },
  ...extra,
});

const status = (verdict, checks = []) => ({
  active: verdict === 'running',
  verdict,
  elapsed_s: 61,
  checks: checks.map(([check, s, detail = '', metrics = null]) => ({ check, status: s, detail, metrics })),
});

// Records every oscillator the page starts, without playing anything.
function recordSounds() {
  window.__sounds = [];
  const Real = window.AudioContext;
  window.AudioContext = class extends Real {
    createOscillator() {
      const osc = super.createOscillator();
      const note = { type: null, frequency: null };
      const set = osc.frequency.setValueAtTime.bind(osc.frequency);
      osc.frequency.setValueAtTime = (value, time) => {
        if (note.frequency === null) note.frequency = value;
        return set(value, time);
      };
      const start = osc.start.bind(osc);
      osc.start = (when) => {
        note.type = osc.type;
        window.__sounds.push({ ...note, at: Date.now() });
        return start(when);
      };
      return osc;
    }
  };
}
// New-device sounds start one triangle at 600 Hz each; chimes one 523.25 Hz note each.
const sounds = async (s) => {
  const all = await s.page.evaluate(() => window.__sounds ?? []);
  return {
    newDevice: all.filter((n) => n.type === 'triangle' && n.frequency === 600).length,
    chime: all.filter((n) => n.frequency === 523.25).length,
  };
};

// A signed-in station on the home page with the sound recorder and the
// page clock installed from the start.
const home = (t, { clock = true, path = '/' } = {}) => t.station({ clock, path, initScript: recordSounds });
const rowOf = (s, serial) => s.page.locator('.device-row', { hasText: serial });
const trolleyRow = (s, serial) => s.page.getByTestId('trolley-row').filter({ hasText: serial });
const requestsOf = (t, method, re) => t.backend.requests(method).filter((e) => re.test(e.path));
const bodyOf = (entry) => JSON.parse(entry.body);
// One poll period on the page clock: waits until the list request it sets
// off has reached the back-end, then gives the answer, and what it sets off,
// a moment of real time to land.
const TROLLEY = /labels=department%3Dtrolley/;
const PENDING = /approved=false/;
async function period(s, t, { path = TROLLEY, ms = 5100 } = {}) {
  const before = requestsOf(t, 'GET', path).length;
  await s.page.clock.runFor(ms);
  await until('a refresh', () => requestsOf(t, 'GET', path).length > before);
  await new Promise((r) => setTimeout(r, 400));
}

// ---- pending approval

test('approving one device, then a bulk approval that fails on its second device', async (t) => {
  t.backend.seed({ ...DISTRIBUTIONS, devices: [pendingDevice(101, { labels: { owner: 'line-2' } }), pendingDevice(102), pendingDevice(103), pendingDevice(104)] });
  const s = await home(t, { clock: false });
  await s.page.getByText('Pending Approval (4)').waitFor();
  // 1 + N requests per refresh of the distributions, each distribution's latest release.
  for (const id of [3, 9, 14]) await t.backend.waitForRequest('GET', `/distributions/${id}/releases/latest`);

  await rowOf(s, '101').getByRole('button', { name: 'Approve' }).click();
  const dialog = s.page.getByRole('dialog');
  await dialog.getByText('Authorize Device').waitFor();
  assert.equal(await s.page.locator('.device-row.selected').count(), 0, '"Approve" does not select the row');
  const options = await dialog.locator('.distribution-option').allInnerTexts();
  assert.deepEqual(options.map((o) => o.split('\n')[0].trim()), ['maelo-core arm64', 'maelo-edge arm64'], 'only 9 and 14, in the service order');
  assert.equal(await dialog.locator('.distribution-option.chosen').innerText().then((x) => x.includes('maelo-edge')), true, '14 is chosen');
  await dialog.getByRole('button', { name: 'Authorize' }).click();
  await dialog.waitFor({ state: 'detached' });
  const approval = await t.backend.waitForRequest('POST', '/devices/p-101/approval');
  assert.deepEqual(bodyOf(approval), { target_release_id: 1401 });
  assert.deepEqual(bodyOf(await t.backend.waitForRequest('PATCH', '/devices/101')), { labels: { owner: 'line-2', department: 'trolley' } });
  assert.ok(approval.at <= t.backend.requests('PATCH', '/devices/101')[0].at);
  await s.page.getByText('Pending Approval (3)').waitFor();

  // Bulk: select three, pick 9, the second POST fails.
  for (const serial of ['102', '103', '104']) await rowOf(s, serial).click();
  await s.page.getByRole('button', { name: 'Approve 3' }).click();
  await dialog.getByText('Authorize 3 Devices').waitFor();
  await dialog.locator('.distribution-option', { hasText: 'maelo-core' }).click();
  t.backend.fault({ method: 'POST', path: '/devices/p-103/approval', status: 500, json: { message: 'release locked' } });
  t.backend.hold('PATCH', '/devices/102');
  await dialog.getByRole('button', { name: 'Authorize' }).click();
  await t.backend.waitForHeld('PATCH', '/devices/102');
  await dialog.getByRole('button', { name: 'Approving...' }).waitFor();
  assert.equal(await dialog.getByRole('button', { name: 'Cancel' }).isDisabled(), true);
  t.backend.release('PATCH', '/devices/102');
  await until('the alert', () => s.dialogs.length === 1);
  assert.deepEqual(s.dialogs, ['Failed to approve device 103']);
  assert.deepEqual(bodyOf(t.backend.requests('POST', '/devices/p-102/approval')[0]), { target_release_id: 901 });
  assert.equal(t.backend.requests('POST', '/devices/p-104/approval').length, 0, 'nothing is sent after the failure');
  assert.equal(t.backend.requests('PATCH', '/devices/103').length, 0);
  assert.deepEqual(t.backend.device('102').labels, { department: 'trolley' });
  await dialog.getByRole('button', { name: 'Authorize' }).waitFor();
  assert.equal(await dialog.getByText('Authorize 2 Devices').count() + (await dialog.getByText('Authorize 3 Devices').count()), 1, 'the dialog stays open');
  assert.equal(await s.page.getByRole('button', { name: 'Approve 3' }).count(), 1, 'the selection stays');
});

test('a device approved elsewhere leaves "Authorize 0 Devices"; only 9 listed still chooses 14', async (t) => {
  t.backend.seed({
    distributions: [DISTRIBUTIONS.distributions[1]],
    releases: [DISTRIBUTIONS.releases[1]],
    devices: [pendingDevice(201)],
  });
  const s = await home(t, { clock: false });
  await rowOf(s, '201').click();
  await s.page.getByRole('button', { name: 'Approve 1' }).click();
  const dialog = s.page.getByRole('dialog');
  await dialog.getByRole('button', { name: 'Authorize' }).click();
  await until('the alert', () => s.dialogs.length === 1);
  assert.deepEqual(s.dialogs, ['No release available for selected distribution']);
  assert.equal(await dialog.locator('.distribution-option.chosen').count(), 0);
  assert.equal(t.backend.requests('POST').length, 0);

  t.backend.device('201').approved = true;
  await dialog.getByText('Authorize 0 Devices').waitFor({ timeout: 15000 });
  await dialog.getByRole('button', { name: 'Authorize' }).click();
  await until('the second alert', () => s.dialogs.length === 2);
  assert.equal(s.dialogs[1], 'No devices to approve');
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await dialog.waitFor({ state: 'detached' });
});

test('hidden devices stay hidden across pages and come back at a reload', async (t) => {
  t.backend.seed({ ...DISTRIBUTIONS, devices: [pendingDevice(301), pendingDevice(302), pendingDevice(303)] });
  const s = await home(t, { clock: false });
  await rowOf(s, '301').click();
  await rowOf(s, '302').click();
  await s.page.getByRole('button', { name: 'Hide 2' }).click();
  await s.page.getByText('Pending Approval (1)').waitFor();
  assert.equal(await s.page.getByRole('button', { name: /^Hide \d/ }).count(), 0, 'the selection is empty');

  await s.page.getByRole('button', { name: 'Flash' }).click();
  await s.page.getByRole('button', { name: 'Home' }).click();
  await s.page.getByText('Pending Approval (1)').waitFor();
  await s.page.getByRole('button', { name: 'Show Hidden (2)' }).click();
  assert.equal(await s.page.locator('.hidden-row').count(), 2);
  await s.page.locator('.hidden-row', { hasText: '301' }).click();
  assert.equal(await s.page.locator('.device-row.selected').count(), 0, 'a hidden row ignores clicks');
  await s.page.locator('.hidden-row', { hasText: '302' }).getByRole('button', { name: 'Unhide' }).click();
  await s.page.getByText('Pending Approval (2)').waitFor();
  await s.page.getByRole('button', { name: 'Hide Hidden' }).click();

  // All hidden: the title counts 0 and the list says so.
  await s.page.getByRole('button', { name: 'Select All' }).click();
  await s.page.getByRole('button', { name: 'Hide 2' }).click();
  await s.page.getByText('All devices hidden').waitFor();
  await s.page.getByText('Pending Approval (0)').waitFor();
  await s.page.getByRole('button', { name: 'Show Hidden (3)' }).waitFor();

  await s.page.reload();
  await s.page.getByText('Pending Approval (3)').waitFor();
  assert.equal(await s.page.getByRole('button', { name: /Show Hidden/ }).count(), 0);
});

test('the first list never sounds; a new device sounds once, also one that came while Home was not shown', async (t) => {
  t.backend.seed({ ...DISTRIBUTIONS, devices: [pendingDevice(401), pendingDevice(402)] });
  const s = await home(t);
  await s.page.getByText('Pending Approval (2)').waitFor();
  await period(s, t, { path: PENDING });
  await period(s, t, { path: PENDING });
  assert.equal((await sounds(s)).newDevice, 0, 'the first list only seeds the known ids');

  t.backend.seed({ devices: [pendingDevice(403)] });
  await period(s, t, { path: PENDING });
  await s.page.getByText('Pending Approval (3)').waitFor();
  await until('the sound', async () => (await sounds(s)).newDevice === 1);
  await period(s, t, { path: PENDING });
  await period(s, t, { path: PENDING });
  assert.equal((await sounds(s)).newDevice, 1, 'once');

  // Away on another page while a device arrives: the cached list seeds, the
  // refetch on return sounds.
  await s.page.getByRole('button', { name: 'Flash' }).click();
  await s.page.getByText('Pending Approval').waitFor({ state: 'detached' });
  t.backend.seed({ devices: [pendingDevice(404, { labels: null })] });
  await s.page.clock.runFor(6000);
  await s.page.getByRole('button', { name: 'Home' }).click();
  await s.page.getByText('Pending Approval (4)').waitFor();
  await until('the sound', async () => (await sounds(s)).newDevice === 2);
  await period(s, t, { path: PENDING });
  assert.equal((await sounds(s)).newDevice, 2);
});

// ---- return to assembly

test('return: search limits, encoding, late answers dropped, the three requests in order', async (t) => {
  t.backend.seed({
    ...DISTRIBUTIONS,
    devices: [
      { id: 'r-1', serial_number: '1420', approved: true, labels: { department: 'box', qa: 'pass' } },
      { id: 'r-2', serial_number: '1421', approved: true, labels: { department: 'trolley' } },
    ],
  });
  const s = await home(t, { clock: false });
  const field = s.page.getByPlaceholder('Search by serial number...');
  await field.fill('14');
  await s.page.getByText('Type at least 3 characters...').waitFor();
  await field.fill('a b/c');
  await t.backend.waitForRequest('GET', '/devices?serial_number=a%20b%2Fc');
  await s.page.getByText('No device found').waitFor();
  assert.equal(requestsOf(t, 'GET', /serial_number=14$/).length, 0, 'two characters send nothing');

  // "142" is held; "1420" answers first; the late "142" answer is dropped.
  t.backend.fault({ method: 'GET', path: '/devices', delay: 1500, times: 1 });
  await field.fill('142');
  await until('the held search', () => requestsOf(t, 'GET', /serial_number=142$/).length === 1);
  await field.fill('1420');
  await s.page.getByText('Department: box').waitFor();
  await until('the late answer', () => Date.now() - requestsOf(t, 'GET', /serial_number=142$/)[0].at > 1700);
  assert.equal(await s.page.locator('.return-card .device-row').count(), 1, 'the late answer for "142" does not replace the list');

  // A late answer after the text shrank below three fills nothing either.
  t.backend.fault({ method: 'GET', path: '/devices', delay: 800, times: 1 });
  await field.fill('1421');
  await field.fill('14');
  await new Promise((r) => setTimeout(r, 1200));
  assert.equal(await s.page.locator('.return-card .device-row').count(), 0);
  await s.page.getByText('Type at least 3 characters...').waitFor();

  await field.fill('1420');
  const row = s.page.locator('.return-card .device-row', { hasText: '1420' });
  await row.waitFor();
  t.backend.fault({ method: 'DELETE', path: '/devices/r-1/token', status: 500, json: { message: 'token store offline' } });
  t.backend.hold('PATCH', '/devices/1420');
  t.backend.clearLog();
  await row.getByRole('button', { name: 'Return' }).click();
  await t.backend.waitForHeld('PATCH', '/devices/1420');
  await s.page.getByRole('button', { name: 'Returning...' }).waitFor();
  t.backend.release('PATCH', '/devices/1420');
  await until('the field to clear', async () => (await field.inputValue()) === '');
  const order = t.backend.requests().filter((e) => !e.preflight && e.method !== 'GET').map((e) => `${e.method} ${e.path}`);
  assert.deepEqual(order, ['DELETE /devices/r-1/approval', 'DELETE /devices/r-1/token', 'PATCH /devices/1420']);
  assert.equal(t.backend.requests('PATCH', '/devices/1420')[0].body, '{"labels":{}}');
  assert.deepEqual(t.backend.device('r-1').labels, {});
  assert.deepEqual(s.dialogs, [], 'a failed request of a return is silent');
  const text = await s.page.locator('.return-card').innerText();
  assert.ok(!/No device found|Type at least|Searching/.test(text), text);
  await t.backend.waitForRequest('GET', '/devices?labels=department%3Dtrolley');
});

// ---- trolley, QA and boxing

test('a pass is recorded once, finished once, and boxed with both labels; offline devices are not polled', async (t) => {
  const s = await home(t);
  const now = await pageNow(s);
  t.backend.seed({
    ...DISTRIBUTIONS,
    devices: [trolleyDevice(11, now), trolleyDevice(12, now, { ageMs: 3600000 }), trolleyDevice(13, now, { release_id: 901 })],
  });
  s.bridge.reply('qa_agent_status', { value: status('pass', [['quarn-hardware', 'pass'], ['burn-in-cpu', 'pass'], ['burn-in-gpu', 'pass', '', { throughput_qps: 812 }], ['cameras', 'skip', 'no ethernet']]) });
  s.bridge.reply('qa_agent_finish', { value: null });
  await period(s, t, { ms: 5500 });
  await trolleyRow(s, ts(11)).waitFor();
  await until('the verdict write', () => t.backend.requests('PATCH', `/devices/${ts(11)}`).length === 1);
  assert.deepEqual(bodyOf(t.backend.requests('PATCH', `/devices/${ts(11)}`)[0]), { labels: { department: 'trolley', qa: 'pass' } });
  const finishesOf = (ip) => s.bridge.callsOf('qa_agent_finish').filter((c) => c.args.ips[0] === ip);
  await until('the finish', () => finishesOf('10.20.0.11').length === 1);
  for (let i = 0; i < 3; i++) await period(s, t);
  assert.equal(t.backend.requests('PATCH', `/devices/${ts(11)}`).length, 1, 'the label is written once');
  assert.equal(finishesOf('10.20.0.11').length, 1, 'one finish over three polls');
  assert.deepEqual(finishesOf('10.20.0.11')[0].args, { ips: ['10.20.0.11'] });

  const polledIps = s.bridge.callsOf('qa_agent_status').map((c) => c.args.ips.join(' '));
  assert.ok(polledIps.includes('10.20.0.11'));
  assert.ok(!polledIps.includes('10.20.0.12'), 'an offline device is not polled');
  assert.equal(await trolleyRow(s, ts(12)).locator('.online-dot').getAttribute('title'), 'Offline');
  assert.equal(await trolleyRow(s, ts(13)).locator('.badge.outdated').innerText(), 'Outdated');
  assert.equal(await trolleyRow(s, ts(13)).getByRole('button', { name: 'Box', exact: true }).isDisabled(), true, 'outdated is not ready');

  // The popover of a passed device.
  await trolleyRow(s, ts(11)).locator('.serial').click();
  const pop = s.page.getByTestId('qa-popover');
  assert.equal(await pop.locator('.qa-popover-head').innerText(), `${ts(11)}\npass`);
  const checks = await pop.locator('.qa-check-row').allInnerTexts();
  assert.deepEqual(checks.map((c) => c.split('\n').map((x) => x.trim())), [
    ['Quarn hardware self-test', 'pass'],
    ['CPU burn-in (stress-ng)', 'pass'],
    ['GPU burn-in (trtexec)', 'pass', 'throughput: 812 qps'],
    ['Cameras reachable on ethernet', 'skipped', 'no ethernet'],
  ]);
  await s.page.keyboard.press('Escape');
  await pop.waitFor({ state: 'detached' });

  await trolleyRow(s, ts(11)).getByRole('button', { name: 'Box', exact: true }).click();
  await until('the box write', () => t.backend.requests('PATCH', `/devices/${ts(11)}`).length === 2);
  assert.deepEqual(bodyOf(t.backend.requests('PATCH', `/devices/${ts(11)}`)[1]), { labels: { department: 'box', qa: 'pass' } });
  await s.page.clock.runFor(100);
  await trolleyRow(s, ts(11)).waitFor({ state: 'detached' });
  assert.deepEqual(t.backend.device(ts(11)).labels, { department: 'box', qa: 'pass' });
});

test('a verdict write racing "Box": Box waits, and no label is lost', async (t) => {
  const s = await home(t);
  const now = await pageNow(s);
  t.backend.seed({ ...DISTRIBUTIONS, devices: [trolleyDevice(21, now, { labels: { department: 'trolley', qa: 'pass', owner: 'line-1' } })] });
  await s.page.clock.runFor(5500);
  const row = trolleyRow(s, ts(21));
  await row.waitFor();
  assert.equal(await row.getByRole('button', { name: 'Box', exact: true }).isEnabled(), true, 'a recorded pass with no live status is ready');

  // The agent now reports a fail: its write is held; Box and the selection wait.
  t.backend.hold('PATCH', `/devices/${ts(21)}`);
  s.bridge.reply('qa_agent_status', { value: status('fail', [['cameras', 'fail', 'only 2 cameras', { count: 2, min_required: 4 }]]) });
  await s.page.clock.runFor(5100);
  await t.backend.waitForHeld('PATCH', `/devices/${ts(21)}`);
  assert.equal(await row.getByRole('button', { name: 'Box', exact: true }).isDisabled(), true);
  assert.equal(await row.locator('.select-circle').isDisabled(), true);
  t.backend.release('PATCH', `/devices/${ts(21)}`);
  await until('the verdict', () => t.backend.device(ts(21)).labels.qa === 'fail');
  assert.deepEqual(t.backend.device(ts(21)).labels, { department: 'trolley', qa: 'fail', owner: 'line-1' });
  await s.page.clock.runFor(200);
  assert.equal(await row.getByRole('button', { name: 'Box', exact: true }).isDisabled(), true, 'a recorded fail is not ready');

  // The agent passes again: its write is held, then the return is queued behind it.
  t.backend.hold('PATCH', `/devices/${ts(21)}`);
  s.bridge.reply('qa_agent_status', { value: status('pass') });
  await s.page.clock.runFor(5100);
  await t.backend.waitForHeld('PATCH', `/devices/${ts(21)}`);
  assert.equal(await row.getByRole('button', { name: 'Box', exact: true }).isDisabled(), true);
  const field = s.page.getByPlaceholder('Search by serial number...');
  await field.fill(ts(21));
  const back = s.page.locator('.return-card .device-row', { hasText: ts(21) });
  await back.waitFor();
  await back.getByRole('button', { name: 'Return' }).click();
  await until('the return to queue', () => t.backend.requests('DELETE', '/devices/t-21/token').length === 1);
  t.backend.release('PATCH', `/devices/${ts(21)}`);
  await until('both writes', () => t.backend.requests('PATCH', `/devices/${ts(21)}`).length === 3);
  const writes = t.backend.requests('PATCH', `/devices/${ts(21)}`).map((e) => bodyOf(e).labels);
  assert.deepEqual(writes.slice(1), [{ department: 'trolley', qa: 'pass', owner: 'line-1' }, {}]);
  assert.deepEqual(t.backend.device(ts(21)).labels, {}, 'the returned device keeps no labels');
});

test('"Box" after a held verdict write sends both the verdict and the box label', async (t) => {
  const s = await home(t);
  const now = await pageNow(s);
  t.backend.seed({ ...DISTRIBUTIONS, devices: [trolleyDevice(31, now)] });
  t.backend.hold('PATCH', `/devices/${ts(31)}`);
  s.bridge.reply('qa_agent_status', { value: status('pass') });
  await s.page.clock.runFor(5500);
  await t.backend.waitForHeld('PATCH', `/devices/${ts(31)}`);
  const row = trolleyRow(s, ts(31));
  assert.equal(await row.getByRole('button', { name: 'Box', exact: true }).isDisabled(), true, 'Box waits for the verdict write');
  t.backend.release('PATCH', `/devices/${ts(31)}`);
  await until('the refetch', () => row.getByRole('button', { name: 'Box', exact: true }).isEnabled());
  await row.locator('.select-circle').click();
  await s.page.getByRole('button', { name: 'Box 1 Selected' }).click();
  await until('the box write', () => t.backend.requests('PATCH', `/devices/${ts(31)}`).length === 2);
  assert.deepEqual(bodyOf(t.backend.requests('PATCH', `/devices/${ts(31)}`)[1]), { labels: { department: 'box', qa: 'pass' } });
  assert.deepEqual(t.backend.device(ts(31)).labels, { department: 'box', qa: 'pass' });
});

test('an unreachable agent, the popover, the 300 s online window and one poll per device at a time', async (t) => {
  const s = await home(t);
  const now = await pageNow(s);
  t.backend.seed({ ...DISTRIBUTIONS, devices: [trolleyDevice(41, now, { ageMs: 290000 }), trolleyDevice(42, now)] });
  s.bridge.reply('qa_agent_status', { reject: '10.20.0.41: HTTP 404 Not Found' }, { match: (a) => a.ips[0] === '10.20.0.41' });
  // Device 42's agent does not answer until the test lets it: no second call may start meanwhile.
  const held42 = s.bridge.hold('qa_agent_status', { match: (a) => a.ips[0] === '10.20.0.42', timeout: 30000 });
  held42.catch(() => {}); // awaited at the end; a call that never came fails there
  await s.page.clock.runFor(5500);
  const row = trolleyRow(s, ts(41));
  await row.locator('.qa-mark').waitFor();
  assert.equal(await row.locator('.qa-mark').innerText(), '!');
  await row.locator('.qa-mark').hover();
  assert.equal(await s.page.getByRole('tooltip').innerText(), 'qa-agent · unreachable\n10.20.0.41: HTTP 404 Not Found');
  await row.locator('.serial').click();
  assert.equal(await s.page.getByTestId('qa-popover').locator('.qa-popover-text').innerText(), 'qa-agent unreachable: 10.20.0.41: HTTP 404 Not Found');
  await s.page.mouse.click(5, 5);
  await s.page.getByTestId('qa-popover').waitFor({ state: 'detached' });

  const calls = (ip) => s.bridge.callsOf('qa_agent_status').filter((c) => c.args.ips[0] === ip).length;
  assert.equal(calls('10.20.0.42'), 1);
  await s.page.clock.runFor(5000);
  assert.equal(calls('10.20.0.42'), 1, 'no second call while the first runs');
  assert.equal(await trolleyRow(s, ts(42)).locator('.qa-dot').first().evaluate((e) => e.className), 'qa-dot off');
  await trolleyRow(s, ts(42)).locator('.qa-dot').nth(1).hover();
  assert.equal(await s.page.getByRole('tooltip').innerText(), 'CPU burn-in (stress-ng) · loading…');

  // 41 was seen 290 s before: 10 s on it is offline and is polled no more.
  const before = calls('10.20.0.41');
  await s.page.clock.runFor(10500);
  await until('offline', async () => (await row.locator('.online-dot').getAttribute('title')) === 'Offline');
  const offlineAt = calls('10.20.0.41');
  assert.ok(offlineAt >= before);
  await s.page.clock.runFor(15000);
  assert.equal(calls('10.20.0.41'), offlineAt, 'offline: no more polls');
  assert.equal(await row.locator('.qa-mark').innerText(), '!', 'the last failure stays shown');
  (await held42).resolve(status('running', [['burn-in-cpu', 'pending', 'pending']]));
});

test('the chime plays at once and every 30 s while all are up to date, and stops when one is outdated', async (t) => {
  const s = await home(t);
  const now = await pageNow(s);
  t.backend.seed({ ...DISTRIBUTIONS, devices: [trolleyDevice(51, now), trolleyDevice(52, now, { target_release_id: null, release_id: 7 })] });
  await s.page.clock.runFor(5500);
  await trolleyRow(s, ts(52)).waitFor();
  await s.page.clock.runFor(61000);
  assert.equal((await sounds(s)).chime, 3);
  t.backend.device(ts(51)).target_release_id = 901;
  await s.page.clock.runFor(5500);
  await trolleyRow(s, ts(51)).locator('.badge.outdated').waitFor();
  const chimes = (await sounds(s)).chime;
  await s.page.clock.runFor(65000);
  assert.equal((await sounds(s)).chime, chimes, 'no chime while a device is outdated');
  assert.ok(chimes === 3 || chimes === 4);

  // Up to date again, after a failed fetch, which rings no chime.
  t.backend.device(ts(51)).target_release_id = 1401;
  t.backend.fault({ method: 'GET', path: '/devices', status: 503, times: 3 });
  await s.page.clock.runFor(5500);
  await s.page.getByText('Trolley devices could not be loaded: Request failed with status code 503').waitFor();
  await s.page.clock.runFor(5500);
  await trolleyRow(s, ts(51)).waitFor();
  await until('the chime at once', async () => (await sounds(s)).chime === chimes + 1);
});

test('bad records and failing writes: nothing breaks, nothing is boxed without a recorded pass', async (t) => {
  const s = await home(t);
  const now = await pageNow(s);
  t.backend.seed({
    ...DISTRIBUTIONS,
    devices: [
      pendingDevice(601, { labels: 'department=trolley' }),
      trolleyDevice(61, now, { system_info: undefined }),
      trolleyDevice(62, now, { last_seen: 'not a time' }),
      trolleyDevice(63, now, { system_info: { network: 'eth0' } }),
      trolleyDevice(64, now),
    ],
  });
  s.bridge.reply('qa_agent_status', { value: status('pass') });
  t.backend.fault({ method: 'PATCH', path: `/devices/${ts(64)}`, status: 500, json: { message: 'labels store offline' }, times: 100 });
  t.backend.fault({ method: 'PATCH', path: '/devices/601', status: 500, json: { message: 'labels store offline' } });
  await s.page.clock.runFor(5500);
  await trolleyRow(s, ts(64)).waitFor();

  for (let i = 0; i < 3; i++) await s.page.clock.runFor(5100);
  const polled = new Set(s.bridge.callsOf('qa_agent_status').map((c) => c.args.ips.join(' ')));
  assert.deepEqual([...polled], ['10.20.0.64'], 'no address, or an unreadable last_seen, is never polled');
  assert.equal(await trolleyRow(s, ts(62)).locator('.online-dot').getAttribute('title'), 'Offline');
  assert.ok(t.backend.requests('PATCH', `/devices/${ts(64)}`).length >= 1, 'the verdict write was tried');
  assert.equal(await trolleyRow(s, ts(64)).getByRole('button', { name: 'Box', exact: true }).isDisabled(), true, 'no box without a recorded pass');
  assert.equal(s.bridge.callsOf('qa_agent_finish').length, 0, 'no finish before the pass is recorded');
  assert.deepEqual(t.backend.device(ts(64)).labels, { department: 'trolley' });
  assert.match(s.consoleText(), /\[VantryAPI\] PATCH \/devices\/700064 failed/);

  // Approving a device whose labels are not an object: its label set starts empty.
  await rowOf(s, '601').getByRole('button', { name: 'Approve' }).click();
  await s.page.getByRole('dialog').getByRole('button', { name: 'Authorize' }).click();
  await until('the approval', () => t.backend.requests('PATCH', '/devices/601').length === 1);
  assert.deepEqual(bodyOf(t.backend.requests('PATCH', '/devices/601')[0]), { labels: { department: 'trolley' } });
  await until('the log line', () => s.consoleText().includes('Failed to set label for device 601'));
  assert.deepEqual(s.dialogs, [], 'a failed label write after an approval is only logged');
});

// ---- a back-end outage: never shown as an empty queue

// A step of the wall clock back (as `setSystemTime` moves only the page's
// Date) after the lists loaded: the failure of the next fetch is still the
// latest outcome, and shows; the fetch after it that succeeds clears it.
test('outage after a wall-clock step back: the failure shows, and goes with the next list', async (t) => {
  const now = Date.now();
  t.backend.seed({ ...DISTRIBUTIONS, devices: [pendingDevice(1501), trolleyDevice(52, now)] });
  const s = await home(t);
  await trolleyRow(s, ts(52)).waitFor();
  await s.page.getByTestId('pending-row').filter({ hasText: '1501' }).waitFor();
  await s.page.clock.setSystemTime((await pageNow(s)) - 3_600_000);
  t.backend.fault({ method: 'GET', path: '/devices', status: 500, json: { message: 'storage offline' }, times: Infinity });
  await period(s, t);
  await s.page.getByText('Trolley devices could not be loaded: storage offline').waitFor();
  await s.page.getByText('Pending devices could not be loaded: storage offline').waitFor();
  t.backend.reset();
  t.backend.seed({ ...DISTRIBUTIONS, devices: [pendingDevice(1501), trolleyDevice(52, now)] });
  await period(s, t);
  await s.page.getByTestId('load-failure').first().waitFor({ state: 'detached' });
  await trolleyRow(s, ts(52)).waitFor();
});

const OUTAGES = [
  ['a 500 with a message', { status: 500, json: { message: 'storage offline' } }, 'storage offline'],
  // Chromium sends a request again once when a reused connection closes.
  ['a closed connection', { drop: true }, 'Network Error'],
  ['a back-end that never answers', { hang: true }, 'timeout of 15000ms exceeded'],
];

for (const [name, fault, text] of OUTAGES)
  test(`outage, ${name}: every list says it could not be loaded, with a retry, and recovers by itself`, async (t) => {
    const seed = () => t.backend.seed({ ...DISTRIBUTIONS, devices: [pendingDevice(1401), trolleyDevice(51, Date.now())] });
    const LONG = { timeout: 40000 };
    seed();
    t.backend.fault({ method: 'GET', path: '/devices', times: Infinity, ...fault });
    const s = await home(t, { clock: false });
    await s.page.getByText(`Pending devices could not be loaded: ${text}`).waitFor(LONG);
    await s.page.getByText(`Trolley devices could not be loaded: ${text}`).waitFor(LONG);
    await s.page.getByPlaceholder('Search by serial number...').fill(ts(51));
    await s.page.getByText(`Search results could not be loaded: ${text}`).waitFor(LONG);
    const shown = await s.text();
    for (const empty of ['No devices pending', 'No devices on trolley', 'No device found'])
      assert.ok(!shown.includes(empty), `"${empty}" during the outage:\n${shown}`);
    assert.equal(await s.page.getByTestId('load-failure').getByRole('button', { name: 'Retry' }).count(), 3);

    // The back-end answers again: the next poll (and the search's next try) shows the lists.
    t.backend.reset();
    seed();
    await s.page.getByTestId('pending-row').filter({ hasText: '1401' }).waitFor(LONG);
    await trolleyRow(s, ts(51)).waitFor(LONG);
    await s.page.locator('.return-card .device-row').filter({ hasText: ts(51) }).waitFor(LONG);
    await s.page.getByTestId('load-failure').first().waitFor({ state: 'detached', ...LONG });

    // The distributions of the authorize dialog, and its retry.
    t.backend.fault({ method: 'GET', path: '/distributions', times: Infinity, ...fault });
    await s.page.getByTestId('pending-row').getByRole('button', { name: 'Approve' }).click();
    const dialog = s.page.getByRole('dialog');
    await dialog.getByText(`Distributions could not be loaded: ${text}`).waitFor(LONG);
    t.backend.reset();
    seed();
    await dialog.getByRole('button', { name: 'Retry' }).click();
    // The list fetched before the outage is shown beside the failure all along:
    // the retry has worked once the failure is gone.
    await dialog.getByTestId('load-failure').waitFor({ state: 'detached', ...LONG });
    await dialog.getByText('maelo-edge').waitFor(LONG);
    assert.deepEqual(s.dialogs, []);
  }, { timeout: 180000 });
