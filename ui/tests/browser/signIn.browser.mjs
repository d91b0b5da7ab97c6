// Sign-in through the loopback receiver, with the stand-in identity provider:
// the full loop as the SDK of this build completes it, and every way it fails.
import { createHash } from 'node:crypto';
import { assert, followAuthorize, test } from '../harness/index.mjs';

const ALPHABET = /^[A-Za-z0-9]+$/;
const CARD = 'Sign in to manage and authorize devices';

// Presses "Sign In" and returns the authorization URL the UI opened.
async function startSignIn(s) {
  const from = s.bridge.calls.length;
  await s.page.getByRole('button', { name: 'Sign In' }).click();
  return (await s.bridge.waitForCall('plugin:shell|open', undefined, 10000, from)).args.path;
}

const transaction = (s, clientId) => s.page.evaluate((k) => JSON.parse(sessionStorage.getItem(k)), `a0.spajs.txs.${clientId}`);

// The callback has been handled once the processing text is gone again.
async function cardBack(s) {
  await s.page.getByText(CARD).waitFor({ timeout: 45000 });
  assert.equal(await s.page.getByRole('navigation').count(), 0);
  assert.deepEqual(s.dialogs, []);
}

test('the loopback sign-in completes with one code exchange, reloads, and survives a reload', async (t) => {
  const s = await t.station({ signedIn: false });
  await s.page.getByText(CARD).waitFor();
  const url = await startSignIn(s);
  await s.page.getByText('Opening browser...').waitFor();
  assert.equal(await s.page.getByRole('button', { name: /Opening browser/ }).isDisabled(), true);

  // The authorization URL: eight parameters in order.
  const parsed = new URL(url);
  assert.equal(`${parsed.origin}${parsed.pathname}`, `${t.idp.url}/authorize`);
  const keys = [...parsed.searchParams.keys()];
  assert.deepEqual(keys, ['client_id', 'redirect_uri', 'response_type', 'scope', 'audience', 'state', 'code_challenge', 'code_challenge_method']);
  const q = Object.fromEntries(parsed.searchParams);
  assert.equal(q.client_id, t.idp.clientId);
  assert.equal(q.redirect_uri, 'http://localhost:18765/callback');
  assert.equal(q.response_type, 'code');
  assert.equal(q.scope, 'openid profile email offline_access');
  assert.equal(q.audience, t.idp.audience);
  assert.equal(q.code_challenge_method, 'S256');
  assert.match(url, /scope=openid%20profile%20email%20offline_access/);
  assert.equal(q.state.length, 32);
  assert.match(q.state, ALPHABET);
  assert.match(q.code_challenge, /^[A-Za-z0-9_-]{43}$/);

  // The pending transaction the SDK's redirect handling reads.
  const tx = await transaction(s, t.idp.clientId);
  assert.deepEqual(Object.keys(tx).sort(), ['appState', 'audience', 'code_verifier', 'redirect_uri', 'scope', 'state']);
  assert.equal(tx.state, q.state);
  assert.equal(tx.redirect_uri, q.redirect_uri);
  assert.deepEqual(tx.appState, {});
  assert.equal(tx.audience, t.idp.audience);
  assert.equal(tx.scope, q.scope);
  assert.equal(tx.code_verifier.length, 64);
  assert.match(tx.code_verifier, ALPHABET);
  assert.equal(createHash('sha256').update(tx.code_verifier).digest('base64url'), q.code_challenge);
  // The receiver knows the sign-in it serves: it ends on a redirect with this state only.
  assert.deepEqual(s.bridge.callsOf('start_auth_server').map((c) => c.args), [{ state: q.state }]);

  // The callback listener was in place before the receiver was started.
  const listenAt = s.bridge.calls.findIndex((c) => c.cmd === 'plugin:event|listen' && c.args.event === 'auth-callback');
  const startAt = s.bridge.calls.findIndex((c) => c.cmd === 'start_auth_server');
  assert.ok(listenAt >= 0 && listenAt < startAt);

  const callback = await followAuthorize(url);
  const loaded = s.page.waitForEvent('load');
  await s.bridge.emitAuthCallback(callback);
  await loaded;
  await s.page.getByRole('navigation').waitFor();
  assert.equal(t.idp.tokenRequests(), 1);
  assert.equal(await s.page.getByRole('button', { name: 'Account' }).innerText(), 'AL');
  // The load-time commands go out again after the reload.
  assert.equal(s.bridge.relayed().filter((r) => r.startsWith('get_config')).length, 2);

  await s.page.reload();
  await s.page.getByRole('navigation').waitFor();
  assert.equal(t.idp.tokenRequests(), 1, 'the tokens come from the cache after a reload');
  assert.deepEqual(s.dialogs, []);
});

