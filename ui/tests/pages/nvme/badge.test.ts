import { describe, expect, it } from 'vitest';
import { driveBadge } from '../../../src/pages/nvme/badge';
import type { NvmeBay, NvmeBayResult, NvmeFarmProgress } from '../../../src/state/nvmeDock';

const drive = (ready: boolean): NvmeBay => ({
  bay: 1, device: 'nvme0n1', by_path: 'p', serial: 'S', model: 'M', size_bytes: ready ? 1 : 0, state: 'live', ready, note: null,
});
const p = (status: NvmeFarmProgress['status'], message: string | null = null): NvmeFarmProgress => ({ bay: 1, by_path: 'p', status, message });
const r = (success: boolean): NvmeBayResult => ({
  bay: 1, by_path: 'p', serial: 'S', success, elapsed_secs: 2, log_path: null, error: success ? null : 'cancelled',
});

describe('drive badge', () => {
  it.each([
    ['running', true, p('running'), 'flashing', undefined, 'Flashing...', 'flashing'],
    ['ok with its time', true, p('ok', '41.7s'), 'flashing', undefined, 'Flashed · 41.7s', 'ok'],
    ['ok without a message', true, p('ok'), 'done', undefined, 'Flashed', 'ok'],
    ['failed shows no error text', true, p('failed', '3.0s'), 'done', undefined, 'Failed', 'failed'],
    ['progress wins over readiness', false, p('running'), 'flashing', undefined, 'Flashing...', 'flashing'],
    ['ready, no progress, while flashing', true, undefined, 'flashing', undefined, 'Queued', 'queued'],
    ['ready, no progress, idle', true, undefined, 'idle', undefined, 'Ready', 'ready'],
    ['ready, no progress, done', true, undefined, 'done', undefined, 'Ready', 'ready'],
    ['ready, no progress, cycling', true, undefined, 'cycling', undefined, 'Ready', 'ready'],
    ['not ready', false, undefined, 'flashing', undefined, 'Skipped', 'skipped'],
    // The run's result is the last word when the progress records disagree or are missing.
    ['no progress but a failed result (never started)', true, undefined, 'done', r(false), 'Failed', 'failed'],
    ['still running by progress, failed by result', true, p('running'), 'done', r(false), 'Failed', 'failed'],
    ['ok by progress, failed by result', true, p('ok', '1.0s'), 'done', r(false), 'Failed', 'failed'],
    ['failed by progress, succeeded by result', true, p('failed'), 'done', r(true), 'Failed', 'failed'],
    ['still running by progress, succeeded by result', true, p('running'), 'done', r(true), 'Flashed', 'ok'],
    ['ok with its time and a successful result', true, p('ok', '9.9s'), 'done', r(true), 'Flashed · 9.9s', 'ok'],
  ] as const)('%s', (_name, ready, progress, phase, result, text, tone) => {
    expect(driveBadge(drive(ready), progress, phase, result)).toEqual({ text, tone });
  });
});
