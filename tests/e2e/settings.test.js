'use strict';
// Desktop settings from the page: the replies, the file's exact text, the login
// item and the qel-desktop-settings-changed event.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { launch } = require('./lib/harness');

const TIMEOUT = { timeout: 120000 };

const settle = (expr) => `return await __fixture.settle(${expr});`;
const get = 'window.__QEL_DESKTOP__.settings.get()';
const set = (patch) => `window.__QEL_DESKTOP__.settings.set(${JSON.stringify(patch)})`;

const response = (startWithWindows, startMinimized, closeToTray) => ({
  available: true,
  platform: 'linux',
  startWithWindows,
  startMinimized,
  closeToTray,
});

const fileText = (startWithWindows, startMinimized, closeToTray, lastRoute = '/trade') =>
  `{\n  "startWithWindows": ${startWithWindows},\n  "startMinimized": ${startMinimized},\n` +
  `  "closeToTray": ${closeToTray},\n  "lastRoute": "${lastRoute}"\n}`;

test('settings_get_answers_the_defaults_and_nothing_is_written_before_a_change', TIMEOUT, async (t) => {
  const s = await launch(t);
  const page = await s.waitForApp();
  const reply = await s.exec(page.doc, settle(get));
  assert.equal(reply.status, 'resolved');
  // Key order is part of the reply.
  assert.equal(JSON.stringify(reply.value), JSON.stringify(response(false, false, true)));
  // The host handles the page's commands in order and writes before it answers,
  // so the reply comes after whatever the load's route report would have written.
  assert.equal(s.readSettings(), null);
});

test('settings_set_patches_writes_the_file_switches_the_login_item_and_announces_the_change', TIMEOUT, async (t) => {
  const s = await launch(t);
  const page = await s.waitForApp();
  const steps = [
    // patch, reply, login item afterwards (undefined: untouched)
    [{ startWithWindows: true, startMinimized: true }, response(true, true, true), true],
    [{ closeToTray: false }, response(true, true, false), undefined],
    [{ startWithWindows: false }, response(false, false, false), false],
    [{ startMinimized: true }, response(false, false, false), undefined],
    [{ startWithWindows: null, closeToTray: true, unknown: 1 }, response(false, false, true), undefined],
    [{}, response(false, false, true), undefined],
    [[true, null, false], response(true, false, false), true],
  ];
  for (const [patch, expected, loginItem] of steps) {
    const since = s.mark();
    const reply = await s.exec(page.doc, settle(set(patch)));
    assert.deepEqual(reply, { status: 'resolved', value: expected }, `reply to ${JSON.stringify(patch)}`);
    const event = await s.waitForReport((r) => r.kind === 'settings-changed' && r.doc === page.doc, { since });
    assert.equal(JSON.stringify(event.detail), JSON.stringify(expected), `event detail after ${JSON.stringify(patch)}`);
    assert.equal(
      s.readSettings(),
      fileText(expected.startWithWindows, expected.startMinimized, expected.closeToTray),
      `file after ${JSON.stringify(patch)}`,
    );
    if (loginItem === true) {
      const entry = fs.readFileSync(s.autostartPath, 'utf8');
      assert.match(entry, /^Exec=.*qelora-desktop.* --autostart\b/m);
      assert.doesNotMatch(entry, /^Hidden=true/m);
      // Desktop entries are line-based: the last line ends with a line feed too.
      assert.ok(entry.endsWith(' --autostart\n'), `the entry's last line is ended: ${JSON.stringify(entry)}`);
    } else if (loginItem === false) {
      const gone = !fs.existsSync(s.autostartPath) || /^Hidden=true/m.test(fs.readFileSync(s.autostartPath, 'utf8'));
      assert.ok(gone, 'the login item is switched off');
    }
  }
  assert.equal(JSON.stringify((await s.exec(page.doc, settle(get))).value), JSON.stringify(response(true, false, false)));
});

test('a_bad_patch_is_rejected_and_changes_nothing', TIMEOUT, async (t) => {
  const s = await launch(t);
  const page = await s.waitForApp();
  const since = s.mark();
  for (const patch of [{ closeToTray: 'no' }, { startWithWindows: 1 }, [true, false], 'closeToTray', 42]) {
    const reply = await s.exec(page.doc, settle(set(patch)));
    assert.equal(reply.status, 'rejected', `patch ${JSON.stringify(patch)}`);
    assert.equal(reply.isError, false, 'a refused patch rejects with a message string');
    assert.equal(typeof reply.reason, 'string');
    assert.ok(reply.reason.length > 0);
  }
  // This reply comes after every write and event the refused patches could have
  // caused, and each job's result came after the reports its own run caused.
  assert.deepEqual((await s.exec(page.doc, settle(get))).value, response(false, false, true));
  assert.equal(s.readSettings(), null);
  assert.equal(fs.existsSync(s.autostartPath), false);
  assert.deepEqual(s.server.reports.slice(since).filter((r) => r.kind === 'settings-changed'), []);
});

test('info_get_answers_the_bootstrap_of_this_start', TIMEOUT, async (t) => {
  const s = await launch(t, {
    settings: { lastRoute: '/markets/eth-usd' },
    env: {
      QEL_DESKTOP_API_URL: '  http://127.0.0.1:9/v1//  ',
      QEL_DESKTOP_RECOVERED_FROM_CRASH: '1',
      QEL_DESKTOP_CRASH_RECOVERY_ATTEMPT: '+007',
    },
  });
  const page = await s.waitForApp({ route: '/markets/eth-usd' });
  const reply = await s.exec(page.doc, settle('window.__QEL_DESKTOP__.info.get()'));
  assert.equal(reply.status, 'resolved');
  const info = reply.value;
  assert.deepEqual(Object.keys(info), [
    'available', 'platform', 'webUrl', 'apiUrl', 'crashRecoveryAvailable', 'recoveredFromCrash', 'crashRecoveryAttempt',
  ]);
  assert.equal(typeof info.crashRecoveryAvailable, 'boolean');
  assert.deepEqual({ ...info, crashRecoveryAvailable: undefined }, {
    available: true,
    platform: 'linux',
    webUrl: `${s.server.origin}/markets/eth-usd`,
    apiUrl: 'http://127.0.0.1:9/v1',
    crashRecoveryAvailable: undefined,
    recoveredFromCrash: true,
    crashRecoveryAttempt: 7,
  });
  const raw = await s.exec(page.doc, settle("window.__QEL_HOST__.core.invoke('desktop_bootstrap')"));
  assert.deepEqual(raw, reply, 'desktop_info and desktop_bootstrap give the same reply');
});
