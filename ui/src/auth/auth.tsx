// The sign-in context the shell reads. Sign-in itself is not part of this
// build yet: the operator stays signed out and starting a sign-in fails.
import { createContext, useContext, useEffect, useState, type ReactNode } from 'react';

export interface StationUser {
  name?: string | null;
  email?: string | null;
}

export interface StationAuth {
  isLoading: boolean;
  isAuthenticated: boolean;
  user: StationUser | null;
  loginWithLocalServer(): Promise<void>;
  logout(): void;
  getAccessTokenSilently(): Promise<string>;
}

export const StationAuthContext = createContext<StationAuth | null>(null);

const SIGNED_OUT: StationAuth = {
  isLoading: false,
  isAuthenticated: false,
  user: null,
  loginWithLocalServer: async () => {
    throw new Error('Sign-in is not available in this build');
  },
  logout: () => {},
  getAccessTokenSilently: async () => {
    throw new Error('Not signed in');
  },
};

// Renders its children only once it has been mounted.
export function Auth0ProviderWrapper({ children }: { children: ReactNode }) {
  const [mounted, setMounted] = useState(false);
  useEffect(() => setMounted(true), []);
  return <StationAuthContext.Provider value={SIGNED_OUT}>{mounted ? children : null}</StationAuthContext.Provider>;
}

export function useStationAuth(): StationAuth {
  const value = useContext(StationAuthContext);
  if (!value) throw new Error('useStationAuth must be used within Auth0ProviderWrapper');
  return value;
}
