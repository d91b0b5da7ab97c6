// Whether the daemon is there, as one state of the whole UI. The core follows
// the owner of the daemon's bus name and tells every change as
// "daemon-presence" {present, owner, reason, seq}; at start the UI asks it
// ("daemon_presence"), since no event is replayed. `seq` counts the core's
// changes, so an answer never takes back a newer event.
//
// A daemon that comes back is a new start: the owner appears, then the daemon
// sends "daemon_ready" and its start-up notice, in that order. Any of the
// three begins a start and the later ones of the same start are taken as
// part of it, so one return makes the pages list afresh once (one USB monitor
// restart), never once per signal and never in a loop.
import { errorText, invoke, isDaemonUnreachable, listenWhileMounted } from '../bridge/bridge';
import { subscribeDaemonEvents, type DaemonEventRecord } from '../bridge/daemonEvents';
import { readErrorResponse } from '../bridge/dbusEvent';
import { AppEvents, EventTypes } from '../bridge/names';
import { isStartupNotice } from './errorLog';

export type PresenceStatus = 'unknown' | 'present' | 'absent';
// The station's own bus connection: up, being mended, or gone for the rest
// of the run (only a restart of the application reaches the daemon again).
export type BusLink = 'up' | 'reconnecting' | 'lost';

export interface PresenceState {
  // 'unknown' until the core has said (a UI without the core's answer takes
  // the daemon as there, as it always did).
  status: PresenceStatus;
  // Why it cannot be reached, where known.
  reason: string | null;
  // When the UI saw it go; null while it is there, and when it was already
  // gone before the UI knew of it.
  goneAt: Date | null;
  owner: string | null;
  seq: number;
  link: BusLink;
}

export const initialPresence: PresenceState = {
  status: 'unknown', reason: null, goneAt: null, owner: null, seq: 0, link: 'up',
};

// The core's payload; anything else is dropped.
export interface CorePresence {
  present: boolean;
  owner: string | null;
  reason: string | null;
  seq: number;
  link: BusLink;
}

const LINKS: readonly BusLink[] = ['up', 'reconnecting', 'lost'];

export function readCorePresence(payload: unknown): CorePresence | null {
  if (typeof payload !== 'object' || payload === null) return null;
  const p = payload as Record<string, unknown>;
  if (typeof p.present !== 'boolean' || typeof p.seq !== 'number' || !Number.isFinite(p.seq)) return null;
  return {
    present: p.present,
    owner: typeof p.owner === 'string' ? p.owner : null,
    reason: typeof p.reason === 'string' ? p.reason : null,
    seq: p.seq,
    link: LINKS.find((l) => l === p.link) ?? 'up',
  };
}

// The three signals of one start, in the order a daemon gives them.
type StartSignal = 'owner' | 'ready' | 'notice';
const ORDER: Record<StartSignal, number> = { owner: 0, ready: 1, notice: 2 };

export interface PresenceDeps {
  invoke: (cmd: string) => Promise<unknown>;
  listenPresence: (handler: (payload: unknown) => void) => { ready: Promise<void>; stop(): void };
  subscribeDaemon: (handler: (event: DaemonEventRecord) => void) => { ready: Promise<void>; stop(): void };
  now: () => Date;
}

const bridgeDeps: PresenceDeps = {
  invoke: (cmd) => invoke<unknown>(cmd),
  listenPresence: (handler) => listenWhileMounted<unknown>(AppEvents.DAEMON_PRESENCE, (e) => handler(e.payload)),
  subscribeDaemon: (handler) => subscribeDaemonEvents(handler),
  now: () => new Date(),
};

export class DaemonPresenceStore {
  private state: PresenceState = initialPresence;
  private readonly listeners = new Set<() => void>();
  private readonly lostHandlers = new Set<() => void>();
  private readonly startHandlers = new Set<() => void>();
  // The start being taken in: the last of its signals seen so far.
  private lastSignal: StartSignal | null = null;
  private users = 0;
  private stopListening: (() => void) | null = null;

  constructor(private readonly deps: PresenceDeps = bridgeDeps) {}

