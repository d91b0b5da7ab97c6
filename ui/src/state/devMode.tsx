import { createContext, useContext, useEffect, useState, type ReactNode } from 'react';
import { invoke } from '../bridge/bridge';

interface DevModeValue {
  devMode: boolean;
  devModeResolved: boolean;
}

const DevModeContext = createContext<DevModeValue | null>(null);

// Asks the core once per UI load; a failure counts as off.
export function DevModeProvider({ children }: { children: ReactNode }) {
  const [value, setValue] = useState<DevModeValue>({ devMode: false, devModeResolved: false });
  useEffect(() => {
    let mounted = true;
    invoke<boolean>('dev_mode')
      .then(
        (on) => on === true,
        () => false,
      )
      .then((devMode) => mounted && setValue({ devMode, devModeResolved: true }));
    return () => {
      mounted = false;
    };
  }, []);
  return <DevModeContext.Provider value={value}>{children}</DevModeContext.Provider>;
}

export function useDevMode(): DevModeValue {
  const value = useContext(DevModeContext);
  if (!value) throw new Error('useDevMode must be used within DevModeProvider');
  return value;
}
