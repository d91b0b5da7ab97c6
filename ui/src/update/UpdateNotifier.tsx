// The update card and pill beside the pages: a check of the back-end every
// five minutes while signed in; on request the core downloads the package and
// hands it to the daemon. The install restarts the daemon; on its return the
// package manager says whether the offered version is the one installed.
import { useQuery } from '@tanstack/react-query';
import { CircleAlert, CircleCheck, Download, X } from 'lucide-react';
import { useCallback, useEffect, useLayoutEffect, useReducer, useRef, useState } from 'react';
import { useStationAuth } from '../auth/auth';
import { packageDownloadUrl, useVantryApi } from '../backend/vantryApi';
import { appVersion, errorText, invoke, listen, relaunch } from '../bridge/bridge';
import { subscribeDaemonEvents, type DaemonEventRecord } from '../bridge/daemonEvents';
import { readErrorResponse } from '../bridge/dbusEvent';
import { isUnclaimedEscape } from '../shared/escapeKey';
import { daemonPresence } from '../state/daemonPresence';
import { AppEvents, ErrorOrigin, EventTypes } from '../bridge/names';
import {
  errorMessage, initialUpdateState, isBusy, pillLabel, readPackageAnswer, updateAvailable, updateReducer,
  type InstallReport,
} from './updatePhase';

export const CHECK_INTERVAL_MS = 300000;
const LATEST = '/packages/zorvik-maelo-table/latest';

interface Subscription {
  stop(): void;
}

const Spinner = () => <span className="spinner dark" aria-hidden="true" />;

// The card and its pill float over the bottom of the window: the pages keep
// their height free below their content (the page area's padding reads
// "--update-room"), so neither ever covers what the operator works with.
function useKeptRoom() {
  const [node, setNode] = useState<HTMLElement | null>(null);
  useLayoutEffect(() => {
    const root = document.documentElement.style;
    if (!node) return;
    const keep = () => root.setProperty('--update-room', `${Math.ceil(node.getBoundingClientRect().height) + 16}px`);
    keep();
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(keep);
    observer?.observe(node);
    return () => {
      observer?.disconnect();
      root.removeProperty('--update-room');
    };
  }, [node]);
  return setNode;
}

