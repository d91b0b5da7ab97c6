// The flash state's holder: the data of flashReducer.ts, the daemon events
// that change it and the actions that send commands. The state is held here,
// outside React, so an action or an event always starts from the latest
// state, not from the last one a render saw.
//
// Writes of the station record ("update_config") run one at a time, and each
// is built when its turn comes from the newest record and selection: a save
// and a hardware-number change in flight together can never send a record
// that takes back what the other has just stored.
import { errorText, isDaemonUnreachable } from '../bridge/bridge';
import type { DaemonEventRecord } from '../bridge/daemonEvents';
import { readErrorResponse } from '../bridge/dbusEvent';
import { CommandTypes, ErrorOrigin, EventTypes } from '../bridge/names';
import { getBoardType, isEncrypted } from '../shared/boardTable';
import type { DaemonPresenceStore } from './daemonPresence';
import { TOAST_MS } from './errorLog';
import {
  readDevices, readFlashResponse, readStationConfig, readSuccess, RecordError,
  type Bay, type Device, type StationConfig, type StickerConfig,
} from './flashRecords';
import { flashReducer, initialFlashData, type FlashAction, type FlashData } from './flashReducer';

export type SendCommand = (commandType: string, payload: string) => Promise<string>;

export interface FlashStoreDeps {
  send: SendCommand;
  console?: Pick<Console, 'error' | 'warn'>;
  now?: () => Date;
  // The daemon's presence: a daemon that went away leaves its boards as last
  // seen, and one that starts is asked for them afresh.
  presence?: Pick<DaemonPresenceStore, 'retain' | 'onLost' | 'onStart'>;
}

// What a write of the station record changes. The selection itself is
// changed by the setters before they write; every write then carries the
// selection as it stands when its turn comes.
export type ConfigChange =
  | { hardwareNumber: string }
  | { nvmePreflashed: boolean }
  // A settings save: the sticker values and the bay table as edited.
  | { sticker: StickerConfig; bays: readonly Bay[] };

export class FlashStore {
  private state: FlashData = initialFlashData;
  private readonly listeners = new Set<() => void>();
  private readonly send: SendCommand;
  private readonly log: Pick<Console, 'error' | 'warn'>;
  private readonly now: () => Date;
  private readonly presence: FlashStoreDeps['presence'];
  private leavePresence: Array<() => void> = [];
  private active = true;
  private toastTimer: ReturnType<typeof setTimeout> | undefined;
  private flashRequest = 0;
  // Reads of the record: the newest one answered wins, and a read that a
  // write has overtaken is superseded.
  private readSeq = 0;
  private appliedRead = 0;
  private writeEpoch = 0;
  private writesPending = 0;
  private readonly writeQueue: Array<() => Promise<void>> = [];
  private writing = false;

  constructor(deps: FlashStoreDeps) {
    // Every daemon command of the flash state goes through here, so any of
    // them failing for want of a daemon shows on the page.
    this.send = (commandType, payload) =>
      deps.send(commandType, payload).catch((e: unknown) => {
        const text = errorText(e);
        if (this.active && isDaemonUnreachable(text)) this.dispatch({ type: 'daemonUnreachable', text });
        throw e;
      });
    this.log = deps.console ?? console;
    this.now = deps.now ?? (() => new Date());
    this.presence = deps.presence;
  }

  readonly getState = (): FlashData => this.state;

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private dispatch(action: FlashAction) {
    const next = flashReducer(this.state, action, (text) => this.log.warn(text));
    if (next === this.state) return;
    this.state = next;
    for (const listener of [...this.listeners]) listener();
  }

  // While the owner is mounted; events that arrive after it left are dropped.
  activate() {
    this.active = true;
    const p = this.presence;
    if (!p || this.leavePresence.length > 0) return;
    this.leavePresence = [
      p.retain(),
      p.onLost(() => this.active && this.dispatch({ type: 'daemonLost', at: this.now() })),
      p.onStart(() => this.daemonStarted()),
    ];
  }

