// The NVMe dock page: the drives as the last scan listed them, each with its
// status, the board package a run writes, and Flash All / Reconnect / Stop.
// Everything shown is the NVMe dock state's; the page keeps none of its own,
// so leaving and reopening it shows the same dock.
import { HardwareNumberSelect } from '../../shared/HardwareNumberSelect';
import { formatSize } from '../../shared/format';
import {
  DAEMON_ABSENT_ID, DAEMON_UNREACHABLE, DaemonAbsentNotice, absentTitle, isAbsent, StaleNote, useDaemonPresence,
} from '../../state/daemonPresenceView';
import { useFlashState } from '../../state/flashState';
import { useNvmeState, type NvmeBay, type NvmeBayResult, type NvmeFarmProgress, type NvmePhase } from '../../state/nvmeState';
import { driveBadge } from './badge';
import './nvme.css';

const encText = (encrypted: boolean) => (encrypted ? 'encrypted' : 'unencrypted');

function DriveRow({
  drive,
  progress,
  result,
  phase,
}: {
  drive: NvmeBay;
  progress?: NvmeFarmProgress;
  result?: NvmeBayResult;
  phase: NvmePhase;
}) {
  const badge = driveBadge(drive, progress, phase, result);
  return (
    <li className="nvme-drive" data-by-path={drive.by_path}>
      <div className="nvme-drive-line">
        <span className="nvme-bay-pill">Bay: {drive.bay}</span>
        <div className="nvme-drive-text">
          {drive.serial ? <span className="mono nvme-serial">{drive.serial}</span> : <span className="nvme-serial">No Serial</span>}
          <span className="nvme-model">
            {drive.model || drive.device} · {formatSize(drive.size_bytes, '—')}
          </span>
        </div>
        <span className={`nvme-badge nvme-badge-${badge.tone}`} data-testid="nvme-badge">
          {badge.text}
        </span>
      </div>
      {!drive.ready && drive.note && <div className="nvme-box nvme-box-warn nvme-note">{drive.note}</div>}
    </li>
  );
}

function DriveCard() {
  const { phase, hasListed, drives, progress, results, staleSince } = useNvmeState();
  const presence = useDaemonPresence();
  const resultOf = new Map(results.map((r) => [r.by_path, r]));
  let body;
  if (phase === 'cycling')
    body = (
      <div className="nvme-empty">
        <span className="spinner nvme-spinner" />
        <p className="nvme-empty-title">Reconnecting dock...</p>
        <p>Rebuilding the Thunderbolt tunnel so every drive re-enumerates.</p>
      </div>
    );
  else if (!hasListed)
    body = (
      <div className="nvme-empty">
        <p className="nvme-empty-title">No drives listed yet</p>
        <p>The dock does not report drive changes, so nothing is shown until it has been reconnected.</p>
      </div>
    );
  else if (drives.length === 0)
    body = (
      <div className="nvme-empty">
        <p className="nvme-empty-title">No drives found in the dock</p>
      </div>
    );
  else
    body = (
      <>
        {staleSince && (
          <StaleNote since={staleSince} hint={isAbsent(presence) ? undefined : 'Press "Reconnect" to list the dock again.'} />
        )}
        <ul className={staleSince ? 'nvme-drives daemon-stale' : 'nvme-drives'}>
          {drives.map((d) => (
            <DriveRow key={d.by_path} drive={d} progress={progress.get(d.by_path)} result={resultOf.get(d.by_path)} phase={phase} />
          ))}
        </ul>
      </>
    );
  return (
    <section className="card nvme-card nvme-drive-card" aria-label="NVMe Drives">
      <h2>
        NVMe Drives{hasListed && <span className="nvme-count"> ({drives.length})</span>}
      </h2>
      <DaemonAbsentNotice presence={presence} consequence="No drives can be listed or flashed until it is back." />
      {body}
    </section>
  );
}

function ActionsCard() {
  const nvme = useNvmeState();
  const { hardwareNumber, setHardwareNumber } = useFlashState();
  const { phase, drives, boards, boardsKnown, results, board, encrypted, boardInstalled, busy } = nvme;
  const succeeded = results.filter((r) => r.success).length;
  const presence = useDaemonPresence();
  const absent = isAbsent(presence);
  const explained = absent ? DAEMON_ABSENT_ID : undefined;
  return (
    <section className="card nvme-card nvme-actions" aria-label="Actions">
      <h2>Actions</h2>
      <label className="nvme-field">
        <span>Device Type</span>
        <HardwareNumberSelect id="nvme-device-type" value={hardwareNumber} disabled={busy} onChange={setHardwareNumber} />
      </label>
      <p className={`nvme-package ${boardInstalled ? 'nvme-package-ok' : 'nvme-package-missing'}`} data-testid="nvme-package">
        Package: <span className="mono">{board}</span> <span className="nvme-gap">{encText(encrypted)}</span>
        {!boardInstalled && (boardsKnown ? ' — not installed' : ' — not checked yet')}
      </p>
      <div className="nvme-summary" data-testid="nvme-summary">
        <span>
          {drives.length} drive{drives.length === 1 ? '' : 's'} in dock
        </span>
        <span>{nvme.readyCount} will be flashed</span>
        {phase === 'done' && (
          <span className="nvme-succeeded">
            {succeeded} of {results.length} succeeded
          </span>
        )}
      </div>
      <div className="nvme-buttons">
        {phase === 'flashing' ? (
          <button type="button" className="nvme-stop" onClick={nvme.stopFlash}>
            Stop
          </button>
        ) : (
          <>
            <button
              type="button"
              className="primary"
              disabled={busy || !boardInstalled || absent}
              title={absentTitle(presence) ?? (boardInstalled ? undefined : `No package for ${hardwareNumber} under /opt/maelo`)}
              aria-describedby={explained}
              onClick={() => nvme.reconnect('flash')}
            >
              {phase === 'cycling' ? (
                <>
                  <span className="spinner" /> Reconnecting...
                </>
              ) : (
                'Flash All'
              )}
            </button>
            <button type="button" className="nvme-secondary" disabled={busy || absent} title={absentTitle(presence)}
              aria-describedby={explained} onClick={() => nvme.reconnect('list')}>
              Reconnect
            </button>
          </>
        )}
      </div>
      <p className="nvme-hint">Flash All reconnects the dock, then erases and writes every drive it finds. No further confirmation.</p>
      {!boardInstalled && boards.length > 0 && (
        <div className="nvme-box nvme-box-warn" data-testid="nvme-available">
          No <span className="mono">{board}</span> {encText(encrypted)} package installed. Available:{' '}
          {boards.map((b) => `${b.name} (${encText(b.encrypted)})`).join(', ')}.
        </div>
      )}
      {nvme.error && !(absent && nvme.error.startsWith(DAEMON_UNREACHABLE)) && (
        <div className="nvme-box nvme-box-error" data-testid="nvme-error">
          {nvme.error}
        </div>
      )}
      {nvme.warnings.map((w, i) => (
        <div key={i} className="nvme-box nvme-box-warn nvme-warning">
          {w}
        </div>
      ))}
    </section>
  );
}

export function NvmePage() {
  return (
    <div className="nvme-page">
      <h1 className="page-title">NVMe Duplicator</h1>
      <div className="nvme-cards">
        <DriveCard />
        <ActionsCard />
      </div>
    </div>
  );
}
