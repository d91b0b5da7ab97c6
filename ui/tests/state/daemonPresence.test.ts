// The daemon's presence: the core's word against its own order, the answer
// at start, and the starts it sees (one per daemon start, whatever signals it
// is made of).
import { describe, expect, it } from 'vitest';
import type { DaemonEventRecord } from '../../src/bridge/daemonEvents';
import { DaemonPresenceStore, readCorePresence, type PresenceDeps } from '../../src/state/daemonPresence';

const NO_OWNER = 'No process owns ai.zorvik.flashworker on the system bus.';
const here = (owner: string, seq: number) => ({ present: true, owner, reason: null, seq });
const gone = (seq: number, reason = NO_OWNER) => ({ present: false, owner: null, reason, seq });
const ready: DaemonEventRecord = { eventType: 'daemon_ready', payload: {} };
const notice: DaemonEventRecord = {
  eventType: 'error_event',
  payload: { worker: 'usb_monitor', message: 'USB monitor failed. Auto Restarting.', action: null, stderr: null },
};
const monitorFailed: DaemonEventRecord = {
  eventType: 'error_event',
  payload: { worker: 'usb_monitor', message: 'USB monitor failed. Auto Restarting.', action: null, stderr: 'No such file' },
};

function rig(answer: () => Promise<unknown> = async () => here(':1.1', 1)) {
  let presence: (p: unknown) => void = () => {};
  let daemon: (e: DaemonEventRecord) => void = () => {};
  const asked: string[] = [];
  let clock = new Date('2026-12-17T10:00:00Z');
  const deps: PresenceDeps = {
    invoke: (cmd) => {
      asked.push(cmd);
      return answer();
    },
    listenPresence: (h) => ((presence = h), { ready: Promise.resolve(), stop: () => (presence = () => {}) }),
    subscribeDaemon: (h) => ((daemon = h), { ready: Promise.resolve(), stop: () => (daemon = () => {}) }),
    now: () => clock,
  };
  const store = new DaemonPresenceStore(deps);
  const seen: string[] = [];
  store.onLost(() => seen.push('lost'));
  store.onStart(() => seen.push('start'));
  const release = store.retain();
  const settle = () => new Promise((r) => setTimeout(r, 0));
  return {
    store, seen, asked, release, settle,
    core: (p: unknown) => presence(p),
    event: (e: DaemonEventRecord) => daemon(e),
    at: (iso: string) => (clock = new Date(iso)),
  };
}

