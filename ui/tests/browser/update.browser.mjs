// The update notifier in the built UI: the check against the stand-in
// back-end, the card and pill through every phase, and the command and events
// of the stand-in bridge.
import { NOT_INSTALLED } from '../harness/bridge.mjs';
import { assert, test } from '../harness/index.mjs';

const FILE = 'zorvik-maelo-table_0.3.9_amd64.deb';
const LATEST = '/packages/zorvik-maelo-table/latest';
const card = (s) => s.page.getByRole('dialog', { name: 'Update Available' });
const cardText = async (s) => (await card(s).innerText()).replace(/\s+/g, ' ');
const pill = (s) => s.page.locator('.update-pill');
const offer = (t, version = '0.3.9', file = FILE) => t.backend.seed({ packages: [{ name: 'zorvik-maelo-table', version, file, content: 'deb' }] });

test('the offer: shown for any other version, not for the running one or an unusable answer', async (t) => {
  const rows = [
    ['0.3.9', true],
    ['0.3.7', true],
    ['0.3.8', false],
    ['', false],
  ];
  for (const [version, shown] of rows) {
    t.backend.reset();
    offer(t, version);
    const s = await t.station();
    await t.backend.waitForRequest('GET', LATEST);
    if (shown) {
      await card(s).waitFor();
      assert.match(await cardText(s), new RegExp(`Update Available Version ${version.replace(/\./g, '\\.')} \\(current: 0\\.3\\.8\\)`));
      assert.match(await cardText(s), /A new version of Zorvik Maelo is available/);
    } else {
      await s.page.waitForTimeout(500);
      assert.equal(await card(s).count(), 0, version);
      assert.equal(await pill(s).count(), 0, version);
    }
    await s.close();
  }
}, { timeout: 120000 });

test('an answer without a version, a failed check or an HTML page shows nothing', async (t) => {
  for (const fault of [{ status: 200, json: { file: FILE } }, { status: 500, json: { message: 'storage offline' } }, { status: 200, html: true }]) {
    t.backend.reset();
    t.backend.fault({ method: 'GET', path: LATEST, ...fault });
    const s = await t.station();
    await t.backend.waitForRequest('GET', LATEST);
    await s.page.waitForTimeout(500);
    assert.equal(await card(s).count(), 0, JSON.stringify(fault));
    await s.close();
  }
}, { timeout: 120000 });

// "Install Update" pressed on the offer of 0.3.9; the core's command held.
async function installPressed(t) {
  offer(t);
  const s = await t.station();
  await card(s).waitFor();
  const held = s.bridge.hold('download_and_install_update');
  await card(s).getByRole('button', { name: 'Install Update' }).click();
  return { s, call: await held };
}

test('an update through every phase, ending in a relaunch', async (t) => {
  const { s, call } = await installPressed(t);

  // The download is the core's, with the package URL and the bearer header.
  const check = t.backend.requests('GET', LATEST)[0];
  assert.deepEqual(call.call.args, { url: `${t.backend.url}/packages/download?name=${encodeURIComponent(FILE)}`, headers: { Authorization: check.headers.authorization } });
  assert.match(check.headers.authorization, /^Bearer ./);
  assert.equal(check.headers['content-type'], 'application/json');
  assert.equal(check.headers.accept, 'application/json, text/plain, */*');
  assert.equal(check.origin, t.uiUrl);
  // Both listeners were registered before the command was sent.
  const at = s.bridge.calls.indexOf(call.call);
  assert.ok(s.bridge.calls.slice(0, at).some((c) => c.cmd === 'plugin:event|listen' && c.args.event === 'update-progress'));

  assert.match(await cardText(s), /Downloading\.\.\. 0%/);
  assert.equal(await card(s).getByRole('button', { name: 'Downloading...' }).isDisabled(), true);
  await s.bridge.emitUpdateProgress(50, 100);
  await card(s).getByText('50%').waitFor();
  await s.bridge.emitUpdateProgress(999, 0);
  await s.bridge.emitUpdateProgress(1005, 2000);
  await card(s).getByText('50%').waitFor();
  assert.equal(await card(s).locator('.progress-bar span').evaluate((e) => e.style.width), '50.25%');

  // Hidden while busy, the pill rounds; Escape on the pill does nothing.
  await card(s).getByRole('button', { name: 'Hide' }).click();
  assert.equal(await pill(s).innerText(), 'Downloading 50%');
  await s.page.keyboard.press('Escape');
  assert.equal(await pill(s).innerText(), 'Downloading 50%');
  await pill(s).click();
  await card(s).waitFor();

  // An event of another worker changes nothing; the call resolving moves on.
  await s.bridge.emitDaemonError('flasher', 'Flash script failed');
  call.resolve(null);
  await card(s).getByText('Installing update, this may take a moment...').waitFor();
  assert.equal(await card(s).getByRole('button', { name: 'Installing...' }).isDisabled(), true);
  await s.bridge.emitUpdateProgress(100, 100);

  // The install puts the offered version in place, then restarts the daemon.
  s.bridge.installedVersion = '0.3.9';
  await s.bridge.emitDbusEvent('daemon_ready', {});
  await card(s).getByText('Update installed successfully. Restart when you are ready.').waitFor();
  assert.equal(s.bridge.callsOf('installed_package_version').length, 1);
  await card(s).getByRole('button', { name: 'Later' }).click();
  assert.equal(await pill(s).innerText(), 'Restart to finish update');
  await pill(s).click();
  await card(s).getByRole('button', { name: 'Restart App' }).click();
  await s.bridge.waitForCall('plugin:process|restart');
  assert.equal(s.bridge.restarts, 1);
});

