// The flash page in headless Chromium with the stand-in bridge: the load's
// order, a flash of several bays, printing, and daemon events that are not
// what they should be.
import { assert, test } from '../harness/index.mjs';

const board = (id, bay, serial = null) => ({ id, name: 'NVIDIA Corp. APX', serial, bay });
const BOARDS = [board('3-4', 0), board('1-1', 1, '1421223004567'), board('1-2', 2, '1421223004568'), board('1-3', 3, '1421223004569')];
const isType = (type) => (a) => a.commandType === type;

const row = (s, bay) => s.page.locator('.fp-device').filter({ has: s.page.locator('.fp-bay-badge', { hasText: new RegExp(`^Bay: ${bay === 0 ? '\\?' : bay}$`) }) });
const rowText = (s, bay) => row(s, bay).innerText();
const printOf = (s, bay) => row(s, bay).getByRole('button', { name: /^(Print|Printing\.\.\.)$/ });
const flashButton = (s) => s.page.getByRole('button', { name: /Flash All|Sending|Flashing/ });
const printAllButton = (s) => s.page.getByRole('button', { name: /Print All|Printing\.\.\.$/ }).last();

// The rows are `content-visibility: auto`: until the page has drawn a frame
// with them, Chromium skips their contents and `innerText` leaves them out.
async function shown(s, n) {
  await s.page.getByRole('heading', { name: `USB Devices (${n})` }).waitFor();
  await s.page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
}

// Lists the boards, as a restarted USB monitor would, once the page's
// listener is in place (the restart goes out after it).
async function listed(s, devices = BOARDS, from = 0) {
  await s.bridge.waitForCall('send_dbus_command', isType('usb_worker_restart'), 10000, from);
  await s.bridge.emitDbusEvent('usb_change', { devices });
  await shown(s, devices.length);
}

test('the monitor report that beats the restart answer is kept, and every load command waits for the listener', async (t) => {
  const s = await t.station({ path: '/flash' });
  await s.bridge.waitForCall('send_dbus_command', isType('usb_worker_restart'));
  // The stand-in daemon reports the boards before the relay answers the restart.
  s.bridge.reply('send_dbus_command', async () => {
    await s.bridge.emitDbusEvent('usb_change', { devices: BOARDS.slice(1, 3) });
    return { value: 'Command forwarded' };
  }, { match: isType('usb_worker_restart') });
  const from = s.bridge.calls.length;
  await s.page.reload();
  await shown(s, 2);
  const calls = s.bridge.calls.slice(from);
  const listen = calls.findIndex((c) => c.cmd === 'plugin:event|listen' && c.args.event === 'dbus-event');
  const config = calls.findIndex((c) => c.cmd === 'send_dbus_command' && c.args.commandType === 'get_config');
  const restart = calls.findIndex((c) => c.cmd === 'send_dbus_command' && c.args.commandType === 'usb_worker_restart');
  assert.ok(listen >= 0 && listen < config && config < restart, JSON.stringify(calls.map((c) => c.args.commandType ?? c.cmd)));
  const flashState = calls.filter((c) => c.cmd === 'send_dbus_command' && c.args.commandType !== 'nvme_farm_scan');
  assert.deepEqual(flashState.map((c) => `${c.args.commandType} ${c.args.payload}`), ['get_config ', 'usb_worker_restart {}']);
  // Boards that show up with a serial count as flashed.
  assert.match(await rowText(s, 1), /Flashed/);
});

