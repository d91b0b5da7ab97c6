// A stand-in for the daemon's NVMe dock worker, for the NVMe page's tests in
// jsdom and in headless Chromium. It answers the three NVMe command types as
// the daemon does (the reply only confirms the queueing; the outcome follows
// as events) and sends its events through `emit(eventType, payload)`, which
// the test wires to its bridge. It never touches a drive.
//
// - "nvme_farm_scan" {"refresh":false}: a listing at once (the dock's bays,
//   the packages, the warnings), also during a run;
// - {"refresh":true}: the same after `cycleMs` (or when the test calls
//   `endCycles`); during a run the daemon's
//   refusal "Cannot scan while a flash is running." instead;
// - "nvme_farm_start": refused while a run goes on, checks the board and its
//   package, lists the drives (the run's own scan), then formats every ready
//   drive: "running", then after each drive's `ms` (or when the test calls
//   `complete`) its "ok" (with its seconds, "41.7s") or "failed" progress,
//   and the run's result at the end;
// - "nvme_farm_stop": every drive still running ends "failed" with the error
//   "cancelled", then the run's result.
//
// Self-contained (no imports), so a browser test can load it as it is.

const PACKAGE_ROOT = '/opt/maelo';

export function nvmeBay(n, word, extra = {}) {
  const ready = extra.ready ?? true;
  return {
    bay: n,
    device: `nvme${n - 1}n1`,
    by_path: `pci-0000:0${n}:00.0-nvme-${word}`,
    serial: `SN00${n}`,
    model: 'Fixture NVMe 1TB',
    size_bytes: ready ? 1000204886016 : 0,
    state: 'live',
    ready,
    note: ready ? null : 'namespace reports 0 bytes -- reconnect the dock',
    ...extra,
  };
}

export class FakeNvmeDaemon {
  // options: { bays, boards, warnings, cycleMs, outcomes: { [by_path]: { ok, secs, ms, error } } }
  constructor(emit, options = {}) {
    this.emit = emit;
    this.bays = options.bays ?? [];
    this.boards = options.boards ?? [{ name: 'orinnxr1', path: `${PACKAGE_ROOT}/unencrypted/full_packages/orinnxr1`, encrypted: false }];
    this.warnings = options.warnings ?? [];
    // Infinity: a dock cycle ends when the test calls `endCycles`.
    this.cycleMs = options.cycleMs ?? 20;
    this.heldCycles = 0;
    this.outcomes = options.outcomes ?? {};
    this.commands = [];
    this.run = null;
    this.timers = new Set();
  }

  later(ms, fn) {
    const t = setTimeout(() => {
      this.timers.delete(t);
      fn();
    }, ms);
    this.timers.add(t);
  }

  close() {
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
  }

  listing() {
    return { bays: this.bays, boards: this.boards, warnings: this.warnings };
  }

  error(message, action = null) {
    this.emit('error_event', { worker: 'nvme_farm', message, action, stderr: null });
  }

  // The answer to one relayed command; its events follow the answer.
  handle(commandType, payload) {
    this.commands.push({ commandType, payload });
    switch (commandType) {
      case 'nvme_farm_scan': {
        let refresh = true;
        try {
          refresh = JSON.parse(payload).refresh !== false;
        } catch {
          // an unreadable request counts as a refresh
        }
        if (refresh && this.run) this.later(0, () => this.error('Cannot scan while a flash is running.', 'Wait for the current flash to finish, or stop it first.'));
        else if (refresh && this.cycleMs === Infinity) this.heldCycles += 1;
        else this.later(refresh ? this.cycleMs : 0, () => this.emit('nvme_scan_event', this.listing()));
        break;
      }
      case 'nvme_farm_start':
        this.later(0, () => this.start(JSON.parse(payload)));
        break;
      case 'nvme_farm_stop':
        this.later(0, () => this.stop());
        break;
    }
    return 'Command forwarded';
  }

  start({ board, encrypted, bays }) {
    if (this.run) return this.error('NVMe flash already running.', 'Wait for it to finish or stop it first.');
    if (!board || board.includes('/') || board.includes('..')) return this.error(`Invalid board name: ${board}`);
    if (!this.boards.some((b) => b.name === board && b.encrypted === encrypted))
      return this.error(`No ${encrypted ? 'encrypted' : 'unencrypted'} package named '${board}' under ${PACKAGE_ROOT}`);
    this.emit('nvme_scan_event', this.listing());
    const selected = this.bays.filter((b) => (bays.length ? bays.includes(b.bay) : b.ready));
    if (selected.length === 0) return this.error('No drives selected, or none are ready.');
    const run = { drives: new Map(), results: new Map(), order: selected };
    this.run = run;
    for (const drive of selected) {
      this.emit('nvme_farm_progress', { bay: drive.bay, by_path: drive.by_path, status: 'running', message: null });
      const outcome = this.outcomes[drive.by_path] ?? { ok: true, secs: 41.7, ms: 30 };
      run.drives.set(drive.by_path, drive);
      if (outcome.ms !== Infinity) this.later(outcome.ms, () => this.finish(run, drive, outcome));
    }
  }

  // Answers every dock cycle held so far.
  endCycles() {
    for (; this.heldCycles > 0; this.heldCycles--) this.emit('nvme_scan_event', this.listing());
  }

  // Ends a drive of the running run now, with its scripted outcome.
  complete(byPath) {
    const drive = this.run?.drives.get(byPath);
    if (drive) this.finish(this.run, drive, this.outcomes[byPath] ?? { ok: true, secs: 41.7 });
  }

  finish(run, drive, { ok, secs, error }) {
    if (this.run !== run || !run.drives.has(drive.by_path)) return;
    run.drives.delete(drive.by_path);
    const message = `${secs.toFixed(1)}s`;
    this.emit('nvme_farm_progress', { bay: drive.bay, by_path: drive.by_path, status: ok ? 'ok' : 'failed', message });
    run.results.set(drive.by_path, {
      bay: drive.bay,
      by_path: drive.by_path,
      serial: drive.serial,
      success: ok,
      elapsed_secs: secs,
      log_path: `/var/log/maelo/nvme/1765900000/${drive.by_path}.log`,
      error: ok ? null : error ?? 'worker exited non-zero',
    });
    if (run.drives.size === 0) this.end(run);
  }

  end(run) {
    this.run = null;
    const results = run.order.map((d) => run.results.get(d.by_path));
    this.emit('nvme_farm_event', { success: results.every((r) => r.success), results });
  }

  stop() {
    const run = this.run;
    if (!run) return;
    for (const drive of [...run.drives.values()]) this.finish(run, drive, { ok: false, secs: 0.4, error: 'cancelled' });
  }
}
