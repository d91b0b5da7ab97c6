// Sign-in: the identity provider's SDK, configured for the station, with the
// loopback sign-in through the system browser added to it.
//
// Inside the station window a sign-in runs in the system browser: the core's
// loopback receiver takes the provider's redirect and reports it as
// "auth-callback", which completes the sign-in and reloads the UI. A redirect
// callback in the page's own URL is never processed there.
import type { Auth0Client, User } from '@auth0/auth0-spa-js';
import { createContext, Fragment, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { errorText, invoke, isInWebview, listen, openUrl } from '../bridge/bridge';
import { AppEvents } from '../bridge/names';
import { buildSettings } from '../shared/buildSettings';
import {
  authorizeUrl, codeChallenge, randomString, SCOPE, STATE_LENGTH, transactionKey, VERIFIER_LENGTH,
  type PendingTransaction,
} from './pkce';
import { renewalFailure } from './renewal';

export interface StationUser {
  name?: string | null;
  email?: string | null;
}

export interface StationAuth {
  isLoading: boolean;
  isAuthenticated: boolean;
  user: StationUser | null;
  loginWithLocalServer(): Promise<void>;
  // A loopback sign-in is started and waits for its redirect.
  signInWaiting: boolean;
  // The last sign-in waited longer than SIGN_IN_LIMIT_MS and was ended.
  signInExpired: boolean;
  // Ends a waiting sign-in: its receiver stops and its transaction is forgotten.
  cancelSignIn(): Promise<void>;
  logout(): void;
  getAccessTokenSilently(): Promise<string>;
}

export const StationAuthContext = createContext<StationAuth | null>(null);

// What reaches the console of a failure: its name and message, never the
// error object, whose fields may carry the callback's state.
export function describeError(error: unknown): string {
  if (error instanceof Error) return `${error.name}: ${error.message}`;
  return String(error);
}

// How long a started sign-in waits for its redirect: the provider may be down,
// or the operator may have closed the browser's tab.
export const SIGN_IN_LIMIT_MS = 10 * 60 * 1000;

const centred = (text: string) => <div className="center-screen">{text}</div>;

// The SDK is fetched after the first screen's scripts: the sign-in card works
// without it, and everything that needs it waits for the client.
async function createClient(): Promise<Auth0Client> {
  const { Auth0Client } = await import('@auth0/auth0-spa-js');
  return new Auth0Client({
    domain: buildSettings.authTenantUrl,
    clientId: buildSettings.authClientId,
    authorizationParams: { redirect_uri: window.location.origin, audience: buildSettings.authAudience, scope: SCOPE },
    cacheLocation: 'localstorage',
    useRefreshTokens: true,
  });
}

// True when the SDK's cache holds nothing of this client: no user, no
// token, so the SDK would find the operator signed out. The card is then
// drawn without waiting for the SDK.
function knownSignedOut(): boolean {
  const prefix = `@@auth0spajs@@::${buildSettings.authClientId}`;
  try {
    for (let i = 0; i < localStorage.length; i++) if (localStorage.key(i)?.startsWith(prefix)) return false;
    return true;
  } catch {
    return false;
  }
}

const hasAuthParams = (search: string) => {
  const q = new URLSearchParams(search);
  return (q.has('code') || q.has('error')) && q.has('state');
};

// Writes the pending sign-in where the SDK's redirect handling reads it and
// opens the provider's page in the system browser. The receiver is given the
// state: only the redirect that carries it ends the receiver. The window hands
// the browser a page of the operator's own that forwards to the provider, so
// the state and the challenge reach no command line that another local user
// could read (a program of the operator's own can still read that page).
async function startLoopbackSignIn() {
  const verifier = randomString(VERIFIER_LENGTH);
  const challenge = await codeChallenge(verifier);
  const state = randomString(STATE_LENGTH);
  const redirectUri = await invoke<string>('start_auth_server', { state });
  const transaction: PendingTransaction = {
    state,
    code_verifier: verifier,
    redirect_uri: redirectUri,
    appState: {},
    audience: buildSettings.authAudience,
    scope: SCOPE,
  };
  sessionStorage.setItem(transactionKey(buildSettings.authClientId), JSON.stringify(transaction));
  await openUrl(
    authorizeUrl({
      tenantUrl: buildSettings.authTenantUrl,
      clientId: buildSettings.authClientId,
      redirectUri,
      audience: buildSettings.authAudience,
      state,
      challenge,
    }),
  );
}

export function Auth0ProviderWrapper({ children }: { children: ReactNode }) {
  const [mounted, setMounted] = useState(false);
  const [inWebview] = useState(isInWebview);
  // Settles with the client once the SDK is in, or with the reason it could not be made.
  const [client, setClient] = useState<Promise<Auth0Client> | null>(null);
  // In the window, with nothing of this client in the SDK's cache, the
  // operator is signed out: the card is drawn with the first frame after
  // mounting, without waiting for the SDK.
  const [sdk, setSdk] = useState<{ isLoading: boolean; user: User | null }>(() => ({
    isLoading: !(inWebview && knownSignedOut()),
    user: null,
  }));
  // Set once the client could not be made: no sign-in is started then.
  const clientFailed = useRef(false);
  const [processing, setProcessing] = useState(false);
  const [signInWaiting, setSignInWaiting] = useState(false);
  const [signInExpired, setSignInExpired] = useState(false);
  // Counts failed completions: the UI below is mounted anew after each, even
  // when the failure came before the processing text was ever drawn.
  const [generation, setGeneration] = useState(0);
  // Set while one "auth-callback" is being completed; a second is ignored.
  const handling = useRef(false);
  // Settles once the "auth-callback" listener is registered: a sign-in is
  // started only after that, since events are not replayed.
  const callbackListener = useRef<Promise<void>>(Promise.resolve());

  useEffect(() => setMounted(true), []);

  // The SDK, once mounted; it starts from its cache.
  useEffect(() => {
    if (!mounted) return;
    let alive = true;
    const made = createClient();
    // Callers see the failure when they use the client; it is told here once.
    made.catch(() => undefined);
    setClient(made);
    (async () => {
      let c: Auth0Client;
      try {
        c = await made;
      } catch (error) {
        console.error('[AUTH] Failed to create the sign-in client:', describeError(error));
        clientFailed.current = true;
        if (alive) setSdk({ isLoading: false, user: null });
        return;
      }
      if (!inWebview && hasAuthParams(window.location.search)) {
        try {
          await c.handleRedirectCallback();
        } catch (error) {
          console.error('[AUTH] Error handling callback:', describeError(error));
        }
        window.history.replaceState({}, document.title, window.location.pathname);
      }
      try {
        await c.checkSession();
      } catch (error) {
        console.error('[AUTH] Session check failed:', describeError(error));
      }
      let user: User | null = null;
      try {
        user = (await c.getUser()) ?? null;
      } catch (error) {
        console.error('[AUTH] Failed to read the signed-in user:', describeError(error));
      }
      if (alive) setSdk({ isLoading: false, user });
    })();
    return () => {
      alive = false;
    };
  }, [mounted, inWebview]);

  // The loopback callback, listened to for the whole UI load.
  useEffect(() => {
    if (!client || !inWebview) return;
    let active = true;
    let unlisten: (() => void) | undefined;
    const complete = async (url: unknown) => {
      if (handling.current) return;
      handling.current = true;
      setProcessing(true);
      try {
        if (typeof url !== 'string') throw new Error('the callback carries no URL');
        await (await client).handleRedirectCallback(url);
        window.location.reload();
      } catch (error) {
        console.error('[AUTH] Error handling callback:', describeError(error));
        // That attempt's receiver has ended, so it can never complete: the
        // operator starts again with "Sign In".
        sessionStorage.removeItem(transactionKey(buildSettings.authClientId));
        handling.current = false;
        setSignInWaiting(false);
        setProcessing(false);
        setGeneration((g) => g + 1);
      }
    };
    callbackListener.current = listen<{ url?: unknown }>(AppEvents.AUTH_CALLBACK, (e) => {
      if (active) void complete(e.payload?.url);
    }).then(
      (u) => {
        if (active) unlisten = u;
        else u();
      },
      (error) => console.error('[AUTH] Failed to setup listener:', errorText(error)),
    );
    return () => {
      active = false;
      unlisten?.();
    };
  }, [client, inWebview]);

  const loginWithLocalServer = useCallback(async () => {
    if (!client || clientFailed.current) throw new Error('sign-in is not ready yet');
    if (!inWebview) {
      await (await client).loginWithRedirect({ authorizationParams: { redirect_uri: window.location.origin } });
      return;
    }
    try {
      await callbackListener.current;
      setSignInExpired(false);
      await startLoopbackSignIn();
      setSignInWaiting(true);
    } catch (error) {
      console.error('[AUTH] Login error:', describeError(error));
      window.alert(`Failed to start authentication: ${errorText(error)}`);
      throw error;
    }
  }, [client, inWebview]);

  // The receiver is stopped after the transaction is forgotten: a redirect
  // that arrives in between finds no sign-in to complete.
  const cancelSignIn = useCallback(async () => {
    sessionStorage.removeItem(transactionKey(buildSettings.authClientId));
    try {
      await invoke<null>('stop_auth_server');
    } catch (error) {
      // The next start stops the receiver anyway.
      console.error('[AUTH] Failed to stop the sign-in receiver:', errorText(error));
    }
    setSignInWaiting(false);
  }, []);

  useEffect(() => {
    if (!signInWaiting) return;
    const timer = window.setTimeout(() => {
      void cancelSignIn().then(() => setSignInExpired(true));
    }, SIGN_IN_LIMIT_MS);
    return () => window.clearTimeout(timer);
  }, [signInWaiting, cancelSignIn]);

  const logout = useCallback(() => {
    if (!client) return;
    if (inWebview) {
      // Only this window forgets the operator; the browser's session stays.
      setSdk({ isLoading: false, user: null });
      client
        .then((c) => c.logout({ openUrl: false }))
        .catch((error) => console.error('[AUTH] Sign-out failed:', describeError(error)));
    } else {
      void client.then((c) => c.logout({ logoutParams: { returnTo: window.location.origin } }));
    }
  }, [client, inWebview]);

  const getAccessTokenSilently = useCallback(async () => {
    if (!client) throw new Error('sign-in is not ready yet');
    const c = await client;
    // Past the token's expiry this is a renewal at the identity provider;
    // its failure is told as the sign-in's, not as the caller's request's.
    const token = await c.getTokenSilently().catch((error: unknown) => {
      throw renewalFailure(error);
    });
    if (!token) throw new Error('no access token could be obtained');
    return token;
  }, [client]);

  const value = useMemo<StationAuth>(
    () => ({
      isLoading: sdk.isLoading,
      isAuthenticated: sdk.user !== null,
      user: sdk.user ? { name: sdk.user.name ?? null, email: sdk.user.email ?? null } : null,
      loginWithLocalServer,
      signInWaiting,
      signInExpired,
      cancelSignIn,
      logout,
      getAccessTokenSilently,
    }),
    [sdk, loginWithLocalServer, signInWaiting, signInExpired, cancelSignIn, logout, getAccessTokenSilently],
  );

  if (!mounted) return centred('Initializing...');
  return (
    <StationAuthContext.Provider value={value}>
      {processing ? centred('Processing authentication...') : <Fragment key={generation}>{children}</Fragment>}
    </StationAuthContext.Provider>
  );
}

export function useStationAuth(): StationAuth {
  const value = useContext(StationAuthContext);
  if (!value) throw new Error('useStationAuth must be used within Auth0ProviderWrapper');
  return value;
}
