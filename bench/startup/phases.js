'use strict';
// Where a cold start's time goes, for qelora-desktop, the bare WebKit window of
// the round-trip floor and surf on the same page, side by side: each program
// runs with phases_shim.so preloaded (it notes when each process starts and
// when the program initialises the toolkit, creates its web context, asks for
// its first load and serves a page of its own), and the fixture server notes
// when /trade is requested and reports its `load`. Every figure is the median
// time since just before the spawn, in ms; reported, never asserted.
//
//   node bench/startup/phases.js [--runs 7]
const fs = require('node:fs');
const path = require('node:path');
const { HOST, FLOOR, SURF, BUILD, rotation, median, option, runScript } = require('./lib');

const SHIM = process.env.QEL_BENCH_PHASES_SHIM || path.join(BUILD, 'bench', 'startup', 'tools', 'phases_shim.so');

const PHASES = [
  ['toolkit', 'the toolkit starts (`gtk_init`): the program and its libraries are loaded'],
  ['web-context', 'the web context exists (WebKit sets up its display and process pool)'],
  ['load-uri', 'the first load is asked for (`webkit_web_view_load_uri`)'],
  ['web-process', 'the web process starts'],
  ['first-page', 'the first page is requested (qelora-desktop: its launcher page)'],
  ['app-requested', 'the web application (/trade) is requested'],
  ['app-load', 'the web application reports its `load`'],
];

// The events of one start, as times since the spawn: the first of each kind.
function phasesOf(file, rootPid, startedEpoch, trade, load) {
  const times = {};
  const first = (name, ms) => {
    if (times[name] === undefined || ms < times[name]) times[name] = ms;
  };
  const lines = fs.existsSync(file) ? fs.readFileSync(file, 'utf8').trim().split('\n') : [];
  for (const line of lines) {
    const [event, pid, at] = line.split(' ');
    const ms = Number(at) - startedEpoch;
    if (event.startsWith('start:WebKitWebProcess')) first('web-process', ms);
    if (Number(pid) !== rootPid) continue;
    if (event === 'toolkit' || event === 'web-context' || event === 'load-uri') first(event, ms);
    if (event === 'scheme-request') first('first-page', ms);
  }
  const toEpoch = (t) => performance.timeOrigin + t - startedEpoch;
  if (trade !== undefined) {
    first('app-requested', toEpoch(trade));
    if (times['first-page'] === undefined) first('first-page', toEpoch(trade));
  }
  first('app-load', toEpoch(load));
  return times;
}

async function measure(bench, runs) {
  if (!fs.existsSync(SHIM)) throw new Error(`${SHIM} is missing; run 'make build' first`);
  const url = `${bench.server.origin}/trade`;
  const loaded = bench.appLoaded('/trade');
  const requests = [];
  const push = bench.server.requests.push.bind(bench.server.requests);
  bench.server.requests.push = (p) => {
    requests.push({ path: p, at: performance.now() });
    return push(p);
  };
  const programs = {
    'qelora-desktop': (env) => bench.run(HOST, [], { ...env, QEL_DESKTOP_WEB_URL: bench.server.origin }, loaded),
    floor: (env) => bench.run(FLOOR, [url], env, loaded),
    surf: (env) => bench.run(SURF, [url], env, loaded),
  };
  const samples = Object.fromEntries(Object.keys(programs).map((name) => [name, []]));
  for (let i = -1; i < runs; i++) {
    for (const name of rotation(Object.keys(programs), i)) {
      const file = path.join(bench.root, `phases-${name}-${i}.txt`);
      const env = { ...bench.profile().env, LD_PRELOAD: SHIM, QEL_BENCH_PHASES: file };
      requests.length = 0;
      const startedEpoch = performance.timeOrigin + performance.now();
      const run = await programs[name](env);
      const trade = requests.find((r) => r.path.startsWith('/trade'))?.at;
      await bench.stop(run);
      if (i >= 0) samples[name].push(phasesOf(file, run.proc.pid, startedEpoch, trade, run.report.at));
    }
  }
  const rows = PHASES.map(([key, what]) => {
    const row = { phase: key, what };
    for (const name of Object.keys(programs)) {
      const values = samples[name].map((s) => s[key]).filter((v) => v !== undefined);
      row[name] = values.length ? median(values) : undefined;
    }
    return row;
  });
  return { rows, samples };
}

function table({ rows }) {
  const names = ['qelora-desktop', 'floor', 'surf'];
  const cell = (v) => (v === undefined ? '—' : v.toFixed(0));
  const out = [`| after the spawn (ms, median) | ${names.join(' | ')} |`, `|---|${names.map(() => '---|').join('')}`];
  for (const row of rows) out.push(`| ${row.what} | ${names.map((n) => cell(row[n])).join(' | ')} |`);
  return out.join('\n');
}

module.exports = { measure, table };

if (require.main === module) {
  runScript(async (bench) => {
    const runs = Number(option('runs', 7));
    const result = await measure(bench, runs);
    console.log(table(result));
    console.log(`\nMedians of ${runs} alternating runs, each program with phases_shim.so preloaded.`);
  });
}
