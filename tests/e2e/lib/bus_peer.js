'use strict';
// The other side of a test's session bus (tools/bus_peer.c, `qel-bus-peer`):
// a StatusNotifierWatcher and panel, and a notification server, that report
// what they see as JSON lines.
//
//   const peer = await startBusPeer(t, s.baseEnv);
//   await peer.command('watcher');
//   const reg = await peer.waitForEvent((e) => e.event === 'registered');
//   const props = await peer.command(`props ${reg.service} /StatusNotifierItem`);
const { spawn } = require('node:child_process');
const path = require('node:path');
const { track } = require('./harness');

const ROOT = path.resolve(__dirname, '../../..');
const BUS_PEER = process.env.QEL_E2E_BUS_PEER || path.join(ROOT, 'build', 'tests', 'e2e', 'qel-bus-peer');

class BusPeer {
  constructor(proc) {
    this.proc = proc;
    this.events = [];
    this.replies = [];
    this.waiters = [];
    this.stderr = '';
    let buffer = '';
    proc.stdout.on('data', (d) => {
      buffer += d;
      let i;
      while ((i = buffer.indexOf('\n')) >= 0) {
        const line = buffer.slice(0, i);
        buffer = buffer.slice(i + 1);
        if (!line) continue;
        const message = JSON.parse(line);
        (message.reply !== undefined ? this.replies : this.events).push(message);
        this.wake();
      }
    });
    proc.stderr.on('data', (d) => (this.stderr += d));
    this.exited = new Promise((resolve) => proc.on('exit', resolve));
  }

  wake() {
    for (const waiter of [...this.waiters]) waiter();
  }

  wait(check, { timeout = 10000, what = 'the bus peer' } = {}) {
    return new Promise((resolve, reject) => {
      const attempt = () => {
        const found = check();
        if (found === undefined) return false;
        clearTimeout(timer);
        this.waiters = this.waiters.filter((w) => w !== attempt);
        resolve(found);
        return true;
      };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== attempt);
        reject(new Error(`timed out waiting for ${what}; events: ${JSON.stringify(this.events.slice(-10))}` +
          `; stderr: ${this.stderr}`));
      }, timeout);
      if (!attempt()) this.waiters.push(attempt);
    });
  }

  // Sends one command and waits for its reply line.
  command(line, options) {
    const before = this.replies.length;
    this.proc.stdin.write(`${line}\n`);
    return this.wait(() => (this.replies.length > before ? this.replies[before] : undefined), {
      what: `the reply to ${line}`,
      ...options,
    });
  }

  // The first event from index `since` on that matches.
  waitForEvent(match, { since = 0, ...options } = {}) {
    return this.wait(() => this.events.slice(since).find(match), { what: 'a bus event', ...options });
  }

  mark() {
    return this.events.length;
  }

  async stop() {
    try {
      this.proc.stdin.end('quit\n');
    } catch {}
    await Promise.race([this.exited, new Promise((r) => setTimeout(r, 2000))]);
    this.proc.kill('SIGKILL');
  }
}

async function startBusPeer(t, env) {
  const proc = track(spawn(BUS_PEER, [], { env, stdio: ['pipe', 'pipe', 'pipe'] }));
  proc.stdin.on('error', () => {}); // the bus, and with it the peer, may be gone first
  const peer = new BusPeer(proc);
  t.after(() => peer.stop());
  await peer.waitForEvent((e) => e.event === 'ready', { what: 'qel-bus-peer to start' });
  return peer;
}

module.exports = { startBusPeer, BUS_PEER };
