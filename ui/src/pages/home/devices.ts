// Device records of the back-end as the home page reads them, and the rules
// the panels derive from them: labels, online, up to date, LAN addresses and
// the list order.

import { isPlainObject, labelsOf, type Labels } from '../../state/labelWrites';

export { labelsOf, type Labels };

export interface DeviceRecord {
  id: string | number;
  serial_number: string;
  labels?: unknown;
  last_seen?: unknown;
  release_id?: unknown;
  target_release_id?: unknown;
  system_info?: unknown;
}

// A device goes by its id in sets and query keys; ids are placed in
// paths as they come, so numbers and texts both occur.
export const deviceKey = (device: Pick<DeviceRecord, 'id'>) => String(device.id);

// The device list of an answer: anything but a list reads as none, and
// entries that are not device records are left out.
export function deviceList(answer: unknown): DeviceRecord[] {
  if (!Array.isArray(answer)) return [];
  return answer.filter((d): d is DeviceRecord => isPlainObject(d) && d.id !== undefined && d.id !== null).map((d) => ({
    ...d,
    serial_number: typeof d.serial_number === 'string' ? d.serial_number : String(d.serial_number ?? ''),
  }));
}

export const ONLINE_WINDOW_MS = 300000;

// Seen less than five minutes before `now`; a missing or unreadable time is
// offline.
export function isOnline(device: Pick<DeviceRecord, 'last_seen'>, now: number): boolean {
  if (typeof device.last_seen !== 'string') return false;
  const seen = Date.parse(device.last_seen);
  return Number.isFinite(seen) && now - seen < ONLINE_WINDOW_MS;
}

export function isUpToDate(device: Pick<DeviceRecord, 'release_id' | 'target_release_id'>): boolean {
  const target = device.target_release_id;
  return target === null || target === undefined || device.release_id === target;
}

export type Verdict = 'pass' | 'fail';

export function recordedVerdict(device: Pick<DeviceRecord, 'labels'>): Verdict | undefined {
  const qa = labelsOf(device.labels).qa;
  return qa === 'pass' || qa === 'fail' ? qa : undefined;
}

// Ready to box: up to date, with a recorded pass that the live status does
// not contradict. A pass the agent reports is not enough until the list shows
// it recorded, so "Box" and the selection wait while the verdict is written
// and the list fetched again, and no device is boxed without a recorded pass.
export function isReadyToBox(device: Pick<DeviceRecord, 'labels' | 'release_id' | 'target_release_id'>, live: string | undefined): boolean {
  return isUpToDate(device) && recordedVerdict(device) === 'pass' && live !== 'fail';
}

export function department(device: Pick<DeviceRecord, 'labels'>): unknown {
  return labelsOf(device.labels).department;
}

const SKIPPED_INTERFACES = ['lo', 'docker', 'veth', 'br-', 'virbr', 'tailscale', 'zt', 'tun', 'tap'];
const DECIMAL = /^[0-9]+$/;

// Private IPv4 only, written as four decimal parts: 10/8, 172.16/12, 192.168/16.
export function isPrivateIpv4(text: string): boolean {
  const parts = text.split('.');
  if (parts.length !== 4 || !parts.every((p) => DECIMAL.test(p))) return false;
  const [a, b] = parts.map(Number);
  return a === 10 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168);
}

// The addresses a device's QA agent is sought on, in the record's order.
// The query cache keeps the objects of an answer's unchanged parts from one
// fetch to the next, so the addresses are worked out once per `system_info`
// object rather than for every device at every poll; the list is shared and
// read only.
const addressesByInfo = new WeakMap<object, readonly string[]>();
export function lanAddresses(device: Pick<DeviceRecord, 'system_info'>): readonly string[] {
  const info = isPlainObject(device.system_info) ? device.system_info : undefined;
  if (!info) return [];
  const known = addressesByInfo.get(info);
  if (known) return known;
  const network = isPlainObject(info.network) ? info.network : undefined;
  const interfaces = network && isPlainObject(network.interfaces) ? network.interfaces : undefined;
  const out: string[] = [];
  if (interfaces)
    for (const [name, entry] of Object.entries(interfaces)) {
      if (SKIPPED_INTERFACES.some((prefix) => name.startsWith(prefix))) continue;
      const ips = isPlainObject(entry) && Array.isArray(entry.ips) ? entry.ips : [];
      for (const ip of ips) if (typeof ip === 'string' && isPrivateIpv4(ip)) out.push(ip);
    }
  addressesByInfo.set(info, out);
  return out;
}

// Sorted by serial number in the webview's locale-aware order.
const collator = new Intl.Collator();
export function bySerial<T extends Pick<DeviceRecord, 'serial_number'>>(devices: readonly T[]): T[] {
  return [...devices].sort((a, b) => collator.compare(a.serial_number, b.serial_number));
}
