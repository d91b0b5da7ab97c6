// The harness every browser test of the UI uses: the built UI (harness build)
// in Debian's headless Chromium, with the stand-in bridge, a stand-in back-end
// and a stand-in identity provider of its own for each test.
//
//   import { test, assert } from '../harness/index.mjs';
//   test('the flash page lists the bays', async (t) => {
//     const s = await t.station({ path: '/flash' });          // signed in
//     await s.bridge.emitDbusEvent('usb_change', { devices: [] });
//     await s.page.getByText('Bay 1').waitFor();
//   });
//
// Each test gets a fresh browser context (its own storage), and after it the
// harness checks that no console line or page error held a sign-in code,
// state or token, and that the page threw nothing uncaught.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { StandInBackend } from './backend.mjs';
import { StandInBridge } from './bridge.mjs';
import { StandInIdentityProvider } from './idp.mjs';
import { newSigningKey } from './jwt.mjs';
import { startServer } from './uiServer.mjs';

export { assert, StandInBackend, StandInBridge, StandInIdentityProvider };
export { DEFAULT_CONFIG } from './bridge.mjs';

export const CHROMIUM = '/usr/bin/chromium';
export const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
  '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'];
export const UI_ORIGIN = 'maelo://localhost';

const here = dirname(fileURLToPath(import.meta.url));
export const HARNESS_DIST = process.env.MAELO_UI_HARNESS_DIST || join(here, '../../dist-harness');

const registered = [];

// Registers a browser test. options: { timeout (ms, default 60000) }.
export function test(name, fn, options = {}) {
  registered.push({ name, fn, timeout: options.timeout ?? 60000 });
}

export const registeredTests = () => registered;

// One key for every stand-in identity provider of a run: key generation is
// the slow part of starting one.
let sharedKey;

export class Harness {
  static async start() {
    if (!existsSync(CHROMIUM)) throw new Error(`no ${CHROMIUM}`);
    if (!existsSync(join(HARNESS_DIST, 'index.html'))) throw new Error(`no harness build of the UI in ${HARNESS_DIST}`);
    const h = new Harness();
    h.ui = await startServer(HARNESS_DIST);
    h.uiUrl = `http://localhost:${h.ui.port}`;
    h.browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
    sharedKey ??= newSigningKey();
    return h;
  }

  async close() {
    await this.browser?.close();
    this.ui?.close();
  }

  // A signed-in session, made once per run by the real loopback sign-in and
  // handed to the contexts of later tests as their stored state: their pages
  // start signed in, with tokens their own stand-ins accept (one signing key
  // and audience for all). Its secrets join every test's log checks.
  session() {
    this.sessionMade ??= (async () => {
      const t = await this.context();
      try {
        const s = await t.station({ signedIn: 'loopback' });
        return { state: await s.context.storageState(), secrets: [...t.idp.issued] };
      } finally {
        await t.close();
      }
    })();
    return this.sessionMade;
  }

  // The per-test context handed to a test body.
  async context() {
    const origins = [UI_ORIGIN, this.uiUrl];
    const idp = await new StandInIdentityProvider({ allowedOrigins: origins, key: sharedKey }).start();
    const backend = await new StandInBackend({ audience: idp.audience, publicKey: idp.key.publicKey, allowedOrigins: origins }).start();
    const stations = [];
    const t = {
      idp,
      backend,
      uiUrl: this.uiUrl,
      station: async (options = {}) => {
        const s = await Station.open(this, t, options);
        stations.push(s);
        return s;
      },
      // Every secret the identity providers handed out for this test.
      secrets: () => [...idp.issued, ...(t.sessionSecrets ?? [])],
      close: async () => {
        for (const s of stations) await s.close();
        await backend.close();
        await idp.close();
      },
      stations,
    };
    return t;
  }
}

// Polls `check` until it gives a truthy value, which it returns; fails after
// `timeout` ms of real time, naming `what`.
export async function until(what, check, timeout = 10000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The page's own clock (Playwright's, once installed).
export const pageNow = (s) => s.page.evaluate(() => Date.now());

