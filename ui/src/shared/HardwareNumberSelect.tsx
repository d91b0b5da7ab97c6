import { HARDWARE_NUMBER_OPTIONS } from './boardTable';

// The choice of hardware number every Device Type select offers: each option
// shows and means one hardware number of the board table.
export function HardwareNumberSelect(props: { id: string; value: string; disabled?: boolean; onChange(hardwareNumber: string): void }) {
  return (
    <select id={props.id} value={props.value} disabled={props.disabled} onChange={(e) => props.onChange(e.target.value)}>
      {HARDWARE_NUMBER_OPTIONS.map((h) => (
        <option key={h} value={h}>
          {h}
        </option>
      ))}
    </select>
  );
}
