'use strict';
// The tray and notifications with the real program on a real session bus: a
// test watcher and panel read the StatusNotifierItem and its dbusmenu menu,
// click it and its items; a test notification server records what it gets.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launch, poll, APP_ID } = require('./lib/harness');
const { startBusPeer } = require('./lib/bus_peer');

const TIMEOUT = { timeout: 120000 };
const settle = (expr) => `return await __fixture.settle(${expr});`;
const ITEM_PATH = '/StatusNotifierItem';

// A session with a watcher on the bus before the program starts; resolves
// once the item registered.
async function withRegisteredItem(t, options = {}) {
  const s = await launch(t, { ...options, start: false });
  const peer = await startBusPeer(t, s.baseEnv);
  assert.deepEqual(await peer.command('watcher'), { reply: 'own', name: 'org.kde.StatusNotifierWatcher' });
  await peer.command('subscribe');
  s.start(options.args ?? []);
  const registered = await s.guard(peer.waitForEvent((e) => e.event === 'registered', { timeout: 20000 }));
  return { s, peer, service: registered.service };
}

async function props(peer, service) {
  const reply = await peer.command(`props ${service} ${ITEM_PATH}`);
  assert.equal(reply.ok, true, JSON.stringify(reply));
  return reply.value[0];
}

// The menu as a panel shows it: [{id, label, toggle, checked, enabled}] in order.
async function menu(peer, service, menuPath) {
  const reply = await peer.command(`layout ${service} ${menuPath}`);
  assert.equal(reply.ok, true, JSON.stringify(reply));
  const [revision, [rootId, , children]] = reply.value;
  assert.equal(rootId, 0);
  const items = children.map(([id, p]) => ({
    id,
    label: p.label,
    toggle: p['toggle-type'] ?? null,
    checked: p['toggle-state'] === undefined ? null : p['toggle-state'] === 1,
    enabled: p.enabled ?? true,
  }));
  return { revision, items };
}

const itemId = (items, label) => items.find((i) => i.label === label).id;

function clickItem(peer, service, menuPath, id) {
  return peer.command(`call ${service} ${menuPath} com.canonical.dbusmenu Event (${id}, 'clicked', <0>, uint32 0)`);
}

function callItem(peer, service, method, args = '(0, 0)') {
  return peer.command(`call ${service} ${ITEM_PATH} org.kde.StatusNotifierItem ${method} ${args}`);
}

const viewable = async (s) => (await s.windows()).some((w) => w.viewable);

test('the_item_shows_its_properties_icon_and_five_item_menu_to_a_panel', TIMEOUT, async (t) => {
  const { s, peer, service } = await withRegisteredItem(t);
  await s.waitForApp();
  assert.match(service, /^org\.kde\.StatusNotifierItem-\d+-1$/);
  const p = await props(peer, service);
  assert.equal(p.Category, 'ApplicationStatus');
  assert.equal(p.Id, APP_ID);
  assert.equal(p.Title, 'Qelora');
  assert.equal(p.Status, 'Active');
  assert.equal(p.ItemIsMenu, false);
  assert.equal(p.Menu, '/MenuBar');
  assert.deepEqual(p.ToolTip, ['', [], '', ''], 'no tooltip until the page sets one');
  assert.equal(p.IconPixmap.length, 1);
  const [width, height, argb] = p.IconPixmap[0];
  assert.deepEqual([width, height, argb.length], [32, 32, 32 * 32 * 4 * 2]);
  assert.ok(/[^0]/.test(argb), 'the icon has pixels');

  const { items } = await menu(peer, service, p.Menu);
  assert.deepEqual(
    items.map(({ id, ...rest }) => rest),
    [
      { label: 'Open Qelora', toggle: null, checked: null, enabled: true },
      { label: 'Start at login', toggle: 'checkmark', checked: false, enabled: true },
      { label: 'Start minimized', toggle: 'checkmark', checked: false, enabled: false },
      { label: 'Keep running in tray when closed', toggle: 'checkmark', checked: true, enabled: true },
      { label: 'Quit', toggle: null, checked: null, enabled: true },
    ],
  );
});

