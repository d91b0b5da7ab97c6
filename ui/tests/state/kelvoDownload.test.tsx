// The provider's automatic load: once developer mode is known, and again
// only when the sign-in state, the developer flag or the token supply changes.
import { act, cleanup, render } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { StationAuthContext, type StationAuth } from '../../src/auth/auth';
import { DevModeProvider } from '../../src/state/devMode';
import { KelvoDownloadProvider, useKelvoDownload } from '../../src/state/kelvoDownload';
import type { KelvoDownloadDeps } from '../../src/state/kelvoDownloadStore';

let devModeAnswer: Promise<string>;
let releaseDevMode: (v: string) => void;
let requests: string[];
let listens: number;
let unlistens: number;

beforeEach(() => {
  devModeAnswer = new Promise((r) => (releaseDevMode = r));
  window.webkit = {
    messageHandlers: {
      maelo: {
        postMessage: async (message: string) => {
          const call = JSON.parse(message);
          if (call.cmd === 'dev_mode') return devModeAnswer;
          throw new Error(`command ${call.cmd} not found`);
        },
      },
    },
  };
  requests = [];
  listens = 0;
  unlistens = 0;
});
afterEach(cleanup);

const deps: KelvoDownloadDeps = {
  vantryGet: async (path) => {
    requests.push(path);
    return [];
  },
  invoke: async () => null as never,
  listenProgress: () => {
    listens++;
    return { ready: Promise.resolve(), stop: () => void unlistens++ };
  },
};

const auth = (over: Partial<StationAuth> = {}): StationAuth => ({
  isLoading: false,
  isAuthenticated: true,
  user: null,
  loginWithLocalServer: async () => {},
  signInWaiting: false,
  signInExpired: false,
  cancelSignIn: async () => {},
  logout: () => {},
  getAccessTokenSilently: tokenSupply,
  ...over,
});
const tokenSupply = async () => 'token';

let seen: ReturnType<typeof useKelvoDownload> | null = null;
function Probe() {
  seen = useKelvoDownload();
  return null;
}
const tree = (a: StationAuth, children: ReactNode = <Probe />) => (
  <DevModeProvider>
    <StationAuthContext.Provider value={a}>
      <KelvoDownloadProvider deps={deps}>{children}</KelvoDownloadProvider>
    </StationAuthContext.Provider>
  </DevModeProvider>
);
const settle = () => act(async () => { for (let i = 0; i < 10; i++) await Promise.resolve(); });

describe('the automatic load', () => {
  it('waits for developer mode, then loads once per change of sign-in or token supply', async () => {
    const view = render(tree(auth()));
    await settle();
    expect(requests).toEqual([]);
    releaseDevMode('true');
    await settle();
    expect(requests).toEqual(['/distributions']);
    expect(seen?.releasesError).toBe('The kelvo-lenovo distribution was not found in Vantry.');

    // A new render with the same sign-in and token supply loads nothing.
    view.rerender(tree(auth()));
    await settle();
    expect(requests).toHaveLength(1);
    // A new token supply loads again.
    view.rerender(tree(auth({ getAccessTokenSilently: async () => 'other' })));
    await settle();
    expect(requests).toHaveLength(2);
    // Signing out resets; while the sign-in state loads nothing happens.
    view.rerender(tree(auth({ isAuthenticated: false })));
    await settle();
    expect(seen).toMatchObject({ releasesError: null, releaseOptions: [], updateStatus: 'idle' });
    view.rerender(tree(auth({ isLoading: true, isAuthenticated: false })));
    await settle();
    expect(requests).toHaveLength(2);
    view.unmount();
    expect([listens, unlistens]).toEqual([1, 1]);
  });

  it('fails outside its provider with its own text', () => {
    const spy = console.error;
    console.error = () => {};
    try {
      expect(() => render(<Probe />)).toThrow('useKelvoDownload must be used within KelvoDownloadProvider');
    } finally {
      console.error = spy;
    }
  });
});
