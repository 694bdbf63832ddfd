'use strict';
// What a hostile page or a hostile local listener tries against the real
// program: a loopback server under the bundled pages' name, redirects out of
// the app origin, app pages that send themselves outside as soon as they are
// shown, frames that act as the main frame would, and arguments nested deep
// enough to exhaust the host's stack.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { launch, poll } = require('./lib/harness');

const TIMEOUT = { timeout: 120000 };
// WebKit resolves every *.localhost name to loopback itself: any local
// process can answer for this one. The proxy must not stand in between.
const NO_PROXY = { no_proxy: '127.0.0.1,::1,qelora-app.localhost' };
const lookalike = (s) => `http://qelora-app.localhost:${s.server.port}`;
const docsSince = (s, since) => s.server.reports.slice(since).filter((r) => r.kind === 'doc');
// A script that puts a hidden frame showing src into the page.
const framed = (src) =>
  `const f = document.createElement('iframe'); f.style.display = 'none'; f.src = ${JSON.stringify(src)}; document.body.append(f); return null;`;

test('a_loopback_page_under_the_bundled_pages_name_is_sent_out_of_the_window', TIMEOUT, async (t) => {
  const s = await launch(t, { env: NO_PROXY });
  const page = await s.waitForApp();
  const since = s.mark();
  const url = `${lookalike(s)}/probe`;
  s.send(page.doc, `location.href = ${JSON.stringify(url)};`);
  await s.waitForOpened(url);
  // Sent there by the page itself, once: the window goes back to the saved route.
  const back = await s.waitForApp({ since, route: '/trade' });
  await s.ping(back.doc);
  assert.ok(!s.server.reports.slice(since).some((r) => r.kind === 'probe'), 'the lookalike page never ran');
});

test('a_loopback_page_under_the_bundled_pages_name_is_granted_nothing_even_where_shown', TIMEOUT, async (t) => {
  // As the API address the window shows it; no grant may admit it.
  const s = await launch(t, { env: (server) => ({ ...NO_PROXY, QEL_DESKTOP_API_URL: `http://qelora-app.localhost:${server.port}` }) });
  const page = await s.waitForApp();
  const since = s.mark();
  s.send(page.doc, `location.href = ${JSON.stringify(`${lookalike(s)}/probe`)};`);
  const probe = await s.waitForReport((r) => r.kind === 'probe' && r.top, { since, timeout: 30000, what: 'the probe' });
  assert.equal(probe.origin, lookalike(s));
  for (const r of probe.raw) {
    assert.deepEqual(r, { command: r.command, status: 'rejected', isError: false, reason: `command ${r.command} not allowed` });
  }
  assert.equal(fs.existsSync(s.autostartPath), false, 'no login item (desktop_settings_set was refused)');
  assert.ok(s.host.running);
});

test('a_redirect_from_the_app_to_an_outside_page_opens_it_in_the_browser_and_keeps_the_window_on_the_app', TIMEOUT, async (t) => {
  const s = await launch(t, { settings: { lastRoute: '/portfolio' } });
  let page = await s.waitForApp({ route: '/portfolio' });
  const once = 'https://outside.example/landing?via=redirect';
  const twice = 'https://outside.example/landing?via=two-redirects';
  for (const [start, outside] of [
    [`/redir?to=${encodeURIComponent(once)}`, once],
    [`/redir?to=${encodeURIComponent(`/redir?to=${encodeURIComponent(twice)}`)}`, twice],
  ]) {
    const since = s.mark();
    await s.clickLink(page.doc, start);
    await s.waitForOpened(outside);
    page = await s.waitForApp({ since, route: '/portfolio' });
  }
  assert.equal((await s.windows()).length, 1);
});

// An app page that sends itself to `to` as soon as it is there.
const leaving = (how, to) => `/leave?how=${how}&to=${encodeURIComponent(to)}`;
const isLeavingDoc = (r) => r.kind === 'doc' && new URL(r.href).pathname === '/leave';

