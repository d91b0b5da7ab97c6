// The flash state's share that the shell needs: the station record loaded at
// every UI load, the USB monitor restart, and the error log with its toast.
import { createContext, useCallback, useContext, useEffect, useReducer, useRef, useState, type ReactNode } from 'react';
import { errorText, sendDbusCommand } from '../bridge/bridge';
import { subscribeDaemonEvents, type DaemonEventRecord } from '../bridge/daemonEvents';
import { readErrorResponse } from '../bridge/dbusEvent';
import { CommandTypes, EventTypes } from '../bridge/names';
import { errorLogReducer, initialErrorLog, restartsUsbMonitor, TOAST_MS, type ErrorLogEntry } from './errorLog';

export interface FlashState {
  stationConfig: unknown;
  errorLog: ErrorLogEntry[];
  activeToast: ErrorLogEntry | null;
  unseenErrorCount: number;
  dismissToast(): void;
  clearUnseenErrors(): void;
  clearErrorLog(): void;
}

export const FlashStateContext = createContext<FlashState | null>(null);

export function FlashStateProvider({ children }: { children: ReactNode }) {
  const [log, dispatch] = useReducer(errorLogReducer, initialErrorLog);
  const [stationConfig, setStationConfig] = useState<unknown>(null);
  const toastTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => {
    let mounted = true;
    const onDaemonEvent = (event: DaemonEventRecord) => {
      if (event.eventType !== EventTypes.ERROR_EVENT) return;
      const error = readErrorResponse(event.payload);
      if (!error) return;
      if (restartsUsbMonitor(error))
        sendDbusCommand(CommandTypes.USB_WORKER_RESTART, '{}').catch((e) =>
          console.error('Failed to restart the USB monitor:', errorText(e)),
        );
      dispatch({ type: 'error', error, at: new Date() });
      clearTimeout(toastTimer.current);
      toastTimer.current = setTimeout(() => dispatch({ type: 'dismissToast' }), TOAST_MS);
    };
    const sub = subscribeDaemonEvents(onDaemonEvent, {
      onInvalid: (e) => console.error('Failed to parse dbus event:', e),
    });
    // The listener is in place before the commands whose events it reads.
    sub.ready.then(() => {
      if (!mounted) return;
      sendDbusCommand('get_config', '').then(
        (text) => {
          try {
            if (mounted) setStationConfig(JSON.parse(text));
          } catch (e) {
            console.error('Failed to read the station config:', errorText(e));
          }
        },
        (e) => console.error('Failed to load the station config:', errorText(e)),
      );
      sendDbusCommand(CommandTypes.USB_WORKER_RESTART, '{}').catch((e) =>
        console.error('Failed to initialize USB monitor:', errorText(e)),
      );
    });
    return () => {
      mounted = false;
      sub.stop();
      clearTimeout(toastTimer.current);
    };
  }, []);

  const dismissToast = useCallback(() => dispatch({ type: 'dismissToast' }), []);
  const clearUnseenErrors = useCallback(() => dispatch({ type: 'clearUnseen' }), []);
  const clearErrorLog = useCallback(() => dispatch({ type: 'clear' }), []);

  return (
    <FlashStateContext.Provider
      value={{
        stationConfig,
        errorLog: log.errorLog,
        activeToast: log.activeToast,
        unseenErrorCount: log.unseenErrorCount,
        dismissToast,
        clearUnseenErrors,
        clearErrorLog,
      }}
    >
      {children}
    </FlashStateContext.Provider>
  );
}

export function useFlashState(): FlashState {
  const value = useContext(FlashStateContext);
  if (!value) throw new Error('useFlashState must be used within FlashStateProvider');
  return value;
}
