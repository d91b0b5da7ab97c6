// Devices waiting for approval: selection, hiding, the new-device sound and
// the approval against the latest release of a distribution.
import { useQueryClient } from '@tanstack/react-query';
import { useEffect, useRef, useState } from 'react';
import { errorText } from '../../bridge/bridge';
import { useHomeUI, useLabelWriter } from '../../state/homeUI';
import { LoadFailure } from '../../backend/LoadFailure';
import { playNewDeviceSound } from './audio';
import { AuthorizeDialog } from './AuthorizeDialog';
import { useVantryApi } from '../../backend/vantryApi';
import { bySerial, deviceKey, type DeviceRecord } from './devices';
import { withLabel } from '../../state/labelWrites';
import {
  DEFAULT_DISTRIBUTION,
  PENDING_DEVICES,
  TROLLEY_DEVICES,
  offeredChoices,
  patchLabels,
  segment,
  type DistributionChoice,
  type ListFailure,
} from './queries';

interface DialogState {
  device: DeviceRecord | null;
  bulk: boolean;
  chosen: string;
  open: boolean;
}
const CLOSED: DialogState = { device: null, bulk: false, chosen: '', open: false };

// The first list seen after the page is shown only seeds the known ids; a
// later refresh with an id not seen at the last one sounds.
function useNewDeviceSound(devices: readonly DeviceRecord[] | undefined, updatedAt: number) {
  const known = useRef<Set<string> | null>(null);
  useEffect(() => {
    if (devices === undefined) return;
    const ids = new Set(devices.map(deviceKey));
    const before = known.current;
    known.current = ids;
    if (before && [...ids].some((id) => !before.has(id))) playNewDeviceSound();
    // Every finished refresh moves the update time, even when the list is
    // unchanged and keeps its identity.
  }, [updatedAt]);
}

interface Props {
  pendingDevices: DeviceRecord[] | undefined;
  pendingUpdatedAt: number;
  pendingFailure: ListFailure | null;
  choices: DistributionChoice[] | undefined;
  choicesFailure: ListFailure | null;
}

