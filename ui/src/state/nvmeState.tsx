// The NVMe dock state: the drives, installed board packages and warnings of
// the last scan, and the parallel format of every ready drive with the board
// package of the station's hardware number, followed while the operator
// moves between pages. Nothing of it is stored.
//
// One daemon-event subscription lives as long as the provider and is in place
// before any scan is sent. Each change is computed from the latest state
// (kept in a ref, not in a render's closure), and each event reads the
// hardware number current when it arrives: a scan answer may start the run.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { daemonFailureText, errorText, isDaemonUnreachable, sendDbusCommand } from '../bridge/bridge';
import { subscribeDaemonEvents, type DaemonSubscription } from '../bridge/daemonEvents';
import { CommandTypes } from '../bridge/names';
import { getBoardType, isEncrypted } from '../shared/boardTable';
import { daemonPresence } from './daemonPresence';
import { useFlashState } from './flashState';
import {
  boardInstalled,
  initialNvmeDock,
  isBusy,
  LOST_SCAN_MS,
  nvmeStep,
  readyCount,
  type BoardChoice,
  type NvmeAction,
  type NvmeDockState,
  type ReconnectMode,
} from './nvmeDock';

export type { NvmeBay, NvmeBayResult, NvmeBoard, NvmeFarmProgress, NvmePhase, ReconnectMode } from './nvmeDock';

export interface NvmeState extends Omit<NvmeDockState, 'pendingScans' | 'givenUp' | 'startTaken'> {
  board: string;
  encrypted: boolean;
  boardInstalled: boolean;
  readyCount: number;
  busy: boolean;
  reconnect(mode: ReconnectMode): void;
  stopFlash(): void;
  dismissError(): void;
}

const NvmeStateContext = createContext<NvmeState | null>(null);

// The scan limits are measured on the monotonic clock: a step of the wall
// clock (a late NTP start, a manual correction) must neither end a dock
// cycle early nor keep the page waiting for ever.
const monotonicNow = () => performance.now();

export function NvmeStateProvider({ children }: { children: ReactNode }) {
  const { hardwareNumber } = useFlashState();
  const board = getBoardType(hardwareNumber);
  const encrypted = isEncrypted(hardwareNumber);
  const choice = useRef<BoardChoice>({ board, encrypted });
  choice.current = { board, encrypted };

  const latest = useRef<NvmeDockState>(initialNvmeDock);
  const [dock, setDock] = useState<NvmeDockState>(initialNvmeDock);
  const mounted = useRef(false);
  const subscription = useRef<DaemonSubscription | null>(null);
  const scanIds = useRef(0);

  const dispatch = useCallback((action: NvmeAction) => {
    if (!mounted.current) return;
    const step = nvmeStep(latest.current, action);
    latest.current = step.state;
    setDock(step.state);
    if (step.startRun) {
      const { board, encrypted } = choice.current;
      sendDbusCommand(CommandTypes.NVME_FARM_START, JSON.stringify({ board, encrypted, bays: [] })).catch((e) =>
        dispatch({ type: 'startFailed', error: daemonFailureText(e) }),
      );
    }
  }, []);

  // The installed packages, as at mount and again for a daemon that started anew.
  const scanBoards = useCallback(() => {
    const id = ++scanIds.current;
    dispatch({ type: 'mountScan', id, at: monotonicNow() });
    sendDbusCommand(CommandTypes.NVME_FARM_SCAN, JSON.stringify({ refresh: false })).catch((e) => {
      console.error('Failed to list NVMe packages:', errorText(e));
      // Only a missing daemon is worth a text before the operator asks for anything.
      dispatch({ type: 'scanFailed', id, error: isDaemonUnreachable(errorText(e)) ? daemonFailureText(e) : undefined });
    });
  }, [dispatch]);

  useEffect(() => {
    mounted.current = true;
    const sub = subscribeDaemonEvents((event) => dispatch({ type: 'event', event, choice: choice.current }));
    subscription.current = sub;
    sub.ready.then(() => {
      if (mounted.current) scanBoards();
    });
    const leave = [
      daemonPresence.retain(),
      daemonPresence.onLost(() => dispatch({ type: 'daemonLost', at: new Date() })),
      daemonPresence.onStart(() => {
        dispatch({ type: 'daemonBack' });
        sub.ready.then(() => mounted.current && scanBoards());
      }),
    ];
    return () => {
      mounted.current = false;
      subscription.current = null;
      for (const l of leave) l();
      sub.stop();
    };
  }, [dispatch, scanBoards]);

  // A scan that outlives its limit is given up by a timer, not only when the
  // next one is asked for: the buttons are disabled while a dock cycle is
  // awaited, so no next one could be asked.
  const { pendingScans } = dock;
  useEffect(() => {
    if (pendingScans.length === 0) return;
    const due = Math.min(...pendingScans.map((p) => p.at + LOST_SCAN_MS[p.purpose]));
    // The timer's own end says the due time has come: a timer that fires a
    // fraction early would otherwise give up nothing and, the pending scans
    // being unchanged, never be armed again.
    const timer = setTimeout(
      () => dispatch({ type: 'expire', at: Math.max(due, monotonicNow()) }),
      Math.max(0, due - monotonicNow()),
    );
    return () => clearTimeout(timer);
  }, [pendingScans, dispatch]);

  const reconnect = useCallback(
    (mode: ReconnectMode) => {
      const id = ++scanIds.current;
      dispatch({ type: 'reconnect', id, mode, at: monotonicNow() });
      const ready = subscription.current?.ready ?? Promise.resolve();
      ready
        .then(() => sendDbusCommand(CommandTypes.NVME_FARM_SCAN, JSON.stringify({ refresh: true })))
        .catch((e) => dispatch({ type: 'scanFailed', id, error: daemonFailureText(e) }));
    },
    [dispatch],
  );

  const stopFlash = useCallback(() => {
    sendDbusCommand(CommandTypes.NVME_FARM_STOP, '{}')
      .catch((e) => console.error('Failed to stop NVMe flash:', errorText(e)))
      .then(() => dispatch({ type: 'stopped' }));
  }, [dispatch]);

  const dismissError = useCallback(() => dispatch({ type: 'dismissError' }), [dispatch]);

  const value = useMemo<NvmeState>(() => {
    const { pendingScans: _pending, givenUp: _givenUp, startTaken: _startTaken, ...shown } = dock;
    return {
      ...shown,
      board,
      encrypted,
      boardInstalled: boardInstalled(dock.boards, { board, encrypted }),
      readyCount: readyCount(dock.drives),
      busy: isBusy(dock.phase),
      reconnect,
      stopFlash,
      dismissError,
    };
  }, [dock, board, encrypted, reconnect, stopFlash, dismissError]);

  return <NvmeStateContext.Provider value={value}>{children}</NvmeStateContext.Provider>;
}

export function useNvmeState(): NvmeState {
  const value = useContext(NvmeStateContext);
  if (!value) throw new Error('useNvmeState must be used within NvmeStateProvider');
  return value;
}
