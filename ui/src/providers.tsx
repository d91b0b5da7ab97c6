// Providers whose state belongs to later pages. The shell mounts them in
// their place; their behaviour beyond what the shell reads is not built yet.
import { createContext, useContext, useEffect, type ReactNode } from 'react';
import { errorText, sendDbusCommand } from './bridge';
import { CommandTypes } from './names';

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

// The NVMe dock's first scan, without a dock cycle, at every UI load.
export function NvmeStateProvider({ children }: { children: ReactNode }) {
  useEffect(() => {
    sendDbusCommand(CommandTypes.NVME_FARM_SCAN, JSON.stringify({ refresh: false })).catch((e) =>
      console.error('Failed to scan the NVMe dock:', errorText(e)),
    );
  }, []);
  return <>{children}</>;
}

export function HomeUIProvider({ children }: { children: ReactNode }) {
  return <>{children}</>;
}

export function UpdateNotifier() {
  return null;
}
