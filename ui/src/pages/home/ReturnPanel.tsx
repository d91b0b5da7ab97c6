// Sends a device back to assembly: found by serial number, its approval and
// device token withdrawn and its labels cleared.
import { useQueryClient } from '@tanstack/react-query';
import { useEffect, useRef, useState } from 'react';
import { errorText } from '../../bridge/bridge';
import { LoadFailure } from '../../backend/LoadFailure';
import { useLabelWriter } from '../../state/homeUI';
import { LIST_REFRESH_MS } from '../../state/queryClient';
import { useVantryApi } from '../../backend/vantryApi';
import { department, deviceKey, deviceList, type DeviceRecord } from './devices';
import { noLabels } from '../../state/labelWrites';
import { PENDING_DEVICES, TROLLEY_DEVICES, patchLabels, segment } from './queries';

const MIN_SEARCH = 3;
const length = (text: string) => Array.from(text).length;
const shown = (v: unknown) => (typeof v === 'string' ? v : JSON.stringify(v));

export function ReturnPanel() {
  const { callAPI, readAPI } = useVantryApi();
  const writer = useLabelWriter();
  const queryClient = useQueryClient();
  const [text, setText] = useState('');
  const [results, setResults] = useState<DeviceRecord[]>([]);
  const [searching, setSearching] = useState(false);
  // The failure of the latest search (a new object at each one), which is
  // tried again as the lists are, until the back-end answers.
  const [failure, setFailure] = useState<{ message: string } | null>(null);
  const [returning, setReturning] = useState(false);
  // Searches are not cancelled: only the answer of the latest one is taken,
  // and only while the field still holds its text.
  const latest = useRef({ seq: 0, text: '' });

  const search = (value: string) => {
    const seq = ++latest.current.seq;
    latest.current.text = value;
    setText(value);
    if (length(value) < MIN_SEARCH) {
      setResults([]);
      setFailure(null);
      setSearching(false);
      return;
    }
    setSearching(true);
    const fetchSeq = writer.beginFetch();
    const current = () => latest.current.seq === seq && latest.current.text === value;
    readAPI(`/devices?serial_number=${encodeURIComponent(value)}`).then(
      (answer) => {
        const found = deviceList(answer);
        for (const d of found) writer.observe(d.serial_number, d.labels, fetchSeq);
        if (!current()) return;
        setResults(found);
        setFailure(null);
        setSearching(false);
      },
      (error) => {
        if (!current()) return;
        setResults([]);
        setFailure({ message: errorText(error) });
        setSearching(false);
      },
    );
  };

  const searchAgain = useRef(search);
  searchAgain.current = search;
  useEffect(() => {
    if (failure === null) return;
    const timer = setTimeout(() => searchAgain.current(latest.current.text), LIST_REFRESH_MS);
    return () => clearTimeout(timer);
  }, [failure]);

  const returnDevice = async (device: DeviceRecord) => {
    setReturning(true);
    try {
      await callAPI('DELETE', `/devices/${segment(device.id)}/approval`);
      await callAPI('DELETE', `/devices/${segment(device.id)}/token`);
      await writer.write(device.serial_number, device.labels, noLabels, patchLabels(callAPI));
    } finally {
      latest.current = { seq: latest.current.seq + 1, text: '' };
      setText('');
      setResults([]);
      setFailure(null);
      setSearching(false);
      setReturning(false);
      void queryClient.refetchQueries({ queryKey: PENDING_DEVICES });
      void queryClient.refetchQueries({ queryKey: TROLLEY_DEVICES });
    }
  };

  const n = length(text);
  return (
    <section className="card home-card return-card">
      <header className="home-card-head">
        <h2>Return to Assembly</h2>
      </header>
      <input
        className="search"
        type="text"
        placeholder="Search by serial number..."
        value={text}
        onChange={(e) => search(e.target.value)}
      />
      {searching && <p className="hint">Searching...</p>}
      {!searching &&
        results.map((device) => {
          const dept = department(device);
          return (
            <div key={deviceKey(device)} className="device-row">
              <span className="serial-block">
                <span className="mono serial">{device.serial_number}</span>
                {dept !== undefined && dept !== null && <span className="sub">Department: {shown(dept)}</span>}
              </span>
              <button type="button" className="small" disabled={returning} onClick={() => void returnDevice(device)}>
                {returning ? 'Returning...' : 'Return'}
              </button>
            </div>
          );
        })}
      {failure !== null && n >= MIN_SEARCH && (
        <LoadFailure what="Search results" message={failure.message} retrying={searching} onRetry={() => search(text)} />
      )}
      {!searching && failure === null && n >= MIN_SEARCH && results.length === 0 && <p className="hint">No device found</p>}
      {n > 0 && n < MIN_SEARCH && <p className="hint">Type at least 3 characters...</p>}
    </section>
  );
}
