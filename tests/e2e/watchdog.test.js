'use strict';
// The runtime watchdog: a page that says it runs profiles and then stops
// pinging is reloaded in the main window on its route in the trading area,
// with the reload marker, and the window is brought back from the tray. The
// tests run the test build whose watchdog periods are twenty times shorter, so
// a stall takes seconds instead of minutes.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { launch, FAST_WATCHDOG_BINARY } = require('./lib/harness');

const TIMEOUT = { timeout: 120000 };
// The test build: tick 0.75 s, stall 3.75 s, gap between reloads 6 s.
const STALL_MS = 3750;

const visible = (w) => w.length === 1 && w[0].viewable;
const hidden = (w) => w.length <= 1 && w.every((x) => !x.viewable);
const ping = (p) =>
  `return await __fixture.settle(window.__QEL_DESKTOP__.runtimeWatchdog.ping(${JSON.stringify(p)}));`;
// The settled reply of a ping from the page whose route is /trade/BTC?tab=1.
const status = (fields) => ({
  status: 'resolved',
  value: {
    available: true,
    active: true,
    profileIds: ['p1'],
    route: '/trade/BTC?tab=1',
    reloadCount: 0,
    lastReloadRoute: null,
    ...fields,
  },
});

test('a_page_that_stops_pinging_is_reloaded_on_its_route_with_the_marker_and_shown_again', TIMEOUT, async (t) => {
  const s = await launch(t, { binary: FAST_WATCHDOG_BINARY, trayHost: true });
  const page = await s.waitForApp({ route: '/trade' });
  await s.trayShown();
  await s.exec(page.doc, "history.pushState({}, '', '/trade/BTC?tab=1'); return null;");
  await s.waitForSettings((f) => f.lastRoute === '/trade/BTC?tab=1', { what: 'lastRoute /trade/BTC?tab=1' });
  await s.exec(page.doc, 'return await __fixture.settle(window.__QEL_DESKTOP__.window.hideToTray());');
  await s.waitForWindows(hidden, { what: 'the window to hide' });

  const since = s.mark();
  const armed = await s.exec(
    page.doc,
    ping({ active: true, profileIds: [' p1', 'p1'], route: '/trade/BTC?tab=1', visible: false, online: true }),
  );
  assert.deepEqual(armed, status({}));
  const pinged = Date.now();

  const reloaded = await s.waitForApp({ route: '/trade/BTC?tab=1&desktop_watchdog=reloaded', since, timeout: 20000 });
  assert.notEqual(reloaded.doc, page.doc, 'a new document');
  const after = Date.now() - pinged;
  assert.ok(after >= STALL_MS - 500, `reloaded ${after} ms after the ping, before the stall`);
  await s.waitForWindows(visible, { what: 'the reload to show the window' });

  // The reloaded page sees the reload counted; disarming forgets its route, not the count.
  const again = await s.exec(
    reloaded.doc,
    ping({ active: true, profileIds: ['p1'], route: '/trade/BTC?tab=1', visible: true, online: true }),
  );
  assert.deepEqual(again, status({ reloadCount: 1, lastReloadRoute: '/trade/BTC?tab=1&desktop_watchdog=reloaded' }));
  const disarmed = await s.exec(
    reloaded.doc,
    ping({ active: false, profileIds: ['p1'], route: '/trade/BTC?tab=1', visible: true, online: true }),
  );
  assert.deepEqual(disarmed, status({ active: false, reloadCount: 1 }));

  // The marker is transient: the route the reloaded page reports is saved without it.
  // The report went to the host before the pings, which answer after it was handled.
  assert.equal(JSON.parse(s.readSettings()).lastRoute, '/trade/BTC?tab=1');
});
