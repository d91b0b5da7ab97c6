// The flash state as data and every step that changes it. Each step takes
// the latest state and returns a new one; sets and maps are replaced by
// changed copies, never changed in place, so every view sees each change.
import type { ErrorResponse } from '../bridge/dbusEvent';
import { ErrorOrigin } from '../bridge/names';
import { DEFAULT_HARDWARE_NUMBER, isHardwareNumberOption } from '../shared/boardTable';
import { errorLogReducer, initialErrorLog, type ErrorLogState } from './errorLog';
import type { Device, FlashResponse, ParsedFlashError, StationConfig } from './flashRecords';

export interface FlashData {
  devices: readonly Device[];
  flashingDevices: ReadonlySet<string>;
  // Bay number to the serial (or, without one, the device id) last recorded there.
  flashedBays: ReadonlyMap<number, string>;
  failedBays: ReadonlyMap<number, string>;
  bayErrors: ReadonlyMap<number, ParsedFlashError>;
  printingDevices: ReadonlySet<string>;
  flashAllPending: boolean;
  printAllPending: boolean;
  // The ids listed when the last flash request was sent, until that run ends.
  flashSessionDevices: ReadonlySet<string>;
  log: ErrorLogState;
  config: StationConfig | null;
  hardwareNumber: string;
  nvmePreflashed: boolean;
  // Why no board can be listed, until the next "usb_change": the USB monitor
  // ended with an error, or the daemon cannot be reached.
  usbMonitorDown: UsbMonitorDown | null;
  // The boards are as listed before the daemon went away (at this time),
  // until a daemon's monitor lists them again.
  staleSince: Date | null;
}

export type UsbMonitorDown = { kind: 'failed' | 'unreachable'; text: string };

export const initialFlashData: FlashData = {
  devices: [],
  flashingDevices: new Set(),
  flashedBays: new Map(),
  failedBays: new Map(),
  bayErrors: new Map(),
  printingDevices: new Set(),
  flashAllPending: false,
  printAllPending: false,
  flashSessionDevices: new Set(),
  log: initialErrorLog,
  config: null,
  hardwareNumber: DEFAULT_HARDWARE_NUMBER,
  nvmePreflashed: false,
  usbMonitorDown: null,
  staleSince: null,
};

export type FlashAction =
  | { type: 'usbChange'; devices: readonly Device[] }
  | { type: 'flashStarted'; success: boolean }
  | { type: 'flashResult'; response: FlashResponse }
  | { type: 'printEnded' }
  | { type: 'error'; error: ErrorResponse; at: Date }
  // A daemon command failed with a text that means no daemon answers.
  | { type: 'daemonUnreachable'; text: string }
  // The daemon's bus name lost its owner, and with it every job it ran.
  | { type: 'daemonLost'; at: Date }
  // A daemon owns the name again.
  | { type: 'daemonBack' }
  | { type: 'flashRequested' }
  | { type: 'flashRequestFailed' }
  | { type: 'printRequested'; device: Device }
  | { type: 'printRequestFailed'; id: string }
  | { type: 'printAllRequested'; targets: readonly Device[] }
  | { type: 'printAllRequestFailed' }
  // takeSelection: the record's hardware number and NVMe choice become the
  // selection (a load); without it only the record is kept.
  | { type: 'configLoaded'; config: StationConfig; takeSelection: boolean }
  | { type: 'configWritten'; config: StationConfig }
  | { type: 'hardwareNumberChosen'; hardwareNumber: string }
  | { type: 'nvmePreflashedChosen'; nvmePreflashed: boolean }
  | { type: 'dismissToast' }
  | { type: 'clearUnseen' }
  | { type: 'clearLog' };

export type Warn = (text: string) => void;

// The value a bay record holds for a board: its serial, else its port path.
export const recordValue = (device: Device): string => device.serial ?? device.id;

export const isFlashBusy = (s: FlashData) => s.flashAllPending || s.flashingDevices.size > 0;
export const isPrintBusy = (s: FlashData) => s.printAllPending || s.printingDevices.size > 0;

const NO_LOG_ERROR: ParsedFlashError = {
  title: 'No flash log produced',
  action: 'Device may not have entered recovery mode, or the script crashed before reaching it.',
};

const EMPTY_SET: ReadonlySet<string> = new Set();

