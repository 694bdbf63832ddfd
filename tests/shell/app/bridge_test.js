// Runs the page bridge in a small fake window (node's vm) and checks what the
// page sees: the frozen object, the commands it sends, route reports, the
// shortcuts and the ready event. Usage: node bridge_test.js <printer>, where
// the printer writes the script as the host injects it, its members written
// in from the command table.
"use strict";

const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const vm = require("node:vm");

const source = execFileSync(process.argv[2], { encoding: "utf8" });

class FakeWindow extends EventTarget {
  constructor({ host = true, pathname = "/trade", search = "", hash = "" } = {}) {
    super();
    this.calls = [];
    this.timers = [];
    this.listenerCounts = {};
    this.readyEvents = 0;
    this.actions = [];
    this.invokeResult = () => Promise.resolve(null);
    const win = this;
    this.location = {
      pathname, search, hash,
      reload() { win.actions.push("reload"); },
    };
    this.history = {
      pushState(state, title, url) { win.navigateTo(url); return "pushed"; },
      replaceState(state, title, url) { win.navigateTo(url); return "replaced"; },
      back() { win.actions.push("back"); },
      forward() { win.actions.push("forward"); },
    };
    if (host) this.installHost();
    this.addEventListener("qel-desktop-bridge-ready", () => { this.readyEvents += 1; });
  }

  installHost() {
    const win = this;
    this.__QEL_HOST__ = {
      core: {
        invoke(...args) {
          win.calls.push(args);
          return win.invokeResult(...args);
        },
      },
    };
  }

  navigateTo(url) {
    const parsed = new URL(url, "https://qelora.trade" + this.location.pathname);
    this.location.pathname = parsed.pathname;
    this.location.search = parsed.search;
    this.location.hash = parsed.hash;
  }

  addEventListener(type, listener, options) {
    this.listenerCounts[type] = (this.listenerCounts[type] || 0) + 1;
    super.addEventListener(type, listener, options);
  }

  setTimeout(fn, delay) { this.timers.push({ fn, delay }); }

  runTimers() {
    const pending = this.timers;
    this.timers = [];
    for (const t of pending) t.fn();
  }

  routeReports() {
    return this.calls.filter((c) => c[0] === "desktop_navigation_update").map((c) => c[1].update.route);
  }
}

function runBridge(win) {
  const context = vm.createContext({ window: win, CustomEvent });
  vm.runInContext(source, context);
  return context;
}

function key(win, init) {
  const event = new Event("keydown", { cancelable: true });
  Object.assign(event, { key: init.key, ctrlKey: !!init.ctrl, metaKey: !!init.meta, altKey: !!init.alt,
                         shiftKey: !!init.shift });
  let reachedPage = false;
  win.addEventListener("keydown", () => { reachedPage = true; }, { once: true });
  win.dispatchEvent(event);
  return { prevented: event.defaultPrevented, reachedPage };
}

const tests = [];
function test(name, fn) { tests.push({ name, fn }); }

test("running_the_script_three_times_installs_one_bridge", () => {
  const win = new FakeWindow();
  runBridge(win);
  const first = win.__QEL_DESKTOP__;
  runBridge(win);
  runBridge(win);
  assert.equal(win.__QEL_DESKTOP__, first);
  assert.equal(win.readyEvents, 1);
  assert.deepEqual(win.routeReports(), ["/trade"]);
  assert.equal(win.listenerCounts.keydown, 1);
  assert.equal(win.listenerCounts.popstate, 1);
  assert.equal(win.__QEL_DESKTOP_ROUTE_TRACKER__, true);
  assert.equal(win.__QEL_DESKTOP_SHORTCUTS__, true);
});

test("bridge_object_and_its_namespaces_are_frozen_in_order", () => {
  const win = new FakeWindow();
  const context = runBridge(win);
  const bridge = win.__QEL_DESKTOP__;
  assert.deepEqual(Object.keys(bridge), ["info", "settings", "window", "tray", "browser", "updates", "login",
                                         "runtimeWatchdog", "notifications", "engine"]);
  assert.ok(Object.isFrozen(bridge));
  for (const ns of Object.values(bridge)) assert.ok(Object.isFrozen(ns));
  const get = bridge.settings.get;
  // A page script in sloppy mode: the writes are silently dropped.
  vm.runInContext(
      'window.__QEL_DESKTOP__.settings.get = function () { return "replaced"; };' +
      "window.__QEL_DESKTOP__.settings.extra = 1; window.__QEL_DESKTOP__.extra = 1;" +
      "delete window.__QEL_DESKTOP__.settings.set;",
      context);
  assert.equal(typeof bridge.settings.set, "function");
  assert.equal(bridge.settings.get, get);
  assert.equal(bridge.settings.extra, undefined);
  assert.equal(bridge.extra, undefined);
});

