// The back-end client over real HTTP (the page's XMLHttpRequest) against the
// stand-in back-end: headers and bodies per method, results, failure texts.
import { renderHook } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterAll, beforeAll, beforeEach, describe, expect, inject, it, vi } from 'vitest';
import { StationAuthContext, type StationAuth } from '../../src/auth/auth';
import { backendUrl, failureText, packageDownloadUrl, requestBody, useVantryApi, vantryGet } from '../../src/backend/vantryApi';
import { buildSettings } from '../../src/shared/buildSettings';
import { StandInBackend } from '../harness/backend.mjs';
import { StandInIdentityProvider } from '../harness/idp.mjs';

let idp: StandInIdentityProvider;
let backend: StandInBackend;
let token: string;
// The hook's state after a call, on a machine that may be busy (1 s by default).
const SETTLED = { timeout: 10000 };

beforeAll(async () => {
  idp = new StandInIdentityProvider({ key: inject('signingKey') });
  backend = await new StandInBackend({ audience: idp.audience, publicKey: idp.key.publicKey, allowedOrigins: [window.location.origin] }).start();
  buildSettings.backendBaseUrl = backend.url!;
  token = idp.accessToken();
});
afterAll(() => backend.close());
beforeEach(() => {
  backend.reset();
  backend.seed({ distributions: [{ id: 1, name: 'maelo-core', architecture: 'arm64' }], devices: [{ id: 'd1', serial_number: 'S1' }] });
  vi.restoreAllMocks();
});

function api(auth: Partial<StationAuth> = {}) {
  const value: StationAuth = {
    isLoading: false, isAuthenticated: true, user: null, loginWithLocalServer: async () => {}, logout: () => {},
    getAccessTokenSilently: async () => token,
    signInWaiting: false, signInExpired: false, cancelSignIn: async () => {},
    ...auth,
  };
  const wrapper = ({ children }: { children: ReactNode }) => <StationAuthContext.Provider value={value}>{children}</StationAuthContext.Provider>;
  return renderHook(() => useVantryApi(), { wrapper }).result;
}

describe('callAPI', () => {
  it.each([
    ['GET', '/distributions', null, ''],
    ['GET', '/distributions', { ignored: true }, ''],
    ['DELETE', '/devices/d1/approval', null, ''],
    ['POST', '/devices/d1/approval', {}, '{}'],
    ['PATCH', '/devices/S1', { labels: {} }, '{"labels":{}}'],
    ['PUT', '/devices/S1', { a: [1, 'ü'] }, '{"a":[1,"ü"]}'],
  ])('%s %s with body %j sends its bearer, the JSON content type and exactly %j', async (method, path, body, sent) => {
    const result = api();
    await result.current.callAPI(method, path, body);
    const [entry] = backend.requests(method, path);
    expect(entry.headers.authorization).toBe(`Bearer ${token}`);
    expect(entry.headers['content-type']).toBe('application/json');
    expect(entry.headers.accept).toBe('application/json, text/plain, */*');
    expect(entry.body).toBe(sent);
    expect(entry.origin).toBe(window.location.origin);
  });

  it.each([
    ['JSON', { status: 200, json: [{ id: 1 }] }, [{ id: 1 }]],
    ['an empty 200', { status: 200, empty: true }, ''],
    ['an empty 204', { status: 204, empty: true }, ''],
    ['HTML with a 200', { status: 200, html: '<p>hi</p>' }, '<p>hi</p>'],
  ])('reads %s as its body', async (_name, fault, expected) => {
    backend.fault({ method: 'GET', path: '/distributions', ...fault });
    const result = api();
    expect(await result.current.callAPI('GET', '/distributions')).toEqual(expected);
  });

  it.each([
    ['a 500 with a message', { status: 500, json: { message: 'storage offline' } }, 'storage offline'],
    ['a 500 without one', { status: 500, json: { error: 'x' } }, 'Request failed with status code 500'],
    ['a 500 with an empty message', { status: 500, json: { message: '' } }, 'Request failed with status code 500'],
    ['a 502 in HTML', { status: 502, html: true }, 'Request failed with status code 502'],
    ['a closed connection', { drop: true }, 'Network Error'],
  ])('turns %s into null with the failure text', async (_name, fault, text) => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    backend.fault({ method: 'GET', path: '/distributions', ...fault });
    const result = api();
    expect(await result.current.callAPI('GET', '/distributions')).toBeNull();
    await vi.waitFor(() => expect(result.current.error).toBe(text), SETTLED);
    // (jsdom reports a dropped connection on the console itself as well)
    const lines = logged.mock.calls.filter((c) => String(c[0]).startsWith('[VantryAPI]'));
    expect(lines).toHaveLength(1);
    const [line, shown, detail] = lines[0];
    expect(line).toBe('[VantryAPI] GET /distributions failed:');
    expect(shown).toBe(text);
    expect(JSON.stringify(detail)).not.toContain(token);
    expect(JSON.stringify(detail)).not.toContain('Bearer');
  });

  it('sends nothing while signed out', async () => {
    const result = api({ isAuthenticated: false });
    expect(await result.current.callAPI('GET', '/distributions')).toBeNull();
    await vi.waitFor(() => expect(result.current.error).toBe('User not authenticated'), SETTLED);
    expect(backend.log).toEqual([]);
  });

  it('fails with the token supply text when no token is to be had', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const result = api({ getAccessTokenSilently: () => Promise.reject(new Error('Missing Refresh Token')) });
    expect(await result.current.callAPI('GET', '/distributions')).toBeNull();
    await vi.waitFor(() => expect(result.current.error).toBe('Missing Refresh Token'), SETTLED);
    expect(backend.log).toEqual([]);
  });

  it('never sends the token anywhere but the base URL', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const result = api();
    for (const path of ['//evil.example/x', 'http://evil.example/x', 'devices'])
      expect(await result.current.callAPI('GET', path)).toBeNull();
    expect(() => backendUrl('//evil.example')).toThrow();
    expect(backend.log).toEqual([]);
  });

  it('gives up after 15 s with the client text', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    backend.fault({ method: 'GET', path: '/distributions', hang: true });
    const result = api();
    expect(await result.current.callAPI('GET', '/distributions')).toBeNull();
    await vi.waitFor(() => expect(result.current.error).toBe('timeout of 15000ms exceeded'), SETTLED);
  }, 25000);
});

