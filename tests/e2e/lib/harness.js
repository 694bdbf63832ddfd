'use strict';
// Runs the real qelora-desktop the way a user's session would, but private:
// its own X server (Xvfb, no window manager), its own session bus, its own
// HOME and XDG directories, a fake default browser and mail client that record
// the URLs they are handed, and the fixture web application on loopback.
//
//   const s = await launch(t, { settings, env, args });
//   const page = await s.waitForApp({ route: '/trade' });
//   await s.exec(page.doc, 'return document.title');
//
// There is no status area for the tray unless a test asks for one: with
// { trayHost: true } a StatusNotifierWatcher with a host (tools/bus_peer.c)
// is on the bus before the program starts, and s.trayShown() waits until the
// program knows that its icon is shown.
//
// Every wait has a time-out and fails with the host's standard error attached;
// everything started here is stopped when the test ends.
const { spawn, execFile } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { startFixtureServer } = require('../fixture/server.js');

const ROOT = path.resolve(__dirname, '../../..');
const BINARY = process.env.QEL_E2E_BINARY || path.join(ROOT, 'build', 'qelora-desktop');
// The test build whose watchdog periods are twenty times shorter.
const FAST_WATCHDOG_BINARY =
  process.env.QEL_E2E_FAST_WATCHDOG_BINARY || path.join(ROOT, 'build', 'qelora-desktop-fast-watchdog');
// The test build that gives up on a page load nothing answers after 3 s, not 30 s.
const SHORT_LOAD_LIMIT_BINARY =
  process.env.QEL_E2E_SHORT_LOAD_LIMIT_BINARY || path.join(ROOT, 'build', 'qelora-desktop-short-load-limit');
const XWIN = process.env.QEL_E2E_XWIN || path.join(ROOT, 'build', 'tests', 'e2e', 'qel-xwin');
const APP_ID = 'trade.qelora.desktop';
const KEEP = process.env.QEL_E2E_KEEP === '1';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Everything this process started, so that nothing outlives it even when the
// test runner is interrupted (a time-out, Ctrl+C): the hosts by process group.
const live = new Map(); // pid -> whether it leads its own process group
function track(proc, group = false) {
  live.set(proc.pid, group);
  proc.on('exit', () => live.delete(proc.pid));
  return proc;
}
function killAll() {
  for (const [pid, group] of live) {
    try {
      process.kill(group ? -pid : pid, 'SIGKILL');
    } catch {}
  }
  live.clear();
}
process.on('exit', killAll);
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, () => {
    killAll();
    process.exit(128 + (signal === 'SIGINT' ? 2 : signal === 'SIGTERM' ? 15 : 1));
  });
}

// Pretty-printed like the host writes it: two-space indent, no final line feed.
function settingsText({ startWithWindows = false, startMinimized = false, closeToTray = true, lastRoute = '/trade' } = {}) {
  return JSON.stringify({ startWithWindows, startMinimized, closeToTray, lastRoute }, null, 2);
}

async function poll(check, { timeout = 15000, interval = 100, what = 'a condition', detail = () => '' } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    last = await check();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeout} ms waiting for ${what}${detail()}`);
    await sleep(interval);
  }
}

function startXvfb() {
  return new Promise((resolve, reject) => {
    const proc = track(
      spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp', '-noreset'], {
        stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
      }),
    );
    let text = '';
    let errors = '';
    const timer = setTimeout(() => reject(new Error(`Xvfb did not start: ${errors}`)), 10000);
    proc.stderr.on('data', (d) => (errors += d));
    proc.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve({ proc, display: `:${text.trim()}` });
      }
    });
    proc.on('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
  });
}

// The host's HTTP proxy: every request for a host other than the loopback
// addresses comes here and is refused at once, so no test reaches past this
// machine (not even its DNS) and an outside page fails the same way everywhere.
function startOutsideWorld() {
  return new Promise((resolve, reject) => {
    const sockets = new Set();
    const asked = []; // the first line of each request: "CONNECT host:443 HTTP/1.1", "GET http://..."
    const server = net.createServer((socket) => {
      sockets.add(socket);
      socket.on('close', () => sockets.delete(socket));
      socket.on('error', () => {});
      socket.once('data', (data) => {
        asked.push(data.toString('latin1').split('\r\n')[0]);
        socket.destroy();
      });
    });
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      resolve({
        address: `http://127.0.0.1:${server.address().port}`,
        asked,
        close: () => {
          for (const socket of sockets) socket.destroy();
          return new Promise((done) => server.close(done));
        },
      });
    });
  });
}

