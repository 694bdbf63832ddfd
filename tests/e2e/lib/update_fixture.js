'use strict';
// What an update of the installed program needs, made at run time: a
// certificate authority and a server certificate for 127.0.0.1 (openssl), a
// minisign key pair (the minisign tool), the application installed by
// `cmake --install` into a prefix with a space in it and the test build put
// in the product's place, and a signed update package carrying the newer
// test build. The test builds trust what is written into the trust directory
// compiled into them (tests/e2e/CMakeLists.txt).
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '../../..');
const BUILD = process.env.QEL_E2E_BUILD_DIR || path.join(ROOT, 'build');
const CURRENT_BINARY =
  process.env.QEL_E2E_UPDATE_CURRENT_BINARY || path.join(BUILD, 'tests', 'e2e', 'qelora-desktop-update-current');
const NEXT_BINARY =
  process.env.QEL_E2E_UPDATE_NEXT_BINARY || path.join(BUILD, 'tests', 'e2e', 'qelora-desktop-update-next');
const TRUST_DIR = process.env.QEL_E2E_UPDATE_TRUST_DIR || path.join(BUILD, 'tests', 'e2e', 'update-trust');
// The version the default build reports, and the one the newer test build does.
const CURRENT_VERSION = '0.1.0';
const NEXT_VERSION = '9.0.0';
const INSTALL_DIR_NAME = 'qelora-desktop';
// What an installed directory holds besides the program and qel-node.
const APP_LIBRARY = 'libqelora-desktop-app.so';

