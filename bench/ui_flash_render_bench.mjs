// The flash page's render time in headless Chromium, signed in through the UI
// harness: a "usb_change" listing 32 boards, and one "flash_event" whose
// diagnosis carries 2 MiB of text. Each run starts when the event is handed
// to the page, the way the window hands it over, and ends when the page's DOM
// shows it and its layout is done ("laid out"), and again after the next
// painted frame ("painted"). Prints the median, fastest and slowest of N runs.
//
//   (cd ui && npx vite build --mode harness) && node bench/ui_flash_render_bench.mjs [RUNS]
import { Harness } from '../ui/tests/harness/index.mjs';

const runs = Number(process.argv[2] ?? 50);

const harness = await Harness.start();
const t = await harness.context();
try {
  const s = await t.station({ path: '/flash' });
  await s.page.getByText('No USB devices connected').waitFor();

  const result = await s.page.evaluate(async (runs) => {
    const nextFrame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const until = async (done) => {
      while (!done()) await new Promise((r) => setTimeout(r, 0));
    };
    // What the window hands to the page: the daemon's event text, JSON-encoded.
    const wire = (event_type, payload) => JSON.stringify(JSON.stringify({ event_type, payload: JSON.stringify(payload) }));
    const deliver = (text) => window.__maeloIpc.emit('dbus-event', text);
    const summary = (xs) => {
      const sorted = [...xs].sort((a, b) => a - b);
      const round = (x) => Math.round(x * 10) / 10;
      return { median: round(sorted[sorted.length >> 1]), fastest: round(sorted[0]), slowest: round(sorted[sorted.length - 1]) };
    };
    const measure = async (text, done) => {
      const t0 = performance.now();
      deliver(text);
      await until(done);
      void document.body.offsetHeight;
      const laidOut = performance.now() - t0;
      await nextFrame();
      return [laidOut, performance.now() - t0];
    };

    const empty = wire('usb_change', { devices: [] });
    const usb = { laidOut: [], painted: [] };
    for (let i = 0; i < runs; i++) {
      const devices = Array.from({ length: 32 }, (_, k) => ({
        id: `${1 + (k >> 3)}-${(k & 7) + 1}`, name: 'NVIDIA Corp. APX', serial: String(1421223000000 + i * 100 + k), bay: k + 1,
      }));
      const last = devices[31].serial;
      const [a, b] = await measure(wire('usb_change', { devices }), () =>
        document.querySelectorAll('.fp-device').length === 32 && document.querySelector('.fp-device:last-child .fp-serial')?.textContent === last);
      usb.laidOut.push(a);
      usb.painted.push(b);
      deliver(empty);
      await until(() => document.querySelector('.fp-empty') !== null);
      await nextFrame();
    }

    deliver(wire('usb_change', { devices: [{ id: '1-1', name: 'NVIDIA Corp. APX', serial: '1421223004567', bay: 1 }] }));
    await nextFrame();
    const big = { laidOut: [], painted: [] };
    const cleared = wire('flash_event', { success: true, flash_status: { '1-1': true }, device_errors: null });
    for (let i = 0; i < runs; i++) {
      const action = `Try a powered USB hub. Fuse burn also failed: ${'odmfuse: read error 0x0000 '.repeat(Math.ceil((2 << 20) / 27)).slice(0, 2 << 20)}${i}`;
      const text = wire('flash_event', { success: true, flash_status: { '1-1': false }, device_errors: { '1-1': { title: 'Flash script failed', action } } });
      const [a, b] = await measure(text, () => document.querySelector('.flash-error-action') !== null);
      big.laidOut.push(a);
      big.painted.push(b);
      deliver(cleared);
      await until(() => document.querySelector('.flash-error-action') === null);
      await nextFrame();
    }
    return { usb: { laidOut: summary(usb.laidOut), painted: summary(usb.painted) }, big: { laidOut: summary(big.laidOut), painted: summary(big.painted) } };
  }, runs);

  const line = (name, r) => `${name}: laid out median ${r.laidOut.median} ms (${r.laidOut.fastest}-${r.laidOut.slowest}), painted median ${r.painted.median} ms (${r.painted.fastest}-${r.painted.slowest})`;
  console.log(`runs: ${runs}`);
  console.log(line('usb_change, 32 boards', result.usb));
  console.log(line('flash_event, 2 MiB diagnosis', result.big));
} finally {
  await t.close();
  await harness.close();
}
