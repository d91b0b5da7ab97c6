// The NVMe page in headless Chromium, signed in, with the stand-in bridge and
// a stand-in of the daemon's NVMe dock worker behind its relay: a scan, Flash
// All with mixed results, a stop mid-run, and the badge of every drive state.
import { assert, pageNow, test, until } from '../../harness/index.mjs';
import { FakeNvmeDaemon, nvmeBay } from '../../support/fakeNvmeDaemon.js';

// The NVMe page with a stand-in dock. The load's scan went out before the
// stand-in was wired in, so it is answered here, as the daemon would.
async function openDock(t, options = {}) {
  const s = await t.station({ path: '/nvme' });
  const daemon = new FakeNvmeDaemon((type, payload) => s.bridge.emitDbusEvent(type, payload), options);
  s.bridge.reply('send_dbus_command', (args) => ({ value: daemon.handle(args.commandType, args.payload) }), {
    match: (args) => String(args.commandType).startsWith('nvme_farm'),
  });
  await s.bridge.waitForCall('send_dbus_command', (a) => a.commandType === 'nvme_farm_scan');
  await s.bridge.emitDbusEvent('nvme_scan_event', daemon.listing());
  return { s, daemon };
}

const badges = (s) =>
  s.page.evaluate(() =>
    Object.fromEntries([...document.querySelectorAll('.nvme-drive')].map((r) => [r.dataset.byPath, r.querySelector('[data-testid=nvme-badge]').innerText])),
  );
const summary = (s) => s.page.evaluate(() => [...document.querySelector('[data-testid=nvme-summary]').children].map((c) => c.innerText));
// Waits until the badges hold these (`exact`: are exactly these; the page may
// still be loading or drawing after a navigation); a time-out reports the
// last badges read.
async function waitBadges(s, expected, { exact = false, timeout = 10000 } = {}) {
  try {
    await s.page.waitForFunction(
      ({ want, exact }) => {
        const got = Object.fromEntries([...document.querySelectorAll('.nvme-drive')].map((r) => [r.dataset.byPath, r.querySelector('[data-testid=nvme-badge]').innerText]));
        const same = (a) => JSON.stringify(Object.entries(a).sort());
        return exact ? same(got) === same(want) : Object.entries(want).every(([k, v]) => got[k] === v);
      },
      { want: expected, exact },
      { timeout },
    );
  } catch {
    const last = await badges(s);
    if (exact) assert.deepEqual(last, expected);
    else assert.deepEqual(Object.fromEntries(Object.keys(expected).map((k) => [k, last[k]])), expected);
  }
}
const expectBadges = (s, expected, timeout) => waitBadges(s, expected, { exact: true, timeout });
const starts = (s) => s.bridge.relayed().filter((r) => r.startsWith('nvme_farm_start '));

const OK = nvmeBay(1, 'ok');
const BAD = nvmeBay(2, 'trace');
const ZERO = nvmeBay(3, 'zero', { ready: false });

test('scan: the load lists no drive; Reconnect cycles the dock and lists it', async (t) => {
  const { s, daemon } = await openDock(t, { bays: [OK, ZERO], cycleMs: Infinity, warnings: ['No drive is ready to flash.'] });
  try {
    await s.page.getByText('No drives listed yet').waitFor();
    assert.equal(await s.page.getByRole('heading', { level: 2, name: /NVMe Drives/ }).innerText(), 'NVMe Drives');
    assert.deepEqual(await summary(s), ['0 drives in dock', '0 will be flashed']);
    await s.page.getByRole('button', { name: 'Reconnect' }).click();
    await s.page.getByText('Reconnecting dock...').waitFor();
    assert.equal(await s.page.getByRole('button', { name: /Reconnecting\.\.\./ }).isDisabled(), true);
    daemon.endCycles();
    await s.page.getByRole('heading', { level: 2, name: 'NVMe Drives (2)' }).waitFor();
    assert.deepEqual(s.bridge.relayed().filter((r) => r.startsWith('nvme_farm')), ['nvme_farm_scan {"refresh":false}', 'nvme_farm_scan {"refresh":true}']);
    await expectBadges(s, { [OK.by_path]: 'Ready', [ZERO.by_path]: 'Skipped' });
    assert.deepEqual(await summary(s), ['2 drives in dock', '1 will be flashed']);
    const rows = await s.page.locator('.nvme-drive').allInnerTexts();
    assert.match(rows[0].replace(/\s+/g, ' '), /^Bay: 1 SN001 Fixture NVMe 1TB · 931\.5 GB Ready$/);
    assert.match(rows[1].replace(/\s+/g, ' '), /^Bay: 3 SN003 Fixture NVMe 1TB · — Skipped namespace reports 0 bytes -- reconnect the dock$/);
    assert.deepEqual(await s.page.locator('.nvme-warning').allInnerTexts(), ['No drive is ready to flash.']);
    assert.deepEqual(starts(s), []);
  } finally {
    daemon.close();
  }
});