test("each_member_sends_its_command_with_its_argument_object", () => {
  const win = new FakeWindow();
  runBridge(win);
  const b = win.__QEL_DESKTOP__;
  const value = { anything: [1, "x"] };
  const rows = [
    [() => b.info.get(), ["desktop_info"]],
    [() => b.settings.get(), ["desktop_settings_get"]],
    [() => b.settings.set(value), ["desktop_settings_set", { patch: value }]],
    [() => b.window.open(), ["desktop_window_open"]],
    [() => b.window.hideToTray(), ["desktop_window_hide_to_tray"]],
    [() => b.window.quit(), ["desktop_window_quit"]],
    [() => b.tray.setTooltip("t"), ["desktop_tray_set_tooltip", { text: "t" }]],
    [() => b.browser.openUrl("u"), ["desktop_browser_open_url", { url: "u" }]],
    [() => b.updates.check(), ["desktop_update_check"]],
    [() => b.updates.install(), ["desktop_update_install"]],
    [() => b.login.startBrowserLogin(), ["desktop_login_start_browser_login"]],
    [() => b.runtimeWatchdog.ping(value), ["desktop_runtime_watchdog_ping", { ping: value }]],
    [() => b.notifications.show(value), ["desktop_notification_show", { notification: value }]],
    [() => b.engine.identity(), ["desktop_engine_identity"]],
    [() => b.engine.seed(value), ["desktop_engine_seed", { identity: value }]],
    [() => b.engine.wake(value), ["desktop_engine_wake", { wake: value }]],
    [() => b.engine.power(value), ["desktop_engine_power", { power: value }]],
    [() => b.engine.sessionChanged(), ["desktop_engine_session_changed"]],
  ];
  for (const [call, expected] of rows) {
    win.calls = [];
    call();
    assert.equal(win.calls.length, 1);
    assert.equal(win.calls[0].length, expected.length, expected[0]);
    assert.equal(win.calls[0][0], expected[0]);
    if (expected.length > 1) {
      const [name] = Object.keys(expected[1]);
      assert.deepEqual(Object.keys(win.calls[0][1]), [name]);
      assert.equal(win.calls[0][1][name], expected[1][name], "passed on unchanged");
    }
  }
});

test("members_are_named_after_themselves_and_take_one_parameter_when_they_send_one", () => {
  const win = new FakeWindow();
  runBridge(win);
  const b = win.__QEL_DESKTOP__;
  for (const [fn, name, length] of [[b.info.get, "get", 0], [b.settings.set, "set", 1],
                                    [b.window.hideToTray, "hideToTray", 0], [b.engine.power, "power", 1]]) {
    assert.equal(fn.name, name);
    assert.equal(fn.length, length, name);
  }
  assert.deepEqual(Object.keys(b.engine), ["identity", "seed", "wake", "power", "sessionChanged"]);
});

test("member_results_and_rejections_pass_through_unchanged", async () => {
  const win = new FakeWindow();
  runBridge(win);
  win.invokeResult = () => Promise.reject("Desktop settings lock is unavailable");
  await assert.rejects(win.__QEL_DESKTOP__.settings.get(), (reason) => reason === "Desktop settings lock is unavailable");
  win.invokeResult = () => Promise.resolve({ available: true });
  assert.deepEqual(await win.__QEL_DESKTOP__.info.get(), { available: true });
});

test("without_the_host_api_every_member_rejects_with_the_unavailable_error", async () => {
  const win = new FakeWindow({ host: false });
  runBridge(win);
  await assert.rejects(win.__QEL_DESKTOP__.info.get(), (e) => e.message === "QEL desktop bridge is unavailable");
  win.__QEL_HOST__ = { core: { invoke: "not a function" } };
  await assert.rejects(win.__QEL_DESKTOP__.window.open(), (e) => e.message === "QEL desktop bridge is unavailable");
  win.__QEL_HOST__ = {};
  await assert.rejects(win.__QEL_DESKTOP__.window.open(), (e) => e.message === "QEL desktop bridge is unavailable");
  // Looked up at every call: a host that appears later is used.
  win.installHost();
  await win.__QEL_DESKTOP__.window.open();
  assert.deepEqual(win.calls, [["desktop_window_open"]]);
});

