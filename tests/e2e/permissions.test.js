'use strict';
// The command channel's boundary: pages of an origin that no grant admits and
// cross-origin frames inside an admitted page reach no desktop command.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { launch } = require('./lib/harness');

const TIMEOUT = { timeout: 120000 };
const COMMAND_COUNT = 22;

// Nothing a probe tried may have happened. The granted page opens an address
// in the browser the same way the probe tried to; the fake browser gets it
// after anything the probe's calls would have opened, and the commands it
// passed through were handled after every call of the probe.
async function assertUntouched(s, page) {
  const after = `${s.server.origin}/opened-after-the-probe`;
  const opened = await s.exec(page.doc, `return await __fixture.settle(window.__QEL_DESKTOP__.browser.openUrl(${JSON.stringify(after)}));`);
  assert.deepEqual(opened, { status: 'resolved', value: null });
  await s.waitForOpened(after);
  assert.ok(s.host.running, 'the host is still running (desktop_window_quit was refused)');
  const windows = await s.windows();
  assert.ok(windows.length === 1 && windows[0].viewable, 'the window is still shown (desktop_window_hide_to_tray was refused)');
  assert.equal(fs.existsSync(s.autostartPath), false, 'no login item (desktop_settings_set was refused)');
  const settings = s.readSettings();
  assert.ok(settings === null || !settings.includes('/probe'), `no probe route saved: ${settings}`);
  assert.deepEqual(s.urlsOpened(), [after], 'nothing opened in the browser');
  const get = await s.exec(page.doc, 'return await __fixture.settle(window.__QEL_DESKTOP__.settings.get());');
  assert.deepEqual(get.value, { available: true, platform: 'linux', startWithWindows: false, startMinimized: false, closeToTray: true });
}

test('every_desktop_command_is_refused_for_a_page_of_a_foreign_origin', TIMEOUT, async (t) => {
  // The second origin is the API address, so the window shows its pages, but
  // only the web address's origin is granted the commands.
  const s = await launch(t, { env: (server) => ({ QEL_DESKTOP_API_URL: server.otherOrigin }) });
  const page = await s.waitForApp();
  const since = s.mark();
  s.send(page.doc, `location.href = ${JSON.stringify(`${s.server.otherOrigin}/probe`)};`);
  const probe = await s.waitForReport((r) => r.kind === 'probe' && r.top, { since, timeout: 30000, what: 'the probe' });
  assert.equal(probe.origin, s.server.otherOrigin);
  assert.equal(probe.raw.length, COMMAND_COUNT);
  for (const r of probe.raw) {
    assert.deepEqual(r, { command: r.command, status: 'rejected', isError: false, reason: `command ${r.command} not allowed` });
  }
  assert.equal(probe.bridge, 'object', 'the bridge object exists in every top-level page');
  for (const r of probe.bridgeCalls) {
    assert.equal(r.status, 'rejected', `bridge ${r.name}`);
    assert.match(String(r.reason), /^command desktop_\w+ not allowed$/, `bridge ${r.name}`);
  }

  const back = s.mark();
  s.send(probe.doc, `location.href = ${JSON.stringify(`${s.server.origin}/trade`)};`);
  await assertUntouched(s, await s.waitForApp({ since: back }));
});

test('a_cross_origin_frame_loads_and_runs_and_every_desktop_command_is_refused_in_it', TIMEOUT, async (t) => {
  // A frame of another origin (a chart widget, a captcha, a payment field)
  // loads and runs its script, and reaches no command.
  const s = await launch(t);
  const page = await s.waitForApp();
  const since = s.mark();
  s.send(page.doc, "location.href = '/frame-host';");
  const host = await s.waitForApp({ since, route: '/frame-host' });
  const probe = await s.waitForReport((r) => r.kind === 'probe' && !r.top, { since, timeout: 30000, what: 'the frame probe' });
  assert.equal(probe.origin, s.server.otherOrigin);
  assert.equal(probe.raw.length, COMMAND_COUNT);
  for (const r of probe.raw) {
    // The frame either gets no channel at all, or one that refuses.
    const refused = r.status === 'no-channel' || (r.status === 'rejected' && r.reason === `command ${r.command} not allowed`);
    assert.ok(refused, `${r.command} in the frame: ${JSON.stringify(r)}`);
  }
  for (const r of probe.bridgeCalls) {
    const refused =
      r.status === 'no-bridge' ||
      (r.status === 'rejected' && (r.message === 'QEL desktop bridge is unavailable' || /^command desktop_\w+ not allowed$/.test(r.reason)));
    assert.ok(refused, `bridge ${r.name} in the frame: ${JSON.stringify(r)}`);
  }
  await assertUntouched(s, host);
});

test('names_outside_the_command_list_are_refused_for_the_app_origin_too', TIMEOUT, async (t) => {
  const s = await launch(t);
  const page = await s.waitForApp();
  for (const name of ['desktop_nope', 'Desktop_Info', 'desktop_info ', 'desktop_settings_gets']) {
    const reply = await s.exec(page.doc, `return await __fixture.settle(window.__QEL_HOST__.core.invoke(${JSON.stringify(name)}, {}));`);
    assert.deepEqual(reply, { status: 'rejected', isError: false, reason: `command ${name} not allowed` }, name);
  }
  const known = await s.exec(page.doc, "return await __fixture.settle(window.__QEL_HOST__.core.invoke('desktop_settings_get', {}));");
  assert.equal(known.status, 'resolved');
});
