import { describe, expect, it } from 'vitest';
import { barPercent, formatPercent, formatSize } from '../../src/shared/format';

const KB = 1024;
const MB = KB * 1024;
const GB = MB * 1024;
const TB = GB * 1024;

describe('sizes', () => {
  it.each([
    [1, '1.0 B'],
    [1000, '1000.0 B'],
    [1023, '1023.0 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [KB * 1.25, '1.3 KB'], // a half is rounded up
    [KB * 1.75, '1.8 KB'],
    [KB * 2.05 - 1, '2.0 KB'],
    [MB - 1, '1024.0 KB'],
    [MB * 7.5, '7.5 MB'],
    [GB * 3.75, '3.8 GB'],
    [TB - 1, '1024.0 GB'],
    [TB, '1.0 TB'],
    [TB * 2048, '2048.0 TB'], // nothing above TB
    [500107862016, '465.8 GB'],
  ])('%s bytes give %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
    expect(formatSize(bytes, '—')).toBe(text);
  });

  it.each([0, -1, -TB, Number.NaN, Number.POSITIVE_INFINITY])('%s is written with the zero text', (bytes) => {
    expect(formatSize(bytes)).toBe('0 B');
    expect(formatSize(bytes, '—')).toBe('—');
  });
});

describe('percentages', () => {
  it.each([
    [0, '0%'],
    [0.49, '0%'],
    [0.5, '1%'],
    [49.5, '50%'],
    [99.4, '99%'],
    [100, '100%'],
    [-0.2, '0%'],
    [Number.NaN, '0%'],
  ])('%s is shown as %s', (p, text) => expect(formatPercent(p)).toBe(text));

  it.each([
    [37.25, 37.25],
    [-5, 0],
    [140, 100],
    [Number.NaN, 0],
  ])('a bar at %s is filled to %s', (p, width) => expect(barPercent(p)).toBe(width));
});