test('each_check_item_patches_its_flag_and_the_rebuilt_layout_shows_it_at_once', TIMEOUT, async (t) => {
  const { s, peer, service } = await withRegisteredItem(t);
  const page = await s.waitForApp();
  const steps = [
    // label clicked, expected [startWithWindows, startMinimized, closeToTray]
    ['Start at login', [true, false, true]],
    ['Start minimized', [true, true, true]],
    ['Keep running in tray when closed', [true, true, false]],
    ['Start at login', [false, false, false]],
    ['Keep running in tray when closed', [false, false, true]],
  ];
  for (const [label, [login, minimized, tray]] of steps) {
    const { items, revision } = await menu(peer, service, '/MenuBar');
    const since = s.mark();
    const signals = peer.mark();
    const reply = await clickItem(peer, service, '/MenuBar', itemId(items, label));
    assert.equal(reply.ok, true, JSON.stringify(reply));
    await s.waitForSettings((f) => f.startWithWindows === login && f.startMinimized === minimized && f.closeToTray === tray,
      { what: `the settings after clicking ${label}` });
    const event = await s.waitForReport((r) => r.kind === 'settings-changed' && r.doc === page.doc, { since });
    assert.deepEqual([event.detail.startWithWindows, event.detail.startMinimized, event.detail.closeToTray],
      [login, minimized, tray]);
    await peer.waitForEvent((e) => e.event === 'signal' && e.member === 'LayoutUpdated', { since: signals });
    const after = await menu(peer, service, '/MenuBar');
    assert.ok(after.revision > revision, 'a new layout revision');
    assert.deepEqual(after.items.slice(1, 4).map((i) => [i.checked, i.enabled]), [
      [login, true],
      [minimized, login],
      [tray, true],
    ], `marks after clicking ${label}`);
    const loginItem = fs.existsSync(s.autostartPath) && !/^Hidden=true/m.test(fs.readFileSync(s.autostartPath, 'utf8'));
    assert.equal(loginItem, login, 'the login item follows start at login');
  }
  const state = await s.exec(page.doc, settle("window.__QEL_HOST__.core.invoke('desktop_tray_menu_state')"));
  assert.deepEqual(state.value, {
    startWithWindows: { checked: false, enabled: true },
    startMinimized: { checked: false, enabled: false },
    closeToTray: { checked: true, enabled: true },
  });
});

test('a_panel_calling_unknown_methods_or_ids_changes_nothing', TIMEOUT, async (t) => {
  const { s, peer, service } = await withRegisteredItem(t);
  await s.waitForApp();
  const before = await menu(peer, service, '/MenuBar');
  for (const reply of [
    await clickItem(peer, service, '/MenuBar', 987654),
    await callItem(peer, service, 'Explode'),
    await callItem(peer, service, 'Activate', "('not', 'ints')"),
    await peer.command(`call ${service} /MenuBar com.canonical.dbusmenu Event (0, 'clicked', <0>, uint32 0)`),
  ]) {
    assert.equal(reply.reply, 'call');
  }
  assert.equal((await callItem(peer, service, 'Explode')).ok, false);
  assert.equal((await callItem(peer, service, 'Scroll', "(3, 'vertical')")).ok, true);
  assert.equal((await callItem(peer, service, 'ContextMenu')).ok, true);
  // One more call through the program's main loop: the work those calls queued
  // there (a click's handler runs after dbusmenu's event) has run when it answers.
  const after = await menu(peer, service, '/MenuBar');
  assert.equal(s.readSettings(), null, 'no settings were written');
  assert.deepEqual(after.items, before.items);
  assert.ok(s.host.running);
});

