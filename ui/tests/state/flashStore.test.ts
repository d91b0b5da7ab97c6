// The flash state's holder against a scripted relay: the commands it sends,
// the order of writes and reads, replies that come late or out of order, and
// malformed events.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { DAEMON_LOST_ERROR } from '../../src/state/flashReducer';
import { FlashStore } from '../../src/state/flashStore';

type Held = { commandType: string; payload: string; resolve(text: string): void; reject(error: string): void };

// A relay whose every answer the test gives by hand.
function relay() {
  const sent: Held[] = [];
  const send = (commandType: string, payload: string) =>
    new Promise<string>((resolve, reject) => sent.push({ commandType, payload, resolve, reject }));
  const log = { error: vi.fn(), warn: vi.fn() };
  const store = new FlashStore({ send, console: log, now: () => new Date(2026, 0, 3) });
  const of = (type: string) => sent.filter((c) => c.commandType === type);
  const lines = () => log.error.mock.calls.map((c) => c.join(' '));
  return { store, sent, of, log, lines };
}
const settle = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};
const record = (hardware_number = 'Q2401/FO', nvme = false, extra: object = {}) =>
  JSON.stringify(
    {
      bays: { bays: [{ bay: 1, usbid: '1-1' }, { bay: 2, usbid: '1-2' }] },
      sticker: {
        hardware_version: '24w01', hardware_number, input_voltage: '48', current_draw: '1.33',
        printer_usb_location: '/dev/usb/lp0', ip: '10.0.0.55', port: '9100', ...extra,
      },
      nvme_preflashed: nvme,
    },
    null,
    2,
  );
const ev = (eventType: string, payload: unknown) => ({ eventType, payload });
const devices = (...d: Array<[string, number, string | null]>) =>
  ev('usb_change', { devices: d.map(([id, bay, serial]) => ({ id, name: 'NVIDIA Corp. APX', serial, bay })) });

async function loaded(text = record()) {
  const r = relay();
  r.store.sendLoadCommands();
  r.of('get_config')[0].resolve(text);
  r.of('usb_worker_restart')[0].resolve('Command forwarded');
  await settle();
  return r;
}

afterEach(() => vi.useRealTimers());

describe('load', () => {
  it('asks for the record, then restarts the USB monitor; the record and its selection are taken', async () => {
    const r = relay();
    r.store.sendLoadCommands();
    expect(r.sent.map((c) => [c.commandType, c.payload])).toEqual([['get_config', ''], ['usb_worker_restart', '{}']]);
    r.sent[0].resolve(record('Q2401/G3', true));
    r.sent[1].reject('org.freedesktop.DBus.Error.ServiceUnknown: no daemon');
    await settle();
    expect(r.store.getState()).toMatchObject({ hardwareNumber: 'Q2401/G3', nvmePreflashed: true });
    expect(r.store.getState().config?.sticker.port).toBe('9100');
    expect(r.lines()).toEqual(['Failed to initialize USB monitor: org.freedesktop.DBus.Error.ServiceUnknown: no daemon']);
  });

  it.each([
    ['a rejection', (h: Held) => h.reject("state `proxy` is not available yet for command `send_dbus_command`"), "Failed to load config: state `proxy` is not available yet for command `send_dbus_command`"],
    ['text that is not JSON', (h: Held) => h.resolve('{"bays": '), 'Failed to load config:'],
    ['a record without sticker', (h: Held) => h.resolve('{"bays":{"bays":[]}}'), 'Failed to load config: the station record has no sticker record'],
    ['a sticker field that is no text', (h: Held) => h.resolve(record().replace('"9100"', '9100')), 'Failed to load config: the sticker record has no port'],
  ])('%s changes nothing', async (_n, answer, line) => {
    const r = relay();
    r.store.refreshConfig();
    answer(r.sent[0]);
    await settle();
    expect(r.store.getState().config).toBeNull();
    expect(r.lines()[0].startsWith(line)).toBe(true);
  });

  it('the newest answered read wins over an older one answered later', async () => {
    const r = relay();
    r.store.refreshConfig();
    r.store.refreshConfig();
    r.sent[1].resolve(record('Q2401/G3'));
    await settle();
    r.sent[0].resolve(record('Q2401/G2 rev1'));
    await settle();
    expect(r.store.getState().hardwareNumber).toBe('Q2401/G3');
  });
});

