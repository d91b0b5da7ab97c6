// The UI's only way to the station core: commands, application events and the
// shell's own operations, carried by the window's message handler.

type Handler = { postMessage(message: string): Promise<string> };

export interface AppEvent<T> {
  event: string;
  payload: T;
}

type Listener = (event: AppEvent<unknown>) => void;

declare global {
  interface Window {
    webkit?: { messageHandlers?: { maelo?: Handler } };
    __maeloIpc?: { emit(name: string, payloadJson: string): void };
  }
}

function handler(): Handler | undefined {
  return typeof window === 'undefined' ? undefined : window.webkit?.messageHandlers?.maelo;
}

// True when the UI runs inside the station window, not in a plain browser.
export function isInWebview(): boolean {
  return handler() !== undefined;
}

// The text of a rejection: an error's message, else the value's string form.
export function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

// A daemon command's failure that means no daemon answers at all: the core
// has no daemon link (its missing-state error for the link), its connection
// to the bus is gone, or the bus knows nobody owning the daemon's name.
const UNREACHABLE = [
  /^state `proxy` is not available yet for command /,
  /^The station lost its connection to the system bus\b/,
  /^org\.freedesktop\.DBus\.Error\.(ServiceUnknown|NameHasNoOwner)\b/,
];
export const isDaemonUnreachable = (text: string) => UNREACHABLE.some((p) => p.test(text));

export const DAEMON_UNREACHABLE = 'The daemon (maelo_daemon) cannot be reached.';

// A daemon command's failure as the operator reads it: one that means no
// daemon says so first, with the core's text after it.
export function daemonFailureText(error: unknown): string {
  const text = errorText(error);
  return isDaemonUnreachable(text) ? `${DAEMON_UNREACHABLE} ${text}` : text;
}

// Calls a command; resolves to its result decoded from JSON, rejects with the
// command's error text as a plain string.
export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const h = handler();
  if (!h) throw 'the station bridge is not available';
  let text: string;
  try {
    text = await h.postMessage(JSON.stringify({ cmd, args }));
  } catch (error) {
    throw errorText(error);
  }
  return JSON.parse(text) as T;
}

const listeners = new Map<string, Map<number, Listener>>();

// Where the core delivers application events, one at a time, in emission order.
function receive(name: string, payloadJson: string) {
  const forName = listeners.get(name);
  if (!forName || forName.size === 0) return;
  let payload: unknown;
  try {
    payload = JSON.parse(payloadJson);
  } catch {
    return;
  }
  for (const listener of [...forName.values()]) {
    try {
      listener({ event: name, payload });
    } catch (error) {
      console.error(`listener of ${name} failed:`, error);
    }
  }
}

export function installEventReceiver() {
  if (typeof window !== 'undefined') window.__maeloIpc = { emit: receive };
}
installEventReceiver();

// Registers a handler for an application event. The registration is complete
// when the promise settles; events before that are not seen.
export async function listen<T>(name: string, fn: (event: AppEvent<T>) => void): Promise<() => void> {
  const id = await invoke<number>('plugin:event|listen', { event: name, target: { kind: 'Any' } });
  let forName = listeners.get(name);
  if (!forName) listeners.set(name, (forName = new Map()));
  forName.set(id, fn as Listener);
  return () => {
    if (!forName.delete(id)) return;
    invoke('plugin:event|unlisten', { event: name, eventId: id }).catch(() => {});
  };
}

// Registers from an effect: an owner gone before the registration settled
// unregisters as soon as it arrives.
export function listenWhileMounted<T>(name: string, fn: (event: AppEvent<T>) => void) {
  let active = true;
  let unlisten: (() => void) | undefined;
  const ready = listen<T>(name, (e) => active && fn(e)).then(
    (u) => {
      if (active) unlisten = u;
      else u();
    },
    (error) => console.error(`listening to ${name} failed:`, errorText(error)),
  );
  return {
    ready,
    stop() {
      active = false;
      unlisten?.();
    },
  };
}

export const appVersion = () => invoke<string>('plugin:app|version');
export const relaunch = () => invoke<null>('plugin:process|restart');
export const openUrl = (url: string) => invoke<null>('plugin:shell|open', { path: url });

// The daemon relay: every daemon command goes through send_dbus_command.
export const sendDbusCommand = (commandType: string, payload: string) =>
  invoke<string>('send_dbus_command', { commandType, payload });
