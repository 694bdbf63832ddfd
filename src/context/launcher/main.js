// Waits for the host's command channel, asks for the web address and hands the
// window over to the web application.

function fail(message) {
  document.body.replaceChildren();
  const main = document.createElement("main");
  main.textContent = message;
  document.body.append(main);
}

async function resolveInvoke() {
  const deadline = Date.now() + 5000;
  while (Date.now() < deadline) {
    const invoke = window.__QEL_HOST__?.core?.invoke;
    if (typeof invoke === "function") {
      return invoke;
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error("Desktop bridge is unavailable.");
}

try {
  const invoke = await resolveInvoke();
  const bootstrap = await invoke("desktop_bootstrap");
  if (!bootstrap?.webUrl) {
    fail("Desktop app URL is not configured.");
  } else {
    // Replace, not assign: going back must never return to this page.
    window.location.replace(bootstrap.webUrl);
  }
} catch (error) {
  // Refusals and command errors arrive as plain strings, not Error objects.
  fail(error instanceof Error ? error.message : "Unable to open Qelora.");
}
