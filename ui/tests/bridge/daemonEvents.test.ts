// The daemon-event hub: one registration, one decoding, every subscriber.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { subscribeDaemonEvents, type DaemonEventRecord } from '../../src/bridge/daemonEvents';

type Call = { cmd: string; args: Record<string, unknown> };
let calls: Call[];
let releases: Array<(ok: boolean) => void>;

beforeEach(() => {
  calls = [];
  releases = [];
  let id = 0;
  window.webkit = {
    messageHandlers: {
      maelo: {
        postMessage: (text: string) => {
          const call = JSON.parse(text) as Call;
          calls.push(call);
          if (call.cmd !== 'plugin:event|listen') return Promise.resolve('null');
          return new Promise<string>((resolve, reject) =>
            releases.push((ok) => (ok ? resolve(String(++id)) : reject(new Error('listen refused')))),
          );
        },
      },
    },
  };
});
afterEach(() => {
  delete window.webkit;
  vi.restoreAllMocks();
});

const emit = (text: unknown) => window.__maeloIpc!.emit('dbus-event', JSON.stringify(text));
const daemonText = (event_type: string, payload: string) => JSON.stringify({ event_type, payload });
const listens = () => calls.filter((c) => c.cmd === 'plugin:event|listen').length;
const unlistens = () => calls.filter((c) => c.cmd === 'plugin:event|unlisten').length;

describe('the daemon-event hub', () => {
  it('registers once, is ready only after the core confirmed, and hands one record to all', async () => {
    const a: DaemonEventRecord[] = [];
    const b: DaemonEventRecord[] = [];
    const subA = subscribeDaemonEvents((e) => a.push(e));
    const subB = subscribeDaemonEvents((e) => b.push(e));
    expect(listens()).toBe(1);
    let ready = false;
    subB.ready.then(() => (ready = true));
    emit(daemonText('usb_change', '{"devices":[]}'));
    await Promise.resolve();
    expect(ready).toBe(false);
    expect(a).toEqual([]); // not registered yet: nothing is replayed later either

    releases[0](true);
    await subA.ready;
    expect(ready).toBe(true);
    emit(daemonText('usb_change', '{"devices":[]}'));
    emit(daemonText('daemon_ready', '{}'));
    expect(a).toEqual([
      { eventType: 'usb_change', payload: { devices: [] } },
      { eventType: 'daemon_ready', payload: {} },
    ]);
    expect(b[0]).toBe(a[0]);

    // A late subscriber is ready at once and sees the next event.
    const c: DaemonEventRecord[] = [];
    const subC = subscribeDaemonEvents((e) => c.push(e));
    await subC.ready;
    emit(daemonText('daemon_ready', '{}'));
    expect(c).toHaveLength(1);
    expect(listens()).toBe(1);

    subA.stop();
    subB.stop();
    expect(unlistens()).toBe(0);
    subC.stop();
    subC.stop();
    expect(unlistens()).toBe(1);
    emit(daemonText('daemon_ready', '{}'));
    expect(c).toHaveLength(1);
  });

  it('tells subscribers that ask why an event was dropped, and keeps going past a failing one', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const why: unknown[] = [];
    const seen: string[] = [];
    const failing = subscribeDaemonEvents(() => {
      throw new Error('subscriber bug');
    });
    const sub = subscribeDaemonEvents((e) => seen.push(e.eventType), { onInvalid: (e) => why.push(e) });
    releases[0](true);
    await sub.ready;
    emit('not json');
    emit(daemonText('error_event', '{x'));
    emit({ event_type: 'x', payload: '{}' });
    emit(daemonText('print_event', '{"success":true}'));
    expect(why).toHaveLength(3);
    expect(seen).toEqual(['print_event']);
    failing.stop();
    sub.stop();
  });

  it('tries again after a refused registration', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const first = subscribeDaemonEvents(() => {});
    releases[0](false);
    await first.ready;
    const seen: string[] = [];
    const second = subscribeDaemonEvents((e) => seen.push(e.eventType));
    expect(listens()).toBe(2);
    releases[1](true);
    await second.ready;
    emit(daemonText('daemon_ready', '{}'));
    expect(seen).toEqual(['daemon_ready']);
    first.stop();
    second.stop();
  });

  it('unregisters when the last subscriber left before the registration settled', async () => {
    const sub = subscribeDaemonEvents(() => {});
    sub.stop();
    releases[0](true);
    await sub.ready;
    expect(calls.filter((c) => c.cmd === 'plugin:event|unlisten')).toEqual([
      { cmd: 'plugin:event|unlisten', args: { event: 'dbus-event', eventId: 1 } },
    ]);
  });
});
