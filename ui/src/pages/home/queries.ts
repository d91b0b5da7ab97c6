// The home page's back-end lists and QA polls, as query-cache entries.
import { useQuery } from '@tanstack/react-query';
import { invoke } from '../../bridge/bridge';
import { useLabelWriter } from '../../state/homeUI';
import { useVantryApi, type VantryApi } from '../../backend/vantryApi';
import { deviceList, type DeviceRecord, type Labels } from './devices';
import type { LabelWriter } from '../../state/labelWrites';
import type { QaAgentStatus } from './qa';

type CallAPI = VantryApi['callAPI'];

export const PENDING_DEVICES = ['pendingDevices'] as const;
export const DISTRIBUTIONS = ['distributions'] as const;
export const TROLLEY_DEVICES = ['trolleyDevices'] as const;
export const qaStatusKey = (id: DeviceRecord['id']) => ['qaStatus', id] as const;

export const QA_POLL_MS = 5000;

// A path segment from a record's value.
export const segment = (value: unknown) => encodeURIComponent(String(value));

// A device list request; the labels of every device in the answer are
// handed to the label writer as of the moment the request left.
export async function fetchDevices(callAPI: CallAPI, writer: LabelWriter, path: string): Promise<DeviceRecord[]> {
  const seq = writer.beginFetch();
  const devices = deviceList(await callAPI('GET', path));
  for (const d of devices) writer.observe(d.serial_number, d.labels, seq);
  return devices;
}

export function useDeviceList(key: readonly string[], path: string) {
  const { callAPI } = useVantryApi();
  const writer = useLabelWriter();
  return useQuery({ queryKey: key, queryFn: () => fetchDevices(callAPI, writer, path) });
}

export const usePendingDevices = () => useDeviceList(PENDING_DEVICES, '/devices?approved=false');
export const useTrolleyDevices = () => useDeviceList(TROLLEY_DEVICES, '/devices?labels=department%3Dtrolley');

export interface Distribution {
  id: number;
  name: string;
  architecture: string;
}
export interface Release {
  id: number;
  version: string;
}
export interface DistributionChoice {
  distribution: Distribution;
  latestRelease: Release | null;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

export async function fetchDistributions(callAPI: CallAPI): Promise<DistributionChoice[]> {
  const answer = await callAPI('GET', '/distributions');
  if (!Array.isArray(answer)) return [];
  const distributions = answer.filter((d): d is Distribution => isObject(d) && d.id !== undefined && d.id !== null);
  return Promise.all(
    distributions.map(async (distribution) => {
      const release = await callAPI('GET', `/distributions/${segment(distribution.id)}/releases/latest`);
      return { distribution, latestRelease: isObject(release) ? (release as unknown as Release) : null };
    }),
  );
}

export function useDistributions() {
  const { callAPI } = useVantryApi();
  return useQuery({ queryKey: DISTRIBUTIONS, queryFn: () => fetchDistributions(callAPI) });
}

// Only these two distributions are offered for approval, in the service's order.
const OFFERED = new Set(['9', '14']);
export const DEFAULT_DISTRIBUTION = '14';
export const offeredChoices = (choices: readonly DistributionChoice[]) =>
  choices.filter((c) => OFFERED.has(String(c.distribution.id)));

// One QA status call per device at a time: a poll that comes while the
// device's last call still runs waits for that call instead.
const qaCalls = new Map<string, Promise<QaAgentStatus>>();
export function fetchQaStatus(key: string, ips: readonly string[]): Promise<QaAgentStatus> {
  const running = qaCalls.get(key);
  if (running) return running;
  const call = invoke<QaAgentStatus>('qa_agent_status', { ips }).finally(() => qaCalls.delete(key));
  qaCalls.set(key, call);
  return call;
}

export const patchLabels = (callAPI: CallAPI) => (serial: string, labels: Labels) =>
  callAPI('PATCH', `/devices/${segment(serial)}`, { labels });