export function UpdateNotifier() {
  const { isAuthenticated, isLoading, getAccessTokenSilently } = useStationAuth();
  const { callAPI } = useVantryApi();
  const [currentVersion, setCurrentVersion] = useState<string | null>(null);
  const [state, dispatch] = useReducer(updateReducer, initialUpdateState);
  const progressSub = useRef<Subscription | null>(null);
  const daemonSub = useRef<Subscription | null>(null);
  // Counts the installs started in this load; an answer of an earlier one is dropped.
  const attempt = useRef(0);
  const keepRoom = useKeptRoom();

  // The running version, asked each time the operator has become signed in.
  useEffect(() => {
    if (!isAuthenticated || isLoading) return;
    let alive = true;
    appVersion().then(
      (v) => alive && setCurrentVersion(typeof v === 'string' ? v : null),
      (e) => console.error('[Updater] Failed to read the application version:', errorText(e)),
    );
    return () => {
      alive = false;
    };
  }, [isAuthenticated, isLoading]);

  const idleOrError = state.updatePhase === 'idle' || state.updatePhase === 'error';
  const check = useQuery({
    queryKey: ['appUpdate', currentVersion],
    queryFn: async () => (await callAPI('GET', LATEST)) ?? null,
    enabled: isAuthenticated && !isLoading && currentVersion !== null,
    staleTime: CHECK_INTERVAL_MS,
    refetchInterval: idleOrError ? CHECK_INTERVAL_MS : false,
  });
  const answer = readPackageAnswer(check.data);
  const offered = updateAvailable(answer, currentVersion) ? answer : null;
  const minimized = !!answer && state.minimizedFor === answer.version;

  // Each listener lives only in its phases.
  useEffect(() => {
    if (state.updatePhase !== 'downloading') {
      progressSub.current?.stop();
      progressSub.current = null;
    }
    if (!isBusy(state.updatePhase)) {
      daemonSub.current?.stop();
      daemonSub.current = null;
    }
  }, [state.updatePhase]);
  useEffect(
    () => () => {
      progressSub.current?.stop();
      daemonSub.current?.stop();
    },
    [],
  );

  const install = useCallback(async () => {
    if (!offered || isBusy(state.updatePhase)) return;
    dispatch({ type: 'install' });
    const mine = ++attempt.current;
    const version = offered.version;
    // A daemon that starts before the package was handed to it (during the
    // download, say) restarted for another reason: only a return after the
    // hand-off can be the install's.
    let handedOff = false;
    const checkInstalled = () => {
      invoke<unknown>('installed_package_version').then(
        (v): InstallReport => (typeof v === 'string' ? { version: v } : { failure: `an unreadable answer (${JSON.stringify(v)})` }),
        (e): InstallReport => ({ failure: errorText(e) }),
      ).then((report) => {
        if (attempt.current === mine) dispatch({ type: 'installChecked', offered: version, report });
      });
    };
    try {
      // Both listeners are in place before the command that leads to their events.
      const onDaemonEvent = (e: DaemonEventRecord) => {
        if (e.eventType !== EventTypes.ERROR_EVENT) return;
        const error = readErrorResponse(e.payload);
        if (error?.worker === ErrorOrigin.UPDATER) dispatch({ type: 'updaterError', message: error.message, stderr: error.stderr });
      };
      daemonSub.current?.stop();
      const daemon = subscribeDaemonEvents(onDaemonEvent);
      // The daemon's return: its bus name owned again, or its "daemon_ready".
      const leavePresence = [
        daemonPresence.retain(),
        daemonPresence.onStart(() => {
          if (handedOff && attempt.current === mine) checkInstalled();
        }),
      ];
      daemonSub.current = {
        stop() {
          daemon.stop();
          for (const leave of leavePresence) leave();
        },
      };
      let unlisten: (() => void) | undefined;
      let stopped = false;
      progressSub.current?.stop();
      progressSub.current = {
        stop() {
          stopped = true;
          unlisten?.();
        },
      };
      const progress = listen<{ downloaded?: unknown; total?: unknown }>(AppEvents.UPDATE_PROGRESS, (e) => {
        const { downloaded, total } = e.payload ?? {};
        if (typeof downloaded === 'number' && typeof total === 'number') dispatch({ type: 'progress', downloaded, total });
      }).then((u) => {
        if (stopped) u();
        else unlisten = u;
      });
      await Promise.all([daemon.ready, progress]);

      const token = await getAccessTokenSilently();
      await invoke('download_and_install_update', {
        url: packageDownloadUrl(offered.file),
        headers: { Authorization: `Bearer ${token}` },
      });
      handedOff = true;
      dispatch({ type: 'installCalled' });
    } catch (error) {
      dispatch({ type: 'installFailed', text: errorText(error) });
    }
  }, [offered, state.updatePhase, getAccessTokenSilently]);

  const minimize = useCallback(() => {
    if (answer) dispatch({ type: 'minimize', version: answer.version });
  }, [answer]);

  const cardShown = isAuthenticated && !isLoading && !!offered && !minimized;
  useEffect(() => {
    if (!cardShown) return;
    const onKey = (e: KeyboardEvent) => {
      if (isUnclaimedEscape(e)) minimize();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [cardShown, minimize]);

  if (!isAuthenticated || isLoading || !offered) return null;
  const phase = state.updatePhase;
  const busy = isBusy(phase);
  const percent = Math.round(state.downloadPercent);

  if (minimized) {
    const icon =
      phase === 'awaiting_restart' ? <CircleCheck size={16} className="ok" /> :
      phase === 'error' ? <CircleAlert size={16} className="bad" /> :
      busy ? <Spinner /> : <Download size={16} />;
    return (
      <button ref={keepRoom} type="button" className="update-pill" onClick={() => dispatch({ type: 'restore' })}>
        {icon}
        <span>{pillLabel(state, offered.version)}</span>
      </button>
    );
  }

  const restart = () => relaunch().catch((e) => console.error('[Updater] Failed to restart:', errorText(e)));
  return (
    <section ref={keepRoom} className="update-card" role="dialog" aria-label="Update Available">
      <header>
        <Download size={18} />
        <div>
          <strong>Update Available</strong>
          <div className="muted">
            Version {offered.version} (current: {currentVersion})
          </div>
        </div>
        <button type="button" className="icon-button" aria-label="Minimize" onClick={minimize}>
          <X size={16} />
        </button>
      </header>
      <div className="update-body">
        {phase === 'idle' && <p>A new version of Zorvik Maelo is available. Install it now, or keep working and install later.</p>}
        {phase === 'downloading' && (
          <>
            <div className="update-progress-line">
              <span>Downloading...</span>
              <span>{percent}%</span>
            </div>
            <div className="progress-bar" role="progressbar" aria-label="Download progress" aria-valuenow={state.downloadPercent} aria-valuemin={0} aria-valuemax={100}>
              <span style={{ width: `${state.downloadPercent}%` }} />
            </div>
          </>
        )}
        {phase === 'installing' && (
          <p className="with-icon">
            <Spinner /> Installing update, this may take a moment...
          </p>
        )}
        {phase === 'awaiting_restart' && (
          <p className="with-icon">
            <CircleCheck size={16} className="ok" /> Update installed successfully. Restart when you are ready.
          </p>
        )}
        {phase === 'error' && <div className="error-box">{errorMessage(state)}</div>}
      </div>
      <footer>
        {phase === 'awaiting_restart' ? (
          <>
            <button type="button" className="secondary" onClick={minimize}>Later</button>
            <button type="button" className="primary" onClick={restart}>Restart App</button>
          </>
        ) : (
          <>
            <button type="button" className="secondary" onClick={minimize}>{busy ? 'Hide' : 'Later'}</button>
            <button type="button" className="primary" disabled={busy} onClick={install}>
              {phase === 'downloading' ? <><Spinner /> Downloading...</> :
               phase === 'installing' ? <><Spinner /> Installing...</> :
               phase === 'error' ? 'Retry Update' : 'Install Update'}
            </button>
          </>
        )}
      </footer>
    </section>
  );
}
