// The Kelvo release choice and image download, mounted once per UI load:
// the state survives moves between pages and a running download goes on.
import { createContext, useContext, useEffect, useMemo, useState, useSyncExternalStore, type ReactNode } from 'react';
import { useStationAuth } from '../auth/auth';
import { vantryGet } from '../backend/vantryApi';
import { invoke, listenWhileMounted } from '../bridge/bridge';
import { AppEvents } from '../bridge/names';
import { useDevMode } from './devMode';
import { KelvoDownloadStore, type KelvoDownloadDeps, type KelvoDownloadState } from './kelvoDownloadStore';

export type { KelvoDownloadPhase, KelvoDownloadState, KelvoUpdateStatus } from './kelvoDownloadStore';
export type { ReleaseOption } from './kelvoReleases';

export interface KelvoDownload extends KelvoDownloadState {
  loadKelvoReleases(preferredReleaseId?: number | null): Promise<void>;
  selectRelease(releaseId: number): void;
  downloadIso(): Promise<void>;
}

const KelvoDownloadContext = createContext<KelvoDownload | null>(null);

const stationDeps = (): KelvoDownloadDeps => ({
  vantryGet,
  invoke,
  listenProgress: (handler) => listenWhileMounted(AppEvents.ISO_DOWNLOAD_PROGRESS, (e) => handler(e.payload)),
  nextFrame: (draw) => void requestAnimationFrame(draw),
});

export function KelvoDownloadProvider({ children, deps }: { children: ReactNode; deps?: KelvoDownloadDeps }) {
  const [store] = useState(() => new KelvoDownloadStore(deps ?? stationDeps()));
  const { devMode, devModeResolved } = useDevMode();
  const { isAuthenticated, isLoading, getAccessTokenSilently } = useStationAuth();
  // The actions read sign-in and developer mode as last rendered.
  store.setEnvironment({ isAuthenticated, isLoading, devMode, getAccessTokenSilently });

  useEffect(() => store.start(), [store]);
  useEffect(() => {
    if (devModeResolved) store.onEnvironmentChange();
  }, [store, devModeResolved, devMode, isAuthenticated, isLoading, getAccessTokenSilently]);

  const state = useSyncExternalStore(store.subscribe, store.getSnapshot);
  const value = useMemo<KelvoDownload>(
    () => ({
      ...state,
      loadKelvoReleases: store.loadKelvoReleases,
      selectRelease: store.selectRelease,
      downloadIso: store.downloadIso,
    }),
    [state, store],
  );
  return <KelvoDownloadContext.Provider value={value}>{children}</KelvoDownloadContext.Provider>;
}

export function useKelvoDownload(): KelvoDownload {
  const value = useContext(KelvoDownloadContext);
  if (!value) throw new Error('useKelvoDownload must be used within KelvoDownloadProvider');
  return value;
}
