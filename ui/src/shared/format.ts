// Sizes and percentages as the pages show them: one decimal (a half rounded
// up), a blank and the largest 1024-based unit not above the value; the unit
// list ends at "TB", so larger values are written in TB.
const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'] as const;

// What a size of 0 or less (or no number at all) is written as: the Kelvo
// page writes "0 B", the NVMe page "—".
export type ZeroSize = '0 B' | '—';

// Rounds to one decimal with a half rounded up. Sizes divided by a power of
// 1024 are exact binary fractions, so the product by ten is exact too.
function oneDecimal(value: number): string {
  return (Math.floor(value * 10 + 0.5) / 10).toFixed(1);
}

export function formatSize(bytes: number, zero: ZeroSize = '0 B'): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return zero;
  let unit = 0;
  while (unit < UNITS.length - 1 && bytes >= 1024 ** (unit + 1)) unit++;
  return `${oneDecimal(bytes / 1024 ** unit)} ${UNITS[unit]}`;
}

// The nearest whole number (a half rounded up) followed by "%".
export function formatPercent(percent: number): string {
  const value = Number.isFinite(percent) ? Math.floor(percent + 0.5) : 0;
  return `${value === 0 ? 0 : value}%`;
}

// A progress bar's filled width in percent: the exact value, kept inside the
// bar.
export function barPercent(percent: number): number {
  if (!Number.isFinite(percent)) return 0;
  return Math.min(100, Math.max(0, percent));
}

// Hours, minutes and seconds, two digits each, in the operator's locale.
export const clockTime = (at: Date) => at.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit' });
