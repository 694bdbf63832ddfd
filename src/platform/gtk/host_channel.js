// The desktop host's command channel, in the isolated world "qel-host-channel"
// of the top-level document: the only world that can reach the host's message
// handler. It forwards each request of the page world together with the
// document URL read here, at the moment of the call, and hands the host's
// answer back. Only strings cross between the worlds.
(() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.qelHostChannel;
  if (!channel) return;

  const announce = () => window.dispatchEvent(new CustomEvent("qel-host:ready"));
  const reply = (id, text) => window.dispatchEvent(new CustomEvent("qel-host:reply", { detail: id + " " + text }));

  window.addEventListener("qel-host:request", (event) => {
    const text = event.detail;
    if (typeof text !== "string") return;
    const space = text.indexOf(" ");
    if (space <= 0) return;
    const id = text.slice(0, space);
    // The host splits at the first line feed: the URL comes first and never holds one.
    channel.postMessage(location.href + "\n" + text.slice(space + 1)).then(
      (answer) => reply(id, typeof answer === "string" ? answer : "0command channel failed"),
      () => reply(id, "0command channel failed"));
  });
  window.addEventListener("qel-host:hello", announce);
  announce();
})();
