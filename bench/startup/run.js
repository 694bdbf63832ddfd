'use strict';
// All three figures in one run, side by side, as a Markdown table (the one in
// bench/README.md); the raw samples go to --json FILE when given.
//
//   node bench/startup/run.js [--runs 10] [--json build/bench-startup.json]
const fs = require('node:fs');
const { Bench, option } = require('./lib');

const fmt = (value, unit) => (unit === 'calls/s' ? value.toFixed(0) : value.toFixed(1));

(async () => {
  const runs = Number(option('runs', 10));
  const bench = await Bench.create();
  const results = [];
  try {
    for (const name of ['startup', 'memory', 'roundtrip']) {
      process.stderr.write(`bench: ${name} (${runs} runs each)...\n`);
      results.push(await require(`./${name}`).measure(bench, runs));
    }
  } finally {
    await bench.close();
  }
  console.log(`| figure | qelora-desktop | reference | ratio | target | met |`);
  console.log(`|---|---|---|---|---|---|`);
  for (const r of results) {
    console.log(
      `| ${r.figure}, median of ${runs} (${r.unit}) | ${fmt(r.host, r.unit)} | ${fmt(r.reference, r.unit)} (${r.referenceName}) | ${r.ratio.toFixed(2)} | ${r.target} | ${r.ok ? 'yes' : 'no'} |`,
    );
  }
  const json = option('json');
  if (json) fs.writeFileSync(json, JSON.stringify({ runs, date: new Date().toISOString(), results }, null, 2));
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
