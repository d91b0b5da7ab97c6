// The daemon's and the core's records that the flash state reads, with
// readers that check their shape. A payload that does not have the record's
// shape is refused whole, so a malformed event can never change the state
// half-way.

export interface Device {
  // The board's USB port path, the same form as a bay's usbid.
  id: string;
  name: string;
  // Digits only, or null when the board reports none.
  serial: string | null;
  // 0 when no configured bay names the port.
  bay: number;
}

export interface ParsedFlashError {
  title: string;
  action: string | null;
}

export interface FlashResponse {
  flashStatus: Array<[string, boolean]>;
  deviceErrors: Map<string, ParsedFlashError>;
}

export interface StickerConfig {
  hardware_version: string;
  hardware_number: string;
  input_voltage: string;
  current_draw: string;
  printer_usb_location: string;
  ip: string;
  port: string;
}

export interface Bay {
  bay: number;
  usbid: string;
}

// The station record as the core stores it. Objects are kept as parsed, so
// their key order is the stored one when they are written back.
export interface StationConfig {
  bays: { bays: Bay[] };
  sticker: StickerConfig;
  nvme_preflashed?: boolean;
}

export const STICKER_FIELDS = [
  'hardware_version', 'hardware_number', 'input_voltage', 'current_draw', 'printer_usb_location', 'ip', 'port',
] as const satisfies ReadonlyArray<keyof StickerConfig>;

export class RecordError extends Error {}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

function fail(what: string): never {
  throw new RecordError(what);
}

function readDevice(v: unknown, at: number): Device {
  if (!isObject(v)) fail(`device ${at} is not an object`);
  const { id, name, serial, bay } = v;
  if (typeof id !== 'string') fail(`device ${at} has no id`);
  if (typeof name !== 'string') fail(`device ${at} has no name`);
  if (serial !== null && serial !== undefined && typeof serial !== 'string') fail(`device ${at} has a serial that is not a text`);
  if (typeof bay !== 'number' || !Number.isInteger(bay) || bay < 0) fail(`device ${at} has no bay number`);
  // An empty serial is no serial: nothing can be printed for it.
  return { id, name, serial: typeof serial === 'string' && serial !== '' ? serial : null, bay };
}

// "usb_change": the complete list of attached boards, in the daemon's order.
export function readDevices(payload: unknown): Device[] {
  if (!isObject(payload) || !Array.isArray(payload.devices)) fail('usb_change has no device list');
  return payload.devices.map(readDevice);
}

// "print_event" and "start_flash_event".
export function readSuccess(payload: unknown): boolean {
  if (!isObject(payload) || typeof payload.success !== 'boolean') fail('the event has no success flag');
  return payload.success;
}

function readFlashError(v: unknown, path: string): ParsedFlashError {
  if (!isObject(v) || typeof v.title !== 'string') fail(`the error of ${JSON.stringify(path)} has no title`);
  if (v.action !== null && v.action !== undefined && typeof v.action !== 'string')
    fail(`the error of ${JSON.stringify(path)} has an action that is not a text`);
  return { title: v.title, action: typeof v.action === 'string' ? v.action : null };
}

// "flash_event"; its success flag is always true and is not read.
export function readFlashResponse(payload: unknown): FlashResponse {
  if (!isObject(payload)) fail('flash_event is not an object');
  const { flash_status: status, device_errors: errors } = payload;
  const flashStatus: Array<[string, boolean]> = [];
  if (status !== null && status !== undefined) {
    if (!isObject(status)) fail('flash_status is not a map');
    for (const [path, ok] of Object.entries(status)) {
      if (typeof ok !== 'boolean') fail(`the status of ${JSON.stringify(path)} is not true or false`);
      flashStatus.push([path, ok]);
    }
  }
  const deviceErrors = new Map<string, ParsedFlashError>();
  if (errors !== null && errors !== undefined) {
    if (!isObject(errors)) fail('device_errors is not a map');
    for (const [path, e] of Object.entries(errors)) deviceErrors.set(path, readFlashError(e, path));
  }
  return { flashStatus, deviceErrors };
}

// The "get_config" answer, already parsed from its text.
export function readStationConfig(v: unknown): StationConfig {
  if (!isObject(v)) fail('the station record is not an object');
  const { bays, sticker, nvme_preflashed: nvme } = v;
  if (!isObject(bays) || !Array.isArray(bays.bays)) fail('the station record has no bay list');
  bays.bays.forEach((b, i) => {
    if (!isObject(b) || typeof b.bay !== 'number' || typeof b.usbid !== 'string') fail(`bay row ${i} is not a bay`);
  });
  if (!isObject(sticker)) fail('the station record has no sticker record');
  for (const field of STICKER_FIELDS) if (typeof sticker[field] !== 'string') fail(`the sticker record has no ${field}`);
  if (nvme !== undefined && typeof nvme !== 'boolean') fail('nvme_preflashed is not true or false');
  return v as unknown as StationConfig;
}
