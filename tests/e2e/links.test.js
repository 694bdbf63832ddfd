'use strict';
// Links that leave the app: to the system browser or the mail client, with the
// window kept on the app, and never a second window.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { launch, poll } = require('./lib/harness');

const TIMEOUT = { timeout: 120000 };

// Real clicks: new-window requests need the user's gesture.
const clickLink = (s, doc, href, options) => s.clickLink(doc, href, options);

test('outside_pages_go_to_the_system_browser_and_the_window_returns_to_the_saved_route', TIMEOUT, async (t) => {
  const s = await launch(t, { settings: { lastRoute: '/portfolio' } });
  let page = await s.waitForApp({ route: '/portfolio' });
  for (const url of [
    'https://outside.example/news?id=7',
    `http://localhost:${s.server.port}/another-origin`,
    `${s.server.otherOrigin}/not-an-app-origin`,
  ]) {
    const since = s.mark();
    await clickLink(s, page.doc, url);
    await s.waitForOpened(url);
    page = await s.waitForApp({ since, route: '/portfolio' });
    assert.ok(
      !s.server.reports.slice(since).some((r) => r.kind === 'doc' && r.href.startsWith(url)),
      `${url} was never shown in the window`,
    );
  }
  assert.equal((await s.windows()).length, 1);
});

test('a_mailto_link_goes_to_the_mail_client_and_the_page_stays', TIMEOUT, async (t) => {
  const s = await launch(t);
  const page = await s.waitForApp();
  const since = s.mark();
  const url = 'mailto:support@qelora.example?subject=Desktop';
  await clickLink(s, page.doc, url);
  await s.waitForOpened(url, { kind: 'mail' });
  // The window was kept where it was before the mail client was asked: the
  // same document still answers, on the same address.
  assert.equal(await s.exec(page.doc, 'return location.href;'), `${s.server.origin}/trade`);
  assert.deepEqual(s.server.reports.slice(since).filter((r) => r.kind === 'doc'), []);
  assert.deepEqual(s.urlsOpened('browser'), []);
});

test('new_window_requests_open_the_system_browser_and_never_a_window', TIMEOUT, async (t) => {
  const s = await launch(t);
  const page = await s.waitForApp();
  const cases = [
    ['https://outside.example/blank-target', { target: '_blank' }],
    [`${s.server.origin}/trade/in-a-new-window`, { target: '_blank' }],
    ['https://outside.example/popup', { script: "window.open('https://outside.example/popup', 'popup', 'width=300');" }],
  ];
  for (const [url, how] of cases) {
    const since = s.mark();
    await clickLink(s, page.doc, how.script ? '#' : url, how);
    await s.waitForOpened(url);
    // Any window would have been made before the browser was asked; the page
    // answering after that shows the request is over.
    await s.exec(page.doc, 'return null;');
    const windows = await s.windows();
    assert.equal(windows.length, 1, `only the main window after ${url}: ${JSON.stringify(windows)}`);
    assert.deepEqual(s.server.reports.slice(since).filter((r) => r.kind === 'doc'), [], `no document loaded for ${url}`);
  }
  assert.equal(await s.exec(page.doc, 'return location.pathname;'), '/trade');
});

