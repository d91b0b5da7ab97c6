// @vitest-environment node
// The stand-ins against what the station expects of their peers, over real
// HTTP on loopback.
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { createInterface } from 'node:readline';
import { afterAll, beforeAll, beforeEach, describe, expect, inject, it } from 'vitest';
import { StandInBackend } from './backend.mjs';
import { StandInIdentityProvider } from './idp.mjs';
import { verifyJwt } from './jwt.mjs';
import { sampleData } from './sample.mjs';

const UI = 'maelo://localhost';
const VERIFIER = 'dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk';
const CHALLENGE = 'E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM';
const CALLBACK = 'http://localhost:18765/callback';

let idp: StandInIdentityProvider;
let backend: StandInBackend;

beforeAll(async () => {
  idp = await new StandInIdentityProvider({ allowedOrigins: [UI], key: inject('signingKey') }).start();
  backend = await new StandInBackend({ audience: idp.audience, publicKey: idp.key.publicKey, allowedOrigins: [UI] }).start();
});
afterAll(async () => {
  await backend.close();
  await idp.close();
});
beforeEach(() => {
  idp.reset();
  backend.reset();
});

const authorize = (params: Record<string, string> = {}) => {
  const q = new URLSearchParams({
    client_id: idp.clientId, redirect_uri: CALLBACK, response_type: 'code', scope: 'openid profile email offline_access',
    audience: idp.audience, state: 'st4te', code_challenge: CHALLENGE, code_challenge_method: 'S256', ...params,
  });
  return fetch(`${idp.url}/authorize?${q}`, { redirect: 'manual' });
};
const tokenRequest = (params: Record<string, string>) =>
  fetch(`${idp.url}/oauth/token`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded', Origin: UI },
    body: new URLSearchParams({ client_id: idp.clientId, ...params }),
  });
async function codeFor(params: Record<string, string> = {}) {
  const res = await authorize(params);
  return new URL(res.headers.get('location')!).searchParams.get('code')!;
}
const exchange = (code: string, verifier = VERIFIER, redirect_uri = CALLBACK) =>
  tokenRequest({ grant_type: 'authorization_code', code, code_verifier: verifier, redirect_uri });

describe('the stand-in identity provider', () => {
  it.each([
    ['an unknown client', { client_id: 'other' }],
    ['a redirect to a foreign site', { redirect_uri: 'https://evil.example/callback' }],
    ['a plain challenge method', { code_challenge_method: 'plain' }],
    ['no challenge', { code_challenge: '' }],
    ['another response type', { response_type: 'token' }],
  ])('refuses an authorization request with %s', async (_name, params) => {
    const res = await authorize(params);
    expect(res.status).toBe(400);
    expect(res.headers.get('location')).toBeNull();
  });

  it('redirects with a one-time code checked against the S256 verifier and the redirect URI', async () => {
    const res = await authorize();
    expect(res.status).toBe(302);
    const back = new URL(res.headers.get('location')!);
    expect(`${back.origin}${back.pathname}`).toBe(CALLBACK);
    expect(back.searchParams.get('state')).toBe('st4te');
    const code = back.searchParams.get('code')!;

    expect((await exchange(code, 'x'.repeat(43))).status).toBe(403);
    expect((await exchange(await codeFor(), VERIFIER, 'http://localhost:18766/callback')).status).toBe(403);
    const good = await codeFor();
    const ok = await exchange(good);
    expect(ok.status).toBe(200);
    expect(ok.headers.get('access-control-allow-origin')).toBe(UI);
    const tokens = await ok.json();
    expect(tokens.token_type).toBe('Bearer');
    const id = verifyJwt(idp.key.publicKey, tokens.id_token);
    expect(id).toMatchObject({ iss: `${idp.url}/`, aud: idp.clientId, sub: 'auth0|operator-1', name: 'Ada Lovelace', email: 'ada@example.com' });
    expect(id.exp).toBeGreaterThan(Date.now() / 1000);
    expect(id.iat).toBeLessThanOrEqual(Date.now() / 1000 + 1);
    expect(JSON.parse(Buffer.from(tokens.id_token.split('.')[0], 'base64url').toString()).alg).toBe('RS256');
    expect(verifyJwt(idp.key.publicKey, tokens.access_token).aud).toEqual([idp.audience]);
    expect(createHash('sha256').update(VERIFIER).digest('base64url')).toBe(CHALLENGE);

    const again = await exchange(good);
    expect(again.status).toBe(403);
    expect((await again.json()).error).toBe('invalid_grant');
  });

  it('rotates refresh tokens and revokes the family when a used one comes back', async () => {
    const first = await (await exchange(await codeFor())).json();
    const second = await (await tokenRequest({ grant_type: 'refresh_token', refresh_token: first.refresh_token })).json();
    expect(second.refresh_token).not.toBe(first.refresh_token);
    expect(second.access_token).toBeTruthy();
    expect((await tokenRequest({ grant_type: 'refresh_token', refresh_token: first.refresh_token })).status).toBe(403);
    expect((await tokenRequest({ grant_type: 'refresh_token', refresh_token: second.refresh_token })).status).toBe(403);
  });

  it('answers the preflight of the token request for the UI origin only', async () => {
    const preflight = (origin: string) =>
      fetch(`${idp.url}/oauth/token`, { method: 'OPTIONS', headers: { Origin: origin, 'Access-Control-Request-Method': 'POST' } });
    const ok = await preflight(UI);
    expect(ok.status).toBe(204);
    expect(ok.headers.get('access-control-allow-headers')).toContain('auth0-client');
    const foreign = await preflight('https://evil.example');
    expect(foreign.status).toBe(403);
    expect(foreign.headers.get('access-control-allow-origin')).toBeNull();
  });

  it('fails the token endpoint on demand, then works again', async () => {
    idp.failToken({ status: 400, json: { error: 'invalid_request' } });
    expect((await exchange(await codeFor())).status).toBe(400);
    idp.failAuthorize('access_denied');
    const denied = new URL((await authorize()).headers.get('location')!);
    expect(denied.searchParams.get('error')).toBe('access_denied');
    expect(denied.searchParams.get('code')).toBeNull();
    expect((await exchange(await codeFor())).status).toBe(200);
  });
});

