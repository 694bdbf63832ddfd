'use strict';
// Shared by the start-up, memory and round-trip benchmarks: one private X
// server and session bus for the whole run, the fixture web application, a
// fresh profile (HOME and XDG directories) for every measured start, and the
// process-tree helpers.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startFixtureServer } = require('../../tests/e2e/fixture/server.js');
const { startXvfb, startBus, sleep, track, APP_ID } = require('../../tests/e2e/lib/harness.js');

const ROOT = path.resolve(__dirname, '../..');
const BUILD = process.env.QEL_BENCH_BUILD || path.join(ROOT, 'build');
const HOST = process.env.QEL_BENCH_BINARY || path.join(BUILD, 'qelora-desktop');
const FLOOR = process.env.QEL_BENCH_FLOOR || path.join(BUILD, 'bench', 'startup', 'qel-bench-floor');
const SURF = process.env.QEL_BENCH_SURF || 'surf';

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 ? process.argv[i + 1] : fallback;
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

class Bench {
  static async create() {
    const bench = new Bench();
    bench.root = fs.mkdtempSync(path.join(os.tmpdir(), 'qel-bench-'));
    bench.server = await startFixtureServer({ control: false });
    const x = await startXvfb();
    bench.xvfb = x.proc;
    bench.display = x.display;
    const runtime = path.join(bench.root, 'bus-runtime');
    fs.mkdirSync(runtime, { mode: 0o700 });
    const bus = await startBus({ PATH: process.env.PATH, XDG_RUNTIME_DIR: runtime });
    bench.bus = bus.proc;
    bench.busAddress = bus.address;
    bench.runs = 0;
    return bench;
  }

  // A fresh profile: nothing cached, nothing saved, no running instance.
  profile({ lastRoute } = {}) {
    const dir = path.join(this.root, `run-${++this.runs}`);
    const d = (name) => {
      const p = path.join(dir, name);
      fs.mkdirSync(p, { recursive: true, mode: 0o700 });
      return p;
    };
    const env = {
      PATH: process.env.PATH,
      HOME: d('home'),
      XDG_CONFIG_HOME: d('config'),
      XDG_DATA_HOME: d('data'),
      XDG_CACHE_HOME: d('cache'),
      XDG_STATE_HOME: d('state'),
      XDG_RUNTIME_DIR: d('runtime'),
      XDG_DATA_DIRS: '/usr/local/share:/usr/share',
      DISPLAY: this.display,
      DBUS_SESSION_BUS_ADDRESS: this.busAddress,
      LANG: 'C.UTF-8',
      GDK_BACKEND: 'x11',
      NO_AT_BRIDGE: '1',
    };
    if (lastRoute) {
      const config = path.join(env.XDG_CONFIG_HOME, APP_ID);
      fs.mkdirSync(config, { recursive: true });
      const settings = { startWithWindows: false, startMinimized: false, closeToTray: true, lastRoute };
      fs.writeFileSync(path.join(config, 'desktop-settings.json'), JSON.stringify(settings, null, 2));
    }
    return { dir, env };
  }

  // Starts a program and resolves when the fixture sees a report matching
  // `match`; `ms` is the time from just before the spawn to that report.
  async run(command, args, env, match, { timeout = 30000 } = {}) {
    const since = this.server.mark();
    const started = performance.now();
    const proc = track(spawn(command, args, { env, detached: true, stdio: ['ignore', 'ignore', 'pipe'] }), true);
    let stderr = '';
    proc.stderr.on('data', (d) => (stderr += d));
    const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
    const report = await Promise.race([
      this.server.waitFor(match, { since, timeout, what: `${path.basename(command)} to report` }),
      exited.then((status) => {
        throw new Error(`${command} exited early (${JSON.stringify(status)}): ${stderr.slice(-2000)}`);
      }),
    ]);
    return { proc, exited, report, ms: report.at - started };
  }

  async stop(run) {
    try {
      process.kill(-run.proc.pid, 'SIGTERM');
    } catch {}
    const done = await Promise.race([run.exited, sleep(5000).then(() => null)]);
    if (!done) {
      try {
        process.kill(-run.proc.pid, 'SIGKILL');
      } catch {}
      await run.exited;
    }
    // WebKit's auxiliary processes leave on their own once their parent is gone.
    await sleep(200);
  }

  appLoaded(route) {
    return (r) => r.kind === 'load' && r.top && r.origin === this.server.origin && r.route === route;
  }

  async close() {
    await this.server.close();
    this.bus.kill('SIGTERM');
    this.xvfb.kill('SIGKILL');
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

// Every process below `pid` (included), from /proc's parent links.
function processTree(pid) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {}
  }
  const tree = [];
  const walk = (p) => {
    tree.push(p);
    for (const c of children.get(p) ?? []) walk(c);
  };
  walk(pid);
  return tree;
}

// Proportional set size of the process and all its descendants, in KiB.
function treePss(pid) {
  let total = 0;
  const parts = [];
  for (const p of processTree(pid)) {
    try {
      const rollup = fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      const kib = Number(/^Pss:\s+(\d+) kB/m.exec(rollup)?.[1] ?? 0);
      const name = fs.readFileSync(`/proc/${p}/comm`, 'utf8').trim();
      parts.push({ pid: p, name, kib });
      total += kib;
    } catch {}
  }
  return { total, parts };
}

module.exports = { Bench, HOST, FLOOR, SURF, median, option, treePss, sleep };
