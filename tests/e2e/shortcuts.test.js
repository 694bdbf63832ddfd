'use strict';
// The bridge's keyboard shortcuts, pressed as real keys on the window.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { launch } = require('./lib/harness');

const TIMEOUT = { timeout: 120000 };

test('f5_and_ctrl_r_reload_the_page_and_the_page_still_sees_the_key', TIMEOUT, async (t) => {
  const s = await launch(t);
  let page = await s.waitForApp();
  for (const [spec, key] of [['F5', 'F5'], ['ctrl+r', 'r'], ['ctrl+shift+r', 'R']]) {
    const since = s.mark();
    await s.keys(spec);
    const seen = await s.waitForReport((r) => r.kind === 'keydown' && r.doc === page.doc && r.key === key, {
      since,
      what: `keydown ${key}`,
    });
    assert.equal(seen.defaultPrevented, true, `${spec}: default action prevented`);
    const reloaded = await s.waitForApp({ since });
    assert.notEqual(reloaded.doc, page.doc, `${spec} loaded a new document`);
    assert.equal(reloaded.route, '/trade');
    page = reloaded;
  }
});

test('alt_left_goes_back_and_alt_right_goes_forward', TIMEOUT, async (t) => {
  const s = await launch(t);
  const page = await s.waitForApp();
  await s.exec(page.doc, "history.pushState({}, '', '/e2e/one'); history.pushState({}, '', '/e2e/two'); return null;");
  for (const [spec, route] of [['alt+Left', '/e2e/one'], ['alt+Left', '/trade'], ['alt+Right', '/e2e/one']]) {
    const since = s.mark();
    await s.keys(spec);
    const moved = await s.waitForReport((r) => r.kind === 'popstate' && r.doc === page.doc, { since, what: `popstate after ${spec}` });
    assert.equal(moved.route, route, spec);
  }
});

test('other_keys_are_left_alone', TIMEOUT, async (t) => {
  const s = await launch(t);
  const page = await s.waitForApp();
  const since = s.mark();
  // 'x' closes the sequence: the keys reach the page in order, so once every
  // keydown is reported (reports may arrive in any order) all four were handled.
  await s.keys('r', 'alt+Up', 'shift+F4', 'x');
  for (const key of ['r', 'ArrowUp', 'F4', 'x']) {
    await s.waitForReport((r) => r.kind === 'keydown' && r.key === key, { since, what: `keydown ${key}` });
  }
  // A reload or history move would have replaced or moved this document: it
  // still runs a script, at the same place.
  assert.equal(await s.exec(page.doc, 'return location.pathname;'), '/trade');
  const reports = s.server.reports.slice(since);
  const keys = reports.filter((r) => r.kind === 'keydown' && r.key !== 'Alt' && r.key !== 'Shift');
  assert.deepEqual(
    keys.map((r) => [r.key, r.defaultPrevented, r.doc]).sort(),
    [['r', false, page.doc], ['ArrowUp', false, page.doc], ['F4', false, page.doc], ['x', false, page.doc]].sort(),
  );
  assert.deepEqual(reports.filter((r) => r.kind === 'doc' || r.kind === 'popstate'), [], 'no reload, no history move');
});