// Opens one more URL through the page, which reaches the browser after
// anything opened before it; then the browser's list is complete.
async function openSentinel(s, doc) {
  const url = `${s.server.origin}/after-the-leaving-pages`;
  const opened = await s.exec(doc, `return await __fixture.settle(window.__QEL_DESKTOP__.browser.openUrl(${JSON.stringify(url)}));`);
  assert.deepEqual(opened, { status: 'resolved', value: null });
  await s.waitForOpened(url);
  return url;
}

test('an_app_page_that_sends_itself_outside_opens_the_address_once_and_is_not_kept_as_the_last_route', TIMEOUT, async (t) => {
  const s = await launch(t, { settings: { lastRoute: '/portfolio' } });
  let page = await s.waitForApp({ route: '/portfolio' });
  for (const how of ['meta', 'script']) {
    const url = `https://outside.example/left-by-${how}`;
    const requested = s.server.requests.length;
    const since = s.mark();
    s.send(page.doc, `location.href = ${JSON.stringify(leaving(how, url))};`);
    // The page was shown (it reported itself) and sent the window out; the
    // window went back to it, the saved route, once, and as it left again at
    // once, to the route before it.
    await s.waitForReport(isLeavingDoc, { since, what: `the page that leaves by ${how}` });
    page = await s.waitForApp({ since, route: '/portfolio' });
    const loads = s.server.requests.slice(requested).filter((r) => r.startsWith('/leave?'));
    assert.equal(loads.length, 2, `the page that leaves by ${how} was loaded twice`);
  }
  await s.ping(page.doc);
  assert.equal(JSON.parse(s.readSettings()).lastRoute, '/portfolio');
  // What no one asked for opens once in ten seconds, whatever the address:
  // the second page's address was held back.
  const sentinel = await openSentinel(s, page.doc);
  assert.deepEqual(s.urlsOpened(), ['https://outside.example/left-by-meta', sentinel]);
});

test('a_saved_route_whose_page_sends_itself_outside_gives_way_to_the_default_route_instead_of_a_loop', TIMEOUT, async (t) => {
  // Saved by an earlier run: without a stop, each return to it opened the
  // browser again, in this run and the next.
  const url = 'https://outside.example/left-at-start';
  const s = await launch(t, { settings: { lastRoute: leaving('meta', url) } });
  // The window opens the page, goes back to it once as it leaves by itself,
  // and as it leaves again at once, goes to the default route.
  await s.waitForReport(isLeavingDoc, { what: 'the saved page' });
  const page = await s.waitForApp({ route: '/trade' });
  assert.equal(s.server.reports.filter(isLeavingDoc).length, 2, 'the saved page was shown twice');
  await s.ping(page.doc);
  assert.equal(JSON.parse(s.readSettings()).lastRoute, '/trade');
  const sentinel = await openSentinel(s, page.doc);
  assert.deepEqual(s.urlsOpened(), [url, sentinel], 'the address was opened once');
});

test('a_page_that_sends_itself_outside_after_a_while_is_loaded_once_more_then_given_up_and_not_kept_as_the_last_route', TIMEOUT, async (t) => {
  // A Refresh header after two seconds, and a script that moves on every 1.5 s.
  for (const [how, url] of [
    ['header&after=2', 'https://outside.example/help-center'],
    ['interval&every=1500', 'https://outside.example/moving-1'],
  ]) {
    const s = await launch(t, { settings: { lastRoute: '/portfolio' } });
    const page = await s.waitForApp({ route: '/portfolio' });
    const route = `/leave?how=${how}&to=${encodeURIComponent(url.replace(/1$/, ''))}`;
    const since = s.mark();
    s.send(page.doc, `location.href = ${JSON.stringify(route)};`);
    // It stayed long enough to be saved as the last route...
    await s.waitForSettings((f) => f.lastRoute.startsWith('/leave?'), { what: `the page (${how}) saved as the last route` });
    // ...then sent the window outside by itself: the window goes back to it,
    // and as it does the same again, to the route before it.
    await s.waitForOpened(url);
    const back = await s.waitForApp({ since, route: '/portfolio' });
    assert.equal(s.server.requests.filter((r) => r.startsWith('/leave?')).length, 2, `the page (${how}) was loaded twice`);
    await s.ping(back.doc);
    assert.equal(JSON.parse(s.readSettings()).lastRoute, '/portfolio');
    const sentinel = await openSentinel(s, back.doc);
    assert.deepEqual(s.urlsOpened(), [url, sentinel]);
  }
});

