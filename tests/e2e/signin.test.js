'use strict';
// Browser sign-in end to end: the page starts it, the fake browser gets the
// sign-in page, the host polls a scripted sign-in API on the fixture server,
// the completion comes back as a qelora://desktop-login link given to a later
// launch (or to the first one), and the main window opens the exchange with
// the verifier cookie.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { launch, poll } = require('./lib/harness');

const TIMEOUT = { timeout: 180000 };

// The sign-in API on the fixture's main origin (the web address, and so the API
// address too). Each start hands out the next code of `codes`; the answer to a
// poll is status[code] (pending when unset).
function signInApi(s, { codes = ['CODE-1'], interval = 0 } = {}) {
  const api = { starts: [], polls: [], exchanges: [], status: {}, codes: [...codes] };
  const origin = s.server.origin;
  const json = (res, status, value) => {
    res.writeHead(status, { 'content-type': 'application/json', 'cache-control': 'no-store' });
    res.end(JSON.stringify(value));
  };
  s.server.route('/auth/desktop-login/start', (req, res, body) => {
    api.starts.push({ method: req.method, type: req.headers['content-type'], body });
    const code = api.codes.shift() ?? `CODE-${api.starts.length}`;
    json(res, 201, {
      login_code: code,
      verification_uri: `${origin}/verify`,
      verification_uri_complete: `${origin}/verify?code=${code}`,
      expires_in: 600,
      interval,
      display_name: 'Qelora Desktop',
      platform: 'linux',
    });
  });
  s.server.route('/auth/desktop-login/poll', (req, res, body) => {
    let parsed = {};
    try {
      parsed = JSON.parse(body);
    } catch {}
    api.polls.push(parsed);
    json(res, 200, { status: api.status[parsed.login_code] ?? 'pending' });
  });
  s.server.route('/auth/desktop-login/exchange', (req, res) => {
    const url = new URL(req.url, origin);
    api.exchanges.push({ query: url.search.slice(1), cookie: req.headers.cookie ?? '' });
    res.writeHead(302, { location: `${origin}/trade`, 'cache-control': 'no-store' });
    res.end();
  });
  api.pollsFor = (code) => api.polls.filter((p) => p.login_code === code);
  api.waitForExchanges = (n, what = `${n} exchange(s)`) =>
    poll(() => api.exchanges.length >= n, { timeout: 20000, what, detail: () => s.detail() });
  return api;
}

async function startSignIn(s, page) {
  return s.exec(page.doc, 'return await window.__fixture.settle(window.__QEL_DESKTOP__.login.startBrowserLogin());');
}

// A later launch carrying the link: it hands its arguments over and exits 0.
async function deliver(s, ...args) {
  const second = s.start(args);
  assert.deepEqual(await second.waitForExit(20000), { code: 0, signal: null }, second.stderrText);
}

// Every sign-in loop polls once a second, the first time a second after it
// starts. A new sign-in's loop starts after every loop already running, so by
// its second poll each of those has polled at least once more: whatever they
// would still do, they have done. Starts that sign-in from `page` and waits.
async function letEarlierLoopsPollAgain(s, api, page) {
  const started = await startSignIn(s, page);
  assert.equal(started.status, 'resolved', JSON.stringify(started));
  const code = started.value.loginCode;
  await poll(() => api.pollsFor(code).length >= 2, { what: `two polls of the later sign-in ${code}`, detail: () => s.detail() });
}

const verifierCookie = (cookie) => /(?:^|; )qel_desktop_login_verifier=([^;]*)/.exec(cookie)?.[1];

test('a_sign_in_finishes_through_a_link_that_a_second_launch_forwards', TIMEOUT, async (t) => {
  const s = await launch(t);
  const api = signInApi(s);
  const page = await s.waitForApp();

  const started = await startSignIn(s, page);
  assert.deepEqual(started, {
    status: 'resolved',
    value: {
      loginCode: 'CODE-1',
      verificationUri: `${s.server.origin}/verify`,
      verificationUriComplete: `${s.server.origin}/verify?code=CODE-1`,
      expiresIn: 600,
      interval: 0,
      displayName: 'Qelora Desktop',
      platform: 'linux',
      browserOpened: true,
      openError: null,
    },
  });
  await s.waitForOpened(`${s.server.origin}/verify?code=CODE-1`);
  assert.equal(api.starts.length, 1);
  assert.equal(api.starts[0].type, 'application/json');
  const hash = JSON.parse(api.starts[0].body).verifier_hash;
  assert.match(hash, /^[0-9a-f]{64}$/);

  // Approved before the link came back: the host keeps polling.
  api.status['CODE-1'] = 'approved';
  await poll(() => api.pollsFor('CODE-1').length >= 2, { what: 'two approved polls', detail: () => s.detail() });
  assert.equal(api.exchanges.length, 0);

  const since = s.mark();
  await deliver(s, 'qelora://desktop-login?code=CODE-1&completion=done%2Bnow');
  await deliver(s, 'qelora://desktop-login?code=CODE-1&completion=done%2Bnow');
  await api.waitForExchanges(1);
  const back = await s.waitForApp({ route: '/trade', since });
  await letEarlierLoopsPollAgain(s, api, back);
  assert.equal(api.exchanges.length, 1, 'only one loop exchanges, however many links came');

  const [exchange] = api.exchanges;
  const port = new URL(s.server.origin).port;
  assert.equal(exchange.query, `login_code=CODE-1&completion=done%2Bnow&redirect_url=http%3A%2F%2F127.0.0.1%3A${port}`);
  const verifier = verifierCookie(exchange.cookie);
  assert.match(verifier ?? '', /^[A-Za-z0-9]{64}$/, `cookie header: ${exchange.cookie}`);
  assert.equal(crypto.createHash('sha256').update(verifier).digest('hex'), hash);
  assert.equal(api.pollsFor('CODE-1')[0].verifier, verifier, 'the polls carry the same raw verifier');
  assert.ok(!api.starts[0].body.includes(verifier), 'the start carries only the hash');
  assert.ok(!s.host.stderrText.includes(verifier), 'the verifier never reaches standard error');

  // The page the exchange returned to cannot read the cookie: it is HttpOnly.
  assert.equal(await s.exec(back.doc, 'return document.cookie.includes("qel_desktop_login_verifier");'), false);
});

