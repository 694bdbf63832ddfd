// An HTTPS update server for the updater tests, on 127.0.0.1 with an
// ephemeral port, which it prints on its first line of output. Without a key
// and certificate it serves plain http instead, as a machine in the middle
// would.
//
//   node update_server.js <root> [<key.pem> <cert.pem>]
//
// Answers every request from <root>/routes.json, read afresh each time: an
// object from a request path (without its query) to {"status": n, "body":
// text, "file": name under <root>, "location": redirect target, "stall":
// true}. A stalled route takes the request and never answers it. Unknown
// paths answer 404. Each request is appended to <root>/requests.log as one
// JSON line: method, path with query, headers (as received, names in lower
// case).
'use strict';
const http = require('node:http');
const https = require('node:https');
const fs = require('node:fs');
const path = require('node:path');

const [root, keyFile, certFile] = process.argv.slice(2);

const answer = (req, res) => {
  const url = new URL(req.url, 'https://127.0.0.1');
  fs.appendFileSync(path.join(root, 'requests.log'),
                    JSON.stringify({ method: req.method, url: req.url, headers: req.headers }) + '\n');
  let routes = {};
  try {
    routes = JSON.parse(fs.readFileSync(path.join(root, 'routes.json'), 'utf8'));
  } catch {}
  const route = routes[url.pathname];
  if (!route) {
    res.writeHead(404, { 'content-type': 'text/plain' });
    res.end('not found');
    return;
  }
  if (route.stall) return;
  const body = route.file !== undefined ? fs.readFileSync(path.join(root, route.file))
                                        : Buffer.from(route.body ?? '', 'utf8');
  const headers = { 'content-length': body.length };
  if (route.location !== undefined) headers.location = route.location;
  res.writeHead(route.status ?? 200, headers);
  res.end(body);
};
const server = keyFile ? https.createServer({ key: fs.readFileSync(keyFile), cert: fs.readFileSync(certFile) }, answer)
                       : http.createServer(answer);
// A stalled request must stay stalled for as long as the client waits.
server.requestTimeout = 0;
server.headersTimeout = 0;
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
