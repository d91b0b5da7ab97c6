// The Kelvo screens page: choose a release, download its installer image
// into the station's cache, choose a USB drive and have the daemon write the
// image to it. The release and download state outlive the page; the drive
// list, the choice and the write start afresh each time it is shown.
import { CircleAlert, CircleCheck, Download, RefreshCw, Usb, Zap } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useStationAuth } from '../../auth/auth';
import { daemonFailureText, errorText, invoke, sendDbusCommand } from '../../bridge/bridge';
import { subscribeDaemonEvents, type DaemonSubscription } from '../../bridge/daemonEvents';
import { CommandTypes } from '../../bridge/names';
import { barPercent, formatPercent, formatSize } from '../../shared/format';
import { LoadFailure } from '../../backend/LoadFailure';
import { daemonPresence } from '../../state/daemonPresence';
import { DAEMON_ABSENT_ID, DAEMON_UNREACHABLE, DaemonAbsentNotice, absentTitle, isAbsent, useDaemonPresence } from '../../state/daemonPresenceView';
import { useDevMode } from '../../state/devMode';
import { useKelvoDownload, type KelvoDownload, type ReleaseOption } from '../../state/kelvoDownload';
import { driveCountText, modelText, readDrives, rebindDrive, startPayload, type RemovableDrive } from './drives';
import { writeOutcome, type WritePhase } from './writeEvents';
import './kelvo.css';

// Shown when "Flash Drive" or "Erase & Flash" finds the chosen drive gone or
// changed in a fresh listing: nothing is written to a drive the operator
// did not see.
export const DRIVE_CHANGED = 'The selected drive was removed or changed. Select the drive again.';

const NOT_LOADED = 'Releases could not be loaded';

// A write in flight when the daemon went: the writer ended with it.
export const WRITE_CUT_OFF = `${DAEMON_UNREACHABLE} The write was cut off: the drive does not hold a complete image.`;

function releaseEntryText(option: ReleaseOption, currentLtsReleaseId: number | null): string {
  const labels: string[] = [];
  if (option.release.id === currentLtsReleaseId) labels.push('Current LTS');
  else if (option.release.lts) labels.push('LTS');
  if (option.statusNote) labels.push(option.statusNote);
  if (option.disabledReason) labels.push(option.disabledReason);
  return labels.length ? `${option.release.version} — ${labels.join(', ')}` : option.release.version;
}

