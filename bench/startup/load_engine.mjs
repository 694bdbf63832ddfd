// An engine for the round-trip-under-load figure: as soon as the host starts
// it, it sends desktop.settings.get requests at a steady rate (RATE a second,
// without waiting for the replies, as a busy engine would), answers
// host.identity, and tells the fixture web application (the host's API
// address) that it has started and, once a second, how many requests were
// answered. The benchmark publishes it with RUN and RATE filled in; RATE 0 is
// the idle engine.
import readline from 'node:readline';

const RUN = '__QEL_BENCH_RUN__';
const RATE = Number('__QEL_BENCH_RATE__');
const MAX_OUTSTANDING = 5000;
const api = process.env.QEL_API_URL;

const send = (message) => process.stdout.write(JSON.stringify(message) + '\n');
const report = (kind, data) =>
  fetch(`${api}/__fixture/report`, { method: 'POST', body: JSON.stringify({ kind, run: RUN, ...data }) }).catch(() => {});

let sent = 0;
let answered = 0;
let failed = 0;
const started = performance.now();

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    return;
  }
  if (message.type === 'reply') {
    if (message.ok) answered++;
    else failed++;
  } else if (message.type === 'request' && message.method === 'host.identity') {
    send({ type: 'reply', id: message.id, ok: true, result: { deviceId: 'bench', sessionId: 'bench' } });
  } else if (message.type === 'shutdown') {
    process.exit(0);
  }
}).on('close', () => process.exit(0));

// Every millisecond, catch up with the schedule; after a stall of the event
// loop the backlog goes out at once, as it would from a real engine.
if (RATE > 0) {
  setInterval(() => {
    const due = Math.floor(((performance.now() - started) * RATE) / 1000);
    while (sent < due && sent - answered - failed < MAX_OUTSTANDING) {
      send({ type: 'request', id: `load-${sent}`, method: 'desktop.settings.get' });
      sent++;
    }
  }, 1);
}
setInterval(() => report('engine-stats', { sent, answered, failed, ms: performance.now() - started }), 1000);
report('engine-load', { rate: RATE });
