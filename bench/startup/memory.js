'use strict';
// Memory: proportional set size (PSS, from /proc/<pid>/smaps_rollup) of the
// program and every process below it (WebKit's web and network processes, the
// crash-recovery supervisor) once the web application's page has loaded and
// settled, for qelora-desktop (and today's build with QEL_BENCH_BASELINE) and
// for surf on the same page, in total and per process. Fresh profile for every
// start.
//
//   node bench/startup/memory.js [--runs 10] [--settle-ms 3000]
const { SURF, hosts, rotation, median, option, treePss, sleep, runScript } = require('./lib');

const MiB = (kib) => kib / 1024;

async function measure(bench, runs, settleMs = 3000) {
  const url = `${bench.server.origin}/trade`;
  const loaded = bench.appLoaded('/trade');
  const programs = [
    ...hosts().map((h) => ({ name: h.name, start: () => bench.runHost(h.binary, loaded) })),
    { name: 'surf', start: () => bench.run(SURF, [url], bench.profile().env, loaded) },
  ];
  const samples = Object.fromEntries(programs.map((p) => [p.name, { total: [], roles: {} }]));
  for (let i = 0; i < runs; i++) {
    for (const name of rotation(Object.keys(samples), i)) {
      const run = await programs.find((p) => p.name === name).start();
      await sleep(settleMs);
      const pss = treePss(run.proc.pid);
      await bench.stop(run);
      samples[name].total.push(MiB(pss.total));
      for (const [role, kib] of Object.entries(pss.roles)) (samples[name].roles[role] ??= []).push(MiB(kib));
    }
  }
  // A role missing from some runs (a supervisor that failed to start) counts 0 there.
  const value = (name, role) => {
    const s = samples[name];
    if (!s) return undefined;
    if (!role) return median(s.total);
    const list = [...(s.roles[role] ?? [])];
    while (list.length < s.total.length) list.push(0);
    return median(list);
  };
  const row = (figure, role, reference, target, ok) => ({
    figure,
    unit: 'MiB',
    today: value('today', role),
    new: value('new', role),
    reference,
    referenceName: reference === undefined ? undefined : 'surf',
    compare: target.includes('×') ? 'ratio' : 'difference',
    target,
    ok: ok(value('new', role)),
  });
  const surf = (role) => value('surf', role);
  const rows = [
    row('whole-tree PSS 3 s after `load`', null, surf(), '≤ 1.00 × surf', (v) => v / surf() <= 1.0),
    row('  host process', 'host', surf('host'), '≤ surf + 5 MiB', (v) => v - surf('host') <= 5),
    row('  web process', 'web', surf('web'), '≤ surf + 5 MiB', (v) => v - surf('web') <= 5),
    row('  network process', 'network', surf('network'), '—', () => undefined),
    row('  crash-recovery supervisor', 'supervisor', undefined, '≤ 3 MiB', (v) => v <= 3),
  ];
  rows[0].samples = samples;
  return rows;
}

module.exports = { measure };

if (require.main === module) {
  runScript(async (bench) => {
    const runs = Number(option('runs', 10));
    console.log(JSON.stringify(await measure(bench, runs, Number(option('settle-ms', 3000))), null, 2));
  });
}