function ImageCard({ kelvo, busy, onRefresh, onChoose }: {
  kelvo: KelvoDownload;
  busy: boolean;
  onRefresh(): void;
  onChoose(id: number): void;
}) {
  const { isAuthenticated, isLoading } = useStationAuth();
  const { devMode } = useDevMode();
  const {
    phase, downloadProgress, downloadSpeed, isoPath, errorMessage, updateStatus, updateError, releaseOptions,
    selectedRelease, selectedReleaseId, currentLtsReleaseId, releasesLoading, releasesError, releasesFailed,
  } = kelvo;
  const checking = updateStatus === 'checking';
  const canDownload =
    isAuthenticated && !releasesLoading && selectedRelease !== null && selectedRelease.disabledReason === null &&
    (selectedRelease.release.lts || devMode) && !busy;
  const placeholder = releasesLoading
    ? 'Loading releases...'
    : releasesFailed
      ? NOT_LOADED
      : releaseOptions.length
        ? 'No eligible releases'
        : 'No releases available';
  return (
    <section className="card kelvo-card" aria-label="Kelvo Installer">
      <header className="kelvo-card-head">
        <h2>Kelvo Installer</h2>
        <button type="button" className="icon-button" aria-label="Refresh releases" title="Refresh releases"
          disabled={releasesLoading || checking || busy || !isAuthenticated} onClick={onRefresh}>
          <RefreshCw size={16} className={releasesLoading || checking ? 'spin' : undefined} />
        </button>
      </header>
      <div className="kelvo-lines">
        <label className="kelvo-label" htmlFor="kelvo-release">Release</label>
        {devMode ? (
          <select id="kelvo-release" value={selectedReleaseId ?? ''} disabled={releasesLoading || busy || releaseOptions.length === 0}
            onChange={(e) => e.target.value !== '' && onChoose(Number(e.target.value))}>
            {selectedReleaseId === null && <option value="">{placeholder}</option>}
            {releaseOptions.map((o) => (
              <option key={o.release.id} value={o.release.id} disabled={o.disabledReason !== null}>
                {releaseEntryText(o, currentLtsReleaseId)}
              </option>
            ))}
          </select>
        ) : (
          <div id="kelvo-release" className="kelvo-release-line">
            {releasesLoading
              ? 'Loading releases...'
              : selectedRelease
                ? `${selectedRelease.release.version} · current LTS`
                : releasesFailed
                  ? NOT_LOADED
                  : 'No release available'}
          </div>
        )}
        {devMode && <div className="kelvo-note">Developer mode — all releases are shown.</div>}
        {!isAuthenticated && !isLoading && <div>Sign in to download.</div>}
        {selectedRelease?.os && (
          <div className="mono">{`${selectedRelease.os.file_name} · ${formatSize(selectedRelease.os.size_bytes)}`}</div>
        )}
        {releasesError && releasesFailed && (
          <LoadFailure what="Kelvo releases" message={releasesError} retrying={releasesLoading} onRetry={onRefresh} />
        )}
        {releasesError && !releasesFailed && <div className="kelvo-error">{releasesError}</div>}
        {selectedRelease?.osError && <div>{`Could not load this release's image: ${selectedRelease.osError}`}</div>}
        {(releasesLoading || checking) && (
          <div className="kelvo-muted">{releasesLoading ? 'Loading Kelvo releases...' : 'Checking local image...'}</div>
        )}
        {updateStatus === 'not-downloaded' && <div className="kelvo-muted">No image downloaded yet.</div>}
        {updateStatus === 'up-to-date' && (
          <div className="kelvo-ok"><CircleCheck size={16} /> Image is up to date</div>
        )}
        {updateStatus === 'update-available' && (
          <div className="kelvo-notice">The cached image could not be verified. Download it again before flashing.</div>
        )}
        {updateStatus === 'error' && updateError && <div className="kelvo-error">{`Failed to check for updates: ${updateError}`}</div>}
        {phase === 'downloading' && (
          <div className="kelvo-progress">
            <div className="kelvo-progress-line">
              <span>Downloading...</span>
              <span>{formatPercent(downloadProgress)}</span>
            </div>
            <div className="bar" role="progressbar" aria-label="Download progress" aria-valuenow={Math.round(barPercent(downloadProgress))}>
              <div className="bar-fill" style={{ width: `${barPercent(downloadProgress)}%` }} />
            </div>
            {downloadSpeed > 0 && <div className="kelvo-muted">{`${formatSize(downloadSpeed)}/s`}</div>}
          </div>
        )}
        {isoPath && phase !== 'downloading' && (
          <div className="kelvo-ok"><CircleCheck size={16} /> Downloaded, ready to flash</div>
        )}
        {phase === 'error' && errorMessage && <div className="kelvo-error">{errorMessage}</div>}
      </div>
      <button type="button" className="primary full" disabled={!canDownload} onClick={() => void kelvo.downloadIso()}>
        {phase === 'downloading' ? (
          <><span className="spinner" /> Downloading...</>
        ) : (
          <><Download size={16} /> {isoPath ? 'Force redownload ISO' : 'Download ISO'}</>
        )}
      </button>
    </section>
  );
}

function DriveCard({ drives, loading, selected, busy, onRefresh, onSelect }: {
  drives: RemovableDrive[];
  loading: boolean;
  selected: RemovableDrive | null;
  busy: boolean;
  onRefresh(): void;
  onSelect(drive: RemovableDrive): void;
}) {
  return (
    <section className="card kelvo-card" aria-label="USB Drives">
      <header className="kelvo-card-head">
        <h2>{`USB Drives (${drives.length})`}</h2>
        <button type="button" className="icon-button" aria-label="Refresh drives" title="Refresh drives"
          disabled={loading || busy} onClick={onRefresh}>
          <RefreshCw size={16} className={loading ? 'spin' : undefined} />
        </button>
      </header>
      {drives.length === 0 ? (
        <div className="kelvo-muted">No removable drives detected</div>
      ) : (
        <div className="drive-list">
          {drives.map((d) => (
            <label key={d.path} className={selected?.path === d.path ? 'drive-row selected' : 'drive-row'}>
              <input type="radio" name="drive" value={d.path} checked={selected?.path === d.path} disabled={busy}
                onChange={() => onSelect(d)} />
              <Usb size={18} />
              <span className="drive-text">
                <span className="mono">{d.path}</span>
                <span className="kelvo-muted">{`${modelText(d)} · ${formatSize(d.size_bytes)}`}</span>
              </span>
            </label>
          ))}
        </div>
      )}
    </section>
  );
}

