// The shell against a recorded bridge: load-time commands, the gate, the
// navigation bar, the developer badge and the error toast.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { QueryClientProvider } from '@tanstack/react-query';
import type { ReactNode } from 'react';
import { createMemoryRouter, RouterProvider } from 'react-router';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { StationAuthContext, type StationAuth } from '../../src/auth/auth';
import { DevModeProvider, useDevMode } from '../../src/state/devMode';
import { FlashStateProvider } from '../../src/state/flashState';
import { invoke, listenWhileMounted } from '../../src/bridge/bridge';
import { HomeUIProvider } from '../../src/state/homeUI';
import { KelvoDownloadProvider } from '../../src/state/kelvoDownload';
import type { KelvoDownloadDeps } from '../../src/state/kelvoDownloadStore';
import { NvmeStateProvider } from '../../src/state/nvmeState';
import { createQueryClient } from '../../src/state/queryClient';
import { routes } from '../../src/shell/routes';

type Call = { cmd: string; args: Record<string, unknown> };
let calls: Call[];
let answers: Record<string, (args: Record<string, unknown>) => unknown>;

beforeEach(() => {
  calls = [];
  let id = 0;
  answers = {
    dev_mode: () => true,
    'plugin:event|listen': () => ++id,
    send_dbus_command: (a) => (a.commandType === 'get_config' ? '{"bays":{"bays":[]}}' : 'Command forwarded'),
  };
  window.webkit = {
    messageHandlers: {
      maelo: {
        postMessage: async (message: string) => {
          const call = JSON.parse(message) as Call;
          calls.push(call);
          const answer = answers[call.cmd];
          if (!answer) throw new Error(`command ${call.cmd} not found`);
          return JSON.stringify((await answer(call.args)) ?? null);
        },
      },
    },
  };
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const signedIn: StationAuth = {
  isLoading: false,
  isAuthenticated: true,
  user: { name: 'Ada Lovelace', email: 'ada@example.com' },
  loginWithLocalServer: async () => {},
  signInWaiting: false,
  signInExpired: false,
  cancelSignIn: async () => {},
  logout: () => {},
  getAccessTokenSilently: async () => 'token',
};

// The Kelvo download's back-end stays silent here: it has its own tests.
const kelvoDeps: KelvoDownloadDeps = {
  vantryGet: async () => [],
  invoke: (cmd, args) => invoke(cmd, args),
  listenProgress: (handler) => listenWhileMounted('iso-download-progress', (e) => handler(e.payload)),
};

function renderShell(auth: StationAuth = signedIn, path = '/') {
  const router = createMemoryRouter(routes, { initialEntries: [path] });
  const tree = (children: ReactNode) => (
    <QueryClientProvider client={createQueryClient()}>
      <DevModeProvider>
        <StationAuthContext.Provider value={auth}>
          <KelvoDownloadProvider deps={kelvoDeps}>
            <FlashStateProvider>
              <NvmeStateProvider>
                <HomeUIProvider>{children}</HomeUIProvider>
              </NvmeStateProvider>
            </FlashStateProvider>
          </KelvoDownloadProvider>
        </StationAuthContext.Provider>
      </DevModeProvider>
    </QueryClientProvider>
  );
  return { router, ...render(tree(<RouterProvider router={router} />)) };
}

const settle = () => act(async () => { for (let i = 0; i < 5; i++) await Promise.resolve(); });
const daemonEvent = (event_type: string, payload: object) =>
  act(() => window.__maeloIpc!.emit('dbus-event', JSON.stringify(JSON.stringify({ event_type, payload: JSON.stringify(payload) }))));

// The pages are chunks the router loads before its first render: load them
// once up front, so every test starts from a router that renders at once.
beforeAll(async () => {
  await Promise.all(['home', 'flash', 'kelvo', 'nvme', 'settings', 'logs'].map((p) => import(`../../src/pages/${p}/index.tsx`)));
}, 60000);

describe('the shell', () => {
  it('sends the load-time commands, the daemon listener first', async () => {
    renderShell();
    await settle();
    const relay = calls.filter((c) => c.cmd === 'send_dbus_command').map((c) => [c.args.commandType, c.args.payload]);
    expect(relay).toEqual(expect.arrayContaining([['get_config', ''], ['usb_worker_restart', '{}'], ['nvme_farm_scan', '{"refresh":false}']]));
    expect(calls.filter((c) => c.cmd === 'dev_mode')).toHaveLength(1);
    const listenAt = calls.findIndex((c) => c.cmd === 'plugin:event|listen' && c.args.event === 'dbus-event');
    const configAt = calls.findIndex((c) => c.args.commandType === 'get_config');
    const restartAt = calls.findIndex((c) => c.args.commandType === 'usb_worker_restart');
    expect(listenAt).toBeGreaterThanOrEqual(0);
    expect(listenAt).toBeLessThan(configAt);
    expect(configAt).toBeLessThan(restartAt);
  });

  it.each([
    ['sent once the listeners are in place', false],
    ['never sent when the owner left before registering', true],
  ])('load-time daemon commands are %s', async (_name, unmountFirst) => {
    const held: Array<() => void> = [];
    let id = 0;
    answers['plugin:event|listen'] = () => new Promise((resolve) => held.push(() => resolve(++id)));
    const { unmount } = renderShell();
    await settle();
    // One daemon-event listener serves the flash state, the NVMe state and
    // the daemon's presence, which also hears the core's presence changes;
    // the Kelvo download listens to its progress reports.
    expect(calls.filter((c) => c.cmd === 'plugin:event|listen').map((c) => c.args.event).sort()).toEqual(['daemon-presence', 'dbus-event', 'iso-download-progress']);
    expect(calls.filter((c) => c.cmd === 'send_dbus_command')).toEqual([]);
    if (unmountFirst) unmount();
    await act(async () => held.forEach((release) => release()));
    await settle();
    const relay = calls.filter((c) => c.cmd === 'send_dbus_command').map((c) => c.args.commandType);
    expect(relay.sort()).toEqual(unmountFirst ? [] : ['get_config', 'nvme_farm_scan', 'usb_worker_restart']);
    expect(calls.filter((c) => c.cmd === 'plugin:event|unlisten').length).toBe(unmountFirst ? 3 : 0);
  });

  it.each([
    ['loading', { ...signedIn, isLoading: true }, 'Loading...'],
    ['signed out', { ...signedIn, isAuthenticated: false }, 'Sign in to manage and authorize devices'],
    ['signed in', signedIn, 'Pending Approval'],
  ])('gate while %s', async (_state, auth, text) => {
    renderShell(auth);
    await settle();
    expect(screen.getByText(text)).toBeTruthy();
    expect(!!screen.queryByRole('navigation')).toBe(auth === signedIn);
  });

  it('returns the sign-in button after a failed start, leaving the one alert to the sign-in', async () => {
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    let fail!: (e: unknown) => void;
    renderShell({ ...signedIn, isAuthenticated: false, loginWithLocalServer: () => new Promise((_, r) => (fail = r)) });
    fireEvent.click(await screen.findByText('Sign In'));
    expect(screen.getByText('Opening browser...')).toBeTruthy();
    await act(async () => fail(new Error('no port')));
    expect(alert).not.toHaveBeenCalled();
    expect(screen.getByText('Sign In')).toBeTruthy();
  });

  it('navigates without reloading and highlights the exact path', async () => {
    const { router } = renderShell();
    await settle();
    fireEvent.click(await screen.findByLabelText('Flash'));
    // The page's chunk is fetched (and, here, transformed) when first shown.
    expect((await screen.findByRole('heading', { name: /USB Devices/ }, { timeout: 15000 })).textContent).toBe('USB Devices (0)');
    expect(router.state.location.pathname).toBe('/flash');
    expect(screen.getByLabelText('Flash').getAttribute('aria-current')).toBe('page');
    expect(screen.getByLabelText('Home').getAttribute('aria-current')).toBeNull();
    expect(screen.getByTitle('Developer mode — this table was started with MAELO_DEV set').textContent).toContain('DEV');
    expect(screen.getByText('AL')).toBeTruthy();
  }, 20000);

  it('shows no DEV badge when dev_mode fails', async () => {
    answers.dev_mode = () => { throw new Error('boom'); };
    renderShell();
    await settle();
    expect(screen.queryByText('DEV')).toBeNull();
  });

  it('shows the newest error as text and hides it 5 s after the newest', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    renderShell();
    await settle();
    daemonEvent('error_event', { worker: 'sticker_printer', message: '<b>first</b>', action: null, stderr: null });
    act(() => vi.advanceTimersByTime(3000));
    daemonEvent('error_event', { worker: 'flasher', message: '<img src=x onerror=alert(1)>', action: null, stderr: 'tail' });
    expect(screen.getByRole('alert').textContent).toContain('Flasher');
    expect(screen.getByText('<img src=x onerror=alert(1)>')).toBeTruthy();
    expect(screen.getByRole('alert').querySelector('img')).toBeNull();
    expect(screen.getByTestId('logs-dot')).toBeTruthy();
    act(() => vi.advanceTimersByTime(4999));
    expect(screen.queryByRole('alert')).not.toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByRole('alert')).toBeNull();

    fireEvent.click(screen.getByLabelText('Logs'));
    expect(screen.queryByTestId('logs-dot')).toBeNull();
  });

  it.each([
    ['usb_monitor_watch', 'watch failed', 1],
    ['usb_monitor', 'USB monitor failed. Auto Restarting.', 1],
    ['usb_monitor', 'Failed to get USB devices', 0],
  ])('an error from %s "%s" restarts the USB monitor %i time(s)', async (worker, message, restarts) => {
    renderShell();
    await settle();
    const before = calls.filter((c) => c.args.commandType === 'usb_worker_restart').length;
    daemonEvent('error_event', { worker, message, action: null, stderr: null });
    await settle();
    expect(calls.filter((c) => c.args.commandType === 'usb_worker_restart').length - before).toBe(restarts);
    expect(screen.getByRole('alert').textContent).toContain(message);
  });

  it('drops events that do not parse, telling only the console', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    renderShell();
    await settle();
    act(() => window.__maeloIpc!.emit('dbus-event', JSON.stringify('not json')));
    act(() => window.__maeloIpc!.emit('dbus-event', JSON.stringify(JSON.stringify({ event_type: 'error_event', payload: '{x' }))));
    act(() => window.__maeloIpc!.emit('dbus-event', '{broken'));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(logged.mock.calls.filter((c) => c[0] === 'Failed to parse dbus event:')).toHaveLength(2);
    logged.mockRestore();
  });
});

describe('useDevMode', () => {
  it('refuses use outside its provider', () => {
    const Probe = () => { useDevMode(); return null; };
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => render(<Probe />)).toThrow('useDevMode must be used within DevModeProvider');
  });
});