describe('why no board is listed', () => {
  const MISSING = 'state `proxy` is not available yet for command `send_dbus_command`';
  const UNKNOWN = 'org.freedesktop.DBus.Error.ServiceUnknown: The name ai.zorvik.flashworker was not provided by any .service files';
  const monitorError = (stderr: string | null, message = 'USB monitor failed. Auto Restarting.') =>
    ev('error_event', { worker: 'usb_monitor', message, action: null, stderr });
  it.each([
    ['the monitor ended with its error', [monitorError('No such file or directory (os error 2)')], { kind: 'failed', text: 'No such file or directory (os error 2)' }],
    ['the start-up notice is no failure', [monitorError(null)], null],
    ['another worker\'s error', [ev('error_event', { worker: 'flasher', message: 'x', action: null, stderr: 'y' })], null],
    ['a new listing ends the failure', [monitorError('lsusb: not found'), devices(['1-1', 1, null])], null],
    ['a later failure replaces the text', [monitorError('a'), monitorError('b')], { kind: 'failed', text: 'b' }],
  ] as const)('%s', async (_n, events, down) => {
    const r = await loaded();
    for (const e of events) r.store.handleEvent(e);
    expect(r.store.getState().usbMonitorDown).toEqual(down);
  });

  it.each([
    ['no daemon link', MISSING, { kind: 'unreachable', text: MISSING }],
    ['nobody owns the daemon name', UNKNOWN, { kind: 'unreachable', text: UNKNOWN }],
    ['any other failure', 'org.freedesktop.DBus.Error.AccessDenied: no', null],
  ] as const)('the load commands fail: %s', async (_n, text, down) => {
    const r = relay();
    r.store.sendLoadCommands();
    r.of('get_config')[0].reject(text);
    r.of('usb_worker_restart')[0].reject(text);
    await settle();
    expect(r.store.getState().usbMonitorDown).toEqual(down);
    r.store.handleEvent(devices(['1-1', 1, null]));
    expect(r.store.getState().usbMonitorDown).toBeNull();
  });
});