test('a hand-off refused before the call returned stays an error, with the hand-off text', async (t) => {
  const { s, call } = await installPressed(t);
  await s.bridge.emitDaemonError('updater', 'Failed to hand off update to systemd', { stderr: '' });
  await card(s).locator('.error-box').waitFor();
  call.resolve(null);
  await s.page.waitForTimeout(300);
  assert.equal(await card(s).locator('.error-box').innerText(), 'Failed to hand off update to systemd');
  assert.equal(await card(s).getByRole('button', { name: 'Retry Update' }).isEnabled(), true);
  await s.bridge.emitDbusEvent('daemon_ready', {});
  await s.page.waitForTimeout(300);
  assert.equal(await card(s).getByRole('button', { name: 'Retry Update' }).count(), 1, 'daemon_ready in error changes nothing');

  // Retry: the core refuses, and its text is shown; the hand-off's stderr wins over its message.
  s.bridge.reply('download_and_install_update', { reject: 'Download failed with status: 404 Not Found' }, { times: 1 });
  await card(s).getByRole('button', { name: 'Retry Update' }).click();
  await card(s).getByText('Download failed with status: 404 Not Found').waitFor();
  const again = s.bridge.hold('download_and_install_update');
  await card(s).getByRole('button', { name: 'Retry Update' }).click();
  (await again).resolve(null);
  await card(s).getByText('Installing update, this may take a moment...').waitFor();
  await s.bridge.emitDaemonError('updater', 'Failed to hand off update to systemd', { stderr: 'Failed to start transient service unit: Unit maelo-update.service already exists.' });
  await card(s).getByText('Failed to start transient service unit: Unit maelo-update.service already exists.').waitFor();
  await card(s).getByRole('button', { name: 'Minimize' }).click();
  assert.equal(await pill(s).innerText(), 'Update failed');
});

// Up to the hand-off, with the package downloaded and handed to the daemon.
async function handedOff(t) {
  const { s, call } = await installPressed(t);
  call.resolve(null);
  await card(s).getByText('Installing update, this may take a moment...').waitFor();
  return s;
}

const checks = (s) => s.bridge.callsOf('installed_package_version').length;

test('the daemon back after the hand-off: installed only when the package manager reports the offered version', async (t) => {
  const cases = [
    // [what happened, the package manager's answer, how the daemon comes back, the card's text]
    ['installed', { version: '0.3.9' }, 'ready', null],
    ['installed, the name owned again first', { version: '0.3.9' }, 'owner', null],
    ['killed during the signature check', { version: '0.3.8' }, 'ready', 'The update to 0.3.9 was not installed: the package manager reports version 0.3.8.'],
    ['the install failed after the hand-off, owner back', { version: '0.3.8' }, 'owner', 'The update to 0.3.9 was not installed: the package manager reports version 0.3.8.'],
    ['not installed at all', { version: null }, 'ready', `The update to 0.3.9 was not installed: the package manager reports ${NOT_INSTALLED}.`],
    ['the query failed', { reject: 'dpkg-query did not answer within 10 s' }, 'ready', 'The update to 0.3.9 was not installed: the package manager reports dpkg-query did not answer within 10 s.'],
  ];
  for (const [name, answer, back, said] of cases) {
    const s = await handedOff(t);
    if ('reject' in answer) s.bridge.reply('installed_package_version', { reject: answer.reject });
    else s.bridge.installedVersion = answer.version;
    if (back === 'owner') {
      await s.bridge.daemonGone();
      await s.bridge.daemonBack();
    } else {
      await s.bridge.emitDbusEvent('daemon_ready', {});
    }
    if (said === null) {
      await card(s).getByText('Update installed successfully. Restart when you are ready.').waitFor();
      assert.equal(await card(s).getByRole('button', { name: 'Restart App' }).isEnabled(), true, name);
    } else {
      await card(s).locator('.error-box').waitFor();
      assert.equal(await card(s).locator('.error-box').innerText(), said, name);
      assert.equal(await card(s).getByRole('button', { name: 'Retry Update' }).isEnabled(), true, name);
      assert.equal(await card(s).getByText('Update installed successfully').count(), 0, name);
      await card(s).getByRole('button', { name: 'Minimize' }).click();
      assert.equal(await pill(s).innerText(), 'Update failed', name);
    }
    assert.equal(checks(s), 1, `${name}: one return, one question`);
    await s.close();
  }
}, { timeout: 120000 });

