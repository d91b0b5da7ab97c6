// The stand-in for the station window's bridge, for the built UI in headless
// Chromium. It implements the transport object the window injects
// (window.webkit.messageHandlers.maelo.postMessage: the JSON text of
// {cmd, args} in, a promise of the answer's JSON text out, an Error with the
// core's text on failure) and delivers application events the way the window
// does, through window.__maeloIpc.emit(name, payloadJson). So the UI's own
// bridge module runs unchanged under test.
//
// Its state lives in Node, not in the page, so it survives the reload that
// ends every sign-in: every invoke is recorded in `calls`, and each command
// answers from a script a test can change (a value, a rejection, a delay, or
// held until the test releases it).

// The default station record, as the core's "get_config" writes it.
export const DEFAULT_CONFIG = {
  bays: { bays: [{ bay: 1, usbid: '1-1' }, { bay: 2, usbid: '1-2' }, { bay: 3, usbid: '1-3' }] },
  sticker: {
    hardware_version: '24w01', hardware_number: 'Q2401/FO', input_voltage: '48', current_draw: '1.33',
    printer_usb_location: '/dev/usb/lp0', ip: '10.0.0.55', port: '9100',
  },
  nvme_preflashed: false,
};

const OPENABLE = /^(https?:\/\/|mailto:|tel:)/;

// What the bus answers a call to a name nobody owns.
export const NO_DAEMON_ERROR = 'org.freedesktop.DBus.Error.ServiceUnknown: The name ai.zorvik.flashworker was not provided by any .service files';
export const NO_OWNER_REASON = 'No process owns ai.zorvik.flashworker on the system bus.';
// What the core answers "installed_package_version" with when the package manager has no such package.
export const NOT_INSTALLED = 'zorvik-maelo-table is not installed (dpkg-query: no packages found matching zorvik-maelo-table)';

const STICKER_FIELDS = ['hardware_version', 'hardware_number', 'input_voltage', 'current_draw', 'printer_usb_location', 'ip', 'port'];

// Reads an "update_config" payload as the core's record reader does: bays
// must be unsigned 32-bit numbers, usbid and the seven sticker values texts,
// nvme_preflashed (false when missing) true or false; keys the record does
// not name are dropped. Throws a reader-style text (with a position) when the
// payload is refused.
export function readStationRecord(text) {
  const at = (what) => new Error(`${what} at line 1 column ${text.length}`);
  let v;
  try {
    v = JSON.parse(text);
  } catch {
    throw at('expected value');
  }
  const isObject = (x) => x !== null && typeof x === 'object' && !Array.isArray(x);
  const found = (x) =>
    typeof x === 'number' ? `${Number.isInteger(x) ? 'integer' : 'floating point'} \`${x}\``
      : x === null ? 'null' : typeof x === 'string' ? `string ${JSON.stringify(x)}` : Array.isArray(x) ? 'sequence' : typeof x === 'object' ? 'map' : `boolean \`${x}\``;
  if (!isObject(v)) throw at(`invalid type: ${found(v)}, expected struct Config`);
  if (!isObject(v.bays) || !('bays' in v.bays)) throw at('missing field `bays`');
  if (!Array.isArray(v.bays.bays)) throw at(`invalid type: ${found(v.bays.bays)}, expected a sequence`);
  const bays = v.bays.bays.map((b) => {
    if (!isObject(b)) throw at(`invalid type: ${found(b)}, expected struct Bay`);
    if (typeof b.bay === 'number' && Number.isInteger(b.bay) && (b.bay < 0 || b.bay > 4294967295))
      throw at(`invalid value: ${found(b.bay)}, expected u32`);
    if (typeof b.bay !== 'number' || !Number.isInteger(b.bay)) throw at(`invalid type: ${found(b.bay)}, expected u32`);
    if (typeof b.usbid !== 'string') throw at(`invalid type: ${found(b.usbid)}, expected a string`);
    return { bay: b.bay, usbid: b.usbid };
  });
  if (!isObject(v.sticker)) throw at('missing field `sticker`');
  const sticker = {};
  for (const f of STICKER_FIELDS) {
    if (!(f in v.sticker)) throw at(`missing field \`${f}\``);
    if (typeof v.sticker[f] !== 'string') throw at(`invalid type: ${found(v.sticker[f])}, expected a string`);
    sticker[f] = v.sticker[f];
  }
  if ('nvme_preflashed' in v && typeof v.nvme_preflashed !== 'boolean')
    throw at(`invalid type: ${found(v.nvme_preflashed)}, expected a boolean`);
  return { bays: { bays }, sticker, nvme_preflashed: v.nvme_preflashed === true };
}

