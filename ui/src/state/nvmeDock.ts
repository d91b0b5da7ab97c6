// The NVMe dock's records as the daemon sends them, their readers, and the
// dock state's transitions as one pure function, so every change is computed
// from the latest state and can be checked without a bridge.
import { DAEMON_UNREACHABLE } from '../bridge/bridge';
import type { ReadEvent } from '../bridge/dbusEvent';
import { readErrorResponse } from '../bridge/dbusEvent';
import { ErrorOrigin, EventTypes } from '../bridge/names';
import { harnessDockCycleLimitMs } from '../shared/buildSettings';

export interface NvmeBay {
  bay: number;
  device: string;
  by_path: string;
  serial: string | null;
  model: string | null;
  size_bytes: number;
  state: string;
  ready: boolean;
  note: string | null;
}

export interface NvmeBoard {
  name: string;
  path: string;
  encrypted: boolean;
}

export type NvmeFarmStatus = 'running' | 'ok' | 'failed';

export interface NvmeFarmProgress {
  bay: number;
  by_path: string;
  status: NvmeFarmStatus;
  message: string | null;
}

export interface NvmeBayResult {
  bay: number;
  by_path: string;
  serial: string | null;
  success: boolean;
  elapsed_secs: number;
  log_path: string | null;
  error: string | null;
}

export interface NvmeScanResponse {
  bays: NvmeBay[];
  boards: NvmeBoard[];
  warnings: string[];
}

export type NvmePhase = 'idle' | 'cycling' | 'flashing' | 'done';
export type ReconnectMode = 'flash' | 'list';
// How a scan's answer is taken: the mount scan's fills only the packages, a
// reconnect's lists the drives and, for "flash", may start the run.
export type ScanPurpose = 'boards' | ReconnectMode;

// A scan the UI sent whose answer has not arrived yet. The daemon answers
// each scan with one event, in the order the scans were asked for (a scan
// without dock cycle is answered at once, one with a cycle takes seconds),
// so answers are matched to the pending scans oldest first.
export interface PendingScan {
  id: number;
  purpose: ScanPurpose;
  // When it was asked for (ms on the monotonic clock, never the wall clock); see LOST_SCAN_MS.
  at: number;
}

// An answer can still be lost (the daemon restarted, or its event could not
// be sent), or come very late (a dock that hangs). A scan without dock cycle
// answers within moments and one with a cycle within about 35 s; a pending
// scan older than its limit is given up (a timer of the state's owner sends
// `expire`), so the page does not wait for ever.
export const LOST_SCAN_MS: Record<ScanPurpose, number> = (() => {
  const cycle = harnessDockCycleLimitMs ?? 60_000;
  return { boards: 10_000, list: cycle, flash: cycle };
})();

export const FORMAT_CUT_OFF =
  'The daemon went away during the NVMe flash: the drives were not written completely. Flash them again once it is back.';

export const dockSilentText = (purpose: ScanPurpose) =>
  `The dock did not answer within ${LOST_SCAN_MS[purpose] / 1000} seconds. Press "Reconnect" to try again.`;

export interface NvmeDockState {
  phase: NvmePhase;
  hasListed: boolean;
  drives: NvmeBay[];
  boards: NvmeBoard[];
  // A scan has answered, so `boards` is what the daemon has installed (with
  // no answer yet, nothing is known to be missing either).
  boardsKnown: boolean;
  warnings: string[];
  progress: ReadonlyMap<string, NvmeFarmProgress>;
  results: NvmeBayResult[];
  error: string | null;
  pendingScans: readonly PendingScan[];
  // Scans given up whose answers may still come, oldest first. Answers carry
  // no request id, so while one is outstanding the next answer may be its:
  // that answer is shown as its scan would have been, and starts nothing.
  givenUp: readonly ScanPurpose[];
  // The drives are as listed before the daemon went away (at this time),
  // until a scan lists them again.
  staleSince: Date | null;
  // The daemon's start was taken in before its "daemon_ready" arrived: the
  // scans asked since are the new daemon's, and that event drops none.
  startTaken: boolean;
}

