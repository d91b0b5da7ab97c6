// Every step of the flash state, from the daemon's events and the actions.
import { describe, expect, it } from 'vitest';
import type { Device, FlashResponse } from '../../src/state/flashRecords';
import { flashReducer, initialFlashData, type FlashAction, type FlashData } from '../../src/state/flashReducer';

const dev = (id: string, bay: number, serial: string | null = null, name = 'APX'): Device => ({ id, name, serial, bay });
const at = new Date(2026, 0, 2);

function run(actions: FlashAction[], from: FlashData = initialFlashData) {
  const warnings: string[] = [];
  const state = actions.reduce((s, a) => flashReducer(s, a, (w) => warnings.push(w)), from);
  return { state, warnings };
}
const usb = (...devices: Device[]): FlashAction => ({ type: 'usbChange', devices });
const result = (status: Record<string, boolean> | null, errors: Record<string, { title: string; action: string | null }> = {}): FlashAction => ({
  type: 'flashResult',
  response: { flashStatus: Object.entries(status ?? {}), deviceErrors: new Map(Object.entries(errors)) } satisfies FlashResponse,
});
const flasherError: FlashAction = { type: 'error', error: { worker: 'flasher', message: 'Flash script failed to start' }, at };
const bays = (m: ReadonlyMap<number, unknown>) => Object.fromEntries(m);

describe('usb_change', () => {
  it('sorts by bay and keeps the daemon order inside a bay (bay 0 first)', () => {
    const { state } = run([usb(dev('1-3', 3, '3'), dev('2-9', 0, '9'), dev('1-1', 1), dev('2-8', 0, '8'))]);
    expect(state.devices.map((d) => d.id)).toEqual(['2-9', '2-8', '1-1', '1-3']);
  });

  it.each([
    ['a board with a serial in a bay without record is recorded flashed', [], [dev('1-1', 1, '11')], { 1: '11' }, {}],
    ['the same serial keeps its records', [[1, '11', 'f']], [dev('1-1', 1, '11')], {}, { 1: '11' }],
    ['another serial drops both records of the bay and takes the bay', [[1, 'old', 'f'], [1, 'old', 'x']], [dev('1-1', 1, '22')], { 1: '22' }, {}],
    // two boards in unnamed ports share bay 0; the last with a serial takes it
    ['bay 0 goes to the last listed board with a serial', [], [dev('2-1', 0, 'A'), dev('2-2', 0, 'B'), dev('2-3', 0)], { 0: 'B' }, {}],
    ['a board without serial changes no record', [[1, 'old', 'f']], [dev('1-1', 1)], {}, { 1: 'old' }],
  ] as const)('idle: %s', (_name, records, devices, flashed, failed) => {
    let s = initialFlashData;
    const f = new Map<number, string>(), x = new Map<number, string>(), e = new Map();
    for (const [bay, value, kind] of records) {
      if (kind === 'f') {
        x.set(bay, value);
        e.set(bay, { title: 'Flash script failed', action: null });
      } else f.set(bay, value);
    }
    s = { ...s, flashedBays: f, failedBays: x, bayErrors: e };
    const { state } = run([usb(...devices)], s);
    expect(bays(state.flashedBays)).toEqual(flashed);
    expect(bays(state.failedBays)).toEqual(failed);
    expect([...state.bayErrors.keys()]).toEqual(Object.keys(failed).map(Number));
  });

  it.each([
    ['pending', { flashAllPending: true }],
    ['running', { flashingDevices: new Set(['1-1', '1-2']) }],
  ])('while a flash is %s, serials leave the records alone and serial-less boards leave the flashing set', (_n, busy) => {
    const s: FlashData = { ...initialFlashData, ...busy, flashedBays: new Map([[1, 'old']]) };
    const { state } = run([usb(dev('1-1', 1, 'new'), dev('1-2', 2))], s);
    expect(bays(state.flashedBays)).toEqual({ 1: 'old' });
    expect([...state.flashingDevices]).toEqual('flashingDevices' in busy ? ['1-1'] : []);
  });
});