test("history_changes_report_the_new_route_after_the_call_returns", () => {
  const win = new FakeWindow();
  runBridge(win);
  win.calls = [];
  assert.equal(win.history.pushState({}, "", "/trade/btc-usd"), "pushed");
  assert.deepEqual(win.routeReports(), []);
  win.runTimers();
  assert.equal(win.timers.length, 0);
  assert.equal(win.routeReports().at(-1), "/trade/btc-usd");
  assert.equal(win.history.replaceState({}, "", "?tab=open"), "replaced");
  win.runTimers();
  assert.equal(win.routeReports().at(-1), "/trade/btc-usd?tab=open");
  win.location.hash = "#fills";
  win.dispatchEvent(new Event("hashchange"));
  assert.equal(win.routeReports().at(-1), "/trade/btc-usd?tab=open#fills");
  win.location.pathname = "/portfolio";
  win.location.search = "";
  win.location.hash = "";
  win.dispatchEvent(new Event("popstate"));
  win.dispatchEvent(new Event("pagehide"));
  assert.deepEqual(win.routeReports().slice(-2), ["/portfolio", "/portfolio"]);
});

test("an_empty_path_reports_the_root_with_query_and_fragment", () => {
  const win = new FakeWindow({ pathname: "", search: "?a=1", hash: "#x" });
  runBridge(win);
  assert.deepEqual(win.routeReports(), ["/?a=1#x"]);
});

test("route_reports_ignore_rejections_and_unreadable_locations", async () => {
  const win = new FakeWindow();
  win.invokeResult = () => Promise.reject("refused");
  let unhandled = 0;
  const onUnhandled = () => { unhandled += 1; };
  process.on("unhandledRejection", onUnhandled);
  runBridge(win);
  Object.defineProperty(win, "location", { get() { throw new Error("no location"); } });
  win.dispatchEvent(new Event("popstate"));
  const noHost = new FakeWindow({ host: false });
  runBridge(noHost);
  await new Promise((resolve) => setImmediate(resolve));
  process.off("unhandledRejection", onUnhandled);
  assert.equal(unhandled, 0);
  assert.equal(win.readyEvents, 1);
  assert.equal(noHost.readyEvents, 1);
});

test("shortcuts_reload_go_back_and_forward_and_leave_other_keys_alone", () => {
  const rows = [
    [{ key: "F5" }, "reload"],
    [{ key: "r", ctrl: true }, "reload"],
    [{ key: "r", meta: true }, "reload"],
    [{ key: "R", ctrl: true, shift: true }, "reload"],
    [{ key: "R", meta: true, shift: true }, "reload"],
    [{ key: "ArrowLeft", alt: true }, "back"],
    [{ key: "ArrowRight", alt: true }, "forward"],
    [{ key: "r" }, null],
    [{ key: "ArrowLeft" }, null],
    [{ key: "x", alt: true }, null],
    [{ key: "t", ctrl: true }, null],
  ];
  for (const [init, action] of rows) {
    const win = new FakeWindow();
    runBridge(win);
    const { prevented, reachedPage } = key(win, init);
    assert.deepEqual(win.actions, action ? [action] : [], JSON.stringify(init));
    assert.equal(prevented, action !== null, JSON.stringify(init));
    assert.ok(reachedPage, "the page's own listeners still see the key");
  }
});

test("a_deleted_bridge_is_reinstalled_without_a_second_tracker_or_shortcut_listener", () => {
  const win = new FakeWindow();
  runBridge(win);
  delete win.__QEL_DESKTOP__;
  runBridge(win);
  assert.ok(win.__QEL_DESKTOP__);
  assert.equal(win.readyEvents, 2);
  assert.deepEqual(win.routeReports(), ["/trade", "/trade"]);
  assert.equal(win.listenerCounts.keydown, 1);
  assert.equal(win.listenerCounts.popstate, 1);
  win.calls = [];
  win.history.pushState({}, "", "/markets");
  win.runTimers();
  assert.deepEqual(win.routeReports(), ["/markets"]);
});

(async () => {
  let failed = 0;
  for (const { name, fn } of tests) {
    try {
      await fn();
      console.log(`ok ${name}`);
    } catch (error) {
      failed += 1;
      console.log(`FAILED ${name}\n${error.stack || error}`);
    }
  }
  console.log(`${tests.length - failed}/${tests.length} passed`);
  process.exit(failed ? 1 : 0);
})();