test('activate_and_open_show_the_hidden_window_and_other_clicks_do_not', TIMEOUT, async (t) => {
  const { s, peer, service } = await withRegisteredItem(t);
  const page = await s.waitForApp();
  const hide = () => s.exec(page.doc, settle('window.__QEL_DESKTOP__.window.hideToTray()'));
  const hidden = () => s.waitForWindows((w) => w.length > 0 && !w.some((x) => x.viewable), { what: 'a hidden window' });
  const shown = () => s.waitForWindows((w) => w.some((x) => x.viewable), { what: 'the window shown' });

  await hide();
  await hidden();
  assert.equal((await callItem(peer, service, 'SecondaryActivate')).ok, true);
  assert.equal((await callItem(peer, service, 'Scroll', "(1, 'horizontal')")).ok, true);
  assert.equal((await callItem(peer, service, 'ContextMenu')).ok, true);
  // One more call through the program's main loop: a window shown for any of
  // those calls has been handed to the X server by the time it answers.
  await props(peer, service);
  assert.equal(await viewable(s), false, 'middle click, scroll and the context menu leave it hidden');

  assert.equal((await callItem(peer, service, 'Activate')).ok, true);
  await shown();

  await hide();
  await hidden();
  const { items } = await menu(peer, service, '/MenuBar');
  await clickItem(peer, service, '/MenuBar', itemId(items, 'Open Qelora'));
  await shown();
});

test('quit_from_the_menu_ends_with_status_0_and_a_clean_exit', TIMEOUT, async (t) => {
  const { s, peer, service } = await withRegisteredItem(t);
  await s.waitForApp();
  const { items } = await menu(peer, service, '/MenuBar');
  await clickItem(peer, service, '/MenuBar', itemId(items, 'Quit'));
  assert.deepEqual(await s.host.waitForExit(), { code: 0, signal: null });
  const log = path.join(s.dirs.data, APP_ID, 'crash-recovery', 'crash-recovery.log');
  const last = () => {
    try {
      return fs.readFileSync(log, 'utf8').trim().split('\n').at(-1).replace(/^timestamp=\d+ /, '');
    } catch {
      return null;
    }
  };
  await s.guard(poll(() => last() === 'event=clean_exit', { timeout: 5000, what: 'the clean exit in the log',
    detail: () => `; last: ${last()}` }));
});

test('a_watcher_started_after_the_program_still_gets_the_item', TIMEOUT, async (t) => {
  const s = await launch(t);
  await s.waitForApp();
  const peer = await startBusPeer(t, s.baseEnv);
  await peer.command('watcher');
  const registered = await s.guard(peer.waitForEvent((e) => e.event === 'registered'));
  assert.equal((await props(peer, registered.service)).Title, 'Qelora');
  // A panel that restarts gets it again.
  await peer.stop();
  const again = await startBusPeer(t, s.baseEnv);
  await again.command('watcher');
  await s.guard(again.waitForEvent((e) => e.event === 'registered' && e.service === registered.service));
});

