#!/usr/bin/env bash
# The device tool against the emulated adapter, on this machine's display:
#   1. builds the tool, the pass-thru library, the emulator and tlreg;
#   2. writes a demo registry store (the library's key and the Wi-Fi keys the
#      tool writes to), Passthru.ini and a demo firmware catalogue
#      (AppConfig.dfu with one 3000-byte image) into a scratch folder;
#   3. starts the emulator on a pseudo-terminal (a J2534 adapter);
#   4. opens the flintdesk window. Press "Connect", then "J2534 fw Update"
#      (the emulator writes the image it received to received-firmware.bin),
#      "Wifi Config", ...
# Options: --keep keeps the scratch folder; --build DIR (default build/demo).
# Needs a display ($DISPLAY); for a headless machine run it under xvfb-run.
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
if [ -z "${DISPLAY:-}" ]; then
  echo "no display: set DISPLAY, or run: xvfb-run $0" >&2
  exit 2
fi

scripts/setup.sh
GEN=()
if command -v ninja >/dev/null 2>&1; then GEN=(-G Ninja); fi
echo "=== build ($BUILD)"
cmake -S . -B "$BUILD" "${GEN[@]}" >/dev/null
cmake --build "$BUILD" -j "${JOBS:-$(nproc)}" --target tidelink_libraries gatecalc tidelink-emulator tlreg \
  flintdesk make_demo_catalog
OUT=$ROOT/$BUILD/out

SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/flintdesk-demo.XXXXXX")
EMU_PID=
cleanup() {
  if [ -n "$EMU_PID" ]; then kill "$EMU_PID" 2>/dev/null || true; wait "$EMU_PID" 2>/dev/null || true; fi
  if [ "$KEEP" = 1 ]; then echo "scratch folder kept: $SCRATCH"; else rm -rf "$SCRATCH"; fi
}
trap cleanup EXIT

# ---- registry store, Passthru.ini, the tool's folder (images, catalogue)
export TIDELINK_REGISTRY=$SCRATCH/registry.reg
export TIDELINK_HOST_DIR=$SCRATCH
export TIDELINK_PUBLIC_DOCUMENTS=$SCRATCH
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
"$TLREG" set-dword "$KEY" ISO15765_SERVER 0
# Keys the Wi-Fi settings window writes SSDP and MQTT into (opened, never created by the tool).
for k in VRX_WIFI_AP_J2534_CAN0 VRX_WIFI_AP_J2534_CAN1 VRX_WIFI_MQTT_J2534_CAN0 VRX_WIFI_MQTT_J2534_CAN1; do
  "$TLREG" create "$BASE\\$k"
  "$TLREG" set-string "$BASE\\$k" Name "$k"
done
printf '[J2435_CFG]\nRxWait=80\nTxWait=80\n[USBSER]\nbaudrate=921600\n' > "$SCRATCH/Passthru.ini"
mkdir -p "$SCRATCH/images"
cp "$OUT/images/off.jpg" "$SCRATCH/images/off.jpg"
"$OUT/make_demo_catalog" "$SCRATCH"

# ---- the emulated adapter on a pseudo-terminal
PTY_LINK=$SCRATCH/adapter-tty
"$OUT/tidelink-emulator" --pty-link "$PTY_LINK" --adapter --persona j2534 \
  --handshake-file "$HANDSHAKE_FILE" --firmware-out "$SCRATCH/received-firmware.bin" \
  > "$SCRATCH/emulator.out" 2>&1 &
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
export TIDELINK_COM_PORTS=$PTY_LINK

echo "=== flintdesk (registry store $TIDELINK_REGISTRY, emulator log $SCRATCH/emulator.out)"
STATUS=0
"$OUT/flintdesk" || STATUS=$?
# The close box ends the tool with exit code 18.
if [ "$STATUS" = 18 ]; then STATUS=0; fi
grep '^FIRMWARE' "$SCRATCH/emulator.out" || true
echo "=== registry values the tool wrote"
"$TLREG" show "$KEY" | grep -E 'Enablelog|Logfile2534|DiscoveryFrame|SSDP|MQTT' || true
exit $STATUS