describe('the daemon presence', () => {
  it('takes the answer at start as the state, with no start and no loss', async () => {
    const r = rig();
    await r.settle();
    expect(r.asked).toEqual(['daemon_presence']);
    expect(r.store.getState()).toMatchObject({ status: 'present', owner: ':1.1', seq: 1 });
    expect(r.seen).toEqual([]);
  });

  it('a daemon already gone at start is absent, with no time it went', async () => {
    const r = rig(async () => gone(1));
    await r.settle();
    expect(r.store.getState()).toMatchObject({ status: 'absent', reason: NO_OWNER, goneAt: null });
    expect(r.seen).toEqual(['lost']);
  });

  it('an answer older than an event changes nothing', async () => {
    let answer: (v: unknown) => void = () => {};
    const r = rig(() => new Promise((resolve) => (answer = resolve)));
    await r.settle();
    r.core(gone(4));
    answer(here(':1.1', 3));
    await r.settle();
    expect(r.store.getState()).toMatchObject({ status: 'absent', seq: 4 });
    r.core(gone(4, 'repeated'));
    expect(r.store.getState().reason).toBe(NO_OWNER);
  });

  it('only a missing daemon link makes a failed question say absent', async () => {
    const noLink = rig(async () => Promise.reject('state `proxy` is not available yet for command `daemon_presence`'));
    await noLink.settle();
    expect(noLink.store.getState()).toMatchObject({ status: 'absent', reason: 'state `proxy` is not available yet for command `daemon_presence`' });
    const other = rig(async () => Promise.reject('command daemon_presence not found'));
    await other.settle();
    expect(other.store.getState().status).toBe('unknown');
  });

  it('says when it went, and keeps that time while it stays away', async () => {
    const r = rig();
    await r.settle();
    r.at('2026-12-17T10:05:00Z');
    r.core(gone(2));
    r.at('2026-12-17T10:06:00Z');
    r.core({ ...gone(3), reason: 'The station lost its connection to the system bus.' });
    expect(r.store.getState()).toMatchObject({
      status: 'absent', reason: 'The station lost its connection to the system bus.', goneAt: new Date('2026-12-17T10:05:00Z'),
    });
    expect(r.seen).toEqual(['lost']);
  });

  // Each row: what arrives after a load with the daemon there, and the
  // handlers run. The real order of a start is owner, ready, notice.
  it.each<[string, Array<['core', unknown] | ['event', DaemonEventRecord]>, string[]]>([
    ['a return: owner, ready, notice', [['core', gone(2)], ['core', here(':1.2', 3)], ['event', ready], ['event', notice]], ['lost', 'start']],
    ['a return without the events', [['core', gone(2)], ['core', here(':1.2', 3)]], ['lost', 'start']],
    ['the name passed straight to a new owner', [['core', here(':1.2', 2)], ['event', ready], ['event', notice]], ['start']],
    ['the same owner said again', [['core', here(':1.1', 2)]], []],
    ['only the notice (no presence from the core)', [['event', notice]], ['start']],
    ['only daemon_ready', [['event', ready]], ['start']],
    ['ready then notice', [['event', ready], ['event', notice]], ['start']],
    ['two returns', [['core', gone(2)], ['core', here(':1.2', 3)], ['event', ready], ['event', notice],
      ['core', gone(4)], ['core', here(':1.3', 5)], ['event', ready], ['event', notice]], ['lost', 'start', 'lost', 'start']],
    ['a second notice is a second start', [['event', notice], ['event', notice]], ['start', 'start']],
    ["the monitor's own failure is no start", [['event', monitorFailed], ['event', monitorFailed]], []],
  ])('%s', async (_name, arrivals, expected) => {
    const r = rig();
    await r.settle();
    for (const [kind, what] of arrivals) {
      if (kind === 'core') r.core(what);
      else r.event(what as DaemonEventRecord);
    }
    expect(r.seen).toEqual(expected);
  });

  it('daemon_ready means a daemon is there, even before the core said so', async () => {
    const r = rig(async () => gone(1));
    await r.settle();
    r.event(ready);
    expect(r.store.getState()).toMatchObject({ status: 'present', reason: null });
    expect(r.seen).toEqual(['lost', 'start']);
  });

  it('starts over when the last user leaves, and listens again for the next', async () => {
    const r = rig(async () => gone(1));
    await r.settle();
    r.release();
    expect(r.store.getState().status).toBe('unknown');
    r.core(gone(9));
    expect(r.store.getState().status).toBe('unknown');
    const again = r.store.retain();
    await r.settle();
    expect(r.asked).toEqual(['daemon_presence', 'daemon_presence']);
    expect(r.store.getState().status).toBe('absent');
    again();
  });

  it.each([
    [{ present: true, owner: ':1.4', reason: null, seq: 2 }, true],
    [{ present: false, seq: 3 }, true],
    [{ present: 'yes', seq: 3 }, false],
    [{ present: true }, false],
    ['{"present":true}', false],
    [null, false],
  ])('reads %j: %s', (payload, readable) => {
    expect(readCorePresence(payload) !== null).toBe(readable);
  });

  // The station's own bus connection: an older core says nothing of it (up).
  it.each([
    [{ present: false, seq: 3, link: 'reconnecting' }, 'reconnecting'],
    [{ present: false, seq: 3, link: 'lost' }, 'lost'],
    [{ present: true, seq: 3, link: 'up' }, 'up'],
    [{ present: false, seq: 3 }, 'up'],
    [{ present: false, seq: 3, link: 'gone' }, 'up'],
  ])('reads the bus link of %j as %s', (payload, link) => {
    expect(readCorePresence(payload)?.link).toBe(link);
  });
});