export const initialNvmeDock: NvmeDockState = {
  phase: 'idle',
  hasListed: false,
  drives: [],
  boards: [],
  boardsKnown: false,
  warnings: [],
  progress: new Map(),
  results: [],
  error: null,
  pendingScans: [],
  givenUp: [],
  staleSince: null,
  startTaken: false,
};

// The package a run would write: the board package name and its encryption.
export interface BoardChoice {
  board: string;
  encrypted: boolean;
}

// ---- readers: every field is taken as sent; a null and a missing optional
// field are alike. A member of the wrong type falls back to the value that
// claims the least (not ready, no size, no success), so a damaged record
// never makes a drive look ready or a format look successful.

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const text = (v: unknown): string | null => (typeof v === 'string' ? v : null);
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);

// Records keyed by their by-path name: one without a name cannot be matched
// to its progress, and a repeated name keeps its first record.
function byPathRecords<T extends { by_path: string }>(items: unknown[], read: (o: Obj, byPath: string) => T): T[] {
  const seen = new Set<string>();
  const out: T[] = [];
  for (const item of items) {
    if (!isObj(item) || typeof item.by_path !== 'string' || seen.has(item.by_path)) continue;
    seen.add(item.by_path);
    out.push(read(item, item.by_path));
  }
  return out;
}

export function readBays(v: unknown): NvmeBay[] {
  return byPathRecords(list(v), (o, by_path) => ({
    bay: num(o.bay),
    device: text(o.device) ?? '',
    by_path,
    serial: text(o.serial),
    model: text(o.model),
    size_bytes: num(o.size_bytes),
    state: text(o.state) ?? 'unknown',
    ready: o.ready === true,
    note: text(o.note),
  }));
}

export function readBoards(v: unknown): NvmeBoard[] {
  return list(v).flatMap((o) =>
    isObj(o) && typeof o.name === 'string' ? [{ name: o.name, path: text(o.path) ?? '', encrypted: o.encrypted === true }] : [],
  );
}

export function readScanResponse(payload: unknown): NvmeScanResponse | null {
  if (!isObj(payload)) return null;
  return {
    bays: readBays(payload.bays),
    boards: readBoards(payload.boards),
    warnings: list(payload.warnings).filter((w): w is string => typeof w === 'string'),
  };
}

const STATUSES: readonly string[] = ['running', 'ok', 'failed'];

export function readProgress(payload: unknown): NvmeFarmProgress | null {
  if (!isObj(payload) || typeof payload.by_path !== 'string' || !STATUSES.includes(payload.status as string)) return null;
  return {
    bay: num(payload.bay),
    by_path: payload.by_path,
    status: payload.status as NvmeFarmStatus,
    message: text(payload.message),
  };
}

export function readResults(payload: unknown): NvmeBayResult[] | null {
  if (!isObj(payload)) return null;
  return byPathRecords(list(payload.results), (o, by_path) => ({
    bay: num(o.bay),
    by_path,
    serial: text(o.serial),
    success: o.success === true,
    elapsed_secs: num(o.elapsed_secs),
    log_path: text(o.log_path),
    error: text(o.error),
  }));
}

// ---- derived values

export const boardInstalled = (boards: readonly NvmeBoard[], choice: BoardChoice) =>
  boards.some((b) => b.name === choice.board && b.encrypted === choice.encrypted);

export const readyCount = (drives: readonly NvmeBay[]) => drives.filter((d) => d.ready).length;

export const isBusy = (phase: NvmePhase) => phase === 'cycling' || phase === 'flashing';

// What the operator reads for an NVMe worker's error: the message, and the
// suggested action after a dash when there is one.
export function errorEventText(message: string, action: string | null | undefined): string {
  return action ? `${message} — ${action}` : message;
}

// ---- transitions

export type NvmeAction =
  | { type: 'mountScan'; id: number; at: number }
  | { type: 'reconnect'; id: number; mode: ReconnectMode; at: number }
  // The time is now `at`: pending scans past their limit are given up.
  | { type: 'expire'; at: number }
  // A scan command that failed; `error` is shown for a reconnect's.
  | { type: 'scanFailed'; id: number; error?: string }
  | { type: 'startFailed'; error: string }
  | { type: 'stopped' }
  | { type: 'dismissError' }
  // The daemon's bus name lost its owner, and with it every job it ran.
  | { type: 'daemonLost'; at: Date }
  // A daemon owns the name again.
  | { type: 'daemonBack' }
  | { type: 'event'; event: ReadEvent; choice: BoardChoice };

