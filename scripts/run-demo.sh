#!/usr/bin/env bash
# The main job, end to end on one machine:
#   1. installs what the build needs (scripts/setup.sh) and builds;
#   2. starts the adapter emulator on a pseudo-terminal, playing a J2534
#      adapter with a simulated engine ECU on its CAN bus;
#   3. writes a demo registry store (with the tlreg tool) and a Passthru.ini
#      into a scratch folder;
#   4. runs the example J2534 application, which loads the pass-thru library
#      by its registered FunctionLibrary path, opens the adapter with the
#      seed/key handshake, talks CAN with the ECU, reads the device
#      information and closes, printing every call and the traffic.
# Options: --keep keeps the scratch folder (registry store, Passthru.ini, the
# library's log file); --build DIR chooses the build folder (default
# build/demo).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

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

scripts/setup.sh

GEN=()
if command -v ninja >/dev/null 2>&1; then GEN=(-G Ninja); fi
echo "=== build ($BUILD)"
cmake -S . -B "$BUILD" "${GEN[@]}" >/dev/null
cmake --build "$BUILD" -j "${JOBS:-$(nproc)}" --target tidelink_libraries gatecalc tidelink-emulator tlreg j2534_demo
OUT=$ROOT/$BUILD/out

SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/tidelink-demo.XXXXXX")
EMU_PID=
cleanup() {
  if [ -n "$EMU_PID" ]; then kill "$EMU_PID" 2>/dev/null || true; wait "$EMU_PID" 2>/dev/null || true; fi
  if [ "$KEEP" = 1 ]; then echo "scratch folder kept: $SCRATCH"; else rm -rf "$SCRATCH"; fi
}
trap cleanup EXIT

# ---- registry store and Passthru.ini in the scratch folder
export TIDELINK_REGISTRY=$SCRATCH/registry.reg
export TIDELINK_HOST_DIR=$SCRATCH
KEY='HKLM\SOFTWARE\WOW6432Node\PassThruSupport.04.04\VRX_USB_J2534'
# The handshake text shared by the library (registry) and the emulated
# firmware (a file only this user can read): a fresh one for every run.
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
"$TLREG" set-dword "$KEY" Enablelog 1
"$TLREG" set-string "$KEY" Logfile2534 "$SCRATCH/j2534.log"
"$TLREG" set-dword "$KEY" Enablefilter 1
"$TLREG" set-dword "$KEY" DiscoveryFrame 0
"$TLREG" set-dword "$KEY" ISO15765_SERVER 0
cat > "$SCRATCH/Passthru.ini" <<'INI'
[J2435_CFG]
RxWait=80
TxWait=80
[USBSER]
baudrate=921600
[UDS]
UseUDSFilter=1
INI
echo "=== registry store $TIDELINK_REGISTRY"
"$TLREG" show "$KEY" | grep -v HandshakeText

# ---- the emulated adapter on a pseudo-terminal
PTY_LINK=$SCRATCH/adapter-tty
"$OUT/tidelink-emulator" --pty-link "$PTY_LINK" --adapter --persona j2534 \
  --handshake-file "$HANDSHAKE_FILE" > "$SCRATCH/emulator.out" 2>&1 &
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
echo "=== emulator: $(grep -m1 '^PTY' "$SCRATCH/emulator.out" || echo "pty $PTY_LINK")"

# ---- the example application
export TIDELINK_COM_PORTS=$PTY_LINK
echo "=== j2534_demo"
STATUS=0
"$OUT/j2534_demo" VRX_USB_J2534 || STATUS=$?

echo "=== the library's log ($SCRATCH/j2534.log), first lines"
if [ -f "$SCRATCH/j2534.log" ]; then tr -d '\r' < "$SCRATCH/j2534.log" | awk 'NF && n < 25 { print; n++ }'; fi
exit $STATUS
