// The UI-wide flash state: the boards in the bays, flashing and printing,
// the station record with the selected hardware number and NVMe choice, and
// the error log with its toast. Mounted once per UI load, outside the
// sign-in gate.
import { createContext, useContext, useEffect, useMemo, useState, useSyncExternalStore, type ReactNode } from 'react';
import { sendDbusCommand } from '../bridge/bridge';
import { subscribeDaemonEvents } from '../bridge/daemonEvents';
import { daemonPresence } from './daemonPresence';
import type { ErrorLogState } from './errorLog';
import type { Device } from './flashRecords';
import type { FlashData } from './flashReducer';
import { FlashStore, type ConfigChange } from './flashStore';

export type { ConfigChange } from './flashStore';
export type { Bay, Device, ParsedFlashError, StationConfig, StickerConfig } from './flashRecords';

// The provided value: the data of the flash state (with the error log's
// three fields in place of the log record) and its actions.
export type FlashState = Omit<FlashData, 'log'> &
  Pick<ErrorLogState, 'errorLog' | 'activeToast' | 'unseenErrorCount'> & {
    flashAll(hardwareNumber: string): void;
    printDevice(device: Device): void;
    printAll(): void;
    refreshConfig(): Promise<void>;
    // Change the selection at once and write it into the station record.
    setHardwareNumber(hardwareNumber: string): void;
    setNvmePreflashed(nvmePreflashed: boolean): void;
    // Queues a write of the station record after every earlier one; see
    // FlashStore.persistConfig.
    persistConfig(change: ConfigChange): Promise<boolean>;
    dismissToast(): void;
    clearUnseenErrors(): void;
    clearErrorLog(): void;
  };

export const FlashStateContext = createContext<FlashState | null>(null);

export function FlashStateProvider({ children }: { children: ReactNode }) {
  const [store] = useState(() => new FlashStore({ send: sendDbusCommand, presence: daemonPresence }));
  const s = useSyncExternalStore(store.subscribe, store.getState);

  useEffect(() => {
    let mounted = true;
    store.activate();
    const sub = subscribeDaemonEvents((event) => store.handleEvent(event), {
      onInvalid: (error) => store.handleInvalidEvent(error),
    });
    // The listener is in place before the commands whose events it reads.
    sub.ready.then(() => {
      if (mounted) store.sendLoadCommands();
    });
    return () => {
      mounted = false;
      sub.stop();
      store.deactivate();
    };
  }, [store]);

  const value = useMemo<FlashState>(() => {
    const { log, ...data } = s;
    return {
      ...data,
      errorLog: log.errorLog,
      activeToast: log.activeToast,
      unseenErrorCount: log.unseenErrorCount,
      flashAll: store.flashAll,
      printDevice: store.printDevice,
      printAll: store.printAll,
      refreshConfig: store.refreshConfig,
      setHardwareNumber: store.setHardwareNumber,
      setNvmePreflashed: store.setNvmePreflashed,
      persistConfig: store.persistConfig,
      dismissToast: store.dismissToast,
      clearUnseenErrors: store.clearUnseenErrors,
      clearErrorLog: store.clearErrorLog,
    };
  }, [s, store]);

  return <FlashStateContext.Provider value={value}>{children}</FlashStateContext.Provider>;
}

export function useFlashState(): FlashState {
  const value = useContext(FlashStateContext);
  if (!value) throw new Error('useFlashState must be used within FlashStateProvider');
  return value;
}