describe('the stand-in back-end', () => {
  const token = () => idp.accessToken();
  const call = (method: string, path: string, body?: unknown, headers: Record<string, string> = {}) =>
    fetch(`${backend.url}${path}`, {
      method,
      headers: { Authorization: `Bearer ${token()}`, 'Content-Type': 'application/json', ...headers },
      body: body === undefined ? undefined : JSON.stringify(body),
    });

  it('answers every request of the station', async () => {
    const iso = { file: 'zorvik-maelo-table_0.3.9_amd64.deb', content: Buffer.from('deb bytes') };
    backend.seed(sampleData({ packageFile: iso }));
    const rows: Array<[string, string, unknown, number, (v: any) => void]> = [
      ['GET', '/devices?approved=false', undefined, 200, (v) => expect(v.map((d: any) => d.id)).toEqual(['dev-101', 'dev-102'])],
      ['GET', '/distributions', undefined, 200, (v) => expect(v).toHaveLength(3)],
      ['GET', '/distributions/9/releases/latest', undefined, 200, (v) => expect(v).toMatchObject({ id: 92, version: '3.5.0' })],
      ['POST', '/devices/dev-101/approval', { target_release_id: 92 }, 200, (v) => expect(v.target_release_id).toBe(92)],
      ['PATCH', '/devices/1424021000101', { labels: { department: 'trolley' } }, 200, (v) => expect(v.labels).toEqual({ department: 'trolley' })],
      ['GET', '/devices?serial_number=142402100010', undefined, 200, (v) => expect(v.map((d: any) => d.id)).toEqual(['dev-101', 'dev-102'])],
      ['DELETE', '/devices/dev-101/approval', undefined, 204, () => {}],
      ['DELETE', '/devices/dev-101/token', undefined, 204, () => {}],
      ['PATCH', '/devices/1424021000101', { labels: {} }, 200, (v) => expect(v.labels).toEqual({})],
      ['GET', '/devices?labels=department%3Dtrolley', undefined, 200, (v) => expect(v.map((d: any) => d.id)).toEqual(['dev-201', 'dev-202', 'dev-203'])],
      ['PATCH', '/devices/1424021000201', { labels: { department: 'trolley', qa: 'pass' } }, 200, () => {}],
      ['PATCH', '/devices/1424021000201', { labels: { department: 'box', qa: 'pass' } }, 200, () => {}],
      ['GET', '/packages/zorvik-maelo-table/latest', undefined, 200, (v) => expect(v).toEqual({ version: '0.3.9', file: iso.file })],
      ['GET', '/distributions/9/releases', undefined, 200, (v) => expect(v).toHaveLength(3)],
      ['GET', '/distributions/9/releases/lts', undefined, 200, (v) => expect(v.id).toBe(91)],
      ['GET', '/releases/21/os', undefined, 200, (v) => expect(v).toMatchObject({ status: 'ready', file_name: 'kelvo-1.8.2.iso' })],
      ['GET', '/releases/91/os', undefined, 404, (v) => expect(v.message).toBeTruthy()],
    ];
    for (const [method, path, body, status, check] of rows) {
      const res = await call(method, path, body);
      expect(res.status, `${method} ${path}`).toBe(status);
      const text = await res.text();
      check(text ? JSON.parse(text) : '');
    }

    const pkg = await fetch(`${backend.url}/packages/download?name=${encodeURIComponent(iso.file)}`, { headers: { Authorization: `Bearer ${token()}` } });
    expect(Buffer.from(await pkg.arrayBuffer()).toString()).toBe('deb bytes');
    const link = await (await call('GET', '/releases/21/os/download')).json();
    expect(link.file_name).toBe('kelvo-1.8.2.iso');
    const image = await fetch(link.url);
    expect(image.status).toBe(200);
    expect((await image.arrayBuffer()).byteLength).toBe(4 * 1024 * 1024);
    expect((await fetch(link.url.replace(/sig=\w+/, 'sig=forged'))).status).toBe(403);
    expect((await call('GET', '/releases/22/os/download')).status).toBe(409);
  });

  it('wants a valid bearer token for the audience', async () => {
    const bad = ['', 'Bearer nonsense', `Bearer ${idp.accessToken('https://other.example/api')}`];
    for (const header of bad) {
      const res = await fetch(`${backend.url}/distributions`, { headers: header ? { Authorization: header } : {} });
      expect(res.status, header).toBe(401);
    }
  });

  it('answers the preflight for the UI origins only', async () => {
    const preflight = (origin: string) =>
      fetch(`${backend.url}/devices/x/approval`, {
        method: 'OPTIONS',
        headers: { Origin: origin, 'Access-Control-Request-Method': 'DELETE', 'Access-Control-Request-Headers': 'authorization,content-type' },
      });
    const ok = await preflight(UI);
    expect(ok.status).toBe(204);
    expect(ok.headers.get('access-control-allow-origin')).toBe(UI);
    expect(ok.headers.get('access-control-allow-methods')).toContain('DELETE');
    expect(ok.headers.get('access-control-allow-headers')).toBe('authorization, content-type');
    const foreign = await preflight('http://localhost:1');
    expect(foreign.status).toBe(403);
    expect(foreign.headers.get('access-control-allow-origin')).toBeNull();
  });

  it('logs every request with its origin, headers and raw body', async () => {
    await call('PATCH', '/devices/none', { labels: {} }, { Origin: UI });
    const [entry] = backend.requests('PATCH', '/devices/none');
    expect(entry.origin).toBe(UI);
    expect(entry.body).toBe('{"labels":{}}');
    expect(entry.headers['content-type']).toBe('application/json');
    expect(entry.headers.authorization).toMatch(/^Bearer /);
    expect(entry.status).toBe(404);
  });

  it('fails a route for n calls, in each way a test asks for', async () => {
    const cases: Array<[object, (res: Response | Error) => Promise<void>]> = [
      [{ status: 500, json: { message: 'storage offline' } }, async (r) => expect(await (r as Response).json()).toEqual({ message: 'storage offline' })],
      [{ status: 502, html: true }, async (r) => expect((r as Response).headers.get('content-type')).toContain('text/html')],
      [{ status: 200, empty: true }, async (r) => expect(await (r as Response).text()).toBe('')],
      [{ drop: true }, async (r) => expect(r).toBeInstanceOf(Error)],
    ];
    for (const [fault, check] of cases) {
      backend.fault({ method: 'GET', path: '/distributions', times: 1, ...fault });
      await check(await call('GET', '/distributions').catch((e: Error) => e));
      expect((await call('GET', '/distributions')).status).toBe(200);
    }
  });

  it('holds a route until it is released', async () => {
    backend.hold('GET', '/distributions');
    let answered = false;
    const pending = call('GET', '/distributions').then((r) => {
      answered = true;
      return r.status;
    });
    await backend.waitForHeld('GET', '/distributions');
    expect(answered).toBe(false);
    backend.release('GET', '/distributions');
    expect(await pending).toBe(200);
  });
});