describe('readAPI', () => {
  it.each([
    ['a 500 with a message', { status: 500, json: { message: 'storage offline' } }, false, 'storage offline'],
    ['a closed connection', { drop: true }, false, 'Network Error'],
    ['a 404 not allowed', { status: 404, json: { message: 'No release' } }, false, 'No release'],
    ['a 404 allowed', { status: 404, json: { message: 'No release' } }, true, null],
  ])('%s', async (_name, fault, allowNotFound, outcome) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    backend.fault({ method: 'GET', path: '/distributions', ...fault });
    const call = api().current.readAPI('/distributions', allowNotFound);
    if (outcome === null) expect(await call).toBeNull();
    else await expect(call).rejects.toThrow(new Error(outcome));
  });

  it('reads the body as callAPI does', async () => {
    expect(await api().current.readAPI('/distributions')).toEqual([{ id: 1, name: 'maelo-core', architecture: 'arm64' }]);
  });
});

describe('vantryGet', () => {
  it('sends the bearer and no content type, and reads the body', async () => {
    expect(await vantryGet('/distributions', token)).toEqual([{ id: 1, name: 'maelo-core', architecture: 'arm64' }]);
    const [entry] = backend.requests('GET', '/distributions');
    expect(entry.headers.authorization).toBe(`Bearer ${token}`);
    expect(entry.headers['content-type']).toBeUndefined();
    expect(entry.headers.accept).toBe('application/json, text/plain, */*');
  });

  it.each([
    ['a 404 allowed', { status: 404, json: { message: 'No LTS release' } }, true, null],
    ['a 404 not allowed', { status: 404, json: { message: 'No LTS release' } }, false, 'No LTS release'],
    ['a bare 404', { status: 404, json: {} }, false, 'Request failed with status code 404'],
    ['a 500 with a message', { status: 500, json: { message: 'storage offline' } }, true, 'storage offline'],
    ['a closed connection', { drop: true }, true, 'Network Error'],
  ])('%s', async (_name, fault, allowNotFound, outcome) => {
    backend.fault({ method: 'GET', path: '/distributions/1/releases/lts', ...fault });
    const call = vantryGet('/distributions/1/releases/lts', token, allowNotFound);
    if (outcome === null) expect(await call).toBeNull();
    else await expect(call).rejects.toThrow(new Error(outcome));
  });
});

describe('pure rules', () => {
  it.each([
    [{ response: { data: { message: 'm' } }, message: 'e', isAxiosError: true }, 'm'],
    [{ response: { data: { message: '' } }, message: 'e', isAxiosError: true }, 'e'],
    [{ response: { data: 'text' }, message: '', isAxiosError: true }, 'An error occurred'],
    [new Error('token'), 'token'],
    [{}, 'An error occurred'],
    ['a string', 'An error occurred'],
  ])('failure text of %j is %j', (error, text) => {
    expect(failureText(error)).toBe(text);
  });

  it.each([
    ['GET', {}, null], ['DELETE', {}, null], ['post', {}, {}], ['PATCH', { a: 1 }, { a: 1 }], ['PUT', null, null],
  ])('%s with %j sends %j', (method, body, sent) => {
    expect(requestBody(method, body)).toEqual(sent);
  });

  it('encodes the package name as a URI component', () => {
    expect(packageDownloadUrl("zorvik maelo_1.0+b1~x(1)'*!.deb/ü&?")).toBe(
      `${buildSettings.backendBaseUrl}/packages/download?name=zorvik%20maelo_1.0%2Bb1~x(1)'*!.deb%2F%C3%BC%26%3F`,
    );
  });
});
