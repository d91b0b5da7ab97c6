// The one reader of "dbus-event": each event is decoded once, in the two
// steps (the DaemonEvent envelope, then its payload text), and the record is
// handed to every subscriber in arrival order. Subscribers treat the record as
// read-only: they all share it.
//
// A subscription's `ready` settles once the hub's listener is registered with
// the core, so an owner that sends a command whose answer arrives as a daemon
// event awaits `ready` first; events emitted before that are never replayed.
import { useEffect, useRef } from 'react';
import { errorText, listen } from './bridge';
import { readDbusEvent, type ReadEvent } from './dbusEvent';
import { AppEvents } from './names';

export type DaemonEventRecord = ReadEvent;
export type DaemonEventHandler = (event: DaemonEventRecord) => void;

export interface DaemonEventOptions {
  // Hears why an event was dropped (its text or its payload did not parse).
  onInvalid?: (error: unknown) => void;
}

export interface DaemonSubscription {
  ready: Promise<void>;
  stop(): void;
}

interface Subscriber {
  handler: DaemonEventHandler;
  options: DaemonEventOptions;
}

interface Registration {
  ready: Promise<void>;
  stop(): void;
}

const subscribers = new Set<Subscriber>();
let registration: Registration | null = null;

// The hub's one listener. A registration that failed is forgotten, so the
// next subscriber tries again.
function register(): Registration {
  let active = true;
  let unlisten: (() => void) | undefined;
  const reg: Registration = {
    ready: listen<string>(AppEvents.DBUS_EVENT, (e) => active && deliver(e.payload)).then(
      (u) => {
        if (active) unlisten = u;
        else u();
      },
      (error) => {
        console.error(`listening to ${AppEvents.DBUS_EVENT} failed:`, errorText(error));
        if (registration === reg) registration = null;
      },
    ),
    stop() {
      active = false;
      unlisten?.();
    },
  };
  return reg;
}

function deliver(text: unknown) {
  let invalid: unknown;
  const record = readDbusEvent(text, (error) => (invalid = error));
  for (const s of [...subscribers]) {
    if (!subscribers.has(s)) continue;
    try {
      if (record) s.handler(record);
      else s.options.onInvalid?.(invalid);
    } catch (error) {
      console.error('a daemon event subscriber failed:', errorText(error));
    }
  }
}

// Adds a subscriber; the hub registers its one listener with the first
// subscriber and removes it after the last has stopped.
export function subscribeDaemonEvents(handler: DaemonEventHandler, options: DaemonEventOptions = {}): DaemonSubscription {
  const subscriber: Subscriber = { handler, options };
  subscribers.add(subscriber);
  if (!registration) registration = register();
  return {
    ready: registration.ready,
    stop() {
      if (!subscribers.delete(subscriber)) return;
      if (subscribers.size === 0 && registration) {
        registration.stop();
        registration = null;
      }
    },
  };
}

// Subscribes while the component is mounted; the latest handler is called.
export function useDaemonEvents(handler: DaemonEventHandler, options: DaemonEventOptions = {}) {
  const latest = useRef({ handler, options });
  latest.current = { handler, options };
  useEffect(() => {
    const sub = subscribeDaemonEvents((e) => latest.current.handler(e), {
      onInvalid: (error) => latest.current.options.onInvalid?.(error),
    });
    return () => sub.stop();
  }, []);
}
