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

. scripts/lib/demo-common.sh

demo_parse_args "$@"
demo_build j2534_demo
demo_scratch tidelink-demo

# ---- registry store and Passthru.ini in the scratch folder
# The handshake text shared by the library (registry) and the emulated
# firmware: a fresh one for every run.
demo_registry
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
demo_start_emulator
echo "=== emulator: $(grep -m1 '^PTY' "$SCRATCH/emulator.out" || echo "pty $PTY_LINK")"

# ---- the example application
export TIDELINK_COM_PORTS=$PTY_LINK
echo "=== j2534_demo"
STATUS=0
"$OUT/j2534_demo" VRX_USB_J2534 || STATUS=$?

echo "=== the library's log ($SCRATCH/j2534.log), first lines"
if [ -f "$SCRATCH/j2534.log" ]; then tr -d '\r' < "$SCRATCH/j2534.log" | awk 'NF && n < 25 { print; n++ }'; fi
exit $STATUS
