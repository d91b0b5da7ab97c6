// Serves the built UI at http://localhost:PORT the way the station window
// does: the same path lookup with the home page as fallback, the window's
// own crash page at its path, and on HTML answers the window's policy with
// the build's script hashes.
import { createHash } from 'node:crypto';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

export const CRASH_PAGE_PATH = '/page-crashed';
const WINDOW_SOURCE = join(dirname(fileURLToPath(import.meta.url)), '../../../station/src/app/window.cpp');

// The crash page as the window serves it: the page text is a raw string in
// the window's source, so the tests look at the very page it shows.
export function crashPage() {
  const found = readFileSync(WINDOW_SOURCE, 'utf8').match(/\bkCrashPage = R"\(([\s\S]*?)\)";/);
  if (!found) throw new Error(`no crash page text in ${WINDOW_SOURCE}`);
  return Buffer.from(found[1], 'utf8');
}

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.webp': 'image/webp', '.woff2': 'font/woff2', '.woff': 'font/woff', '.svg': 'image/svg+xml', '.json': 'application/json',
};

const hash = (bytes) => `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`;

function walk(dir, root = dir, out = new Map()) {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) walk(p, root, out);
    else out.set('/' + relative(root, p).split('\\').join('/'), readFileSync(p));
  }
  return out;
}

export function startServer(dist) {
  const files = walk(dist);
  const globalHashes = [...files].filter(([k]) => k.endsWith('.js')).map(([, v]) => hash(v));
  const pageHashes = (html) =>
    [...html.toString('utf8').matchAll(/<script(?![^>]*\ssrc=)[^>]*>([\s\S]*?)<\/script>/g)]
      .map((m) => m[1])
      .filter((s) => s.length > 0)
      .map((s) => hash(Buffer.from(s, 'utf8')));
  const policy = (html) =>
    [
      'default-src \'self\'',
      ['script-src \'self\' \'unsafe-inline\' \'unsafe-eval\'', ...globalHashes, ...pageHashes(html)].join(' '),
      'style-src \'self\' \'unsafe-inline\'',
      'connect-src \'self\' ipc://localhost http://localhost:*',
      'img-src \'self\' data: https:',
      'font-src \'self\' data:',
    ].join('; ');

  const lookup = (url) => {
    let p = url.split(/[?#]/)[0];
    if (p.endsWith('/')) p = p.slice(0, -1);
    p = decodeURIComponent(p);
    p = p === '' ? 'index.html' : p.replace(/^\//, '');
    for (const c of [p, `${p}.html`, `${p}/index.html`, 'index.html']) if (files.has('/' + c)) return '/' + c;
    return null;
  };

  const crashed = crashPage();
  const server = createServer((req, res) => {
    if ((req.url ?? '/').split(/[?#]/)[0] === CRASH_PAGE_PATH) {
      res.writeHead(200, { 'Content-Type': TYPES['.html'], 'Content-Security-Policy': policy(crashed) }).end(crashed);
      return;
    }
    const key = lookup(req.url ?? '/');
    if (!key) {
      res.writeHead(500, { 'Content-Type': 'text/plain' }).end('no home page');
      return;
    }
    const ext = key.slice(key.lastIndexOf('.'));
    const headers = { 'Content-Type': TYPES[ext] ?? 'application/octet-stream' };
    if (ext === '.html') headers['Content-Security-Policy'] = policy(files.get(key));
    res.writeHead(200, headers).end(files.get(key));
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () => resolve({ port: server.address().port, close: () => server.close() })),
  );
}
