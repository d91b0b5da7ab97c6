// The stand-in identity provider: the authorization code flow with PKCE
// (S256) and rotating refresh tokens, as the station's sign-in and the
// identity provider's browser SDK expect of the tenant.
//
// - GET /authorize checks the client, the response type, the S256 challenge
//   and a loopback (or allowed) redirect URI, then signs the configured user
//   in at once: it redirects with a one-time code and the state. A test can
//   make it redirect with an error instead.
// - POST /oauth/token exchanges a code once, against the verifier whose
//   SHA-256 is the challenge and the same redirect URI, and renews with a
//   refresh token, which is rotated: a used one is refused (invalid_grant),
//   and so is every token of its family from then on.
// - ID tokens are RS256 with iss = tenant URL + "/", aud = client id, sub,
//   iat, exp (and the nonce when the authorization request had one); access
//   tokens are RS256 for the audience, which the stand-in back-end checks.
import { createHash, randomBytes } from 'node:crypto';
import { applyFault, listenLoopback, readBody, RouteRules, sendEmpty, sendJson } from './http.mjs';
import { jwks, newSigningKey, signJwt } from './jwt.mjs';

const CODE_SECONDS = 60;
const token = (bytes = 24) => randomBytes(bytes).toString('base64url');
const s256 = (verifier) => createHash('sha256').update(verifier).digest('base64url');
const isLoopbackCallback = (uri) => /^http:\/\/(localhost|127\.0\.0\.1):\d{1,5}\/callback$/.test(uri);

export const DEFAULT_USER = { sub: 'auth0|operator-1', name: 'Ada Lovelace', email: 'ada@example.com' };

export class StandInIdentityProvider {
  // options: { port, clientId, audience, allowedOrigins: [...], user, accessTokenSeconds, key }
  constructor(options = {}) {
    this.clientId = options.clientId ?? 'maelo-station';
    this.audience = options.audience ?? 'https://vantry.local/api';
    this.allowedOrigins = new Set(options.allowedOrigins ?? ['maelo://localhost']);
    this.user = { ...DEFAULT_USER, ...(options.user ?? {}) };
    this.accessTokenSeconds = options.accessTokenSeconds ?? 3600;
    this.key = options.key ?? newSigningKey();
    this.port = options.port ?? 0;
    this.rules = new RouteRules();
    this.reset();
  }

  reset() {
    this.codes = new Map();
    this.refreshTokens = new Map(); // token -> { family, used, audience, scope, user }
    this.revokedFamilies = new Set();
    this.log = [];
    this.issued = []; // every code and token handed out, for the tests' log checks
    this.authorizeError = null;
    this.rules.reset();
  }

  async start() {
    this.http = await listenLoopback((req, res) => this.handle(req, res), this.port);
    this.url = `http://localhost:${this.http.port}`;
    return this;
  }

  close() {
    this.rules.releaseAll();
    return this.http?.close();
  }

  get issuer() {
    return `${this.url}/`;
  }

  // Settings the UI needs to sign in here.
  get settings() {
    return { authTenantUrl: this.url, authClientId: this.clientId, authAudience: this.audience };
  }

  allowOrigin(origin) {
    this.allowedOrigins.add(origin);
  }

  // Redirect the next sign-ins with this error instead of a code.
  failAuthorize(error = 'access_denied', description = 'The user denied access', times = 1) {
    this.authorizeError = { error, description, times };
  }

  // The next `times` requests of the token endpoint answer as `fault` says
  // (status, json, html, text, empty, delay, hang, drop); `grant` narrows it to
  // one grant type.
  failToken(fault, grant) {
    this.rules.addFault({ method: 'POST', path: '/oauth/token', ...fault, grant });
  }

  accessToken(audience = this.audience, scope = 'openid profile email offline_access', user = this.user) {
    const now = Math.floor(Date.now() / 1000);
    const t = signJwt(this.key, {
      iss: this.issuer, sub: user.sub, aud: [audience], azp: this.clientId, iat: now, exp: now + this.accessTokenSeconds, scope,
    });
    this.issued.push(t);
    return t;
  }

  idToken(nonce, user = this.user) {
    const now = Math.floor(Date.now() / 1000);
    const claims = { iss: this.issuer, sub: user.sub, aud: this.clientId, iat: now, exp: now + this.accessTokenSeconds, name: user.name, email: user.email };
    if (nonce) claims.nonce = nonce;
    const t = signJwt(this.key, claims);
    this.issued.push(t);
    return t;
  }

  cors(req, res) {
    const origin = req.headers.origin;
    if (origin && this.allowedOrigins.has(origin)) {
      res.setHeader('Access-Control-Allow-Origin', origin);
      res.setHeader('Vary', 'Origin');
    }
    return origin === undefined || this.allowedOrigins.has(origin);
  }