test('a_default_route_page_that_keeps_sending_itself_outside_is_brought_back_to_it_and_opens_one_address', TIMEOUT, async (t) => {
  const s = await launch(t);
  const page = await s.waitForApp({ route: '/trade' });
  const since = s.mark();
  // Until the window has brought a new document of the default route, this
  // one sends it outside every 300 ms; each time it is only sent back.
  s.send(page.doc, `let n = 0; setInterval(() => { n += 1; location.href = 'https://outside.example/moving-' + n; }, 300);`);
  const back = await s.waitForApp({ since, route: '/trade' });
  assert.notEqual(back.doc, page.doc);
  const sentinel = await openSentinel(s, back.doc);
  assert.deepEqual(s.urlsOpened(), ['https://outside.example/moving-1', sentinel]);
  assert.equal(JSON.parse(s.readSettings() ?? '{"lastRoute":"/trade"}').lastRoute, '/trade');
});

test('a_sign_in_start_redirected_to_an_outside_provider_shows_the_provider_in_the_window', TIMEOUT, async (t) => {
  const s = await launch(t);
  // Sign-in starts from the sign-in page, as in the app; leaving any other
  // route would close the sign-in window as the page reports its route.
  let since = s.mark();
  s.send((await s.waitForApp()).doc, "location.href = '/login';");
  const page = await s.waitForApp({ since, route: '/login' });
  since = s.mark();
  s.send(page.doc, "location.href = '/auth/google/start?next=/trade';");
  // The window went on to the provider itself (past this machine, refused there)...
  await s.guard(s.waitForOutside('accounts.identity.example'));
  // ...stayed there until the load failed and its error page was shown...
  const title = 'Cannot open https://accounts.identity.example/consent';
  await s.waitForWindows((w) => w.some((x) => x.title === title), { what: `the window titled ${JSON.stringify(title)}` });
  // ...and neither sent it to the browser nor came back.
  assert.deepEqual(s.urlsOpened(), []);
  assert.deepEqual(docsSince(s, since), []);
});

test('a_frame_neither_starts_the_sign_in_window_nor_opens_the_mail_client', TIMEOUT, async (t) => {
  const s = await launch(t);
  const page = await s.waitForApp();
  await s.exec(page.doc, framed('/auth/google/start?from=frame'));
  await s.exec(page.doc, framed('mailto:frame@qelora.example'));
  await s.guard(poll(() => s.server.requests.includes('/auth/google/start?from=frame'), { what: 'the frame to ask for the sign-in start' }));

  // With no sign-in window, an outside page still leaves the window.
  const since = s.mark();
  const outside = 'https://outside.example/after-a-frame';
  await s.clickLink(page.doc, outside);
  await s.waitForOpened(outside);
  const back = await s.waitForApp({ since, route: '/trade' });

  // A mail link of the page itself still reaches the mail client; the frame's never did.
  const mail = 'mailto:page@qelora.example';
  await s.clickLink(back.doc, mail);
  await s.waitForOpened(mail, { kind: 'mail' });
  assert.deepEqual(s.urlsOpened('mail'), [mail]);
});

test('a_frame_showing_another_programs_scheme_writes_no_blocked_line_and_the_page_itself_does', TIMEOUT, async (t) => {
  const s = await launch(t);
  const page = await s.waitForApp();
  const blocked = () => s.host.stderrText.match(/^Qelora blocked a navigation the app window does not show$/gm) ?? [];
  await s.exec(page.doc, framed('market-data:quote/frame'));
  // The page's own move is decided after the frame's: its line is the first and only one.
  s.send(page.doc, "location.href = 'market-data:quote/page';");
  await s.guard(poll(() => blocked().length > 0, { what: 'the blocked-navigation line' }));
  assert.equal(await s.exec(page.doc, 'return location.pathname;'), '/trade');
  assert.equal(blocked().length, 1);
  assert.deepEqual(s.urlsOpened(), []);
});

