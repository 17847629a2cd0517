# Shared by the demo scripts (run-demo.sh, run-flintdesk.sh); sourced, not
# run. The caller has set -euo pipefail and changed to the checkout.
# Every function works in the caller's shell and sets the variables named
# in its comment.

# Options --keep and --build DIR. Sets KEEP (0/1) and BUILD (default
# build/demo).
demo_parse_args() {
  KEEP=0
  BUILD=build/demo
  while [ $# -gt 0 ]; do
    case "$1" in
      --keep) KEEP=1 ;;
      --build) BUILD=$2; shift ;;
      *) echo "usage: $0 [--keep] [--build DIR]" >&2; exit 2 ;;
    esac
    shift
  done
}

# Sets up the machine, then builds the pass-thru libraries, gatecalc, the
# emulator, tlreg and the given further targets into $BUILD. Sets OUT.
demo_build() {
  scripts/setup.sh
  local gen=()
  if command -v ninja >/dev/null 2>&1; then gen=(-G Ninja); fi
  echo "=== build ($BUILD)"
  cmake -S . -B "$BUILD" "${gen[@]}" >/dev/null
  cmake --build "$BUILD" -j "${JOBS:-$(nproc)}" --target tidelink_libraries gatecalc tidelink-emulator tlreg "$@"
  OUT=$ROOT/$BUILD/out
}

# A scratch folder named after the given prefix, removed on exit (kept with
# --keep); the emulator started by demo_start_emulator is stopped first.
# Sets SCRATCH and EMU_PID.
demo_scratch() {
  SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  EMU_PID=
  trap demo_cleanup EXIT
}
demo_cleanup() {
  if [ -n "$EMU_PID" ]; then kill "$EMU_PID" 2>/dev/null || true; wait "$EMU_PID" 2>/dev/null || true; fi
  if [ "$KEEP" = 1 ]; then echo "scratch folder kept: $SCRATCH"; else rm -rf "$SCRATCH"; fi
}

# The registry store in the scratch folder and the adapter's key with the
# values every demo needs: the library, gatecalc and a fresh handshake text,
# shared with the emulated firmware through a file only this user can read.
# Sets BASE, KEY, HANDSHAKE_FILE and TLREG; exports TIDELINK_REGISTRY and
# TIDELINK_HOST_DIR.
demo_registry() {
  export TIDELINK_REGISTRY=$SCRATCH/registry.reg
  export TIDELINK_HOST_DIR=$SCRATCH
  BASE='HKLM\SOFTWARE\WOW6432Node\PassThruSupport.04.04'
  KEY="$BASE\\VRX_USB_J2534"
  HANDSHAKE_FILE=$SCRATCH/handshake.txt
  (umask 077; cat /proc/sys/kernel/random/uuid > "$HANDSHAKE_FILE")
  TLREG=$OUT/tlreg
  "$TLREG" create "$KEY"
  "$TLREG" set-string "$KEY" Name VRX_USB_J2534
  "$TLREG" set-string "$KEY" Vendor "tidelink demo"
  "$TLREG" set-string "$KEY" FunctionLibrary "$OUT/libtidelink_usb_can1.so"
  "$TLREG" set-string "$KEY" ConfigApplication ""
  "$TLREG" set-string "$KEY" DeviceGatecalcLib "$OUT/libgatecalc.so"
  "$TLREG" set-string "$KEY" HandshakeText "$(cat "$HANDSHAKE_FILE")"
}

# Starts the emulated adapter on a pseudo-terminal (persona $EMU_PERSONA,
# default j2534; further emulator options as arguments), its output in
# $SCRATCH/emulator.out, and waits up to 5 s for the terminal; exits when it
# does not come. Sets PTY_LINK and EMU_PID.
demo_start_emulator() {
  PTY_LINK=$SCRATCH/adapter-tty
  "$OUT/tidelink-emulator" --pty-link "$PTY_LINK" --adapter --persona "${EMU_PERSONA:-j2534}" \
    --handshake-file "$HANDSHAKE_FILE" "$@" > "$SCRATCH/emulator.out" 2>&1 &
  EMU_PID=$!
  for _ in $(seq 100); do
    [ -e "$PTY_LINK" ] && break
    sleep 0.05
  done
  if [ ! -e "$PTY_LINK" ]; then
    echo "the emulator did not start:" >&2
    cat "$SCRATCH/emulator.out" >&2
    exit 1
  fi
}
