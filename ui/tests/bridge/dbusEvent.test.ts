import { describe, expect, it } from 'vitest';
import { readDbusEvent, readErrorResponse } from '../../src/bridge/dbusEvent';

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