class HeldReply {
  constructor(call) {
    this.call = call;
    this.settled = new Promise((resolve) => (this.settle = resolve));
  }
  resolve(value = null) {
    this.settle({ ok: JSON.stringify(value) });
  }
  reject(text) {
    this.settle({ err: String(text) });
  }
}

export class StandInBridge {
  // options: { devMode, version, installedVersion, config, authPort }
  constructor(options = {}) {
    this.devMode = options.devMode ?? false;
    this.version = options.version ?? '0.3.8';
    // The package manager's installed version ("installed_package_version"):
    // the running one unless told, null for a package not installed. A test
    // that installs an update sets it.
    this.installedVersion = options.installedVersion === undefined ? this.version : options.installedVersion;
    this.config = structuredClone(options.config ?? DEFAULT_CONFIG);
    this.authPort = options.authPort ?? 18765;
    this.calls = [];
    this.opened = [];
    this.restarts = 0;
    this.scripts = new Map(); // command -> [{ match, reply, times }]
    this.held = [];
    this.waiters = [];
    this.nextListenerId = 1;
    this.page = null;
    // The daemon's presence as the core follows it ("daemon_presence" and
    // the "daemon-presence" event): there, under a first unique name.
    this.owners = 1;
    this.presence = { present: true, owner: ':1.1', reason: null, seq: 1 };
  }

  // The daemon leaves the bus, as the core tells it: the presence event, and
  // from now on every relayed daemon command fails as the bus answers.
  daemonGone(reason = NO_OWNER_REASON) {
    this.presence = { present: false, owner: null, reason, seq: this.presence.seq + 1 };
    return this.emit('daemon-presence', this.presence);
  }

  // A daemon takes the name again under a new unique name, then sends what
  // the real one sends at start ("daemon_ready", then its start-up notice),
  // unless told otherwise.
  async daemonBack({ ready = true, notice = true } = {}) {
    this.presence = { present: true, owner: `:1.${++this.owners}`, reason: null, seq: this.presence.seq + 1 };
    await this.emit('daemon-presence', this.presence);
    if (ready) await this.emitDbusEvent('daemon_ready', {});
    if (notice) await this.emitDaemonError('usb_monitor', 'USB monitor failed. Auto Restarting.');
  }

  // Puts the bridge into every page of `page` from now on (reloads included).
  async attach(page) {
    this.page = page;
    await page.exposeBinding('__maeloStandInBridge', (_source, text) => this.receive(text));
    await page.addInitScript(() => {
      const call = window.__maeloStandInBridge;
      window.webkit = {
        messageHandlers: {
          maelo: {
            postMessage: async (message) => {
              const answer = await call(message);
              if ('err' in answer) throw new Error(answer.err);
              return answer.ok;
            },
          },
        },
      };
    });
  }

  // Scripts the answers of `command`: `reply` is { value }, { reject: text },
  // { delay: ms, value | reject }, { hold: true }, or a function of the call's
  // arguments returning one of these. `match(args)` narrows it; `times` limits
  // how many calls it answers (default: all).
  reply(command, reply, { match, times = Infinity } = {}) {
    const list = this.scripts.get(command) ?? [];
    list.unshift({ reply, match, times });
    this.scripts.set(command, list);
    return this;
  }

  // Holds the next call of `command` (matching `match`); resolves with the
  // held reply once that call has arrived, for the test to resolve or reject.
  async hold(command, { match, timeout = 10000 } = {}) {
    this.reply(command, { hold: true }, { match, times: 1 });
    const call = await this.waitForCall(command, match, timeout, this.calls.length);
    for (;;) {
      const held = this.held.find((h) => h.call === call);
      if (held) return held;
      await new Promise((r) => setImmediate(r));
    }
  }

  callsOf(command) {
    return this.calls.filter((c) => c.cmd === command);
  }

  // The daemon commands the UI relayed, as "type payload" texts.
  relayed() {
    return this.callsOf('send_dbus_command').map((c) => `${c.args.commandType} ${c.args.payload}`);
  }

