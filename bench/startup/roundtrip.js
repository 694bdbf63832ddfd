'use strict';
// Command round trip: sequential desktop_settings_get calls per second from the
// page through the desktop bridge (today's build too with QEL_BENCH_BASELINE),
// against the floor: a bare WebKitGTK window whose script-message handler
// answers at once (floor/floor.c). The page (/roundtrip) warms up with 200
// calls, then times `calls` calls in a row.
//
//   node bench/startup/roundtrip.js [--runs 10] [--calls 3000]
const { FLOOR, hosts, rotation, median, option, runScript } = require('./lib');

async function measure(bench, runs, calls = 3000) {
  const route = `/roundtrip?calls=${calls}`;
  const done = (r) => r.kind === 'roundtrip' && r.top;
  const programs = [
    ...hosts().map((h) => ({
      name: h.name,
      start: () => bench.runHost(h.binary, done, { lastRoute: route, timeout: 60000 }),
    })),
    {
      name: 'floor',
      start: () => bench.run(FLOOR, [`${bench.server.origin}${route}`], bench.profile().env, done, { timeout: 60000 }),
    },
  ];
  const samples = Object.fromEntries(programs.map((p) => [p.name, []]));
  for (let i = 0; i < runs; i++) {
    for (const name of rotation(Object.keys(samples), i)) {
      const run = await programs.find((p) => p.name === name).start();
      await bench.stop(run);
      if (run.report.error) throw new Error(`${name}: ${run.report.error}`);
      if (name !== 'floor' && run.report.channel !== 'desktop_settings_get')
        throw new Error(`host page used ${run.report.channel}`);
      samples[name].push(run.report.perSecond);
    }
  }
  const value = (name) => (samples[name] ? median(samples[name]) : undefined);
  return [
    {
      figure: 'page calls (`desktop_settings_get`, sequential)',
      unit: 'calls/s',
      today: value('today'),
      new: value('new'),
      reference: value('floor'),
      referenceName: 'bare handler',
      compare: 'ratio',
      target: '≥ 1.00 × bare handler',
      ok: value('new') / value('floor') >= 1.0,
      samples,
    },
  ];
}

module.exports = { measure };

if (require.main === module) {
  runScript(async (bench) => {
    console.log(JSON.stringify(await measure(bench, Number(option('runs', 10)), Number(option('calls', 3000))), null, 2));
  });
}
