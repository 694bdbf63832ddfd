#!/bin/sh
# Installs the build into a prefix whose path a shell or a desktop entry could
# misread (a space, quotes, a dollar sign, a backquote; not a backslash, which
# cmake --install itself cannot install under, nor a percent sign, whose
# escaped form GIO looks up unexpanded), checks the layout, and launches the desktop entry through GIO the way
# a desktop does: the installed program must get exactly the link's path and
# the URL.
set -eu
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/qel-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix="$work/Qel ora \$HOME \"q\" 'a' \`x\`"

fail() {
  printf 'FAIL: %s\n' "$*" >&2
  exit 1
}

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || fail "cmake --install: $(cat "$work/install.log")"

dir="$prefix/lib/qelora-desktop"
[ -x "$dir/qelora-desktop" ] || fail "no program in $dir"
[ -f "$dir/libqelora-desktop-app.so" ] || fail "no application library in $dir"
[ -x "$dir/qel-node" ] || fail "no engine runtime in $dir"
[ "$(readlink -f "$prefix/bin/qelora-desktop")" = "$(readlink -f "$dir/qelora-desktop")" ] ||
  fail "bin/qelora-desktop does not lead to the installed program"
[ -f "$prefix/share/icons/hicolor/32x32/apps/trade.qelora.desktop.png" ] || fail "no icon"
entry="$prefix/share/applications/trade.qelora.desktop.desktop"
[ -f "$entry" ] || fail "no desktop entry"
grep -qx 'MimeType=x-scheme-handler/qelora;' "$entry" || fail "the entry handles no qelora links"
grep -qx 'StartupWMClass=trade.qelora.desktop' "$entry" || fail "the entry names another window class"

# The administrator step of an update, run directly (pkexec only adds the
# password): over the installed directory, with a package signed by a key
# that is not the one compiled into the program, it refuses and changes
# nothing, leaving nothing beside the directory.
release="$work/release"
mkdir "$release"
tar -C "$prefix/lib" -czf "$release/package.tar.gz" qelora-desktop
minisign -G -W -f -p "$release/key.pub" -s "$release/key.sec" >/dev/null
minisign -S -s "$release/key.sec" -m "$release/package.tar.gz" -x "$release/package.minisig" >/dev/null
listing() { (cd "$prefix/lib" && find . -exec ls -ld --time-style=+%s {} + | sort); }
before=$(listing)
status=0
"$dir/qelora-desktop" --qel-update-install "$release/package.tar.gz" "$(base64 -w0 <"$release/package.minisig")" \
  >/dev/null 2>"$work/update.err" || status=$?
[ "$status" -eq 1 ] && grep -q "^qelora-desktop update: the package's signature does not verify: the signature was made with key" \
  "$work/update.err" || fail "the update step ended with status $status: $(cat "$work/update.err")"
[ "$(listing)" = "$before" ] || fail "the refused update changed $prefix/lib"

# The program's place taken by a recorder of its own path and arguments.
record="$work/launched"
cat >"$dir/qelora-desktop" <<SCRIPT
#!/bin/sh
{ printf '%s\n' "\$0"; for a in "\$@"; do printf '%s\n' "\$a"; done; } >"$record.part"
mv "$record.part" "$record"
SCRIPT
url='qelora://desktop-login?code=a%20b&state=1'
gio launch "$entry" "$url" || fail "gio launch refused the entry: $(grep '^Exec=' "$entry")"

# gio launch returns once the child is spawned; wait for its record.
deadline=$(($(date +%s) + 20))
while [ ! -f "$record" ]; do
  [ "$(date +%s)" -lt "$deadline" ] || fail "the launched program left no record; Exec: $(grep '^Exec=' "$entry")"
  sleep 0.05
done
expected=$(printf '%s\n%s' "$prefix/bin/qelora-desktop" "$url")
[ "$(cat "$record")" = "$expected" ] ||
  fail "launched as:
$(cat "$record")
expected:
$expected
Exec: $(grep '^Exec=' "$entry")"
printf 'ok: %s\n' "$(grep '^Exec=' "$entry")"
