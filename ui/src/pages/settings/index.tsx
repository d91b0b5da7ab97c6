// The settings page: its own copy of the station record, read each time the
// page opens, edited here and written whole on "Save". The hardware number
// and the NVMe choice belong to the flash state, which also runs the write
// so that it never crosses a hardware-number change.
import { Plus, Trash2 } from 'lucide-react';
import { useCallback, useEffect, useId, useRef, useState } from 'react';
import { errorText, sendDbusCommand } from '../../bridge/bridge';
import { HardwareNumberSelect } from '../../shared/HardwareNumberSelect';
import { readStationConfig } from '../../state/flashRecords';
import { useFlashState, type StickerConfig } from '../../state/flashState';
import './settings.css';

// A bay row as shown: the Bay field keeps the operator's text, and the
// number written is that text converted (an emptied field is 0).
interface BayRow {
  bayText: string;
  usbid: string;
}

const bayNumber = (text: string) => Number(text);

// Duplicate bay numbers are saved as they are, but two ports reported as one
// bay must not go unnoticed: each row whose number another row also has says so.
function bayUses(rows: readonly BayRow[]): Map<number, number> {
  const uses = new Map<number, number>();
  for (const row of rows) uses.set(bayNumber(row.bayText), (uses.get(bayNumber(row.bayText)) ?? 0) + 1);
  return uses;
}

const duplicateText = (bay: number, uses: number) => `Bay ${bay} is used ${uses === 2 ? 'twice' : `${uses} times`}`;

type StickerField = Exclude<keyof StickerConfig, 'hardware_number'>;

function TextField(props: {
  label: string;
  field: StickerField;
  form: StickerConfig;
  onEdit(field: StickerField, value: string): void;
  readOnly?: boolean;
  wide?: boolean;
}) {
  const { label, field, form, onEdit, readOnly = false, wide = false } = props;
  const id = useId();
  return (
    <div className={`st-field${wide ? ' st-wide' : ''}${readOnly ? ' st-dimmed' : ''}`}>
      <label htmlFor={id}>{label}</label>
      <input id={id} type="text" value={form[field]} readOnly={readOnly} onChange={(e) => onEdit(field, e.target.value)} />
    </div>
  );
}