test('each_link_form_completes_the_sign_in_it_names', TIMEOUT, async (t) => {
  const forms = [
    ['host form, code trimmed', (c) => [`qelora://desktop-login?code=%20${c}+&completion=Z1`], 'Z1'],
    ['path form', (c) => [`qelora://desktop-login/${c}?completion=Z2`], 'Z2'],
    ['form without authority', (c) => [`qelora:/desktop-login/${c}?completion=Z3`], 'Z3'],
    ['an empty first code pair sends the search to the path', (c) => [`qelora://desktop-login/${c}?code=&code=NOPE&completion=Z4`], 'Z4'],
    ['an empty completion pair keeps the earlier one', (c) => [
      `qelora://desktop-login?code=${c}&completion=Z5`, `qelora://desktop-login?code=${c}&completion=`], 'Z5'],
    ['with --autostart and stray arguments', (c) => [
      '--autostart', 'garbage', `qelora-x://desktop-login?code=${c}&completion=WRONG`,
      `qelora://desktop-login?code=${c}&completion=Z6`], 'Z6'],
  ];
  const s = await launch(t);
  const api = signInApi(s, { codes: forms.map((_, i) => `FORM-${i}`) });
  let page = await s.waitForApp();
  for (const [i, [name, links, completion]] of forms.entries()) {
    const code = `FORM-${i}`;
    const started = await startSignIn(s, page);
    assert.equal(started.value?.loginCode, code, name);
    const since = s.mark();
    // Separate launches for links that must arrive one after the other.
    const args = links(code);
    if (name.startsWith('an empty completion')) for (const link of args) await deliver(s, link);
    else await deliver(s, ...args);
    api.status[code] = 'approved';
    await api.waitForExchanges(i + 1, `the exchange of ${name}`);
    assert.match(api.exchanges[i].query, new RegExp(`^login_code=${code}&completion=${completion}&`), name);
    page = await s.waitForApp({ route: '/trade', since });
  }
});

test('links_that_name_no_pending_sign_in_change_nothing', TIMEOUT, async (t) => {
  // A cold start with a link: no sign-in is pending in a new process, so the
  // link does nothing, not even show the hidden window.
  const s = await launch(t, {
    settings: { startMinimized: true },
    args: ['--autostart', 'qelora://desktop-login?code=CODE-1&completion=COLD', 'garbage'],
    // Hidden to the tray only when a status area shows its icon.
    trayHost: true,
  });
  const api = signInApi(s, { interval: 30 });
  const page = await s.waitForApp();
  // The launch's links were looked at during the start, on the main thread, before the page's ping.
  await s.ping(page.doc);
  assert.ok((await s.windows()).every((w) => !w.viewable), 'the window stayed hidden');

  // A sign-in under way, and links for other codes, other schemes and junk.
  assert.equal((await startSignIn(s, page)).value?.loginCode, 'CODE-1');
  api.status['CODE-1'] = 'approved';
  await deliver(s, '--autostart', 'qelora://desktop-login?code=CODE-2&completion=X',
                'qelora://desktop-login?completion=X', 'qeloraish:desktop-login?code=CODE-1&completion=X',
                'qelora-x://desktop-login?code=CODE-1&completion=X',
                `qelora://desktop-login?code=${'x'.repeat(100000)}`, 'not a url at all');
  assert.ok(s.host.running);

  // The instance is still sound: the right link finishes at once.
  await deliver(s, 'qelora://desktop-login?code=CODE-1&completion=RIGHT');
  await api.waitForExchanges(1);
  assert.match(api.exchanges[0].query, /^login_code=CODE-1&completion=RIGHT&/);
  // The right link's loop polled once and exchanged. It started after any loop
  // the launch's links or the links above could have started, on the same
  // period, so each of those would have polled before it.
  assert.equal(api.polls.length, 1, 'no loop was started for those links (the start loop waits 30 s)');
});

