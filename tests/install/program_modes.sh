#!/bin/sh
# The executable's modes without the application library: the supervisor runs
# from a copy of the program that has no library beside it and maps no
# toolkit, archive or signature library; application mode and the
# administrator step of an update refuse (status 101 and 1) and never take a
# library from the search path. With its library beside it the administrator
# step refuses a directory that is not an installed application.
#
#   program_modes.sh BUILD_DIR
set -eu
program=$1/qelora-desktop
work=$(cd "$(mktemp -d "${TMPDIR:-/tmp}/qel-modes-XXXXXX")" && pwd -P)
supervisor=
cleanup() {
  [ -z "$supervisor" ] || kill "$supervisor" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  printf 'FAIL: %s\n' "$*" >&2
  exit 1
}
toolkit='gtk|gdk|webkit|javascriptcore|glib|gio-|gobject|soup|curl|ssl|crypto|archive|icu'

needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
if printf '%s\n' "$needed" | grep -Eq "$toolkit"; then
  fail "the program links the application's libraries: $(printf '%s ' $needed)"
fi

mkdir "$work/alone" "$work/decoy" "$work/state"
cp "$program" "$work/alone/qelora-desktop"
alone=$work/alone/qelora-desktop

# A supervisor watching this shell, started as the registration starts it.
s=$work/state
printf 'armed\n' >"$s/intent"
"$alone" --qel-crash-supervisor $$ "$s/intent" "$s/history" "$s/log" "$s/ready" "$alone" -- \
  </dev/null >/dev/null 2>"$s/stderr" &
supervisor=$!
deadline=$(($(date +%s) + 20))
while [ ! -f "$s/ready" ]; do
  kill -0 "$supervisor" 2>/dev/null || fail "the supervisor ended before it was ready: $(cat "$s/stderr")"
  [ "$(date +%s)" -lt "$deadline" ] || fail "the supervisor wrote no ready file"
  sleep 0.02
done
if grep -Eq "lib($toolkit)" "/proc/$supervisor/maps"; then
  fail "the supervisor maps: $(grep -Eo "lib($toolkit)[^ ]*" "/proc/$supervisor/maps" | sort -u | tr '\n' ' ')"
fi
# The hand-off word makes it leave at once, with status 0.
printf 'update_handoff\n' >"$s/intent.new"
mv "$s/intent.new" "$s/intent"
status=0
wait "$supervisor" || status=$?
supervisor=
[ "$status" -eq 0 ] || fail "the supervisor ended with status $status: $(cat "$s/stderr")"
grep -q 'event=supervisor_update_handoff' "$s/log" || fail "the supervisor did not log the hand-off: $(cat "$s/log")"

# Application mode and the administrator step without the library beside the
# program: a library of the same name on the search path is not taken.
: >"$work/decoy/libqelora-desktop-app.so"
status=0
LD_LIBRARY_PATH=$work/decoy "$alone" >/dev/null 2>"$work/app.err" || status=$?
[ "$status" -eq 101 ] || fail "application mode without its library ended with status $status: $(cat "$work/app.err")"
grep -q "^Qelora could not load its application library: $work/alone/libqelora-desktop-app.so" "$work/app.err" ||
  fail "unexpected message: $(cat "$work/app.err")"
status=0
LD_LIBRARY_PATH=$work/decoy "$alone" --qel-update-install "$work/package" c2ln >/dev/null 2>"$work/swap.err" ||
  status=$?
[ "$status" -eq 1 ] &&
  grep -q "^qelora-desktop update: cannot load the application library: $work/alone/libqelora-desktop-app.so" \
    "$work/swap.err" || fail "the update step without its library ended with status $status: $(cat "$work/swap.err")"

# The build's program, its library beside it: the build directory is no
# installed application, whatever the package.
status=0
"$program" --qel-update-install "$work/package" c2ln >/dev/null 2>"$work/swap.err" || status=$?
[ "$status" -eq 1 ] && grep -q "^qelora-desktop update: .* is not an installed application directory" "$work/swap.err" ||
  fail "the update step in the build directory ended with status $status: $(cat "$work/swap.err")"
printf 'ok\n'
