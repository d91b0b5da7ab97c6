// Small HTTP helpers shared by the stand-ins: body reading, answers, CORS,
// and the fault and hold rules a test can put on a route.
import { createServer } from 'node:http';

export const MAX_BODY = 8 * 1024 * 1024;

export function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_BODY) {
        reject(new Error('request body too large'));
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

export function sendJson(res, status, value, headers = {}) {
  const body = Buffer.from(JSON.stringify(value));
  res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': body.length, ...headers });
  res.end(body);
}

export function sendEmpty(res, status, headers = {}) {
  res.writeHead(status, { 'Content-Length': 0, ...headers });
  res.end();
}

// Listens on the IPv4 loopback address at `port` (0: any free port).
export function listenLoopback(handler, port = 0) {
  const server = createServer(handler);
  const sockets = new Set();
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => {
      server.off('error', reject);
      resolve({
        server,
        port: server.address().port,
        close: () =>
          new Promise((r) => {
            for (const s of sockets) s.destroy();
            server.close(() => r());
          }),
      });
    });
  });
}

// A route pattern: a method (or '*') and a path, where '*' in the path
// matches any run of characters. The path is compared without the query.
export function routeMatcher(method, path) {
  const re = new RegExp(`^${path.split('*').map((p) => p.replace(/[.+?^${}()|[\]\\]/g, '\\$&')).join('.*')}$`);
  return (m, p) => (method === '*' || method.toUpperCase() === m) && re.test(p);
}

// Faults and holds a test puts on routes. A fault answers the next `times`
// matching requests in its own way; a hold keeps matching requests waiting
// until released.
export class RouteRules {
  constructor() {
    this.faults = [];
    this.holds = [];
  }

  reset() {
    this.faults = [];
    this.releaseAll();
  }

  // fault: { method, path, times = 1, status, json, text, html, empty, delay, hang, drop, headers }
  addFault(fault) {
    this.faults.push({ times: 1, ...fault, matches: routeMatcher(fault.method ?? '*', fault.path ?? '*') });
  }

  takeFault(method, path) {
    const f = this.faults.find((x) => x.times > 0 && x.matches(method, path));
    if (!f) return null;
    f.times -= 1;
    return f;
  }

  hold(method, path) {
    const h = { key: `${method} ${path}`, matches: routeMatcher(method, path), waiting: [], watchers: [] };
    this.holds.push(h);
    return h;
  }

  release(method, path) {
    const key = `${method} ${path}`;
    for (const h of this.holds.filter((x) => x.key === key)) for (const go of h.waiting.splice(0)) go();
    this.holds = this.holds.filter((x) => x.key !== key);
  }

  releaseAll() {
    for (const h of this.holds) for (const go of h.waiting.splice(0)) go();
    this.holds = [];
  }

  // Resolves once no hold applies to the request (at once when none does).
  passHolds(method, path) {
    const h = this.holds.find((x) => x.matches(method, path));
    if (!h) return Promise.resolve();
    return new Promise((resolve) => {
      h.waiting.push(resolve);
      for (const w of h.watchers.filter((x) => h.waiting.length >= x.count)) {
        h.watchers.splice(h.watchers.indexOf(w), 1);
        w.resolve();
      }
    });
  }

  // Resolves when at least `count` requests wait on the hold of this route.
  waitForHeld(method, path, count = 1) {
    const h = this.holds.find((x) => x.key === `${method} ${path}`);
    if (!h) return Promise.reject(new Error(`no hold on ${method} ${path}`));
    if (h.waiting.length >= count) return Promise.resolve();
    return new Promise((resolve) => h.watchers.push({ count, resolve }));
  }
}

// Answers a request as the fault says; true when it did.
export async function applyFault(fault, req, res) {
  if (!fault) return false;
  if (fault.delay) await new Promise((r) => setTimeout(r, fault.delay));
  if (fault.drop) {
    req.socket.destroy();
    return true;
  }
  if (fault.hang) return true; // never answered; the connection closes with the server
  const headers = { ...(fault.headers ?? {}) };
  const status = fault.status ?? 500;
  if (fault.empty) return sendEmpty(res, status, headers), true;
  if (fault.html !== undefined) {
    const body = Buffer.from(typeof fault.html === 'string' ? fault.html : '<html><body><h1>Bad Gateway</h1></body></html>');
    res.writeHead(status, { 'Content-Type': 'text/html; charset=utf-8', 'Content-Length': body.length, ...headers });
    res.end(body);
    return true;
  }
  if (fault.text !== undefined) {
    const body = Buffer.from(fault.text);
    res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8', 'Content-Length': body.length, ...headers });
    res.end(body);
    return true;
  }
  sendJson(res, status, fault.json ?? {}, headers);
  return true;
}
