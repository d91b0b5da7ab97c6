// The flash page: the boards in the bays with their outcome, one flash of
// every listed board, and stickers for the flashed ones. Everything shown
// comes from the flash state; the page holds nothing of its own.
import { Printer, Usb, Zap } from 'lucide-react';
import { useId } from 'react';
import { DAEMON_UNREACHABLE } from '../../bridge/bridge';
import { getBoardType, isEncrypted } from '../../shared/boardTable';
import { HardwareNumberSelect } from '../../shared/HardwareNumberSelect';
import { DAEMON_ABSENT_ID, DaemonAbsentNotice, isAbsent, StaleNote, useDaemonPresence } from '../../state/daemonPresenceView';
import { recordValue } from '../../state/flashReducer';
import { useFlashState, type Device, type FlashState } from '../../state/flashState';
import './flash.css';

const plural = (n: number) => (n === 1 ? '' : 's');

// Why the actions that need the daemon are disabled, when they are for want of it.
export const RELISTING = 'Waiting for the daemon to list the boards again.';

// A diagnosis can carry a whole tool output (a failed fuse burn's text, for
// one). Laying out megabytes of text stalls the page for seconds, so the box
// shows the beginning of such a text, marked as cut.
export const SHOWN_ERROR_CHARS = 8192;

export function clipText(text: string, max = SHOWN_ERROR_CHARS): string {
  if (text.length <= max) return text;
  let end = max;
  // Never cut a character outside the basic plane in half.
  const last = text.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end--;
  return `${text.slice(0, end)}…`;
}

function DeviceRow({ device, flash, printBusy, blocked }: {
  device: Device;
  flash: FlashState;
  printBusy: boolean;
  blocked: string | undefined;
}) {
  const value = recordValue(device);
  const flashing = flash.flashingDevices.has(device.id);
  const flashed = flash.flashedBays.get(device.bay) === value;
  const failed = flash.failedBays.get(device.bay) === value;
  const printing = flash.printingDevices.has(device.id);
  const printable = device.serial !== null && flashed && !failed && flash.config !== null;
  const error = failed ? flash.bayErrors.get(device.bay) : undefined;
  return (
    <li className="fp-device">
      <div className="fp-device-line">
        {device.bay === 0 ? (
          <span className="fp-bay-badge fp-unnamed">Bay: ?</span>
        ) : (
          <span className="fp-bay-badge">Bay: {device.bay}</span>
        )}
        <div className="fp-device-id">
          <div className={device.serial === null ? 'fp-no-serial' : 'mono fp-serial'}>{device.serial ?? 'No Serial'}</div>
          <div className="fp-device-name" title={device.name}>{device.name}</div>
        </div>
        <div className="fp-device-state">
          {flashing && <span className="fp-state-badge fp-flashing">Flashing...</span>}
          {flashed && !flashing && <span className="fp-state-badge fp-flashed">Flashed</span>}
          {failed && <span className="fp-state-badge fp-failed">Failed</span>}
          <button
            type="button"
            className="fp-print-button"
            disabled={!printable || printing || printBusy || blocked !== undefined}
            title={blocked}
            onClick={() => flash.printDevice(device)}
          >
            <Printer size={14} />
            {printing ? 'Printing...' : 'Print'}
          </button>
        </div>
      </div>
      {error && (
        <div className="flash-error" role="note">
          <strong>{clipText(error.title)}</strong>
          {error.action !== null && <div className="flash-error-action">{clipText(error.action)}</div>}
        </div>
      )}
    </li>
  );
}

