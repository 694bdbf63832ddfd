'use strict';
// The time an update takes the user, next to a cold start of the same
// installed program. Each round installs afresh (cmake --install into a new
// prefix, the update test build in the program's place), starts the program
// from there in a fresh private session and times:
//
//   cold start  from just before spawn until the web application's page
//               reports its load event;
//   update      from the page's updates.install() call until the newer
//               version's page reports its load event (download and
//               verification of the signed package, unpack and swap, engine
//               stop, restart in place, start-up of the new image).
//
// node bench/updates/restart.js [--runs N]   (after make build)
// Figures are printed, never asserted.
const fs = require('node:fs');
const path = require('node:path');
const { launch } = require('../../tests/e2e/lib/harness');
const u = require('../../tests/e2e/lib/update_fixture');

const runsArg = process.argv.indexOf('--runs');
const RUNS = runsArg >= 0 ? Number(process.argv[runsArg + 1]) : Number(process.env.QEL_BENCH_RUNS || 5);

const median = (xs) => {
  const sorted = [...xs].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

async function round() {
  const cleanups = [];
  const t = { after: (fn) => cleanups.push(fn) };
  const work = u.workDir();
  try {
    const trust = u.makeTrust(work);
    const installed = u.install(path.join(work, 'prefix'));
    const pkg = u.makePackage(work, trust, installed.dir);
    const s = await launch(t, { start: false, binary: installed.link, fixture: { tls: trust.tls } });
    u.publishRelease(s.server, pkg);

    const started = performance.now();
    s.start();
    const page = await s.waitForApp({ timeout: 60000 });
    const cold = performance.now() - started;

    const check = await s.exec(page.doc, 'return await __fixture.settle(window.__QEL_DESKTOP__.updates.check())');
    if (check.status !== 'resolved' || !check.value.available) throw new Error(`check: ${JSON.stringify(check)}`);
    const mark = s.mark();
    const asked = performance.now();
    s.send(page.doc, 'window.__QEL_DESKTOP__.updates.install();');
    await s.waitForApp({ since: mark, timeout: 60000 });
    const update = performance.now() - asked;
    return { cold, update, packageBytes: pkg.bytes.length };
  } finally {
    for (const fn of cleanups.reverse()) await fn();
    fs.rmSync(work, { recursive: true, force: true });
  }
}

async function main() {
  const missing = u.missingBuilds();
  if (missing.length) throw new Error(`test builds not built: ${missing.join(', ')} (make build)`);
  const samples = [];
  for (let i = 0; i < RUNS; i++) {
    const sample = await round();
    samples.push(sample);
    process.stderr.write(`round ${i + 1}: cold start ${sample.cold.toFixed(0)} ms, update ${sample.update.toFixed(0)} ms\n`);
  }
  const cold = median(samples.map((x) => x.cold));
  const update = median(samples.map((x) => x.update));
  const mib = (samples[0].packageBytes / (1 << 20)).toFixed(1);
  console.log(`| figure | median of ${RUNS} (ms) |`);
  console.log('|---|---|');
  console.log(`| cold start of the installed program | ${cold.toFixed(0)} |`);
  console.log(`| updates.install() to the new version's page load (${mib} MiB package) | ${update.toFixed(0)} |`);
  console.log(`| update / cold start | ${(update / cold).toFixed(2)} |`);
}

main().then(
  () => process.exit(0),
  (e) => {
    console.error(e);
    process.exit(1);
  },
);
