'use strict';
// The engine host with the real binary: the fixture engine module published by
// the fixture web application (unsigned, on loopback), run by qel-node beside
// the binary, reached by the page through window.__QEL_DESKTOP__.engine.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { launch, poll, sleep, APP_ID } = require('./lib/harness');

const TIMEOUT = { timeout: 120000 };
const MODULE = path.join(__dirname, '..', 'fixtures', 'engine', 'engine.mjs');

const settle = (expr) => `return await __fixture.settle(${expr});`;
// The host's period for reading the session cookie unasked, and the most one
// read and its message take. A read that finds what was last sent does
// nothing anyone can see, so showing that the sign-out is not sent again
// takes one full period of waiting: there is no later event to wait for.
const SESSION_PERIOD_MS = 5000;
const SESSION_READ_MARGIN_MS = 1000;

async function launchWithEngine(t) {
  const s = await launch(t, { start: false });
  const bundle = fs.readFileSync(MODULE);
  const sha256 = crypto.createHash('sha256').update(bundle).digest('hex');
  const file = `qel-desktop-host-${sha256.slice(0, 16)}.mjs`;
  const manifest = { manifestVersion: 1, file, sha256, bytes: bundle.length };
  s.server.publish('/desktop-engine/manifest.json', JSON.stringify(manifest), 'application/json');
  s.server.publish(`/desktop-engine/${file}`, bundle, 'text/javascript');
  s.engineDir = path.join(s.baseEnv.XDG_DATA_HOME, APP_ID, 'engine');
  s.received = () => {
    try {
      return fs.readFileSync(path.join(s.engineDir, 'state', 'received.log'), 'utf8').split('\n').filter(Boolean);
    } catch {
      return [];
    }
  };
  s.waitForReceived = (line, what = line, timeout = 20000) =>
    poll(() => s.received().includes(line), { timeout, what, detail: () => `\nreceived:\n${s.received().join('\n')}` });
  s.start();
  return s;
}

test('the_page_seeds_an_identity_and_reports_power_and_the_engine_receives_them', TIMEOUT, async (t) => {
  const s = await launchWithEngine(t);
  const page = await s.waitForApp();
  await s.waitForReceived('{"token":null,"type":"session"}', 'the launch session message');

  const seeded = await s.exec(page.doc, settle('window.__QEL_DESKTOP__.engine.seed({deviceId: "dev-9", sessionId: "ses-9"})'));
  assert.deepEqual(seeded, { status: 'resolved', value: { deviceId: 'device-1', sessionId: 'session-1' } });
  assert.ok(s.received().includes('{"deviceId":"dev-9","sessionId":"ses-9","type":"identity"}'));

  const power = await s.exec(page.doc, settle('window.__QEL_DESKTOP__.engine.power({source: "battery", batteryPercent: 80})'));
  assert.deepEqual(power, { status: 'resolved', value: null });
  await s.waitForReceived('{"batteryPercent":80.0,"source":"battery","type":"power"}');

  const refused = await s.exec(page.doc, settle('window.__QEL_DESKTOP__.engine.power({source: "AC"})'));
  assert.deepEqual(refused, { status: 'rejected', isError: false, reason: 'Unknown power source' });
  // The bundle was stored, unsigned, under its own name.
  assert.ok(fs.existsSync(path.join(s.engineDir, 'bundle.json')));
});

test('the_session_cookie_reaches_the_engine_at_once_after_the_page_signal_and_sign_out_sends_null_once', TIMEOUT, async (t) => {
  const s = await launchWithEngine(t);
  const page = await s.waitForApp();
  await s.waitForReceived('{"token":null,"type":"session"}', 'the launch session message');

  await s.exec(page.doc, 'document.cookie = "session_token=tok-e2e; path=/"; return null;');
  const changed = await s.exec(page.doc, settle('window.__QEL_DESKTOP__.engine.sessionChanged()'));
  assert.deepEqual(changed, { status: 'resolved', value: null });
  await s.waitForReceived('{"token":"tok-e2e","type":"session"}', 'the new token', 3000);

  await s.exec(page.doc, 'document.cookie = "session_token=; path=/; max-age=0"; return null;');
  // Within the 5-second period, without a signal.
  await poll(() => s.received().filter((l) => l === '{"token":null,"type":"session"}').length === 2, {
    timeout: 8000,
    what: 'the sign-out message',
  });
  await sleep(SESSION_PERIOD_MS + SESSION_READ_MARGIN_MS);
  assert.equal(s.received().filter((l) => l === '{"token":null,"type":"session"}').length, 2);
});