  deactivate() {
    for (const leave of this.leavePresence) leave();
    this.leavePresence = [];
    this.active = false;
    clearTimeout(this.toastTimer);
    this.toastTimer = undefined;
  }

  // Once the event listener is in place: the station record and the USB
  // monitor restart, whose first "usb_change" the listener then sees.
  sendLoadCommands(): Promise<void> {
    return Promise.all([
      this.refreshConfig(),
      this.send(CommandTypes.USB_WORKER_RESTART, '{}').catch((e) =>
        this.log.error('Failed to initialize USB monitor:', errorText(e)),
      ),
    ]).then(() => {});
  }

  // A daemon started while the UI stays loaded: the same as at load, once
  // per start (the presence state sees to that).
  private daemonStarted() {
    if (!this.active) return;
    this.dispatch({ type: 'daemonBack' });
    void this.sendLoadCommands();
  }

  handleInvalidEvent(error: unknown) {
    if (this.active) this.log.error('Failed to parse dbus event:', errorText(error));
  }

  handleEvent(event: DaemonEventRecord) {
    if (!this.active) return;
    try {
      switch (event.eventType) {
        case EventTypes.USB_CHANGE:
          return this.dispatch({ type: 'usbChange', devices: readDevices(event.payload) });
        case EventTypes.START_FLASH_EVENT:
          return this.dispatch({ type: 'flashStarted', success: readSuccess(event.payload) });
        case EventTypes.FLASH_EVENT:
          return this.dispatch({ type: 'flashResult', response: readFlashResponse(event.payload) });
        case EventTypes.PRINT_EVENT:
          readSuccess(event.payload);
          return this.dispatch({ type: 'printEnded' });
        case EventTypes.ERROR_EVENT:
          return this.daemonError(event.payload);
      }
    } catch (error) {
      if (!(error instanceof RecordError)) throw error;
      this.log.error('Failed to parse dbus event:', error.message);
    }
  }

  private daemonError(payload: unknown) {
    const error = readErrorResponse(payload);
    if (!error) throw new RecordError('error_event has no worker or message');
    // The start-up notice restarts it as part of the daemon's start.
    if (error.worker === ErrorOrigin.USB_MONITOR_WATCH)
      this.send(CommandTypes.USB_WORKER_RESTART, '{}').catch((e) =>
        this.log.error('Failed to restart the USB monitor:', errorText(e)),
      );
    this.dispatch({ type: 'error', error, at: this.now() });
    clearTimeout(this.toastTimer);
    this.toastTimer = setTimeout(() => {
      this.toastTimer = undefined;
      this.dispatch({ type: 'dismissToast' });
    }, TOAST_MS);
  }

  readonly refreshConfig = async (): Promise<void> => {
    const seq = ++this.readSeq;
    const epoch = this.writeEpoch;
    let config: StationConfig;
    try {
      config = readStationConfig(JSON.parse(await this.send('get_config', '')));
    } catch (e) {
      this.log.error('Failed to load config:', errorText(e));
      return;
    }
    // An older read answered after a newer one has nothing new.
    if (seq < this.appliedRead) return;
    // A write asked for since, or still on its way, holds a newer selection
    // than this answer: the answer only serves as the first record.
    const superseded = epoch !== this.writeEpoch || this.writesPending > 0;
    if (superseded && this.state.config !== null) return;
    this.appliedRead = seq;
    this.dispatch({ type: 'configLoaded', config, takeSelection: !superseded });
  };

  // Queues one write of the station record. Resolves to true once the core
  // stored it, to false when there was nothing to write (no record loaded
  // yet for a selection change); rejects with the core's error text.
  readonly persistConfig = (change: ConfigChange): Promise<boolean> => {
    this.writeEpoch++;
    this.writesPending++;
    return new Promise<boolean>((resolve, reject) => {
      this.writeQueue.push(async () => {
        try {
          const record = this.buildRecord(change);
          if (!record) return resolve(false);
          await this.send('update_config', JSON.stringify(record));
          this.dispatch({ type: 'configWritten', config: record });
          resolve(true);
        } catch (e) {
          reject(e);
        } finally {
          this.writesPending--;
        }
      });
      if (!this.writing) this.runWrites();
    });
  };

