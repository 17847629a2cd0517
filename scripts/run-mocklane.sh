#!/usr/bin/env bash
# The simulator tool against the emulated adapter in its "ECU Simulator"
# persona, on this machine's display:
#   1. builds the tool, the pass-thru library, the emulator and tlreg;
#   2. writes a demo registry store (the library's key), Passthru.ini and a
#      demo Ecu_Sim_data.json (the file chooser's preset) into a scratch folder;
#   3. starts the emulator on a pseudo-terminal (--persona ecusim, --verbose);
#   4. opens the mocklane window. Press "Connect with Dev", then "Load Json"
#      (every entry is uploaded), click a row, "Set Tx ID", "Set Baud", ...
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
cmake --build "$BUILD" -j "${JOBS:-$(nproc)}" --target tidelink_libraries gatecalc tidelink-emulator tlreg mocklane
OUT=$ROOT/$BUILD/out

SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/mocklane-demo.XXXXXX")
EMU_PID=
cleanup() {
  if [ -n "$EMU_PID" ]; then kill "$EMU_PID" 2>/dev/null || true; wait "$EMU_PID" 2>/dev/null || true; fi
  if [ "$KEEP" = 1 ]; then echo "scratch folder kept: $SCRATCH"; else rm -rf "$SCRATCH"; fi
}
trap cleanup EXIT

# ---- registry store, Passthru.ini, the tool's folder (image) and data file
export TIDELINK_REGISTRY=$SCRATCH/registry.reg
export TIDELINK_HOST_DIR=$SCRATCH
export HOME=$SCRATCH
KEY='HKLM\SOFTWARE\WOW6432Node\PassThruSupport.04.04\VRX_USB_J2534'
TLREG=$OUT/tlreg
"$TLREG" create "$KEY"
"$TLREG" set-string "$KEY" Name VRX_USB_J2534
"$TLREG" set-string "$KEY" Vendor "tidelink demo"
"$TLREG" set-string "$KEY" FunctionLibrary "$OUT/libtidelink_usb_can1.so"
"$TLREG" set-string "$KEY" ConfigApplication ""
"$TLREG" set-dword "$KEY" ISO15765_SERVER 0
printf '[J2435_CFG]\nRxWait=80\nTxWait=80\n[USBSER]\nbaudrate=921600\n' > "$SCRATCH/Passthru.ini"
mkdir -p "$SCRATCH/images" "$SCRATCH/.local/share"
cp "$OUT/images/off.jpg" "$SCRATCH/images/off.jpg"
cat > "$SCRATCH/Ecu_Sim_data.json" <<'JSON'
{
  "ECU_Config": [ { "send_id": "2024", "recive_id": "2016", "baud": "500000" } ],
  "ECU_UDS_ISO_14229": [
    { "SID": "22", "DID": "F190", "PDU": "None", "title": "VIN", "data_type": "text", "value": "WVWZZZ1JZXW000001", "data_encryption": "0" },
    { "SID": "22", "DID": "F18C", "PDU": "None", "title": "Serial", "data_type": "hex", "value": "1A2B3C4D", "data_encryption": "0" },
    { "SID": "22", "DID": "F187", "PDU": "None", "title": "Part number", "data_type": "text", "value": "5Q0 907 530", "data_encryption": "0" }
  ]
}
JSON

# ---- the emulated adapter in its ECU simulator persona
PTY_LINK=$SCRATCH/adapter-tty
"$OUT/tidelink-emulator" --pty-link "$PTY_LINK" --adapter --persona ecusim --seed "demo-seed" --verbose \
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

echo "=== mocklane (data file $SCRATCH/Ecu_Sim_data.json, emulator log $SCRATCH/emulator.out)"
STATUS=0
"$OUT/mocklane" || STATUS=$?
# The close box and Escape end the tool with exit code 18.
if [ "$STATUS" = 18 ]; then STATUS=0; fi
exit $STATUS
