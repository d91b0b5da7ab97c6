// The settings page in headless Chromium with the stand-in bridge, whose
// relay stores the record as the core does.
import { assert, DEFAULT_CONFIG, test } from '../harness/index.mjs';

const isType = (type) => (a) => a.commandType === type;
const saveButton = (s) => s.page.getByRole('button', { name: /^(Save|Saving\.\.\.)$/ });

async function opened(t, options = {}) {
  const s = await t.station({ path: '/settings', ...options });
  await s.page.getByLabel('Printer IP').waitFor();
  return s;
}

test('a hardware number chosen while a save is in flight never takes the save back', async (t) => {
  const s = await opened(t);
  await s.page.getByLabel('Printer IP').fill('10.0.0.77');
  await s.page.getByLabel('Hardware Version').fill('25w10');
  const held = s.bridge.hold('send_dbus_command', { match: isType('update_config') });
  await saveButton(s).click();
  const save = await held;
  await s.page.getByRole('button', { name: 'Saving...' }).waitFor();
  await s.page.getByLabel('Hardware Number').selectOption('Q2401/G3');

  // The chosen number waits for the save's answer; then the relay stores the save.
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(s.bridge.callsOf('send_dbus_command').filter((c) => c.args.commandType === 'update_config').length, 1);
  const answer = s.bridge.relay(save.call.args);
  save.resolve(JSON.parse(answer.ok));
  await s.page.getByText('Saved', { exact: true }).waitFor();
  await s.bridge.waitForCall('send_dbus_command', isType('update_config'), 10000, s.bridge.calls.indexOf(save.call) + 1);

  assert.deepEqual(s.bridge.config, {
    bays: DEFAULT_CONFIG.bays,
    sticker: { ...DEFAULT_CONFIG.sticker, hardware_version: '25w10', ip: '10.0.0.77', hardware_number: 'Q2401/G3' },
    nvme_preflashed: false,
  });
  assert.equal(await s.page.getByText('Saved', { exact: true }).count(), 1);
  assert.equal(await s.page.getByLabel('Hardware Number').inputValue(), 'Q2401/G3');
});

test('a bay the core refuses shows its text and stores nothing; the edit stays for another try', async (t) => {
  const s = await opened(t);
  const before = structuredClone(s.bridge.config);
  await s.page.getByLabel('Bay', { exact: true }).first().fill('-1');
  await saveButton(s).click();
  const error = s.page.getByRole('alert').filter({ hasText: 'Failed to save configuration' });
  await error.waitFor();
  assert.match(await error.innerText(), /^Failed to save configuration\ninvalid value: integer `-1`, expected u32 at line 1 column \d+$/);
  assert.deepEqual(s.bridge.config, before);
  assert.equal(await s.page.getByLabel('Bay', { exact: true }).first().inputValue(), '-1');
  assert.match(s.consoleText(), /Failed to save config: invalid value: integer `-1`, expected u32/);

  // Fixed, the save goes through and the error goes.
  await s.page.getByLabel('Bay', { exact: true }).first().fill('7');
  await saveButton(s).click();
  await s.page.getByText('Saved', { exact: true }).waitFor();
  assert.equal(await error.count(), 0);
  assert.deepEqual(s.bridge.config.bays.bays.map((b) => b.bay), [7, 2, 3]);
});

test('a failed load offers Retry; the page reads the record anew each time it opens', async (t) => {
  const s = await t.station({ path: '/flash' });
  // The flash page reads the record too: the refusal is armed once that read
  // has reached the bridge (and taken its answer), so the settings page's meets it.
  await s.bridge.waitForCall('send_dbus_command', isType('get_config'));
  s.bridge.reply('send_dbus_command', { reject: 'org.freedesktop.DBus.Error.NoReply: gone' }, { match: isType('get_config'), times: 1 });
  await s.page.getByRole('button', { name: 'Settings' }).click();
  await s.page.getByText('Failed to load configuration').waitFor();
  await s.page.getByRole('button', { name: 'Retry' }).click();
  await s.page.getByLabel('Printer IP').waitFor();

  // An unsaved edit is gone after leaving; a change stored meanwhile shows.
  await s.page.getByLabel('Printer IP').fill('1.2.3.4');
  await s.page.getByRole('button', { name: 'Flash', exact: true }).click();
  s.bridge.config.sticker.port = '9200';
  await s.page.getByRole('button', { name: 'Settings' }).click();
  await s.page.getByLabel('Printer IP').waitFor();
  assert.equal(await s.page.getByLabel('Printer IP').inputValue(), '10.0.0.55');
  assert.equal(await s.page.getByLabel('Printer Port').inputValue(), '9200');
});

test('the NVMe choice made on the flash page is written with a save; bays added, emptied and removed', async (t) => {
  const s = await t.station({ path: '/flash' });
  await s.page.getByLabel('NVMe', { exact: true }).selectOption('preflashed');
  await s.page.getByRole('button', { name: 'Settings' }).click();
  await s.page.getByRole('button', { name: 'Add Bay' }).click();
  assert.deepEqual(await s.page.getByLabel('USB ID').evaluateAll((els) => els.map((e) => e.value)), ['1-1', '1-2', '1-3', '1-4']);
  await s.page.getByLabel('Bay', { exact: true }).nth(1).fill('');
  await s.page.getByRole('button', { name: 'Remove bay' }).first().click();
  await saveButton(s).click();
  await s.page.getByText('Saved', { exact: true }).waitFor();
  assert.deepEqual(s.bridge.config.bays.bays, [{ bay: 0, usbid: '1-2' }, { bay: 3, usbid: '1-3' }, { bay: 4, usbid: '1-4' }]);
  assert.equal(s.bridge.config.nvme_preflashed, true);
  // The record stays the stored one, read-only values written back unchanged.
  assert.equal(await s.page.getByLabel('Input Voltage').getAttribute('readonly'), '');
  assert.deepEqual(s.bridge.config.sticker, { ...DEFAULT_CONFIG.sticker, hardware_number: 'Q2401/F0 rev1' });
  assert.equal(s.bridge.relayed().filter((r) => r.startsWith('usb_worker_restart')).length, 1);
});

test('duplicate bay numbers are saved as they are, and each duplicated row says the bay is used twice', async (t) => {
  const s = await opened(t);
  const bays = s.page.getByLabel('Bay', { exact: true });
  const notes = () => s.page.locator('.st-bay-row').evaluateAll((rows) => rows.map((r) => r.querySelector('.st-duplicate')?.textContent ?? ''));
  assert.deepEqual(await notes(), ['', '', '']);
  await bays.nth(2).fill('1');
  await s.page.getByText('Bay 1 is used twice').first().waitFor();
  assert.deepEqual(await notes(), ['Bay 1 is used twice', '', 'Bay 1 is used twice']);
  assert.equal(await bays.nth(0).getAttribute('aria-describedby'), await s.page.locator('.st-duplicate').first().getAttribute('id'));
  await s.page.getByRole('button', { name: 'Add Bay' }).click();
  await bays.nth(3).fill('1');
  await s.page.getByText('Bay 1 is used 3 times').first().waitFor();

  await saveButton(s).click();
  await s.page.getByText('Saved', { exact: true }).waitFor();
  assert.deepEqual(s.bridge.config.bays.bays.map((b) => b.bay), [1, 2, 1, 1]);

  await s.page.getByRole('button', { name: 'Remove bay' }).nth(3).click();
  await bays.nth(2).fill('3');
  await s.page.locator('.st-duplicate').waitFor({ state: 'detached' });
  assert.deepEqual(await notes(), ['', '', '']);
});