describe('events', () => {
  it.each([
    ['usb_change without list', ev('usb_change', { devices: 'none' })],
    ['usb_change with a device without id', ev('usb_change', { devices: [{ name: 'x', serial: null, bay: 1 }, { id: '1-1', name: 'x', serial: null, bay: 1 }] })],
    ['usb_change with a negative bay', ev('usb_change', { devices: [{ id: '1-1', name: 'x', serial: null, bay: -1 }] })],
    ['usb_change with a fractional bay', ev('usb_change', { devices: [{ id: '1-1', name: 'x', serial: null, bay: 1.5 }] })],
    ['usb_change with a numeric serial', ev('usb_change', { devices: [{ id: '1-1', name: 'x', serial: 11, bay: 1 }] })],
    ['start_flash_event without success', ev('start_flash_event', {})],
    ['flash_event with a status that is no flag', ev('flash_event', { success: true, flash_status: { '1-1': 'yes' }, device_errors: null })],
    ['flash_event with an error without title', ev('flash_event', { success: true, flash_status: { '1-1': false }, device_errors: { '1-1': { action: null } } })],
    ['flash_event that is a list', ev('flash_event', [])],
    ['print_event that is null', ev('print_event', null)],
    ['error_event without worker', ev('error_event', { message: 'x' })],
  ])('a malformed %s is dropped with no change', async (_n, event) => {
    const r = await loaded();
    r.store.handleEvent(devices(['1-1', 1, '11'], ['1-2', 2, null]));
    r.store.flashAll('Q2401/F0 rev1');
    r.store.handleEvent(ev('start_flash_event', { success: true }));
    const before = r.store.getState();
    r.store.handleEvent(event);
    expect(r.store.getState()).toBe(before);
    expect(r.lines().at(-1)).toMatch(/^Failed to parse dbus event: /);
  });

  it('a text that did not parse is logged; "daemon_ready" and unknown events change nothing', async () => {
    const r = await loaded();
    const before = r.store.getState();
    r.store.handleInvalidEvent(new SyntaxError('Unexpected token'));
    r.store.handleEvent(ev('daemon_ready', {}));
    r.store.handleEvent(ev('update_event', { success: true }));
    expect(r.store.getState()).toBe(before);
    expect(r.lines()).toEqual(['Failed to parse dbus event: Unexpected token']);
    expect(r.sent).toHaveLength(2);
  });

  it.each([
    ['usb_monitor_watch', 'Watch failed', null, true],
    // The start-up notice restarts it as one of the signals of a daemon's
    // start, through the presence state (see the daemon's presence below).
    ['usb_monitor', 'USB monitor failed. Auto Restarting.', null, false],
    ['usb_monitor', 'USB monitor failed. Auto Restarting.', 'No such file or directory (os error 2)', false],
    ['flasher', 'x', null, false],
  ])('an error from %s "%s" (stderr %s) restarts the monitor: %s', async (worker, message, stderr, restarts) => {
    const r = await loaded();
    r.store.handleEvent(ev('error_event', { worker, message, action: null, stderr }));
    expect(r.of('usb_worker_restart').length).toBe(restarts ? 2 : 1);
    if (restarts) r.of('usb_worker_restart')[1].reject('gone');
    await settle();
    expect(r.store.getState().log.errorLog[0]).toMatchObject({ worker, message });
    expect(r.lines()).toEqual(restarts ? ['Failed to restart the USB monitor: gone'] : []);
  });

  it('the toast hides 5 s after the newest error, and not while the owner is away', async () => {
    vi.useFakeTimers();
    const r = await loaded();
    const error = (message: string) => r.store.handleEvent(ev('error_event', { worker: 'flasher', message, action: null, stderr: null }));
    error('first');
    vi.advanceTimersByTime(3000);
    error('second');
    vi.advanceTimersByTime(4999);
    expect(r.store.getState().log.activeToast?.message).toBe('second');
    vi.advanceTimersByTime(1);
    expect(r.store.getState().log.activeToast).toBeNull();
    r.store.deactivate();
    error('after');
    expect(r.store.getState().log.errorLog).toHaveLength(2);
  });
});