export function PendingPanel({ pendingDevices, pendingUpdatedAt, pendingFailure, choices: choiceList, choicesFailure }: Props) {
  const { hiddenDeviceIds, showHidden, setHiddenDeviceIds, setShowHidden } = useHomeUI();
  const { callAPI } = useVantryApi();
  const writer = useLabelWriter();
  const queryClient = useQueryClient();
  const pending = pendingDevices ?? [];
  const choices = choiceList ?? [];
  const offered = offeredChoices(choices);

  const [selection, setSelection] = useState<ReadonlySet<string>>(() => new Set());
  const [dialog, setDialog] = useState<DialogState>(CLOSED);
  const [approving, setApproving] = useState(false);
  useNewDeviceSound(pendingDevices, pendingUpdatedAt);

  const visible = pending.filter((d) => !hiddenDeviceIds.has(deviceKey(d)));
  const listed = bySerial(showHidden ? pending : visible);
  const allSelected = visible.length > 0 && selection.size === visible.length;
  const selectedDevices = pending.filter((d) => selection.has(deviceKey(d)));

  const dialogShown = dialog.open && (dialog.device !== null || dialog.bulk);
  useEffect(() => {
    if (dialog.open && choices.length > 0 && dialog.chosen === '') setDialog((d) => ({ ...d, chosen: DEFAULT_DISTRIBUTION }));
  }, [dialog.open, dialog.chosen, choices.length]);

  const toggle = (key: string) =>
    setSelection((s) => {
      const next = new Set(s);
      if (!next.delete(key)) next.add(key);
      return next;
    });

  const hideSelected = () => {
    setHiddenDeviceIds((h) => new Set([...h, ...selection]));
    setSelection(new Set());
  };
  const unhide = (key: string) =>
    setHiddenDeviceIds((h) => {
      const next = new Set(h);
      next.delete(key);
      return next;
    });

  const approve = async (devices: readonly DeviceRecord[], choice: DistributionChoice) => {
    const release = choice.latestRelease!;
    setApproving(true);
    try {
      for (const device of devices) {
        const approved = await callAPI('POST', `/devices/${segment(device.id)}/approval`, { target_release_id: release.id });
        if (approved === null) throw new Error(`Failed to approve device ${device.serial_number}`);
        const labelled = await writer.write(device.serial_number, device.labels, withLabel('department', 'trolley'), patchLabels(callAPI));
        if (labelled === null) console.error(`Failed to set label for device ${device.serial_number}`);
      }
      setSelection(new Set());
      setDialog(CLOSED);
      void queryClient.refetchQueries({ queryKey: PENDING_DEVICES });
      void queryClient.refetchQueries({ queryKey: TROLLEY_DEVICES });
    } catch (error) {
      window.alert(errorText(error));
    } finally {
      setApproving(false);
    }
  };

  const authorize = () => {
    const devices = dialog.bulk ? selectedDevices : dialog.device ? [dialog.device] : [];
    if (devices.length === 0) {
      window.alert('No devices to approve');
      return;
    }
    const choice = offered.find((c) => String(c.distribution.id) === dialog.chosen);
    if (!choice || !choice.latestRelease) {
      window.alert('No release available for selected distribution');
      return;
    }
    void approve(devices, choice);
  };

  return (
    <section className="card home-card pending-card">
      <header className="home-card-head">
        <h2>
          Pending Approval{pendingDevices !== undefined && <span className="count"> ({visible.length})</span>}
        </h2>
        <div className="head-actions">
          {hiddenDeviceIds.size > 0 && (
            <button type="button" className="link-button" onClick={() => setShowHidden((s) => !s)}>
              {showHidden ? 'Hide Hidden' : `Show Hidden (${hiddenDeviceIds.size})`}
            </button>
          )}
          {visible.length > 0 && (
            <button
              type="button"
              className="link-button"
              onClick={() => setSelection(allSelected ? new Set() : new Set(visible.map(deviceKey)))}
            >
              {allSelected ? 'Deselect All' : 'Select All'}
            </button>
          )}
        </div>
      </header>
      <div className="home-list">
        {pendingFailure && (
          <LoadFailure what="Pending devices" message={pendingFailure.message} retrying={pendingFailure.retrying} onRetry={pendingFailure.retry} />
        )}
        {listed.length === 0 ? (
          !pendingFailure && <p className="empty">{pending.length === 0 ? 'No devices pending' : 'All devices hidden'}</p>
        ) : (
          listed.map((device) => {
            const key = deviceKey(device);
            if (hiddenDeviceIds.has(key))
              return (
                <div key={key} className="device-row hidden-row">
                  <span className="mono serial">{device.serial_number}</span>
                  <button type="button" className="small" onClick={() => unhide(key)}>
                    Unhide
                  </button>
                </div>
              );
            const selected = selection.has(key);
            return (
              <div
                key={key}
                className={`device-row clickable${selected ? ' selected' : ''}`}
                onClick={() => toggle(key)}
                data-testid="pending-row"
              >
                {/* The row's click toggles; the mark is its keyboard way in. */}
                <button
                  type="button"
                  role="checkbox"
                  aria-checked={selected}
                  aria-label={`Select ${device.serial_number}`}
                  className={`select-mark${selected ? ' on' : ''}`}
                >
                  {selected ? '✓' : ''}
                </button>
                <span className="mono serial">{device.serial_number}</span>
                <button
                  type="button"
                  className="small primary"
                  onClick={(e) => {
                    e.stopPropagation();
                    setDialog({ device, bulk: false, chosen: '', open: true });
                  }}
                >
                  Approve
                </button>
              </div>
            );
          })
        )}
      </div>
      {selection.size > 0 && (
        <footer className="home-card-foot">
          <button type="button" onClick={hideSelected}>
            Hide {selection.size}
          </button>
          <button type="button" className="primary" onClick={() => setDialog({ device: null, bulk: true, chosen: '', open: true })}>
            Approve {selection.size}
          </button>
        </footer>
      )}
      {dialogShown && (
        <AuthorizeDialog
          bulk={dialog.bulk}
          devices={dialog.bulk ? selectedDevices : dialog.device ? [dialog.device] : []}
          offered={offered}
          failure={choicesFailure}
          chosen={dialog.chosen}
          approving={approving}
          onChoose={(id) => setDialog((d) => ({ ...d, chosen: id }))}
          onCancel={() => setDialog(CLOSED)}
          onAuthorize={authorize}
        />
      )}
    </section>
  );
}
