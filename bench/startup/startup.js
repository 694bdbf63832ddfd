'use strict';
// Cold start: from just before the process is spawned until the web
// application's page reports its `load` event to the fixture server, for
// qelora-desktop (launcher page, bootstrap, then the app; today's build too
// when QEL_BENCH_BASELINE names it) and for surf loading the same URL
// directly. Fresh profile for every start; one uncounted warm-up round.
//
//   node bench/startup/startup.js [--runs 10]
const { SURF, hosts, rotation, median, option, runScript } = require('./lib');

async function measure(bench, runs) {
  const url = `${bench.server.origin}/trade`;
  const loaded = bench.appLoaded('/trade');
  const programs = [
    ...hosts().map((h) => ({ name: h.name, start: () => bench.runHost(h.binary, loaded) })),
    { name: 'surf', start: () => bench.run(SURF, [url], bench.profile().env, loaded) },
  ];
  const samples = Object.fromEntries(programs.map((p) => [p.name, []]));
  for (let i = -1; i < runs; i++) {
    for (const name of rotation(Object.keys(samples), i)) {
      const run = await programs.find((p) => p.name === name).start();
      await bench.stop(run);
      if (i >= 0) samples[name].push(run.ms);
    }
  }
  const value = (name) => (samples[name] ? median(samples[name]) : undefined);
  return [
    {
      figure: 'cold start to the app page `load`',
      unit: 'ms',
      today: value('today'),
      new: value('new'),
      reference: value('surf'),
      referenceName: 'surf',
      compare: 'ratio',
      target: '≤ 1.00 × surf',
      ok: value('new') / value('surf') <= 1.0,
      samples,
    },
  ];
}

module.exports = { measure };

if (require.main === module) {
  runScript(async (bench) => {
    console.log(JSON.stringify(await measure(bench, Number(option('runs', 10))), null, 2));
  });
}
