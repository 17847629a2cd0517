#!/usr/bin/env bash
# The command-line programs, as one table: every program answers --help and
# --version on standard output with exit 0 and writes nothing; messages name
# their cause in words (no Windows error numbers); a program that wrote
# nothing says so and exits non-zero.
#   programs_test.sh VERSION NAME=PATH...
set -uo pipefail
VERSION=$1
shift
declare -A PROG
for arg in "$@"; do PROG[${arg%%=*}]=${arg#*=}; done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tl-programs.XXXXXX")
HOLDER=
cleanup() {
  if [ -n "$HOLDER" ]; then kill "$HOLDER" 2>/dev/null; wait "$HOLDER" 2>/dev/null; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
export TIDELINK_REGISTRY=$WORK/store/registry.reg
export TIDELINK_HOST_DIR=$WORK/host
mkdir -p "$WORK/host"

passed=0 failed=0
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }

# check LABEL STATUS OUT_REGEX ERR_REGEX ERR_NOT_REGEX -- COMMAND...
# Runs COMMAND in an empty folder; its exit status and both outputs must
# match (an empty regex matches anything; EMPTY: no output), and the folder must stay empty
# unless LABEL ends in "+files".
check() {
  local label=$1 status=$2 outRe=$3 errRe=$4 errNot=$5
  shift 6
  local dir=$WORK/run.$((passed + failed))
  mkdir "$dir"
  local rc=0
  (cd "$dir" && "$@") > "$WORK/out" 2> "$WORK/err" || rc=$?
  local ok=1
  if [ "$rc" != "$status" ]; then fail "$label: exit $rc, wanted $status"; ok=0; fi
  if [ "$outRe" = EMPTY ]; then
    if [ -s "$WORK/out" ]; then fail "$label: standard output not empty: $(head -c 300 "$WORK/out")"; ok=0; fi
  elif [ -n "$outRe" ] && ! grep -Eq -- "$outRe" "$WORK/out"; then
    fail "$label: standard output does not match /$outRe/: $(head -c 300 "$WORK/out")"; ok=0
  fi
  if [ -n "$errRe" ] && ! grep -Eq -- "$errRe" "$WORK/err"; then
    fail "$label: standard error does not match /$errRe/: $(head -c 300 "$WORK/err")"; ok=0
  fi
  if [ -n "$errNot" ] && grep -Eq -- "$errNot" "$WORK/err"; then
    fail "$label: standard error matches /$errNot/: $(head -c 300 "$WORK/err")"; ok=0
  fi
  if [[ "$label" != *+files ]] && [ -n "$(ls -A "$dir")" ]; then
    fail "$label: wrote $(ls -A "$dir" | tr '\n' ' ')"; ok=0
  fi
  if [ "$ok" = 1 ]; then passed=$((passed + 1)); fi
}

# ---- --help and --version of every program: standard output, exit 0,
# nothing written (no store, no file named after the option).
for name in "${!PROG[@]}"; do
  check "$name --version" 0 "^$name $VERSION\$" "" "" -- "${PROG[$name]}" --version
  check "$name --help" 0 "^usage: $name" "" "" -- "${PROG[$name]}" --help
done
if [ -e "$TIDELINK_REGISTRY" ]; then fail "--help or --version made the registry store"; fi
if [ -n "$(ls -A "$WORK/host")" ]; then fail "--help or --version wrote into the host folder"; fi

K='HKLM\SOFTWARE\WOW6432Node\PassThruSupport.04.04\VRX_USB_J2534'
NO_CODE='(error|code) [0-9]+|\([0-9]+\)'   # a Windows error number
if [ -n "${PROG[tlreg]:-}" ]; then
  T=${PROG[tlreg]}
  # The store's mode, as --help says.
  check "tlreg --help names mode 0600" 0 "created with mode 0600" "" "" -- "$T" --help
  check "tlreg --help no 0644" 0 "" "" "" -- sh -c "! \"$T\" --help | grep -q 0644"
  check "tlreg create" 0 "" "" "" -- "$T" create "$K"
  mode=$(stat -c %a "$TIDELINK_REGISTRY" 2>/dev/null)
  if [ "$mode" != 600 ]; then fail "a new store has mode $mode, --help says 0600"; else passed=$((passed + 1)); fi
  check "tlreg missing value" 1 "" "key or value not found" "$NO_CODE" -- "$T" delete-value "$K" Nope
  check "tlreg bad key" 2 "" "a key starts with" "$NO_CODE" -- "$T" create 'HKXX\Soft'
  check "tlreg bad number" 2 "" "is not a number" "$NO_CODE" -- "$T" set-dword "$K" N twelve
  # A held lock: the writer gives up after 5 s and says why, in words.
  flock -x -o "$TIDELINK_REGISTRY.lock" sh -c 'echo $$ > "$0"; exec sleep 60' "$WORK/held" &
  HOLDER=$!
  for _ in $(seq 200); do [ -s "$WORK/held" ] && break; sleep 0.05; done
  check "tlreg held lock" 1 "" "locked by another program" "$NO_CODE" -- "$T" set-dword "$K" N 1
  kill "$(cat "$WORK/held")" 2>/dev/null; wait "$HOLDER" 2>/dev/null; HOLDER=
  check "tlreg after the lock" 0 "" "" "" -- "$T" set-dword "$K" N 1
fi

if [ -n "${PROG[fd_mf4template]:-}" ]; then
  M=${PROG[fd_mf4template]}
  check "fd_mf4template unknown option" 2 "" "^usage: fd_mf4template" "" -- "$M" --output
  check "fd_mf4template no folder" 1 "" "no-such-folder/basehdr.mf4 not written: " "" \
    -- "$M" "$WORK/no-such-folder/basehdr.mf4"
  check "fd_mf4template writes+files" 0 "" "" "" -- "$M" basehdr.mf4
fi

if [ -n "${PROG[make_demo_catalog]:-}" ]; then
  C=${PROG[make_demo_catalog]}
  check "make_demo_catalog no folder" 1 EMPTY "is not a folder; nothing written" "" \
    -- "$C" "$WORK/no-such-folder"
  mkdir -p "$WORK/blocked" && : > "$WORK/blocked/fw"
  check "make_demo_catalog blocked" 1 EMPTY "fw not made: a file of that name is in the way" "" -- "$C" "$WORK/blocked"
  check "make_demo_catalog option" 2 EMPTY "^usage: make_demo_catalog" "" -- "$C" --folder
  mkdir -p "$WORK/catalog"
  check "make_demo_catalog writes" 0 "demo catalogue written to" "" "" -- "$C" "$WORK/catalog"
  for f in AppConfig.ini AppConfig.dfu fw/demo/demo.bin; do
    if [ -s "$WORK/catalog/$f" ]; then passed=$((passed + 1)); else fail "make_demo_catalog: no $f"; fi
  done
fi

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
