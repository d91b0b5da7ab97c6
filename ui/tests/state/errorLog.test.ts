import { describe, expect, it } from 'vitest';
import {
  errorLogReducer, initialErrorLog, restartsUsbMonitor, workerDisplayName, type ErrorLogState,
} from '../../src/state/errorLog';
import { initials } from '../../src/shell/initials';

const at = new Date(2026, 0, 1);
const error = (message: string, extra: object = {}) => ({ type: 'error' as const, error: { worker: 'flasher', message, ...extra }, at });

describe('error log', () => {
  it('keeps the newest 100, newest first, with ids counting up', () => {
    let s: ErrorLogState = initialErrorLog;
    for (let i = 1; i <= 101; i++) s = errorLogReducer(s, error(`e${i}`));
    expect(s.errorLog).toHaveLength(100);
    expect(s.errorLog[0]).toMatchObject({ id: 101, message: 'e101' });
    expect(s.errorLog[99]).toMatchObject({ id: 2, message: 'e2' });
    expect(s.unseenErrorCount).toBe(101);
    expect(s.activeToast?.id).toBe(101);
  });

  it('never resets the id counter, not even when cleared', () => {
    let s = errorLogReducer(errorLogReducer(initialErrorLog, error('a')), error('b'));
    s = errorLogReducer(s, { type: 'clear' });
    expect(s).toMatchObject({ errorLog: [], unseenErrorCount: 0, activeToast: null });
    s = errorLogReducer(s, error('c'));
    expect(s.errorLog[0].id).toBe(3);
  });

  it.each([
    [{ action: null, stderr: null }, {}],
    [{ action: 'Replug', stderr: 'trace' }, { action: 'Replug', stderr: 'trace' }],
  ])('optional fields %j', (extra, expected) => {
    const entry = errorLogReducer(initialErrorLog, error('m', extra)).errorLog[0];
    expect(entry).toEqual({ id: 1, timestamp: at, worker: 'flasher', message: 'm', ...expected });
  });

  it('dismisses the toast and clears the unseen count on their own', () => {
    const s = errorLogReducer(initialErrorLog, error('m'));
    expect(errorLogReducer(s, { type: 'dismissToast' })).toMatchObject({ activeToast: null, unseenErrorCount: 1 });
    expect(errorLogReducer(s, { type: 'clearUnseen' })).toMatchObject({ unseenErrorCount: 0, errorLog: s.errorLog });
  });

  it.each([
    ['flasher', 'Flasher'], ['sticker_printer', 'Printer'], ['usb_monitor', 'USB Monitor'], ['dbus', 'DBus'],
    ['updater', 'updater'], ['nvme_farm', 'nvme_farm'], ['usb_monitor_watch', 'usb_monitor_watch'], ['toString', 'toString'],
  ])('worker %s is shown as %s', (worker, shown) => expect(workerDisplayName(worker)).toBe(shown));

  it.each([
    ['usb_monitor_watch', 'anything', null, true],
    ['usb_monitor', 'USB monitor failed. Auto Restarting.', null, true],
    ['usb_monitor', 'USB monitor failed. Auto Restarting.', undefined, true],
    // the monitor's own failure: same text, its error attached
    ['usb_monitor', 'USB monitor failed. Auto Restarting.', 'No such file or directory', false],
    ['usb_monitor', 'Failed to get USB devices', null, false],
    ['usb_monitor', 'Failed to emit USB event', null, false],
    ['flasher', 'USB monitor failed. Auto Restarting.', null, false],
  ])('%s "%s" (stderr %s) restarts the USB monitor: %s', (worker, message, stderr, restarts) =>
    expect(restartsUsbMonitor({ worker, message, stderr })).toBe(restarts));
});

describe('initials', () => {
  it.each([
    [{ name: 'Ada Lovelace King', email: 'a@x' }, 'AL'],
    [{ name: 'ada', email: 'zz@x' }, 'A'],
    [{ name: '', email: 'operator@x' }, 'OP'],
    [{ email: 'q' }, 'Q'],
    [{ name: '\u{1D4D0}da \u{1F600}x' }, '\u{1D4D0}\u{1F600}'],
    [{ email: '\u{1F600}\u{1F601}\u{1F602}@x' }, '\u{1F600}\u{1F601}'],
    [{}, '??'],
    [null, '??'],
  ])('%j → %s', (user, expected) => expect(initials(user)).toBe(expected));
});
