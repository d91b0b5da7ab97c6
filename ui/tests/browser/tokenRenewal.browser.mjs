// An access token that runs out while the identity provider cannot renew it:
// the lists and pages that need the token say that the sign-in could not be
// renewed, send the back-end nothing, and offer a new sign-in, which brings
// them back. A back-end that cannot be reached keeps its own text.
import { assert, test, until } from '../harness/index.mjs';
import { HOME, KELVO } from '../support/stationStates.mjs';

const HOUR_AND_A_BIT = 3600_000 + 120_000;
const LIST_REFRESH_MS = 5000;

// Back-end requests the page made (a preflight included).
const backendRequests = (t) => t.backend.log.length;
// Token requests the page made of the identity provider since `since`.
const tokenRequests = (t, since) => t.idp.log.filter((e) => e.method === 'POST' && e.path === '/oauth/token' && e.at >= since).length;

const PAGES = [
  {
    page: 'home', path: '/', seed: (t) => t.backend.seed(structuredClone(HOME)),
    shown: (s) => s.page.getByTestId('pending-row').nth(3).waitFor(),
    // Both lists poll on their own.
    ask: async () => {},
    failures: 2,
  },
  {
    page: 'kelvo', path: '/flash-kelvo', seed: (t) => t.backend.seed(structuredClone(KELVO)),
    shown: (s) => s.page.getByRole('region', { name: 'Kelvo Installer' }).getByText('1.8.2 · current LTS').waitFor(),
    ask: (s) => s.page.getByRole('button', { name: 'Refresh releases' }).click(),
    failures: 1,
  },
];

const PROVIDERS = [
  ['drops every connection', { drop: true }, 'The sign-in could not be renewed: the identity provider could not be reached.'],
  ['refuses the renewal', { status: 403, json: { error: 'invalid_grant', error_description: 'Unknown or invalid refresh token.' } },
    'The sign-in could not be renewed: the identity provider refused it: Unknown or invalid refresh token.'],
];

for (const { page, path, seed, shown, ask, failures } of PAGES)
  for (const [how, fault, text] of PROVIDERS)
    test(`${page}: a renewal at an identity provider that ${how} names the sign-in, asks the back-end nothing, and "Sign in again" brings the page back`, async (t) => {
      seed(t);
      const s = await t.station({ signedIn: 'loopback', clock: true, path });
      await shown(s);
      t.idp.failToken({ ...fault, times: Infinity }, 'refresh_token');
      // Past the access token's life (and the SDK's leeway before it).
      const expired = Date.now();
      const renewals = () => tokenRequests(t, expired);
      await s.page.clock.fastForward(HOUR_AND_A_BIT);
      await ask(s);
      const failure = s.page.getByTestId('load-failure').filter({ hasText: text });
      await until(`${failures} panels saying "${text}"`, async () => (await failure.count()) === failures, 30000);
      const panelText = await failure.first().innerText();
      assert.doesNotMatch(panelText, /Load failed|Failed to fetch|Network Error|Vantry|back-end|could not be loaded/i);

      // The next attempts, a poll period later, are renewals again and
      // never reach the back-end.
      const asked = backendRequests(t);
      const tried = renewals();
      assert.ok(tried > 0, 'the page asked for a renewal');
      await s.page.clock.runFor(LIST_REFRESH_MS + 100);
      await until('another renewal', () => renewals() > tried, 30000);
      await until(`${failures} panels again`, async () => (await failure.count()) === failures, 30000);
      assert.equal(backendRequests(t), asked, 'no back-end request while the token could not be renewed');

      // A fresh sign-in, with tokens that outlive the page clock's lead.
      t.idp.accessTokenSeconds = 4 * 3600;
      const from = s.bridge.calls.length;
      await failure.first().getByRole('button', { name: 'Sign in again' }).click();
      await s.finishSignIn(from);
      await shown(s);
      assert.equal(await s.page.getByTestId('load-failure').count(), 0);
      assert.deepEqual(s.dialogs, []);
    }, { timeout: 90000 });

test('a back-end that cannot be reached keeps its own text and offers no new sign-in', async (t) => {
  t.backend.seed(structuredClone(HOME));
  t.backend.fault({ method: 'GET', path: '/devices', times: Infinity, drop: true });
  const s = await t.station({ path: '/' });
  const failure = s.page.getByTestId('load-failure').filter({ hasText: 'Pending devices could not be loaded: Network Error' });
  await failure.waitFor({ timeout: 30000 });
  assert.equal(await failure.getByRole('button', { name: 'Sign in again' }).count(), 0);
  assert.equal(await failure.getByRole('button', { name: 'Retry' }).count(), 1);
});
