// The boards the station can flash: each hardware number with its board
// package under the daemon's package root and whether that package is
// encrypted (the flash then burns fuses first). The flash page, the settings
// page and the NVMe pages all choose from this one table.
//
// The hardware numbers hold the digit zero after "F"; the station record's
// own default sticker number "Q2401/FO" (letter O) is deliberately not a row.

export interface BoardRow {
  hardwareNumber: string;
  pkg: string;
  encrpt?: boolean;
  boardConf?: string;
}

export const BOARD_TABLE: readonly BoardRow[] = Object.freeze([
  { hardwareNumber: 'Q2401/F0 rev1', pkg: 'orinnxr1' },
  { hardwareNumber: 'Q2401/F0 rev2', pkg: 'orinnxr2' },
  { hardwareNumber: 'Q2401/G2 rev1', pkg: 'orinnxr1' },
  { hardwareNumber: 'Q2401/G2 rev2', pkg: 'orinnxr2' },
  { hardwareNumber: 'Q2401/G3', pkg: 'orinnano' },
  {
    hardwareNumber: 'Q2501/A0 (v2)',
    pkg: 'orin-nano-rcmptr-mini',
    encrpt: true,
    boardConf: 'zorvik-recomputer-orin-j40mini',
  },
].map((row) => Object.freeze(row)));

export const HARDWARE_NUMBER_OPTIONS: readonly string[] = Object.freeze(BOARD_TABLE.map((row) => row.hardwareNumber));

export const DEFAULT_HARDWARE_NUMBER = 'Q2401/F0 rev1';

function rowOf(hardwareNumber: string): BoardRow | undefined {
  return BOARD_TABLE.find((row) => row.hardwareNumber === hardwareNumber);
}

export function isHardwareNumberOption(text: unknown): text is string {
  return typeof text === 'string' && rowOf(text) !== undefined;
}

// The board package of a hardware number. A number outside the table is
// read by its revision suffix; anything else is a Nano.
export function getBoardType(hardwareNumber: string): string {
  const row = rowOf(hardwareNumber);
  if (row) return row.pkg;
  if (hardwareNumber.endsWith('rev1')) return 'orinnxr1';
  if (hardwareNumber.endsWith('rev2')) return 'orinnxr2';
  return 'orinnano';
}

// Only a row of the table can name an encrypted package.
export function isEncrypted(hardwareNumber: string): boolean {
  return rowOf(hardwareNumber)?.encrpt === true;
}