test('a daemon back while the package still downloads is no install; the return after the hand-off is', async (t) => {
  const { s, call } = await installPressed(t);
  s.bridge.installedVersion = '0.3.9';
  await s.bridge.daemonGone();
  await s.bridge.daemonBack();
  await s.bridge.emitDbusEvent('daemon_ready', {});
  await s.bridge.emitUpdateProgress(60, 100);
  await card(s).getByText('60%').waitFor();
  assert.match(await cardText(s), /Downloading\.\.\. 60%/);

  // The hand-off still follows the download, and the card waits for the install.
  call.resolve(null);
  await card(s).getByText('Installing update, this may take a moment...').waitFor();
  assert.equal(checks(s), 0, 'no question before the hand-off');
  assert.equal(await card(s).getByText('Update installed successfully').count(), 0);
  await s.bridge.emitDbusEvent('daemon_ready', {});
  await card(s).getByText('Update installed successfully. Restart when you are ready.').waitFor();
  assert.equal(checks(s), 1);
});

test('a hand-off that fails after a daemon came back during the download stays the failure', async (t) => {
  const { s, call } = await installPressed(t);
  await s.bridge.emitDbusEvent('daemon_ready', {});
  await s.bridge.emitDaemonError('updater', 'Failed to hand off update to systemd', { stderr: 'Signature check failed: debsig-verify could not run' });
  await card(s).getByText('Signature check failed: debsig-verify could not run').waitFor();
  call.resolve(null);
  assert.equal(await card(s).getByRole('button', { name: 'Retry Update' }).isEnabled(), true);
  assert.equal(await card(s).getByText('Update installed successfully').count(), 0);
  assert.equal(checks(s), 0);
});

// Records the page-clock time at which the page asks for the latest package.
function recordCheckTimes() {
  window.__checkTimes = [];
  const open = XMLHttpRequest.prototype.open;
  XMLHttpRequest.prototype.open = function (method, url, ...rest) {
    if (String(url).includes('/packages/zorvik-maelo-table/latest')) window.__checkTimes.push(Date.now());
    return open.call(this, method, url, ...rest);
  };
}

test('the check runs every 5 minutes while idle, not while installing; a new version brings the card back', async (t) => {
  offer(t, '1.2.3');
  const s = await t.station({ clock: true, initScript: recordCheckTimes });
  await card(s).waitFor();
  await s.page.keyboard.press('Escape');
  assert.equal(await pill(s).innerText(), 'Update to 1.2.3');
  const checks = () => t.backend.requests('GET', LATEST).length;
  const first = checks();

  // The page clock runs with real time until paused, so the periods are set
  // from the page time of the first check, not from how long the test took.
  const firstAt = await s.page.evaluate(() => window.__checkTimes[0]);
  offer(t, '1.2.4');
  await s.page.clock.pauseAt(firstAt + 295000);
  await s.page.waitForTimeout(300);
  assert.equal(checks(), first);
  await s.page.clock.pauseAt(firstAt + 301000);
  await s.page.clock.resume();
  await card(s).getByText('Version 1.2.4').waitFor();
  assert.equal(checks(), first + 1);

  const held = s.bridge.hold('download_and_install_update');
  await card(s).getByRole('button', { name: 'Install Update' }).click();
  (await held).resolve(null);
  await card(s).getByText('Installing update, this may take a moment...').waitFor();
  await s.page.clock.fastForward(610000);
  await s.page.waitForTimeout(300);
  assert.equal(checks(), first + 1, 'no timed check while installing');
}, { timeout: 90000 });

test('after sign-out the notifier sends nothing and shows nothing', async (t) => {
  offer(t);
  const s = await t.station({ clock: true });
  await card(s).waitFor();
  await s.page.getByRole('button', { name: 'Account' }).click();
  await s.page.getByRole('menuitem', { name: 'Sign out' }).click();
  await s.page.getByText('Sign in to manage and authorize devices').waitFor();
  assert.equal(await card(s).count(), 0);
  const before = t.backend.log.length;
  await s.page.clock.fastForward(900000);
  await s.page.waitForTimeout(500);
  assert.equal(t.backend.log.length, before, 'no back-end request after sign-out');
});