test('a_frame_with_credentials_in_its_address_is_refused_and_never_asked_for', TIMEOUT, async (t) => {
  const s = await launch(t);
  const page = await s.waitForApp();
  const other = new URL(s.server.otherOrigin);
  await s.exec(page.doc, framed(`http://user:secret@${other.host}/probe?with-credentials`));
  // Frames are asked for in the order they are added: once the second has
  // been, the first would have been too.
  await s.exec(page.doc, framed(`${s.server.otherOrigin}/probe?after`));
  await s.guard(poll(() => s.server.requests.includes('/probe?after'), { what: 'the second frame to be asked for' }));
  assert.ok(!s.server.requests.includes('/probe?with-credentials'), 'the frame with credentials was never asked for');
  assert.deepEqual(s.urlsOpened(), [], 'and nothing was opened for either');
});

test('arguments_nested_deeper_than_the_readers_accept_are_refused_and_the_host_lives_on', TIMEOUT, async (t) => {
  const s = await launch(t);
  const page = await s.waitForApp();
  // Straight onto the channel, past the page API's own serialiser.
  const call = (depth) => `return await new Promise((resolve) => {
    const id = 'deep' + ${depth};
    window.addEventListener('qel-host:reply', (e) => { if (e.detail.startsWith(id + ' ')) resolve(e.detail.slice(id.length + 1)); });
    const wake = '['.repeat(${depth}) + ']'.repeat(${depth});
    window.dispatchEvent(new CustomEvent('qel-host:request', { detail: id + ' {"cmd":"desktop_engine_wake","args":{"wake":' + wake + '}}' }));
  });`;
  assert.equal(
    await s.exec(page.doc, call(200000), { timeout: 30000 }),
    '0invalid args `wake` for command `desktop_engine_wake`: recursion limit exceeded',
  );
  assert.equal(
    await s.exec(page.doc, call(129)),
    '0invalid args `wake` for command `desktop_engine_wake`: recursion limit exceeded',
  );
  assert.doesNotMatch(await s.exec(page.doc, call(128)), /recursion limit/);
  assert.ok(s.host.running, 'the host is still running');
  const info = await s.exec(page.doc, "return await __fixture.settle(window.__QEL_HOST__.core.invoke('desktop_settings_get', {}));");
  assert.equal(info.status, 'resolved');
});

// Watches a running case for `ms`: `within()` must hold all along (it
// throws what it found out of bounds), checked as the case runs.
async function holdsFor(s, ms, within) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    await s.guard(Promise.resolve().then(within));
    await new Promise((resolve) => setTimeout(resolve, Math.min(250, Math.max(end - Date.now(), 0))));
  }
  await s.guard(Promise.resolve().then(within));
}

// At most five loads of the page and two openings outside in a minute.
function boundedLoop(s, isLoad, since = 0) {
  return () => {
    const loads = s.server.requests.slice(since).filter(isLoad);
    const opened = s.urlsOpened().filter((u) => u.startsWith('https://outside.example/'));
    assert.ok(loads.length <= 5, `loaded ${loads.length} times: ${JSON.stringify(loads)}`);
    assert.ok(opened.length <= 2, `opened outside ${opened.length} times: ${JSON.stringify(opened)}`);
  };
}

// Stops the program and starts it again with the same settings.
async function restart(s) {
  await s.host.stop();
  const since = s.mark();
  const requested = s.server.requests.length;
  const opened = s.urlsOpened().length;
  const host = s.start();
  return { since, requested, opened, host };
}

const failurePageOf = (s, host, url) =>
  s.waitForWindows((w) => w.some((x) => x.title === `Cannot open ${url}`), { host, timeout: 30000, what: `the failure page for ${url}` });

const LOOP_WATCH_MS = 60000;

