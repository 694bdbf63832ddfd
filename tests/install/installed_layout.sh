#!/bin/sh
# Installs the build twice and opens a qelora: link through the installed
# desktop entry the ways a desktop does (gio launch, gio open, xdg-open): the
# installed program must get exactly the link's path and the URL.
#
# One prefix has no character that a desktop entry must quote; its entry names
# the program plainly, which even xdg-open without a desktop session reads.
# The other holds what a shell or a desktop entry could misread (a space,
# quotes, a dollar sign, a backquote; not a backslash, which cmake --install
# itself cannot install under, nor a percent sign, whose escaped form GIO looks
# up unexpanded); its entry quotes the path, which GIO reads back exactly.
#
# Right after the install, with nothing else run, the desktop database already
# names the entry as the handler of qelora: links.
set -eu
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/qel-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
url='qelora://desktop-login?code=a%20b&state=1'

fail() {
  printf 'FAIL: %s\n' "$*" >&2
  exit 1
}

# Runs a command as a desktop without a session would: only the prefix's
# share/ holds applications, and no user settings exist.
as_desktop() {
  share=$1
  shift
  env -i PATH="$PATH" HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config" \
    XDG_DATA_DIRS="$share" DISPLAY=:0 "$@"
}

install_into() {
  prefix=$1
  DESTDIR='' cmake --install "$build" --prefix "$prefix" >"$work/install.log" ||
    fail "cmake --install: $(cat "$work/install.log")"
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
  grep -q '^x-scheme-handler/qelora=trade.qelora.desktop.desktop;' "$prefix/share/applications/mimeinfo.cache" ||
    fail "the install did not refresh the desktop database"

# The administrator step of an update, run directly (pkexec only adds the
# password): over the installed directory, with a package signed by a key
# that is not the one compiled into the program, it refuses and changes
# nothing, leaving nothing beside the directory.
release=$(mktemp -d "$work/release-XXXXXX")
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
}

# Opens the link with the given command and waits for the program's record
# (gio and xdg-open return once the child is spawned).
opens_the_link() {
  how=$1
  shift
  rm -f "$record"
  "$@" >"$work/open.log" 2>&1 || fail "$how refused the entry: $(cat "$work/open.log"); $(grep '^Exec=' "$entry")"
  deadline=$(($(date +%s) + 20))
  while [ ! -f "$record" ]; do
    [ "$(date +%s)" -lt "$deadline" ] || fail "$how: the launched program left no record; $(grep '^Exec=' "$entry")"
    sleep 0.05
  done
  expected=$(printf '%s\n%s' "$prefix/bin/qelora-desktop" "$url")
  [ "$(cat "$record")" = "$expected" ] ||
    fail "$how launched it as:
$(cat "$record")
expected:
$expected
$(grep '^Exec=' "$entry")"
}

plain="$work/plain"
install_into "$plain"
grep -qx "Exec=$plain/bin/qelora-desktop %u" "$entry" || fail "a plain path is quoted: $(grep '^Exec=' "$entry")"
opens_the_link "gio launch" gio launch "$entry" "$url"
opens_the_link "gio open" as_desktop "$plain/share" gio open "$url"
opens_the_link "xdg-open" as_desktop "$plain/share" xdg-open "$url"
printf 'ok: %s\n' "$(grep '^Exec=' "$entry")"

odd="$work/Qel ora \$HOME \"q\" 'a' \`x\`"
install_into "$odd"
grep -q '^Exec="' "$entry" || fail "a path with spaces and quotes is not quoted: $(grep '^Exec=' "$entry")"
opens_the_link "gio launch" gio launch "$entry" "$url"
# XDG_DATA_DIRS cannot name a folder with a colon, which this one lacks.
opens_the_link "gio open" as_desktop "$odd/share" gio open "$url"
printf 'ok: %s\n' "$(grep '^Exec=' "$entry")"
