// A trolley of 200 devices on the home page, in headless Chromium with the
// UI's stand-in back-end and bridge: how long the page takes from each
// trolley answer to the DOM being updated (every device record changes at
// every poll), and how many QA status calls ever run at once for one device
// while the agents answer slowly, some slower than the 5 s poll.
//
//   (cd ui && npx vite build --mode harness) && node bench/home_trolley_bench.mjs [seconds] [devices]
// BENCH_OFFLINE=1 makes every device offline, so no agent is polled: the
// trolley's own re-render alone.
import { Harness } from '../ui/tests/harness/index.mjs';

const seconds = Number(process.argv[2] ?? 60);
const count = Number(process.argv[3] ?? 200);

function device(i, now) {
  return {
    id: `bench-${i}`,
    serial_number: String(500000 + i),
    approved: true,
    labels: { department: 'trolley', ...(i % 7 === 0 ? { qa: 'pass' } : {}) },
    last_seen: new Date(now - (process.env.BENCH_OFFLINE ? 3600000 : 1000)).toISOString(),
    release_id: 1401,
    target_release_id: i % 11 === 0 ? 901 : 1401,
    system_info: { network: { interfaces: { eth0: { ips: [`10.${(i >> 8) & 255}.${i & 255}.2`, `192.168.${i & 255}.2`] } } } },
  };
}

// In the page: when each trolley answer arrived, and when the DOM changed next.
function measure() {
  window.__bench = { polls: [], pending: null };
  const open = XMLHttpRequest.prototype.open;
  XMLHttpRequest.prototype.open = function (method, url, ...rest) {
    if (String(url).includes('labels=department%3Dtrolley'))
      this.addEventListener('load', () => {
        window.__bench.pending = performance.now();
      });
    return open.call(this, method, url, ...rest);
  };
  new MutationObserver(() => {
    const b = window.__bench;
    if (b.pending !== null && document.querySelector('[data-testid="trolley-row"]')) {
      b.polls.push(performance.now() - b.pending);
      b.pending = null;
    }
  }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? (s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2) : NaN;
};

const harness = await Harness.start();
const t = await harness.context();
try {
  const now = Date.now();
  t.backend.seed({
    distributions: [{ id: 14, name: 'maelo-edge', architecture: 'arm64' }, { id: 9, name: 'maelo-core', architecture: 'arm64' }],
    releases: [{ id: 1401, distribution_id: 14, version: '5.0.2' }, { id: 901, distribution_id: 9, version: '2.4.1' }],
    devices: Array.from({ length: count }, (_, i) => device(i, now)),
  });
  const s = await t.station({ signedIn: false });
  await s.page.addInitScript(measure);

  // Agents answer after 0.05-2.5 s; every 13th after 7 s, longer than a poll.
  const running = new Map();
  let maxPerDevice = 0;
  let calls = 0;
  s.bridge.reply('qa_agent_status', async ({ ips }) => {
    const key = ips[0];
    const n = (running.get(key) ?? 0) + 1;
    running.set(key, n);
    maxPerDevice = Math.max(maxPerDevice, n);
    calls++;
    const i = Number(key.split('.')[2]) + 256 * Number(key.split('.')[1]);
    await new Promise((r) => setTimeout(r, i % 13 === 0 ? 7000 : 50 + Math.random() * 2450));
    running.set(key, running.get(key) - 1);
    return { value: { active: true, verdict: 'running', elapsed_s: 30, checks: [{ check: 'burn-in-cpu', status: 'pending', detail: 'pending', metrics: null }] } };
  });
  await s.signIn();
  await s.page.getByTestId('trolley-row').first().waitFor({ timeout: 30000 });

  // Every device record changes at every trolley answer, and one device's
  // "Outdated" badge comes and goes, so each answer changes the DOM.
  const route = t.backend.route.bind(t.backend);
  t.backend.route = (method, url, ...rest) => {
    if (method === 'GET' && url.searchParams.get('labels') === 'department=trolley') {
      const at = new Date(Date.now() - (process.env.BENCH_OFFLINE ? 3600000 : 1000)).toISOString();
      for (const d of t.backend.store.devices) d.last_seen = at;
      const first = t.backend.store.devices[1];
      first.target_release_id = first.target_release_id === 1401 ? 901 : 1401;
    }
    return route(method, url, ...rest);
  };
  await new Promise((r) => setTimeout(r, seconds * 1000));

  const polls = await s.page.evaluate(() => window.__bench.polls);
  const rows = await s.page.getByTestId('trolley-row').count();
  console.log(`devices ${count}, rows shown ${rows}, ${seconds} s`);
  console.log(`trolley polls measured ${polls.length}: re-render median ${median(polls).toFixed(1)} ms, max ${Math.max(...polls).toFixed(1)} ms`);
  console.log(`qa_agent_status calls ${calls}, most at once for one device: ${maxPerDevice}`);
} finally {
  await t.close();
  await harness.close();
}
