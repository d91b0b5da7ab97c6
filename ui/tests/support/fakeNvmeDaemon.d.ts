import type { NvmeBay, NvmeBoard } from '../../src/state/nvmeDock';

export interface DriveOutcome {
  ok: boolean;
  secs: number;
  // How long the drive's format takes; Infinity: until stopped.
  ms: number;
  error?: string;
}
export interface FakeNvmeDaemonOptions {
  bays?: NvmeBay[];
  boards?: NvmeBoard[];
  warnings?: string[];
  // Infinity: dock cycles end when the test calls endCycles().
  cycleMs?: number;
  outcomes?: Record<string, DriveOutcome>;
}
export function nvmeBay(n: number, word: string, extra?: Partial<NvmeBay>): NvmeBay;
export class FakeNvmeDaemon {
  constructor(emit: (eventType: string, payload: unknown) => void, options?: FakeNvmeDaemonOptions);
  bays: NvmeBay[];
  boards: NvmeBoard[];
  warnings: string[];
  cycleMs: number;
  outcomes: Record<string, DriveOutcome>;
  commands: Array<{ commandType: string; payload: string }>;
  run: unknown;
  handle(commandType: string, payload: string): string;
  stop(): void;
  complete(byPath: string): void;
  endCycles(): void;
  close(): void;
}
