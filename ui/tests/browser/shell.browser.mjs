// The shell in headless Chromium with the stand-in bridge: what every load
// sends, the policy, events taken as data, the not-found page.
import { assert, test } from '../harness/index.mjs';

test('a route is served through the fallback and shows the gate; the load sends its commands once, after the one listener', async (t) => {
  const s = await t.station({ path: '/flash', signedIn: false, devMode: true });
  await s.page.getByText('Sign in to manage and authorize devices').waitFor();
  await s.bridge.waitForCall('send_dbus_command', (a) => a.commandType === 'nvme_farm_scan');
  await s.bridge.waitForCall('send_dbus_command', (a) => a.commandType === 'usb_worker_restart');
  const relayed = s.bridge.relayed();
  assert.deepEqual([...relayed].sort(), ['get_config ', 'nvme_farm_scan {"refresh":false}', 'usb_worker_restart {}']);
  const calls = s.bridge.calls;
  const listens = calls.flatMap((c, i) => (c.cmd === 'plugin:event|listen' && c.args.event === 'dbus-event' ? [i] : []));
  const relays = calls.flatMap((c, i) => (c.cmd === 'send_dbus_command' ? [i] : []));
  assert.equal(listens.length, 1);
  assert.ok(relays.every((i) => i > listens[0]));
  assert.equal(s.bridge.callsOf('dev_mode').length, 1);
});

test('the policy refuses an inline script without a listed hash', async (t) => {
  const s = await t.station({ signedIn: false });
  const ran = await s.page.evaluate(async () => {
    const el = document.createElement('script');
    el.textContent = 'window.__unlisted = true;';
    document.head.appendChild(el);
    await new Promise((r) => setTimeout(r, 100));
    return window.__unlisted === true;
  });
  assert.equal(ran, false);
  assert.match(s.consoleText(), /Content Security Policy/);
});

test('events with script text and bad JSON are taken as data', async (t) => {
  const s = await t.station({ signedIn: false });
  await s.bridge.emitDaemonError('x', '"</script>\\\u2028😀');
  await s.bridge.emit('dbus-event', 'not a daemon event');
  await s.page.evaluate(() => window.__maeloIpc.emit('dbus-event', '{not json'));
  assert.equal(s.pageErrors.length, 0);
  assert.equal(await s.page.evaluate(() => typeof window.__maeloIpc.emit), 'function');
});

test('an unknown path shows the plain not-found page', async (t) => {
  const s = await t.station({ path: '/no/such/page', signedIn: false });
  await s.page.getByText('This page could not be found.').waitFor();
});

test('the first sign-in card is the one that stays: the pages coming in keep its focus and its press', async (t) => {
  const s = await t.station({ signedIn: false });
  await s.page.getByText('Sign in to manage and authorize devices').waitFor();
  await s.page.keyboard.press('Tab');
  // The load-time commands come from the state that arrives with the pages.
  await s.bridge.waitForCall('send_dbus_command', (a) => a.commandType === 'usb_worker_restart');
  assert.equal(await s.page.evaluate(() => document.activeElement?.textContent), 'Sign In');
  assert.equal(await s.page.getByRole('button', { name: 'Sign In' }).count(), 1);
  const started = s.bridge.waitForCall('start_auth_server');
  await s.page.keyboard.press('Enter');
  await started;
});
