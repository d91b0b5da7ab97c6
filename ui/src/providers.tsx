// Providers whose state belongs to later pages. The shell mounts them in
// their place; their behaviour beyond what the shell reads is not built yet.
import { createContext, useContext, useEffect, type ReactNode } from 'react';
import { errorText, listenWhileMounted, sendDbusCommand } from './bridge';
import { AppEvents, CommandTypes } from './names';

export type KelvoDownloadPhase = 'idle' | 'downloading' | 'error';
export interface KelvoDownloadSummary {
  phase: KelvoDownloadPhase;
  percent: number;
}
export const KelvoDownloadContext = createContext<KelvoDownloadSummary>({ phase: 'idle', percent: 0 });
export const useKelvoDownload = () => useContext(KelvoDownloadContext);

export function KelvoDownloadProvider({ children }: { children: ReactNode }) {
  return <KelvoDownloadContext.Provider value={{ phase: 'idle', percent: 0 }}>{children}</KelvoDownloadContext.Provider>;
}

// The NVMe dock's first scan, without a dock cycle, at every UI load. Its
// answer comes back as a "dbus-event", so the listener is in place before the
// scan is sent; the dock state that reads the answer comes with the NVMe page.
export function NvmeStateProvider({ children }: { children: ReactNode }) {
  useEffect(() => {
    let mounted = true;
    const sub = listenWhileMounted<string>(AppEvents.DBUS_EVENT, () => {});
    sub.ready.then(() => {
      if (!mounted) return;
      sendDbusCommand(CommandTypes.NVME_FARM_SCAN, JSON.stringify({ refresh: false })).catch((e) =>
        console.error('Failed to list NVMe packages:', errorText(e)),
      );
    });
    return () => {
      mounted = false;
      sub.stop();
    };
  }, []);
  return <>{children}</>;
}

export function HomeUIProvider({ children }: { children: ReactNode }) {
  return <>{children}</>;
}

export function UpdateNotifier() {
  return null;
}
