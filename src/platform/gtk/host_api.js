// The page API of the desktop host: window.__QEL_HOST__.core.invoke(command, args).
// Runs in the page's own world of the top-level document, before the page's
// scripts. It holds no authority: every call is decided by the host from what
// the isolated channel world reports, never from anything in this world.
(() => {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__QEL_HOST__")) return;

  // Taken now, before page scripts can replace them.
  const target = window;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const listen = EventTarget.prototype.addEventListener;
  const CustomEventCtor = CustomEvent;
  const PromiseCtor = Promise;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const freeze = Object.freeze;
  const defineProperty = Object.defineProperty;

  const pending = Object.create(null);  // call id -> {resolve, reject}
  const queued = [];                    // requests made before the channel world answered
  let ready = false;
  let nextId = 1;

  const send = (text) => {
    dispatch.call(target, new CustomEventCtor("qel-host:request", { detail: text }));
  };

  // The channel world announces itself; whichever world starts second triggers
  // the announcement, so the order in which the two scripts run does not matter.
  listen.call(target, "qel-host:ready", () => {
    if (ready) return;
    ready = true;
    for (let i = 0; i < queued.length; i++) send(queued[i]);
    queued.length = 0;
  });

  // "<id> 1<json>" resolves with the parsed value; "<id> 0<message>" rejects
  // with the message string itself.
  listen.call(target, "qel-host:reply", (event) => {
    const text = event.detail;
    if (typeof text !== "string") return;
    const space = text.indexOf(" ");
    if (space <= 0) return;
    const id = text.slice(0, space);
    const entry = pending[id];
    if (entry === undefined) return;
    delete pending[id];
    const body = text.slice(space + 2);
    if (text.charAt(space + 1) !== "1") {
      entry.reject(body);
      return;
    }
    let value;
    try {
      value = parse(body);
    } catch (error) {
      entry.reject(String(error && error.message));
      return;
    }
    entry.resolve(value);
  });

  function invoke(command, args) {
    let request;
    try {
      request = stringify({ cmd: command, args: args === undefined ? {} : args });
    } catch (error) {
      return PromiseCtor.reject(error);
    }
    const id = String(nextId++);
    return new PromiseCtor((resolve, reject) => {
      pending[id] = { resolve, reject };
      const text = id + " " + request;
      if (ready) send(text);
      else queued.push(text);
    });
  }

  const host = freeze({ core: freeze({ invoke }) });
  defineProperty(window, "__QEL_HOST__", { value: host, enumerable: false, configurable: false, writable: false });
  dispatch.call(target, new CustomEventCtor("qel-host:hello"));
})();