// Each case for a minute, side by side; after it, the next start does not
// take the loop up again.
test('pages_that_send_the_window_outside_each_time_end_within_a_minute_and_after_a_restart', { timeout: 300000, concurrency: true }, async (t) => {
  const cases = {
    // A web app that sends the window outside once, from a route it moved to.
    a_page_that_leaves_once: async (t) => {
      const s = await launch(t);
      const page = await s.waitForApp({ route: '/trade' });
      await s.exec(page.doc, "history.pushState({}, '', '/markets'); return null;");
      await s.waitForSettings((f) => f.lastRoute === '/markets', { what: 'lastRoute /markets' });
      const requested = s.server.requests.length;
      const since = s.mark();
      s.send(page.doc, "location.href = 'https://outside.example/once';");
      const back = await s.waitForApp({ since, route: '/markets' });
      await holdsFor(s, LOOP_WATCH_MS, boundedLoop(s, (r) => r === '/markets', requested));
      assert.deepEqual(s.urlsOpened(), ['https://outside.example/once']);
      await s.ping(back.doc);
      assert.equal(JSON.parse(s.readSettings()).lastRoute, '/markets', 'the route it left from stays saved');
      const again = await restart(s);
      const reopened = await s.waitForApp({ since: again.since, route: '/markets' });
      await s.ping(reopened.doc);
      assert.equal(s.urlsOpened().length, again.opened);
    },
    // Each time it is there, it moves to a new route of its own, then leaves.
    a_page_that_pushes_a_route_and_leaves_each_time: async (t) => {
      const s = await launch(t, { settings: { lastRoute: '/portfolio' } });
      const page = await s.waitForApp({ route: '/portfolio' });
      const requested = s.server.requests.length;
      const since = s.mark();
      s.send(page.doc, `location.href = ${JSON.stringify(leaving('push', 'https://outside.example/pushed'))};`);
      const back = await s.waitForApp({ since, route: '/portfolio' });
      await holdsFor(s, LOOP_WATCH_MS, boundedLoop(s, (r) => r.startsWith('/leave?'), requested));
      await s.ping(back.doc);
      assert.equal(JSON.parse(s.readSettings()).lastRoute, '/portfolio');
      const again = await restart(s);
      const reopened = await s.waitForApp({ since: again.since, route: '/portfolio' });
      await s.ping(reopened.doc);
      assert.deepEqual(s.server.requests.slice(again.requested).filter((r) => r.startsWith('/leave?')), []);
      assert.equal(s.urlsOpened().length, again.opened);
    },
    // The default route's page leaves as soon as it is there.
    a_default_route_whose_page_leaves_each_time: async (t) => {
      const s = await launch(t, { start: false });
      s.server.route('/trade', (req, res) => {
        res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
        res.end('<!doctype html><title>Leaving</title><script src="/__fixture/fixture.js"></script>' +
          "<script>location.href = 'https://outside.example/from-the-default-route';</script>");
      });
      await defaultRouteLoop(s);
    },
    // The default route's server answers with a redirect outside.
    a_default_route_answered_by_a_redirect_outside: async (t) => {
      const s = await launch(t, { start: false });
      s.server.route('/trade', (req, res) => {
        res.writeHead(302, { location: 'https://outside.example/redirected-default', 'cache-control': 'no-store' });
        res.end();
      });
      await defaultRouteLoop(s);
    },
  };
  await Promise.all(Object.entries(cases).map(([name, run]) => t.test(name, { timeout: 240000 }, run)));
});

// The window stops loading the default route on its own and shows the
// failure page for it, in this run and, after a restart, in the next.
async function defaultRouteLoop(s) {
  const trade = `${s.server.origin}/trade`;
  s.start();
  await failurePageOf(s, s.host, trade);
  await holdsFor(s, LOOP_WATCH_MS, boundedLoop(s, (r) => r === '/trade'));
  await failurePageOf(s, s.host, trade);
  const again = await restart(s);
  await failurePageOf(s, again.host, trade);
  const loads = s.server.requests.slice(again.requested).filter((r) => r === '/trade');
  assert.ok(loads.length <= 2, `loaded ${loads.length} times after the restart`);
  assert.ok(s.urlsOpened().length - again.opened <= 1);
}
