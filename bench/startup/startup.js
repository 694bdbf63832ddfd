'use strict';
// Cold start: from just before the process is spawned until the web
// application's page reports its `load` event to the fixture server, for
// qelora-desktop (launcher page, bootstrap, then the app) and for surf loading
// the same URL directly. Fresh profile for every start; one uncounted warm-up.
//
//   node bench/startup/startup.js [--runs 10]
const { Bench, HOST, SURF, median, option } = require('./lib');

async function measure(bench, runs) {
  const url = `${bench.server.origin}/trade`;
  const loaded = bench.appLoaded('/trade');
  const host = [];
  const surf = [];
  for (let i = -1; i < runs; i++) {
    const order = i % 2 ? ['host', 'surf'] : ['surf', 'host'];
    for (const which of order) {
      const run =
        which === 'host'
          ? await bench.run(HOST, [], { ...bench.profile().env, QEL_DESKTOP_WEB_URL: bench.server.origin }, loaded)
          : await bench.run(SURF, [url], bench.profile().env, loaded);
      await bench.stop(run);
      if (i >= 0) (which === 'host' ? host : surf).push(run.ms);
    }
  }
  const h = median(host);
  const r = median(surf);
  return { figure: 'cold start', unit: 'ms', host: h, reference: r, referenceName: 'surf', ratio: h / r, target: '≤ 1.15', ok: h / r <= 1.15, samples: { host, surf } };
}

module.exports = { measure };

if (require.main === module) {
  (async () => {
    const bench = await Bench.create();
    try {
      console.log(JSON.stringify(await measure(bench, Number(option('runs', 10))), null, 2));
    } finally {
      await bench.close();
    }
  })().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}
