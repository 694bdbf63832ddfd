'use strict';
// Start-up: the launcher page, the bootstrap, the saved route, and the starts
// that must end at once (invalid web address, supervisor mode).
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { launch, sleep } = require('./lib/harness');

const TIMEOUT = { timeout: 120000 };

test('the_launcher_opens_the_web_application_and_back_never_returns_to_it', TIMEOUT, async (t) => {
  const s = await launch(t);
  const page = await s.waitForApp();
  assert.equal(page.href, `${s.server.origin}/trade`);
  assert.equal(page.bridge, 'object', 'the bridge is installed before the page scripts run');
  assert.equal(page.historyLength, 1, 'the launcher replaced its own history entry');

  const since = s.mark();
  await s.exec(page.doc, 'history.back(); return null;');
  await sleep(1500);
  assert.equal(await s.exec(page.doc, 'return location.href;'), page.href);
  const later = s.server.reports.slice(since).filter((r) => r.kind === 'doc');
  assert.deepEqual(later, [], 'no other document (such as the launcher) loaded after history.back()');
});

test('the_web_application_opens_on_the_saved_route', TIMEOUT, async (t) => {
  const cases = [
    ['/portfolio/positions?tab=open', '/portfolio/positions?tab=open'],
    ['/login', '/trade'],
    ['/index.html', '/trade'],
    ['/', '/trade'],
  ];
  for (const [lastRoute, opened] of cases) {
    await t.test(`saved ${lastRoute}`, async (t2) => {
      const s = await launch(t2, { settings: { lastRoute } });
      const page = await s.waitForApp();
      assert.equal(page.route, opened);
    });
  }
});

test('an_invalid_web_address_ends_the_start_with_status_101', TIMEOUT, async (t) => {
  const https = 'QEL_DESKTOP_WEB_URL must use https outside debug builds except for loopback validation';
  const cases = [
    ['not a url', 'QEL_DESKTOP_WEB_URL must be a valid URL'],
    ['http://qelora.invalid', https],
    ['ftp://localhost/', https],
  ];
  for (const [webUrl, message] of cases) {
    await t.test(webUrl, async (t2) => {
      const s = await launch(t2, { webUrl });
      const status = await s.host.waitForExit(20000);
      assert.deepEqual(status, { code: 101, signal: null });
      assert.match(s.host.stderrText, new RegExp(message.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
      assert.deepEqual(s.server.reports, [], 'nothing was loaded from the fixture');
    });
  }
});

test('a_supervisor_mode_start_fails_with_its_line_and_touches_nothing', TIMEOUT, async (t) => {
  const s = await launch(t, { start: false });
  const supervisor = s.start(['--qel-crash-supervisor']);
  assert.deepEqual(await supervisor.waitForExit(15000), { code: 1, signal: null });
  assert.match(supervisor.stderrText, /^Qelora crash supervisor failed: .+\n/m);
  assert.equal(fs.existsSync(s.configDir), false, 'no settings or window state written');

  // With the application running, supervisor mode still hands nothing over.
  const app = s.start();
  const page = await s.waitForApp();
  await s.exec(page.doc, 'await window.__QEL_DESKTOP__.window.hideToTray(); return null;');
  await s.waitForWindows((w) => w.length > 0 && w.every((x) => !x.viewable), { host: app, what: 'the window to hide' });
  const again = s.start(['--qel-crash-supervisor', '--autostart']);
  assert.equal((await again.waitForExit(15000)).code, 1);
  await sleep(1000);
  assert.ok((await s.windows(app)).every((w) => !w.viewable), 'the running window stayed hidden');
  assert.ok(app.running);
});

test('a_near_miss_of_the_supervisor_flag_starts_the_application', TIMEOUT, async (t) => {
  const s = await launch(t, { args: ['--Qel-Crash-Supervisor'] });
  await s.waitForApp();
  assert.ok(s.host.running);
});