// A private session bus configured from tests/support/private-session-bus.conf,
// copied into `dir` (a folder of the caller's, made here) beside an empty
// services/ folder: only what a test puts there can be started on demand.
function startBus(env, dir) {
  const config = path.join(dir, 'session.conf');
  fs.mkdirSync(path.join(dir, 'services'), { recursive: true });
  fs.copyFileSync(path.join(__dirname, '..', '..', 'support', 'private-session-bus.conf'), config);
  return new Promise((resolve, reject) => {
    const proc = track(
      spawn('dbus-daemon', [`--config-file=${config}`, '--nofork', '--print-address=1'], {
        stdio: ['ignore', 'pipe', 'ignore'],
        env,
      }),
    );
    let text = '';
    const timer = setTimeout(() => reject(new Error('dbus-daemon did not start')), 10000);
    proc.stdout.on('data', (d) => {
      text += d;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve({ proc, address: text.split('\n')[0].trim() });
      }
    });
    proc.on('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
  });
}

// A desktop entry that GIO will pick as the default for the given schemes,
// running a script that appends each URL it gets to `log`.
function registerHandler(dirs, name, schemes, log) {
  const script = path.join(dirs.root, `${name}.sh`);
  fs.writeFileSync(script, `#!/bin/sh\nfor url in "$@"; do printf '%s\\n' "$url" >> '${log}'; done\n`, { mode: 0o755 });
  const entry = [
    '[Desktop Entry]',
    'Type=Application',
    `Name=${name}`,
    `Exec=${script} %u`,
    'NoDisplay=true',
    `MimeType=${schemes.map((s) => `x-scheme-handler/${s};`).join('')}`,
    '',
  ].join('\n');
  fs.writeFileSync(path.join(dirs.data, 'applications', `${name}.desktop`), entry);
  return schemes.map((s) => `x-scheme-handler/${s}=${name}.desktop`);
}

class HostProcess {
  constructor(proc, logDir, index) {
    this.proc = proc;
    this.pid = proc.pid;
    this.stdoutText = '';
    this.stderrText = '';
    this.status = null;
    const out = fs.createWriteStream(path.join(logDir, `host-${index}.stdout`));
    const err = fs.createWriteStream(path.join(logDir, `host-${index}.stderr`));
    proc.stdout.on('data', (d) => {
      this.stdoutText += d;
      out.write(d);
    });
    proc.stderr.on('data', (d) => {
      this.stderrText += d;
      err.write(d);
    });
    this.exited = new Promise((resolve) => {
      proc.on('exit', (code, signal) => {
        this.status = { code, signal };
        resolve(this.status);
      });
      proc.on('error', (e) => {
        this.status = { code: null, signal: null, error: e.message };
        resolve(this.status);
      });
    });
  }

  get running() {
    return this.status === null;
  }

  stderrTail(lines = 25) {
    const all = this.stderrText.trimEnd().split('\n');
    return all.slice(-lines).join('\n');
  }

  async waitForExit(timeout = 15000) {
    const timer = sleep(timeout).then(() => 'timeout');
    const result = await Promise.race([this.exited, timer]);
    if (result === 'timeout') {
      throw new Error(`qelora-desktop (pid ${this.pid}) still running after ${timeout} ms; stderr:\n${this.stderrTail()}`);
    }
    return result;
  }

  async stop() {
    if (!this.running) return;
    try {
      process.kill(-this.pid, 'SIGTERM');
    } catch {}
    const result = await Promise.race([this.exited, sleep(3000).then(() => null)]);
    if (result === null) {
      try {
        process.kill(-this.pid, 'SIGKILL');
      } catch {}
      await Promise.race([this.exited, sleep(2000)]);
    }
  }
}

class Session {
  constructor(t, options) {
    this.t = t;
    this.options = options;
    this.hosts = [];
    this.cleanups = [];
  }