test('tooltips_from_the_page_reach_the_panel_with_their_limits', TIMEOUT, async (t) => {
  const { s, peer, service } = await withRegisteredItem(t);
  const page = await s.waitForApp();
  const set = (text) => s.exec(page.doc, settle(`window.__QEL_DESKTOP__.tray.setTooltip(${text})`));
  const refused = 'Tray tooltip must be at most 127 UTF-16 units without null characters';
  const cases = [
    // page expression, reply, tooltip title afterwards (undefined: unchanged)
    ["'Qelora: 2 fills'", null, 'Qelora: 2 fills'],
    ["'a'.repeat(127)", null, 'a'.repeat(127)],
    ["'a'.repeat(128)", refused, undefined],
    ["'\\u{1F4C8}'.repeat(64)", refused, undefined],
    ["'\\u{1F4C8}'.repeat(63) + 'a'", null, '\u{1F4C8}'.repeat(63) + 'a'],
    ["'a\\u0000b'", refused, undefined],
    ["''", null, ''],
    ["'  spaced  '", null, '  spaced  '],
    // Panels may read the tooltip as markup: it reaches them as the text it is.
    [`'<a href="https://example.invalid">Q</a> <img src="file:///etc/passwd"/> &amp; & co'`, null,
      '&lt;a href="https://example.invalid"&gt;Q&lt;/a&gt; &lt;img src="file:///etc/passwd"/&gt; &amp;amp; &amp; co'],
    ['null', null, ''],
  ];
  let expected = '';
  for (const [expr, reply, tooltip] of cases) {
    const signals = peer.mark();
    const result = await set(expr);
    if (reply === null) {
      assert.deepEqual(result, { status: 'resolved', value: null }, expr);
      await peer.waitForEvent((e) => e.event === 'signal' && e.member === 'NewToolTip', { since: signals });
      expected = tooltip;
    } else {
      assert.deepEqual(result, { status: 'rejected', isError: false, reason: reply }, expr);
    }
    assert.deepEqual((await props(peer, service)).ToolTip, ['', [], expected, ''], expr);
  }
  // A lone surrogate is refused or replaced on the way in; either way the panel gets well-formed text.
  const lone = await set("'a\\uD800b'");
  assert.ok(['resolved', 'rejected'].includes(lone.status));
  const shown = (await props(peer, service)).ToolTip[2];
  assert.ok(shown === expected || shown === 'a\uFFFDb', JSON.stringify(shown));
  assert.ok(s.host.running);
});

test('notifications_from_the_page_reach_the_server_trimmed_and_cut', TIMEOUT, async (t) => {
  const { s, peer } = await withRegisteredItem(t);
  const page = await s.waitForApp();
  await peer.command('notifications');
  const show = (arg) => s.exec(page.doc, settle(`window.__QEL_DESKTOP__.notifications.show(${arg})`));
  const cases = [
    // argument, summary, body
    ["{ title: '  Order filled ', body: '\\n 1 BTC at 42 000 \\t' }", 'Order filled', '1 BTC at 42 000'],
    ["['  Order filled ', '\\n 1 BTC at 42 000 \\t']", 'Order filled', '1 BTC at 42 000'],
    ["{ title: 'x'.repeat(121), body: 'b' }", 'x'.repeat(120), 'b'],
    ["{ title: '\\u6f22'.repeat(120), body: 'b' }", '\u6f22'.repeat(120), 'b'],
    ["{ title: 'T', body: 'y'.repeat(401) }", 'T', 'y'.repeat(400)],
    ["{ title: 'T', body: ' \\n\\t ', extra: 1 }", 'T', ''],
    // The server may read the body as markup, never the title: only the body is escaped.
    [`{ title: '<b>T&amp;C</b>', body: '<a href="https://example.invalid">x</a> <img src="file:///etc/passwd" alt=""/> & AT&amp;T' }`,
      '<b>T&amp;C</b>',
      '&lt;a href="https://example.invalid"&gt;x&lt;/a&gt; &lt;img src="file:///etc/passwd" alt=""/&gt; &amp; AT&amp;amp;T'],
  ];
  for (const [arg, summary, body] of cases) {
    const since = peer.mark();
    assert.deepEqual(await show(arg), { status: 'resolved', value: null }, arg);
    const got = await peer.waitForEvent((e) => e.event === 'notify', { since });
    assert.equal(got.summary, summary, arg);
    assert.equal(got.body, body, arg);
    assert.equal(got.app_name, 'Qelora');
    assert.equal(got.replaces_id, 0);
    assert.deepEqual(got.actions, []);
    // libnotify names the hint after the server's protocol version.
    assert.ok(got.hints.some((h) => ['image-data', 'image_data', 'icon_data'].includes(h)), `the icon: ${got.hints}`);
  }
  const since = peer.mark();
  assert.deepEqual(await show("{ title: ' \\n ', body: 'x' }"),
    { status: 'rejected', isError: false, reason: 'A desktop notification needs a title' });
  const bad = await show("{ title: 5, body: 'x' }");
  assert.equal(bad.status, 'rejected');
  assert.match(bad.reason, /struct DesktopNotification|expected a string/);
  // A notification shown after the refused ones reaches the server after anything they could have sent.
  assert.deepEqual(await show("{ title: 'After', body: 'the refusals' }"), { status: 'resolved', value: null });
  await peer.waitForEvent((e) => e.event === 'notify' && e.summary === 'After', { since });
  assert.deepEqual(peer.events.slice(since).filter((e) => e.event === 'notify').map((e) => e.summary), ['After']);
});

