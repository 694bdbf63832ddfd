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

  // The bridge's members, as the host's command table gives them: each
  // namespace in order, with its members as [name, command, key of the
  // argument object or null when the member sends none].
  var namespaces = /*QEL_BRIDGE_MEMBERS*/[];

  function member(name, command, key) {
    var call = key === null
      ? function () { return invoke(command); }
      : function (value) { return invoke(command, { [key]: value }); };
    Object.defineProperty(call, "name", { value: name });
    return call;
  }

  var bridge = {};
  for (var i = 0; i < namespaces.length; i++) {
    var members = {};
    for (var j = 0; j < namespaces[i][1].length; j++) {
      var entry = namespaces[i][1][j];
      members[entry[0]] = member(entry[0], entry[1], entry[2]);
    }
    bridge[namespaces[i][0]] = Object.freeze(members);
  }
  window.__QEL_DESKTOP__ = Object.freeze(bridge);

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