  async setUp() {
    this.binary = this.options.binary ?? BINARY;
    if (!fs.existsSync(this.binary)) throw new Error(`qelora-desktop not found at ${this.binary} (set QEL_E2E_BINARY)`);
    if (!fs.existsSync(XWIN)) throw new Error(`qel-xwin not found at ${XWIN} (set QEL_E2E_XWIN)`);
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qel-e2e-'));
    const dirs = {
      root,
      home: path.join(root, 'home'),
      config: path.join(root, 'config'),
      data: path.join(root, 'data'),
      cache: path.join(root, 'cache'),
      state: path.join(root, 'state'),
      runtime: path.join(root, 'runtime'),
      logs: path.join(root, 'logs'),
    };
    for (const d of Object.values(dirs)) fs.mkdirSync(d, { recursive: true, mode: 0o700 });
    fs.mkdirSync(path.join(dirs.data, 'applications'), { recursive: true });
    this.dirs = dirs;
    this.cleanups.push(() => {
      if (!KEEP) fs.rmSync(root, { recursive: true, force: true });
    });
    this.browserLog = path.join(root, 'browser.log');
    this.mailLog = path.join(root, 'mail.log');
    const defaults = [
      ...registerHandler(dirs, 'qel-fake-browser', ['http', 'https'], this.browserLog),
      ...registerHandler(dirs, 'qel-fake-mail', ['mailto'], this.mailLog),
    ];
    fs.writeFileSync(path.join(dirs.config, 'mimeapps.list'), `[Default Applications]\n${defaults.join('\n')}\n`);

    this.server = await startFixtureServer({ control: true, ...this.options.fixture });
    this.cleanups.push(() => this.server.close());

    this.outside = await startOutsideWorld();
    this.cleanups.push(() => this.outside.close());

    const x = await startXvfb();
    this.display = x.display;
    this.cleanups.push(() => x.proc.kill('SIGKILL'));

    this.baseEnv = {
      PATH: process.env.PATH,
      HOME: dirs.home,
      XDG_CONFIG_HOME: dirs.config,
      XDG_DATA_HOME: dirs.data,
      XDG_CACHE_HOME: dirs.cache,
      XDG_STATE_HOME: dirs.state,
      XDG_RUNTIME_DIR: dirs.runtime,
      XDG_DATA_DIRS: '/usr/local/share:/usr/share',
      XDG_CONFIG_DIRS: '/etc/xdg',
      DISPLAY: this.display,
      LANG: 'C.UTF-8',
      GDK_BACKEND: 'x11',
      NO_AT_BRIDGE: '1',
      http_proxy: this.outside.address,
      https_proxy: this.outside.address,
      no_proxy: '127.0.0.1,::1',
    };
    const bus = await startBus(this.baseEnv, path.join(dirs.root, 'bus'));
    this.baseEnv.DBUS_SESSION_BUS_ADDRESS = bus.address;
    this.cleanups.push(() => bus.proc.kill('SIGTERM'));

    if (this.options.trayHost) {
      // Here, not at the top: bus_peer.js builds on this file.
      const { startBusPeer } = require('./bus_peer');
      this.trayPeer = await startBusPeer(this.t, this.baseEnv);
      await this.trayPeer.command('watcher');
    }

    this.webUrl = this.options.webUrl ?? this.server.origin;
    this.configDir = path.join(dirs.config, APP_ID);
    this.settingsPath = path.join(this.configDir, 'desktop-settings.json');
    this.windowStatePath = path.join(this.configDir, '.window-state.json');
    this.autostartPath = path.join(dirs.config, 'autostart', `${APP_ID}.desktop`);
    if (this.options.settings) {
      fs.mkdirSync(this.configDir, { recursive: true });
      fs.writeFileSync(this.settingsPath, settingsText(this.options.settings));
    }
  }

  // The host's environment, by name. options.env may be a function of the fixture server.
  env(extra = {}) {
    const own = typeof this.options.env === 'function' ? this.options.env(this.server) : this.options.env;
    const env = { ...this.baseEnv, QEL_DESKTOP_WEB_URL: this.webUrl, ...own, ...extra };
    for (const [k, v] of Object.entries(env)) if (v === undefined || v === null) delete env[k];
    return env;
  }

  // Starts one more qelora-desktop with this session's environment.
  start(args = [], { env } = {}) {
    const proc = track(
      spawn(this.binary, args, {
        env: this.env(env),
        cwd: this.dirs.home,
        detached: true,
        stdio: ['ignore', 'pipe', 'pipe'],
      }),
      true,
    );
    const host = new HostProcess(proc, this.dirs.logs, this.hosts.length);
    this.hosts.push(host);
    return host;
  }

