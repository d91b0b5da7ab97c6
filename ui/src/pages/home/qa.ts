// What the trolley shows of a device's QA: the checks table, dots, marks,
// tooltips, the popover's texts and metrics lines, and the rule that records
// an agent's final verdict and tells it to finish.
import type { Verdict } from './devices';

export interface QaCheckResult {
  check: string;
  status: string;
  detail: string;
  metrics: unknown;
}

export interface QaAgentStatus {
  active: boolean;
  verdict: string;
  elapsed_s: number;
  checks: QaCheckResult[];
}

// One device's QA as the panel sees it at a refresh.
export interface QaView {
  live?: QaAgentStatus; // the last status received, kept through failures
  failure?: string; // the latest poll's error text
  firstPollRunning: boolean;
  recorded?: Verdict;
}

export interface QaCheck {
  id: string;
  description: string;
}

export const QA_CHECKS: readonly QaCheck[] = [
  { id: 'quarn-hardware', description: 'Quarn hardware self-test' },
  { id: 'burn-in-cpu', description: 'CPU burn-in (stress-ng)' },
  { id: 'burn-in-gpu', description: 'GPU burn-in (trtexec)' },
  { id: 'cameras', description: 'Cameras reachable on ethernet' },
];

export type DotColour = 'green' | 'red' | 'grey' | 'yellow' | 'off';

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

// A recorded verdict counts only while no live status is held.
export const effectiveRecorded = (view: QaView): Verdict | undefined => (view.live ? undefined : view.recorded);

export function entryFor(live: QaAgentStatus | undefined, checkId: string): QaCheckResult | undefined {
  if (!live || !Array.isArray(live.checks)) return undefined;
  return live.checks.find((c) => isObject(c) && c.check === checkId);
}

export function dotColour(status: string | undefined, verdict: string | undefined): DotColour {
  switch (status) {
    case 'pass':
      return 'green';
    case 'fail':
      return 'red';
    case 'skip':
      return 'grey';
    case 'pending':
      return verdict === 'running' ? 'yellow' : 'off';
    default:
      return 'off';
  }
}

export function dotStatusText(status: string | undefined, verdict: string | undefined): string {
  switch (status) {
    case 'pass':
      return 'passed';
    case 'fail':
      return 'failed';
    case 'skip':
      return 'skipped';
    case 'pending':
      return verdict === 'running' ? 'running…' : 'not started';
    default:
      return 'not started';
  }
}

export interface Tip {
  title: string;
  status: string;
  detail?: string;
}

export interface Dot extends Tip {
  colour: DotColour;
}

const nonEmptyDetail = (entry: QaCheckResult | undefined) =>
  entry && typeof entry.detail === 'string' && entry.detail !== '' && entry.detail !== 'pending' ? entry.detail : undefined;

export function checkDot(view: QaView, check: QaCheck): Dot {
  const recorded = effectiveRecorded(view);
  const entry = entryFor(view.live, check.id);
  const verdict = view.live?.verdict;
  let colour: DotColour = 'off';
  if (recorded === 'pass') colour = 'green';
  else if (view.live) colour = dotColour(entry?.status, verdict);

  let status: string;
  if (recorded === 'pass') status = 'passed — recorded';
  else if (recorded === 'fail') status = 'failed QA — recorded';
  else if (view.failure !== undefined) status = 'qa-agent unreachable';
  else if (entry) status = dotStatusText(entry.status, verdict);
  else if (view.firstPollRunning) status = 'loading…';
  else status = 'no data';

  let detail: string | undefined;
  if (recorded === 'fail') detail = 'Per-check results are no longer available.';
  else if (recorded === 'pass') detail = undefined;
  else if (view.failure !== undefined) detail = view.failure;
  else detail = nonEmptyDetail(entry);

  return { colour, title: check.description, status, detail };
}

export interface Mark extends Tip {
  symbol: '✗' | '!';
}

// The red mark behind the dots, when there is one.
export function qaMark(view: QaView): Mark | undefined {
  const recorded = effectiveRecorded(view);
  if (recorded === 'fail')
    return {
      symbol: '✗',
      title: 'qa-agent',
      status: 'failed QA — recorded',
      detail: 'Recorded in Vantry. Per-check results are no longer available.',
    };
  if (recorded === undefined && view.failure !== undefined)
    return { symbol: '!', title: 'qa-agent', status: 'unreachable', detail: view.failure };
  return undefined;
}