export function KelvoPage() {
  const kelvo = useKelvoDownload();
  const [writePhase, setWritePhaseState] = useState<WritePhase>('idle');
  const [writeProgress, setWriteProgress] = useState(0);
  const [writeError, setWriteError] = useState<string | null>(null);
  const [drives, setDrives] = useState<RemovableDrive[]>([]);
  const [drivesLoading, setDrivesLoading] = useState(false);
  const [selected, setSelectedState] = useState<RemovableDrive | null>(null);
  const [stopping, setStopping] = useState(false);

  // The latest values, for the steps that run after a wait.
  const phaseRef = useRef<WritePhase>('idle');
  const selectedRef = useRef<RemovableDrive | null>(null);
  const kelvoRef = useRef(kelvo);
  kelvoRef.current = kelvo;
  const listNumber = useRef(0);
  const writeNumber = useRef(0);
  const subscription = useRef<DaemonSubscription | null>(null);
  const mounted = useRef(true);

  const busy = kelvo.phase === 'downloading' || writePhase === 'flashing';
  const presence = useDaemonPresence();
  const absent = isAbsent(presence);
  const explained = absent ? DAEMON_ABSENT_ID : undefined;

  // No daemon listener outlives the "flashing" phase.
  const setWritePhase = useCallback((phase: WritePhase) => {
    phaseRef.current = phase;
    if (phase !== 'flashing') {
      subscription.current?.stop();
      subscription.current = null;
    }
    setWritePhaseState(phase);
  }, []);
  const setSelected = (drive: RemovableDrive | null) => {
    selectedRef.current = drive;
    setSelectedState(drive);
  };

  // Lists the drives; the answer replaces the list and the choice is kept
  // only while the same drive is listed. Resolves to the new list, or throws
  // the listing's failure.
  const listDrives = useCallback(async (): Promise<RemovableDrive[]> => {
    const n = ++listNumber.current;
    setDrivesLoading(true);
    try {
      const list = readDrives(await invoke<unknown>('list_removable_drives'));
      if (mounted.current && n === listNumber.current) {
        setDrives(list);
        setSelected(rebindDrive(selectedRef.current, list));
      }
      return list;
    } catch (error) {
      console.error('Failed to list removable drives:', errorText(error));
      throw error;
    } finally {
      if (mounted.current && n === listNumber.current) setDrivesLoading(false);
    }
  }, []);

  useEffect(
    () =>
      daemonPresence.onLost(() => {
        if (!mounted.current || phaseRef.current !== 'flashing') return;
        writeNumber.current++;
        setWriteError(WRITE_CUT_OFF);
        setWritePhase('error');
      }),
    [setWritePhase],
  );

  useEffect(() => {
    mounted.current = true;
    listDrives().catch(() => {});
    return () => {
      mounted.current = false;
      subscription.current?.stop();
      subscription.current = null;
    };
  }, [listDrives]);

  // The chosen drive as a fresh listing shows it, or null after the refusal
  // has been shown.
  const recheckDrive = async (): Promise<RemovableDrive | null> => {
    const chosen = selectedRef.current;
    let list: RemovableDrive[];
    try {
      list = await listDrives();
    } catch (error) {
      if (mounted.current) {
        setWriteError(`Failed to list removable drives: ${errorText(error)}`);
        setWritePhase('error');
      }
      return null;
    }
    const fresh = rebindDrive(chosen, list);
    if (!mounted.current) return null;
    if (!fresh) {
      setWriteError(DRIVE_CHANGED);
      setWritePhase('error');
    }
    return fresh;
  };

  const flashDrive = async () => {
    if (!kelvo.isoPath || !selected || busy || drivesLoading || isAbsent(daemonPresence.getState())) return;
    if (await recheckDrive()) setWritePhase('confirm');
  };

  const eraseAndFlash = async () => {
    if (!kelvoRef.current.isoPath || !selectedRef.current || busy || isAbsent(daemonPresence.getState())) return;
    const drive = await recheckDrive();
    const isoPath = kelvoRef.current.isoPath;
    if (!drive || !isoPath || phaseRef.current !== 'confirm' || kelvoRef.current.phase === 'downloading') return;
    const write = ++writeNumber.current;
    setWriteProgress(0);
    setWriteError(null);
    setWritePhase('flashing');
    const current = () => mounted.current && write === writeNumber.current && phaseRef.current === 'flashing';
    const sub = subscribeDaemonEvents((event) => {
      if (!current()) return;
      const outcome = writeOutcome(event);
      if (!outcome) return;
      if (outcome.kind === 'progress') setWriteProgress(outcome.percent);
      else if (outcome.kind === 'done') {
        setWriteProgress(100);
        setWritePhase('done');
      } else {
        setWriteError(outcome.message);
        setWritePhase('error');
      }
    });
    subscription.current = sub;
    // The daemon refuses a start at once; the listener must be in place first.
    await sub.ready;
    if (!current()) return;
    try {
      await sendDbusCommand(CommandTypes.KELVO_FLASHER_START, startPayload(isoPath, drive.path));
    } catch (error) {
      if (!current()) return;
      setWriteError(daemonFailureText(error));
      setWritePhase('error');
    }
  };

  const cancelWrite = async () => {
    const write = writeNumber.current;
    setStopping(true);
    try {
      await sendDbusCommand(CommandTypes.KELVO_FLASHER_STOP, '{}');
    } catch (error) {
      console.error('Failed to stop the Kelvo flasher:', errorText(error));
    }
    if (!mounted.current) return;
    setStopping(false);
    if (write === writeNumber.current && phaseRef.current === 'flashing') {
      setWritePhase('ready');
      setWriteProgress(0);
    }
  };

  const refreshImage = () => {
    if (busy) return;
    setWritePhase('idle');
    setWriteError(null);
    void kelvo.loadKelvoReleases(kelvo.selectedReleaseId);
  };
  const chooseRelease = (id: number) => {
    if (busy) return;
    kelvo.selectRelease(id);
    setWritePhase('idle');
    setWriteError(null);
  };

  return (
    <div className="kelvo-page">
      <h1 className="visually-hidden">Kelvo Screens</h1>
      <div className="kelvo-column">
        <ImageCard kelvo={kelvo} busy={busy} onRefresh={refreshImage} onChoose={chooseRelease} />
        <DriveCard drives={drives} loading={drivesLoading} selected={selected} busy={busy}
          onRefresh={() => !busy && listDrives().catch(() => {})} onSelect={(d) => !busy && setSelected(d)} />
      </div>
      <div className="kelvo-column">
        <section className="card kelvo-card" aria-label="Flash">
          <header className="kelvo-card-head"><h2>Flash</h2></header>
          <DaemonAbsentNotice presence={presence} consequence="No drive can be flashed until it is back." />
          {writePhase === 'confirm' && selected && (
            <div className="kelvo-confirm">
              <div className="kelvo-danger">
                This will <strong>erase all data</strong> on <span className="mono">{selected.path}</span>
                {` (${modelText(selected)}, ${formatSize(selected.size_bytes)}).`}
              </div>
              <div className="kelvo-buttons">
                <button type="button" className="secondary" onClick={() => setWritePhase('ready')}>Cancel</button>
                <button type="button" className="danger" disabled={busy || drivesLoading || absent} title={absentTitle(presence)}
                  aria-describedby={explained} onClick={() => void eraseAndFlash()}>
                  Erase & Flash
                </button>
              </div>
            </div>
          )}
          {writePhase === 'flashing' && (
            <div className="kelvo-progress">
              <div className="kelvo-progress-line">
                <span>Flashing...</span>
                <span>{formatPercent(writeProgress)}</span>
              </div>
              <div className="bar" role="progressbar" aria-label="Flash progress" aria-valuenow={Math.round(barPercent(writeProgress))}>
                <div className="bar-fill" style={{ width: `${barPercent(writeProgress)}%` }} />
              </div>
              <button type="button" className="secondary" disabled={stopping} onClick={() => void cancelWrite()}>Cancel</button>
            </div>
          )}
          {writePhase === 'done' && (
            <div className="kelvo-ok"><CircleCheck size={16} /> Drive flashed successfully.</div>
          )}
          {writePhase === 'error' && writeError && (
            <div className="kelvo-error kelvo-write-error"><CircleAlert size={16} /> <span>{writeError}</span></div>
          )}
          {writePhase !== 'confirm' && writePhase !== 'flashing' && (
            <button type="button" className="primary full" disabled={!kelvo.isoPath || !selected || busy || drivesLoading || absent}
              title={absentTitle(presence)} aria-describedby={explained} onClick={() => void flashDrive()}>
              <Zap size={16} /> Flash Drive
            </button>
          )}
          <div className="kelvo-footer">
            <div>{driveCountText(drives.length)}</div>
            {selected && <div>Selected: <span className="mono">{selected.path}</span></div>}
          </div>
        </section>
      </div>
    </div>
  );
}
