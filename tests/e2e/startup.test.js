'use strict';
// Start-up: the launcher page, the bootstrap, the saved route, and the starts
// that must end at once (invalid web address, supervisor mode).
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { launch, sleep, closedPort, APP_ID } = require('./lib/harness');
const { readPng } = require('./lib/png');

const TIMEOUT = { timeout: 120000 };

test('the_launcher_opens_the_web_application_and_back_never_returns_to_it', TIMEOUT, async (t) => {
  const s = await launch(t);
  const page = await s.waitForApp();
  assert.equal(page.href, `${s.server.origin}/trade`);
  assert.equal(page.bridge, 'object', 'the bridge is installed before the page scripts run');
  assert.equal(page.historyLength, 1, 'the launcher replaced its own history entry');

  const since = s.mark();
  // A traversal that goes anywhere leaves on a zero-delay timer; ours, set after
  // it, runs after it, and the ping then follows its request for the
  // navigation to the host.
  await s.exec(page.doc, 'history.back(); await new Promise((r) => setTimeout(r, 0)); return null;');
  await s.ping(page.doc);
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
  const s = await launch(t, { start: false, trayHost: true });
  const supervisor = s.start(['--qel-crash-supervisor']);
  assert.deepEqual(await supervisor.waitForExit(15000), { code: 1, signal: null });
  assert.match(supervisor.stderrText, /^Qelora crash supervisor failed: .+\n/m);
  assert.equal(fs.existsSync(s.configDir), false, 'no settings or window state written');

  // With the application running, supervisor mode still hands nothing over.
  const app = s.start();
  const page = await s.waitForApp();
  await s.trayShown();
  await s.exec(page.doc, 'await window.__QEL_DESKTOP__.window.hideToTray(); return null;');
  await s.waitForWindows((w) => w.length > 0 && w.every((x) => !x.viewable), { host: app, what: 'the window to hide' });
  const again = s.start(['--qel-crash-supervisor', '--autostart']);
  assert.equal((await again.waitForExit(15000)).code, 1);
  // A launch that hands over ends once its message has been read, and the
  // running instance passes the message straight on to its main thread, which
  // answers the ping after it.
  await s.ping(page.doc);
  assert.ok((await s.windows(app)).every((w) => !w.viewable), 'the running window stayed hidden');
  assert.ok(app.running);
});

test('a_near_miss_of_the_supervisor_flag_starts_the_application', TIMEOUT, async (t) => {
  const s = await launch(t, { args: ['--Qel-Crash-Supervisor'] });
  await s.waitForApp();
  assert.ok(s.host.running);
});

test('an_address_that_cannot_be_reached_shows_the_address_and_error_in_the_window_colours', TIMEOUT, async (t) => {
  const host = 'qelora-e2e.invalid';
  const cases = [
    ['refused connection', `http://127.0.0.1:${await closedPort()}`, {}],
    // A port browsers refuse: WebKit drops the load without any event of its own.
    ['refused port', 'http://127.0.0.1:9', {}],
    // A reserved name that never resolves; not sent to the harness's proxy, so its lookup fails.
    ['unknown host', `https://${host}`, { no_proxy: `127.0.0.1,::1,${host}` }],
  ];
  for (const [name, webUrl, env] of cases) {
    await t.test(name, async (t2) => {
      const s = await launch(t2, { webUrl, env });
      const title = `Cannot open ${webUrl}/trade`;
      await s.waitForWindows((w) => w.some((x) => x.viewable && x.title === title), {
        timeout: 45000,
        what: `the window titled ${JSON.stringify(title)}`,
      });
      // The page is drawn: the window's background with lighter text on it.
      const file = path.join(s.dirs.root, `${name.replace(/ /g, '-')}.png`);
      let seen = '';
      await s.guard(
        (async () => {
          const deadline = Date.now() + 10000;
          for (;;) {
            await s.xwin('screenshot', '--pid', String(s.host.pid), file);
            const png = readPng(file);
            let background = 0;
            let light = 0;
            let total = 0;
            for (let y = 0; y < png.height; y += 2) {
              for (let x = 0; x < png.width; x += 2) {
                const [r, g, b] = png.pixel(x, y);
                total++;
                if (Math.abs(r - 5) <= 2 && Math.abs(g - 19) <= 2 && Math.abs(b - 18) <= 2) background++;
                else if (r + g + b > 3 * 140) light++;
              }
            }
            seen = `${background}/${total} background, ${light} light`;
            if (background > total * 0.8 && light > 20) return;
            if (Date.now() > deadline) throw new Error(`the error page is not drawn as expected: ${seen}`);
            await sleep(250);
          }
        })(),
      );
      assert.ok(s.host.running);
      assert.deepEqual(s.server.reports, [], 'nothing was loaded from the fixture');
    });
  }
});

// The id of a process that has ended.
function endedPid() {
  return Number(execFileSync('sh', ['-c', 'echo $$'], { encoding: 'utf8' }).trim());
}

test('a_fifo_in_place_of_a_state_file_does_not_hold_up_the_start', TIMEOUT, async (t) => {
  for (const file of ['desktop-settings.json', '.window-state.json']) {
    await t.test(file, async (t2) => {
      const s = await launch(t2, { start: false });
      fs.mkdirSync(s.configDir, { recursive: true });
      execFileSync('mkfifo', [path.join(s.configDir, file)]);
      s.start();
      const page = await s.waitForApp();
      assert.equal(page.route, '/trade');
    });
  }
});

test('temporaries_left_by_ended_processes_are_removed_at_start', TIMEOUT, async (t) => {
  const s = await launch(t, { start: false });
  const dead = endedPid();
  const recovery = path.join(s.dirs.data, APP_ID, 'crash-recovery');
  fs.mkdirSync(s.configDir, { recursive: true });
  fs.mkdirSync(recovery, { recursive: true });
  const stale = [
    path.join(s.configDir, `.desktop-settings.json.tmp-${dead}-0`),
    path.join(s.configDir, `..window-state.json.tmp-${dead}-1`),
    path.join(recovery, `.intent-${dead}-0123abcd.state.tmp-${dead}-0`),
  ];
  const kept = [path.join(s.configDir, `.desktop-settings.json.tmp-${process.pid}-0`)];
  for (const file of [...stale, ...kept]) fs.writeFileSync(file, '{');
  s.start();
  await s.waitForApp();
  for (const file of stale) assert.equal(fs.existsSync(file), false, `${file} is removed`);
  for (const file of kept) assert.equal(fs.existsSync(file), true, `${file} of a running process stays`);
});
