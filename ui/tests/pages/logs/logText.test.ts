import { describe, expect, it } from 'vitest';
import { arrivalTime, countLine, pillClass } from '../../../src/pages/logs/logText';

describe('log page texts', () => {
  it.each([
    [0, '0 events this session'],
    [1, '1 event this session'],
    [2, '2 events this session'],
    [100, '100 events this session'],
  ])('counts %i as "%s"', (n, text) => expect(countLine(n)).toBe(text));

  it.each([
    ['flasher', 'pill-blue'], ['sticker_printer', 'pill-purple'], ['usb_monitor', 'pill-yellow'], ['dbus', 'pill-grey'],
    ['updater', 'pill-grey'], ['usb_monitor_watch', 'pill-grey'], ['toString', 'pill-grey'],
  ])('puts %s on a %s', (worker, pill) => expect(pillClass(worker)).toBe(pill));

  it('shows the arrival time with two digits for each part', () => {
    expect(arrivalTime(new Date(2026, 0, 2, 3, 4, 5))).toMatch(/^03:04:05( AM)?$/);
  });
});