test('the card works before the sign-in SDK is in: the sign-in starts, and completes once the SDK arrives', async (t) => {
  let release;
  const held = new Promise((r) => (release = r));
  let asked = 0;
  const s = await t.station({
    signedIn: false,
    beforeLoad: (page) =>
      page.route(/auth0-spa-js/, async (route) => {
        asked++;
        await held;
        await route.continue();
      }),
  });
  await s.page.getByText(CARD).waitFor();
  const callback = await followAuthorize(await startSignIn(s));
  assert.equal(asked, 1, 'the SDK is asked for once, and is still held');
  const loaded = s.page.waitForEvent('load');
  await s.bridge.emitAuthCallback(callback);
  await s.page.getByText('Processing authentication...').waitFor();
  release();
  await loaded;
  await s.page.getByRole('navigation').waitFor();
  assert.equal(t.idp.tokenRequests(), 1);
  assert.deepEqual(s.dialogs, []);
});

test('a second callback while one is completed is ignored', async (t) => {
  const s = await t.station({ signedIn: false });
  const callback = await followAuthorize(await startSignIn(s));
  const loaded = s.page.waitForEvent('load');
  await s.page.evaluate((payload) => {
    window.__maeloIpc.emit('auth-callback', payload);
    window.__maeloIpc.emit('auth-callback', payload);
  }, JSON.stringify({ url: callback }));
  await loaded;
  await s.page.getByRole('navigation').waitFor();
  assert.equal(t.idp.tokenRequests(), 1);
});

// Each row: how the callback or the exchange goes wrong. The operator sees the
// card again and nothing else; the transaction is gone.
const failures = [
  ['a state that is not the stored one', async (t, s, url) => {
    const cb = new URL(await followAuthorize(url));
    cb.searchParams.set('state', 'A'.repeat(32));
    return cb.toString();
  }],
  ['the provider refusing the sign-in', async (t, s, url) => {
    t.idp.failAuthorize('access_denied', 'The user denied access');
    return followAuthorize(url);
  }],
  ['a refused code', async (t, s, url) => {
    t.idp.failToken({ status: 403, json: { error: 'invalid_grant', error_description: 'Invalid authorization code' } });
    return followAuthorize(url);
  }],
  ['a token endpoint answering 400', async (t, s, url) => {
    t.idp.failToken({ status: 400, json: { error: 'invalid_request' } });
    return followAuthorize(url);
  }],
  ['a token endpoint answering HTML', async (t, s, url) => {
    t.idp.failToken({ status: 200, html: true, times: 3 });
    return followAuthorize(url);
  }],
  ['a callback without a query', async () => 'http://localhost:18765/callback'],
  ['a callback holding script text', async () => 'http://localhost:18765/callback?code=<script>alert(1)</script>&state="></script>'],
  ['a callback payload without a URL', async () => undefined],
];

for (const [name, makeCallback] of failures)
  test(`sign-in fails quietly on ${name}`, async (t) => {
    const s = await t.station({ signedIn: false });
    const url = await startSignIn(s);
    const callback = await makeCallback(t, s, url);
    await s.page.evaluate((payload) => window.__maeloIpc.emit('auth-callback', payload), JSON.stringify(callback === undefined ? {} : { url: callback }));
    await s.page.getByText('Processing authentication...').waitFor({ state: 'detached', timeout: 45000 }).catch(() => {});
    await cardBack(s);
    assert.equal(await transaction(s, t.idp.clientId), null, 'the pending transaction is used up');
    assert.match(s.consoleText(), /\[AUTH\] Error handling callback:/);
    // A new attempt starts from scratch and can still complete.
    const again = await startSignIn(s);
    assert.notEqual(new URL(again).searchParams.get('state'), new URL(url).searchParams.get('state'));
    const loaded = s.page.waitForEvent('load');
    await s.bridge.emitAuthCallback(await followAuthorize(again));
    await loaded;
    await s.page.getByRole('navigation').waitFor();
  });

test('a token endpoint that hangs leaves the card after the SDK gives up', async (t) => {
  const s = await t.station({ signedIn: false });
  t.idp.failToken({ hang: true, times: 3 });
  await s.bridge.emitAuthCallback(await followAuthorize(await startSignIn(s)));
  await s.page.getByText('Processing authentication...').waitFor();
  await cardBack(s);
}, { timeout: 90000 });