test('Flash All with mixed results, and the same badges after leaving the page mid-run', async (t) => {
  const { s, daemon } = await openDock(t, {
    bays: [OK, BAD, ZERO],
    outcomes: {
      [OK.by_path]: { ok: true, secs: 41.7, ms: Infinity },
      [BAD.by_path]: { ok: false, secs: 3.2, ms: Infinity, error: 'RuntimeError: disk write failed' },
    },
  });
  try {
    await s.page.getByRole('button', { name: 'Flash All' }).click();
    await waitBadges(s, { [OK.by_path]: 'Flashing...', [BAD.by_path]: 'Flashing...', [ZERO.by_path]: 'Skipped' });
    assert.deepEqual(starts(s), ['nvme_farm_start {"board":"orinnxr1","encrypted":false,"bays":[]}']);
    assert.equal(await s.page.getByRole('button', { name: 'Stop' }).isVisible(), true);
    daemon.complete(BAD.by_path);
    await waitBadges(s, { [BAD.by_path]: 'Failed' });
    await s.page.getByRole('button', { name: 'Flash', exact: true }).click();
    await s.page.waitForURL('**/flash');
    await s.page.getByRole('button', { name: 'NVMe Duplicator' }).click();
    await s.page.waitForURL('**/nvme');
    await expectBadges(s, { [OK.by_path]: 'Flashing...', [BAD.by_path]: 'Failed', [ZERO.by_path]: 'Skipped' });
    daemon.complete(OK.by_path);
    await s.page.getByText('1 of 2 succeeded').waitFor();
    await expectBadges(s, { [OK.by_path]: 'Flashed · 41.7s', [BAD.by_path]: 'Failed', [ZERO.by_path]: 'Skipped' });
    assert.deepEqual(await summary(s), ['3 drives in dock', '2 will be flashed', '1 of 2 succeeded']);
    assert.equal((await s.text()).includes('RuntimeError'), false);
  } finally {
    daemon.close();
  }
});

test('Stop mid-run: the buttons return, the cancelled drives turn "Failed", the result follows', async (t) => {
  const { s, daemon } = await openDock(t, {
    bays: [OK, BAD],
    outcomes: { [OK.by_path]: { ok: true, secs: 41.7, ms: 50 }, [BAD.by_path]: { ok: true, secs: 1, ms: Infinity } },
  });
  try {
    await s.page.getByRole('button', { name: 'Flash All' }).click();
    await waitBadges(s, { [OK.by_path]: 'Flashed · 41.7s', [BAD.by_path]: 'Flashing...' });
    await s.page.getByRole('button', { name: 'Stop' }).click();
    await waitBadges(s, { [BAD.by_path]: 'Failed' });
    await s.page.getByText('1 of 2 succeeded').waitFor();
    assert.deepEqual(s.bridge.relayed().filter((r) => r.startsWith('nvme_farm_stop')), ['nvme_farm_stop {}']);
    assert.equal(await s.page.getByRole('button', { name: 'Flash All' }).isEnabled(), true);
    assert.equal(await s.page.getByRole('button', { name: 'Stop' }).count(), 0);
  } finally {
    daemon.close();
  }
});

