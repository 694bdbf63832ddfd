'use strict';
// The crash-recovery supervisor's own cost, reported (never asserted). The
// supervisor is started directly, as the registration starts it: the program
// with `--qel-crash-supervisor`, this process's id as its parent, the intent,
// history, log and ready paths in a fresh directory, the program, "--".
//
//   ready     from just before the spawn until the ready file appears, timed
//             by a native helper (bench/crash_recovery/spawn_ready) that starts
//             the supervisor as the application does: posix_spawn, then an
//             inotify wait; median of --runs (default 10). The same figure for
//             `touch` creating the file is printed as its floor.
//   PSS       Pss of /proc/<pid>/smaps_rollup, 1 s after ready
//   idle CPU  time on a CPU (/proc/<pid>/schedstat, nanoseconds) over
//             --idle-seconds (default 60) of watching, as a share of one
//             core; the clock ticks of /proc/<pid>/stat (utime + stime) are
//             printed beside it
//   libraries whether any GTK, GDK, WebKit, GLib, TLS, archive or ICU library
//             is mapped
//
//   node bench/crash_recovery/supervisor.js [--runs 10] [--idle-seconds 60] [--json FILE]
//                                           [--before PROGRAM]
//
// The "before" column is the build in which the supervisor was the whole
// application executable: with --before, that program measured side by side
// (alternating starts, the same idle minute); without it, the figures
// recorded in bench/README.md.
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '../..');
const BUILD = process.env.QEL_BENCH_BUILD || path.join(ROOT, 'build');
const PROGRAM = process.env.QEL_BENCH_BINARY || path.join(BUILD, 'qelora-desktop');
const SPAWN_READY = path.join(BUILD, 'bench', 'crash_recovery', 'tools', 'qel-bench-spawn-ready');

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 ? process.argv[i + 1] : fallback;
}
const RUNS = Number(option('runs', 10));
const IDLE_SECONDS = Number(option('idle-seconds', 60));

// Run A of bench/README.md.
const BEFORE = { ready_ms: 335.6, pss_mib: 42.0, idle_percent: 0.2352, gui_mapped: 'yes' };
const TARGET = { ready_ms: '≤ 20', pss_mib: '≤ 3', idle_percent: '≤ 0.05', gui_mapped: 'no' };

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

// Spawns a supervisor of `program` watching this process; resolves once its
// ready file exists.
function startSupervisor(program, dir) {
  const at = (name) => path.join(dir, name);
  fs.writeFileSync(at('intent.state'), 'armed\n');
  const args = ['--qel-crash-supervisor', String(process.pid), at('intent.state'), at('restart-history.json'),
    at('crash-recovery.log'), at('ready.state'), program, '--'];
  return new Promise((resolve, reject) => {
    const watcher = fs.watch(dir);
    let proc = null;
    let started = 0;
    let settled = false;
    const done = (error) => {
      if (settled) return;
      settled = true;
      watcher.close();
      clearTimeout(timer);
      if (error) reject(error);
      else resolve({ proc, ms: performance.now() - started, intent: at('intent.state') });
    };
    watcher.on('change', (_, name) => {
      if (name === 'ready.state' && fs.existsSync(at('ready.state'))) done();
    });
    const timer = setTimeout(() => done(new Error('the supervisor wrote no ready file in 5 s')), 5000);
    started = performance.now();
    proc = spawn(program, args, { stdio: 'ignore' });
    proc.on('error', done);
    proc.on('exit', (code) => {
      if (!fs.existsSync(at('ready.state'))) done(new Error(`the supervisor ended with status ${code} before ready`));
    });
  });
}

// One start timed by the native helper, as the application starts its
// supervisor (posix_spawn, then a wait for the ready file); microseconds.
function timedStart(program, root) {
  const dir = fs.mkdtempSync(path.join(root, 'timed-'));
  const out = execFileSync(SPAWN_READY, ['1', dir, program], { encoding: 'utf8' });
  return Number(out.trim()) / 1000;
}

// Asks the supervisor to leave as an update hand-off does, and waits for its end.
async function stopSupervisor({ proc, intent }) {
  if (proc.exitCode !== null) return;
  const ended = new Promise((resolve) => proc.on('exit', resolve));
  fs.writeFileSync(`${intent}.tmp`, 'update_handoff\n');
  fs.renameSync(`${intent}.tmp`, intent);
  const timeout = sleep(5000).then(() => proc.kill('SIGKILL'));
  await Promise.race([ended, timeout]);
}

const pssMiB = (pid) =>
  Number(/^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))[1]) / 1024;
const cpuNanoseconds = (pid) => Number(fs.readFileSync(`/proc/${pid}/schedstat`, 'utf8').split(' ')[0]);
function cpuTicks(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const rest = fields.slice(fields.lastIndexOf(')') + 2).split(' ');
  return Number(rest[11]) + Number(rest[12]);
}
const GUI = /^lib(gtk|gdk|webkit|javascriptcore|glib|gio|gobject|soup|curl|ssl|crypto|archive|icu)/;
function mappedLibraries(pid) {
  const files = new Set();
  for (const line of fs.readFileSync(`/proc/${pid}/maps`, 'utf8').split('\n')) {
    const file = line.split(/\s+/)[5];
    if (file && file.startsWith('/')) files.add(path.basename(file));
  }
  return [...files];
}

