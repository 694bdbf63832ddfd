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
// Today's build, kept aside before a change (a copy of build/qelora-desktop
// with qel-node beside it): when set, every figure measures it too, in the
// same rounds, so the old and the new value come from one run.
const BASELINE = process.env.QEL_BENCH_BASELINE || '';

// The desktop hosts under measurement: `today` (only with QEL_BENCH_BASELINE)
// and `new` (the build).
function hosts() {
  const list = [];
  if (BASELINE) list.push({ name: 'today', binary: BASELINE });
  list.push({ name: 'new', binary: HOST });
  return list;
}

// The order of round `i`: every program goes first in turn.
function rotation(names, i) {
  const k = ((i % names.length) + names.length) % names.length;
  return [...names.slice(k), ...names.slice(0, k)];
}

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
    const bus = await startBus({ PATH: process.env.PATH, XDG_RUNTIME_DIR: runtime }, path.join(bench.root, 'bus'));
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

  // Starts a desktop host on a fresh profile against the fixture web application.
  runHost(binary, match, { lastRoute, timeout } = {}) {
    const env = { ...this.profile({ lastRoute }).env, QEL_DESKTOP_WEB_URL: this.server.origin };
    return this.run(binary, [], env, match, { timeout });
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

// What a process of the tree below `root` is: the program itself, WebKit's
// web or network process, the crash-recovery supervisor, or something else.
function processRole(pid, root) {
  if (pid === root) return 'host';
  const comm = fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  if (comm.startsWith('WebKitWebProces')) return 'web';
  if (comm.startsWith('WebKitNetworkPr')) return 'network';
  const cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
  if (cmdline[1] === '--qel-crash-supervisor') return 'supervisor';
  return comm;
}

// Proportional set size of the process and all its descendants, in KiB, with
// the share of each role (several processes of one role add up).
function treePss(pid) {
  let total = 0;
  const parts = [];
  const roles = {};
  const privateRoles = {};
  let privateTotal = 0;
  for (const p of processTree(pid)) {
    try {
      const rollup = fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(rollup)?.[1] ?? 0);
      const kib = field('Pss');
      // Memory of this process alone: unlike PSS, it does not shrink when
      // other programs on the machine map the same libraries.
      const privateKib = field('Private_Clean') + field('Private_Dirty');
      const name = fs.readFileSync(`/proc/${p}/comm`, 'utf8').trim();
      const role = processRole(p, pid);
      parts.push({ pid: p, name, role, kib, privateKib });
      roles[role] = (roles[role] ?? 0) + kib;
      privateRoles[role] = (privateRoles[role] ?? 0) + privateKib;
      total += kib;
      privateTotal += privateKib;
    } catch {}
  }
  return { total, parts, roles, privateTotal, privateRoles };
}

// Load average and the share of busy CPU time over `ms`, from /proc: how
// loaded the machine was while a figure was measured.
function loadSnapshot() {
  const [one, five, fifteen] = fs.readFileSync('/proc/loadavg', 'utf8').split(' ').map(Number);
  const cpu = fs.readFileSync('/proc/stat', 'utf8').split('\n')[0].trim().split(/\s+/).slice(1).map(Number);
  const idle = cpu[3] + (cpu[4] ?? 0);
  const all = cpu.reduce((a, b) => a + b, 0);
  return { one, five, fifteen, idle, all, cores: os.cpus().length };
}

function loadBetween(before, after) {
  const all = after.all - before.all;
  const busy = all - (after.idle - before.idle);
  return { loadavg: after.one, busyCores: all > 0 ? (busy / all) * after.cores : 0, cores: after.cores };
}

// A script's command line: `body` gets one Bench for the whole run, which is
// closed afterwards; a failure is printed and ends the process with status 1.
function runScript(body) {
  (async () => {
    const bench = await Bench.create();
    try {
      await body(bench);
    } finally {
      await bench.close();
    }
  })().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}

module.exports = {
  Bench, BUILD, HOST, FLOOR, SURF, BASELINE, hosts, rotation, median, option, treePss, sleep, loadSnapshot, loadBetween,
  runScript,
};