  readonly getState = (): PresenceState => this.state;

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  // `fn` runs when the daemon goes away.
  onLost(fn: () => void): () => void {
    this.lostHandlers.add(fn);
    return () => this.lostHandlers.delete(fn);
  }

  // `fn` runs once per start of a daemon seen while the UI is loaded: the
  // owner coming back, or "daemon_ready", or the start-up notice.
  onStart(fn: () => void): () => void {
    this.startHandlers.add(fn);
    return () => this.startHandlers.delete(fn);
  }

  // Listening runs while someone uses the state; the last one to leave ends
  // it and the state starts over.
  retain(): () => void {
    if (this.users++ === 0) this.listen();
    let released = false;
    return () => {
      if (released) return;
      released = true;
      if (--this.users > 0) return;
      this.stopListening?.();
      this.stopListening = null;
      this.state = initialPresence;
      this.lastSignal = null;
    };
  }

  private listen() {
    let active = true;
    const presence = this.deps.listenPresence((payload) => active && this.fromCore(payload));
    const daemon = this.deps.subscribeDaemon((event) => active && this.daemonEvent(event));
    this.stopListening = () => {
      active = false;
      presence.stop();
      daemon.stop();
    };
    // Asked once both listeners are in place: whatever changes after the
    // answer arrives as an event with a higher count.
    Promise.all([presence.ready, daemon.ready])
      .then(() => (active ? this.deps.invoke('daemon_presence') : undefined))
      .then(
        (answer) => active && answer !== undefined && this.fromCore(answer),
        (error) => active && this.unanswered(errorText(error)),
      );
  }

  private set(next: PresenceState) {
    this.state = next;
    for (const l of [...this.listeners]) l();
  }

  fromCore(payload: unknown) {
    const p = readCorePresence(payload);
    if (!p || p.seq <= this.state.seq) return;
    const before = this.state;
    if (!p.present) {
      this.set({
        status: 'absent',
        reason: p.reason,
        goneAt: before.status === 'present' ? this.deps.now() : before.goneAt,
        owner: null,
        seq: p.seq,
        link: p.link,
      });
      this.lastSignal = null;
      if (before.status !== 'absent') this.run(this.lostHandlers);
      return;
    }
    this.set({ status: 'present', reason: null, goneAt: null, owner: p.owner, seq: p.seq, link: p.link });
    // The first word of the core is no return: the load's own commands
    // reach the daemon it names.
    if (before.status === 'unknown' || (before.status === 'present' && before.owner === p.owner)) return;
    this.signal('owner');
  }

  // The question could not be answered: only a missing daemon link says
  // anything (it never comes), and only while the core has said nothing.
  private unanswered(text: string) {
    if (this.state.seq !== 0 || !isDaemonUnreachable(text)) return;
    const before = this.state.status;
    this.set({ ...initialPresence, status: 'absent', reason: text });
    if (before !== 'absent') this.run(this.lostHandlers);
  }

  private daemonEvent(event: DaemonEventRecord) {
    if (event.eventType === EventTypes.DAEMON_READY) {
      // Only the name's owner gets its events through, so it is there.
      if (this.state.status === 'absent') this.set({ ...this.state, status: 'present', reason: null, goneAt: null });
      this.signal('ready');
    } else if (event.eventType === EventTypes.ERROR_EVENT) {
      const error = readErrorResponse(event.payload);
      if (error && isStartupNotice(error)) this.signal('notice');
    }
  }

  // A signal that follows the ones already seen belongs to the same start;
  // one that does not begins the next.
  private signal(s: StartSignal) {
    const sameStart = this.lastSignal !== null && ORDER[s] > ORDER[this.lastSignal];
    this.lastSignal = s;
    if (!sameStart) this.run(this.startHandlers);
  }

  private run(handlers: Set<() => void>) {
    for (const fn of [...handlers]) {
      try {
        fn();
      } catch (error) {
        console.error('a daemon presence handler failed:', errorText(error));
      }
    }
  }
}

// The one of the UI load.
export const daemonPresence = new DaemonPresenceStore();