const run = (file, args, options = {}) => execFileSync(file, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

// Writes the trust files the test builds read at start-up; returns the
// server's key and certificate and the signing key's paths.
function makeTrust(work) {
  const dir = path.join(work, 'keys');
  fs.mkdirSync(dir, { recursive: true });
  const at = (name) => path.join(dir, name);
  fs.writeFileSync(at('server.ext'), 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n');
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  run('openssl', ['req', '-x509', ...ec, '-days', '2', '-subj', '/CN=qel-e2e-ca', '-keyout', at('ca.key'), '-out', at('ca.pem')]);
  run('openssl', ['req', ...ec, '-subj', '/CN=127.0.0.1', '-keyout', at('server.key'), '-out', at('server.csr')]);
  run('openssl', ['x509', '-req', '-days', '2', '-in', at('server.csr'), '-CA', at('ca.pem'), '-CAkey', at('ca.key'),
    '-CAcreateserial', '-extfile', at('server.ext'), '-out', at('server.pem')]);
  run('minisign', ['-G', '-W', '-f', '-p', at('minisign.pub'), '-s', at('minisign.key')]);

  fs.mkdirSync(TRUST_DIR, { recursive: true });
  fs.copyFileSync(at('ca.pem'), path.join(TRUST_DIR, 'ca.pem'));
  fs.copyFileSync(at('server.pem'), path.join(TRUST_DIR, 'server.pem'));
  // As the program carries its key: the public-key file, Base64-encoded.
  fs.writeFileSync(path.join(TRUST_DIR, 'updater-key'), fs.readFileSync(at('minisign.pub')).toString('base64'));
  return {
    tls: { key: fs.readFileSync(at('server.key')), cert: fs.readFileSync(at('server.pem')) },
    secretKey: at('minisign.key'),
  };
}

// `cmake --install` into `prefix`, then the current test build in the
// product program's place (renamed in, as a package manager would).
function install(prefix) {
  run('cmake', ['--install', BUILD, '--prefix', prefix]);
  const dir = path.join(prefix, 'lib', INSTALL_DIR_NAME);
  const program = path.join(dir, 'qelora-desktop');
  fs.copyFileSync(CURRENT_BINARY, `${program}.new`);
  fs.chmodSync(`${program}.new`, 0o755);
  fs.renameSync(`${program}.new`, program);
  return { dir, program, link: path.join(prefix, 'bin', 'qelora-desktop') };
}

// The update package: a .tar.gz whose first path component is the install
// directory's name, holding the newer build, the application library and the
// engine runtime, as a release does; signed by the minisign tool. `alter`
// flips one byte after signing. (The test builds carry the application in
// the executable, so the library rides along unused.)
function makePackage(work, trust, installDir, { alter = false } = {}) {
  const stage = fs.mkdtempSync(path.join(work, 'stage-'));
  const dir = path.join(stage, INSTALL_DIR_NAME);
  fs.mkdirSync(dir);
  fs.copyFileSync(NEXT_BINARY, path.join(dir, 'qelora-desktop'));
  fs.chmodSync(path.join(dir, 'qelora-desktop'), 0o755);
  for (const file of [APP_LIBRARY, 'qel-node']) {
    fs.copyFileSync(path.join(installDir, file), path.join(dir, file));
    fs.chmodSync(path.join(dir, file), 0o755);
  }
  const file = path.join(stage, `qelora-desktop-${NEXT_VERSION}.tar.gz`);
  run('tar', ['-czf', file, '-C', stage, INSTALL_DIR_NAME]);
  run('minisign', ['-S', '-s', trust.secretKey, '-m', file, '-t', `timestamp:1 file:${path.basename(file)}`]);
  const bytes = fs.readFileSync(file);
  const signature = fs.readFileSync(`${file}.minisig`).toString('base64');
  if (alter) bytes[Math.floor(bytes.length / 2)] ^= 0x01;
  return { bytes, signature };
}

// Serves the release record at the update endpoint of every version, and
// the package: versions below NEXT_VERSION are offered it, NEXT_VERSION is
// up to date (204). Returns the list of endpoint paths asked, in order.
function publishRelease(server, pkg) {
  const asked = [];
  const packagePath = `/downloads/qelora-desktop-${NEXT_VERSION}.tar.gz`;
  server.publish(packagePath, pkg.bytes);
  for (const version of [CURRENT_VERSION, NEXT_VERSION]) {
    const endpoint = `/api/desktop-updates/linux/x86_64/${version}`;
    server.route(endpoint, (req, res) => {
      asked.push({ endpoint, userAgent: req.headers['user-agent'] });
      if (version === NEXT_VERSION) {
        res.writeHead(204);
        return res.end();
      }
      const record = {
        version: `v${NEXT_VERSION}`,
        notes: 'The newer test build',
        pub_date: '2026-01-02T03:04:05Z',
        url: `${server.origin}${packagePath}`,
        signature: pkg.signature,
      };
      res.writeHead(200, { 'content-type': 'application/json', 'cache-control': 'no-store' });
      res.end(JSON.stringify(record));
    });
  }
  return { asked, replace: (next) => server.publish(packagePath, next.bytes) };
}

// The crash-recovery supervisors watching `pid`, by their process ids.
function supervisorsOf(pid) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const args = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
      if (args[1] === '--qel-crash-supervisor' && args[2] === String(pid)) found.push(Number(entry));
    } catch {}
  }
  return found;
}

// A snapshot of a directory tree: relative path -> content hash (or link target).
function treeOf(dir) {
  const out = {};
  const walk = (at, rel) => {
    for (const name of fs.readdirSync(at).sort()) {
      const full = path.join(at, name);
      const key = rel ? `${rel}/${name}` : name;
      const st = fs.lstatSync(full);
      if (st.isSymbolicLink()) out[key] = `-> ${fs.readlinkSync(full)}`;
      else if (st.isDirectory()) walk(full, key);
      else out[key] = sha256(fs.readFileSync(full));
    }
  };
  walk(dir, '');
  return out;
}

function workDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'qel-update-'));
}

function missingBuilds() {
  return [CURRENT_BINARY, NEXT_BINARY].filter((f) => !fs.existsSync(f));
}

module.exports = {
  APP_LIBRARY, CURRENT_BINARY, NEXT_BINARY, CURRENT_VERSION, NEXT_VERSION, makeTrust, install, makePackage, publishRelease,
  supervisorsOf, treeOf, sha256, workDir, missingBuilds,
};