  get host() {
    return this.hosts[0];
  }

  // The stderr of every host process, for failure messages.
  detail() {
    const parts = this.hosts.map((h, i) => `\n--- host ${i} (pid ${h.pid}) stderr ---\n${h.stderrTail()}`);
    return parts.join('');
  }

  async guard(promise) {
    try {
      return await promise;
    } catch (e) {
      e.message += this.detail();
      throw e;
    }
  }

  // The load report of a top-level document of the web application.
  waitForApp({ route, since = 0, timeout = 20000, origin = this.server.origin } = {}) {
    return this.guard(
      this.server.waitFor(
        (r) =>
          r.kind === 'load' && r.top && new URL(r.href).origin === origin && (route === undefined || r.route === route),
        { since, timeout, what: `the app page${route ? ` at ${route}` : ''} to load` },
      ),
    );
  }

  waitForReport(match, options = {}) {
    return this.guard(this.server.waitFor(match, options));
  }

  exec(doc, code, options) {
    return this.guard(this.server.exec(doc, code, options));
  }

  send(doc, code) {
    this.server.send(doc, code);
  }

  // A harmless command through the page's channel and back. The host's main
  // thread handles the channel's messages in the order the page sent them,
  // after the page's earlier messages (its title, its route reports), and a
  // command answers only once its handler is done; so when this resolves, the
  // host has acted on everything the page did before it.
  ping(doc) {
    return this.exec(doc, 'await window.__QEL_DESKTOP__.info.get(); return null;');
  }

  mark() {
    return this.server.mark();
  }

  xwin(...args) {
    return new Promise((resolve, reject) => {
      execFile(XWIN, args, { env: this.baseEnv, timeout: 10000 }, (error, stdout, stderr) => {
        if (error) reject(new Error(`qel-xwin ${args.join(' ')} failed: ${stderr || error.message}`));
        else resolve(stdout);
      });
    });
  }

  async windows(host = this.host) {
    return JSON.parse(await this.xwin('list', '--pid', String(host.pid)));
  }

  // Polls the host's top-level windows until `match(windows)` is truthy.
  waitForWindows(match, { host = this.host, timeout = 15000, what = 'the window state' } = {}) {
    let seen = [];
    return poll(
      async () => {
        seen = await this.windows(host);
        return match(seen) ? seen : null;
      },
      { timeout, what, detail: () => `; windows: ${JSON.stringify(seen)}${this.detail()}` },
    );
  }

  // The host's window as the user sees it: the viewable one, else the first.
  async mainWindow(host = this.host) {
    const windows = await this.waitForWindows((w) => w.length > 0, { host, what: 'a window' });
    return windows.find((w) => w.viewable) ?? windows[0];
  }

  // With { trayHost: true }: waits until the item has registered, then makes
  // one call through the program's main loop, which answers after the loop
  // has taken in the watcher's word on the host (asked before registering).
  async trayShown() {
    const registered = await this.guard(this.trayPeer.waitForEvent((e) => e.event === 'registered', { timeout: 20000 }));
    const reply = await this.trayPeer.command(`props ${registered.service} /StatusNotifierItem`);
    if (!reply.ok) throw new Error(`the item did not answer: ${JSON.stringify(reply)}${this.detail()}`);
    return registered.service;
  }