// One notification from the page: its settled outcome and how long the call took.
const showTimed = (s, page, title = 'T') => s.exec(page.doc, `
  const started = performance.now();
  const outcome = await __fixture.settle(window.__QEL_DESKTOP__.notifications.show({ title: ${JSON.stringify(title)}, body: 'B' }));
  return { ...outcome, ms: performance.now() - started };`);

// The program learns in the background whether the bus has a notification
// server; calls made before it knows are handed over unchecked. Calls until
// one settles as `status`, and returns that one.
function showUntil(s, page, status, title) {
  let last;
  return s.guard(poll(async () => {
    last = await showTimed(s, page, title);
    return last.status === status ? last : null;
  }, { timeout: 10000, what: `a notification ${status}`, detail: () => `; last: ${JSON.stringify(last)}` }));
}

test('without_a_notification_server_the_page_hears_of_the_failure_within_a_second', TIMEOUT, async (t) => {
  const s = await launch(t);
  const page = await s.waitForApp();
  const result = await showUntil(s, page, 'rejected');
  assert.match(result.reason, /^Desktop notification failed: .+/);
  assert.ok(result.ms < 1000, `answered in ${result.ms} ms`);
});

test('a_notification_server_that_starts_later_is_used_and_one_that_leaves_is_missed', TIMEOUT, async (t) => {
  const s = await launch(t);
  const page = await s.waitForApp();
  await showUntil(s, page, 'rejected');
  const peer = await startBusPeer(t, s.baseEnv);
  await peer.command('notifications');
  const since = peer.mark();
  await showUntil(s, page, 'resolved', 'Later');
  await peer.waitForEvent((e) => e.event === 'notify' && e.summary === 'Later', { since });
  await peer.stop();
  assert.match((await showUntil(s, page, 'rejected')).reason, /^Desktop notification failed: .+/);
});

test('a_notification_server_that_never_answers_does_not_hold_up_the_program', TIMEOUT, async (t) => {
  const { s, peer } = await withRegisteredItem(t);
  const page = await s.waitForApp();
  await peer.command('notifications hang');
  // The program hears of the server that came after it in the background;
  // the first one it hands over, the server keeps for good.
  await showUntil(s, page, 'resolved', 'First');
  await peer.waitForEvent((e) => e.event === 'notify' && e.summary === 'First');
  // Ten notifications in a row while a timer in the page goes through the
  // program's main loop every 50 ms: the calls answer at once, and the
  // timer's round trips keep their pace (a main loop held up for each call
  // leaves a gap as long as the hold-up).
  const result = await s.exec(page.doc, `
    const desktop = window.__QEL_DESKTOP__;
    let stop = false;
    let last = performance.now();
    let widest = 0;
    let ticks = 0;
    const timer = (async () => {
      while (!stop || ticks < 3) {
        await new Promise((resolve) => setTimeout(resolve, 50));
        await desktop.info.get();
        const now = performance.now();
        widest = Math.max(widest, now - last);
        last = now;
        ticks += 1;
      }
    })();
    const started = performance.now();
    const outcomes = [];
    for (let i = 0; i < 10; i++) outcomes.push(await __fixture.settle(desktop.notifications.show({ title: 'T' + i, body: 'B' })));
    const ms = performance.now() - started;
    const settings = await __fixture.settle(desktop.settings.get());
    stop = true;
    await timer;
    return { outcomes: outcomes.map((o) => o.status), ms, widest, settings: settings.status };`);
  assert.deepEqual(result.outcomes, Array(10).fill('resolved'));
  assert.equal(result.settings, 'resolved');
  assert.ok(result.ms < 4000, `ten calls answered in ${result.ms} ms`);
  assert.ok(result.widest < 700, `the page's timer waited up to ${result.widest} ms for the program`);
});

