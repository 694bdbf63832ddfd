'use strict';
// What an update of the installed program needs, made at run time: a
// certificate authority and a server certificate for 127.0.0.1 (openssl), a
// minisign key pair (the minisign tool), the application installed by
// `cmake --install` into a prefix with a space in it with the test build of
// the application library put in the product library's place, and a signed
// update package carrying the product program and the newer test build of the
// library. The test builds trust what is written into the trust directory
// compiled into them (tests/e2e/CMakeLists.txt).
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '../../..');
const BUILD = process.env.QEL_E2E_BUILD_DIR || path.join(ROOT, 'build');
// What an installed directory holds besides the program and qel-node.
const APP_LIBRARY = 'libqelora-desktop-app.so';
const CURRENT_LIBRARY =
  process.env.QEL_E2E_UPDATE_CURRENT_LIBRARY || path.join(BUILD, 'tests', 'e2e', 'update-current', APP_LIBRARY);
const NEXT_LIBRARY =
  process.env.QEL_E2E_UPDATE_NEXT_LIBRARY || path.join(BUILD, 'tests', 'e2e', 'update-next', APP_LIBRARY);
const TRUST_DIR = process.env.QEL_E2E_UPDATE_TRUST_DIR || path.join(BUILD, 'tests', 'e2e', 'update-trust');
// The version the default build reports, and the one the newer test build does.
const CURRENT_VERSION = '0.1.0';
const NEXT_VERSION = '9.0.0';
const INSTALL_DIR_NAME = 'qelora-desktop';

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

// `cmake --install` into `prefix`, then the current test build of the
// application library in the product library's place (renamed in, as a
// package manager would).
function install(prefix) {
  run('cmake', ['--install', BUILD, '--prefix', prefix]);
  const dir = path.join(prefix, 'lib', INSTALL_DIR_NAME);
  const library = path.join(dir, APP_LIBRARY);
  fs.copyFileSync(CURRENT_LIBRARY, `${library}.new`);
  fs.chmodSync(`${library}.new`, 0o755);
  fs.renameSync(`${library}.new`, library);
  return { dir, program: path.join(dir, 'qelora-desktop'), library, link: path.join(prefix, 'bin', 'qelora-desktop') };
}

// The update package: a .tar.gz whose first path component is the install
// directory's name, holding the program, the newer test build of the
// application library and the engine runtime, as a release does; signed by
// the minisign tool for `version` (null: a trusted comment without the
// version field). `alter` flips one byte after signing.
function makePackage(work, trust, installDir, { alter = false, version = NEXT_VERSION } = {}) {
  const stage = fs.mkdtempSync(path.join(work, 'stage-'));
  const dir = path.join(stage, INSTALL_DIR_NAME);
  fs.mkdirSync(dir);
  const files = [[path.join(installDir, 'qelora-desktop'), 'qelora-desktop'], [NEXT_LIBRARY, APP_LIBRARY],
    [path.join(installDir, 'qel-node'), 'qel-node']];
  for (const [from, name] of files) {
    fs.copyFileSync(from, path.join(dir, name));
    fs.chmodSync(path.join(dir, name), 0o755);
  }
  const file = path.join(stage, `qelora-desktop-${NEXT_VERSION}.tar.gz`);
  run('tar', ['-czf', file, '-C', stage, INSTALL_DIR_NAME]);
  // As scripts/make-release signs: minisign's fields and the version.
  const fields = `timestamp:1\tfile:${path.basename(file)}\thashed`;
  run('minisign', ['-S', '-s', trust.secretKey, '-m', file, '-t', version === null ? fields : `${fields}\tversion:${version}`]);
  const bytes = fs.readFileSync(file);
  const signature = fs.readFileSync(`${file}.minisig`).toString('base64');
  if (alter) bytes[Math.floor(bytes.length / 2)] ^= 0x01;
  return { bytes, signature };
}

// Serves the release record at the update endpoint of every version, and
// the package: versions below NEXT_VERSION are offered it, NEXT_VERSION is
// up to date (204). Returns the list of endpoint paths asked, in order, and
// `replace`, which serves another package and its signature from then on.
function publishRelease(server, pkg) {
  const asked = [];
  const packagePath = `/downloads/qelora-desktop-${NEXT_VERSION}.tar.gz`;
  let published = pkg;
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
        signature: published.signature,
      };
      res.writeHead(200, { 'content-type': 'application/json', 'cache-control': 'no-store' });
      res.end(JSON.stringify(record));
    });
  }
  return {
    asked,
    replace: (next) => {
      published = next;
      server.publish(packagePath, next.bytes);
    },
  };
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
  return [CURRENT_LIBRARY, NEXT_LIBRARY].filter((f) => !fs.existsSync(f));
}

module.exports = {
  APP_LIBRARY, CURRENT_LIBRARY, NEXT_LIBRARY, CURRENT_VERSION, NEXT_VERSION, makeTrust, install, makePackage, publishRelease,
  supervisorsOf, treeOf, sha256, workDir, missingBuilds,
};