// A flash the daemon took with it when it went: its tools were ended with it,
// so none of its boards can count as flashed.
export const DAEMON_LOST_ERROR: ParsedFlashError = {
  title: 'The daemon went away during the flash',
  action: 'The board was not flashed completely. Flash it again once the daemon is back.',
};

function daemonLost(s: FlashData, at: Date): FlashData {
  const next = { ...s, staleSince: s.staleSince ?? at, printingDevices: EMPTY_SET, printAllPending: false };
  if (!isFlashBusy(s) && s.flashSessionDevices.size === 0) return next;
  const flashed = new Map(s.flashedBays);
  const failed = new Map(s.failedBays);
  const errors = new Map(s.bayErrors);
  for (const d of s.devices) {
    if (!s.flashingDevices.has(d.id) && !s.flashSessionDevices.has(d.id)) continue;
    failed.set(d.bay, recordValue(d));
    flashed.delete(d.bay);
    errors.set(d.bay, DAEMON_LOST_ERROR);
  }
  return {
    ...next,
    flashedBays: flashed,
    failedBays: failed,
    bayErrors: errors,
    flashingDevices: EMPTY_SET,
    flashSessionDevices: EMPTY_SET,
    flashAllPending: false,
  };
}

// A board listed again with a serial while nothing is flashed: records of its
// bay that name another board go, and a bay without a record takes it as
// flashed. A board without serial only leaves the flashing set.
function usbChange(s: FlashData, listed: readonly Device[]): FlashData {
  const devices = [...listed].sort((a, b) => a.bay - b.bay);
  const busy = isFlashBusy(s);
  let flashed: Map<number, string> | null = null;
  let failed: Map<number, string> | null = null;
  let errors: Map<number, ParsedFlashError> | null = null;
  let flashing: Set<string> | null = null;
  for (const d of devices) {
    if (d.serial === null) {
      if ((flashing ?? s.flashingDevices).has(d.id)) (flashing ??= new Set(s.flashingDevices)).delete(d.id);
      continue;
    }
    if (busy) continue;
    flashed ??= new Map(s.flashedBays);
    failed ??= new Map(s.failedBays);
    errors ??= new Map(s.bayErrors);
    if (flashed.has(d.bay) && flashed.get(d.bay) !== d.serial) flashed.delete(d.bay);
    if (failed.has(d.bay) && failed.get(d.bay) !== d.serial) {
      failed.delete(d.bay);
      errors.delete(d.bay);
    }
    if (!flashed.has(d.bay) && !failed.has(d.bay)) flashed.set(d.bay, d.serial);
  }
  return {
    ...s,
    devices,
    flashedBays: flashed ?? s.flashedBays,
    failedBays: failed ?? s.failedBays,
    bayErrors: errors ?? s.bayErrors,
    flashingDevices: flashing ?? s.flashingDevices,
    // A listing comes only from a running monitor.
    usbMonitorDown: null,
    staleSince: null,
  };
}

function flashResult(s: FlashData, r: FlashResponse, warn: Warn): FlashData {
  const flashed = new Map(s.flashedBays);
  const failed = new Map(s.failedBays);
  const errors = new Map(s.bayErrors);
  const byId = new Map<string, Device>();
  for (const d of s.devices) if (!byId.has(d.id)) byId.set(d.id, d);
  const reported = new Set(r.flashStatus.map(([path]) => path));
  for (const id of s.flashSessionDevices) {
    if (reported.has(id)) continue;
    const d = byId.get(id);
    if (!d) {
      warn(`Device ${id} was in flash session but is no longer in device list — cannot mark bay`);
      continue;
    }
    warn(`Device ${id} (bay ${d.bay}) was in flash session but had no log entry — marking failed`);
    failed.set(d.bay, recordValue(d));
    flashed.delete(d.bay);
    errors.set(d.bay, NO_LOG_ERROR);
  }
  for (const [path, ok] of r.flashStatus) {
    const d = byId.get(path);
    if (!d) {
      warn(`Flash result for devpath "${path}" has no matching device in state — skipping bay update`);
      continue;
    }
    if (ok) {
      flashed.set(d.bay, recordValue(d));
      failed.delete(d.bay);
      errors.delete(d.bay);
    } else {
      failed.set(d.bay, recordValue(d));
      flashed.delete(d.bay);
      const e = r.deviceErrors.get(path);
      if (e) errors.set(d.bay, e);
    }
  }
  return {
    ...s,
    flashedBays: flashed,
    failedBays: failed,
    bayErrors: errors,
    flashingDevices: EMPTY_SET,
    flashAllPending: false,
    flashSessionDevices: EMPTY_SET,
  };
}