  // Records every request of a window to be minimized from now on (qel-xwin
  // watch-iconify): { requests: [window ids], waitFor(id, { since }) }, the
  // latter for a request for that window at index `since` or later.
  async watchIconify() {
    const proc = track(spawn(XWIN, ['watch-iconify'], { env: this.baseEnv, stdio: ['ignore', 'pipe', 'pipe'] }));
    this.cleanups.push(() => proc.kill('SIGKILL'));
    const requests = [];
    const waiters = new Set();
    let buffer = '';
    let ready = () => {};
    const started = new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('qel-xwin watch-iconify did not start')), 10000);
      ready = () => {
        clearTimeout(timer);
        resolve();
      };
    });
    proc.stdout.on('data', (d) => {
      buffer += d;
      let i;
      while ((i = buffer.indexOf('\n')) >= 0) {
        const message = JSON.parse(buffer.slice(0, i));
        buffer = buffer.slice(i + 1);
        if (message.ready) ready();
        if (message.iconify !== undefined) requests.push(message.iconify);
        for (const wake of [...waiters]) wake();
      }
    });
    await this.guard(started);
    const waitFor = (id, { since = 0, timeout = 10000 } = {}) =>
      new Promise((resolve, reject) => {
        const check = () => {
          if (!requests.slice(since).includes(id)) return;
          waiters.delete(check);
          clearTimeout(timer);
          resolve();
        };
        const timer = setTimeout(() => {
          waiters.delete(check);
          reject(new Error(`no request to minimize window ${id}; requests: ${JSON.stringify(requests)}${this.detail()}`));
        }, timeout);
        waiters.add(check);
        check();
      });
    return { requests, waitFor };
  }

  closeWindow(host = this.host) {
    return this.xwin('close', '--pid', String(host.pid));
  }

  keys(...specs) {
    return this.xwin('key', '--pid', String(this.host.pid), ...specs);
  }

  click({ x, y }) {
    return this.xwin('click', '--pid', String(this.host.pid), String(x), String(y));
  }

  // Puts a link under the pointer's reach in the document `doc` and clicks it
  // for real: what the page does then, it does on the user's gesture.
  async clickLink(doc, href, { target, script } = {}) {
    const onclick = script ? `(e) => { e.preventDefault(); ${script} }` : 'undefined';
    const at = await this.exec(
      doc,
      `return __fixture.placeLink(${JSON.stringify(href)}, { target: ${JSON.stringify(target)}, onclick: ${onclick} });`,
    );
    await this.click(at);
  }

  readSettings() {
    try {
      return fs.readFileSync(this.settingsPath, 'utf8');
    } catch {
      return null;
    }
  }

  // Waits until the settings file parses and `match(parsed)` holds; returns the text.
  waitForSettings(match, { timeout = 10000, what = 'the settings file' } = {}) {
    return poll(
      () => {
        const text = this.readSettings();
        if (text === null) return null;
        try {
          return match(JSON.parse(text)) ? text : null;
        } catch {
          return null;
        }
      },
      { timeout, what, detail: () => `; file: ${this.readSettings()}${this.detail()}` },
    );
  }

  urlsOpened(kind = 'browser') {
    try {
      return fs.readFileSync(kind === 'mail' ? this.mailLog : this.browserLog, 'utf8').split('\n').filter(Boolean);
    } catch {
      return [];
    }
  }

  // Waits until the window asked the outside world for `host` (it went there).
  waitForOutside(host, { timeout = 15000 } = {}) {
    return poll(() => this.outside.asked.some((line) => line.includes(host)), {
      timeout,
      what: `a request for ${host} past this machine`,
      detail: () => `; asked: ${JSON.stringify(this.outside.asked)}${this.detail()}`,
    });
  }

  waitForOpened(url, { kind = 'browser', timeout = 10000 } = {}) {
    return poll(() => this.urlsOpened(kind).includes(url), {
      timeout,
      what: `the fake ${kind} to get ${url}`,
      detail: () => `; it got ${JSON.stringify(this.urlsOpened(kind))}${this.detail()}`,
    });
  }

  async tearDown() {
    for (const host of this.hosts) await host.stop();
    for (const cleanup of this.cleanups.reverse()) {
      try {
        await cleanup();
      } catch {}
    }
  }
}

// Sets up a private session and starts the host in it (unless start: false).
async function launch(t, options = {}) {
  const session = new Session(t, options);
  t.after(() => session.tearDown());
  await session.setUp();
  if (options.start !== false) session.start(options.args ?? []);
  return session;
}

// A loopback port that refuses connections, and that no other test's server
// takes meanwhile: servers started on port 0 get one from the kernel's
// ephemeral range, so this one comes from below it (and above every port
// browsers refuse).
async function closedPort() {
  for (;;) {
    const port = 20000 + Math.floor(Math.random() * 12000);
    const free = await new Promise((resolve) => {
      const server = net.createServer();
      server.once('error', () => resolve(false));
      server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
    });
    if (free) return port;
  }
}

module.exports = {
  launch, settingsText, sleep, poll, track, closedPort, startXvfb, startBus, registerHandler, APP_ID, BINARY, FAST_WATCHDOG_BINARY, SHORT_LOAD_LIMIT_BINARY, XWIN,
};
