import { describe, expect, it } from 'vitest';
import { driveCountText, modelText, readDrives, rebindDrive, startPayload, type RemovableDrive } from '../../../src/pages/kelvo/drives';
import { writeOutcome } from '../../../src/pages/kelvo/writeEvents';

const sdb: RemovableDrive = { path: '/dev/sdb', name: 'sdb', model: 'SanDisk Ultra', size_bytes: 32 * 2 ** 30, removable: true, transport: 'usb' };

describe('the drive choice after a fresh listing', () => {
  it.each<[string, RemovableDrive[], RemovableDrive | null]>([
    ['the same drive is kept', [{ ...sdb, transport: null }, { ...sdb, path: '/dev/sdc', name: 'sdc' }], { ...sdb, transport: null }],
    ['gone', [{ ...sdb, path: '/dev/sdc', name: 'sdc' }], null],
    ['another model at the path', [{ ...sdb, model: 'Kingston DataTraveler' }], null],
    ['a model that became null', [{ ...sdb, model: null }], null],
    ['another size at the path', [{ ...sdb, size_bytes: sdb.size_bytes - 512 }], null],
    ['an empty listing', [], null],
  ])('%s', (_, list, expected) => {
    expect(rebindDrive(sdb, list)).toEqual(expected);
  });

  it('keeps no choice when there was none', () => {
    expect(rebindDrive(null, [sdb])).toBeNull();
  });

  it('reads the listing as the station writes it', () => {
    expect(readDrives([{ path: '/dev/sdb', name: 'sdb', model: null, size_bytes: '8', removable: 1, transport: 'usb' }, { name: 'x' }])).toEqual([
      { path: '/dev/sdb', name: 'sdb', model: null, size_bytes: 0, removable: false, transport: 'usb' },
    ]);
    expect(() => readDrives('lsblk failed')).toThrow('unreadable drive list');
  });

  it.each<[RemovableDrive['model'], string]>([
    [null, 'Unknown model'],
    ['', ''],
    ['SanDisk', 'SanDisk'],
  ])('model %o is shown as %o', (model, text) => {
    expect(modelText({ ...sdb, model })).toBe(text);
  });

  it.each([
    [0, '0 drives detected'],
    [1, '1 drive detected'],
    [2, '2 drives detected'],
  ])('%i drives: %s', (n, text) => {
    expect(driveCountText(n)).toBe(text);
  });

  it('writes the start payload compactly, image first', () => {
    expect(startPayload('/home/op/.cache/maelo/kelvo-release-3.iso', '/dev/sdb')).toBe(
      '{"iso_path":"/home/op/.cache/maelo/kelvo-release-3.iso","device_path":"/dev/sdb"}',
    );
  });
});

describe('what a daemon event does to a write', () => {
  it.each<[string, string, unknown, ReturnType<typeof writeOutcome>]>([
    ['progress', 'kelvo_flash_progress', { bytes_written: 50, total_bytes: 200 }, { kind: 'progress', percent: 25 }],
    ['progress without a total', 'kelvo_flash_progress', { bytes_written: 50, total_bytes: 0 }, null],
    ['progress that is not a record', 'kelvo_flash_progress', [], null],
    ['done', 'kelvo_flash_event', { success: true, device_path: '/dev/sdb', message: null }, { kind: 'done' }],
    ['failed with a message', 'kelvo_flash_event', { success: false, device_path: '/dev/sdb', message: 'short write' }, { kind: 'failed', message: 'short write' }],
    ['failed without a message', 'kelvo_flash_event', { success: false, device_path: '/dev/sdb', message: null }, { kind: 'failed', message: 'Flash failed' }],
    ['an end without a verdict', 'kelvo_flash_event', { device_path: '/dev/sdb' }, null],
    ['the writer failed', 'error_event', { worker: 'kelvo_flasher', message: 'Kelvo flasher already running', action: 'Wait for the current flash to finish or cancel it.', stderr: null },
      { kind: 'failed', message: 'Kelvo flasher already running' }],
    ['another worker failed', 'error_event', { worker: 'flasher', message: 'Flash script failed', action: null, stderr: null }, null],
    ['the unused start event', 'kelvo_flash_start', {}, null],
    ['another event', 'usb_change', { kelvo_flasher: true }, null],
  ])('%s', (_, eventType, payload, outcome) => {
    expect(writeOutcome({ eventType, payload })).toEqual(outcome);
  });
});