test('new_window_requests_without_a_click_in_the_page_itself_open_nothing', TIMEOUT, async (t) => {
  const s = await launch(t);
  const page = await s.waitForApp();
  const other = s.server.otherOrigin;
  const popups = (to, nest) =>
    `/popups?count=5&to=${encodeURIComponent(to)}${nest ? `&nest=${encodeURIComponent(nest)}` : ''}`;
  const since = s.mark();
  // The app page by script, mail links that would attach a file among them;
  // a cross-origin frame, and a frame nested in it, by script.
  await s.exec(
    page.doc,
    `for (let i = 0; i < 5; i += 1) {
       window.open('https://outside.example/scripted?' + i);
       window.open('mailto:a@qelora.example?attach=/etc/passwd');
       const a = document.createElement('a'); a.href = 'https://outside.example/scripted-link?' + i; a.target = '_blank';
       document.body.append(a); a.click();
     }
     const f = document.createElement('iframe');
     f.src = ${JSON.stringify(`${other}${popups('https://outside.example/framed', `${s.server.origin}${popups('https://outside.example/nested')}`)}`)};
     document.body.append(f);
     return null;`,
  );
  const done = (origin) => (r) => r.kind === 'popups-done' && !r.top && r.href.startsWith(`${origin}/popups`);
  await s.waitForReport(done(other), { since, what: 'the frame to ask' });
  await s.waitForReport(done(s.server.origin), { since, what: 'the nested frame to ask' });

  // A real click on a link with a target in a cross-origin frame: the
  // frame's input, never the page's.
  await s.exec(
    page.doc,
    `const f = document.createElement('iframe'); f.id = 'clicked';
     Object.assign(f.style, { position: 'fixed', left: '0', top: '0', width: '480px', height: '240px', border: '0', zIndex: '2147483647' });
     f.src = ${JSON.stringify(`${other}/blank?clicked`)}; document.body.append(f); return null;`,
  );
  const frame = await s.waitForReport((r) => r.kind === 'load' && !r.top && r.href.endsWith('/blank?clicked'), {
    since,
    what: 'the frame to click in',
  });
  await s.clickLink(frame.doc, 'https://outside.example/clicked-in-a-frame', { target: '_blank' });
  await s.exec(frame.doc, 'return null;');
  await s.exec(page.doc, "document.getElementById('clicked').remove(); return null;");

  // A click in the page itself still opens, a mail link without what it
  // would attach. Each reaches the system after anything asked for before it.
  const url = 'https://outside.example/clicked-in-the-page';
  await clickLink(s, page.doc, url, { target: '_blank' });
  await s.waitForOpened(url);
  await clickLink(s, page.doc, '#', { script: "window.open('mailto:a@qelora.example?subject=Hi&attach=/etc/passwd');" });
  await s.waitForOpened('mailto:a@qelora.example?subject=Hi', { kind: 'mail' });
  assert.deepEqual(s.urlsOpened(), [url]);
  assert.deepEqual(s.urlsOpened('mail'), ['mailto:a@qelora.example?subject=Hi']);
  assert.equal((await s.windows()).length, 1);
  assert.equal(await s.exec(page.doc, 'return location.pathname;'), '/trade');
});

const blockedNewWindow = /^Qelora blocked or failed to open a desktop new-window request$/gm;

test('one_click_in_the_page_opens_one_thing_outside_within_five_seconds', TIMEOUT, async (t) => {
  const s = await launch(t);
  const page = await s.waitForApp();
  const clickThen = (script) => clickLink(s, page.doc, '#', { script });
  const [afterFetch, afterTwo, first, late, keyed, marker] = ['after-fetch', 'after-2s', 'first', 'after-6s', 'keyed', 'marker'].map(
    (name) => `https://outside.example/${name}`,
  );

  // After an awaited request of the page's own, and two seconds on: the
  // click still allows it.
  await clickThen(`(async () => { await fetch('/trade', { cache: 'no-store' }); window.open('${afterFetch}'); })();`);
  await s.waitForOpened(afterFetch);
  await clickThen(`setTimeout(() => window.open('${afterTwo}'), 2000);`);
  await s.waitForOpened(afterTwo);

  // Three requests on one click: the first opens.
  await clickThen(
    `window.open('${first}'); window.open('https://outside.example/second'); window.open('mailto:a@qelora.example?subject=third');`,
  );
  await s.waitForOpened(first);

  // Six seconds after the click it allows nothing.
  const since = s.mark();
  await clickThen(`setTimeout(() => { window.open('${late}'); __fixture.report('late-open'); }, 6000);`);
  await s.waitForReport((r) => r.kind === 'late-open', { since, timeout: 20000, what: 'the late window.open' });

  // A key press in the page allows one as well.
  await s.exec(page.doc, `addEventListener('keydown', (e) => { if (e.key === 'k') window.open('${keyed}'); }); return null;`);
  await s.keys('k');
  await s.waitForOpened(keyed);

  // A click after those opens; it reaches the system after anything they could have opened.
  await clickThen(`window.open('${marker}');`);
  await s.waitForOpened(marker);
  assert.deepEqual(s.urlsOpened(), [afterFetch, afterTwo, first, keyed, marker]);
  assert.deepEqual(s.urlsOpened('mail'), []);
  assert.equal(s.host.stderrText.match(blockedNewWindow)?.length, 3, 'one line for each request held back');
  assert.equal((await s.windows()).length, 1);
});

