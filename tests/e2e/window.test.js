'use strict';
// The main window: title, close to tray or exit, quit, hide and show, and the
// single running instance. Hiding to the tray needs a status area that shows
// the icon (trayHost); without one the window is minimized (tray.test.js).
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launch } = require('./lib/harness');

const TIMEOUT = { timeout: 120000 };
const visible = (w) => w.length === 1 && w[0].viewable;
// A window that was never shown may not exist on the X server yet.
const hidden = (w) => w.length <= 1 && w.every((x) => !x.viewable);

test('the_window_title_follows_the_document_title_and_ignores_blank_ones', TIMEOUT, async (t) => {
  const s = await launch(t);
  const page = await s.waitForApp();
  const title = (expected) =>
    s.waitForWindows((w) => w.length === 1 && w[0].title === expected, { what: `window title ${JSON.stringify(expected)}` });
  await title('Qelora demo · Trade');
  for (const [documentTitle, windowTitle] of [
    ['  Open orders \t', 'Open orders'],
    ['   ', 'Open orders'],
    ['', 'Open orders'],
    ['Übersicht — 注文', 'Übersicht — 注文'],
  ]) {
    await s.exec(page.doc, `document.title = ${JSON.stringify(documentTitle)}; return null;`);
    // The title reached the host before the ping: a blank one that changed the
    // window title would have done so by now, and the wait below would fail.
    await s.ping(page.doc);
    await title(windowTitle);
  }
});

test('closing_with_close_to_tray_hides_the_window_and_a_second_launch_shows_it', TIMEOUT, async (t) => {
  const s = await launch(t, { trayHost: true });
  const page = await s.waitForApp();
  await s.trayShown();
  await s.waitForWindows(visible, { what: 'the window to show' });
  await s.closeWindow();
  await s.waitForWindows(hidden, { what: 'the window to hide' });
  // The main thread has handled the close and still answers the page.
  await s.ping(page.doc);
  assert.ok(s.host.running, 'the process keeps running in the tray');

  const second = s.start();
  assert.deepEqual(await second.waitForExit(15000), { code: 0, signal: null });
  await s.waitForWindows(visible, { what: 'the second launch to show the window' });
  assert.ok(s.host.running);
});

test('closing_without_close_to_tray_ends_the_process_with_status_0', TIMEOUT, async (t) => {
  const s = await launch(t, { settings: { closeToTray: false } });
  await s.waitForApp();
  await s.waitForWindows(visible);
  await s.closeWindow();
  assert.deepEqual(await s.host.waitForExit(), { code: 0, signal: null });
});

test('quit_ends_the_process_with_status_0_and_saves_the_window_state', TIMEOUT, async (t) => {
  const s = await launch(t);
  const page = await s.waitForApp();
  s.send(page.doc, 'window.__QEL_DESKTOP__.window.quit();');
  assert.deepEqual(await s.host.waitForExit(), { code: 0, signal: null });
  const state = JSON.parse(fs.readFileSync(s.windowStatePath, 'utf8'));
  assert.equal(typeof state.main?.width, 'number');
  assert.equal(typeof state.main?.height, 'number');
  assert.equal(state.main.maximized, false);
});

test('hide_to_tray_hides_the_window_and_window_open_shows_it_again', TIMEOUT, async (t) => {
  const s = await launch(t, { trayHost: true });
  const page = await s.waitForApp();
  await s.trayShown();
  await s.waitForWindows(visible);
  const hide = await s.exec(page.doc, 'return await __fixture.settle(window.__QEL_DESKTOP__.window.hideToTray());');
  assert.deepEqual(hide, { status: 'resolved', value: null });
  await s.waitForWindows(hidden, { what: 'the window to hide' });
  const open = await s.exec(page.doc, 'return await __fixture.settle(window.__QEL_DESKTOP__.window.open());');
  assert.deepEqual(open, { status: 'resolved', value: null });
  await s.waitForWindows(visible, { what: 'the window to show again' });
});

test('a_start_minimized_autostart_opens_hidden_and_a_second_launch_shows_it', TIMEOUT, async (t) => {
  const s = await launch(t, {
    settings: { startWithWindows: true, startMinimized: true },
    args: ['--autostart'],
    trayHost: true,
  });
  const page = await s.waitForApp();
  // The program has the watcher's word on the host, and the load has reached
  // it: a window shown at start, on the load or for want of a host is mapped by now.
  await s.trayShown();
  await s.ping(page.doc);
  assert.ok(hidden(await s.windows()), 'the window starts hidden');
  assert.equal((await s.start().waitForExit(15000)).code, 0);
  await s.waitForWindows(visible, { what: 'the second launch to show the window' });
});

// Without a status area a window hidden to the tray icon could come back only
// through a second launch: the hidden start opens it minimized instead.
test('a_start_minimized_autostart_without_a_tray_host_opens_a_minimized_window', TIMEOUT, async (t) => {
  const s = await launch(t, { settings: { startWithWindows: true, startMinimized: true }, args: ['--autostart'] });
  await s.waitForApp();
  await s.waitForWindows((w) => w.length === 1 && w[0].viewable && w[0].iconic, {
    what: 'a mapped window that asked to be minimized',
  });
  assert.ok(s.host.running);
});

test('a_hostile_saved_window_state_is_fitted_to_the_screen', TIMEOUT, async (t) => {
  // The harness's screen is 1600 x 1000, without panels.
  const record = (width, height, x, y) => ({
    width, height, x, y, prev_x: x, prev_y: y, maximized: false, visible: true, decorated: true, fullscreen: false,
  });
  const cases = [
    ['wider than any screen', record(40000, 900, 0, 0), { width: 1600, height: 900, x: 0, y: 0 }],
    ['the largest size the toolkit takes', record(32767, 32767, 0, 0), { width: 1600, height: 1000, x: 0, y: 0 }],
    ['beyond the right and bottom edges', record(1200, 800, 1000, 600), { width: 1200, height: 800, x: 400, y: 200 }],
    ['off every monitor', record(1200, 800, -90000, 90000), { width: 1200, height: 800 }],
  ];
  for (const [name, main, expected] of cases) {
    await t.test(name, async (t2) => {
      const s = await launch(t2, { start: false });
      fs.mkdirSync(s.configDir, { recursive: true });
      fs.writeFileSync(s.windowStatePath, JSON.stringify({ main }));
      s.start();
      await s.waitForApp();
      const [win] = await s.waitForWindows((w) => w.length === 1 && w[0].viewable && w[0].width === expected.width, {
        what: `a window ${expected.width} wide`,
      });
      assert.equal(win.height, expected.height);
      if ('x' in expected) assert.deepEqual([win.x, win.y], [expected.x, expected.y]);
      assert.ok(win.x >= 0 && win.y >= 0 && win.x + win.width <= 1600 && win.y + win.height <= 1000, JSON.stringify(win));
    });
  }
});
