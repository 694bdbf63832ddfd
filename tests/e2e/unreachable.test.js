'use strict';
// A web application that cannot be reached: the failure page the window shows
// instead, and the way from it back to the application once the server is there.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const path = require('node:path');
const { launch, sleep, closedPort, SHORT_LOAD_LIMIT_BINARY } = require('./lib/harness');
const { startFixtureServer } = require('./fixture/server.js');
const { readPng } = require('./lib/png');

const TIMEOUT = { timeout: 120000 };
// What the short-limit build waits for an answer.
const SHORT_LOAD_LIMIT_MS = 3000;

// A server that takes every connection and never says a word.
function silentServer() {
  return new Promise((resolve, reject) => {
    const sockets = new Set();
    let connections = 0;
    const server = net.createServer((socket) => {
      connections++;
      sockets.add(socket);
      socket.on('close', () => sockets.delete(socket));
      socket.on('error', () => {});
    });
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      resolve({
        port: server.address().port,
        get connections() {
          return connections;
        },
        close: () => {
          for (const socket of sockets) socket.destroy();
          return new Promise((done) => server.close(done));
        },
      });
    });
  });
}

// The failure page for `address` is up and drawn, its button included: the
// window carries its title, and a block of the text colour (the button) shows
// on the window's background.
async function waitForFailurePage(s, address, timeout = 45000) {
  const title = `Cannot open ${address}`;
  await s.waitForWindows((w) => w.some((x) => x.viewable && x.title === title), {
    timeout,
    what: `the window titled ${JSON.stringify(title)}`,
  });
  const file = path.join(s.dirs.root, 'failure-page.png');
  let seen = '';
  await s.guard(
    (async () => {
      // A loaded machine can take a while to paint after the title is set.
      const deadline = Date.now() + 30000;
      for (;;) {
        await s.xwin('screenshot', '--pid', String(s.host.pid), file);
        const png = readPng(file);
        let button = 0;
        for (let y = 0; y < png.height; y++) {
          for (let x = 0; x < png.width; x++) {
            const [r, g, b] = png.pixel(x, y);
            if (Math.abs(r - 0xe7) <= 2 && Math.abs(g - 0xf7) <= 2 && Math.abs(b - 0xf4) <= 2) button++;
          }
        }
        seen = `${button} pixels of the text colour`;
        if (button > 2500) return;
        if (Date.now() > deadline) throw new Error(`the failure page's button is not drawn: ${seen}`);
        await sleep(250);
      }
    })(),
  );
}

// The server of the web application, up on `port` from now on.
async function serverBack(t, port) {
  const server = await startFixtureServer({ control: true, port });
  t.after(() => server.close());
  return server;
}

function waitForAppOn(s, server) {
  return s.guard(server.waitFor((r) => r.kind === 'load' && r.top, { timeout: 20000, what: 'the app page to load' }));
}

test('a_refused_connection_shows_the_failure_page_and_its_retry_opens_the_app_once_the_server_is_up', TIMEOUT, async (t) => {
  // F5 as the page bridge hears it; Return presses the button, which has the focus.
  for (const key of ['F5', 'Return']) {
    await t.test(key, async (t2) => {
      const port = await closedPort();
      const webUrl = `http://127.0.0.1:${port}`;
      const s = await launch(t2, { webUrl });
      await waitForFailurePage(s, `${webUrl}/trade`);
      const server = await serverBack(t2, port);
      await s.keys(key);
      const page = await waitForAppOn(s, server);
      assert.equal(page.href, `${webUrl}/trade`);
      assert.equal(page.bridge, 'object');
    });
  }
});

test('the_failure_page_tries_again_by_itself_and_opens_the_app_once_the_server_is_up', TIMEOUT, async (t) => {
  const port = await closedPort();
  const webUrl = `http://127.0.0.1:${port}`;
  const s = await launch(t, { webUrl });
  await waitForFailurePage(s, `${webUrl}/trade`);
  const server = await serverBack(t, port);
  // No key, no click: the page's own try, 5 s after it came up (or, on a
  // machine so slow that the first one came too early, the next ones).
  const page = await s.guard(
    server.waitFor((r) => r.kind === 'load' && r.top, { timeout: 60000, what: 'the app page to load by itself' }),
  );
  assert.equal(page.href, `${webUrl}/trade`);
  assert.equal(page.bridge, 'object');
});

test('a_server_that_never_answers_gives_way_to_the_failure_page_and_f5_opens_the_app_once_it_answers', TIMEOUT, async (t) => {
  const silent = await silentServer();
  const webUrl = `http://127.0.0.1:${silent.port}`;
  const started = Date.now();
  const s = await launch(t, { webUrl, binary: SHORT_LOAD_LIMIT_BINARY });
  // The launcher hands the window to the web address, which never answers.
  await waitForFailurePage(s, `${webUrl}/trade`);
  assert.ok(Date.now() - started >= SHORT_LOAD_LIMIT_MS, 'not before the limit');
  assert.ok(silent.connections > 0, 'the window did ask the server');
  await silent.close();
  const server = await serverBack(t, silent.port);
  await s.keys('F5');
  const page = await waitForAppOn(s, server);
  assert.equal(page.href, `${webUrl}/trade`);
});