describe('flash and print commands', () => {
  it('flash all sends one request for every listed board, in the record key order', async () => {
    const r = await loaded(record('Q2401/G3', true));
    r.store.flashAll('Q2501/A0 (v2)');
    expect(r.of('flash_worker_start_flash')).toHaveLength(0);
    r.store.handleEvent(devices(['2-1', 0, null], ['1-1', 1, '11'], ['1-2', 2, '22']));
    r.store.flashAll('Q2501/A0 (v2)');
    expect(r.of('flash_worker_start_flash').map((c) => c.payload)).toEqual([
      '{"flash_num":3,"device_type":"orin-nano-rcmptr-mini","encrypted":true,"nvme_preflashed":true}',
    ]);
  });

  it('the run starting before the reply is kept; the reply changes nothing', async () => {
    const r = await loaded();
    r.store.handleEvent(devices(['1-1', 1, '11']));
    r.store.flashAll('Q2401/F0 rev1');
    r.store.handleEvent(ev('start_flash_event', { success: true }));
    r.of('flash_worker_start_flash')[0].resolve('Command forwarded');
    await settle();
    expect(r.store.getState()).toMatchObject({ flashAllPending: false });
    expect([...r.store.getState().flashingDevices]).toEqual(['1-1']);
  });

  it.each([
    ['before the run started, the request is undone', false, false],
    ['after the run started, the run is kept', true, true],
  ])('a failed flash send %s', async (_n, started, flashing) => {
    const r = await loaded();
    r.store.handleEvent(devices(['1-1', 1, '11']));
    r.store.flashAll('Q2401/F0 rev1');
    if (started) r.store.handleEvent(ev('start_flash_event', { success: true }));
    r.of('flash_worker_start_flash')[0].reject('org.freedesktop.DBus.Error.NoReply: gone');
    await settle();
    expect(r.store.getState().flashAllPending).toBe(false);
    expect(r.store.getState().flashingDevices.size > 0).toBe(flashing);
    expect(r.store.getState().flashSessionDevices.size > 0).toBe(flashing);
    expect(r.lines()).toEqual(['Failed to send flash command: org.freedesktop.DBus.Error.NoReply: gone']);
  });

  it('prints carry the record as loaded and one serial per board with a serial, in list order', async () => {
    const r = await loaded(record('Q2401/FO', false, { extra: 'kept' }));
    r.store.handleEvent(devices(['1-3', 3, '33'], ['1-2', 2, null], ['1-1', 1, '11']));
    const [first, , third] = r.store.getState().devices;
    r.store.printDevice(r.store.getState().devices[1]);
    expect(r.of('sticker_worker_start_print')).toHaveLength(0);
    r.store.printDevice(first);
    r.store.printAll();
    const sticker = '{"hardware_version":"24w01","hardware_number":"Q2401/FO","input_voltage":"48","current_draw":"1.33",'
      + '"printer_usb_location":"/dev/usb/lp0","ip":"10.0.0.55","port":"9100","extra":"kept"}';
    expect(r.of('sticker_worker_start_print').map((c) => c.payload)).toEqual([
      `{"sticker_config":${sticker},"serial_numbers":["11"]}`,
      `{"sticker_config":${sticker},"serial_numbers":["11","33"]}`,
    ]);
    expect(r.store.getState()).toMatchObject({ printAllPending: true });
    expect([...r.store.getState().printingDevices]).toEqual([first.id, third.id]);
    r.of('sticker_worker_start_print')[1].reject('x');
    await settle();
    expect(r.store.getState()).toMatchObject({ printAllPending: false });
    expect(r.store.getState().printingDevices.size).toBe(0);
    expect(r.lines()).toEqual(['Failed to send print all command: x']);
  });

  it('nothing is printed without a loaded record', async () => {
    const r = relay();
    r.store.handleEvent(devices(['1-1', 1, '11']));
    r.store.printDevice(r.store.getState().devices[0]);
    r.store.printAll();
    expect(r.sent).toEqual([]);
    expect(r.store.getState().printingDevices.size).toBe(0);
  });
});

