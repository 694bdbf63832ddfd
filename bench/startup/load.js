'use strict';
// Page calls while the engine is busy: the 99th-percentile round trip of
// desktop_settings_get from the page (route /roundtrip) while the engine sends
// 1,000 desktop.settings.get requests a second (load_engine.mjs, published by
// the fixture web application as the engine bundle), against the same figure
// with an engine that runs but sends nothing. Every run publishes its own
// bundle, so the page can wait for that very engine before it measures.
//
//   node bench/startup/load.js [--runs 10] [--calls 3000] [--rate 1000]
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { hosts, rotation, median, option, runScript } = require('./lib');

const TEMPLATE = fs.readFileSync(path.join(__dirname, 'load_engine.mjs'), 'utf8');
const MANIFEST = '/desktop-engine/manifest.json';
let nextRun = 0;

function publishEngine(server, rate) {
  const run = `r${++nextRun}-${rate}`;
  const bundle = Buffer.from(TEMPLATE.replace('__QEL_BENCH_RUN__', run).replace('__QEL_BENCH_RATE__', String(rate)));
  const sha256 = crypto.createHash('sha256').update(bundle).digest('hex');
  const file = `qel-desktop-host-${sha256.slice(0, 16)}.mjs`;
  const manifest = { manifestVersion: 1, file, sha256, bytes: bundle.length };
  server.publish(MANIFEST, JSON.stringify(manifest), 'application/json');
  server.publish(`/desktop-engine/${file}`, bundle, 'text/javascript');
  return {
    run,
    // The other figures run without an engine, as the web application does today.
    withdraw: () => {
      server.files.delete(MANIFEST);
      server.files.delete(`/desktop-engine/${file}`);
    },
  };
}

async function measure(bench, runs, calls = 3000, rate = 1000) {
  const done = (r) => r.kind === 'roundtrip' && r.top;
  const modes = { busy: rate, idle: 0 };
  const programs = hosts().flatMap((h) => Object.keys(modes).map((mode) => ({ key: `${h.name}/${mode}`, host: h, mode })));
  const samples = Object.fromEntries(programs.map((p) => [p.key, { p99: [], p50: [], perSecond: [], answered: [] }]));
  let resolutionMs = Infinity;
  for (let i = 0; i < runs; i++) {
    for (const key of rotation(Object.keys(samples), i)) {
      const { host, mode } = programs.find((p) => p.key === key);
      const engine = publishEngine(bench.server, modes[mode]);
      const since = bench.server.mark();
      let run;
      try {
        const route = `/roundtrip?calls=${calls}&engine=${engine.run}`;
        run = await bench.runHost(host.binary, done, { lastRoute: route, timeout: 90000 });
      } finally {
        engine.withdraw();
      }
      await bench.stop(run);
      if (run.report.error) throw new Error(`${key}: ${run.report.error}`);
      if (run.report.channel !== 'desktop_settings_get') throw new Error(`host page used ${run.report.channel}`);
      // The engine's answered requests a second while the page measured.
      const stats = bench.server.reports.slice(since).filter((r) => r.kind === 'engine-stats' && r.run === engine.run);
      const during = stats.filter((r) => r.at >= run.report.at - run.report.ms && r.at <= run.report.at);
      if (during.length >= 2) {
        const [a, b] = [during[0], during[during.length - 1]];
        samples[key].answered.push(((b.answered - a.answered) * 1000) / (b.ms - a.ms));
      }
      samples[key].p99.push(run.report.p99Ms);
      samples[key].p50.push(run.report.p50Ms);
      samples[key].perSecond.push(run.report.perSecond);
      if (run.report.resolutionMs > 0) resolutionMs = Math.min(resolutionMs, run.report.resolutionMs);
    }
  }
  const value = (name, mode, what = 'p99') => {
    const s = samples[`${name}/${mode}`];
    return s && s[what].length ? median(s[what]) : undefined;
  };
  const row = (figure, mode, what, unit) => ({
    figure,
    unit,
    today: value('today', mode, what),
    new: value('new', mode, what),
  });
  const busy = row('`desktop_settings_get` p99 round trip, engine at 1,000 req/s', 'busy', 'p99', 'ms');
  Object.assign(busy, {
    reference: value('new', 'idle'),
    referenceName: 'idle engine',
    compare: 'ratio',
    target: 'reported',
    ok: undefined,
  });
  return [
    busy,
    { ...row('  the same, idle engine', 'idle', 'p99', 'ms'), target: '—' },
    { ...row('  engine requests answered while the page measured', 'busy', 'answered', 'req/s'), target: '—' },
    { ...row('  page calls per second, engine at 1,000 req/s', 'busy', 'perSecond', 'calls/s'), target: '—' },
    { figure: '  page clock granularity', unit: 'ms', new: resolutionMs, target: '—', samples },
  ];
}

module.exports = { measure };

if (require.main === module) {
  runScript(async (bench) => {
    const runs = Number(option('runs', 10));
    console.log(JSON.stringify(await measure(bench, runs, Number(option('calls', 3000)), Number(option('rate', 1000))), null, 2));
  });
}
