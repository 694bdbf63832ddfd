'use strict';
// Crash recovery with the real program: a killed application comes back by
// itself and says so through the bootstrap; an orderly quit or a termination
// request from the system does not bring it back.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launch, sleep, poll, APP_ID } = require('./lib/harness');

const TIMEOUT = { timeout: 120000 };
const settle = (expr) => `return await __fixture.settle(${expr});`;
const bootstrap = settle("window.__QEL_HOST__.core.invoke('desktop_bootstrap')");

function logPath(s) {
  return path.join(s.dirs.data, APP_ID, 'crash-recovery', 'crash-recovery.log');
}

function logEvents(s) {
  try {
    return fs
      .readFileSync(logPath(s), 'utf8')
      .split('\n')
      .filter(Boolean)
      .map((line) => line.replace(/^timestamp=\d+ /, ''));
  } catch {
    return [];
  }
}

// The live members of a process group (zombies left unreaped by whoever
// adopted them count as ended).
function liveMembers(group) {
  const members = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch {
      continue;
    }
    // pid (comm) state ppid pgrp ...; comm may hold spaces and parentheses.
    const [state, , pgrp] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(pgrp) === group && state !== 'Z' && state !== 'X') members.push(`${entry} ${stat.slice(0, stat.lastIndexOf(')') + 1)}`);
  }
  return members;
}

// The supervisor lives in the host's process group, and so would anything it
// relaunched. Once the group has no live member left, the supervisor has ended
// and nothing it could start is still to come.
function waitForGroupEnd(s, host = s.host) {
  return s.guard(
    poll(() => liveMembers(host.pid).length === 0, {
      timeout: 10000,
      what: `every process of the host's group ${host.pid} to end`,
      detail: () => `; still running: ${liveMembers(host.pid).join(', ')}; log: ${logEvents(s).join(' | ')}`,
    }),
  );
}

// A relaunched instance is not a child of the test: it lives in the killed
// host's process group, which the test ends itself.
function endGroupAfterwards(t, s, host = s.host) {
  t.after(async () => {
    const group = -host.pid;
    try {
      process.kill(group, 'SIGTERM');
    } catch {
      return;
    }
    // Until every member has gone, or 2 s at most.
    for (const deadline = Date.now() + 2000; Date.now() < deadline; await sleep(50)) {
      try {
        process.kill(group, 0);
      } catch {
        return;
      }
    }
    try {
      process.kill(group, 'SIGKILL');
    } catch {}
  });
}

test('a_killed_application_is_relaunched_and_reports_its_recovery', TIMEOUT, async (t) => {
  const s = await launch(t, { args: ['--autostart', '--verbose'] });
  endGroupAfterwards(t, s);
  const first = await s.waitForApp();
  const before = await s.exec(first.doc, bootstrap);
  assert.equal(before.status, 'resolved');
  assert.equal(before.value.crashRecoveryAvailable, true);
  assert.equal(before.value.recoveredFromCrash, false);
  assert.equal(before.value.crashRecoveryAttempt, null);

  const since = s.mark();
  process.kill(s.host.pid, 'SIGKILL');
  const again = await s.waitForApp({ since, timeout: 30000 });
  const after = await s.exec(again.doc, bootstrap);
  assert.equal(after.status, 'resolved');
  assert.equal(after.value.recoveredFromCrash, true);
  assert.equal(after.value.crashRecoveryAttempt, 1);
  assert.equal(after.value.crashRecoveryAvailable, true, 'the relaunched instance registers a supervisor of its own');

  const events = logEvents(s);
  assert.ok(events.includes('event=crash_detected recovery_attempt=1 delay_ms=1000'), events.join('\n'));
  assert.ok(events.includes('event=relaunch_started recovery_attempt=1'), events.join('\n'));
  assert.equal(events.filter((e) => e.startsWith('event=supervisor_started')).length, 2);
});

for (const [name, end] of [
  ['quit', (s, page) => s.send(page.doc, 'window.__QEL_DESKTOP__.window.quit();')],
  ['sigterm', (s) => process.kill(s.host.pid, 'SIGTERM')],
  ['sighup', (s) => process.kill(s.host.pid, 'SIGHUP')],
]) {
  test(`an_orderly_end_by_${name}_exits_with_status_0_and_is_not_relaunched`, TIMEOUT, async (t) => {
    const s = await launch(t);
    endGroupAfterwards(t, s);
    const page = await s.waitForApp();
    const since = s.mark();
    end(s, page);
    assert.deepEqual(await s.host.waitForExit(), { code: 0, signal: null });
    await s.guard(
      poll(() => logEvents(s).at(-1) === 'event=clean_exit', {
        timeout: 5000,
        what: 'the supervisor to log the clean exit',
        detail: () => `; log: ${logEvents(s).join(' | ')}`,
      }),
    );
    await waitForGroupEnd(s);
    assert.deepEqual(s.server.reports.slice(since).filter((r) => r.kind === 'load'), [], 'no relaunched page loaded');
    assert.ok(!logEvents(s).some((e) => e.startsWith('event=crash_detected')));
  });
}

test('a_failed_setup_is_not_relaunched_and_leaves_the_crash_budget_whole', TIMEOUT, async (t) => {
  const s = await launch(t, { webUrl: 'not a url' });
  endGroupAfterwards(t, s);
  assert.deepEqual(await s.host.waitForExit(20000), { code: 101, signal: null });
  assert.match(s.host.stderrText, /QEL_DESKTOP_WEB_URL must be a valid URL/);
  await s.guard(
    poll(() => logEvents(s).at(-1) === 'event=clean_exit', {
      timeout: 5000,
      what: 'the supervisor to log a clean exit',
      detail: () => `; log: ${logEvents(s).join(' | ')}`,
    }),
  );
  await waitForGroupEnd(s);
  assert.ok(!logEvents(s).some((e) => e.startsWith('event=crash_detected')), logEvents(s).join('\n'));
  assert.equal(logEvents(s).filter((e) => e.startsWith('event=supervisor_started')).length, 1);

  // A real crash afterwards is still recovered, as the first of its budget.
  const good = s.start([], { env: { QEL_DESKTOP_WEB_URL: s.server.origin } });
  endGroupAfterwards(t, s, good);
  await s.waitForApp();
  const since = s.mark();
  process.kill(good.pid, 'SIGKILL');
  const again = await s.waitForApp({ since, timeout: 30000 });
  const after = await s.exec(again.doc, bootstrap);
  assert.equal(after.value.recoveredFromCrash, true);
  assert.equal(after.value.crashRecoveryAttempt, 1);
});
