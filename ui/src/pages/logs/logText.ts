// The texts of the log page that do not depend on the page.
import { clockTime } from '../../shared/format';

export const countLine = (n: number) => `${n} event${n === 1 ? '' : 's'} this session`;

export const arrivalTime = clockTime;

const PILLS: Record<string, string> = {
  flasher: 'pill-blue',
  sticker_printer: 'pill-purple',
  usb_monitor: 'pill-yellow',
};

export const pillClass = (worker: string) => (Object.hasOwn(PILLS, worker) ? PILLS[worker] : 'pill-grey');
