#!/bin/sh
# The Makefile's configure step: CMAKE_FLAGS given to an already configured
# tree take effect (the build tree and the sanitizer tree are configured again
# with them), the same flags again configure nothing, and a configure that
# failed is tried again. Runs the Makefile on a copy of it with cmake, ctest
# and scripts/install-deps replaced by stand-ins that record their arguments.
#
#   build_flags.sh MAKEFILE [MAKE]
set -eu
makefile=$1
make=${2:-make}
work=$(mktemp -d "${TMPDIR:-/tmp}/qel-makefile-XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
  printf 'FAIL: %s\n' "$*" >&2
  exit 1
}

mkdir "$work/tree" "$work/tree/scripts" "$work/bin"
cp "$makefile" "$work/tree/Makefile"
printf '#!/bin/sh\nexit 0\n' >"$work/tree/scripts/install-deps"
# cmake -S . -B DIR ... configures: one line per call, arguments bracketed. A
# configure fails while the file "refuse" exists.
cat >"$work/bin/cmake" <<'FAKE'
#!/bin/sh
log=$QEL_FAKE_LOG
if [ "$1" = --build ]; then
  printf 'build %s\n' "$2" >>"$log"
  exit 0
fi
dir=
line=configure
prev=
for a in "$@"; do
  [ "$prev" = -B ] && dir=$a
  prev=$a
  case $a in -S|.|-B|-G|Ninja|"$dir") ;; *) line="$line [$a]" ;; esac
done
printf '%s %s\n' "$line" "$dir" >>"$log"
[ ! -e "$QEL_FAKE_REFUSE" ] || exit 1
mkdir -p "$dir" && : >"$dir/build.ninja"
FAKE
printf '#!/bin/sh\nexit 0\n' >"$work/bin/ctest"
chmod +x "$work/bin/cmake" "$work/bin/ctest" "$work/tree/scripts/install-deps"

# Nothing of a make this runs under (make test) reaches the one it runs.
unset MAKEFLAGS MFLAGS MAKELEVEL CMAKE_FLAGS BUILD SAN_BUILD
export QEL_FAKE_LOG="$work/log" QEL_FAKE_REFUSE="$work/refuse"
PATH="$work/bin:$PATH"
export PATH

# make ARGS...: runs make test in the copy and leaves its configure calls in
# $configured, one a line.
run_make() {
  : >"$work/log"
  "$make" -C "$work/tree" --no-print-directory "$@" >"$work/make.out" 2>&1 || return 1
  configured=$(grep '^configure' "$work/log" || true)
}
expect_configured() {
  [ "$configured" = "$1" ] || fail "after make $2, configure calls:
${configured:-(none)}
expected:
${1:-(none)}"
}

san='[-DCMAKE_BUILD_TYPE=Debug] [-DQEL_SANITIZE=ON] [-DQEL_BUILD_APP=OFF] [-DQEL_BUILD_BENCH=OFF]'

run_make test || fail "make test failed: $(cat "$work/make.out")"
expect_configured "configure build
configure $san build-sanitize" "test (fresh)"

# The fault this guards: an existing tree was not configured again, so the
# flags given now were silently ignored.
run_make test CMAKE_FLAGS=-DQEL_WERROR=ON || fail "make test failed: $(cat "$work/make.out")"
expect_configured "configure [-DQEL_WERROR=ON] build
configure $san [-DQEL_WERROR=ON] build-sanitize" "test CMAKE_FLAGS=-DQEL_WERROR=ON"

run_make test CMAKE_FLAGS=-DQEL_WERROR=ON || fail "make test failed: $(cat "$work/make.out")"
expect_configured "" "test with the same flags again"

# A value holding a space and commas stays one argument, and is recorded as
# given.
run_make build "CMAKE_FLAGS=-DQEL_WERROR=ON '-DCMAKE_EXE_LINKER_FLAGS=-Wl,-z,now -s'" || fail "make build failed: $(cat "$work/make.out")"
expect_configured "configure [-DQEL_WERROR=ON] [-DCMAKE_EXE_LINKER_FLAGS=-Wl,-z,now -s] build" "build with a quoted value"
run_make build "CMAKE_FLAGS=-DQEL_WERROR=ON '-DCMAKE_EXE_LINKER_FLAGS=-Wl,-z,now -s'" || fail "make build failed: $(cat "$work/make.out")"
expect_configured "" "build with the same quoted value again"

# A configure that fails is not taken as done: the next make tries again,
# also with the flags the tree was configured with before the failure.
: >"$work/refuse"
run_make build CMAKE_FLAGS=-DQEL_WERROR=OFF && fail "make build succeeded although the configure failed"
rm "$work/refuse"
run_make build "CMAKE_FLAGS=-DQEL_WERROR=ON '-DCMAKE_EXE_LINKER_FLAGS=-Wl,-z,now -s'" || fail "make build failed: $(cat "$work/make.out")"
expect_configured "configure [-DQEL_WERROR=ON] [-DCMAKE_EXE_LINKER_FLAGS=-Wl,-z,now -s] build" "build after a failed configure"

# Every build still runs, configured or not.
grep -q '^build build$' "$work/log" || fail "make build did not build: $(cat "$work/log")"
