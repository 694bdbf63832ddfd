'use strict';
// Command round trip: sequential desktop_settings_get calls per second from the
// page through the desktop bridge, against the floor: a bare WebKitGTK window
// whose script-message handler answers at once (floor/floor.c). The page
// (/roundtrip) warms up with 200 calls, then times `calls` calls in a row.
//
//   node bench/startup/roundtrip.js [--runs 10] [--calls 3000]
const { Bench, HOST, FLOOR, median, option } = require('./lib');

async function measure(bench, runs, calls = 3000) {
  const route = `/roundtrip?calls=${calls}`;
  const done = (r) => r.kind === 'roundtrip' && r.top;
  const host = [];
  const floor = [];
  for (let i = 0; i < runs; i++) {
    for (const which of i % 2 ? ['host', 'floor'] : ['floor', 'host']) {
      const run =
        which === 'host'
          ? await bench.run(HOST, [], { ...bench.profile({ lastRoute: route }).env, QEL_DESKTOP_WEB_URL: bench.server.origin }, done, { timeout: 60000 })
          : await bench.run(FLOOR, [`${bench.server.origin}${route}`], bench.profile().env, done, { timeout: 60000 });
      await bench.stop(run);
      if (run.report.error) throw new Error(`${which}: ${run.report.error}`);
      if (which === 'host' && run.report.channel !== 'desktop_settings_get') throw new Error(`host page used ${run.report.channel}`);
      (which === 'host' ? host : floor).push(run.report.perSecond);
    }
  }
  const h = median(host);
  const r = median(floor);
  return { figure: 'command round trip', unit: 'calls/s', host: h, reference: r, referenceName: 'floor', ratio: h / r, target: '≥ 0.8', ok: h / r >= 0.8, samples: { host, floor } };
}

module.exports = { measure };

if (require.main === module) {
  (async () => {
    const bench = await Bench.create();
    try {
      console.log(JSON.stringify(await measure(bench, Number(option('runs', 10)), Number(option('calls', 3000))), null, 2));
    } finally {
      await bench.close();
    }
  })().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}
