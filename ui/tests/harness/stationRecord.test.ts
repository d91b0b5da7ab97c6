// The stand-in relay's record reader refuses what the core's reader refuses.
import { describe, expect, it } from 'vitest';
import { DEFAULT_CONFIG, readStationRecord } from './bridge.mjs';

const text = (change: (r: Record<string, any>) => void) => {
  const r = structuredClone(DEFAULT_CONFIG) as Record<string, any>;
  change(r);
  return JSON.stringify(r);
};

describe('stand-in station record reader', () => {
  it('stores the record without keys it does not name, nvme_preflashed false when missing', () => {
    const read = readStationRecord(text((r) => {
      delete r.nvme_preflashed;
      r.extra = 1;
      r.sticker.extra = 'x';
    }));
    expect(read).toEqual({ ...DEFAULT_CONFIG, nvme_preflashed: false });
  });

  it.each([
    ['a negative bay', (r: any) => (r.bays.bays[0].bay = -1), /^invalid value: integer `-1`, expected u32 at line 1 column \d+$/],
    ['a fractional bay', (r: any) => (r.bays.bays[0].bay = 1.5), /^invalid type: floating point `1.5`, expected u32 at/],
    ['a bay over 32 bits', (r: any) => (r.bays.bays[0].bay = 4294967296), /^invalid value: integer `4294967296`, expected u32 at/],
    ['a bay that is no number', (r: any) => (r.bays.bays[0].bay = null), /^invalid type: null, expected u32 at/],
    ['a usbid that is no text', (r: any) => (r.bays.bays[0].usbid = 11), /^invalid type: integer `11`, expected a string at/],
    ['a missing sticker value', (r: any) => delete r.sticker.port, /^missing field `port` at/],
    ['no bays', (r: any) => delete r.bays, /^missing field `bays` at/],
  ])('refuses %s', (_n, change, message) => {
    expect(() => readStationRecord(text(change))).toThrow(message);
  });
});
