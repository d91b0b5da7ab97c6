// The status badge of one drive row, from the drive's last progress record.
import type { NvmeBay, NvmeBayResult, NvmeFarmProgress, NvmePhase } from '../../state/nvmeDock';

export type BadgeTone = 'flashing' | 'ok' | 'failed' | 'queued' | 'ready' | 'skipped';

export interface Badge {
  text: string;
  tone: BadgeTone;
}

const FAILED: Badge = { text: 'Failed', tone: 'failed' };

export function driveBadge(
  drive: NvmeBay,
  progress: NvmeFarmProgress | undefined,
  phase: NvmePhase,
  result?: NvmeBayResult,
): Badge {
  // The run's result is the drive's last word: a drive that never started
  // (no log, no script) sends no progress, and a dropped final progress would
  // leave it "Flashing..." after the run; neither may read as ready or done.
  if (result && !result.success) return FAILED;
  if (progress?.status === 'failed') return FAILED;
  if (progress?.status === 'ok' || result?.success)
    return { text: progress?.status === 'ok' && progress.message ? `Flashed · ${progress.message}` : 'Flashed', tone: 'ok' };
  if (progress?.status === 'running') return { text: 'Flashing...', tone: 'flashing' };
  if (!drive.ready) return { text: 'Skipped', tone: 'skipped' };
  return phase === 'flashing' ? { text: 'Queued', tone: 'queued' } : { text: 'Ready', tone: 'ready' };
}
