// The session log page against error events from the stand-in bridge.
import { assert, test } from '../harness/index.mjs';

const cards = (s) => s.page.locator('.log-card');
const dot = (s) => s.page.getByTestId('logs-dot');

test('an empty log, then one entry, then the newest 100 of 150, newest first', async (t) => {
  const s = await t.station({ path: '/logs', clock: { time: new Date('2026-03-04T14:05:09Z') } });
  await s.page.getByRole('heading', { name: 'Session Logs' }).waitFor();
  assert.equal(await s.page.getByText('0 events this session').count(), 1);
  assert.equal(await s.page.getByText('No errors this session').count(), 1);
  assert.equal(await s.page.getByRole('button', { name: 'Clear' }).count(), 0);

  await s.bridge.emitDaemonError('flasher', 'Device not found in recovery mode', { action: 'Put the board in recovery mode and retry.', stderr: 'line one\n  line two\n' + 'x'.repeat(400) });
  await s.page.getByText('1 event this session').waitFor();
  const first = cards(s).first();
  assert.equal(await first.locator('.worker-pill').innerText(), 'Flasher');
  assert.match(await first.locator('time').innerText(), /^14:05:\d\d$/);
  assert.equal(await first.locator('.log-action').innerText(), 'Put the board in recovery mode and retry.');
  assert.equal(await first.locator('pre').evaluate((e) => e.textContent), 'line one\n  line two\n' + 'x'.repeat(400));
  const pre = await first.locator('pre').evaluate((e) => ({ scroll: e.scrollWidth > e.clientWidth, style: getComputedStyle(e).whiteSpace }));
  assert.deepEqual(pre, { scroll: true, style: 'pre-wrap' });
  // Arriving by path leaves the navigation bar's badge alone.
  assert.equal(await dot(s).count(), 1);

  await s.bridge.emitDaemonError('updater', '<b>not markup</b>');
  await s.page.getByText('2 events this session').waitFor();
  const plain = cards(s).first();
  assert.equal(await plain.locator('.worker-pill').innerText(), 'updater');
  assert.match(await plain.locator('.worker-pill').getAttribute('class'), /pill-grey/);
  assert.equal(await plain.locator('.log-message').innerText(), '<b>not markup</b>');
  assert.equal(await plain.locator('.log-action, pre').count(), 0);

  await s.page.evaluate(() => {
    for (let i = 1; i <= 148; i++)
      window.__maeloIpc.emit('dbus-event', JSON.stringify(JSON.stringify({
        event_type: 'error_event', payload: JSON.stringify({ worker: 'sticker_printer', message: `burst ${i}`, action: null, stderr: null }),
      })));
  });
  await s.page.getByText('100 events this session').waitFor();
  assert.equal(await cards(s).count(), 100);
  assert.equal(await cards(s).first().locator('.log-message').innerText(), 'burst 148');
  assert.equal(await cards(s).last().locator('.log-message').innerText(), 'burst 49');
  assert.equal(await cards(s).first().locator('.worker-pill').innerText(), 'Printer');
  const ids = await cards(s).evaluateAll((els) => els.map((e) => Number(e.dataset.entryId)));
  assert.deepEqual(ids, Array.from({ length: 100 }, (_, i) => 150 - i));
});

test('Clear empties the log, puts out the badge and hides the toast; new entries count on', async (t) => {
  const s = await t.station({ path: '/' });
  await s.bridge.emitDaemonError('usb_monitor', 'Failed to get USB devices', { action: 'Unplug and replug the device.', stderr: 'No such file or directory (os error 2)' });
  await s.page.getByRole('alert').waitFor();
  await dot(s).waitFor();
  await s.page.getByRole('button', { name: 'Logs' }).click();
  assert.equal(await dot(s).count(), 0, 'the Logs button clears the badge');
  await s.bridge.emitDaemonError('dbus', 'lost');
  await dot(s).waitFor();
  assert.equal(await cards(s).first().locator('.worker-pill').innerText(), 'DBus');
  assert.match(await cards(s).nth(1).locator('.worker-pill').getAttribute('class'), /pill-yellow/);
  await s.page.getByRole('button', { name: 'Clear' }).click();
  await s.page.getByText('No errors this session').waitFor();
  assert.equal(await s.page.getByRole('button', { name: 'Clear' }).count(), 0);
  assert.equal(await dot(s).count(), 0);
  assert.equal(await s.page.getByRole('alert').count(), 0);
  await s.bridge.emitDaemonError('nvme_farm', 'No drive is ready to flash.');
  await s.page.getByText('1 event this session').waitFor();
  assert.equal(await cards(s).first().getAttribute('data-entry-id'), '3');
});
