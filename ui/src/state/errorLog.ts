// The in-memory error log fed by every "error_event" of the daemon.
import type { ErrorResponse } from '../bridge/dbusEvent';
import { ErrorOrigin } from '../bridge/names';

export const MAX_ERROR_LOG = 100;
export const TOAST_MS = 5000;

export interface ErrorLogEntry {
  id: number;
  timestamp: Date;
  worker: string;
  message: string;
  action?: string;
  stderr?: string;
}

export interface ErrorLogState {
  errorLog: ErrorLogEntry[];
  activeToast: ErrorLogEntry | null;
  unseenErrorCount: number;
  // The id counter of this UI load; clearing the log never resets it.
  nextId: number;
}

export const initialErrorLog: ErrorLogState = { errorLog: [], activeToast: null, unseenErrorCount: 0, nextId: 1 };

export type ErrorLogAction =
  | { type: 'error'; error: ErrorResponse; at: Date }
  | { type: 'dismissToast' }
  | { type: 'clearUnseen' }
  | { type: 'clear' };

export function errorLogReducer(state: ErrorLogState, action: ErrorLogAction): ErrorLogState {
  switch (action.type) {
    case 'error': {
      const { worker, message, action: act, stderr } = action.error;
      const entry: ErrorLogEntry = { id: state.nextId, timestamp: action.at, worker, message };
      if (act != null) entry.action = act;
      if (stderr != null) entry.stderr = stderr;
      return {
        errorLog: [entry, ...state.errorLog].slice(0, MAX_ERROR_LOG),
        activeToast: entry,
        unseenErrorCount: state.unseenErrorCount + 1,
        nextId: state.nextId + 1,
      };
    }
    case 'dismissToast':
      return { ...state, activeToast: null };
    case 'clearUnseen':
      return { ...state, unseenErrorCount: 0 };
    case 'clear':
      return { ...state, errorLog: [], unseenErrorCount: 0, activeToast: null };
  }
}

const DISPLAY_NAMES: Record<string, string> = {
  flasher: 'Flasher',
  sticker_printer: 'Printer',
  usb_monitor: 'USB Monitor',
  dbus: 'DBus',
};

export function workerDisplayName(worker: string): string {
  return Object.hasOwn(DISPLAY_NAMES, worker) ? DISPLAY_NAMES[worker] : worker;
}

// The daemon's start-up notice restarts the USB monitor like a watch error.
// A monitor that itself failed sends the same text with its error in stderr:
// restarting on that would loop for as long as the failure lasts.
export const USB_MONITOR_STARTUP_NOTICE = 'USB monitor failed. Auto Restarting.';

export const isStartupNotice = (error: ErrorResponse) =>
  error.worker === ErrorOrigin.USB_MONITOR && error.message === USB_MONITOR_STARTUP_NOTICE && error.stderr == null;

// A watch error restarts the monitor at once; the notice restarts it as one
// of the signals of a daemon's start (see daemonPresence.ts), so a start
// that also shows as its owner returning restarts it once.
export function restartsUsbMonitor(error: ErrorResponse): boolean {
  return error.worker === ErrorOrigin.USB_MONITOR_WATCH || isStartupNotice(error);
}
