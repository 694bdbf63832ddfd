// A sign-in API for the shell's tests, on 127.0.0.1 (or the loopback address
// given) with an ephemeral port, which it prints on its first line of output.
//
//   node signin_api.js <dir> [<address>]
//
// Its answers come from <dir>/script.json, read again for every request:
//   { "start": { "status": 201, "body": "<raw text>", "delay_ms": 0 },
//     "poll": { "<login code>": [ { "status": 200, "body": "<raw text>" }, ... ] } }
// The poll answers of a code are given in order, the last one again and
// again; a code without answers gets "pending". Changing a code's list starts
// it from its first answer. In an answer, "large": N appends N spaces to its
// body, "headers" adds response headers (a "location", say), and "cut_at": N
// announces the whole body but sends only its first N bytes, then hangs up.
// Every request is appended to <dir>/requests.jsonl as one JSON line
// ({ at, method, path, query, headers, body }, `at` in milliseconds of the
// server's monotonic clock) before it is answered.
'use strict';
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');

const dir = process.argv[2];
const address = process.argv[3] ?? '127.0.0.1';
const scriptPath = path.join(dir, 'script.json');
const requestsPath = path.join(dir, 'requests.jsonl');
const positions = new Map(); // login code -> { list: text of its answer list, next: index }

function readScript() {
  try {
    return JSON.parse(fs.readFileSync(scriptPath, 'utf8'));
  } catch {
    return {};
  }
}

function pollAnswer(script, code) {
  const list = script.poll?.[code];
  if (!Array.isArray(list) || list.length === 0) return { status: 200, body: '{"status":"pending"}' };
  const text = JSON.stringify(list);
  let position = positions.get(code);
  if (!position || position.list !== text) position = { list: text, next: 0 };
  const answer = list[Math.min(position.next, list.length - 1)];
  position.next += 1;
  positions.set(code, position);
  return answer;
}

function answer(res, reply) {
  const send = () => {
    if (res.destroyed) return;
    const body = (reply.body ?? '') + ' '.repeat(reply.large ?? 0);
    const headers = { 'content-type': 'application/json', ...(reply.headers ?? {}) };
    if (reply.cut_at === undefined) {
      res.writeHead(reply.status ?? 200, headers);
      return res.end(body);
    }
    res.writeHead(reply.status ?? 200, { ...headers, 'content-length': Buffer.byteLength(body) });
    res.write(body.slice(0, reply.cut_at), () => res.destroy());
  };
  if (reply.delay_ms) setTimeout(send, reply.delay_ms);
  else send();
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const body = Buffer.concat(chunks).toString('utf8');
    fs.appendFileSync(requestsPath, JSON.stringify({
      at: performance.now(), method: req.method, path: url.pathname, query: url.search, headers: req.headers, body,
    }) + '\n');
    const script = readScript();
    if (url.pathname === '/auth/desktop-login/start') return answer(res, script.start ?? { status: 500 });
    if (url.pathname === '/auth/desktop-login/poll') {
      let code = '';
      try {
        code = JSON.parse(body).login_code;
      } catch {}
      return answer(res, pollAnswer(script, code));
    }
    answer(res, { status: 404 });
  });
});
server.listen(0, address, () => process.stdout.write(`${server.address().port}\n`));
