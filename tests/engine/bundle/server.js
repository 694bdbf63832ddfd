// A static web server for the bundle-store tests, on 127.0.0.1 (or the
// loopback address given) with an ephemeral port, which it prints on its
// first line of output.
//
//   node server.js <root> [<address>]
//
// Serves <root>/site/<path>. Beside a file, <path>.status holding a number
// makes that path answer with that status and an empty body, and
// <path>.redirect holding an address answers 302 to it ("307 <address>" picks
// the status). GET /echo-headers answers
// the request's headers as JSON; POST /echo-post answers the request's method,
// content type and body as JSON; GET /stream/<n> sends n bytes in chunks
// without announcing a length, and logs "cut /stream/<n>" when the client
// hangs up before the end; GET /slow/<n> sends n bytes, one every 200 ms;
// /cut/<n> announces n bytes, sends half of them and hangs up. ?status=<code>
// gives /stream and /cut that status instead of 200.
// Every request is appended to <root>/requests.log
// ("GET /path cache-control") before it is answered.
'use strict';
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');

const root = process.argv[2];
const address = process.argv[3] ?? '127.0.0.1';
const site = path.join(root, 'site');

function readSide(file, suffix) {
  try {
    return fs.readFileSync(file + suffix, 'utf8').trim();
  } catch {
    return null;
  }
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  fs.appendFileSync(path.join(root, 'requests.log'),
                    `${req.method} ${url.pathname} ${req.headers['cache-control'] ?? ''}\n`);
  if (url.pathname === '/echo-post') {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ method: req.method, type: req.headers['content-type'] ?? null,
                               body: Buffer.concat(chunks).toString('utf8') }));
    });
    return;
  }
  const asked = Number(url.searchParams.get('status') ?? 200);
  const cut = /^\/cut\/(\d+)$/.exec(url.pathname);
  if (cut) {
    const length = Number(cut[1]);
    res.writeHead(asked, { 'content-type': 'application/octet-stream', 'content-length': length });
    res.write(Buffer.alloc(Math.floor(length / 2), 0x63), () => res.destroy());
    return;
  }
  const stream = /^\/stream\/(\d+)$/.exec(url.pathname);
  if (stream) {
    let left = Number(stream[1]);
    res.writeHead(asked, { 'content-type': 'application/octet-stream' });
    const chunk = Buffer.alloc(16384, 0x61);
    const pump = () => {
      while (left > 0) {
        const piece = chunk.subarray(0, Math.min(left, chunk.length));
        left -= piece.length;
        if (!res.write(piece)) return res.once('drain', pump);
      }
      res.end();
    };
    res.on('error', () => {});
    res.on('close', () => {
      if (left > 0) fs.appendFileSync(path.join(root, 'requests.log'), `cut ${url.pathname}\n`);
    });
    pump();
    return;
  }
  const slow = /^\/slow\/(\d+)$/.exec(url.pathname);
  if (slow) {
    let left = Number(slow[1]);
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': left });
    const timer = setInterval(() => {
      if (left-- <= 0) {
        clearInterval(timer);
        return res.end();
      }
      res.write('s');
    }, 200);
    res.on('close', () => clearInterval(timer));
    return;
  }
  if (url.pathname === '/echo-headers') {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(req.headers));
    return;
  }
  const file = path.join(site, decodeURIComponent(url.pathname));
  if (!file.startsWith(site + path.sep)) {
    res.writeHead(404);
    res.end();
    return;
  }
  const status = readSide(file, '.status');
  if (status !== null) {
    res.writeHead(Number(status));
    res.end();
    return;
  }
  const redirect = readSide(file, '.redirect');
  if (redirect !== null) {
    const coded = /^(3\d\d) (.*)$/.exec(redirect);
    res.writeHead(coded ? Number(coded[1]) : 302, { location: coded ? coded[2] : redirect });
    res.end();
    return;
  }
  fs.readFile(file, (error, data) => {
    if (error) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'content-type': 'application/octet-stream' });
    res.end(data);
  });
});

server.listen(0, address, () => {
  process.stdout.write(`${server.address().port}\n`);
});
process.on('SIGTERM', () => server.close(() => process.exit(0)));