export interface NvmeStep {
  state: NvmeDockState;
  // A run is to be started now, with the choice the event was taken with;
  // the state already shows it as started.
  startRun: boolean;
}

const stay = (state: NvmeDockState): NvmeStep => ({ state, startRun: false });

// The rows of a run that has ended: a drive still "running" was not written
// to its end, unless the run's result says it was. Records of drives that
// finished stay as they are.
function endRunningRows(
  progress: ReadonlyMap<string, NvmeFarmProgress>,
  results: readonly NvmeBayResult[] = [],
): ReadonlyMap<string, NvmeFarmProgress> {
  if (![...progress.values()].some((p) => p.status === 'running')) return progress;
  const ended = new Map(progress);
  for (const [byPath, p] of progress) {
    if (p.status !== 'running') continue;
    const result = results.find((r) => r.by_path === byPath);
    ended.set(byPath, { ...p, status: result?.success ? 'ok' : 'failed', message: null });
  }
  return ended;
}

function runStarted(state: NvmeDockState): NvmeDockState {
  return { ...state, phase: 'flashing', progress: new Map(), results: [], error: null };
}

function takeScan(before: NvmeDockState, scan: NvmeScanResponse, choice: BoardChoice): NvmeStep {
  const state = { ...before, boardsKnown: true };
  const [late, ...stillGivenUp] = state.givenUp;
  if (late !== undefined) return stay(takeLateScan({ ...state, givenUp: stillGivenUp }, late, scan));
  // An answer with no scan of ours pending is a plain listing.
  const [answered, ...rest] = state.pendingScans;
  const purpose: ScanPurpose = answered?.purpose ?? 'list';
  const next = { ...state, pendingScans: rest };
  if (purpose === 'boards') return stay({ ...next, boards: scan.boards });
  const listed = listedFrom(next, scan);
  // The package test reads the scan's own packages, not the ones held before it.
  if (listed.phase === 'idle' && purpose === 'flash' && scan.bays.some((b) => b.ready) && boardInstalled(scan.boards, choice))
    return { state: runStarted(listed), startRun: true };
  return stay(listed);
}

function listedFrom(state: NvmeDockState, scan: NvmeScanResponse): NvmeDockState {
  // The daemon lists the drives again at the start of a run: the rows stay
  // those the run was started from.
  if (state.phase === 'flashing') return { ...state, boards: scan.boards, warnings: scan.warnings };
  return { ...state, drives: scan.bays, boards: scan.boards, warnings: scan.warnings, hasListed: true, phase: 'idle', staleSince: null };
}

// The answer of a scan that was given up, or of one still pending: either
// way it starts nothing. A late dock cycle's answer also ends the dock cycles
// still awaited, whose answers are then taken the same way, so a lost answer
// costs the operator one more press and never shifts a late answer onto a
// later "Flash All".
function takeLateScan(state: NvmeDockState, late: ScanPurpose, scan: NvmeScanResponse): NvmeDockState {
  if (late === 'boards') return { ...state, boards: scan.boards };
  const cycles = state.pendingScans.filter((p) => p.purpose !== 'boards');
  return listedFrom(
    {
      ...state,
      pendingScans: state.pendingScans.filter((p) => p.purpose === 'boards'),
      givenUp: [...state.givenUp, ...cycles.map(() => 'list' as const)],
    },
    scan,
  );
}

// Gives up every pending scan past its limit. A dock cycle given up while
// the page waits for it ends the wait with a text.
function expire(state: NvmeDockState, at: number): NvmeDockState {
  const lapsed = state.pendingScans.filter((p) => at - p.at >= LOST_SCAN_MS[p.purpose]);
  if (lapsed.length === 0) return state;
  const pendingScans = state.pendingScans.filter((p) => !lapsed.includes(p));
  const next = { ...state, pendingScans, givenUp: [...state.givenUp, ...lapsed.map((p) => p.purpose)] };
  const cycle = lapsed.find((p) => p.purpose !== 'boards');
  if (!cycle || state.phase !== 'cycling' || pendingScans.some((p) => p.purpose !== 'boards')) return next;
  return { ...next, phase: 'idle', error: dockSilentText(cycle.purpose) };
}

