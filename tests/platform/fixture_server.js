// A tiny HTTP server for the platform tests: serves the files of pages/ on two
// loopback ports (two origins), prints {"a": port, "b": port} as one line and
// ends when its standard input closes (when the test process goes away).
"use strict";
const http = require("http");
const fs = require("fs");
const path = require("path");

const root = path.join(__dirname, "pages");
const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript" };

function handle(request, response) {
  const name = path.basename(new URL(request.url, "http://x").pathname);
  const file = path.join(root, name);
  fs.readFile(file, (error, data) => {
    if (error) {
      response.writeHead(404, { "content-type": "text/plain" });
      response.end("not found");
      return;
    }
    response.writeHead(200, { "content-type": types[path.extname(name)] || "application/octet-stream",
                              "cache-control": "no-store" });
    response.end(data);
  });
}

function listen() {
  return new Promise((resolve, reject) => {
    const server = http.createServer(handle);
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => resolve(server.address().port));
  });
}

Promise.all([listen(), listen()]).then(([a, b]) => {
  process.stdout.write(JSON.stringify({ a, b }) + "\n");
});
process.stdin.on("end", () => process.exit(0));
process.stdin.on("error", () => process.exit(0));
process.stdin.resume();