test('a flash of several bays with mixed results, its diagnoses, and the same view after visiting Home', async (t) => {
  const s = await t.station({ path: '/flash' });
  await listed(s);
  const held = s.bridge.hold('send_dbus_command', { match: isType('flash_worker_start_flash') });
  await flashButton(s).click();
  const request = await held;
  assert.equal(request.call.args.payload, '{"flash_num":4,"device_type":"orinnxr1","encrypted":false,"nvme_preflashed":false}');
  await s.page.getByRole('button', { name: 'Sending...' }).waitFor();
  assert.equal(await s.page.getByLabel('Device Type').isDisabled(), true);
  assert.equal(await s.page.getByLabel('NVMe', { exact: true }).isDisabled(), true);
  assert.equal(await printAllButton(s).isDisabled(), true);
  // A flashed board's own Print stays usable while the flash is pending.
  assert.equal(await printOf(s, 1).isDisabled(), false);

  // The run's start can arrive before the answer; the answer then changes nothing.
  await s.bridge.emitDbusEvent('start_flash_event', { success: true });
  request.resolve('Command forwarded');
  await s.page.getByRole('button', { name: 'Flashing...' }).waitFor();
  assert.equal(await s.page.locator('.fp-flashing').count(), 4);
  assert.equal(await s.page.locator('.fp-flashed').count(), 0);

  await s.bridge.emitDbusEvent('flash_event', {
    success: true,
    flash_status: { '1-1': true, '1-2': false, '1-3': false, '9-9': true },
    device_errors: {
      '1-2': { title: 'Device enumeration timed out', action: 'Try a powered USB hub or shorter cable. Unplug other USB devices from the host.' },
      '1-3': { title: 'Flash script failed', action: null },
    },
  });
  await s.page.getByRole('button', { name: 'Flash All (4)' }).waitFor();
  const expected = {
    0: ['Failed', 'No flash log produced', 'Device may not have entered recovery mode, or the script crashed before reaching it.'],
    1: ['Flashed'],
    2: ['Failed', 'Device enumeration timed out', 'Try a powered USB hub or shorter cable. Unplug other USB devices from the host.'],
    3: ['Failed', 'Flash script failed'],
  };
  const view = async () => {
    const out = {};
    for (const bay of [0, 1, 2, 3]) {
      const r = row(s, bay);
      out[bay] = [
        ...(await r.locator('.fp-state-badge').allInnerTexts()),
        ...(await r.locator('.flash-error strong, .flash-error-action').allInnerTexts()),
      ];
    }
    return out;
  };
  assert.deepEqual(await view(), expected);
  assert.match(s.consoleText(), /Flash result for devpath "9-9" has no matching device in state — skipping bay update/);
  assert.equal(await printOf(s, 1).isDisabled(), false);
  assert.equal(await printOf(s, 2).isDisabled(), true);

  await s.page.getByRole('button', { name: 'Home' }).click();
  await s.page.getByRole('button', { name: 'Flash', exact: true }).click();
  await shown(s, 4);
  assert.deepEqual(await view(), expected);
});

test('printing: one board, then every board with a serial; any print holds every Print but not Flash All', async (t) => {
  const s = await t.station({ path: '/flash' });
  await s.bridge.waitForCall('send_dbus_command', isType('get_config'));
  await listed(s);
  const sticker = JSON.stringify((await s.bridge.config).sticker);

  await printOf(s, 2).click();
  await row(s, 2).getByRole('button', { name: 'Printing...' }).waitFor();
  for (const bay of [1, 3]) assert.equal(await printOf(s, bay).isDisabled(), true);
  assert.equal(await printAllButton(s).isDisabled(), true);
  assert.equal(await flashButton(s).isDisabled(), false);
  await s.bridge.emitDbusEvent('print_event', { success: true });
  await row(s, 2).getByRole('button', { name: 'Print', exact: true }).waitFor();

  await s.page.getByRole('button', { name: 'Print All (3)' }).click();
  await s.page.getByRole('button', { name: 'Printing...' }).first().waitFor();
  // A failed print reaches the toast and ends the printing state.
  await s.bridge.emitDaemonError('sticker_printer', 'Sticker printing failed', { stderr: 'printer "lp0" not ready' });
  await s.page.getByRole('button', { name: 'Print All (3)' }).waitFor();
  await s.page.getByRole('alert').filter({ hasText: 'Printer' }).waitFor();
  const prints = s.bridge.relayed().filter((r) => r.startsWith('sticker_worker_start_print '));
  assert.deepEqual(prints, [
    `sticker_worker_start_print {"sticker_config":${sticker},"serial_numbers":["1421223004568"]}`,
    `sticker_worker_start_print {"sticker_config":${sticker},"serial_numbers":["1421223004567","1421223004568","1421223004569"]}`,
  ]);
});

test('without a station record nothing prints, but Flash All works', async (t) => {
  const s = await t.station({ path: '/flash' });
  await s.bridge.waitForCall('send_dbus_command', isType('usb_worker_restart'));
  s.bridge.reply('send_dbus_command', { reject: 'state `proxy` is not available yet for command `send_dbus_command`' }, { match: isType('get_config') });
  const from = s.bridge.calls.length;
  await s.page.reload();
  await s.page.getByRole('navigation').waitFor();
  await listed(s, BOARDS, from);
  assert.equal(await printAllButton(s).isDisabled(), true);
  assert.equal(await printOf(s, 1).isDisabled(), true);
  assert.equal(await flashButton(s).isDisabled(), false);
  assert.match(s.consoleText(), /Failed to load config: state `proxy` is not available yet/);
});