describe('a flash run', () => {
  const listed = usb(dev('2-1', 0), dev('1-1', 1, '11'), dev('1-2', 2, '22'), dev('1-3', 3, '33'));

  it('request, start, mixed results; every bay outcome and no board left flashing', () => {
    const { state, warnings } = run([
      listed,
      { type: 'flashRequested' },
      { type: 'flashStarted', success: true },
      result({ '1-1': true, '1-2': false, '1-3': false, '9-9': true }, {
        '1-2': { title: 'Device enumeration timed out', action: 'Try a powered USB hub.' },
      }),
    ]);
    expect(bays(state.flashedBays)).toEqual({ 1: '11' });
    expect(bays(state.failedBays)).toEqual({ 0: '2-1', 2: '22', 3: '33' });
    expect(bays(state.bayErrors)).toEqual({
      0: { title: 'No flash log produced', action: 'Device may not have entered recovery mode, or the script crashed before reaching it.' },
      2: { title: 'Device enumeration timed out', action: 'Try a powered USB hub.' },
    });
    expect(state).toMatchObject({ flashAllPending: false });
    expect([state.flashingDevices.size, state.flashSessionDevices.size]).toEqual([0, 0]);
    expect(warnings).toEqual([
      'Device 2-1 (bay 0) was in flash session but had no log entry — marking failed',
      'Flash result for devpath "9-9" has no matching device in state — skipping bay update',
    ]);
  });

  it('steps: the request fills the session, the start flashes every listed board, not only the requested ones', () => {
    let { state } = run([listed, { type: 'flashRequested' }]);
    expect(state.flashAllPending).toBe(true);
    expect([...state.flashSessionDevices]).toEqual(['2-1', '1-1', '1-2', '1-3']);
    ({ state } = run([usb(dev('1-1', 1, '11'), dev('1-4', 4)), { type: 'flashStarted', success: true }], state));
    expect(state.flashAllPending).toBe(false);
    expect([...state.flashingDevices]).toEqual(['1-1', '1-4']);
    ({ state } = run([{ type: 'flashStarted', success: false }], { ...state, flashAllPending: true }));
    expect(state.flashAllPending).toBe(false);
  });

  it.each([
    ['a success clears an earlier failure and its error', true, {}, {}, {}, { 1: '11' }],
    ['a failure without its error keeps the earlier error', false, {}, { 1: '11' }, { 1: 'earlier' }, {}],
    ['a failure with its error replaces it', false, { '1-1': { title: 'new', action: null } }, { 1: '11' }, { 1: 'new' }, {}],
  ])('%s', (_n, ok, errors, failed, errorTitles, flashed) => {
    const s: FlashData = {
      ...run([usb(dev('1-1', 1, '11'))]).state,
      failedBays: new Map([[1, 'old']]),
      bayErrors: new Map([[1, { title: 'earlier', action: 'x' }]]),
    };
    const { state } = run([result({ '1-1': ok }, errors)], s);
    expect(bays(state.failedBays)).toEqual(failed);
    expect(Object.fromEntries([...state.bayErrors].map(([k, v]) => [k, v.title]))).toEqual(errorTitles);
    expect(bays(state.flashedBays)).toEqual(flashed);
  });

  it('a session board that is gone is only warned about; a null status marks every listed session board failed', () => {
    const s = run([listed, { type: 'flashRequested' }, usb(dev('1-1', 1, '11'))]).state;
    const { state, warnings } = run([result(null)], s);
    expect(bays(state.failedBays)).toEqual({ 1: '11' });
    expect(warnings.filter((w) => w.includes('no longer in device list'))).toEqual([
      'Device 2-1 was in flash session but is no longer in device list — cannot mark bay',
      'Device 1-2 was in flash session but is no longer in device list — cannot mark bay',
      'Device 1-3 was in flash session but is no longer in device list — cannot mark bay',
    ]);
  });

  it('a flasher error fails the listed boards of the run, keeps their records and errors, and ends the run', () => {
    const before = run([listed, { type: 'flashRequested' }, { type: 'flashStarted', success: true }, usb(dev('1-1', 1, '11'), dev('1-2', 2, '22'))]).state;
    const s = { ...before, flashedBays: new Map([[1, '11']]), bayErrors: new Map([[2, { title: 'old', action: null }]]) };
    const { state } = run([flasherError], s);
    expect(bays(state.failedBays)).toEqual({ 1: '11', 2: '22' });
    expect(bays(state.flashedBays)).toEqual({ 1: '11' });
    expect([...state.bayErrors.keys()]).toEqual([2]);
    expect([state.flashAllPending, state.flashingDevices.size, state.flashSessionDevices.size]).toEqual([false, 0, 0]);
    expect(state.log.errorLog[0]).toMatchObject({ worker: 'flasher', message: 'Flash script failed to start' });
  });

  it('a flasher error while nothing is flashed changes nothing but the log', () => {
    const s = run([listed]).state;
    const { state } = run([flasherError], s);
    expect({ ...state, log: s.log }).toEqual(s);
    expect(state.log.unseenErrorCount).toBe(1);
  });

  it('a failed send returns to idle', () => {
    const { state } = run([listed, { type: 'flashRequested' }, { type: 'flashRequestFailed' }]);
    expect([state.flashAllPending, state.flashSessionDevices.size]).toEqual([false, 0]);
  });
});

