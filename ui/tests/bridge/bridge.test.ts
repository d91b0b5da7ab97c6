import { afterEach, describe, expect, it } from 'vitest';
import { daemonFailureText, errorText, invoke, listen, listenWhileMounted } from '../../src/bridge/bridge';

type Pending = { message: { cmd: string; args: Record<string, unknown> }; resolve(v: string): void; reject(e: unknown): void };
let pending: Pending[] = [];
function bridge(auto = true) {
  let id = 0;
  pending = [];
  window.webkit = {
    messageHandlers: {
      maelo: {
        postMessage: (text: string) =>
          new Promise<string>((resolve, reject) => {
            const message = JSON.parse(text);
            if (auto) {
              if (message.cmd === 'plugin:event|listen') resolve(String(++id));
              else if (message.cmd === 'fails') reject(new Error('the core said no'));
              else resolve('null');
            } else pending.push({ message, resolve, reject });
          }),
      },
    },
  };
}
afterEach(() => delete window.webkit);

const emit = (name: string, payload: unknown) => window.__maeloIpc!.emit(name, JSON.stringify(payload));

describe('a daemon that cannot be reached', () => {
  it.each([
    ['no daemon link', 'state `proxy` is not available yet for command `send_dbus_command`', true],
    ['nobody owns the name', 'org.freedesktop.DBus.Error.ServiceUnknown: The name is not activatable', true],
    ['nobody owns the name (asked of the bus)', 'org.freedesktop.DBus.Error.NameHasNoOwner: Could not get owner', true],
    ['another missing state', 'state `config` is not available yet for command `send_dbus_command`', false],
    ['the daemon refused', 'org.freedesktop.DBus.Error.AccessDenied: Rejected send message', false],
    ['a worker\'s own text', 'Cannot scan while a flash is running.', false],
  ])('%s', (_name, text, unreachable) => {
    expect(daemonFailureText(text)).toBe(unreachable ? `The daemon (maelo_daemon) cannot be reached. ${text}` : text);
  });
});

describe('bridge', () => {
  it('rejects with the core error text as a plain string', async () => {
    bridge();
    await expect(invoke('fails')).rejects.toBe('the core said no');
    expect(errorText(new Error('x'))).toBe('x');
    expect(errorText(42)).toBe('42');
  });

  it('delivers events in order to listeners of their name only, until unlistened', async () => {
    bridge();
    const seen: unknown[] = [];
    const unlisten = await listen('dbus-event', (e) => seen.push(e.payload));
    await listen('update-progress', () => seen.push('wrong listener'));
    emit('dbus-event', 'a "quoted" </script>');
    emit('dbus-event', 'b');
    unlisten();
    emit('dbus-event', 'c');
    expect(seen).toEqual(['a "quoted" </script>', 'b']);
  });

  it('unregisters an owner that went away before its registration settled', async () => {
    bridge(false);
    const seen: unknown[] = [];
    const sub = listenWhileMounted('dbus-event', (e) => seen.push(e.payload));
    sub.stop();
    pending[0].resolve('7');
    await sub.ready;
    emit('dbus-event', 'late');
    expect(seen).toEqual([]);
    expect(pending.map((p) => p.message)).toContainEqual({ cmd: 'plugin:event|unlisten', args: { event: 'dbus-event', eventId: 7 } });
  });
});
