'use strict';
// Every figure of the real binary in one run, side by side, as a Markdown
// table (the one in bench/README.md): today's value, the new one, the
// reference and the target. Today's value is measured in the same rounds when
// QEL_BENCH_BASELINE names today's build; otherwise it is the one recorded in
// today.json (marked *). The raw samples go to --json FILE when given.
//
//   node bench/startup/run.js [--runs 10] [--json build/bench-startup.json]
const fs = require('node:fs');
const path = require('node:path');
const { BASELINE, option, loadSnapshot, loadBetween, runScript } = require('./lib');

const RECORDED = path.join(__dirname, 'today.json');

function fmt(value, unit) {
  if (value === undefined || value === null || Number.isNaN(value)) return '';
  if (unit === 'calls/s' || unit === 'req/s') return value.toFixed(0);
  if (unit === 'ms') return value < 100 ? value.toFixed(1) : value.toFixed(0);
  return value.toFixed(1);
}

function comparison(row) {
  if (row.reference === undefined || row.new === undefined) return '';
  if (row.compare === 'ratio') return `${(row.new / row.reference).toFixed(2)} ×`;
  if (row.compare === 'difference') {
    const d = row.new - row.reference;
    return `${d >= 0 ? '+' : ''}${d.toFixed(1)} ${row.unit}`;
  }
  return '';
}

runScript(async (bench) => {
  const runs = Number(option('runs', 10));
  const recorded = !BASELINE && fs.existsSync(RECORDED) ? JSON.parse(fs.readFileSync(RECORDED, 'utf8')) : null;
  const rows = [];
  const before = loadSnapshot();
  for (const name of ['startup', 'memory', 'roundtrip', 'load']) {
    process.stderr.write(`bench: ${name} (${runs} runs each)...\n`);
    rows.push(...(await require(`./${name}`).measure(bench, runs)));
  }
  const load = loadBetween(before, loadSnapshot());
  if (recorded) for (const row of rows) row.today ??= recorded.figures[row.figure.trim()];
  const mark = recorded ? '*' : '';
  console.log(`| figure | today${mark} | new | reference | new vs reference | target | met |`);
  console.log(`|---|---|---|---|---|---|---|`);
  for (const r of rows) {
    const ref = r.reference === undefined ? '' : `${fmt(r.reference, r.unit)} (${r.referenceName})`;
    const met = r.ok === undefined ? '' : r.ok ? 'yes' : 'no';
    console.log(
      `| ${r.figure} (${r.unit}) | ${fmt(r.today, r.unit)} | ${fmt(r.new, r.unit)} | ${ref} | ${comparison(r)} | ${r.target} | ${met} |`,
    );
  }
  console.log(`\nMedians of ${runs} paired, alternating runs.`);
  console.log(
    `Machine: ${load.cores} cores; over the run ${load.busyCores.toFixed(1)} cores busy on average, load average ${load.loadavg.toFixed(1)} at the end.`,
  );
  if (recorded) console.log(`* today: recorded in bench/startup/today.json (${recorded.note}).`);
  const json = option('json');
  if (json) fs.writeFileSync(json, JSON.stringify({ runs, date: new Date().toISOString(), load, rows }, null, 2));
});