export function FlashPage() {
  const flash = useFlashState();
  const id = useId();
  const { devices, hardwareNumber } = flash;
  const flashBusy = flash.flashAllPending || flash.flashingDevices.size > 0;
  const printBusy = flash.printAllPending || flash.printingDevices.size > 0;
  const withSerial = devices.filter((d) => d.serial !== null).length;
  const n = devices.length;
  const pkg = getBoardType(hardwareNumber);
  const presence = useDaemonPresence();
  const absent = isAbsent(presence);
  // The listed boards are not the ones in the bays now: nothing is sent for them.
  const blocked = absent ? DAEMON_UNREACHABLE : flash.staleSince ? RELISTING : undefined;
  const explained = absent ? DAEMON_ABSENT_ID : undefined;

  return (
    <div className="flash-page">
      <h1 className="visually-hidden">Flash</h1>
      <section className="fp-panel fp-device-panel" aria-label="USB Devices">
        <h2>
          <Usb size={18} />USB Devices ({n})
        </h2>
        <DaemonAbsentNotice presence={presence} consequence="No boards can be listed, flashed or printed until it is back." />
        {flash.usbMonitorDown && !(absent && flash.usbMonitorDown.kind === 'unreachable') && (
          <div className="error-box fp-monitor-down" data-testid="usb-monitor-down">
            {flash.usbMonitorDown.kind === 'failed'
              ? `The USB monitor is not running: ${flash.usbMonitorDown.text}`
              : `${DAEMON_UNREACHABLE} No boards can be listed. ${flash.usbMonitorDown.text}`}
          </div>
        )}
        {n === 0 ? (
          !flash.usbMonitorDown && !absent && <p className="fp-empty">No USB devices connected</p>
        ) : (
          <>
            {flash.staleSince && <StaleNote since={flash.staleSince} hint={absent ? undefined : RELISTING} />}
            {/* The list scrolls on its own: it takes the focus, so the keyboard can scroll it too. */}
            <ul className={flash.staleSince ? 'fp-device-list daemon-stale' : 'fp-device-list'} tabIndex={0} aria-label="Boards in the bays">
              {devices.map((device, i) => (
                // Ids are port paths; the index keeps rows apart should a report repeat one.
                <DeviceRow key={`${i}:${device.id}`} device={device} flash={flash} printBusy={printBusy} blocked={blocked} />
              ))}
            </ul>
          </>
        )}
      </section>

      <section className="fp-panel fp-actions-panel" aria-label="Actions">
        <h2>Actions</h2>
        <div className="fp-field">
          <label htmlFor={`${id}-type`}>Device Type</label>
          <HardwareNumberSelect id={`${id}-type`} value={hardwareNumber} disabled={flashBusy} onChange={flash.setHardwareNumber} />
        </div>
        <div className="fp-board-line">
          Board: <span className="mono">{pkg}</span>
          {isEncrypted(hardwareNumber) && <span className="fp-fuses">burns fuses</span>}
        </div>
        <div className="fp-field">
          <label htmlFor={`${id}-nvme`}>NVMe</label>
          <select
            id={`${id}-nvme`}
            value={flash.nvmePreflashed ? 'preflashed' : 'blank'}
            disabled={flashBusy}
            onChange={(e) => flash.setNvmePreflashed(e.target.value === 'preflashed')}
          >
            <option value="blank">Blank — full image</option>
            <option value="preflashed">Pre-flashed — QSPI only</option>
          </select>
        </div>
        <div className="fp-summary">
          <div>
            <strong>{n}</strong> device{plural(n)} connected
          </div>
          <div>
            <strong>{withSerial}</strong> with serial number{plural(withSerial)}
          </div>
        </div>
        <button
          type="button"
          className="primary full"
          disabled={n === 0 || flashBusy || blocked !== undefined}
          title={blocked}
          aria-describedby={explained}
          onClick={() => flash.flashAll(hardwareNumber)}
        >
          {flashBusy ? (
            <>
              <span className="spinner" />{flash.flashAllPending ? 'Sending...' : 'Flashing...'}
            </>
          ) : (
            <>
              <Zap size={16} />Flash All ({n})
            </>
          )}
        </button>
        <button
          type="button"
          className="fp-secondary full"
          disabled={withSerial === 0 || printBusy || flashBusy || flash.config === null || blocked !== undefined}
          title={blocked}
          aria-describedby={explained}
          onClick={flash.printAll}
        >
          {printBusy ? (
            <>
              <span className="spinner fp-spinner-dark" />Printing...
            </>
          ) : (
            <>
              <Printer size={16} />Print All ({withSerial})
            </>
          )}
        </button>
      </section>
    </div>
  );
}