describe('writes of the station record', () => {
  const sentRecord = (h: Held) => JSON.parse(h.payload);

  it('a selection writes the loaded record with the new value, in the stored key order', async () => {
    const r = await loaded(record('Q2401/FO', false));
    r.store.setHardwareNumber('Q2401/G3');
    expect(r.store.getState().hardwareNumber).toBe('Q2401/G3');
    expect(r.of('update_config').map((c) => c.payload)).toEqual([
      '{"sticker":{"hardware_version":"24w01","hardware_number":"Q2401/G3","input_voltage":"48","current_draw":"1.33",'
        + '"printer_usb_location":"/dev/usb/lp0","ip":"10.0.0.55","port":"9100"},'
        + '"bays":{"bays":[{"bay":1,"usbid":"1-1"},{"bay":2,"usbid":"1-2"}]},"nvme_preflashed":false}',
    ]);
    r.of('update_config')[0].resolve('');
    await settle();
    expect(r.store.getState().config?.sticker.hardware_number).toBe('Q2401/G3');
  });

  it('without a loaded record a selection stays in the UI and nothing is written', async () => {
    const r = relay();
    r.store.setNvmePreflashed(true);
    await settle();
    expect(r.store.getState().nvmePreflashed).toBe(true);
    expect(r.of('update_config')).toEqual([]);
  });

  it('a hardware number chosen while a save is in flight is written after it, on top of the saved values', async () => {
    const r = await loaded(record('Q2401/G2 rev1'));
    const saved = r.store.persistConfig({
      sticker: { ...JSON.parse(record()).sticker, hardware_version: '25w10', ip: '10.0.0.77' },
      bays: [{ bay: 4, usbid: '3-1' }],
    });
    r.store.setHardwareNumber('Q2401/G3');
    await settle();
    // The second write waits for the first answer.
    expect(r.of('update_config')).toHaveLength(1);
    expect(sentRecord(r.of('update_config')[0]).sticker).toMatchObject({ hardware_version: '25w10', hardware_number: 'Q2401/G2 rev1' });
    r.of('update_config')[0].resolve('');
    await expect(saved).resolves.toBe(true);
    await settle();
    expect(r.of('update_config')).toHaveLength(2);
    expect(sentRecord(r.of('update_config')[1])).toEqual({
      sticker: { ...JSON.parse(record()).sticker, hardware_version: '25w10', ip: '10.0.0.77', hardware_number: 'Q2401/G3' },
      bays: { bays: [{ bay: 4, usbid: '3-1' }] },
      nvme_preflashed: false,
    });
  });

  it('a save asked for while a selection is being written carries the newest selection', async () => {
    const r = await loaded(record('Q2401/G2 rev1'));
    r.store.setHardwareNumber('Q2401/G3');
    r.store.setNvmePreflashed(true);
    const saved = r.store.persistConfig({ sticker: { ...JSON.parse(record()).sticker, port: '9101' }, bays: [] });
    for (let i = 0; i < 3; i++) {
      await settle();
      r.of('update_config')[i].resolve('');
    }
    await saved;
    expect(r.of('update_config').map((c) => [sentRecord(c).sticker.hardware_number, sentRecord(c).nvme_preflashed, sentRecord(c).sticker.port]))
      .toEqual([['Q2401/G3', false, '9100'], ['Q2401/G3', true, '9100'], ['Q2401/G3', true, '9101']]);
  });

  it('a refused write is reported to its caller and the next one builds on the last stored record', async () => {
    const r = await loaded(record('Q2401/G2 rev1'));
    const bad = r.store.persistConfig({ sticker: JSON.parse(record()).sticker, bays: [{ bay: -1, usbid: '1-1' }] });
    r.store.setNvmePreflashed(true);
    r.of('update_config')[0].reject('invalid value: integer `-1`, expected u32 at line 1 column 190');
    await expect(bad).rejects.toBe('invalid value: integer `-1`, expected u32 at line 1 column 190');
    await settle();
    expect(sentRecord(r.of('update_config')[1]).bays).toEqual({ bays: [{ bay: 1, usbid: '1-1' }, { bay: 2, usbid: '1-2' }] });
  });

  it('a read answered after a newer selection was made does not take that selection back', async () => {
    const r = await loaded(record('Q2401/G2 rev1'));
    r.store.refreshConfig();
    r.store.setHardwareNumber('Q2401/G3');
    r.of('get_config')[1].resolve(record('Q2401/G2 rev1', true, { port: '1' }));
    await settle();
    expect(r.store.getState()).toMatchObject({ hardwareNumber: 'Q2401/G3', nvmePreflashed: false });
    expect(r.store.getState().config?.sticker.port).toBe('9100');
    r.of('update_config')[0].resolve('');
    await settle();
    // Once nothing is being written, a read is taken again.
    r.store.refreshConfig();
    r.of('get_config')[2].resolve(record('Q2501/A0 (v2)'));
    await settle();
    expect(r.store.getState().hardwareNumber).toBe('Q2501/A0 (v2)');
  });

  it('a selection made before the first record arrived is kept, and the record is still taken', async () => {
    const r = relay();
    r.store.sendLoadCommands();
    r.store.setHardwareNumber('Q2401/G3');
    r.of('get_config')[0].resolve(record('Q2401/G2 rev1'));
    await settle();
    expect(r.store.getState().hardwareNumber).toBe('Q2401/G3');
    expect(r.store.getState().config?.sticker.hardware_number).toBe('Q2401/G2 rev1');
  });
});