describe('printing', () => {
  const a = dev('1-1', 1, '11'), b = dev('1-2', 2, '22');
  it.each([
    ['print_event ends every print', [{ type: 'printRequested', device: a }, { type: 'printRequested', device: b }, { type: 'printEnded' }], [], false],
    ['a sticker printer error ends every print', [{ type: 'printAllRequested', targets: [a, b] }, { type: 'error', error: { worker: 'sticker_printer', message: 'x' }, at }], [], false],
    ['a failed single send removes only that board', [{ type: 'printRequested', device: a }, { type: 'printRequested', device: b }, { type: 'printRequestFailed', id: 'a' }, { type: 'printRequestFailed', id: '1-1' }], ['1-2'], false],
    ['print all fills the set', [{ type: 'printAllRequested', targets: [a, b] }], ['1-1', '1-2'], true],
    ['a failed print all empties it', [{ type: 'printAllRequested', targets: [a, b] }, { type: 'printAllRequestFailed' }], [], false],
    ['another worker error changes no print', [{ type: 'printRequested', device: a }, { type: 'error', error: { worker: 'updater', message: 'x' }, at }], ['1-1'], false],
  ] as Array<[string, FlashAction[], string[], boolean]>)('%s', (_n, actions, printing, all) => {
    const { state } = run(actions);
    expect([...state.printingDevices]).toEqual(printing);
    expect(state.printAllPending).toBe(all);
  });
});

describe('station record and selection', () => {
  const record = (hardware_number: string, nvme?: boolean) => ({
    bays: { bays: [{ bay: 1, usbid: '1-1' }] },
    sticker: {
      hardware_version: '24w01', hardware_number, input_voltage: '48', current_draw: '1.33',
      printer_usb_location: '/dev/usb/lp0', ip: '10.0.0.55', port: '9100',
    },
    ...(nvme === undefined ? {} : { nvme_preflashed: nvme }),
  });
  it.each([
    ['the default "Q2401/FO" is no option: the selection stays', record('Q2401/FO', true), true, 'Q2401/F0 rev1', true],
    ['a stored option becomes the selection', record('Q2401/G3', false), true, 'Q2401/G3', false],
    ['without nvme_preflashed the choice stays', record('Q2401/G3'), true, 'Q2401/G3', true],
    ['a record taken without its selection', record('Q2401/G3', false), false, 'Q2401/F0 rev1', true],
  ])('%s', (_n, config, takeSelection, hardwareNumber, nvme) => {
    const from = { ...initialFlashData, nvmePreflashed: true };
    const { state } = run([{ type: 'configLoaded', config, takeSelection }], from);
    expect(state).toMatchObject({ config, hardwareNumber, nvmePreflashed: nvme });
  });

  it('a write keeps the selection and replaces the record', () => {
    const { state } = run([{ type: 'hardwareNumberChosen', hardwareNumber: 'Q2401/G3' }, { type: 'configWritten', config: record('Q2501/A0 (v2)') }]);
    expect(state.hardwareNumber).toBe('Q2401/G3');
    expect(state.config?.sticker.hardware_number).toBe('Q2501/A0 (v2)');
  });
});

describe('copies, never changes in place', () => {
  it('every set and map of the previous state stays as it was', () => {
    const s = run([usb(dev('1-1', 1, '11'), dev('1-2', 2)), { type: 'flashRequested' }, { type: 'flashStarted', success: true }]).state;
    const frozen = JSON.stringify([...s.flashingDevices, ...s.flashSessionDevices, ...s.flashedBays, ...s.failedBays]);
    run([usb(dev('1-1', 1, '11')), result({ '1-1': false }), flasherError, { type: 'printRequested', device: s.devices[0] }], s);
    expect(JSON.stringify([...s.flashingDevices, ...s.flashSessionDevices, ...s.flashedBays, ...s.failedBays])).toBe(frozen);
  });
});