test('a_click_in_a_frame_after_one_in_the_page_opens_nothing', TIMEOUT, async (t) => {
  const s = await launch(t);
  const page = await s.waitForApp();
  const top = 300;
  // A cross-origin frame that cancels the press, so the focus never moves
  // into it, and opens ten pages and a mail link on a click.
  const since = s.mark();
  await s.exec(
    page.doc,
    `const f = document.createElement('iframe'); f.id = 'widget';
     Object.assign(f.style, { position: 'fixed', left: '0', top: '${top}px', width: '480px', height: '240px', border: '0', zIndex: '2147483647' });
     f.src = ${JSON.stringify(`${s.server.otherOrigin}/blank?widget`)}; document.body.append(f); return null;`,
  );
  const frame = await s.waitForReport((r) => r.kind === 'load' && !r.top && r.href.endsWith('/blank?widget'), {
    since,
    what: 'the frame to click in',
  });
  const at = await s.exec(
    frame.doc,
    `for (const type of ['pointerdown', 'mousedown']) addEventListener(type, (e) => e.preventDefault(), true);
     return __fixture.placeLink('#', { onclick: (e) => {
       e.preventDefault();
       for (let i = 0; i < 10; i += 1) window.open('https://outside.example/framed?' + i);
       window.open('mailto:a@qelora.example?subject=framed');
       __fixture.report('frame-opened');
     } });`,
  );

  // A click in the page, then, within five seconds, one in the frame.
  await clickLink(s, page.doc, '#', { script: 'void 0;' });
  await s.click({ x: at.x, y: at.y + top });
  await s.waitForReport((r) => r.kind === 'frame-opened', { since, what: 'the frame to ask' });
  assert.equal(await s.exec(page.doc, 'return document.activeElement === document.getElementById("widget");'), false,
    'the focus stayed out of the frame');

  // A click in the page opens again, after anything the frame could have opened.
  const marker = 'https://outside.example/after-the-frame';
  await clickLink(s, page.doc, '#', { script: `window.open('${marker}');` });
  await s.waitForOpened(marker);
  assert.deepEqual(s.urlsOpened(), [marker]);
  assert.deepEqual(s.urlsOpened('mail'), []);
  assert.equal(s.host.stderrText.match(blockedNewWindow)?.length, 11);
});

test('browser_open_url_opens_the_apps_own_pages_and_refuses_other_origins', TIMEOUT, async (t) => {
  const s = await launch(t);
  const page = await s.waitForApp();
  const open = (url) => s.exec(page.doc, `return await __fixture.settle(window.__QEL_DESKTOP__.browser.openUrl(${JSON.stringify(url)}));`);
  const origin = s.server.origin;

  assert.deepEqual(await open(`${origin}/docs/fees?tab=maker`), { status: 'resolved', value: null });
  await s.waitForOpened(`${origin}/docs/fees?tab=maker`);
  assert.deepEqual(await open(`  ${origin}/trimmed  `), { status: 'resolved', value: null });
  await s.waitForOpened(`${origin}/trimmed`);

  const refused = 'Desktop browser URLs must stay on the configured Qelora origin';
  for (const url of [
    `http://localhost:${s.server.port}/x`,
    `https://127.0.0.1:${s.server.port}/x`,
    `${s.server.otherOrigin}/x`,
    'https://outside.example/',
  ]) {
    assert.deepEqual(await open(url), { status: 'rejected', isError: false, reason: refused }, url);
  }
  const invalid = await open('not a url');
  assert.equal(invalid.status, 'rejected');
  assert.match(invalid.reason, /^Desktop browser URL is invalid: /);
  // A URL opened after the refusals reaches the browser after anything they could have opened.
  assert.deepEqual(await open(`${origin}/after-the-refusals`), { status: 'resolved', value: null });
  await s.waitForOpened(`${origin}/after-the-refusals`);
  assert.deepEqual(s.urlsOpened(), [`${origin}/docs/fees?tab=maker`, `${origin}/trimmed`, `${origin}/after-the-refusals`]);
});

test('a_navigation_with_credentials_is_blocked_and_opened_nowhere', TIMEOUT, async (t) => {
  const s = await launch(t);
  const page = await s.waitForApp();
  s.send(page.doc, "location.href = 'https://user:secret@outside.example/';");
  const line = /^Qelora blocked a navigation the app window does not show$/m;
  await s.guard(poll(() => line.test(s.host.stderrText), { what: 'the blocked-navigation line' }));
  assert.doesNotMatch(s.host.stderrText, /secret/, 'the credentials are not written out');
  assert.equal(await s.exec(page.doc, 'return location.pathname;'), '/trade');
  assert.deepEqual(s.urlsOpened(), []);
});
