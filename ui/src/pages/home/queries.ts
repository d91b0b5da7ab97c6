// The home page's back-end lists and QA polls, as query-cache entries.
import { useQuery, type UseQueryResult } from '@tanstack/react-query';
import { useRef } from 'react';
import { errorText } from '../../bridge/bridge';
import { invoke } from '../../bridge/bridge';
import { useLabelWriter } from '../../state/homeUI';
import { useVantryApi, type VantryApi } from '../../backend/vantryApi';
import { deviceList, type DeviceRecord, type Labels } from './devices';
import type { LabelWriter } from '../../state/labelWrites';
import type { QaAgentStatus } from './qa';

type CallAPI = VantryApi['callAPI'];
type ReadAPI = VantryApi['readAPI'];

export const PENDING_DEVICES = ['pendingDevices'] as const;
export const DISTRIBUTIONS = ['distributions'] as const;
export const TROLLEY_DEVICES = ['trolleyDevices'] as const;
export const qaStatusKey = (id: DeviceRecord['id']) => ['qaStatus', id] as const;

export const QA_POLL_MS = 5000;

// A path segment from a record's value.
export const segment = (value: unknown) => encodeURIComponent(String(value));

// A list read that failed is not tried again at once: its panel says so
// until the next interval fetch, or the operator's retry, succeeds.
const LIST_QUERY = { retry: false } as const;

// A device list request; the labels of every device in the answer are
// handed to the label writer as of the moment the request left. A failed
// request raises its failure text.
export async function fetchDevices(readAPI: ReadAPI, writer: LabelWriter, path: string): Promise<DeviceRecord[]> {
  const seq = writer.beginFetch();
  const devices = deviceList(await readAPI(path));
  for (const d of devices) writer.observe(d.serial_number, d.labels, seq);
  return devices;
}

export function useDeviceList(key: readonly string[], path: string) {
  const { readAPI } = useVantryApi();
  const writer = useLabelWriter();
  return useQuery({ ...LIST_QUERY, queryKey: key, queryFn: () => fetchDevices(readAPI, writer, path) });
}

// A list whose last fetch failed: its failure text, and the retry. The
// last list fetched, if any, stays in the query's data.
export interface ListFailure {
  message: string;
  retrying: boolean;
  retry(): void;
}

// The failure lasts until a fetch succeeds. The cache forgets the error of a
// list that never loaded as soon as the next fetch starts, so its text and
// the failure are kept here, from the query's status as each fetch settles.
// Not from its update times: those are wall-clock readings, and after a step
// of the clock back a new failure would look older than the list before it.
export function useListFailure(query: UseQueryResult<unknown>): ListFailure | null {
  const message = useRef('');
  // At mount, a list that failed and never loaded may already be fetching again.
  const failed = useRef(query.status === 'error' || (query.status === 'pending' && query.errorUpdateCount > 0));
  if (query.error) message.current = errorText(query.error);
  if (query.status === 'error') failed.current = true;
  else if (query.status === 'success') failed.current = false;
  if (!failed.current) return null;
  return { message: message.current, retrying: query.isFetching, retry: () => void query.refetch() };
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

// A distribution without a release (404) is offered without one; any other
// failure fails the whole list.
export async function fetchDistributions(readAPI: ReadAPI): Promise<DistributionChoice[]> {
  const answer = await readAPI('/distributions');
  if (!Array.isArray(answer)) return [];
  const distributions = answer.filter((d): d is Distribution => isObject(d) && d.id !== undefined && d.id !== null);
  return Promise.all(
    distributions.map(async (distribution) => {
      const release = await readAPI(`/distributions/${segment(distribution.id)}/releases/latest`, true);
      return { distribution, latestRelease: isObject(release) ? (release as unknown as Release) : null };
    }),
  );
}

export function useDistributions() {
  const { readAPI } = useVantryApi();
  return useQuery({ ...LIST_QUERY, queryKey: DISTRIBUTIONS, queryFn: () => fetchDistributions(readAPI) });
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
