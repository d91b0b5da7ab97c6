// "/logs": every error the daemon reported since the UI was loaded, newest
// first. The log is the flash state's; this page reads it and can clear it.
import { Info, Lightbulb, Trash2, TriangleAlert } from 'lucide-react';
import { useFlashState } from '../../state/flashState';
import { workerDisplayName, type ErrorLogEntry } from '../../state/errorLog';
import { arrivalTime, countLine, pillClass } from './logText';

function LogCard({ entry }: { entry: ErrorLogEntry }) {
  return (
    <li className="log-card" data-entry-id={entry.id}>
      <span className="log-icon">
        <TriangleAlert size={16} />
      </span>
      <div className="log-content">
        <div className="log-meta">
          <span className={`worker-pill ${pillClass(entry.worker)}`}>{workerDisplayName(entry.worker)}</span>
          <time className="muted">{arrivalTime(entry.timestamp)}</time>
        </div>
        <div className="log-message">{entry.message}</div>
        {entry.action && (
          <div className="log-action">
            <Lightbulb size={14} />
            <span>{entry.action}</span>
          </div>
        )}
        {/* A line too long to wrap scrolls sideways: the keyboard can scroll it too. */}
        {entry.stderr && (
          <pre className="log-stderr" tabIndex={0} aria-label={`Standard error of ${workerDisplayName(entry.worker)}`}>
            {entry.stderr}
          </pre>
        )}
      </div>
    </li>
  );
}

export function LogsPage() {
  const { errorLog, clearErrorLog } = useFlashState();
  return (
    <div className="logs-page">
      <div className="logs-head">
        <div>
          <h1>Session Logs</h1>
          <p className="muted">{countLine(errorLog.length)}</p>
        </div>
        {errorLog.length > 0 && (
          <button type="button" className="secondary with-icon" onClick={clearErrorLog}>
            <Trash2 size={14} /> Clear
          </button>
        )}
      </div>
      <div className="logs-scroll" tabIndex={0} role="region" aria-label="Session log entries">
        {errorLog.length === 0 ? (
          <div className="logs-empty">
            <span className="info-circle">
              <Info size={22} />
            </span>
            <p>No errors this session</p>
          </div>
        ) : (
          <ol className="logs-list">
            {errorLog.map((entry) => (
              <LogCard key={entry.id} entry={entry} />
            ))}
          </ol>
        )}
      </div>
    </div>
  );
}
