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

. scripts/lib/demo-common.sh

demo_parse_args "$@"
if [ -z "${DISPLAY:-}" ]; then
  echo "no display: set DISPLAY, or run: xvfb-run $0" >&2
  exit 2
fi

demo_build flintdesk make_demo_catalog fd_basehdr
demo_scratch flintdesk-demo

# ---- registry store, Passthru.ini, the tool's folder (images, catalogue)
export TIDELINK_PUBLIC_DOCUMENTS=$SCRATCH
demo_registry
"$TLREG" set-dword "$KEY" ISO15765_SERVER 0
# Keys the Wi-Fi settings window writes SSDP and MQTT into (opened, never created by the tool).
for k in VRX_WIFI_AP_J2534_CAN0 VRX_WIFI_AP_J2534_CAN1 VRX_WIFI_MQTT_J2534_CAN0 VRX_WIFI_MQTT_J2534_CAN1; do
  "$TLREG" create "$BASE\\$k"
  "$TLREG" set-string "$BASE\\$k" Name "$k"
done
printf '[J2435_CFG]\nRxWait=80\nTxWait=80\n[USBSER]\nbaudrate=921600\n' > "$SCRATCH/Passthru.ini"
mkdir -p "$SCRATCH/images" "$SCRATCH/APPconfig"
cp "$OUT/images/off.jpg" "$SCRATCH/images/off.jpg"
# The MF4 header template the CAN log import copies (its folder is the tool's).
cp "$OUT/APPconfig/basehdr.mf4" "$SCRATCH/APPconfig/basehdr.mf4"
"$OUT/make_demo_catalog" "$SCRATCH"

# ---- the emulated adapter on a pseudo-terminal
demo_start_emulator --firmware-out "$SCRATCH/received-firmware.bin"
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
