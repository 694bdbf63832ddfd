#!/bin/sh
# make run's demo (scripts/run-demo) where there is no display: it starts its
# own X server, session bus and demo web application, shows the program's
# page and takes its screenshot, and says nothing for its helpers: what they
# write goes to their logs. A helper that fails is shown with its output.
#
#   demo_run.sh REPO PROGRAM XWIN
set -eu
repo=$1
work=$(cd "$(mktemp -d "${TMPDIR:-/tmp}/qel-demo-XXXXXX")" && pwd -P)
trap 'rm -rf "$work"' EXIT

fail() {
  printf 'FAIL: %s\n' "$*" >&2
  exit 1
}

# A build folder of the test's own, so that the demo's profile, logs and
# screenshot land here.
mkdir -p "$work/build/tests/e2e" "$work/bin"
ln -s "$2" "$work/build/qelora-desktop"
ln -s "$3" "$work/build/tests/e2e/qel-xwin"
unset DISPLAY DBUS_SESSION_BUS_ADDRESS QEL_DEMO_HEADLESS QEL_DEMO_USE_HOME
export BUILD="$work/build"

status=0
"$repo/scripts/run-demo" >"$work/out" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "run-demo ended with status $status: $(cat "$work/out")"
[ -s "$work/build/demo-screenshot.png" ] || fail "run-demo took no screenshot: $(cat "$work/out")"
# The bus's and X clients' messages (service activation, a lost X
# connection at shutdown) are the helpers' own.
if grep -v '^run-demo:' "$work/out" | grep -E 'dbus-daemon|X connection to|XIO|SpiRegistry|Xvfb' >"$work/noise"; then
  fail "run-demo showed its helpers' output:
$(cat "$work/noise")"
fi
for log in xvfb bus server; do
  [ -f "$work/build/demo-logs/$log.log" ] || fail "run-demo kept no $log.log"
  if grep -v '^$' "$work/build/demo-logs/$log.log" | grep -Fx -f - "$work/out" >"$work/noise"; then
    fail "run-demo showed lines of $log.log:
$(cat "$work/noise")"
  fi
done

# The private profile's links: web and mail addresses go to the demo's own
# browser entry, which (under the demo's own X server) writes them down;
# qelora: links go to the demo's program.
profile=$work/build/demo-home
for scheme in http https mailto qelora; do
  HOME=$profile XDG_CONFIG_HOME=$profile/config XDG_DATA_HOME=$profile/data \
    gio mime "x-scheme-handler/$scheme" >"$work/mime" 2>&1 || true
  want=qelora-demo-browser.desktop
  [ "$scheme" != qelora ] || want=qelora-demo-program.desktop
  grep -q "^Default application for .*: $want\$" "$work/mime" ||
    fail "the demo profile's $scheme links do not go to $want: $(cat "$work/mime")"
done
"$profile/gio-open" 'https://demo.example/a page?q=1' >"$work/open" 2>&1 || fail "gio-open failed: $(cat "$work/open")"
for _ in $(seq 200); do
  grep -q 'not opened' "$work/build/demo-logs/browser.log" 2>/dev/null && break
  sleep 0.05
done
grep -qFx 'https://demo.example/a%20page?q=1' "$work/build/demo-logs/browser.log" ||
  grep -qFx 'https://demo.example/a page?q=1' "$work/build/demo-logs/browser.log" ||
  fail "the demo browser did not log the address: $(cat "$work/build/demo-logs/browser.log" 2>&1)"
grep -q 'not opened: the demo runs on its own X server' "$work/build/demo-logs/browser.log" ||
  fail "the demo browser did not say why it opened nothing: $(cat "$work/build/demo-logs/browser.log")"

# An X server that cannot start: its own words are shown, and the run fails.
printf '#!/bin/sh\necho "no screens found here" >&2\nexit 1\n' >"$work/bin/Xvfb"
chmod +x "$work/bin/Xvfb"
status=0
PATH="$work/bin:$PATH" "$repo/scripts/run-demo" >"$work/out" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "run-demo succeeded without an X server: $(cat "$work/out")"
grep -q 'no screens found here' "$work/out" || fail "run-demo did not show the X server's output: $(cat "$work/out")"