// A presence state whose loss and starts the test calls.
function presence() {
  const lost = new Set<() => void>();
  const started = new Set<() => void>();
  let users = 0;
  return {
    retain: () => (users++, () => void users--),
    onLost: (fn: () => void) => (lost.add(fn), () => void lost.delete(fn)),
    onStart: (fn: () => void) => (started.add(fn), () => void started.delete(fn)),
    lose: () => [...lost].forEach((f) => f()),
    start: () => [...started].forEach((f) => f()),
    users: () => users,
    handlers: () => lost.size + started.size,
  };
}

describe("the daemon's presence", () => {
  function rig() {
    const p = presence();
    const sent: Held[] = [];
    const send = (commandType: string, payload: string) =>
      new Promise<string>((resolve, reject) => sent.push({ commandType, payload, resolve, reject }));
    const store = new FlashStore({ send, console: { error: vi.fn(), warn: vi.fn() }, now: () => new Date(2026, 0, 3, 10, 5), presence: p });
    store.activate();
    const of = (type: string) => sent.filter((c) => c.commandType === type);
    return { p, store, sent, of };
  }

  it('a daemon that goes leaves the boards as last seen; a flash it ran counts as failed, a print as ended', async () => {
    const r = rig();
    r.store.handleEvent(devices(['1-1', 1, '11'], ['1-2', 2, '12'], ['1-3', 3, null]));
    r.store.flashAll('Q2401/FO');
    r.store.handleEvent(ev('start_flash_event', { success: true }));
    r.store.printDevice(r.store.getState().devices[0]);
    r.p.lose();
    const s = r.store.getState();
    expect(s.staleSince).toEqual(new Date(2026, 0, 3, 10, 5));
    expect(s.devices).toHaveLength(3);
    expect([...s.failedBays]).toEqual([[1, '11'], [2, '12'], [3, '1-3']]);
    expect(s.bayErrors.get(2)).toBe(DAEMON_LOST_ERROR);
    expect(s.flashedBays.size).toBe(0);
    expect(s.flashingDevices.size + s.printingDevices.size).toBe(0);
    expect(s.flashAllPending || s.printAllPending).toBe(false);
  });

  it('a daemon that starts is asked for the record and the monitor once per start; its listing ends the stale view', async () => {
    const r = rig();
    r.store.handleEvent(devices(['1-1', 1, '11']));
    r.p.lose();
    r.sent.length = 0;
    r.p.start();
    expect(r.sent.map((c) => `${c.commandType} ${c.payload}`)).toEqual(['get_config ', 'usb_worker_restart {}']);
    expect(r.store.getState().staleSince).not.toBeNull();
    r.store.handleEvent(devices(['1-2', 2, '12']));
    expect(r.store.getState()).toMatchObject({ staleSince: null, devices: [{ id: '1-2' }] });
  });

  it('a start clears "cannot be reached" at once; a monitor failure stays until a listing', async () => {
    const r = rig();
    const failing = r.store.sendLoadCommands();
    r.sent[1].reject('org.freedesktop.DBus.Error.ServiceUnknown: The name ai.zorvik.flashworker was not provided by any .service files');
    r.sent[0].reject('org.freedesktop.DBus.Error.ServiceUnknown: gone');
    await failing;
    await settle();
    expect(r.store.getState().usbMonitorDown?.kind).toBe('unreachable');
    r.p.start();
    expect(r.store.getState().usbMonitorDown).toBeNull();
    r.store.handleEvent(ev('error_event', { worker: 'usb_monitor', message: 'USB monitor failed. Auto Restarting.', action: null, stderr: 'boom' }));
    r.p.start();
    expect(r.store.getState().usbMonitorDown).toMatchObject({ kind: 'failed', text: 'boom' });
  });

  it('holds the presence while active only', () => {
    const r = rig();
    expect(r.p.users()).toBe(1);
    r.store.activate();
    expect(r.p.users()).toBe(1);
    r.store.deactivate();
    expect(r.p.users()).toBe(0);
    expect(r.p.handlers()).toBe(0);
    r.p.start();
    expect(r.sent).toHaveLength(0);
  });
});