function takeEvent(state: NvmeDockState, event: ReadEvent, choice: BoardChoice): NvmeStep {
  switch (event.eventType) {
    case EventTypes.NVME_SCAN_EVENT: {
      const scan = readScanResponse(event.payload);
      return scan ? takeScan(state, scan, choice) : stay(state);
    }
    case EventTypes.NVME_FARM_PROGRESS: {
      const p = readProgress(event.payload);
      if (!p) return stay(state);
      const progress = new Map(state.progress);
      progress.set(p.by_path, p);
      return stay({ ...state, progress });
    }
    case EventTypes.NVME_FARM_EVENT: {
      const results = readResults(event.payload);
      return stay(results ? { ...state, results, phase: 'done', progress: endRunningRows(state.progress, results) } : state);
    }
    case EventTypes.ERROR_EVENT: {
      const e = readErrorResponse(event.payload);
      if (!e || e.worker !== ErrorOrigin.NVME_FARM) return stay(state);
      // The error may be the daemon refusing a dock cycle of ours, which then
      // never answers: no pending "Flash All" may start a run from a later
      // answer, which is taken as a plain listing instead. A scan without
      // dock cycle is never refused.
      return stay({
        ...state,
        error: errorEventText(e.message, e.action),
        phase: state.phase === 'flashing' ? 'flashing' : 'idle',
        pendingScans: state.pendingScans.filter((p) => p.purpose === 'boards'),
      });
    }
    case EventTypes.DAEMON_READY:
      if (state.startTaken) return stay({ ...state, startTaken: false });
      // The daemon started anew: no scan asked of the old one will answer.
      return stay({ ...state, pendingScans: [], givenUp: [], phase: state.phase === 'cycling' ? 'idle' : state.phase });
    default:
      return stay(state);
  }
}

export function nvmeStep(state: NvmeDockState, action: NvmeAction): NvmeStep {
  switch (action.type) {
    case 'mountScan':
      return stay({ ...state, pendingScans: [...state.pendingScans, { id: action.id, purpose: 'boards', at: action.at }] });
    case 'expire':
      return stay(expire(state, action.at));
    case 'reconnect': {
      const current = expire(state, action.at);
      return stay({
        ...current,
        pendingScans: [...current.pendingScans, { id: action.id, purpose: action.mode, at: action.at }],
        phase: 'cycling',
        error: null,
      });
    }
    case 'scanFailed': {
      // No scan was made, so no answer is coming for it.
      const pendingScans = state.pendingScans.filter((p) => p.id !== action.id);
      if (action.error === undefined) return stay({ ...state, pendingScans });
      return stay({ ...state, pendingScans, phase: state.phase === 'cycling' ? 'idle' : state.phase, error: action.error });
    }
    case 'startFailed':
      return stay({ ...state, phase: state.phase === 'flashing' ? 'idle' : state.phase, error: action.error });
    case 'stopped':
      return stay({ ...state, phase: 'idle' });
    case 'dismissError':
      return stay({ ...state, error: null });
    case 'daemonLost':
      // No scan it was asked for will answer, and a format it ran ended with
      // it, also one this load saw only by its progress.
      return stay({
        ...state,
        pendingScans: [],
        givenUp: [],
        phase: isBusy(state.phase) ? 'idle' : state.phase,
        error: state.phase === 'flashing' ? FORMAT_CUT_OFF : state.error,
        staleSince: state.hasListed ? (state.staleSince ?? action.at) : null,
        progress: endRunningRows(state.progress),
      });
    case 'daemonBack': {
      // What was asked of the daemon before this start is not answered. A
      // daemon that started while a format ran (its name taken over with no
      // gap between) runs none of the old one's.
      const error = state.error?.startsWith(DAEMON_UNREACHABLE) ? null : state.error;
      return stay({
        ...state,
        pendingScans: [],
        givenUp: [],
        phase: isBusy(state.phase) ? 'idle' : state.phase,
        error: state.phase === 'flashing' ? FORMAT_CUT_OFF : error,
        progress: endRunningRows(state.progress),
        startTaken: true,
      });
    }
    case 'event':
      return takeEvent(state, action.event, action.choice);
  }
}
