'use strict';
// Memory: proportional set size (PSS, from /proc/<pid>/smaps_rollup) of the
// program and every process below it (WebKit's web and network processes)
// once the web application's page has loaded and settled, for qelora-desktop
// and for surf on the same page. Fresh profile for every start.
//
//   node bench/startup/memory.js [--runs 10] [--settle-ms 3000]
const { Bench, HOST, SURF, median, option, treePss, sleep } = require('./lib');

async function measure(bench, runs, settleMs = 3000) {
  const url = `${bench.server.origin}/trade`;
  const loaded = bench.appLoaded('/trade');
  const host = [];
  const surf = [];
  let lastParts = {};
  for (let i = 0; i < runs; i++) {
    for (const which of i % 2 ? ['host', 'surf'] : ['surf', 'host']) {
      const run =
        which === 'host'
          ? await bench.run(HOST, [], { ...bench.profile().env, QEL_DESKTOP_WEB_URL: bench.server.origin }, loaded)
          : await bench.run(SURF, [url], bench.profile().env, loaded);
      await sleep(settleMs);
      const pss = treePss(run.proc.pid);
      lastParts[which] = pss.parts;
      (which === 'host' ? host : surf).push(pss.total / 1024);
      await bench.stop(run);
    }
  }
  const h = median(host);
  const r = median(surf);
  return { figure: 'memory (PSS)', unit: 'MiB', host: h, reference: r, referenceName: 'surf', ratio: h / r, target: '≤ 1.10', ok: h / r <= 1.1, samples: { host, surf }, processes: lastParts };
}

module.exports = { measure };

if (require.main === module) {
  (async () => {
    const bench = await Bench.create();
    try {
      console.log(JSON.stringify(await measure(bench, Number(option('runs', 10)), Number(option('settle-ms', 3000))), null, 2));
    } finally {
      await bench.close();
    }
  })().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}
