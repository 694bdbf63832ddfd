// Served as the app page's module script: calls the host, probes a missing asset.
const results = { origin: location.origin };
try {
  results.echo = await window.__QEL_HOST__.core.invoke("echo", { page: "app" });
} catch (reason) {
  results.echo = "rejected: " + reason;
}
try {
  results.missing = (await fetch("./missing.txt")).status;
} catch (error) {
  results.missing = "failed: " + error;
}
document.title = "done:" + JSON.stringify(results);
