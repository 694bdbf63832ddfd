'use strict';
// An update of the installed program, end to end: `cmake --install` into a
// prefix with a space in it, the program started from there against the
// fixture web application over https (the update endpoint is derived from the
// web address and must be https), a release record and a package signed by the
// minisign tool at test time. The installed program is the test build that
// trusts this test's certificate authority and key (tests/e2e/CMakeLists.txt);
// the package carries the test build of a newer version.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launch, poll } = require('./lib/harness');
const u = require('./lib/update_fixture');

const TIMEOUT = { timeout: 180000 };
const settle = (expr) => `return await __fixture.settle(${expr});`;
const CHECK = settle('window.__QEL_DESKTOP__.updates.check()');
const INSTALL = settle('window.__QEL_DESKTOP__.updates.install()');
const readExe = (pid) => u.sha256(fs.readFileSync(`/proc/${pid}/exe`));
// The path of the application library the process has mapped, as the kernel
// names it (with " (deleted)" once the file is gone).
function mappedLibrary(pid) {
  const line = fs.readFileSync(`/proc/${pid}/maps`, 'utf8').split('\n').find((l) => l.includes(`/${u.APP_LIBRARY}`));
  return line ? line.slice(line.indexOf('/')) : null;
}
const readFile = (file) => u.sha256(fs.readFileSync(file));

test('the_installed_program_refuses_an_unversioned_or_altered_package_then_installs_the_signed_one_and_restarts_into_it', TIMEOUT, async (t) => {
  const missing = u.missingBuilds();
  if (missing.length) return t.skip(`test builds not built: ${missing.join(', ')}`);
  const work = u.workDir();
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  const trust = u.makeTrust(work);
  const installed = u.install(path.join(work, 'in stall'));
  const pkg = u.makePackage(work, trust, installed.dir);
  const unversioned = u.makePackage(work, trust, installed.dir, { version: null });
  const altered = Buffer.from(pkg.bytes);
  altered[Math.floor(altered.length / 2)] ^= 0x01;

  const s = await launch(t, { start: false, binary: installed.link, fixture: { tls: trust.tls } });
  const release = u.publishRelease(s.server, unversioned);
  const before = u.treeOf(path.dirname(installed.dir));
  const host = s.start();
  const page = await s.waitForApp();
  assert.equal(readExe(host.pid), readFile(installed.program));
  assert.equal(mappedLibrary(host.pid), fs.realpathSync(installed.library));
  assert.equal(readFile(installed.library), readFile(u.CURRENT_LIBRARY));
  const [supervisor] = await poll(
    () => {
      const list = u.supervisorsOf(host.pid);
      return list.length ? list : null;
    },
    { what: 'the crash-recovery supervisor' },
  );

  assert.deepEqual(await s.exec(page.doc, CHECK), {
    status: 'resolved',
    value: { available: true, checked: true, installing: false, message: 'Update available.' },
  });
  assert.deepEqual(release.asked.map((a) => a.endpoint), [`/api/desktop-updates/linux/x86_64/${u.CURRENT_VERSION}`]);
  assert.equal(release.asked[0].userAgent, `qelora-updater/${u.CURRENT_VERSION}`);

  // Our key's signature, for no release: it could be put over any version.
  const noVersion = await s.exec(page.doc, INSTALL);
  assert.equal(noVersion.status, 'rejected');
  assert.match(noVersion.message ?? noVersion.reason, /^Unable to download desktop update: the update's signature names no version/);
  assert.deepEqual(u.treeOf(path.dirname(installed.dir)), before, 'the installed application changed');

  // One byte changed after signing: refused before anything is unpacked.
  release.replace({ ...pkg, bytes: altered });
  assert.equal((await s.exec(page.doc, CHECK)).status, 'resolved');
  const refused = await s.exec(page.doc, INSTALL);
  assert.equal(refused.status, 'rejected');
  assert.match(refused.message ?? refused.reason, /^Unable to download desktop update: .*signature/i);
  assert.deepEqual(u.treeOf(path.dirname(installed.dir)), before, 'the installed application changed');
  assert.ok(host.running);
  assert.deepEqual(u.supervisorsOf(host.pid), [supervisor], 'the supervisor was stopped for a refused package');

  // The record was kept: the signed package installs without a new check.
  release.replace(pkg);
  const mark = s.mark();
  s.send(page.doc, `__fixture.settle(window.__QEL_DESKTOP__.updates.install())
    .then((result) => __fixture.report('install-reply', { result }));`);
  const next = await s.waitForApp({ since: mark, timeout: 60000 });
  // The same process, now running the program from the replaced directory,
  // which loaded the newer application library from there.
  assert.ok(host.running, 'the process ended instead of restarting in place');
  assert.equal(fs.realpathSync(`/proc/${host.pid}/exe`), fs.realpathSync(installed.program));
  assert.equal(readExe(host.pid), readFile(installed.program));
  assert.equal(mappedLibrary(host.pid), fs.realpathSync(installed.library));
  assert.equal(readFile(installed.library), readFile(u.NEXT_LIBRARY));
  assert.deepEqual(fs.readdirSync(installed.dir).sort(), [u.APP_LIBRARY, 'qel-node', 'qelora-desktop']);
  assert.deepEqual(fs.readdirSync(path.dirname(installed.dir)), ['qelora-desktop'], 'a staging or old directory was left');
  assert.equal(s.server.reports.slice(mark).find((r) => r.kind === 'install-reply'), undefined, 'the install replied');

  // The old supervisor went with the old image; the new one registered its own.
  await poll(() => !fs.existsSync(`/proc/${supervisor}`) || fs.readFileSync(`/proc/${supervisor}/stat`, 'utf8').includes(') Z '), {
    what: 'the old supervisor to end',
  });
  const renewed = await poll(
    () => {
      const list = u.supervisorsOf(host.pid).filter((pid) => pid !== supervisor);
      return list.length ? list : null;
    },
    { what: 'a new crash-recovery supervisor' },
  );
  assert.equal(renewed.length, 1);

  // The newer version asks with its own version and is up to date.
  assert.deepEqual(await s.exec(next.doc, CHECK), {
    status: 'resolved',
    value: { available: false, checked: true, installing: false, message: 'Qelora is up to date.' },
  });
  assert.equal(release.asked.at(-1).endpoint, `/api/desktop-updates/linux/x86_64/${u.NEXT_VERSION}`);
});
