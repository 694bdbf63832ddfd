#!/bin/sh
# Runs a command on a private X server (Xvfb on a free display) inside a
# private D-Bus session that can start none of the machine's services, with HOME and the XDG directories in a fresh
# temporary directory that is removed afterwards. The command's exit status
# is ours.
set -u

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qel-x.XXXXXX") || exit 1
xpid=
cleanup() {
  if [ -n "$xpid" ]; then
    kill "$xpid" 2>/dev/null
    wait "$xpid" 2>/dev/null
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$tmp/home/.config" "$tmp/home/.local/share" "$tmp/home/.cache" "$tmp/runtime"
chmod 700 "$tmp/runtime"
export HOME="$tmp/home"
export XDG_CONFIG_HOME="$tmp/home/.config"
export XDG_DATA_HOME="$tmp/home/.local/share"
export XDG_CACHE_HOME="$tmp/home/.cache"
export XDG_RUNTIME_DIR="$tmp/runtime"
export NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY

# Xvfb chooses a free display number and writes it to descriptor 3.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
xpid=$!
i=0
while [ ! -s "$tmp/display" ]; do
  i=$((i + 1))
  if [ "$i" -gt 200 ] || ! kill -0 "$xpid" 2>/dev/null; then
    echo "run-under-x: Xvfb did not start" >&2
    cat "$tmp/xvfb.log" >&2
    exit 1
  fi
  sleep 0.05
done
export DISPLAY=":$(head -n 1 "$tmp/display")"

mkdir "$tmp/bus" "$tmp/bus/services"
cp "$(dirname "$0")/../support/private-session-bus.conf" "$tmp/bus/session.conf"

status=0
dbus-run-session --config-file="$tmp/bus/session.conf" -- "$@" || status=$?
exit "$status"