  // Resolves with the first call of `command` (after index `from`) whose
  // arguments satisfy `match`.
  waitForCall(command, match, timeout = 10000, from = 0) {
    const find = () => this.calls.slice(from).find((c) => c.cmd === command && (!match || match(c.args)));
    const found = find();
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const w = { find, resolve };
      this.waiters.push(w);
      setTimeout(() => {
        this.waiters = this.waiters.filter((x) => x !== w);
        reject(new Error(`no ${command} call within ${timeout} ms; calls: ${this.calls.map((c) => c.cmd).join(', ')}`));
      }, timeout).unref?.();
    });
  }

  async receive(text) {
    if (typeof text !== 'string') return { err: 'invalid bridge message: expected JSON text' };
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      message = null;
    }
    if (!message || typeof message !== 'object' || typeof message.cmd !== 'string')
      return { err: 'invalid bridge message: expected {"cmd": name, "args": object}' };
    const call = { cmd: message.cmd, args: message.args ?? {}, at: Date.now() };
    this.calls.push(call);
    for (const w of [...this.waiters]) {
      const found = w.find();
      if (found) {
        this.waiters = this.waiters.filter((x) => x !== w);
        w.resolve(found);
      }
    }
    return this.answer(call);
  }

  async answer(call) {
    const list = this.scripts.get(call.cmd) ?? [];
    const script = list.find((s) => s.times > 0 && (!s.match || s.match(call.args)));
    if (script) {
      script.times -= 1;
      let reply = typeof script.reply === 'function' ? await script.reply(call.args) : script.reply;
      if (reply?.hold) {
        const held = new HeldReply(call);
        this.held.push(held);
        return held.settled;
      }
      if (reply?.delay) await new Promise((r) => setTimeout(r, reply.delay));
      if (reply && 'reject' in reply) return { err: String(reply.reject) };
      return { ok: JSON.stringify(reply?.value ?? null) };
    }
    return this.defaultAnswer(call);
  }

  // What the station window and its core answer by themselves.
  defaultAnswer({ cmd, args }) {
    const ok = (value) => ({ ok: JSON.stringify(value) });
    switch (cmd) {
      case 'dev_mode':
        return ok(this.devMode);
      case 'plugin:app|version':
        return ok(this.version);
      case 'plugin:app|name':
        return ok('zorvik-maelo-table');
      case 'plugin:event|listen':
        if (typeof args.event !== 'string') return { err: 'invalid args `event` for command `listen`' };
        return ok(this.nextListenerId++);
      case 'plugin:event|unlisten':
        return ok(null);
      case 'plugin:shell|open':
        if (typeof args.path !== 'string' || !OPENABLE.test(args.path)) return { err: 'only web and mail links can be opened' };
        this.opened.push(args.path);
        return ok(null);
      case 'plugin:process|restart':
        this.restarts += 1;
        return ok(null);
      case 'start_auth_server':
        return ok(`http://localhost:${this.authPort}/callback`);
      case 'stop_auth_server':
        return ok(null);
      case 'send_dbus_command':
        return this.relay(args);
      case 'daemon_presence':
        return ok(this.presence);
      case 'installed_package_version':
        return this.installedVersion === null ? { err: NOT_INSTALLED } : ok(this.installedVersion);
      default:
        if (cmd.startsWith('plugin:')) return { err: `Command ${cmd} not allowed by ACL` };
        return { err: `the stand-in bridge has no answer scripted for ${cmd}` };
    }
  }

  // The core's relay: the station record is answered here, every other type
  // is "queued" at the daemon.
  relay({ commandType, payload }) {
    if (commandType === 'get_config') return { ok: JSON.stringify(JSON.stringify(this.config, null, 2)) };
    if (commandType === 'update_config') {
      try {
        this.config = readStationRecord(payload);
      } catch (error) {
        return { err: String(error.message ?? error) };
      }
      return { ok: JSON.stringify('') };
    }
    if (!this.presence.present) return { err: NO_DAEMON_ERROR };
    return { ok: JSON.stringify('Command forwarded') };
  }

  // Application events, delivered as the window delivers them: the payload
  // as JSON text. An event sent while the page is between loads is lost, as
  // it is in the window.
  async emit(name, payload) {
    const text = JSON.stringify(payload);
    try {
      await this.page.evaluate(([n, p]) => window.__maeloIpc?.emit(n, p), [name, text]);
    } catch {
      // the page is navigating: nobody listens
    }
  }

  // "dbus-event": `payload` is the record (or, as a string, the raw payload text).
  emitDbusEvent(eventType, payload = {}) {
    const inner = typeof payload === 'string' ? payload : JSON.stringify(payload);
    return this.emit('dbus-event', JSON.stringify({ event_type: eventType, payload: inner }));
  }

  emitDaemonError(worker, message, { action = null, stderr = null } = {}) {
    return this.emitDbusEvent('error_event', { worker, message, action, stderr });
  }

  emitUpdateProgress(downloaded, total) {
    return this.emit('update-progress', { downloaded, total });
  }

  emitIsoDownloadProgress(downloaded, total, bytesPerSec, fileName) {
    return this.emit('iso-download-progress', { downloaded, total, bytes_per_sec: bytesPerSec, file_name: fileName });
  }

  emitAuthCallback(url) {
    return this.emit('auth-callback', { url });
  }
}
