'use strict';
// Route tracking: every history move of the page is reported, the normalised
// route becomes lastRoute, and the next start opens it.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { launch } = require('./lib/harness');

const TIMEOUT = { timeout: 120000 };

test('history_moves_are_saved_as_the_last_route_and_the_next_start_opens_it', TIMEOUT, async (t) => {
  const s = await launch(t);
  const page = await s.waitForApp({ route: '/trade' });
  const saved = async (route) => {
    await s.waitForSettings((f) => f.lastRoute === route, { what: `lastRoute ${route}` });
  };
  const steps = [
    ["history.pushState({}, '', '/markets/btc-usd')", '/markets/btc-usd'],
    ["history.pushState({}, '', '/portfolio')", '/portfolio'],
    ['history.back()', '/markets/btc-usd'], // popstate
    ['history.forward()', '/portfolio'], // popstate
    ["history.replaceState({}, '', '/portfolio?tab=open%20orders')", '/portfolio?tab=open+orders'],
    ["location.hash = 'chart'", '/portfolio?tab=open+orders#chart'], // hashchange
    ["history.pushState({}, '', '/activity?desktop_watchdog=reloaded&tab=fills')", '/activity?tab=fills'],
  ];
  for (const [move, route] of steps) {
    await s.exec(page.doc, `${move}; return null;`);
    await saved(route);
  }

  // Routes that must never be saved: the root, sign-in pages, the launcher's file.
  // The bridge reports a pushState from a zero-delay timer; one of ours set
  // after it runs after it, and the ping then follows the report to the host,
  // which writes the file, if at all, before it answers.
  for (const route of ['/', '/login', '/Desktop-Login/abc', '/index.html']) {
    await s.exec(page.doc, `history.pushState({}, '', ${JSON.stringify(route)}); await new Promise((r) => setTimeout(r, 0)); return null;`);
    await s.ping(page.doc);
    assert.equal(JSON.parse(s.readSettings()).lastRoute, '/activity?tab=fills', `after pushState ${route}`);
  }

  s.send(page.doc, 'window.__QEL_DESKTOP__.window.quit();');
  assert.equal((await s.host.waitForExit()).code, 0);
  const since = s.mark();
  s.start();
  const reopened = await s.waitForApp({ since });
  assert.equal(reopened.route, '/activity?tab=fills');
});
