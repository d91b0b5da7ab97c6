// A stand-in for the station core's relay and the daemon behind it, speaking
// the window's own transport (window.webkit.messageHandlers.maelo and
// window.__maeloIpc.emit), for the flash and settings pages' tests in jsdom
// and in headless Chromium.
//
// The function is self-contained (no imports, no outer names) so a browser
// test can inject it with its source text.
//
// - "get_config" answers the stored record pretty-printed with two spaces;
// - "update_config" reads the payload as the core's reader does (bays that are
//   not unsigned 32-bit numbers, missing or non-text fields are refused with a
//   reader-style text), stores it and answers "";
// - "usb_worker_restart" answers "Command forwarded", then reports the boards
//   (before the answer when `eventsBeforeReply`);
// - "flash_worker_start_flash" announces the run with "start_flash_event"
//   before it answers; the test sends the run's end itself;
// - any command type can be held (answered when the test releases it) or
//   made to fail with a text.
export function installFakeRelay(win, options) {
  const opts = options || {};
  const defaultRecord = {
    bays: { bays: [{ bay: 1, usbid: '1-1' }, { bay: 2, usbid: '1-2' }, { bay: 3, usbid: '1-3' }] },
    sticker: {
      hardware_version: '24w01', hardware_number: 'Q2401/FO', input_voltage: '48', current_draw: '1.33',
      printer_usb_location: '/dev/usb/lp0', ip: '10.0.0.55', port: '9100',
    },
    nvme_preflashed: false,
  };
  const relay = {
    record: opts.record || defaultRecord,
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

  const u32 = (v) => typeof v === 'number' && Number.isInteger(v) && v >= 0 && v <= 4294967295;
  const describe = (v) =>
    typeof v === 'number' ? (Number.isInteger(v) ? `integer \`${v}\`` : `floating point \`${v}\``) : v === null ? 'null' : typeof v === 'string' ? `string ${JSON.stringify(v)}` : typeof v;
  function readRecord(text) {
    let v;
    try {
      v = JSON.parse(text);
    } catch (e) {
      throw `expected value at line 1 column 1`;
    }
    const at = (what) => `${what} at line 1 column ${text.length}`;
    if (!v || typeof v !== 'object') throw at('invalid type: expected struct Config');
    if (!v.bays || !Array.isArray(v.bays.bays)) throw at('missing field `bays`');
    for (const b of v.bays.bays) {
      if (typeof b.bay === 'number' && Number.isInteger(b.bay) && !u32(b.bay)) throw at(`invalid value: ${describe(b.bay)}, expected u32`);
      if (!u32(b.bay)) throw at(`invalid type: ${describe(b.bay)}, expected u32`);
      if (typeof b.usbid !== 'string') throw at(`invalid type: ${describe(b.usbid)}, expected a string`);
    }
    const fields = ['hardware_version', 'hardware_number', 'input_voltage', 'current_draw', 'printer_usb_location', 'ip', 'port'];
    if (!v.sticker || typeof v.sticker !== 'object') throw at('missing field `sticker`');
    const sticker = {};
    for (const f of fields) {
      if (typeof v.sticker[f] !== 'string') throw at(`missing field \`${f}\``);
      sticker[f] = v.sticker[f];
    }
    return {
      bays: { bays: v.bays.bays.map((b) => ({ bay: b.bay, usbid: b.usbid })) },
      sticker,
      nvme_preflashed: v.nvme_preflashed === true,
    };
  }

  function answer(commandType, payload) {
    if (relay.failing[commandType] !== undefined) throw relay.failing[commandType];
    switch (commandType) {
      case 'get_config':
        return JSON.stringify(relay.record, null, 2);
      case 'update_config':
        relay.record = readRecord(payload);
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
