// The stand-in back-end service: every request the station makes of it, over
// real HTTP on the IPv4 loopback address, with an in-memory store, a request
// log, CORS for the UI's own origins only, and the faults and holds a test
// puts on a route.
//
// Every route but the image file itself wants "Authorization: Bearer" with an
// access token of the stand-in identity provider for the configured audience.
import { randomBytes } from 'node:crypto';
import { applyFault, listenLoopback, readBody, RouteRules, sendEmpty, sendJson } from './http.mjs';
import { verifyJwt } from './jwt.mjs';

const clone = (v) => structuredClone(v);
const idOf = (v) => String(v);

export function emptyStore() {
  return {
    devices: [], // { id, serial_number, labels, last_seen, release_id, target_release_id, approved, system_info, token }
    distributions: [], // { id, name, architecture }
    releases: [], // { id, distribution_id, version, created_at, lts, draft, yanked, release_candidate }
    images: {}, // release id -> { status, file_name, checksum, size_bytes }
    imageFiles: {}, // release id -> Buffer
    imageRates: {}, // release id -> bytes per second the file is sent at (unset: at once)
    packages: {}, // package name -> [{ version, file }], newest last
    packageFiles: {}, // file name -> Buffer
  };
}

export class StandInBackend {
  // options: { port, audience, publicKey (of the identity provider), allowedOrigins }
  constructor(options = {}) {
    this.audience = options.audience ?? 'https://vantry.local/api';
    this.publicKey = options.publicKey;
    this.allowedOrigins = new Set(options.allowedOrigins ?? ['maelo://localhost']);
    this.port = options.port ?? 0;
    this.rules = new RouteRules();
    this.store = emptyStore();
    this.log = [];
    this.links = new Map(); // link token -> release id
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

  allowOrigin(origin) {
    this.allowedOrigins.add(origin);
  }

  reset() {
    this.store = emptyStore();
    this.log = [];
    this.links.clear();
    this.rules.reset();
  }

  clearLog() {
    this.log = [];
  }

  // Adds records; packages and images may carry their bytes (`content`, a
  // Buffer or text), images also the rate their file is sent at (`rate`,
  // bytes per second).
  seed(data = {}) {
    const s = this.store;
    for (const d of data.devices ?? [])
      s.devices.push({ labels: {}, last_seen: new Date().toISOString(), release_id: null, target_release_id: null, approved: false, ...clone(d) });
    for (const d of data.distributions ?? []) s.distributions.push(clone(d));
    for (const r of data.releases ?? [])
      s.releases.push({ created_at: new Date().toISOString(), lts: false, draft: false, yanked: false, release_candidate: false, ...clone(r) });
    for (const [releaseId, image] of Object.entries(data.images ?? {})) {
      const { content, rate, ...record } = image;
      s.images[idOf(releaseId)] = clone(record);
      if (content !== undefined) s.imageFiles[idOf(releaseId)] = Buffer.from(content);
      if (rate !== undefined) s.imageRates[idOf(releaseId)] = rate;
    }
    for (const p of data.packages ?? []) {
      (s.packages[p.name] ??= []).push({ version: p.version, file: p.file });
      if (p.content !== undefined) s.packageFiles[p.file] = Buffer.from(p.content);
    }
  }

  device(idOrSerial) {
    return this.store.devices.find((d) => idOf(d.id) === idOrSerial || d.serial_number === idOrSerial);
  }

  // fault: { method, path ('*' wildcards, no query), times, status, json, text, html, empty, delay, hang, drop }
  fault(fault) {
    this.rules.addFault(fault);
  }

  hold(method, path) {
    this.rules.hold(method, path);
  }

  release(method, path) {
    this.rules.release(method, path);
  }

  waitForHeld(method, path, count = 1) {
    return this.rules.waitForHeld(method, path, count);
  }

  // The logged requests of one method and path (query included) or of any
  // path when `path` is left out.
  requests(method, path) {
    return this.log.filter((e) => (!method || e.method === method) && (!path || e.path === path));
  }

  async waitForRequest(method, path, timeout = 10000) {
    const end = Date.now() + timeout;
    while (Date.now() < end) {
      const found = this.requests(method, path);
      if (found.length) return found[found.length - 1];
      await new Promise((r) => setTimeout(r, 20));
    }
    throw new Error(`no ${method} ${path} reached the back-end within ${timeout} ms`);
  }

  corsAllowed(origin) {
    return origin === undefined || this.allowedOrigins.has(origin);
  }

  async handle(req, res) {
    const url = new URL(req.url ?? '/', 'http://localhost');
    const method = req.method ?? 'GET';
    const origin = req.headers.origin;
    if (origin && this.allowedOrigins.has(origin)) {
      res.setHeader('Access-Control-Allow-Origin', origin);
      res.setHeader('Vary', 'Origin');
    }
    if (method === 'OPTIONS') {
      this.log.push({ at: Date.now(), origin: origin ?? null, method, path: req.url, headers: { ...req.headers }, body: '', preflight: true });
      if (!origin || !this.allowedOrigins.has(origin)) return sendEmpty(res, 403);
      return sendEmpty(res, 204, {
        'Access-Control-Allow-Methods': 'GET, POST, PUT, PATCH, DELETE',
        'Access-Control-Allow-Headers': 'authorization, content-type',
        'Access-Control-Max-Age': '600',
      });
    }
    let body;
    try {
      body = await readBody(req);
    } catch {
      return;
    }
    const entry = { at: Date.now(), origin: origin ?? null, method, path: req.url, headers: { ...req.headers }, body: body.toString('utf8') };
    this.log.push(entry);
    await this.rules.passHolds(method, url.pathname);
    if (await applyFault(this.rules.takeFault(method, url.pathname), req, res)) return;
    try {
      entry.status = await this.route(method, url, req, res, body);
    } catch (error) {
      entry.status = error instanceof SyntaxError ? 400 : 500;
      const message = error instanceof SyntaxError ? 'The body is not JSON' : `stand-in back-end failed: ${error?.message ?? error}`;
      sendJson(res, entry.status, { message });
    }
  }

  authorized(req) {
    const m = /^Bearer (.+)$/.exec(req.headers.authorization ?? '');
    if (!m || !this.publicKey) return false;
    const claims = verifyJwt(this.publicKey, m[1]);
    const aud = Array.isArray(claims?.aud) ? claims.aud : [claims?.aud];
    return !!claims && aud.includes(this.audience) && claims.exp * 1000 > Date.now();
  }

  // Answers one request; returns the status.
  async route(method, url, req, res, body) {
    const p = url.pathname;
    const q = url.searchParams;
    const s = this.store;
    const ok = (value, status = 200) => (sendJson(res, status, value), status);
    const none = (status = 204) => (sendEmpty(res, status), status);
    const missing = (message) => ok({ message }, 404);
    let m;

    // Row 20: the image behind a download link; the link is its own credential.
    if (method === 'GET' && (m = /^\/files\/os\/([^/]+)\/([^/]+)$/.exec(p))) {
      const releaseId = this.links.get(q.get('sig') ?? '');
      if (releaseId === undefined || releaseId !== decodeURIComponent(m[1])) return ok({ message: 'Link expired' }, 403);
      const bytes = s.imageFiles[releaseId];
      if (!bytes) return missing('Image file not found');
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': bytes.length });
      await sendPaced(res, bytes, s.imageRates[releaseId]);
      return 200;
    }

    if (!this.authorized(req)) return ok({ message: 'Unauthorized' }, 401);
    const json = () => {
      if (body.length === 0) return {};
      return JSON.parse(body.toString('utf8'));
    };

    // Rows 1, 6, 10: device listings.
    if (method === 'GET' && p === '/devices') {
      let list = s.devices;
      if (q.has('approved')) list = list.filter((d) => String(d.approved) === q.get('approved'));
      if (q.has('serial_number')) {
        const text = q.get('serial_number').toLowerCase();
        list = list.filter((d) => d.serial_number.toLowerCase().includes(text));
      }
      if (q.has('labels'))
        for (const pair of q.get('labels').split(',')) {
          const [k, v] = pair.split('=');
          list = list.filter((d) => (d.labels ?? {})[k] === v);
        }
      return ok(list.map(publicDevice));
    }
    // Rows 4 and 7: approval.
    if ((m = /^\/devices\/([^/]+)\/approval$/.exec(p))) {
      const d = s.devices.find((x) => idOf(x.id) === decodeURIComponent(m[1]));
      if (!d) return missing('Device not found');
      if (method === 'POST') {
        const { target_release_id } = json();
        if (!s.releases.some((r) => r.id === target_release_id)) return ok({ message: 'Unknown release' }, 400);
        d.approved = true;
        d.target_release_id = target_release_id;
        return ok(publicDevice(d));
      }
      if (method === 'DELETE') {
        d.approved = false;
        d.target_release_id = null;
        return none();
      }
    }
    // Row 8: the device's token.
    if (method === 'DELETE' && (m = /^\/devices\/([^/]+)\/token$/.exec(p))) {
      const d = s.devices.find((x) => idOf(x.id) === decodeURIComponent(m[1]));
      if (!d) return missing('Device not found');
      d.token = null;
      return none();
    }
    // Rows 5, 9, 11, 12: the whole label set, by serial number.
    if (method === 'PATCH' && (m = /^\/devices\/([^/]+)$/.exec(p))) {
      const d = s.devices.find((x) => x.serial_number === decodeURIComponent(m[1]));
      if (!d) return missing('Device not found');
      const { labels } = json();
      if (!labels || typeof labels !== 'object' || Array.isArray(labels) || Object.values(labels).some((v) => typeof v !== 'string'))
        return ok({ message: 'labels must be an object of texts' }, 400);
      d.labels = { ...labels };
      return ok(publicDevice(d));
    }
    // Rows 2 and 15.
    if (method === 'GET' && p === '/distributions') return ok(s.distributions);
    // Rows 3, 16, 17.
    if (method === 'GET' && (m = /^\/distributions\/([^/]+)\/releases(?:\/(latest|lts))?$/.exec(p))) {
      const id = decodeURIComponent(m[1]);
      if (!s.distributions.some((d) => idOf(d.id) === id)) return missing('Distribution not found');
      const releases = s.releases.filter((r) => idOf(r.distribution_id) === id).map(publicRelease);
      if (!m[2]) return ok(releases);
      const usable = releases
        .filter((r) => !r.draft && !r.yanked && (m[2] === 'lts' ? r.lts : true))
        .sort((a, b) => Date.parse(b.created_at) - Date.parse(a.created_at));
      if (!usable.length) return missing(m[2] === 'lts' ? 'No LTS release' : 'No release');
      return ok(usable[0]);
    }
    // Rows 18 and 19.
    if (method === 'GET' && (m = /^\/releases\/([^/]+)\/os(\/download)?$/.exec(p))) {
      const id = decodeURIComponent(m[1]);
      const image = s.images[id];
      if (!image) return missing('No OS image for this release');
      if (!m[2]) return ok(image);
      if (image.status !== 'ready') return ok({ message: 'The image is not ready' }, 409);
      const sig = randomBytes(12).toString('hex');
      this.links.set(sig, id);
      return ok({ url: `${this.url}/files/os/${encodeURIComponent(id)}/${encodeURIComponent(image.file_name)}?sig=${sig}`, file_name: image.file_name });
    }
    // Row 13.
    if (method === 'GET' && (m = /^\/packages\/([^/]+)\/latest$/.exec(p))) {
      const list = s.packages[decodeURIComponent(m[1])];
      if (!list?.length) return missing('No package of that name');
      return ok(list[list.length - 1]);
    }
    // Row 14: the package file.
    if (method === 'GET' && p === '/packages/download') {
      const bytes = s.packageFiles[q.get('name') ?? ''];
      if (!bytes) return missing('Package file not found');
      res.writeHead(200, { 'Content-Type': 'application/vnd.debian.binary-package', 'Content-Length': bytes.length });
      res.end(bytes);
      return 200;
    }
    return ok({ message: `No route for ${method} ${p}` }, 404);
  }
}

// Both listeners go once either fires: one left behind per piece would pile
// up on a long download.
function drainedOrClosed(res) {
  return new Promise((resolve) => {
    const go = () => {
      res.off('drain', go);
      res.off('close', go);
      resolve();
    };
    res.on('drain', go);
    res.on('close', go);
  });
}

// Sends `bytes` in 64 KiB pieces at about `rate` bytes per second (all at
// once without a rate); stops when the client goes away.
async function sendPaced(res, bytes, rate) {
  if (!rate) return void res.end(bytes);
  const piece = 65536;
  const start = Date.now();
  for (let at = 0; at < bytes.length && !res.destroyed; at += piece) {
    const due = start + (at / rate) * 1000;
    if (due > Date.now()) await new Promise((r) => setTimeout(r, due - Date.now()));
    if (!res.write(bytes.subarray(at, at + piece))) await drainedOrClosed(res);
  }
  res.end();
}

function publicDevice(d) {
  const { approved: _a, token: _t, ...rest } = d;
  return clone(rest);
}

function publicRelease(r) {
  const { distribution_id: _d, ...rest } = r;
  return clone(rest);
}
