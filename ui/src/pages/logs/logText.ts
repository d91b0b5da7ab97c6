// The texts of the log page that do not depend on the page.

export const countLine = (n: number) => `${n} event${n === 1 ? '' : 's'} this session`;

// Hours, minutes and seconds, two digits each, in the operator's locale.
export const arrivalTime = (at: Date) => at.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit' });

const PILLS: Record<string, string> = {
  flasher: 'pill-blue',
  sticker_printer: 'pill-purple',
  usb_monitor: 'pill-yellow',
};

export const pillClass = (worker: string) => (Object.hasOwn(PILLS, worker) ? PILLS[worker] : 'pill-grey');