for (const [how, gap] of [['leaves, then is back', true], ['is replaced under its name', false]]) {
  test(`the daemon ${how} mid-format: no row keeps "Flashing...", also once a daemon is back`, async (t) => {
    const { s, daemon } = await openDock(t, {
      bays: [OK, BAD, ZERO],
      outcomes: { [OK.by_path]: { ok: true, secs: 41.7, ms: Infinity }, [BAD.by_path]: { ok: true, secs: 40.2, ms: Infinity } },
    });
    try {
      await s.page.getByRole('button', { name: 'Flash All' }).click();
      await waitBadges(s, { [OK.by_path]: 'Flashing...', [BAD.by_path]: 'Flashing...' });
      daemon.complete(OK.by_path);
      await waitBadges(s, { [OK.by_path]: 'Flashed · 41.7s', [BAD.by_path]: 'Flashing...' });

      // The format ends with the daemon that ran it; the next one runs none.
      const ended = { [OK.by_path]: 'Flashed · 41.7s', [BAD.by_path]: 'Failed', [ZERO.by_path]: 'Skipped' };
      daemon.run = null;
      const from = s.bridge.calls.length;
      if (gap) {
        await s.bridge.daemonGone();
        await expectBadges(s, ended);
        await s.page.getByText('the drives were not written completely').waitFor();
      }
      await s.bridge.daemonBack();
      await s.bridge.waitForCall('send_dbus_command', (a) => a.commandType === 'nvme_farm_scan' && a.payload === '{"refresh":false}', 10000, from);
      const flashAll = s.page.getByRole('button', { name: 'Flash All' });
      await until('Flash All offered again', async () => (await flashAll.count()) === 1 && !(await flashAll.isDisabled()));
      await expectBadges(s, ended);
      await s.page.getByText('the drives were not written completely').waitFor();
      assert.equal(await s.page.getByText('Flashing...').count(), 0);
      assert.equal(await s.page.getByRole('button', { name: 'Stop' }).count(), 0);
    } finally {
      daemon.close();
    }
  });
}

// The tone of a badge from its computed colours, as the operator sees it.
function tones() {
  const tone = (el) => {
    // Read at rest: a pulse lightens the badge towards white, and a frame
    // taken near its middle would read as grey.
    const pulse = el.style.animation;
    el.style.animation = 'none';
    const [r, g, b] = getComputedStyle(el).backgroundColor.match(/\d+/g).map(Number);
    el.style.animation = pulse;
    if (Math.max(r, g, b) - Math.min(r, g, b) < 20) return 'grey';
    if (b >= r && b >= g) return 'blue';
    if (g >= r && g >= b) return 'green';
    return Math.abs(g - b) < 10 ? 'red' : 'yellow';
  };
  return Object.fromEntries(
    [...document.querySelectorAll('.nvme-drive')].map((r) => {
      const el = r.querySelector('[data-testid=nvme-badge]');
      return [r.dataset.byPath, `${el.innerText} ${tone(el)}${getComputedStyle(el).animationName === 'none' ? '' : ' pulsing'}`];
    }),
  );
}

test('the badge of every drive state', async (t) => {
  const drives = ['run', 'ok', 'fail', 'queued', 'ready'].map((w, i) => nvmeBay(i + 1, w)).concat(nvmeBay(6, 'skip', { ready: false }));
  const { s, daemon } = await openDock(t, { bays: drives });
  try {
    await s.page.getByRole('button', { name: 'Reconnect' }).click();
    await s.page.getByRole('heading', { level: 2, name: 'NVMe Drives (6)' }).waitFor();
    const listed = await s.page.evaluate(tones);
    assert.deepEqual(Object.values(listed), ['Ready grey', 'Ready grey', 'Ready grey', 'Ready grey', 'Ready grey', 'Skipped yellow']);
    // A run whose drives report one by one, as the test sends their records.
    daemon.start = () => daemon.emit('nvme_scan_event', daemon.listing());
    await s.page.getByRole('button', { name: 'Flash All' }).click();
    await s.page.getByRole('button', { name: 'Stop' }).waitFor();
    const [run, ok, fail] = drives;
    await s.bridge.emitDbusEvent('nvme_farm_progress', { bay: 1, by_path: run.by_path, status: 'running', message: null });
    await s.bridge.emitDbusEvent('nvme_farm_progress', { bay: 2, by_path: ok.by_path, status: 'ok', message: '41.7s' });
    await s.bridge.emitDbusEvent('nvme_farm_progress', { bay: 3, by_path: fail.by_path, status: 'failed', message: '3.0s' });
    await waitBadges(s, { [fail.by_path]: 'Failed' });
    assert.deepEqual(Object.values(await s.page.evaluate(tones)), [
      'Flashing... blue pulsing',
      'Flashed · 41.7s green',
      'Failed red',
      'Queued blue',
      'Queued blue',
      'Skipped yellow',
    ]);
  } finally {
    daemon.close();
  }
});