  async handle(req, res) {
    const url = new URL(req.url ?? '/', 'http://localhost');
    const method = req.method ?? 'GET';
    const entry = { at: Date.now(), method, path: url.pathname, origin: req.headers.origin ?? null };
    this.log.push(entry);
    try {
      if (method === 'OPTIONS') {
        if (!this.cors(req, res)) return sendEmpty(res, 403);
        return sendEmpty(res, 204, {
          'Access-Control-Allow-Methods': 'GET, POST',
          'Access-Control-Allow-Headers': 'auth0-client, content-type, dpop',
          'Access-Control-Max-Age': '600',
        });
      }
      this.cors(req, res);
      await this.rules.passHolds(method, url.pathname);
      if (method === 'GET' && url.pathname === '/authorize') return this.authorize(url, res);
      if (method === 'POST' && url.pathname === '/oauth/token') return await this.tokenEndpoint(req, res);
      if (method === 'POST' && url.pathname === '/oauth/revoke') return sendEmpty(res, 200);
      if (method === 'GET' && url.pathname === '/.well-known/jwks.json') return sendJson(res, 200, jwks(this.key));
      if (method === 'GET' && url.pathname === '/v2/logout') {
        const to = url.searchParams.get('returnTo');
        if (to && this.allowedOrigins.has(new URL(to).origin)) return sendEmpty(res, 302, { Location: to });
        return sendEmpty(res, 200);
      }
      return sendJson(res, 404, { error: 'not_found' });
    } catch (error) {
      return sendJson(res, 500, { error: 'server_error', error_description: String(error?.message ?? error) });
    }
  }

  authorize(url, res) {
    const q = url.searchParams;
    const page = (status, text) => {
      const body = Buffer.from(`<!doctype html><title>Sign-in error</title><p>${text.replace(/[<&>]/g, '')}</p>`);
      res.writeHead(status, { 'Content-Type': 'text/html; charset=utf-8', 'Content-Length': body.length });
      res.end(body);
    };
    const redirectUri = q.get('redirect_uri') ?? '';
    const redirectOk = isLoopbackCallback(redirectUri) || [...this.allowedOrigins].some((o) => redirectUri === o || redirectUri.startsWith(`${o}/`));
    if (q.get('client_id') !== this.clientId) return page(400, 'unknown client');
    if (!redirectOk) return page(400, 'redirect_uri is not allowed');
    if (q.get('response_type') !== 'code') return page(400, 'response_type must be code');
    if (q.get('code_challenge_method') !== 'S256' || !/^[A-Za-z0-9_-]{43}$/.test(q.get('code_challenge') ?? ''))
      return page(400, 'a S256 code challenge is required');
    const state = q.get('state');
    const back = new URL(redirectUri);
    if (this.authorizeError && this.authorizeError.times > 0) {
      this.authorizeError.times -= 1;
      back.searchParams.set('error', this.authorizeError.error);
      back.searchParams.set('error_description', this.authorizeError.description);
    } else {
      const code = token();
      this.issued.push(code);
      this.codes.set(code, {
        clientId: this.clientId,
        redirectUri,
        challenge: q.get('code_challenge'),
        audience: q.get('audience') || this.audience,
        scope: q.get('scope') ?? 'openid',
        nonce: q.get('nonce'),
        user: this.user,
        expires: Date.now() + CODE_SECONDS * 1000,
      });
      back.searchParams.set('code', code);
    }
    if (state !== null) {
      this.issued.push(state);
      back.searchParams.set('state', state);
    }
    return sendEmpty(res, 302, { Location: back.toString() });
  }

  async tokenEndpoint(req, res) {
    const raw = (await readBody(req)).toString('utf8');
    const type = req.headers['content-type'] ?? '';
    let params;
    try {
      params = type.startsWith('application/json') ? JSON.parse(raw) : Object.fromEntries(new URLSearchParams(raw));
    } catch {
      return sendJson(res, 400, { error: 'invalid_request', error_description: 'the body does not parse' });
    }
    const fault = this.rules.faults.find((f) => f.times > 0 && (!f.grant || f.grant === params.grant_type));
    if (fault) {
      fault.times -= 1;
      return applyFault(fault, req, res);
    }
    const refuse = (description, status = 403) => sendJson(res, status, { error: 'invalid_grant', error_description: description });
    if (params.client_id !== this.clientId) return sendJson(res, 401, { error: 'invalid_client', error_description: 'unknown client' });

    if (params.grant_type === 'authorization_code') {
      const grant = this.codes.get(params.code);
      if (!grant || grant.used || grant.expires < Date.now()) return refuse('Invalid authorization code');
      grant.used = true;
      if (params.redirect_uri !== grant.redirectUri) return refuse('redirect_uri does not match the authorization request');
      if (typeof params.code_verifier !== 'string' || s256(params.code_verifier) !== grant.challenge)
        return refuse('Failed to verify code verifier');
      return this.issueTokens(res, grant, token(12), grant.nonce);
    }
    if (params.grant_type === 'refresh_token') {
      const held = this.refreshTokens.get(params.refresh_token);
      if (!held || this.revokedFamilies.has(held.family)) return refuse('Unknown or invalid refresh token.');
      if (held.used) {
        // A rotated token used again: the whole family is revoked.
        this.revokedFamilies.add(held.family);
        return refuse('Unknown or invalid refresh token.');
      }
      held.used = true;
      return this.issueTokens(res, held, held.family);
    }
    return sendJson(res, 400, { error: 'unsupported_grant_type', error_description: String(params.grant_type) });
  }

  issueTokens(res, grant, family, nonce) {
    const refresh = token(32);
    this.issued.push(refresh);
    this.refreshTokens.set(refresh, { family, used: false, audience: grant.audience, scope: grant.scope, user: grant.user });
    return sendJson(res, 200, {
      access_token: this.accessToken(grant.audience, grant.scope, grant.user),
      id_token: this.idToken(nonce, grant.user),
      refresh_token: refresh,
      token_type: 'Bearer',
      expires_in: this.accessTokenSeconds,
      scope: grant.scope,
    }, { 'Cache-Control': 'no-store' });
  }

  // Counts of what the token endpoint did, for assertions.
  tokenRequests() {
    return this.log.filter((e) => e.method === 'POST' && e.path === '/oauth/token').length;
  }
}
