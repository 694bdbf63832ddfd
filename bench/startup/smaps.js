'use strict';
// Where the memory of each WebKit process goes: starts qelora-desktop, the
// bare WebKit window of the round-trip floor and surf on the same page (/trade
// of the fixture web application), waits for the page's `load` and a settle
// time, and sums the PSS of every mapping of each process by kind (each shared
// library by name, the heap, anonymous memory by size class, the JavaScript
// heap's reservations...). Prints, per process role, the kinds whose PSS
// differs most between the programs, medians over the runs.
//
//   node bench/startup/smaps.js [--runs 3] [--settle-ms 3000] [--top 15]
const fs = require('node:fs');
const path = require('node:path');
const { HOST, FLOOR, SURF, BASELINE, median, option, sleep, treePss, runScript } = require('./lib');

// The kind of one mapping, from its smaps header line.
function kind(header, sizeKib) {
  const fields = header.trim().split(/\s+/);
  const name = fields.slice(5).join(' ');
  const perms = fields[1];
  if (name.startsWith('/')) {
    if (name.startsWith('/memfd:') || name.includes('(deleted)')) return `shared memory ${path.basename(name)}`;
    return `file ${path.basename(name)}`;
  }
  if (name === '[heap]') return 'malloc heap (brk)';
  if (name.startsWith('[stack')) return 'stacks';
  if (name.startsWith('/memfd:')) return `memfd ${name}`;
  if (name) return name;
  if (!perms.startsWith('rw')) return `anonymous ${perms}`;
  // Anonymous read-write memory by the size of its mapping: malloc arenas are
  // 64 MiB-aligned pieces, thread stacks 8 MiB, the JavaScript heap many
  // smaller or very large reservations.
  if (sizeKib >= 1 << 20) return 'anonymous rw, mapping ≥ 1 GiB (JS/bmalloc reservations)';
  if (sizeKib >= 65536) return 'anonymous rw, 64 MiB ≤ mapping < 1 GiB (malloc arenas, JS heap)';
  if (sizeKib >= 8192) return 'anonymous rw, 8 ≤ mapping < 64 MiB (thread stacks, arenas)';
  if (sizeKib >= 1024) return 'anonymous rw, 1 ≤ mapping < 8 MiB';
  return 'anonymous rw, mapping < 1 MiB';
}

function byKind(pid) {
  const groups = {};
  let current = null;
  let size = 0;
  for (const line of fs.readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    if (/^[0-9a-f]+-[0-9a-f]+ /.test(line)) {
      current = line;
      const [a, b] = line.split(' ')[0].split('-').map((x) => parseInt(x, 16));
      size = (b - a) / 1024;
    } else if (current && line.startsWith('Pss:')) {
      const k = kind(current, size);
      groups[k] = (groups[k] ?? 0) + Number(line.split(/\s+/)[1]);
    }
  }
  return groups;
}

runScript(async (bench) => {
  const runs = Number(option('runs', 3));
  const settleMs = Number(option('settle-ms', 3000));
  const top = Number(option('top', 15));
  const url = `${bench.server.origin}/trade`;
  const loaded = bench.appLoaded('/trade');
  const programs = {
    ...(BASELINE ? { today: () => bench.runHost(BASELINE, loaded) } : {}),
    host: () => bench.runHost(HOST, loaded),
    floor: () => bench.run(FLOOR, [url], bench.profile().env, loaded),
    surf: () => bench.run(SURF, [url], bench.profile().env, loaded),
  };
  const seen = {}; // role -> program -> kind -> [kib]
  const totals = {}; // role -> program -> [kib]
  for (let i = 0; i < runs; i++) {
    for (const [name, start] of Object.entries(programs)) {
      const run = await start();
      await sleep(settleMs);
      for (const part of treePss(run.proc.pid).parts) {
        const role = part.role;
        try {
          const groups = byKind(part.pid);
          for (const [k, kib] of Object.entries(groups)) ((((seen[role] ??= {})[name] ??= {})[k] ??= []).push(kib));
          (((totals[role] ??= {})[name] ??= []).push(part.kib));
        } catch {}
      }
      await bench.stop(run);
    }
  }
  const names = Object.keys(programs);
  const MiB = (kib) => (kib === undefined ? '' : (kib / 1024).toFixed(1));
  for (const role of ['web', 'host', 'network']) {
    if (!seen[role]) continue;
    console.log(`\n## ${role} process (MiB PSS, median of ${runs})\n`);
    console.log(`| mapping kind | ${names.join(' | ')} | host − surf |`);
    console.log(`|---|${names.map(() => '---|').join('')}---|`);
    const value = (name, k) => {
      const list = seen[role][name]?.[k];
      return list ? median(list) : 0;
    };
    const kinds = new Set(names.flatMap((n) => Object.keys(seen[role][n] ?? {})));
    const rows = [...kinds].map((k) => ({ k, d: value('host', k) - value('surf', k) }));
    rows.sort((a, b) => Math.abs(b.d) - Math.abs(a.d));
    for (const { k, d } of rows.slice(0, top))
      console.log(`| ${k} | ${names.map((n) => MiB(value(n, k))).join(' | ')} | ${d >= 0 ? '+' : ''}${MiB(d)} |`);
    const total = (n) => (totals[role][n] ? median(totals[role][n]) : undefined);
    console.log(`| **total** | ${names.map((n) => MiB(total(n))).join(' | ')} | ${MiB(total('host') - total('surf'))} |`);
  }
});
