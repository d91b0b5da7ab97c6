// Approved devices on the QA trolley: online and release state, the QA
// agents' live status, recording the final verdict, the chime while all are
// up to date, and boxing.
import { useQueryClient } from '@tanstack/react-query';
import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { invoke } from '../../bridge/bridge';
import { useLabelWriter } from '../../state/homeUI';
import { LoadFailure } from '../../backend/LoadFailure';
import { playSuccessChime } from './audio';
import { useVantryApi } from '../../backend/vantryApi';
import { bySerial, deviceKey, isOnline, isReadyToBox, isUpToDate, lanAddresses, recordedVerdict, type DeviceRecord, type Verdict } from './devices';
import { withLabel } from '../../state/labelWrites';
import { planRecording, recordingKey, type RecordingEntry } from './qa';
import { QaPopover, QaStatusDots, useLiveVerdicts, useQaView, type PopoverAnchor } from './QaViews';
import { TROLLEY_DEVICES, patchLabels, useListFailure, useTrolleyDevices } from './queries';

export const CHIME_REPEAT_MS = 30000;

// A row takes only what it shows, so a refresh that changes nothing it shows
// (a new last-seen time) does not render it again.
interface RowProps {
  id: DeviceRecord['id'];
  serial: string;
  recorded: Verdict | undefined;
  outdated: boolean;
  ips: string; // the LAN addresses joined by blanks
  online: boolean;
  ready: boolean;
  selected: boolean;
  boxing: boolean;
  onToggle(key: string): void;
  onBox(key: string): void;
  onOpen(anchor: PopoverAnchor): void;
}

const TrolleyRow = memo(function TrolleyRow(props: RowProps) {
  const { id, serial, recorded, outdated, ips, online, ready, selected, boxing, onToggle, onBox, onOpen } = props;
  const key = String(id);
  const addresses = useMemo(() => (ips === '' ? [] : ips.split(' ')), [ips]);
  const view = useQaView(id, recorded, online ? addresses : null);
  return (
    <div
      className={`device-row clickable${selected ? ' selected' : ''}`}
      data-testid="trolley-row"
      onClick={(e) => {
        const r = e.currentTarget.getBoundingClientRect();
        onOpen({ key, serial, rect: { left: r.left, bottom: r.bottom } });
      }}
    >
      <button
        type="button"
        className={`select-circle${selected && ready ? ' on' : ''}`}
        disabled={!ready}
        title={ready ? 'Select for boxing' : 'Not ready to box'}
        onClick={(e) => {
          e.stopPropagation();
          onToggle(key);
        }}
      >
        {selected && ready ? '✓' : ''}
      </button>
      <span className={`online-dot${online ? ' on' : ''}`} title={online ? 'Online' : 'Offline'} />
      {/* The row's click shows the QA popover; the serial is its keyboard way in. */}
      <button type="button" className="mono serial serial-button" aria-haspopup="dialog" title="QA details">
        {serial}
      </button>
      <span className="row-right">
        {outdated && (
          <span className="badge outdated" title="Device is not up to date with target release">
            Outdated
          </span>
        )}
        <QaStatusDots view={view} />
        <button
          type="button"
          className="small primary"
          disabled={boxing || !ready}
          onClick={(e) => {
            e.stopPropagation();
            onBox(key);
          }}
        >
          {boxing ? 'Boxing...' : 'Box'}
        </button>
      </span>
    </div>
  );
});

