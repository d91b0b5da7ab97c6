import { TriangleAlert, X } from 'lucide-react';
import { workerDisplayName } from '../state/errorLog';
import { useFlashState } from '../state/flashState';

// The newest error of the daemon, shown as text, never as markup.
export function ErrorToast() {
  const { activeToast, dismissToast } = useFlashState();
  if (!activeToast) return null;
  return (
    <div className="toast" role="alert" key={activeToast.id}>
      <div className="toast-head">
        <TriangleAlert size={16} />
        <strong>{workerDisplayName(activeToast.worker)}</strong>
        <button type="button" aria-label="Dismiss" onClick={dismissToast}>
          <X size={14} />
        </button>
      </div>
      <div className="ellipsis">{activeToast.message}</div>
      {activeToast.stderr && <div className="ellipsis mono">{activeToast.stderr}</div>}
    </div>
  );
}
