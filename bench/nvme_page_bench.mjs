// The NVMe page under a full dock: 32 drives, each reporting progress every
// 100 ms for 60 s, in headless Chromium over the UI's harness build, signed
// in, with the stand-in bridge. For every progress record it measures the
// time from its delivery to the page to the first frame that shows it, and
// whether the delivery itself fell behind its schedule. Prints one JSON line.
//
//   (cd ui && npx vite build --mode harness) && node bench/nvme_page_bench.mjs [seconds] [drives] [period ms]
import { Harness } from '../ui/tests/harness/index.mjs';
import { FakeNvmeDaemon, nvmeBay } from '../ui/tests/support/fakeNvmeDaemon.js';

const seconds = Number(process.argv[2] ?? 60);
const driveCount = Number(process.argv[3] ?? 32);
const periodMs = Number(process.argv[4] ?? 100);

const drives = Array.from({ length: driveCount }, (_, i) => ({
  ...nvmeBay(i + 1, 'bench'),
  by_path: `pci-0000:${String(i + 1).padStart(2, '0')}:00.0-nvme-1`,
}));

const harness = await Harness.start();
const t = await harness.context();
let daemon;
try {
  const s = await t.station({ path: '/nvme' });
  daemon = new FakeNvmeDaemon((type, payload) => s.bridge.emitDbusEvent(type, payload), {
    bays: drives,
    cycleMs: 50,
    outcomes: Object.fromEntries(drives.map((d) => [d.by_path, { ok: true, secs: 1, ms: Infinity }])),
  });
  s.bridge.reply('send_dbus_command', (args) => ({ value: daemon.handle(args.commandType, args.payload) }), {
    match: (args) => String(args.commandType).startsWith('nvme_farm'),
  });
  await s.bridge.waitForCall('send_dbus_command', (a) => a.commandType === 'nvme_farm_scan');
  await s.bridge.emitDbusEvent('nvme_scan_event', daemon.listing());
  await s.page.getByRole('button', { name: 'Flash All' }).click();
  await s.page.waitForFunction((n) => document.querySelectorAll('.nvme-badge-flashing').length === n, driveCount, { timeout: 20000 });

  // The records are delivered inside the page, the way the window delivers
  // them, on a fixed schedule: drive i at i * period / drives + k * period.
  const result = await s.page.evaluate(
    async ({ byPaths, seconds, periodMs }) => {
      const frame = [];
      const dom = [];
      const lag = [];
      const pending = new Map();
      const list = document.querySelector('.nvme-drives');
      const observer = new MutationObserver(() => {
        const now = performance.now();
        for (const [byPath, p] of pending) {
          const badge = list.querySelector(`[data-by-path="${byPath}"] [data-testid=nvme-badge]`);
          if (badge?.textContent !== p.text) continue;
          pending.delete(byPath);
          dom.push(now - p.at);
          requestAnimationFrame((ts) => frame.push(ts - p.at));
        }
      });
      observer.observe(list, { subtree: true, childList: true, characterData: true });
      const total = Math.floor((seconds * 1000) / periodMs) * byPaths.length;
      const step = periodMs / byPaths.length;
      let missed = 0;
      const start = performance.now();
      let sent = 0;
      await new Promise((done) => {
        const tick = () => {
          const now = performance.now();
          while (sent < total && start + sent * step <= now) {
            const i = sent % byPaths.length;
            const message = `${Math.floor(sent / byPaths.length)}.${i}s`;
            const old = pending.get(byPaths[i]);
            if (old) missed++;
            const payload = JSON.stringify({ bay: i + 1, by_path: byPaths[i], status: 'ok', message });
            const at = performance.now();
            lag.push(at - (start + sent * step));
            pending.set(byPaths[i], { text: `Flashed · ${message}`, at });
            window.__maeloIpc.emit('dbus-event', JSON.stringify(JSON.stringify({ event_type: 'nvme_farm_progress', payload })));
            sent++;
          }
          if (sent < total) setTimeout(tick, 1);
          else setTimeout(done, 500);
        };
        tick();
      });
      observer.disconnect();
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const stats = (xs) => {
        const v = [...xs].sort((a, b) => a - b);
        const q = (p) => (v.length ? Number(v[Math.min(v.length - 1, Math.floor(p * v.length))].toFixed(2)) : null);
        return { n: v.length, median: q(0.5), p95: q(0.95), p99: q(0.99), max: v.length ? Number(v[v.length - 1].toFixed(2)) : null };
      };
      return {
        delivered: sent,
        // A record replaced by the drive's next one before it was shown.
        superseded: missed,
        neverShown: pending.size,
        deliveryToFrameMs: stats(frame),
        deliveryToDomMs: stats(dom),
        deliveryBehindScheduleMs: stats(lag),
        wallSeconds: Number(((performance.now() - start) / 1000).toFixed(2)),
      };
    },
    { byPaths: drives.map((d) => d.by_path), seconds, periodMs },
  );
  console.log(JSON.stringify({ drives: driveCount, periodMs, seconds, ...result }));
} finally {
  daemon?.close();
  await t.close();
  await harness.close();
}