export function SettingsPage() {
  const flash = useFlashState();
  const id = useId();
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [form, setForm] = useState<StickerConfig | null>(null);
  const [rows, setRows] = useState<BayRow[]>([]);
  const usesOfBay = bayUses(rows);
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  const [saveError, setSaveError] = useState<{ text: string; reason: string } | null>(null);
  const mounted = useRef(true);
  // Counts edits, so a save that an edit overtook does not claim "Saved".
  const edits = useRef(0);

  const load = useCallback(async () => {
    setLoading(true);
    setLoadError(null);
    try {
      const record = readStationConfig(JSON.parse(await sendDbusCommand('get_config', '')));
      if (!mounted.current) return;
      setForm(record.sticker);
      setRows(record.bays.bays.map((b) => ({ bayText: String(b.bay), usbid: b.usbid })));
    } catch (e) {
      console.error('Failed to load config:', errorText(e));
      if (mounted.current) setLoadError('Failed to load configuration');
    } finally {
      if (mounted.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    mounted.current = true;
    load();
    return () => {
      mounted.current = false;
    };
  }, [load]);

  const edited = () => {
    edits.current++;
    setSaved(false);
  };
  const editSticker = (field: StickerField, value: string) => {
    setForm((f) => (f ? { ...f, [field]: value } : f));
    edited();
  };
  const editRow = (at: number, change: Partial<BayRow>) => {
    setRows((r) => r.map((row, i) => (i === at ? { ...row, ...change } : row)));
    edited();
  };
  const addBay = () => {
    setRows((r) => {
      const largest = r.length === 0 ? 0 : Math.max(...r.map((row) => bayNumber(row.bayText)));
      return [...r, { bayText: String(largest + 1), usbid: `1-${largest + 1}` }];
    });
    edited();
  };
  const removeRow = (at: number) => {
    setRows((r) => r.filter((_, i) => i !== at));
    edited();
  };

  const save = async () => {
    if (!form) return;
    setSaving(true);
    setSaved(false);
    setSaveError(null);
    const editsAtSave = edits.current;
    try {
      await flash.persistConfig({ sticker: form, bays: rows.map((r) => ({ bay: bayNumber(r.bayText), usbid: r.usbid })) });
      if (mounted.current && edits.current === editsAtSave) setSaved(true);
      flash.refreshConfig();
    } catch (e) {
      console.error('Failed to save config:', errorText(e));
      if (mounted.current) setSaveError({ text: 'Failed to save configuration', reason: errorText(e) });
    } finally {
      if (mounted.current) setSaving(false);
    }
  };

  const heading = <h1 className="visually-hidden">Settings</h1>;
  if (loading)
    return (
      <div className="st-page st-status">
        {heading}
        Loading configuration...
      </div>
    );
  if (loadError !== null || !form)
    return (
      <div className="st-page st-status">
        {heading}
        <p className="st-error">{loadError}</p>
        <button type="button" className="st-link" onClick={load}>
          Retry
        </button>
      </div>
    );

  return (
    <div className="st-page">
      {heading}
      <section className="st-card">
        <h2>Device Type</h2>
        <div className="st-field">
          <label htmlFor={`${id}-hw`}>Hardware Number</label>
          <HardwareNumberSelect id={`${id}-hw`} value={flash.hardwareNumber} onChange={flash.setHardwareNumber} />
        </div>
      </section>

      <section className="st-card">
        <h2>Sticker Configuration</h2>
        <div className="st-grid">
          <TextField label="Input Voltage" field="input_voltage" form={form} onEdit={editSticker} readOnly />
          <TextField label="Current Draw" field="current_draw" form={form} onEdit={editSticker} readOnly />
          <TextField label="Hardware Version" field="hardware_version" form={form} onEdit={editSticker} />
          <TextField label="Printer IP" field="ip" form={form} onEdit={editSticker} />
          <TextField label="Printer Port" field="port" form={form} onEdit={editSticker} />
          <TextField label="Printer USB Location" field="printer_usb_location" form={form} onEdit={editSticker} wide />
        </div>
      </section>

      <section className="st-card">
        <div className="st-card-head">
          <h2>USB Bay Configuration</h2>
          <button type="button" className="st-add" onClick={addBay}>
            <Plus size={14} />Add Bay
          </button>
        </div>
        {rows.length === 0 ? (
          <div className="st-no-bays">
            <p>No bays configured</p>
            <button type="button" className="st-link" onClick={addBay}>
              Add your first bay
            </button>
          </div>
        ) : (
          <ul className="st-bays">
            {rows.map((row, i) => {
              const uses = usesOfBay.get(bayNumber(row.bayText)) ?? 1;
              return (
                <li key={i} className="st-bay-row">
                  <div className="st-field st-bay-number">
                    <label htmlFor={`${id}-bay-${i}`}>Bay</label>
                    <input
                      id={`${id}-bay-${i}`}
                      type="number"
                      min={1}
                      value={row.bayText}
                      aria-invalid={uses > 1 || undefined}
                      aria-describedby={uses > 1 ? `${id}-dup-${i}` : undefined}
                      onChange={(e) => editRow(i, { bayText: e.target.value })}
                    />
                  </div>
                  <div className="st-field st-bay-usbid">
                    <label htmlFor={`${id}-usb-${i}`}>USB ID</label>
                    <input id={`${id}-usb-${i}`} type="text" placeholder="e.g., 1-1" value={row.usbid} onChange={(e) => editRow(i, { usbid: e.target.value })} />
                  </div>
                  <button type="button" className="st-remove" aria-label="Remove bay" title="Remove bay" onClick={() => removeRow(i)}>
                    <Trash2 size={16} />
                  </button>
                  {uses > 1 && (
                    <p className="st-duplicate" id={`${id}-dup-${i}`}>
                      {duplicateText(bayNumber(row.bayText), uses)}
                    </p>
                  )}
                </li>
              );
            })}
          </ul>
        )}
      </section>

      <div className="st-footer">
        <button type="button" className="primary" disabled={saving} onClick={save}>
          {saving ? 'Saving...' : 'Save'}
        </button>
        {saved && <span className="st-saved">Saved</span>}
        {saveError && (
          <span className="st-error" role="alert">
            {saveError.text}
            <span className="st-reason">{saveError.reason}</span>
          </span>
        )}
      </div>
    </div>
  );
}