describe('the stand-ins as one process', () => {
  it('prints its addresses and obeys its control port', async () => {
    const child = spawn(process.execPath, [`${__dirname}/standins.mjs`, '--sample', '--exit-with-stdin'], { stdio: ['pipe', 'pipe', 'inherit'] });
    try {
      const lines = createInterface({ input: child.stdout! });
      const first: string = await new Promise((resolve) => lines.once('line', resolve));
      const where = JSON.parse(first);
      expect(where.backend).toMatch(/^http:\/\/localhost:\d+$/);
      expect(where.idp).toMatch(/^http:\/\/localhost:\d+$/);
      const post = (path: string, body: unknown) => fetch(`${where.control}${path}`, { method: 'POST', body: JSON.stringify(body) });
      expect((await post('/fault', { method: 'GET', path: '/distributions', status: 503, json: { message: 'down' } })).status).toBe(200);
      const res = await fetch(`${where.backend}/distributions`, { headers: { Authorization: 'Bearer x' } });
      expect(res.status).toBe(503);
      const log = await (await fetch(`${where.control}/log`)).json();
      expect(log.map((e: any) => e.path)).toEqual(['/distributions']);
    } finally {
      child.stdin!.end();
      await new Promise((r) => child.once('exit', r));
    }
  });
});
