import { describe, expect, it } from 'vitest';
import { readDbusEvent, readErrorResponse } from '../src/dbusEvent';
import { CommandTypes, ErrorOrigin, EventTypes } from '../src/names';

describe('reading a dbus-event in two steps', () => {
  const wrap = (event_type: string, payload: string) => JSON.stringify({ event_type, payload });
  it.each([
    ['error event', wrap('error_event', '{"worker":"flasher","message":"m","action":null,"stderr":null}'),
      { eventType: 'error_event', payload: { worker: 'flasher', message: 'm', action: null, stderr: null } }],
    ['daemon ready', wrap('daemon_ready', '{}'), { eventType: 'daemon_ready', payload: {} }],
    ['unknown type is still read', wrap('whatever', '[1]'), { eventType: 'whatever', payload: [1] }],
    ['outer text not JSON', '{"event_type":', null],
    ['inner payload not JSON', wrap('usb_change', '{bays'), null],
    ['payload not a string', JSON.stringify({ event_type: 'usb_change', payload: {} }), null],
    ['missing event type', JSON.stringify({ payload: '{}' }), null],
    ['not a string at all', { event_type: 'x', payload: '{}' }, null],
  ])('%s', (_name, text, expected) => {
    expect(readDbusEvent(text)).toEqual(expected);
  });

  it.each([
    [{ worker: 'w', message: 'm', action: null, stderr: null }, { worker: 'w', message: 'm', action: undefined, stderr: undefined }],
    [{ worker: 'w', message: 'm' }, { worker: 'w', message: 'm', action: undefined, stderr: undefined }],
    [{ worker: 'w', message: 'm', action: 'a', stderr: 's' }, { worker: 'w', message: 'm', action: 'a', stderr: 's' }],
    [{ worker: 1, message: 'm' }, null],
    [null, null],
  ])('error response %j', (payload, expected) => {
    expect(readErrorResponse(payload)).toEqual(expected);
  });
});

describe('name tables', () => {
  it('hold the daemon names in table order', () => {
    expect(Object.values(CommandTypes)).toEqual([
      'usb_worker_restart', 'sticker_worker_start_print', 'flash_worker_start_flash', 'kelvo_flasher_start',
      'kelvo_flasher_stop', 'nvme_farm_scan', 'nvme_farm_start', 'nvme_farm_stop',
    ]);
    expect(Object.values(EventTypes)).toEqual([
      'usb_change', 'flash_event', 'start_flash_event', 'print_event', 'error_event', 'update_event', 'daemon_ready',
      'kelvo_flash_start', 'kelvo_flash_progress', 'kelvo_flash_event', 'nvme_scan_event', 'nvme_farm_progress',
      'nvme_farm_event',
    ]);
    expect(Object.values(ErrorOrigin)).toEqual([
      'flasher', 'sticker_printer', 'usb_monitor', 'usb_monitor_watch', 'dbus', 'updater', 'kelvo_flasher', 'nvme_farm',
    ]);
    for (const [key, value] of Object.entries({ ...CommandTypes, ...EventTypes, ...ErrorOrigin }))
      expect(key).toBe(value.toUpperCase());
  });
});
