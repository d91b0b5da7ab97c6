// The Kelvo release choice and image download. What the shell reads of it
// (the navigation bar's badge) is here; the rest comes with the Kelvo page.
import { createContext, useContext, type ReactNode } from 'react';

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
