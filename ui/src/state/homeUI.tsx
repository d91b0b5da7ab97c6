// What the home page keeps across page changes for the whole UI load: the
// devices the operator has hidden from the pending list, whether hidden ones
// are listed anyway, and the per-device label writes, which may still be
// running when the operator moves to another page.
import { createContext, useContext, useMemo, useState, type ReactNode } from 'react';
import { LabelWriter } from './labelWrites';

export interface HomeUI {
  hiddenDeviceIds: ReadonlySet<string>;
  showHidden: boolean;
  setHiddenDeviceIds(ids: ReadonlySet<string> | ((ids: ReadonlySet<string>) => ReadonlySet<string>)): void;
  setShowHidden(show: boolean | ((show: boolean) => boolean)): void;
}

const HomeUIContext = createContext<HomeUI | null>(null);
const LabelWriterContext = createContext<LabelWriter | null>(null);

export function HomeUIProvider({ children }: { children: ReactNode }) {
  const [hiddenDeviceIds, setHiddenDeviceIds] = useState<ReadonlySet<string>>(() => new Set());
  const [showHidden, setShowHidden] = useState(false);
  const [labelWriter] = useState(() => new LabelWriter());
  const value = useMemo<HomeUI>(
    () => ({ hiddenDeviceIds, showHidden, setHiddenDeviceIds, setShowHidden }),
    [hiddenDeviceIds, showHidden],
  );
  return (
    <HomeUIContext.Provider value={value}>
      <LabelWriterContext.Provider value={labelWriter}>{children}</LabelWriterContext.Provider>
    </HomeUIContext.Provider>
  );
}

export function useHomeUI(): HomeUI {
  const value = useContext(HomeUIContext);
  if (!value) throw new Error('useHomeUI must be used within HomeUIProvider');
  return value;
}

export function useLabelWriter(): LabelWriter {
  const value = useContext(LabelWriterContext);
  if (!value) throw new Error('useLabelWriter must be used within HomeUIProvider');
  return value;
}
