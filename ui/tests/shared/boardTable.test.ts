import { describe, expect, it } from 'vitest';
import {
  BOARD_TABLE, DEFAULT_HARDWARE_NUMBER, getBoardType, HARDWARE_NUMBER_OPTIONS, isEncrypted, isHardwareNumberOption,
} from '../../src/shared/boardTable';

describe('board table', () => {
  it('offers the six hardware numbers in table order, the default first', () => {
    expect(HARDWARE_NUMBER_OPTIONS).toEqual([
      'Q2401/F0 rev1', 'Q2401/F0 rev2', 'Q2401/G2 rev1', 'Q2401/G2 rev2', 'Q2401/G3', 'Q2501/A0 (v2)',
    ]);
    expect(DEFAULT_HARDWARE_NUMBER).toBe(HARDWARE_NUMBER_OPTIONS[0]);
    // The digit zero, never the letter O of the station record's default.
    expect(HARDWARE_NUMBER_OPTIONS.some((h) => h.includes('FO'))).toBe(false);
    expect(Object.isFrozen(BOARD_TABLE) && BOARD_TABLE.every(Object.isFrozen)).toBe(true);
  });

  it.each([
    // every row, exactly
    ['Q2401/F0 rev1', 'orinnxr1', false],
    ['Q2401/F0 rev2', 'orinnxr2', false],
    ['Q2401/G2 rev1', 'orinnxr1', false],
    ['Q2401/G2 rev2', 'orinnxr2', false],
    ['Q2401/G3', 'orinnano', false],
    ['Q2501/A0 (v2)', 'orin-nano-rcmptr-mini', true],
    // outside the table: the suffix decides the package, nothing is encrypted
    ['Q2401/FO', 'orinnano', false],
    ['', 'orinnano', false],
    ['x rev1', 'orinnxr1', false],
    ['x rev2', 'orinnxr2', false],
    ['Q2501/A0 (v2) rev2', 'orinnxr2', false],
    ['q2501/a0 (v2)', 'orinnano', false],
    [' Q2501/A0 (v2)', 'orinnano', false],
    ['rev1 ', 'orinnano', false],
    ['toString', 'orinnano', false],
  ])('%j flashes %s, encrypted %s', (hardwareNumber, pkg, encrypted) => {
    expect(getBoardType(hardwareNumber)).toBe(pkg);
    expect(isEncrypted(hardwareNumber)).toBe(encrypted);
    expect(isHardwareNumberOption(hardwareNumber)).toBe(HARDWARE_NUMBER_OPTIONS.includes(hardwareNumber));
  });
});