test('a sign-in that cannot start alerts once with the core text and gives the button back', async (t) => {
  const rows = [
    ['start_auth_server', 'No available port found'],
    ['plugin:shell|open', 'Failed to launch the browser'],
  ];
  for (const [command, text] of rows) {
    const s = await t.station({ signedIn: false });
    s.bridge.reply(command, { reject: text });
    await s.page.getByRole('button', { name: 'Sign In' }).click();
    await s.page.getByRole('button', { name: 'Sign In' }).waitFor();
    assert.equal(await s.page.getByRole('button', { name: 'Sign In' }).isEnabled(), true);
    assert.deepEqual(s.dialogs, [`Failed to start authentication: ${text}`]);
    assert.match(s.consoleText(), /\[AUTH\] Login error:/);
  }
});

// A sign-in whose redirect never comes (the provider is down, the browser's
// tab closed) ends by "Cancel" or by the time limit: its receiver is stopped,
// its transaction forgotten, "Sign In" comes back, and a new sign-in completes.
const endings = [
  ['the operator cancels', async (s) => {
    await s.page.getByRole('button', { name: 'Cancel' }).click();
  }, null],
  ['the wait runs out after ten minutes', async (s) => {
    await s.page.clock.fastForward(9 * 60 * 1000 + 50 * 1000);
    assert.equal(s.bridge.callsOf('stop_auth_server').length, 0, 'still waiting before the limit');
    assert.equal(await s.page.getByRole('button', { name: 'Cancel' }).count(), 1);
    await s.page.clock.fastForward(15 * 1000);
  }, 'The sign-in was not completed within 10 minutes.'],
];

for (const [name, end, line] of endings)
  test(`a waiting sign-in ends when ${name}, and a new one completes`, async (t) => {
    const s = await t.station({ signedIn: false, clock: true });
    await s.page.getByText(CARD).waitFor();
    const url = await startSignIn(s);
    await s.page.getByRole('button', { name: 'Cancel' }).waitFor();
    assert.equal(await s.page.getByRole('button', { name: /Opening browser/ }).isDisabled(), true);
    assert.notEqual(await transaction(s, t.idp.clientId), null);
    const stopsBefore = s.bridge.callsOf('stop_auth_server').length;

    await end(s);
    await s.page.getByRole('button', { name: 'Sign In' }).waitFor();
    assert.equal(await s.page.getByRole('button', { name: 'Sign In' }).isEnabled(), true);
    assert.equal(await s.page.getByRole('button', { name: 'Cancel' }).count(), 0);
    assert.equal(s.bridge.callsOf('stop_auth_server').length, stopsBefore + 1, 'the receiver is stopped');
    assert.equal(await transaction(s, t.idp.clientId), null, 'the transaction is forgotten');
    if (line) await s.page.getByText(line).waitFor();
    else assert.equal(await s.page.getByText(/was not completed/).count(), 0);
    assert.deepEqual(s.dialogs, []);

    // The old sign-in's redirect, should it still come, completes nothing.
    await s.bridge.emitAuthCallback(await followAuthorize(url));
    await cardBack(s);
    assert.equal(t.idp.tokenRequests(), 0);

    const again = await startSignIn(s);
    assert.equal(await s.page.getByText(/was not completed/).count(), 0, 'a new sign-in clears the line');
    const loaded = s.page.waitForEvent('load');
    await s.bridge.emitAuthCallback(await followAuthorize(again));
    await loaded;
    await s.page.getByRole('navigation').waitFor();
    assert.equal(t.idp.tokenRequests(), 1);
  });

test('a callback in the page URL is never processed inside the window', async (t) => {
  const s = await t.station({ signedIn: false, path: '/?code=abc&state=def' });
  await s.page.getByText(CARD).waitFor();
  await s.page.waitForTimeout(300);
  assert.equal(t.idp.tokenRequests(), 0);
  assert.equal(new URL(s.page.url()).search, '?code=abc&state=def');
});

test('sign-out forgets the operator in this window only; signing in again starts afresh', async (t) => {
  const s = await t.station({ signedIn: 'loopback' });
  const firstState = new URL(s.bridge.callsOf('plugin:shell|open')[0].args.path).searchParams.get('state');
  const opens = s.bridge.callsOf('plugin:shell|open').length;
  await s.page.getByRole('button', { name: 'Account' }).click();
  await s.page.getByRole('menuitem', { name: 'Sign out' }).click();
  await s.page.getByText(CARD).waitFor();
  assert.equal(s.bridge.callsOf('plugin:shell|open').length, opens, 'sign-out opens no page');
  assert.equal(t.idp.log.filter((e) => e.path === '/v2/logout').length, 0);
  await s.page.reload();
  await s.page.getByText(CARD).waitFor();
  const url = await startSignIn(s);
  assert.notEqual(new URL(url).searchParams.get('state'), firstState);
});
