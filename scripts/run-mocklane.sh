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

. scripts/lib/demo-common.sh

demo_parse_args "$@"
if [ -z "${DISPLAY:-}" ]; then
  echo "no display: set DISPLAY, or run: xvfb-run $0" >&2
  exit 2
fi

demo_build mocklane sdkey_stub
demo_scratch mocklane-demo

# ---- registry store, Passthru.ini, the tool's folder (image) and data file
demo_registry
export HOME=$SCRATCH
"$TLREG" set-dword "$KEY" ISO15765_SERVER 0
printf '[J2435_CFG]\nRxWait=80\nTxWait=80\n[USBSER]\nbaudrate=921600\n' > "$SCRATCH/Passthru.ini"
mkdir -p "$SCRATCH/images" "$SCRATCH/.local/share"
cp "$OUT/images/off.jpg" "$SCRATCH/images/off.jpg"
# The CCP seed-key library the tool loads from its folder (the tests' stand-in).
cp "$OUT/ccp_stub/sdkey-32bit.dll" "$SCRATCH/sdkey-32bit.dll"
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
EMU_PERSONA=ecusim demo_start_emulator --seed "demo-seed" --verbose
export TIDELINK_COM_PORTS=$PTY_LINK

echo "=== mocklane (data file $SCRATCH/Ecu_Sim_data.json, emulator log $SCRATCH/emulator.out)"
STATUS=0
"$OUT/mocklane" || STATUS=$?
# The close box and Escape end the tool with exit code 18.
if [ "$STATUS" = 18 ]; then STATUS=0; fi
exit $STATUS
