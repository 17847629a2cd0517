#!/usr/bin/env bash
# Installs the build into a temporary prefix, registers the installed
# library with the README's registration recipe (run as written, with the
# prefix, the store's folder and the log folder moved into a temporary
# folder) and runs the example J2534 program against the installed library
# and the installed emulator; builds the Debian package meanwhile and
# checks that it holds the same files as the install.
#   install_test.sh BUILD_DIR SOURCE_DIR VERSION J2534_DEMO
set -euo pipefail
BUILD=$1 SOURCE=$2 VERSION=$3 DEMO=$4

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tl-install.XXXXXX")
EMU_PID= CPACK_PID=
cleanup() {
  for pid in $EMU_PID $CPACK_PID; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
# A command that fails outside a check still says which one.
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND (exit $?)"' ERR
PREFIX=$WORK/opt/tidelink

# ---- the package, built beside the rest (its own staging folder)
cpack -G DEB -B "$WORK/package" --config "$BUILD/CPackConfig.cmake" > "$WORK/cpack.log" 2>&1 &
CPACK_PID=$!

# ---- the README's recipe, with the paths moved into $WORK
awk '/^<!-- registration recipe -->$/ { on = 1; next }
     on && /^    / { print substr($0, 5); seen = 1; next }
     on && seen && !/^$/ { exit }' "$SOURCE/README.md" > "$WORK/recipe.raw"
[ -s "$WORK/recipe.raw" ] || fail "README.md has no registration recipe"
grep -q '^cmake --install build/default --prefix /opt/tidelink$' "$WORK/recipe.raw" ||
  fail "the recipe does not install with cmake --install"
sed -e "s|build/default|$BUILD|g" -e "s|/opt/tidelink|$PREFIX|g" \
    -e "s|/etc/tidelink|$WORK/etc/tidelink|g" -e "s|/var/log/tidelink|$WORK/log|g" \
    "$WORK/recipe.raw" > "$WORK/recipe.sh"
export TIDELINK_REGISTRY=$WORK/etc/tidelink/registry.reg
echo "=== the recipe"
cat "$WORK/recipe.raw"
(cd "$WORK" && bash -euo pipefail "$WORK/recipe.sh") > "$WORK/recipe.out" 2>&1 ||
  { cat "$WORK/recipe.out"; fail "the recipe failed"; }
for dir in "$WORK/etc/tidelink" "$WORK/log"; do
  [ -d "$dir" ] || fail "the recipe did not make $dir"
done
grep -q "\"FunctionLibrary\"=\"$PREFIX/lib/tidelink/libtidelink_usb_can1.so\"" "$WORK/recipe.out" ||
  { cat "$WORK/recipe.out"; fail "tlreg show does not name the installed library"; }

# ---- the installed tree
EXPECTED="bin/tidelink-emulator bin/tlreg include/tidelink/j2534.h
lib/tidelink/libgatecalc.so lib/tidelink/libtidelink_ap_can0.so lib/tidelink/libtidelink_ap_can1.so
lib/tidelink/libtidelink_mqtt_can0.so lib/tidelink/libtidelink_mqtt_can1.so
lib/tidelink/libtidelink_usb_can0.so lib/tidelink/libtidelink_usb_can1.so
share/pkgconfig/tidelink-j2534.pc"
for tool in flintdesk mocklane; do
  if [ -x "$BUILD/out/$tool" ]; then EXPECTED="$EXPECTED tools/$tool tools/images/off.jpg"; fi
done
if [ -f "$BUILD/out/APPconfig/basehdr.mf4" ]; then EXPECTED="$EXPECTED tools/APPconfig/basehdr.mf4"; fi
(cd "$PREFIX" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort) > "$WORK/installed.txt"
printf '%s\n' $EXPECTED | sort -u > "$WORK/expected.txt"
diff -u "$WORK/expected.txt" "$WORK/installed.txt" || fail "the installed files differ from the layout"
for program in bin/tlreg bin/tidelink-emulator tools/flintdesk tools/mocklane; do
  [ -x "$PREFIX/$program" ] || continue
  got=$("$PREFIX/$program" --version)
  [ "$got" = "$(basename "$program") $VERSION" ] || fail "$program --version says \"$got\""
done

# ---- the header through pkg-config
cflags=$(PKG_CONFIG_PATH=$PREFIX/share/pkgconfig pkg-config --cflags tidelink-j2534 | xargs)
[ "$cflags" = "-I$PREFIX/include/tidelink" ] || fail "pkg-config --cflags gives \"$cflags\""
[ "$(PKG_CONFIG_PATH=$PREFIX/share/pkgconfig pkg-config --modversion tidelink-j2534)" = "$VERSION" ] ||
  fail "pkg-config names another version"
printf '#include <j2534.h>\nint main() { PTOPEN open = 0; return open != 0; }\n' > "$WORK/app.cpp"
c++ $cflags -fsyntax-only "$WORK/app.cpp" || fail "j2534.h does not compile from the installed tree"

# ---- the example J2534 program against the installed library and emulator
mkdir "$WORK/host"
printf '[J2435_CFG]\nRxWait=80\nTxWait=80\n' > "$WORK/host/Passthru.ini"
export TIDELINK_HOST_DIR=$WORK/host
# start_emulator [OPTION...]: the installed emulator on $WORK/adapter-tty.
start_emulator() {
  rm -f "$WORK/adapter-tty"
  "$PREFIX/bin/tidelink-emulator" --pty-link "$WORK/adapter-tty" --adapter --persona j2534 "$@" \
    > "$WORK/emulator.out" 2>&1 &
  EMU_PID=$!
  for _ in $(seq 400); do [ -e "$WORK/adapter-tty" ] && break; sleep 0.05; done
  [ -e "$WORK/adapter-tty" ] || { cat "$WORK/emulator.out"; fail "the emulator did not start"; }
}
stop_emulator() { kill "$EMU_PID"; wait "$EMU_PID" 2>/dev/null || true; EMU_PID=; }

# The recipe as it stands (no HandshakeText) and the emulator's defaults
# open each other.
start_emulator
rc=0
TIDELINK_COM_PORTS=$WORK/adapter-tty "$DEMO" VRX_USB_J2534 > "$WORK/demo-defaults.out" 2>&1 || rc=$?
stop_emulator
[ "$rc" = 0 ] || { cat "$WORK/demo-defaults.out"; fail "the library's and the emulator's defaults do not open (j2534_demo exited $rc)"; }

K='HKLM\SOFTWARE\WOW6432Node\PassThruSupport.04.04\VRX_USB_J2534'
(umask 077; cat /proc/sys/kernel/random/uuid > "$WORK/handshake.txt")
"$PREFIX/bin/tlreg" set-string "$K" HandshakeText "$(cat "$WORK/handshake.txt")"
start_emulator --handshake-file "$WORK/handshake.txt"
rc=0
TIDELINK_COM_PORTS=$WORK/adapter-tty "$DEMO" VRX_USB_J2534 > "$WORK/demo.out" 2>&1 || rc=$?
echo "=== j2534_demo"
cat "$WORK/demo.out"
[ "$rc" = 0 ] || fail "j2534_demo exited $rc"
grep -q "^FunctionLibrary of VRX_USB_J2534: $PREFIX/lib/tidelink/libtidelink_usb_can1.so\$" "$WORK/demo.out" ||
  fail "j2534_demo did not load the installed library"
# (awk reads the file itself: a reader that stops early would end a
# pipe's writer with SIGPIPE, which pipefail takes for a failure)
first=$(awk '{ sub(/\r$/, "") } NF { print; exit }' "$WORK/log/j2534.log")
[[ "$first" == *"Fw Version <$VERSION>"* ]] || fail "the log's first line is \"$first\""

# ---- the package holds the same files
wait "$CPACK_PID" || { cat "$WORK/cpack.log"; CPACK_PID=; fail "cpack -G DEB failed"; }
CPACK_PID=
DEB=$(ls "$WORK"/package/tidelink_"$VERSION"_*.deb)
dpkg-deb -c "$DEB" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./opt/tidelink/||' | sort > "$WORK/packaged.txt"
diff -u "$WORK/installed.txt" "$WORK/packaged.txt" || fail "the package holds other files than the install"
[ "$(dpkg-deb -f "$DEB" Version)" = "$VERSION" ] || fail "the package's version is not $VERSION"
echo "install_test: installed, registered, opened and packaged ($(wc -l < "$WORK/installed.txt") files)"
