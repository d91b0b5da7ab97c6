// What a daemon event means for an image write in flight.
import type { DaemonEventRecord } from '../../bridge/daemonEvents';
import { readErrorResponse } from '../../bridge/dbusEvent';
import { ErrorOrigin, EventTypes } from '../../bridge/names';

export type WritePhase = 'idle' | 'confirm' | 'flashing' | 'done' | 'error' | 'ready';

export type WriteOutcome = { kind: 'progress'; percent: number } | { kind: 'done' } | { kind: 'failed'; message: string };

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null;

// Null for events that change nothing: other event types, other workers,
// a progress report without a total, records that are not readable.
export function writeOutcome(event: DaemonEventRecord): WriteOutcome | null {
  const p = event.payload;
  switch (event.eventType) {
    case EventTypes.KELVO_FLASH_PROGRESS: {
      if (!isObject(p) || typeof p.bytes_written !== 'number' || typeof p.total_bytes !== 'number' || !(p.total_bytes > 0))
        return null;
      return { kind: 'progress', percent: Math.min(100, Math.max(0, (p.bytes_written / p.total_bytes) * 100)) };
    }
    case EventTypes.KELVO_FLASH_EVENT: {
      if (!isObject(p) || typeof p.success !== 'boolean') return null;
      if (p.success) return { kind: 'done' };
      return { kind: 'failed', message: typeof p.message === 'string' ? p.message : 'Flash failed' };
    }
    case EventTypes.ERROR_EVENT: {
      const error = readErrorResponse(p);
      return error?.worker === ErrorOrigin.KELVO_FLASHER ? { kind: 'failed', message: error.message } : null;
    }
    default:
      return null;
  }
}

// The core's answer to "kelvo_write_status": the write it relayed that still
// runs, with its drive; null when none runs or the answer is not readable.
export function readWriteStatus(answer: unknown): { drive: string } | null {
  if (!isObject(answer) || answer.running !== true || typeof answer.drive !== 'string') return null;
  return { drive: answer.drive };
}