export class Station {
  // options:
  //   path       where the page starts (default "/")
  //   signedIn   true (default): start signed in, with the run's session;
  //              'loopback': sign in through the loopback flow first, with
  //              this test's identity provider; false: the sign-in card
  //   devMode, version, installedVersion, config, authPort   the stand-in bridge's answers
  //   clock      install Playwright's clock before the page loads (true or { time })
  //   initScript a function run in every page before its scripts (recorders)
  //   beforeLoad an async function given the page before it loads (routes)
  //   locale, timezoneId, viewport
  static async open(harness, t, options = {}) {
    const s = new Station();
    s.t = t;
    s.harness = harness;
    const signedIn = options.signedIn ?? true;
    let storageState;
    if (signedIn === true) {
      const session = await harness.session();
      storageState = session.state;
      t.sessionSecrets = session.secrets;
    }
    s.context = await harness.browser.newContext({
      viewport: options.viewport ?? { width: 1280, height: 800 },
      locale: options.locale ?? 'en-GB',
      timezoneId: options.timezoneId ?? 'UTC',
      storageState,
    });
    s.page = await s.context.newPage();
    s.console = [];
    s.dialogs = [];
    s.pageErrors = [];
    s.page.on('console', (m) => s.console.push({ type: m.type(), text: m.text() }));
    s.page.on('pageerror', (e) => s.pageErrors.push(String(e?.stack ?? e)));
    // Alerts are part of the contract: each is recorded, then accepted.
    s.page.on('dialog', (d) => {
      s.dialogs.push(d.message());
      d.accept().catch(() => {});
    });
    if (options.clock) await s.page.clock.install(options.clock === true ? {} : options.clock);
    if (options.initScript) await s.page.addInitScript(options.initScript);
    const settings = { backendBaseUrl: t.backend.url, ...t.idp.settings };
    await s.page.addInitScript((value) => {
      window.__maeloTestSettings = value;
    }, settings);
    s.bridge = new StandInBridge(options);
    await s.bridge.attach(s.page);
    if (options.beforeLoad) await options.beforeLoad(s.page);
    await s.page.goto(`${harness.uiUrl}${options.path ?? '/'}`);
    if (signedIn === 'loopback') await s.signIn();
    else if (signedIn) await s.page.getByRole('navigation').waitFor({ timeout: 20000 });
    return s;
  }

  // The whole loopback sign-in as the window runs it, with the stand-in
  // bridge's answers: "Sign In", the authorization page (whose redirect is
  // read, not followed), "auth-callback" with that redirect, and the reload.
  async signIn() {
    const from = this.bridge.calls.length;
    await this.page.getByRole('button', { name: 'Sign In' }).click();
    await this.finishSignIn(from);
  }

  // Completes the sign-in that the page started after bridge call `from`,
  // whatever started it, as the browser and the core's receiver would.
  async finishSignIn(from) {
    const open = await this.bridge.waitForCall('plugin:shell|open', undefined, 10000, from);
    const location = await followAuthorize(open.args.path);
    const reloaded = this.page.waitForEvent('load', { timeout: 20000 });
    await this.bridge.emitAuthCallback(location);
    await reloaded;
    await this.page.getByRole('navigation').waitFor({ timeout: 20000 });
  }

  // Text of the whole page as the operator reads it.
  text() {
    return this.page.evaluate(() => document.body.innerText);
  }

  consoleText() {
    return this.console.map((c) => c.text).join('\n');
  }

  async screenshot(path) {
    await this.page.screenshot({ path });
  }

  async close() {
    await this.context.close().catch(() => {});
  }
}

// GETs the authorization page the UI opened and returns where the provider
// redirects the browser (the loopback callback URL).
export async function followAuthorize(url) {
  const res = await fetch(url, { redirect: 'manual' });
  const location = res.headers.get('location');
  if (res.status !== 302 || !location) throw new Error(`the authorization page answered ${res.status}`);
  return location;
}

// The checks made after every test: no secret of the sign-in in the page's
// console or errors, and no uncaught error unless the test allowed it.
export function afterTestChecks(t) {
  const problems = [];
  const secrets = t.secrets();
  for (const s of t.stations) {
    const texts = [...s.console.map((c) => c.text), ...s.pageErrors];
    for (const text of texts) {
      if (secrets.some((secret) => text.includes(secret))) problems.push(`a sign-in secret reached the console: ${text.slice(0, 200)}`);
      if (/code=|Bearer /.test(text)) problems.push(`a sign-in code or bearer header reached the console: ${text.slice(0, 200)}`);
    }
    if (!s.allowPageErrors && s.pageErrors.length) problems.push(`uncaught page error: ${s.pageErrors[0].slice(0, 300)}`);
  }
  return problems;
}
