'use strict';
// Saves a picture of the tray menu as our own small panel (qel-tray-panel)
// shows it: the real program on a private X server and session bus.
//   node tests/e2e/tools/tray-screenshot.js docs/tray-menu.png
const { spawn } = require('node:child_process');
const path = require('node:path');
const { launch, track } = require('../lib/harness');

const ROOT = path.resolve(__dirname, '../../..');
const PANEL = process.env.QEL_E2E_TRAY_PANEL || path.join(ROOT, 'build', 'tests', 'e2e', 'qel-tray-panel');

async function main() {
  const out = path.resolve(process.argv[2] || 'tray-menu.png');
  const cleanups = [];
  const t = { after: (fn) => cleanups.push(fn) };
  try {
    const s = await launch(t, { settings: { startWithWindows: true, startMinimized: true, closeToTray: true }, start: false });
    const panel = track(spawn(PANEL, ['--screenshot', out], { env: s.baseEnv, stdio: ['ignore', 'inherit', 'inherit'] }));
    const done = new Promise((resolve) => panel.on('exit', resolve));
    // Started hidden, as at login, so the window does not cover the panel.
    s.start(['--start-minimized']);
    const status = await Promise.race([done, new Promise((r) => setTimeout(() => r('timeout'), 30000))]);
    if (status !== 0) throw new Error(`qel-tray-panel ended with ${status}${s.detail()}`);
  } finally {
    for (const cleanup of cleanups.reverse()) await cleanup();
  }
}

main().then(
  () => process.exit(0),
  (e) => {
    console.error(e.message);
    process.exit(1);
  },
);