test('malformed events change nothing, and a daemon that never answers leaves the page usable', async (t) => {
  const s = await t.station({ path: '/flash' });
  await listed(s, BOARDS.slice(1, 3));
  const before = await s.page.locator('.fp-device-panel').innerText();
  await s.bridge.emit('dbus-event', 'not a daemon event');
  await s.bridge.emit('dbus-event', JSON.stringify({ event_type: 'usb_change', payload: '{"devices": [' }));
  await s.bridge.emitDbusEvent('usb_change', { devices: [{ id: '1-9', serial: '1', bay: 9 }] });
  await s.bridge.emitDbusEvent('usb_change', { devices: [board('1-9', -2, '1')] });
  await s.bridge.emitDbusEvent('flash_event', { success: true, flash_status: { '1-1': 'no' } });
  await s.bridge.emitDbusEvent('start_flash_event', { success: 'yes' });
  await s.bridge.emitDbusEvent('daemon_ready', {});
  // A bay no configured bay names is shown as reported.
  await s.bridge.emitDbusEvent('usb_change', { devices: [board('1-1', 1, '1421223004567'), board('1-2', 2, '1421223004568')] });
  assert.equal(await s.page.locator('.fp-device-panel').innerText(), before);
  assert.equal(s.console.filter((c) => c.text.startsWith('Failed to parse dbus event:')).length, 6);
  assert.equal(s.pageErrors.length, 0);

  // The daemon never answers the flash: the request shows as sent; the rest works.
  const held = s.bridge.hold('send_dbus_command', { match: isType('flash_worker_start_flash') });
  await flashButton(s).click();
  await held;
  await s.page.getByRole('button', { name: 'Sending...' }).waitFor();
  await s.page.getByRole('button', { name: 'Settings' }).click();
  await s.page.getByLabel('Printer Port').waitFor();
  await s.page.getByRole('button', { name: 'Flash', exact: true }).click();
  await s.page.getByRole('button', { name: 'Sending...' }).waitFor();
  assert.equal(await printOf(s, 1).isDisabled(), false);
});

test('a USB monitor that ended with an error is shown until the next listing, not as no boards', async (t) => {
  const s = await t.station({ path: '/flash', clock: true });
  await s.bridge.waitForCall('send_dbus_command', isType('usb_worker_restart'));
  const restarts = () => s.bridge.callsOf('send_dbus_command').filter((c) => isType('usb_worker_restart')(c.args)).length;
  const down = s.page.getByTestId('usb-monitor-down');
  await s.bridge.emitDaemonError('usb_monitor', 'USB monitor failed. Auto Restarting.', { stderr: 'No such file or directory (os error 2)' });
  await down.getByText('The USB monitor is not running: No such file or directory (os error 2)').waitFor();
  // Past the toast, and after the daemon's start-up notice (which restarts the monitor), it is still said.
  await s.page.clock.runFor(10_000);
  const beforeNotice = s.bridge.calls.length;
  await s.bridge.emitDaemonError('usb_monitor', 'USB monitor failed. Auto Restarting.');
  await s.bridge.waitForCall('send_dbus_command', isType('usb_worker_restart'), 10000, beforeNotice);
  assert.equal(restarts(), 2, 'only the start-up notice restarts the monitor');
  assert.equal(await down.innerText(), 'The USB monitor is not running: No such file or directory (os error 2)');
  assert.equal(await s.page.getByText('No USB devices connected').count(), 0);
  await s.bridge.emitDbusEvent('usb_change', { devices: BOARDS.slice(1, 2) });
  await shown(s, 1);
  assert.equal(await down.count(), 0);
  await s.bridge.emitDbusEvent('usb_change', { devices: [] });
  await s.page.getByText('No USB devices connected').waitFor();
});

for (const [name, text] of [
  ['no daemon link', 'state `proxy` is not available yet for command `send_dbus_command`'],
  ['no daemon on the bus', 'org.freedesktop.DBus.Error.ServiceUnknown: The name ai.zorvik.flashworker was not provided by any .service files'],
])
  test(`${name}: the flash and NVMe pages say the daemon cannot be reached`, async (t) => {
    const s = await t.station({ path: '/flash' });
    s.bridge.reply('send_dbus_command', { reject: text });
    await s.page.reload();
    const said = `The daemon (maelo_daemon) cannot be reached. ${text}`;
    await s.page.getByTestId('usb-monitor-down').getByText(`The daemon (maelo_daemon) cannot be reached. No boards can be listed. ${text}`).waitFor();
    assert.equal(await s.page.getByText('No USB devices connected').count(), 0);
    await s.page.getByRole('button', { name: 'NVMe Duplicator' }).click();
    const error = s.page.getByTestId('nvme-error');
    await error.getByText(said).waitFor();
    assert.equal(await s.page.getByTestId('nvme-package').innerText(), 'Package: orinnxr1 unencrypted — not checked yet');
    await s.page.getByRole('button', { name: 'Reconnect', exact: true }).click();
    await s.bridge.waitForCall('send_dbus_command', (a) => a.commandType === 'nvme_farm_scan' && a.payload === '{"refresh":true}');
    await s.page.getByRole('button', { name: 'Reconnect', exact: true }).and(s.page.locator(':enabled')).waitFor();
    assert.equal(await error.innerText(), said);
  });
