// The engine side of the engine-request benchmarks, in two modes.
//   (no argument)  an engine for the real host: {"type":"bench","n":N} makes it
//                  send N desktop.settings.get requests one after another, each
//                  awaiting its reply; host.identity is answered once the run
//                  is over (at once when idle), which tells the host it ended.
//   echo           the floor: "go N" makes it send the same N request lines,
//                  each awaiting one line back (a raw echo), then "done".
import readline from 'node:readline';

const echo = process.argv[2] === 'echo';
const lines = readline.createInterface({ input: process.stdin });
const send = (text) => process.stdout.write(text + '\n');
let nextLine = null;
let running = false;
let identityWaiting = null;

async function run(n, parse) {
  for (let i = 0; i < n; i++) {
    const id = `b${i}`;
    const answer = new Promise((resolve) => (nextLine = resolve));
    send(JSON.stringify({ type: 'request', id, method: 'desktop.settings.get' }));
    parse(await answer);
  }
}

const answerIdentity = (id) =>
  send(JSON.stringify({ type: 'reply', id, ok: true, result: { deviceId: 'bench', sessionId: 'bench' } }));

const deliver = (line) => {
  const resolve = nextLine;
  nextLine = null;
  resolve(line);
};

lines.on('line', async (line) => {
  if (echo) {
    if (nextLine) deliver(line);
    else if (line.startsWith('go ')) {
      await run(Number(line.slice(3)), (l) => JSON.parse(l));
      send('done');
    }
    return;
  }
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    return;
  }
  // Only replies answer a request; the host may ask something meanwhile.
  if (message.type === 'reply' && nextLine) deliver(line);
  else if (message.type === 'bench') {
    running = true;
    await run(message.n, (l) => JSON.parse(l));
    running = false;
    if (identityWaiting) answerIdentity(identityWaiting);
    identityWaiting = null;
  } else if (message.type === 'request' && message.method === 'host.identity') {
    if (running) identityWaiting = message.id;
    else answerIdentity(message.id);
  } else if (message.type === 'shutdown') {
    process.exit(0);
  }
});
lines.on('close', () => process.exit(0));
