// The daemon's names as the UI uses them. Pages and state holders refer to
// these tables instead of writing the daemon's strings out.

export const CommandTypes = {
  USB_WORKER_RESTART: 'usb_worker_restart',
  STICKER_WORKER_START_PRINT: 'sticker_worker_start_print',
  FLASH_WORKER_START_FLASH: 'flash_worker_start_flash',
  KELVO_FLASHER_START: 'kelvo_flasher_start',
  KELVO_FLASHER_STOP: 'kelvo_flasher_stop',
  NVME_FARM_SCAN: 'nvme_farm_scan',
  NVME_FARM_START: 'nvme_farm_start',
  NVME_FARM_STOP: 'nvme_farm_stop',
} as const;

export const EventTypes = {
  USB_CHANGE: 'usb_change',
  FLASH_EVENT: 'flash_event',
  START_FLASH_EVENT: 'start_flash_event',
  PRINT_EVENT: 'print_event',
  ERROR_EVENT: 'error_event',
  UPDATE_EVENT: 'update_event',
  DAEMON_READY: 'daemon_ready',
  KELVO_FLASH_START: 'kelvo_flash_start',
  KELVO_FLASH_PROGRESS: 'kelvo_flash_progress',
  KELVO_FLASH_EVENT: 'kelvo_flash_event',
  NVME_SCAN_EVENT: 'nvme_scan_event',
  NVME_FARM_PROGRESS: 'nvme_farm_progress',
  NVME_FARM_EVENT: 'nvme_farm_event',
} as const;

export const ErrorOrigin = {
  FLASHER: 'flasher',
  STICKER_PRINTER: 'sticker_printer',
  USB_MONITOR: 'usb_monitor',
  USB_MONITOR_WATCH: 'usb_monitor_watch',
  DBUS: 'dbus',
  UPDATER: 'updater',
  KELVO_FLASHER: 'kelvo_flasher',
  NVME_FARM: 'nvme_farm',
} as const;

export type CommandType = (typeof CommandTypes)[keyof typeof CommandTypes];
export type EventType = (typeof EventTypes)[keyof typeof EventTypes];

// Application events of the station core.
export const AppEvents = {
  DBUS_EVENT: 'dbus-event',
  ISO_DOWNLOAD_PROGRESS: 'iso-download-progress',
  UPDATE_PROGRESS: 'update-progress',
  AUTH_CALLBACK: 'auth-callback',
  // Whether a process owns the daemon's bus name; see state/daemonPresence.ts.
  DAEMON_PRESENCE: 'daemon-presence',
} as const;