// Behind a server that never answers, 64 wait for it besides the one it
// keeps: the ones past that are refused, and the page is told so.
test('past_64_waiting_for_a_server_that_never_answers_a_notification_is_refused_and_the_page_told', TIMEOUT, async (t) => {
  const s = await launch(t);
  const page = await s.waitForApp();
  const peer = await startBusPeer(t, s.baseEnv);
  await peer.command('notifications hang');
  // Handed over once the program knows of the server; the server keeps it.
  await showUntil(s, page, 'resolved', 'First');
  await peer.waitForEvent((e) => e.event === 'notify' && e.summary === 'First');
  const outcomes = await s.exec(page.doc, `
    const out = [];
    for (let i = 0; i < 70; i++)
      out.push(await __fixture.settle(window.__QEL_DESKTOP__.notifications.show({ title: 'T' + i, body: 'B' })));
    return out;`);
  // The first is with the server, so all 64 places are free.
  assert.deepEqual(outcomes.slice(0, 64).map((o) => o.status), Array(64).fill('resolved'));
  const dropped = {
    status: 'rejected',
    isError: false,
    reason: 'Desktop notification failed: the notification was dropped: 64 notifications are already waiting for ' +
      'the notification service',
  };
  assert.deepEqual(outcomes.slice(64), Array(6).fill(dropped));
  assert.ok(s.host.running);
});

// A server that left a notification unanswered (the call's 25 s time-out) is
// not waited on again for each of the ones behind it: they are dropped, and
// until it answers again one at a time goes out to find out whether it does.
test('after_a_notification_server_left_one_unanswered_the_ones_behind_are_not_waited_on', { timeout: 180000 }, async (t) => {
  const s = await launch(t);
  const page = await s.waitForApp();
  const peer = await startBusPeer(t, s.baseEnv);
  await peer.command('notifications hang');
  await showUntil(s, page, 'resolved', 'First');
  await peer.waitForEvent((e) => e.event === 'notify' && e.summary === 'First');
  const since = peer.mark();
  for (const title of ['Behind 1', 'Behind 2']) assert.equal((await showTimed(s, page, title)).status, 'resolved');

  // Once the call times out, the next notification is the one that goes out.
  let probes = 0;
  const next = await s.guard(poll(async () => {
    const sent = peer.events.slice(since).find((e) => e.event === 'notify');
    if (sent) return sent;
    await showTimed(s, page, `Probe ${probes++}`);
    return null;
  }, { timeout: 90000, interval: 1000, what: 'a notification after the time-out' }));
  assert.match(next.summary, /^Probe \d+$/, 'the ones behind the unanswered call were dropped');

  // While that one is out, the server has still not answered: the next is
  // refused at once rather than queued behind it.
  const refused = await showTimed(s, page, 'Refused');
  assert.deepEqual({ status: refused.status, reason: refused.reason }, {
    status: 'rejected',
    reason: 'Desktop notification failed: the notification was dropped: the notification service left the last one ' +
      'unanswered and has not answered since',
  });
});