test('a dock cycle that never answers ends after 60 s on the page clock; its late answer lists and starts no format', async (t) => {
  const s = await t.station({ path: '/nvme', clock: true });
  await s.bridge.waitForCall('send_dbus_command', (a) => a.commandType === 'nvme_farm_scan');
  const dock = new FakeNvmeDaemon(() => {}, { bays: [OK, BAD] });
  await s.bridge.emitDbusEvent('nvme_scan_event', dock.listing());
  const flashAll = s.page.getByRole('button', { name: 'Flash All' });
  // The page clock runs on with real time until paused: the press is known
  // only to lie between these two readings of it.
  const beforePress = await pageNow(s);
  await flashAll.click();
  await s.page.getByText('Reconnecting dock...').waitFor();
  await s.bridge.waitForCall('send_dbus_command', (a) => a.commandType === 'nvme_farm_scan' && a.payload === '{"refresh":true}');
  const afterPress = await pageNow(s);
  await s.page.clock.pauseAt(beforePress + 59_000);
  assert.equal(await s.page.getByRole('button', { name: 'Reconnect', exact: true }).isDisabled(), true);
  await s.page.clock.pauseAt(afterPress + 60_000);
  await s.page.getByText('The dock did not answer within 60 seconds. Press "Reconnect" to try again.').waitFor();
  assert.equal(await s.page.getByRole('button', { name: 'Reconnect', exact: true }).isEnabled(), true);
  assert.equal(await s.page.locator('#nvme-device-type').isEnabled(), true);
  assert.equal(await flashAll.isEnabled(), true);
  // The answer 92 s after the press: shown as a listing, and no format.
  await s.page.clock.runFor(32_000);
  await s.bridge.emitDbusEvent('nvme_scan_event', dock.listing());
  await s.page.getByRole('heading', { level: 2, name: 'NVMe Drives (2)' }).waitFor();
  assert.deepEqual(await badges(s), { [OK.by_path]: 'Ready', [BAD.by_path]: 'Ready' });
  assert.deepEqual(starts(s), []);
});

// A step of the wall clock while a dock cycle is awaited changes nothing of
// its limit: `setSystemTime` moves only the page's Date, as a late NTP start
// or a manual correction does, while `runFor` moves its timers and monotonic
// clock. In the last row the load's own scan is answered after the step, so
// the limit's timer is armed again then.
for (const [name, stepMs, button, answerLoadAfterStep] of [
  ['back one hour after Flash All', -3_600_000, 'Flash All', false],
  ['forward one hour after Flash All', 3_600_000, 'Flash All', false],
  ['forward one hour after Reconnect, the load\'s scan answered after the step', 3_600_000, 'Reconnect', true],
]) {
  test(`a wall-clock step ${name}: the dock cycle is given up after 60 s, not before`, async (t) => {
    const s = await t.station({ path: '/nvme', clock: true });
    await s.bridge.waitForCall('send_dbus_command', (a) => a.commandType === 'nvme_farm_scan');
    const dock = new FakeNvmeDaemon(() => {}, { bays: [OK, BAD] });
    if (!answerLoadAfterStep) await s.bridge.emitDbusEvent('nvme_scan_event', dock.listing());
    const press = s.page.getByRole('button', { name: button, exact: true });
    await press.waitFor();
    // Paused, so that the press, the step and the limit are exact on the page clock.
    await s.page.clock.pauseAt((await pageNow(s)) + 1000);
    await press.click();
    await s.page.getByText('Reconnecting dock...').waitFor();
    await s.bridge.waitForCall('send_dbus_command', (a) => a.commandType === 'nvme_farm_scan' && a.payload === '{"refresh":true}');
    await s.page.clock.setSystemTime((await pageNow(s)) + stepMs);
    if (answerLoadAfterStep) {
      await s.bridge.emitDbusEvent('nvme_scan_event', dock.listing());
      await s.page.waitForFunction(() => document.querySelector('.nvme-package-ok') !== null);
    }
    const reconnect = s.page.getByRole('button', { name: 'Reconnect', exact: true });
    await s.page.clock.runFor(59_000);
    assert.equal(await s.page.getByText('Reconnecting dock...').isVisible(), true, 'still waiting 59 s after the press');
    assert.equal(await reconnect.isDisabled(), true);
    await s.page.clock.runFor(1_000);
    await s.page.getByText('The dock did not answer within 60 seconds. Press "Reconnect" to try again.').waitFor();
    assert.equal(await reconnect.isEnabled(), true);
    assert.equal(await s.page.getByText('Reconnecting dock...').count(), 0);
  });
}
