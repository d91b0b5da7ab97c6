// The modal that approves one device or the selection against the latest
// release of a chosen distribution.
import { useId } from 'react';
import { LoadFailure } from '../../backend/LoadFailure';
import { ModalDialog } from '../../shared/ModalDialog';
import type { DeviceRecord } from './devices';
import type { DistributionChoice, ListFailure } from './queries';

interface Props {
  bulk: boolean;
  devices: readonly DeviceRecord[];
  offered: readonly DistributionChoice[];
  // The distributions' last fetch failed.
  failure: ListFailure | null;
  chosen: string;
  approving: boolean;
  onChoose(id: string): void;
  onCancel(): void;
  onAuthorize(): void;
}

export function AuthorizeDialog({ bulk, devices, offered, failure, chosen, approving, onChoose, onCancel, onAuthorize }: Props) {
  const title = useId();
  // Escape is "Cancel": like the button, it waits while an approval runs.
  const escape = () => {
    if (!approving) onCancel();
  };
  return (
    <ModalDialog className="card modal" labelledBy={title} onEscape={escape}>
      <h2 id={title}>{bulk ? `Authorize ${devices.length} Devices` : 'Authorize Device'}</h2>
      <div className="field-label">{bulk ? 'Devices' : 'Device'}</div>
      <div className={bulk ? 'serial-box mono' : 'mono'}>
        {devices.map((d) => (
          <div key={String(d.id)}>{d.serial_number}</div>
        ))}
      </div>
      <div className="field-label">Select Distribution</div>
      {failure && <LoadFailure what="Distributions" message={failure.message} retrying={failure.retrying} onRetry={failure.retry} />}
      <div className="distribution-options">
        {offered.map(({ distribution, latestRelease }) => {
          const id = String(distribution.id);
          const isChosen = id === chosen;
          const disabled = latestRelease === null;
          return (
            <button
              type="button"
              key={id}
              className={`distribution-option${isChosen ? ' chosen' : ''}${disabled ? ' dimmed' : ''}`}
              disabled={disabled}
              onClick={() => onChoose(id)}
            >
              <span className={`radio${isChosen ? ' on' : ''}`} aria-hidden />
              <span className="distribution-text">
                <span>
                  {String(distribution.name ?? '')} <span className="arch mono">{String(distribution.architecture ?? '')}</span>
                </span>
                <span className="version">{latestRelease ? `v${String(latestRelease.version ?? '')}` : 'No releases available'}</span>
              </span>
            </button>
          );
        })}
      </div>
      <div className="modal-buttons">
        <button type="button" disabled={approving} onClick={onCancel}>
          Cancel
        </button>
        <button type="button" className="primary" disabled={chosen === '' || approving} onClick={onAuthorize}>
          {approving ? 'Approving...' : 'Authorize'}
        </button>
      </div>
    </ModalDialog>
  );
}