// What an "error_event" changes besides the log, by the worker that sent it.
function workerError(s: FlashData, worker: string): FlashData {
  if (worker === ErrorOrigin.FLASHER) {
    if (!isFlashBusy(s) && s.flashSessionDevices.size === 0) return s;
    const failed = new Map(s.failedBays);
    for (const d of s.devices)
      if (s.flashingDevices.has(d.id) || s.flashSessionDevices.has(d.id)) failed.set(d.bay, recordValue(d));
    return { ...s, failedBays: failed, flashingDevices: EMPTY_SET, flashSessionDevices: EMPTY_SET, flashAllPending: false };
  }
  if (worker === ErrorOrigin.STICKER_PRINTER) return { ...s, printingDevices: EMPTY_SET, printAllPending: false };
  return s;
}

// The monitor's own failure carries its error in stderr; the daemon's
// start-up notice has none and is no failure.
function monitorFailure(s: FlashData, error: ErrorResponse): FlashData {
  if (error.worker !== ErrorOrigin.USB_MONITOR || error.stderr == null) return s;
  return { ...s, usbMonitorDown: { kind: 'failed', text: error.stderr === '' ? error.message : error.stderr } };
}

export function flashReducer(s: FlashData, a: FlashAction, warn: Warn = () => {}): FlashData {
  switch (a.type) {
    case 'usbChange':
      return usbChange(s, a.devices);
    case 'flashStarted':
      return {
        ...s,
        flashAllPending: false,
        flashingDevices: a.success ? new Set(s.devices.map((d) => d.id)) : s.flashingDevices,
      };
    case 'flashResult':
      return flashResult(s, a.response, warn);
    case 'printEnded':
      return { ...s, printingDevices: EMPTY_SET, printAllPending: false };
    case 'error':
      return monitorFailure(workerError({ ...s, log: errorLogReducer(s.log, a) }, a.error.worker), a.error);
    case 'daemonUnreachable':
      return { ...s, usbMonitorDown: { kind: 'unreachable', text: a.text } };
    case 'daemonLost':
      return daemonLost(s, a.at);
    case 'daemonBack':
      return s.usbMonitorDown?.kind === 'unreachable' ? { ...s, usbMonitorDown: null } : s;
    case 'flashRequested':
      return { ...s, flashAllPending: true, flashSessionDevices: new Set(s.devices.map((d) => d.id)) };
    case 'flashRequestFailed':
      return { ...s, flashAllPending: false, flashSessionDevices: EMPTY_SET };
    case 'printRequested':
      return { ...s, printingDevices: new Set([...s.printingDevices, a.device.id]) };
    case 'printRequestFailed': {
      if (!s.printingDevices.has(a.id)) return s;
      const printing = new Set(s.printingDevices);
      printing.delete(a.id);
      return { ...s, printingDevices: printing };
    }
    case 'printAllRequested':
      return { ...s, printAllPending: true, printingDevices: new Set(a.targets.map((d) => d.id)) };
    case 'printAllRequestFailed':
      return { ...s, printAllPending: false, printingDevices: EMPTY_SET };
    case 'configLoaded': {
      if (!a.takeSelection) return { ...s, config: a.config };
      const stored = a.config.sticker.hardware_number;
      return {
        ...s,
        config: a.config,
        hardwareNumber: isHardwareNumberOption(stored) ? stored : s.hardwareNumber,
        nvmePreflashed: typeof a.config.nvme_preflashed === 'boolean' ? a.config.nvme_preflashed : s.nvmePreflashed,
      };
    }
    case 'configWritten':
      return { ...s, config: a.config };
    case 'hardwareNumberChosen':
      return { ...s, hardwareNumber: a.hardwareNumber };
    case 'nvmePreflashedChosen':
      return { ...s, nvmePreflashed: a.nvmePreflashed };
    case 'dismissToast':
      return { ...s, log: errorLogReducer(s.log, { type: 'dismissToast' }) };
    case 'clearUnseen':
      return { ...s, log: errorLogReducer(s.log, { type: 'clearUnseen' }) };
    case 'clearLog':
      return { ...s, log: errorLogReducer(s.log, { type: 'clear' }) };
  }
}