export function TrolleyPanel() {
  const { callAPI } = useVantryApi();
  const writer = useLabelWriter();
  const queryClient = useQueryClient();
  const trolley = useTrolleyDevices();
  const devices = useMemo(() => trolley.data ?? [], [trolley.data]);
  const failure = useListFailure(trolley);
  // Reading the update time re-renders at every refresh, so online is
  // recomputed against the clock even when the list is unchanged.
  void trolley.dataUpdatedAt;
  const now = Date.now();
  const live = useLiveVerdicts(devices);

  const [selection, setSelection] = useState<ReadonlySet<string>>(() => new Set());
  const [boxing, setBoxing] = useState(false);
  const [popover, setPopover] = useState<PopoverAnchor | null>(null);
  const finished = useRef(new Set<string>());
  const recording = useRef(new Set<string>());

  const entries: RecordingEntry[] = devices.map((d) => ({ key: deviceKey(d), live: live.get(deviceKey(d)), recorded: recordedVerdict(d) }));
  const key = recordingKey(entries);
  useEffect(() => {
    const byKey = new Map(devices.map((d) => [deviceKey(d), d]));
    for (const step of planRecording(entries, finished.current, recording.current)) {
      const device = byKey.get(step.key)!;
      if (step.kind === 'finish') {
        finished.current.add(step.key);
        invoke<null>('qa_agent_finish', { ips: lanAddresses(device) }).catch(() => finished.current.delete(step.key));
        continue;
      }
      recording.current.add(step.key);
      void writer
        .write(device.serial_number, device.labels, withLabel('qa', step.verdict), patchLabels(callAPI))
        .then(() => queryClient.refetchQueries({ queryKey: TROLLEY_DEVICES }))
        .finally(() => recording.current.delete(step.key));
    }
    // The steps run at each change of the key, with the devices of that refresh.
  }, [key]);

  // No chime for a list the back-end could not give anew.
  const allUpToDate = failure === null && devices.length > 0 && devices.every(isUpToDate);
  useEffect(() => {
    if (!allUpToDate) return;
    playSuccessChime();
    const timer = setInterval(playSuccessChime, CHIME_REPEAT_MS);
    return () => clearInterval(timer);
  }, [allUpToDate]);

  const ready = (d: DeviceRecord) => isReadyToBox(d, live.get(deviceKey(d)));
  const readyDevices = devices.filter(ready);

  const boxDevices = async (list: readonly DeviceRecord[]) => {
    setBoxing(true);
    try {
      for (const d of list) await writer.write(d.serial_number, d.labels, withLabel('department', 'box'), patchLabels(callAPI));
    } finally {
      setSelection(new Set());
      setBoxing(false);
      void queryClient.refetchQueries({ queryKey: TROLLEY_DEVICES });
    }
  };
  // The rows' callbacks stay the same functions, so a row is not rendered
  // again for them; they reach the latest state through a ref.
  const boxByKey = useRef<(key: string) => void>(() => {});
  boxByKey.current = (key) => {
    const device = devices.find((d) => deviceKey(d) === key);
    if (device) void boxDevices([device]);
  };

  const onToggle = useCallback(
    (k: string) =>
      setSelection((s) => {
        const next = new Set(s);
        if (!next.delete(k)) next.add(k);
        return next;
      }),
    [],
  );
  const onBox = useCallback((key: string) => boxByKey.current(key), []);
  const onOpen = useCallback((anchor: PopoverAnchor) => setPopover(anchor), []);
  const closePopover = useCallback(() => setPopover(null), []);

  const boxSelected = () => {
    const list = devices.filter((d) => selection.has(deviceKey(d)) && ready(d));
    if (list.length === 0) {
      window.alert('No up-to-date, QA-passed devices selected to box.');
      return;
    }
    void boxDevices(list);
  };

  // A popover whose device has left the trolley goes with it.
  const popoverGone = popover !== null && !devices.some((d) => deviceKey(d) === popover.key);
  useEffect(() => {
    if (popoverGone) setPopover(null);
  }, [popoverGone]);

  if (trolley.isLoading && !failure)
    return (
      <section className="card home-card trolley-card">
        <header className="home-card-head">
          <h2>Trolley</h2>
        </header>
        <p className="empty">Loading...</p>
      </section>
    );

  const popoverDevice = popover ? devices.find((d) => deviceKey(d) === popover.key) : undefined;
  return (
    <section className="card home-card trolley-card">
      <header className="home-card-head">
        <h2>
          Trolley{trolley.data !== undefined && <span className="count"> ({devices.length})</span>}
        </h2>
        {readyDevices.length > 0 && (
          <div className="head-actions">
            <button
              type="button"
              className="link-button"
              onClick={() =>
                setSelection(selection.size === readyDevices.length ? new Set() : new Set(readyDevices.map(deviceKey)))
              }
            >
              {selection.size === readyDevices.length ? 'Deselect All' : 'Select All'}
            </button>
          </div>
        )}
      </header>
      <div className="home-list">
        {failure && <LoadFailure what="Trolley devices" message={failure.message} retrying={failure.retrying} onRetry={failure.retry} />}
        {devices.length === 0 ? (
          !failure && <p className="empty">No devices on trolley</p>
        ) : (
          bySerial(devices).map((d) => (
            <TrolleyRow
              key={deviceKey(d)}
              id={d.id}
              serial={d.serial_number}
              recorded={recordedVerdict(d)}
              outdated={!isUpToDate(d)}
              ips={lanAddresses(d).join(' ')}
              online={isOnline(d, now)}
              ready={ready(d)}
              selected={selection.has(deviceKey(d))}
              boxing={boxing}
              onToggle={onToggle}
              onBox={onBox}
              onOpen={onOpen}
            />
          ))
        )}
      </div>
      {selection.size > 0 && (
        <footer className="home-card-foot">
          <button type="button" className="primary" disabled={boxing} onClick={boxSelected}>
            {boxing ? 'Boxing...' : `Box ${selection.size} Selected`}
          </button>
        </footer>
      )}
      {popover && popoverDevice && <QaPopover anchor={popover} device={popoverDevice} onClose={closePopover} />}
    </section>
  );
}
