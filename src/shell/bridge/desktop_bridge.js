(function () {
  // Every injection point runs this script; the first run in a document wins.
  if (window.__QEL_DESKTOP__) {
    return;
  }

  // The host's page API may appear after this script ran, so look it up per call.
  function invoke(command, payload) {
    var host = window.__QEL_HOST__;
    var core = host && host.core;
    if (!core || typeof core.invoke !== "function") {
      return Promise.reject(new Error("QEL desktop bridge is unavailable"));
    }
    return payload === undefined ? core.invoke(command) : core.invoke(command, payload);
  }

  window.__QEL_DESKTOP__ = Object.freeze({
    info: Object.freeze({
      get: function () { return invoke("desktop_info"); }
    }),
    settings: Object.freeze({
      get: function () { return invoke("desktop_settings_get"); },
      set: function (patch) { return invoke("desktop_settings_set", { patch: patch }); }
    }),
    window: Object.freeze({
      open: function () { return invoke("desktop_window_open"); },
      hideToTray: function () { return invoke("desktop_window_hide_to_tray"); },
      quit: function () { return invoke("desktop_window_quit"); }
    }),
    tray: Object.freeze({
      setTooltip: function (text) { return invoke("desktop_tray_set_tooltip", { text: text }); }
    }),
    browser: Object.freeze({
      openUrl: function (url) { return invoke("desktop_browser_open_url", { url: url }); }
    }),
    updates: Object.freeze({
      check: function () { return invoke("desktop_update_check"); },
      install: function () { return invoke("desktop_update_install"); }
    }),
    login: Object.freeze({
      startBrowserLogin: function () { return invoke("desktop_login_start_browser_login"); }
    }),
    runtimeWatchdog: Object.freeze({
      ping: function (ping) { return invoke("desktop_runtime_watchdog_ping", { ping: ping }); }
    }),
    notifications: Object.freeze({
      show: function (notification) {
        return invoke("desktop_notification_show", { notification: notification });
      }
    }),
    engine: Object.freeze({
      identity: function () { return invoke("desktop_engine_identity"); },
      seed: function (identity) { return invoke("desktop_engine_seed", { identity: identity }); },
      wake: function (wake) { return invoke("desktop_engine_wake", { wake: wake }); },
      power: function (power) { return invoke("desktop_engine_power", { power: power }); },
      sessionChanged: function () { return invoke("desktop_engine_session_changed"); }
    })
  });

  // The host normalises and stores the route; a failed report changes nothing.
  function reportRoute() {
    try {
      var location = window.location;
      var route = (location.pathname || "/") + (location.search || "") + (location.hash || "");
      invoke("desktop_navigation_update", { update: { route: route } }).catch(function () {});
    } catch (error) {
      // A location that cannot be read is simply not reported.
    }
  }

  if (!window.__QEL_DESKTOP_ROUTE_TRACKER__) {
    window.__QEL_DESKTOP_ROUTE_TRACKER__ = true;
    ["pushState", "replaceState"].forEach(function (name) {
      var history = window.history;
      if (!history || typeof history[name] !== "function") {
        return;
      }
      var original = history[name];
      history[name] = function () {
        var result = original.apply(this, arguments);
        // After the call has returned to the page, when location shows the new route.
        window.setTimeout(reportRoute, 0);
        return result;
      };
    });
    window.addEventListener("popstate", reportRoute);
    window.addEventListener("hashchange", reportRoute);
    window.addEventListener("pagehide", reportRoute);
  }

  reportRoute();

  if (!window.__QEL_DESKTOP_SHORTCUTS__) {
    window.__QEL_DESKTOP_SHORTCUTS__ = true;
    window.addEventListener("keydown", function (event) {
      var key = event.key;
      var lower = typeof key === "string" ? key.toLowerCase() : "";
      var refresh = key === "F5" || ((event.ctrlKey || event.metaKey) && lower === "r");
      var back = event.altKey && key === "ArrowLeft";
      var forward = event.altKey && key === "ArrowRight";
      if (!refresh && !back && !forward) {
        return;
      }
      event.preventDefault();
      if (back) {
        window.history.back();
      } else if (forward) {
        window.history.forward();
      } else {
        window.location.reload();
      }
    }, true);
  }

  window.dispatchEvent(new CustomEvent("qel-desktop-bridge-ready"));
})();