// The kept supervisors' memory and mappings, then their CPU over the same
// IDLE_SECONDS, side by side.
async function measureIdle(subjects) {
  await sleep(1000);
  for (const s of subjects) {
    const pid = s.kept.proc.pid;
    const files = mappedLibraries(pid);
    s.pss_mib = pssMiB(pid);
    s.files = files.length;
    s.gui = files.filter((f) => GUI.test(f));
    s.before = { ns: cpuNanoseconds(pid), ticks: cpuTicks(pid), at: performance.now() };
  }
  if (IDLE_SECONDS <= 0) return;
  await sleep(IDLE_SECONDS * 1000);
  for (const s of subjects) {
    const pid = s.kept.proc.pid;
    const seconds = (performance.now() - s.before.at) / 1000;
    const cpu = (cpuNanoseconds(pid) - s.before.ns) / 1e9;
    s.idle = { seconds, cpu_ms: cpu * 1000, percent: (cpu / seconds) * 100, ticks: cpuTicks(pid) - s.before.ticks };
  }
}

const figures = (s) => ({
  ready_ms: median(s.ready),
  pss_mib: s.pss_mib,
  idle_percent: s.idle ? s.idle.percent : null,
  gui_mapped: s.gui.length ? 'yes' : 'no',
});

async function main() {
  const programs = [PROGRAM];
  const beforeProgram = option('before', null);
  if (beforeProgram) programs.unshift(beforeProgram);
  for (const file of [...programs, SPAWN_READY])
    if (!fs.existsSync(file)) throw new Error(`${file} is missing; run 'make build' first`);
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qel-bench-supervisor-'));
  const subjects = [];
  const floor = [];
  let sleeper = null;
  let sleepLoop = null;
  try {
    // Alternating starts, so both programs and the floor see the same load.
    const starts = programs.map((program) => ({ program, ready: [], kept: null }));
    for (let i = 0; i < RUNS; ++i) {
      for (const s of starts) s.ready.push(timedStart(s.program, root));
      floor.push(timedStart('--floor', root));
    }
    // The supervisors whose memory and idle CPU are measured.
    for (const s of starts) s.kept = await startSupervisor(s.program, fs.mkdtempSync(path.join(root, 'kept-')));
    subjects.push(...starts);
    sleeper = spawn(SPAWN_READY, ['--sleep-loop'], { stdio: 'ignore' });
    sleepLoop = { kept: { proc: sleeper } };
    await measureIdle([...subjects, sleepLoop]);
  } finally {
    for (const s of subjects) if (s.kept) await stopSupervisor(s.kept);
    if (sleeper) sleeper.kill();
    fs.rmSync(root, { recursive: true, force: true });
  }

  const after = figures(subjects[subjects.length - 1]);
  const before = beforeProgram ? figures(subjects[0]) : BEFORE;
  const fmt = (value, digits) => (typeof value === 'number' ? value.toFixed(digits) : value ?? '–');
  const rows = [
    [`ready file after spawn, median of ${RUNS} (ms)`, 'ready_ms', 1],
    ['PSS 1 s after ready (MiB)', 'pss_mib', 1],
    [`idle CPU over ${IDLE_SECONDS} s (% of one core)`, 'idle_percent', 4],
    ['GTK/WebKit/GLib, TLS, archive or ICU libraries mapped', 'gui_mapped', 0],
  ];
  console.log(`before: ${beforeProgram || 'recorded in bench/README.md'}; after: ${PROGRAM}`);
  console.log('| figure | before | after | target |');
  console.log('|---|---|---|---|');
  for (const [label, key, digits] of rows)
    console.log(`| ${label} | ${fmt(before[key], digits)} | ${fmt(after[key], digits)} | ${TARGET[key]} |`);
  console.log(`floor of the ready figure (the same spawn and wait for touch creating the file), median of ${RUNS}: ` +
    `${median(floor).toFixed(1)} ms`);
  if (sleepLoop && sleepLoop.idle)
    console.log(`floor of the idle figure (a bare loop of 250 ms sleeps, same ${IDLE_SECONDS} s): ` +
      `${sleepLoop.idle.percent.toFixed(4)} % of one core`);
  for (const s of subjects) {
    console.log(`${s.program}:`);
    console.log(`  ready samples (ms): ${s.ready.map((ms) => ms.toFixed(1)).join(' ')}`);
    console.log(`  mapped files: ${s.files}${s.gui.length ? `, of them ${s.gui.join(' ')}` : ''}`);
    if (s.idle)
      console.log(`  idle: ${s.idle.cpu_ms.toFixed(2)} ms CPU in ${s.idle.seconds.toFixed(1)} s; ` +
        `/proc/<pid>/stat utime+stime: ${s.idle.ticks} clock ticks`);
  }
  const json = option('json', null);
  if (json) {
    const out = subjects.map(({ program, ready, pss_mib, files, gui, idle }) => ({ program, ready, pss_mib, files, gui, idle }));
    fs.writeFileSync(json, JSON.stringify({ floor_ms: floor, subjects: out }, null, 2));
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
