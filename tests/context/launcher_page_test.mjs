// Runs the launcher script against a fake page on a virtual clock and checks
// what the user would see. Usage: node launcher_page_test.mjs <main.js>
import assert from "node:assert/strict";
import { pathToFileURL } from "node:url";

const scriptUrl = pathToFileURL(process.argv[2]).href;
const RealDate = Date;
let instance = 0;

// One fresh module instance per run, with window, document, Date and
// setTimeout replaced. `setup(page)` may schedule events on the virtual clock.
async function runLauncher(setup) {
  const timers = [];
  const page = {
    now: 1_700_000_000_000,
    started: false,
    start: 1_700_000_000_000,
    delays: [],
    replaced: [],
    invokeCalls: [],
    body: ["<main>Opening Qelora...</main>"],
    at(ms, fn) {
      timers.push({ time: page.start + ms, fn, seq: timers.length });
    },
    elapsed() {
      return page.now - page.start;
    },
    host(invoke) {
      return {
        core: {
          invoke: (...args) => {
            page.invokeCalls.push(args);
            return invoke(...args);
          },
        },
      };
    },
  };
  globalThis.window = { location: { replace: (url) => page.replaced.push(url) } };
  globalThis.document = {
    body: {
      replaceChildren: (...nodes) => (page.body = nodes),
      append: (...nodes) => page.body.push(...nodes),
    },
    createElement: (tag) => ({ tag, textContent: "" }),
  };
  globalThis.Date = class extends RealDate {
    static now() {
      page.started = true;
      return page.now;
    }
  };
  globalThis.setTimeout = (fn, ms) => {
    page.delays.push(ms);
    timers.push({ time: page.now + ms, fn, seq: timers.length });
  };
  setup(page);

  let settled = false;
  const done = import(`${scriptUrl}?run=${++instance}`).then(() => (settled = true));
  for (let spins = 0; !settled; ++spins) {
    assert.ok(spins < 100_000, "launcher never finished");
    await new Promise((resolve) => setImmediate(resolve));
    // The clock stands still until the module has loaded and begun to run.
    if (page.started && timers.length > 0) {
      timers.sort((a, b) => a.time - b.time || a.seq - b.seq);
      const next = timers.shift();
      page.now = Math.max(page.now, next.time);
      next.fn();
    }
  }
  await done;
  return page;
}

function shownMessage(page) {
  assert.equal(page.body.length, 1);
  assert.equal(page.body[0].tag, "main");
  return page.body[0].textContent;
}

const cases = {
  async navigates_to_the_web_url_replacing_the_launcher_entry() {
    const page = await runLauncher((p) => {
      window.__QEL_HOST__ = p.host(async () => ({ webUrl: "https://qelora.trade/trade" }));
    });
    assert.deepEqual(page.replaced, ["https://qelora.trade/trade"]);
    assert.deepEqual(page.invokeCalls, [["desktop_bootstrap"]]);
    assert.equal(page.elapsed(), 0);
  },

  async an_invoke_function_that_appears_after_4900_ms_is_still_used() {
    const page = await runLauncher((p) => {
      // Each step of the lookup may be missing meanwhile.
      p.at(1000, () => (window.__QEL_HOST__ = {}));
      p.at(2000, () => (window.__QEL_HOST__ = { core: {} }));
      p.at(4930, () => (window.__QEL_HOST__ = p.host(async () => ({ webUrl: "https://qelora.trade/x" }))));
    });
    assert.deepEqual(page.replaced, ["https://qelora.trade/x"]);
    assert.equal(page.elapsed(), 4950);
    assert.ok(page.delays.every((ms) => ms === 50));
  },

  async a_bridge_that_never_appears_fails_after_5000_ms() {
    const page = await runLauncher(() => {});
    assert.equal(shownMessage(page), "Desktop bridge is unavailable.");
    assert.equal(page.elapsed(), 5000);
    assert.equal(page.delays.length, 100);
    assert.deepEqual(page.replaced, []);
  },

  async a_missing_or_empty_web_url_is_not_configured() {
    for (const reply of [{ webUrl: "" }, {}, null, undefined, { webUrl: null }]) {
      const page = await runLauncher((p) => {
        window.__QEL_HOST__ = p.host(async () => reply);
      });
      assert.equal(shownMessage(page), "Desktop app URL is not configured.", JSON.stringify(reply));
      assert.deepEqual(page.replaced, []);
    }
  },

  async a_rejected_bootstrap_shows_the_generic_text_not_the_command_error() {
    for (const reason of ["Desktop settings lock is unavailable", { message: "not an Error" }, 42]) {
      const page = await runLauncher((p) => {
        window.__QEL_HOST__ = p.host(() => Promise.reject(reason));
      });
      assert.equal(shownMessage(page), "Unable to open Qelora.");
    }
  },

  async an_error_object_shows_its_own_message() {
    const page = await runLauncher((p) => {
      window.__QEL_HOST__ = p.host(async () => {
        throw new TypeError("boom");
      });
    });
    assert.equal(shownMessage(page), "boom");
  },
};

let failures = 0;
for (const [name, run] of Object.entries(cases)) {
  try {
    await run();
    console.log(`ok   ${name}`);
  } catch (error) {
    failures += 1;
    console.log(`FAIL ${name}\n${error.stack}`);
  }
}
process.exit(failures === 0 ? 0 : 1);