test('a_denied_sign_in_reaches_the_page_as_its_event', TIMEOUT, async (t) => {
  const s = await launch(t);
  const api = signInApi(s);
  const page = await s.waitForApp();
  api.status['CODE-1'] = 'denied';
  const since = s.mark();
  assert.equal((await startSignIn(s, page)).status, 'resolved');
  const denied = await s.waitForReport((r) => r.kind === 'login-denied', { since, what: 'the denied event' });
  assert.equal(denied.doc, page.doc);
  assert.equal(denied.detail, null);
  await letEarlierLoopsPollAgain(s, api, page);
  assert.equal(api.pollsFor('CODE-1').length, 1, 'the loop ended with the denial');
  assert.equal(s.server.reports.slice(since).filter((r) => r.kind === 'login-denied').length, 1);
});

test('without_a_browser_the_sign_in_still_starts_and_says_why_the_page_did_not_open', TIMEOUT, async (t) => {
  const s = await launch(t, { start: false });
  // No handler for web addresses at all: the fake browser is taken away.
  fs.rmSync(path.join(s.dirs.data, 'applications', 'qel-fake-browser.desktop'));
  fs.writeFileSync(path.join(s.dirs.config, 'mimeapps.list'), '[Default Applications]\n');
  s.start();
  const api = signInApi(s);
  const page = await s.waitForApp();
  const started = await startSignIn(s, page);
  assert.equal(started.status, 'resolved');
  assert.equal(started.value.browserOpened, false);
  assert.match(started.value.openError, /^Unable to open browser for desktop login: ./);
  await poll(() => api.pollsFor('CODE-1').length >= 1, { what: 'the loop to poll anyway', detail: () => s.detail() });
});

// The demo web application's own sign-in API (what `make run` offers): its
// verification page approves the code and shows the link, the link comes back
// through a later launch, and the exchange signs the window in.
test('the_demo_sign_in_is_approved_on_its_verification_page_and_finished_by_its_link', TIMEOUT, async (t) => {
  const s = await launch(t);
  const page = await s.waitForApp();
  const started = await startSignIn(s, page);
  assert.equal(started.status, 'resolved', JSON.stringify(started));
  const { loginCode, verificationUriComplete } = started.value;
  assert.equal(verificationUriComplete, `${s.server.origin}/desktop-login/verify?code=${loginCode}`);

  const unapproved = await (await fetch(verificationUriComplete)).text();
  assert.match(unapproved, /<button>Approve<\/button>/);
  const approved = await (await fetch(`${verificationUriComplete}&approve=1`)).text();
  const link = /<a href="(qelora:\/\/desktop-login\?[^"]*)">/.exec(approved)?.[1]?.replaceAll('&amp;', '&');
  assert.match(link ?? '', /^qelora:\/\/desktop-login\?code=[0-9A-F]+&completion=[\w-]+$/, approved);

  const since = s.mark();
  await deliver(s, link);
  const back = await s.waitForApp({ since, timeout: 30000 });
  assert.equal(await s.exec(back.doc, "return document.getElementById('signed-in').textContent;"), 'yes');
});

test('sign_in_starts_without_a_click_open_the_browser_at_most_once_and_a_click_opens_it', TIMEOUT, async (t) => {
  const s = await launch(t);
  signInApi(s);
  const page = await s.waitForApp();
  const verify = (code) => `${s.server.origin}/verify?code=${code}`;

  const results = [];
  for (let i = 0; i < 30; i += 1) results.push(await startSignIn(s, page));
  assert.ok(results.every((r) => r.status === 'resolved'), JSON.stringify(results.find((r) => r.status !== 'resolved')));
  assert.equal(results[0].value.browserOpened, true);
  assert.equal(results[0].value.openError, null);
  for (const { value } of results.slice(1)) {
    assert.equal(value.browserOpened, false, value.loginCode);
    assert.equal(value.openError,
      'Unable to open browser for desktop login: held back, as no click or key press in the app asked for it');
  }

  // A start on a click in the page opens its page, even right after those.
  const since = s.mark();
  await s.clickLink(page.doc, '#', {
    script: "__fixture.settle(window.__QEL_DESKTOP__.login.startBrowserLogin()).then((r) => __fixture.report('clicked-start', { result: r }));",
  });
  const { result } = await s.waitForReport((r) => r.kind === 'clicked-start', { since, what: 'the clicked start' });
  assert.equal(result.status, 'resolved', JSON.stringify(result));
  assert.equal(result.value.browserOpened, true, JSON.stringify(result.value));
  await s.waitForOpened(verify(result.value.loginCode));
  assert.deepEqual(s.urlsOpened(), [verify('CODE-1'), verify(result.value.loginCode)]);
});