// A metrics value as it came: texts as they are, anything else in JSON form.
const shown = (v: unknown) => (typeof v === 'string' ? v : typeof v === 'number' || typeof v === 'boolean' ? String(v) : JSON.stringify(v));
const has = (o: Record<string, unknown>, key: string) => o[key] !== undefined && o[key] !== null;

export function metricsLine(checkId: string, metrics: unknown): string | undefined {
  if (!isObject(metrics)) return undefined;
  switch (checkId) {
    case 'quarn-hardware': {
      if (!Array.isArray(metrics.checks)) return undefined;
      const failing = metrics.checks
        .filter((c) => isObject(c) && c.passed === false)
        .map((c) => (has(c as Record<string, unknown>, 'name') ? shown((c as Record<string, unknown>).name) : 'unknown'));
      return failing.length > 0 ? `failing: ${failing.join(', ')}` : undefined;
    }
    case 'burn-in-gpu':
      return has(metrics, 'throughput_qps') ? `throughput: ${shown(metrics.throughput_qps)} qps` : undefined;
    case 'cameras':
      if (!has(metrics, 'count')) return undefined;
      return `${shown(metrics.count)} camera(s) found${has(metrics, 'min_required') ? ` (min ${shown(metrics.min_required)})` : ''}`;
    default:
      return undefined;
  }
}

export type VerdictTone = 'green' | 'red' | 'amber' | 'grey';

export interface PopoverHead {
  verdict?: string;
  tone: VerdictTone;
  elapsed?: string;
}

export function popoverHead(view: QaView): PopoverHead {
  const recorded = effectiveRecorded(view);
  const verdict = recorded ?? view.live?.verdict;
  const tone: VerdictTone = verdict === 'pass' ? 'green' : verdict === 'fail' ? 'red' : verdict === 'running' ? 'amber' : 'grey';
  const elapsed = view.live && verdict === 'running' ? ` · ${view.live.elapsed_s}s` : undefined;
  return { verdict, tone, elapsed };
}

export interface PopoverRow {
  check: QaCheck;
  colour: DotColour;
  status: string; // "pass", "fail", "skipped", "pending", "no data" or empty
  detail?: string;
  metrics?: string;
}

export type PopoverBody = { text: string } | { rows: PopoverRow[] };

const STATUS_WORDS: Record<string, string> = { pass: 'pass', fail: 'fail', skip: 'skipped', pending: 'pending' };

export function popoverBody(view: QaView): PopoverBody {
  const recorded = effectiveRecorded(view);
  if (recorded === 'pass') return { text: 'Passed — recorded in Vantry; device returned to production.' };
  if (recorded === 'fail')
    return { text: 'Failed QA — recorded in Vantry. The agent is no longer reachable, so the per-check breakdown is unavailable.' };
  if (view.failure !== undefined) return { text: `qa-agent unreachable: ${view.failure}` };
  return {
    rows: QA_CHECKS.map((check) => {
      const entry = entryFor(view.live, check.id);
      return {
        check,
        colour: dotColour(entry?.status, view.live?.verdict),
        status: entry ? (STATUS_WORDS[entry.status] ?? '') : 'no data',
        detail: nonEmptyDetail(entry),
        metrics: entry ? metricsLine(check.id, entry.metrics) : undefined,
      };
    }),
  };
}

// ---- recording the verdict and finishing

export interface RecordingEntry {
  key: string; // the device's id
  live?: string; // the live status's verdict
  recorded?: Verdict;
}

export function recordingKey(entries: readonly RecordingEntry[]): string {
  return entries.map((e) => `${e.key}:${e.live ?? '-'}:${e.recorded ?? '-'}`).join(',');
}

export type RecordingStep = { kind: 'finish'; key: string } | { kind: 'record'; key: string; verdict: Verdict };

// What a change of the recording key sets off, device by device in the
// service's order.
export function planRecording(
  entries: readonly RecordingEntry[],
  finished: ReadonlySet<string>,
  inFlight: ReadonlySet<string>,
): RecordingStep[] {
  const steps: RecordingStep[] = [];
  for (const e of entries) {
    if (e.live !== 'pass' && e.live !== 'fail') continue;
    if (e.recorded === e.live) {
      if (e.live === 'pass' && !finished.has(e.key)) steps.push({ kind: 'finish', key: e.key });
      continue;
    }
    if (!inFlight.has(e.key)) steps.push({ kind: 'record', key: e.key, verdict: e.live });
  }
  return steps;
}