  // The first write of an idle queue goes out at once; each later one when
  // the one before it has been answered.
  private async runWrites() {
    this.writing = true;
    for (let job = this.writeQueue.shift(); job; job = this.writeQueue.shift()) await job();
    this.writing = false;
  }

  private buildRecord(change: ConfigChange): StationConfig | null {
    const { config, hardwareNumber, nvmePreflashed } = this.state;
    if ('sticker' in change)
      return {
        sticker: { ...change.sticker, hardware_number: hardwareNumber },
        bays: { bays: change.bays.map((b) => ({ bay: b.bay, usbid: b.usbid })) },
        nvme_preflashed: nvmePreflashed,
      };
    if (!config) return null;
    return {
      sticker: { ...config.sticker, hardware_number: hardwareNumber },
      bays: config.bays,
      nvme_preflashed: nvmePreflashed,
    };
  }

  readonly setHardwareNumber = (hardwareNumber: string) => {
    this.dispatch({ type: 'hardwareNumberChosen', hardwareNumber });
    this.persistConfig({ hardwareNumber }).catch((e) => this.log.error('Failed to persist config:', errorText(e)));
  };

  readonly setNvmePreflashed = (nvmePreflashed: boolean) => {
    this.dispatch({ type: 'nvmePreflashedChosen', nvmePreflashed });
    this.persistConfig({ nvmePreflashed }).catch((e) => this.log.error('Failed to persist config:', errorText(e)));
  };

  readonly flashAll = (hardwareNumber: string) => {
    const { devices, nvmePreflashed } = this.state;
    if (devices.length === 0) return;
    const request = ++this.flashRequest;
    this.dispatch({ type: 'flashRequested' });
    const payload = JSON.stringify({
      flash_num: devices.length,
      device_type: getBoardType(hardwareNumber),
      encrypted: isEncrypted(hardwareNumber),
      nvme_preflashed: nvmePreflashed,
    });
    this.send(CommandTypes.FLASH_WORKER_START_FLASH, payload).catch((e) => {
      this.log.error('Failed to send flash command:', errorText(e));
      // Undo only this request, and only while no run has taken it over.
      if (request === this.flashRequest && this.state.flashAllPending) this.dispatch({ type: 'flashRequestFailed' });
    });
  };

  readonly printDevice = (device: Device) => {
    const { config } = this.state;
    if (device.serial === null || !config) return;
    this.dispatch({ type: 'printRequested', device });
    const payload = JSON.stringify({ sticker_config: config.sticker, serial_numbers: [device.serial] });
    this.send(CommandTypes.STICKER_WORKER_START_PRINT, payload).catch((e) => {
      this.log.error('Failed to send print command:', errorText(e));
      this.dispatch({ type: 'printRequestFailed', id: device.id });
    });
  };

  readonly printAll = () => {
    const { devices, config } = this.state;
    const targets = devices.filter((d) => d.serial !== null);
    if (targets.length === 0 || !config) return;
    this.dispatch({ type: 'printAllRequested', targets });
    const payload = JSON.stringify({ sticker_config: config.sticker, serial_numbers: targets.map((d) => d.serial) });
    this.send(CommandTypes.STICKER_WORKER_START_PRINT, payload).catch((e) => {
      this.log.error('Failed to send print all command:', errorText(e));
      this.dispatch({ type: 'printAllRequestFailed' });
    });
  };

  readonly dismissToast = () => this.dispatch({ type: 'dismissToast' });
  readonly clearUnseenErrors = () => this.dispatch({ type: 'clearUnseen' });
  readonly clearErrorLog = () => {
    clearTimeout(this.toastTimer);
    this.toastTimer = undefined;
    this.dispatch({ type: 'clearLog' });
  };
}
