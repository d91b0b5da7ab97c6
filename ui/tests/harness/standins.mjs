#!/usr/bin/env node
// The stand-in back-end and identity provider as one process, for the real
// station window (scripts/run, the window tests). Prints one JSON line with
// their addresses once both listen, then one line per request (method, path
// without its query, status); ends on SIGTERM, SIGINT or when its standard
// input closes (with --exit-with-stdin).
//
//   standins.mjs [--backend-port N] [--idp-port N] [--control-port N]
//                [--client-id ID] [--audience AUD] [--allow-origin ORIGIN]...
//                [--sample] [--package FILE [--package-version V]] [--exit-with-stdin]
//
// The control port (127.0.0.1, never given to the UI) takes JSON:
//   POST /reset                      empty store, log, faults and holds
//   POST /seed      {records}        add records (packages/images: content_base64 or path)
//   POST /fault     {target: "backend"|"token", ...fault}
//   POST /hold      {method, path, target: "backend"|"idp"}   POST /release {the same}
//   POST /authorize-error {error, description, times}
//   GET  /log       the back-end's request log     GET /idp-log
//   GET  /devices   the back-end's device records as stored
//   GET  /secrets   every code, state and token the identity provider handed out
import { readFileSync } from 'node:fs';
import { basename } from 'node:path';
import { StandInBackend } from './backend.mjs';
import { listenLoopback, readBody, sendJson } from './http.mjs';
import { StandInIdentityProvider } from './idp.mjs';
import { sampleData } from './sample.mjs';

function parseArgs(argv) {
  const o = { origins: [], sample: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--backend-port') o.backendPort = Number(next());
    else if (a === '--idp-port') o.idpPort = Number(next());
    else if (a === '--control-port') o.controlPort = Number(next());
    else if (a === '--client-id') o.clientId = next();
    else if (a === '--audience') o.audience = next();
    else if (a === '--allow-origin') o.origins.push(next());
    else if (a === '--sample') o.sample = true;
    else if (a === '--package') o.package = next();
    else if (a === '--package-version') o.packageVersion = next();
    else if (a === '--exit-with-stdin') o.exitWithStdin = true;
    else throw new Error(`unknown argument ${a}`);
  }
  return o;
}

// Packages and images of a seed may name a file or carry base64 bytes.
function resolveContent(seed) {
  const bytes = (x) => (x.content_base64 !== undefined ? Buffer.from(x.content_base64, 'base64') : x.path ? readFileSync(x.path) : x.content);
  for (const p of seed.packages ?? []) p.content = bytes(p);
  for (const img of Object.values(seed.images ?? {})) img.content = bytes(img);
  return seed;
}

const options = parseArgs(process.argv.slice(2));
const origins = ['maelo://localhost', 'http://localhost:3000', ...options.origins];
const idp = await new StandInIdentityProvider({ port: options.idpPort, clientId: options.clientId, audience: options.audience, allowedOrigins: origins }).start();
const backend = await new StandInBackend({ port: options.backendPort, audience: idp.audience, publicKey: idp.key.publicKey, allowedOrigins: origins }).start();

if (options.sample) {
  const packageFile = options.package ? { file: basename(options.package), content: readFileSync(options.package) } : null;
  backend.seed(sampleData({ packageFile, version: options.packageVersion }));
}

// One line per request, without the query (it may hold a code or a link's signature).
for (const [name, server] of [['backend', backend], ['idp', idp]]) {
  server.http.server.on('request', (req, res) => {
    res.on('finish', () => process.stdout.write(`${name} ${req.method} ${(req.url ?? '').split('?')[0]} ${res.statusCode}\n`));
  });
}

const control = await listenLoopback(async (req, res) => {
  try {
    const body = req.method === 'POST' ? JSON.parse((await readBody(req)).toString('utf8') || '{}') : {};
    const path = new URL(req.url ?? '/', 'http://localhost').pathname;
    if (req.method === 'POST' && path === '/reset') {
      backend.reset();
      idp.reset();
    } else if (req.method === 'POST' && path === '/seed') backend.seed(resolveContent(body));
    else if (req.method === 'POST' && path === '/fault') {
      const { target = 'backend', ...fault } = body;
      if (target === 'token') idp.failToken(fault, fault.grant);
      else backend.fault(fault);
    } else if (req.method === 'POST' && path === '/hold') (body.target === 'idp' ? idp.rules : backend).hold(body.method, body.path);
    else if (req.method === 'POST' && path === '/release') (body.target === 'idp' ? idp.rules : backend).release(body.method, body.path);
    else if (req.method === 'POST' && path === '/authorize-error') idp.failAuthorize(body.error, body.description, body.times);
    else if (req.method === 'GET' && path === '/log') return sendJson(res, 200, backend.log);
    else if (req.method === 'GET' && path === '/idp-log') return sendJson(res, 200, idp.log);
    else if (req.method === 'GET' && path === '/devices') return sendJson(res, 200, backend.store.devices);
    else if (req.method === 'GET' && path === '/secrets') return sendJson(res, 200, idp.issued);
    else return sendJson(res, 404, { error: `no control ${req.method} ${path}` });
    return sendJson(res, 200, { ok: true });
  } catch (error) {
    return sendJson(res, 400, { error: String(error?.message ?? error) });
  }
}, options.controlPort ?? 0);

process.stdout.write(
  `${JSON.stringify({
    backend: backend.url,
    idp: idp.url,
    control: `http://127.0.0.1:${control.port}`,
    clientId: idp.clientId,
    audience: idp.audience,
  })}\n`,
);

const stop = async () => {
  await Promise.allSettled([backend.close(), idp.close(), control.close()]);
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
if (options.exitWithStdin) {
  process.stdin.on('end', stop);
  process.stdin.resume();
}
