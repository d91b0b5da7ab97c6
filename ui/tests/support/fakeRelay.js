// A stand-in for the station core's relay and the daemon behind it, speaking
// the window's own transport (window.webkit.messageHandlers.maelo and
// window.__maeloIpc.emit), for the flash and settings pages' tests in jsdom.
// The browser tests use the harness's stand-in bridge; both read the station
// record with the harness's reader.
//
// - "get_config" answers the stored record pretty-printed with two spaces;
// - "update_config" reads the payload as the core's reader does, stores it
//   and answers "";
// - "usb_worker_restart" answers "Command forwarded", then reports the boards
//   (before the answer when `eventsBeforeReply`);
// - "flash_worker_start_flash" announces the run with "start_flash_event"
//   before it answers; the test sends the run's end itself;
// - any command type can be held (answered when the test releases it) or
//   made to fail with a text.
import { DEFAULT_CONFIG, readStationRecord } from '../harness/bridge.mjs';

export function installFakeRelay(win, options) {
  const opts = options || {};
  const relay = {
    record: structuredClone(opts.record || DEFAULT_CONFIG),
    devices: opts.devices || [],
    eventsBeforeReply: !!opts.eventsBeforeReply,
    calls: [],
    // Every call of the window transport, in order, listen calls included.
    invokes: [],
    held: {},
    holding: {},
    failing: {},
    writes: 0,
  };
  let listenerId = 0;
  const emit = (eventType, payload) =>
    win.__maeloIpc.emit('dbus-event', JSON.stringify(JSON.stringify({ event_type: eventType, payload: JSON.stringify(payload) })));
  relay.emit = emit;
  relay.emitRaw = (text) => win.__maeloIpc.emit('dbus-event', JSON.stringify(text));
  relay.setDevices = (devices) => {
    relay.devices = devices;
    emit('usb_change', { devices });
  };
  relay.hold = (type) => {
    relay.holding[type] = true;
  };
  // Later calls of that type fail with the text; without a text they work again.
  relay.fail = (type, text) => {
    if (text === undefined) delete relay.failing[type];
    else relay.failing[type] = text;
  };
  // Answers the oldest held call of that type (or all of them).
  relay.release = (type, all) => {
    const queue = relay.held[type] || [];
    const n = all ? queue.length : Math.min(1, queue.length);
    for (let i = 0; i < n; i++) queue.shift()();
    if (!queue.length) relay.holding[type] = false;
    return n;
  };
  relay.sent = (type) => relay.calls.filter((c) => c.commandType === type).map((c) => c.payload);

  function answer(commandType, payload) {
    if (relay.failing[commandType] !== undefined) throw relay.failing[commandType];
    switch (commandType) {
      case 'get_config':
        return JSON.stringify(relay.record, null, 2);
      case 'update_config':
        try {
          relay.record = readStationRecord(payload);
        } catch (e) {
          throw e.message;
        }
        relay.writes++;
        return '';
      case 'usb_worker_restart':
        if (!relay.eventsBeforeReply) setTimeout(() => emit('usb_change', { devices: relay.devices }), 0);
        else emit('usb_change', { devices: relay.devices });
        return 'Command forwarded';
      case 'flash_worker_start_flash':
        emit('start_flash_event', { success: true });
        return 'Command forwarded';
      default:
        return 'Command forwarded';
    }
  }

  async function postMessage(message) {
    const call = JSON.parse(message);
    relay.invokes.push(call);
    if (call.cmd === 'dev_mode') return 'false';
    if (call.cmd === 'plugin:event|listen') return String(++listenerId);
    if (call.cmd === 'plugin:event|unlisten') return 'null';
    if (call.cmd !== 'send_dbus_command') throw new Error(`command ${call.cmd} not found`);
    const { commandType, payload } = call.args;
    relay.calls.push({ commandType, payload });
    if (relay.holding[commandType]) await new Promise((resolve) => (relay.held[commandType] = relay.held[commandType] || []).push(resolve));
    try {
      return JSON.stringify(answer(commandType, payload));
    } catch (e) {
      throw new Error(String(e));
    }
  }

  win.webkit = { messageHandlers: { maelo: { postMessage } } };
  win.__relay = relay;
  return relay;
}
