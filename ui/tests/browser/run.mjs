// The built UI in headless Chromium with a recorded bridge: the load-time
// commands, the sign-in gate, the policy, and events arriving as data.
// Prints "browser: N passed, M failed".
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startServer } from './server.mjs';

const CHROMIUM = '/usr/bin/chromium';
const ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run'];
const dist = join(dirname(fileURLToPath(import.meta.url)), '../../dist');

let passed = 0;
let failed = 0;
const check = (name, ok, detail = '') => {
  if (ok) passed++;
  else failed++;
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${ok ? '' : ` ${detail}`}`);
};

// Runs in the page before its scripts: a bridge that records every call.
function mockBridge() {
  window.__calls = [];
  let id = 0;
  window.webkit = {
    messageHandlers: {
      maelo: {
        postMessage: async (message) => {
          const call = JSON.parse(message);
          window.__calls.push(call);
          if (call.cmd === 'dev_mode') return 'true';
          if (call.cmd === 'plugin:event|listen') return String(++id);
          if (call.cmd === 'send_dbus_command') return JSON.stringify(call.args.commandType === 'get_config' ? '{}' : 'Command forwarded');
          throw new Error(`command ${call.cmd} not found`);
        },
      },
    },
  };
}

async function main() {
  if (!existsSync(CHROMIUM) || !existsSync(join(dist, 'index.html'))) {
    console.log(`skipped: ${existsSync(CHROMIUM) ? 'no UI build (npm run build)' : 'no ' + CHROMIUM}`);
    return;
  }
  const server = await startServer(dist);
  const base = `http://localhost:${server.port}`;
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: ARGS });
  try {
    const page = await browser.newPage();
    const console_ = [];
    page.on('console', (m) => console_.push(m.text()));
    const alerts = [];
    page.on('dialog', (d) => {
      alerts.push(d.message());
      d.accept();
    });
    await page.addInitScript(mockBridge);

    await page.goto(`${base}/flash`);
    await page.getByText('Sign in to manage and authorize devices').waitFor({ timeout: 10000 });
    check('a route is served through the fallback and shows the gate', true);
    await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'send_dbus_command').length >= 3, null, { timeout: 10000 });
    const calls = await page.evaluate(() => window.__calls);
    const relay = calls.filter((c) => c.cmd === 'send_dbus_command').map((c) => `${c.args.commandType} ${c.args.payload}`);
    check('load sends get_config, usb_worker_restart and nvme_farm_scan once each',
      ['get_config ', 'usb_worker_restart {}', 'nvme_farm_scan {"refresh":false}'].every((r) => relay.filter((x) => x === r).length === 1) && relay.length === 3,
      JSON.stringify(relay));
    // One daemon-event listener serves every provider, and is in place before they send.
    const listens = calls.flatMap((c, i) => (c.cmd === 'plugin:event|listen' && c.args.event === 'dbus-event' ? [i] : []));
    const relayAt = calls.flatMap((c, i) => (c.cmd === 'send_dbus_command' ? [i] : []));
    check('one dbus-event listener is registered before the load-time daemon commands',
      listens.length === 1 && relayAt.every((i) => i > listens[0]), JSON.stringify(calls));
    check('dev_mode is asked once', calls.filter((c) => c.cmd === 'dev_mode').length === 1);

    await page.getByText('Sign In', { exact: true }).click();
    await page.getByText('Sign In', { exact: true }).waitFor({ timeout: 5000 });
    check('a failed sign-in start alerts and returns the button', alerts.length === 1 && alerts[0].includes('not available'), JSON.stringify(alerts));

    const ran = await page.evaluate(async () => {
      const s = document.createElement('script');
      s.textContent = 'window.__unlisted = true;';
      document.head.appendChild(s);
      await new Promise((r) => setTimeout(r, 100));
      return window.__unlisted === true;
    });
    check('the policy refuses an inline script without a listed hash', !ran && console_.some((t) => t.includes('Content Security Policy')), JSON.stringify(console_));

    const delivered = await page.evaluate(() => {
      const text = JSON.stringify({ event_type: 'error_event', payload: JSON.stringify({ worker: 'x', message: '"</script>\\\u2028😀', action: null, stderr: null }) });
      window.__maeloIpc.emit('dbus-event', JSON.stringify(text));
      window.__maeloIpc.emit('dbus-event', '{not json');
      return typeof window.__maeloIpc.emit;
    });
    check('events with script text and bad JSON are taken as data', delivered === 'function' && !console_.some((t) => t.includes('Uncaught')), JSON.stringify(console_));

    await page.goto(`${base}/no/such/page`);
    await page.getByText('This page could not be found.').waitFor({ timeout: 5000 });
    check('an unknown path shows the plain not-found page', true);
  } catch (error) {
    check('browser run', false, String(error));
  } finally {
    await browser.close();
    server.close();
  }
}

await main();
console.log(`browser: ${passed} passed, ${failed} failed`);
