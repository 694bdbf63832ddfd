'use strict';
// Crash recovery of the real binary, reported (never asserted):
//
//   recovery time  SIGKILL of a running qelora-desktop until the instance its
//                  supervisor relaunches has loaded the web application's page
//                  (its `load` report reaches the fixture server); median of
//                  --runs (default 5). The floor is the first relaunch delay
//                  (1 s) plus up to one supervisor poll (250 ms) plus a cold
//                  start, measured here too (spawn until the same `load`).
//   idle cost      CPU time (/proc/<pid>/schedstat, in nanoseconds) the supervisor
//                  uses while it watches a running application for
//                  --idle-seconds (default 60), as a share of one core.
//
//   node bench/crash_recovery/recovery.js [--runs 5] [--idle-seconds 60]
const fs = require('node:fs');
const path = require('node:path');
const { Bench, HOST, median, option, sleep } = require('../startup/lib.js');

const RUNS = Number(option('runs', process.env.QEL_BENCH_RUNS || 5));
const IDLE_SECONDS = Number(option('idle-seconds', 60));

// The supervisor of `pid`: its child running in supervisor mode.
function supervisorOf(pid) {
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid !== pid) continue;
      const cmdline = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
      if (cmdline[1] === '--qel-crash-supervisor') return Number(entry);
    } catch {}
  }
  return null;
}

// Time on a CPU in nanoseconds; /proc/<pid>/stat counts whole clock ticks,
// too coarse for a process that wakes for a few microseconds at a time.
function cpuNanoseconds(pid) {
  return Number(fs.readFileSync(`/proc/${pid}/schedstat`, 'utf8').split(' ')[0]);
}

async function killGroup(pid) {
  for (const signal of ['SIGTERM', 'SIGKILL']) {
    try {
      process.kill(-pid, signal);
    } catch {
      return;
    }
    await sleep(1500);
  }
}

async function main() {
  const bench = await Bench.create();
  const loaded = bench.appLoaded('/trade');
  const cold = [];
  const recovery = [];
  let idle = null;
  try {
    for (let i = 0; i < RUNS; ++i) {
      const { env } = bench.profile();
      env.QEL_DESKTOP_WEB_URL = bench.server.origin;
      const run = await bench.run(HOST, [], env, loaded);
      cold.push(run.ms);

      if (i === 0 && IDLE_SECONDS > 0) {
        const supervisor = supervisorOf(run.proc.pid);
        if (supervisor) {
          const before = cpuNanoseconds(supervisor);
          const started = performance.now();
          await sleep(IDLE_SECONDS * 1000);
          const seconds = (performance.now() - started) / 1000;
          const cpu = (cpuNanoseconds(supervisor) - before) / 1e9;
          idle = { seconds, cpu_seconds: cpu, share_of_core: cpu / seconds };
        }
      }

      const since = bench.server.mark();
      const killed = performance.now();
      process.kill(run.proc.pid, 'SIGKILL');
      const report = await bench.server.waitFor(loaded, { since, timeout: 30000, what: 'the relaunched page' });
      recovery.push(report.at - killed);
      // The relaunched instance and its supervisor stay in the killed host's group.
      await killGroup(run.proc.pid);
    }
  } finally {
    await bench.close();
  }

  const result = {
    runs: RUNS,
    recovery_ms: { median: median(recovery), samples: recovery.map(Math.round) },
    cold_start_ms: { median: median(cold), samples: cold.map(Math.round) },
    floor_ms: 1000 + 250 + median(cold),
    idle,
  };
  console.log(`recovery (SIGKILL -> relaunched page loaded), median of ${RUNS}: ${result.recovery_ms.median.toFixed(0)} ms`);
  console.log(`cold start, median of ${RUNS}: ${result.cold_start_ms.median.toFixed(0)} ms`);
  console.log(`floor (1000 ms delay + 250 ms poll + cold start): ${result.floor_ms.toFixed(0)} ms`);
  if (idle)
    console.log(
      `supervisor idle: ${(idle.cpu_seconds * 1000).toFixed(1)} ms CPU over ${idle.seconds.toFixed(1)} s = ` +
        `${(idle.share_of_core * 100).toFixed(4)} % of one core (target < 0.1 %)`,
    );
  const json = option('json', null);
  if (json) fs.writeFileSync(json, JSON.stringify(result, null, 2));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