// A window hidden to the icon has nothing to bring it back once the status
// area goes away (its host leaves, or the whole watcher): it is shown again,
// minimized.
test('a_window_hidden_to_the_tray_comes_back_minimized_when_the_host_goes_away', TIMEOUT, async (t) => {
  for (const world of ['the host leaves', 'the watcher leaves']) {
    await t.test(world, async (t) => {
      const { s, peer, service } = await withRegisteredItem(t);
      await s.waitForApp();
      // Through the program's main loop after the watcher's word on the host.
      await props(peer, service);
      await s.waitForWindows((w) => w.length === 1 && w[0].viewable, { what: 'the window to show' });
      await s.closeWindow();
      await s.waitForWindows((w) => w.length > 0 && !w.some((x) => x.viewable), { what: 'the window hidden' });

      if (world === 'the host leaves') await peer.command('host off');
      else await peer.stop();
      await s.waitForWindows((w) => w.some((x) => x.viewable && x.iconic), {
        what: `${world}: a mapped window that asked to be minimized`,
      });
      assert.ok(s.host.running);
    });
  }
});

// On a desktop with no status area the icon is nowhere to be seen: a window
// hidden to it could come back only through a second launch. Closing it and
// window.hideToTray() minimize it instead, until a host shows the icon.
test('without_a_tray_host_closing_and_hide_to_tray_minimize_the_window_until_a_host_shows_the_icon', TIMEOUT, async (t) => {
  for (const world of ['no watcher', 'a watcher without a host']) {
    await t.test(world, async (t) => {
      const s = await launch(t, { start: false });
      let peer = null;
      if (world !== 'no watcher') {
        peer = await startBusPeer(t, s.baseEnv);
        await peer.command('watcher nohost');
      }
      s.start();
      const page = await s.waitForApp();
      let service = null;
      if (peer) {
        ({ service } = await s.guard(peer.waitForEvent((e) => e.event === 'registered', { timeout: 20000 })));
        await props(peer, service);
      }
      const shown = await s.waitForWindows((w) => w.length === 1 && w[0].viewable, { what: 'the window to show' });
      const id = shown[0].id;
      const iconify = await s.watchIconify();

      await s.closeWindow();
      await iconify.waitFor(id);
      await s.ping(page.doc);
      assert.ok((await s.windows()).some((w) => w.id === id && w.viewable), `${world}: still mapped after the close`);
      assert.ok(s.host.running, `${world}: the process runs on`);

      const before = iconify.requests.length;
      const hide = await s.exec(page.doc, settle('window.__QEL_DESKTOP__.window.hideToTray()'));
      assert.deepEqual(hide, { status: 'resolved', value: null });
      await iconify.waitFor(id, { since: before });
      assert.ok((await s.windows()).some((w) => w.id === id && w.viewable), `${world}: still mapped after hideToTray`);

      // A host turns up: the icon is shown, and closing hides to it again.
      if (peer) {
        await peer.command('host on');
      } else {
        peer = await startBusPeer(t, s.baseEnv);
        await peer.command('watcher');
        ({ service } = await s.guard(peer.waitForEvent((e) => e.event === 'registered')));
      }
      // Through the program's main loop after the watcher's word.
      await props(peer, service);
      const counted = iconify.requests.length;
      await s.closeWindow();
      await s.waitForWindows((w) => w.length > 0 && !w.some((x) => x.viewable), { what: `${world}: the window hidden` });
      assert.equal((await callItem(peer, service, 'Activate')).ok, true);
      await s.waitForWindows((w) => w.some((x) => x.viewable), { what: `${world}: the window back from the tray` });

      // The host goes away again (or the whole watcher): back to minimizing.
      if (world !== 'no watcher') {
        await peer.command('host off');
      } else {
        await peer.stop();
        // A bystander's call reaches the program after the bus told it the watcher left.
        peer = await startBusPeer(t, s.baseEnv);
      }
      await props(peer, service);
      await s.exec(page.doc, settle('window.__QEL_DESKTOP__.window.hideToTray()'));
      await iconify.waitFor(id, { since: counted });
      assert.ok((await s.windows()).some((w) => w.id === id && w.viewable), `${world}: still mapped once the host left`);
    });
  }
});
