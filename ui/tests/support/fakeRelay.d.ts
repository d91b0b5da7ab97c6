export interface RelayCall {
  commandType: string;
  payload: string;
}
export interface StationRecord {
  bays: { bays: Array<{ bay: number; usbid: string }> };
  sticker: Record<string, string>;
  nvme_preflashed: boolean;
}
export interface RelayDevice {
  id: string;
  name: string;
  serial: string | null;
  bay: number;
}
export interface FakeRelay {
  record: StationRecord;
  devices: RelayDevice[];
  eventsBeforeReply: boolean;
  calls: RelayCall[];
  invokes: Array<{ cmd: string; args: Record<string, unknown> }>;
  writes: number;
  emit(eventType: string, payload: unknown): void;
  emitRaw(text: unknown): void;
  setDevices(devices: RelayDevice[]): void;
  hold(commandType: string): void;
  fail(commandType: string, text?: string): void;
  release(commandType: string, all?: boolean): number;
  sent(commandType: string): string[];
}
export interface FakeRelayOptions {
  record?: StationRecord;
  devices?: RelayDevice[];
  eventsBeforeReply?: boolean;
}
export function installFakeRelay(win: Window, options?: FakeRelayOptions): FakeRelay;
