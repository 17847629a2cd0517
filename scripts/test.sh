#!/usr/bin/env bash
# Sets up the machine and runs every test: a normal build, an
# AddressSanitizer + UndefinedBehaviorSanitizer build, a ThreadSanitizer
# build and the fuzz targets for a bounded time. Any failure or sanitizer
# report fails the run; a configuration that fails does not stop the
# others: each one's result is reported at the end. A configuration's tests
# run while the next one builds (see run_configs).
#
#   scripts/test.sh [all|default|asan|tsan|fuzz]   build and test
#   scripts/test.sh stress [CONFIG...]             load check (see run_stress)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

JOBS=${JOBS:-$(nproc)}
# Tests run at once (ctest -j), for a number of cores: twice as many, up to
# 4, since most of a test's time is spent waiting (the two-core stress check
# below passes with 4), and at least one per core (with twice as many on 8
# cores, the whole-machine stress check failed some rounds).
test_jobs_for() { local c=$1 j=$(( 2 * $1 < 4 ? 2 * $1 : 4 )); echo $(( j > c ? j : c )); }
TEST_JOBS_GIVEN=${TEST_JOBS:-}
TEST_JOBS=${TEST_JOBS:-$(test_jobs_for "$JOBS")}
# ccache keys on paths relative to the checkout, so any clone hits the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
# The tests' precompiled header (cmake/Testing.cmake) is cached only with
# these (ccache's rules for precompiled headers).
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros}
# A miss compiles once: ccache takes the headers from the compiler's
# dependency file instead of running the preprocessor first (about 7% of a
# cold build).
export CCACHE_DEPEND=${CCACHE_DEPEND:-1}
GEN=(-G Ninja)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:detect_deadlocks=1}

# The sanitizer builds leave out the programs no test runs. ThreadSanitizer
# builds and runs the tests that run threads (labels threads and gui); the
# single-threaded ones run in the default and the asan build. The fuzz
# build (clang) builds only the fuzz targets (named fuzz_*) and runs them
# for a bounded time.
LEAN=(-DTIDELINK_BENCH=OFF -DTIDELINK_DEMOS=OFF)
# The optimised builds (default, fuzz) keep -O2 with line tables only:
# file and line are all a failure's report needs, and full debug
# information took about 40% longer to compile. The test code compiles at
# its own flags (TIDELINK_TEST_FLAGS, -Og -g1), the sanitizer builds at -Og -g1.
LINES=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
CONFIGS=(default asan tsan fuzz)

# selection NAME: sets SELECT, the ctest selection of NAME's tests.
selection() {
  case $1 in
    default | asan) SELECT=(-LE bench) ;;
    tsan) SELECT=(-LE bench -L 'threads|gui') ;;
    fuzz) SELECT=(-L fuzz) ;;
    *) echo "unknown configuration: $1"; return 2 ;;
  esac
}

# configure NAME: configures build/NAME and sets SELECT (see selection)
# and TARGETS (what to build; empty: everything).
configure() {
  local name=$1
  selection "$name"
  TARGETS=()
  case $name in
    default) cmake -S . -B build/default "${GEN[@]}" "${LINES[@]}" >/dev/null ;;
    asan) cmake -S . -B build/asan "${GEN[@]}" -DTIDELINK_SANITIZE=address "${LEAN[@]}" >/dev/null ;;
    tsan) cmake -S . -B build/tsan "${GEN[@]}" -DTIDELINK_SANITIZE=thread "${LEAN[@]}" >/dev/null ;;
    fuzz)
      CC=clang CXX=clang++ cmake -S . -B build/fuzz "${GEN[@]}" "${LINES[@]}" -DTIDELINK_FUZZ=ON >/dev/null
      mapfile -t TARGETS < <(ninja -C build/fuzz -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)
      return
      ;;
  esac
  if [ "$name" = tsan ]; then
    # Only the programs the tests of the selected labels run (a test split
    # in parts runs one program) and what they depend on.
    # In a tree not built yet ctest names no command (the programs do not
    # exist), so each test's program is read from its add_test line.
    mapfile -t TARGETS < <(cd "build/$name" && ctest --show-only=json-v1 "${SELECT[@]}" |
      python3 -c 'import glob, json, os, re, sys
programs = {}
for f in glob.glob("**/CTestTestfile.cmake", recursive=True):
    for m in re.finditer(r"^add_test\(\[=\[(.*?)\]=\] \"([^\"]*)\"", open(f).read(), re.M):
        programs[m.group(1)] = m.group(2)
names = {os.path.basename(t["command"][0] if "command" in t else programs[t["name"]])
         for t in json.load(sys.stdin)["tests"]}
print("\n".join(sorted(names)))')
  fi
}

# build NAME: configures and builds what NAME's tests need.
build() {
  configure "$1"
  if [ ${#TARGETS[@]} -gt 0 ]; then
    cmake --build "build/$1" -j "$JOBS" --target "${TARGETS[@]}"
  else
    cmake --build "build/$1" -j "$JOBS"
  fi
}

# The configuration whose tests run in the background (see run_configs).
PENDING=""
PENDING_PID=""

# start_tests NAME [fg]: runs NAME's tests, in the background (in a
# process group of their own) or, with fg, in the foreground; their output
# goes to build/NAME/test.log (in the foreground also to the terminal). The
# exit status and the wall time go to build/NAME/test.result.
start_tests() {
  local name=$1
  selection "$name"
  local run=(bash -c 'start=$SECONDS; rc=0; ctest --output-on-failure -j "$0" "${@}" || rc=$?
echo "$rc $((SECONDS - start))" > test.result; exit "$rc"' "$TEST_JOBS" "${SELECT[@]}")
  rm -f "build/$name/test.result"
  if [ "${2:-}" = fg ]; then
    echo "=== test: $name"
    (cd "build/$name" && "${run[@]}") 2>&1 | tee "build/$name/test.log" || true
    return
  fi
  echo "=== test: $name (in the background, while the next configuration builds)"
  set -m
  (cd "build/$name" && exec "${run[@]}") </dev/null >"build/$name/test.log" 2>&1 &
  PENDING_PID=$!
  set +m
  PENDING=$name
}

# finish_tests: waits for the background tests and prints their output.
finish_tests() {
  [ -n "$PENDING" ] || return 0
  wait "$PENDING_PID" || true
  echo "=== test output: $PENDING"
  cat "build/$PENDING/test.log"
  PENDING="" PENDING_PID=""
}

# slowest_tests NAME: the ten slowest tests of NAME's last run (from
# build/NAME/test.log), slowest first, with their times and results, so
# that a test that grows is seen when it lands.
slowest_tests() {
  local log=build/$1/test.log
  [ -f "$log" ] || return 0
  echo "=== ten slowest tests: $1"
  sed -nE 's/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: ([^ ]+) [ .]*(.*[^ ]) +([0-9.]+) sec$/\3 \1 \2/p' "$log" |
    sort -rn | head -n 10 | awk '{ t = $1; n = $2; $1 = $2 = ""; sub(/^ +/, ""); printf "  %7.1f s  %s (%s)\n", t, n, $0 }'
}

# Builds the named configurations one after another and runs each one's
# tests. A configuration's tests run while the next one builds: they spend
# most of their time waiting and pass on a machine busy compiling (see the
# stress check below), and on two cores this saves about a fifth of the
# run. One configuration's tests run at a time. A failed build or test
# ends that configuration only: every result is reported, then the run
# fails when any failed. OVERLAP=0 runs each configuration's tests alone.
run_configs() {
  local names=("$@") i name rc failed=0 report=() builds=()
  # The background tests end with the run, also on Ctrl-C.
  trap '[ -z "$PENDING_PID" ] || kill -TERM -- "-$PENDING_PID" 2>/dev/null' EXIT
  trap 'exit 130' INT TERM
  for i in "${!names[@]}"; do
    name=${names[$i]}
    echo "=== build: $name"
    rm -f "build/$name/test.log" "build/$name/test.result"
    local t0=$SECONDS
    set +e
    (set -e; build "$name")
    rc=$?
    set -e
    builds[$i]="build $((SECONDS - t0)) s"
    finish_tests
    if [ "$rc" -ne 0 ]; then
      builds[$i]="build FAILED after $((SECONDS - t0)) s"
      continue
    fi
    if [ $((i + 1)) -lt ${#names[@]} ] && [ "${OVERLAP:-1}" != 0 ]; then
      start_tests "$name"
    else
      start_tests "$name" fg
    fi
  done
  finish_tests
  trap - EXIT INT TERM
  for i in "${!names[@]}"; do
    name=${names[$i]}
    local result=(1 0)
    [ ! -f "build/$name/test.result" ] || read -r -a result < "build/$name/test.result"
    if [ "${builds[$i]}" != "${builds[$i]#build FAILED}" ]; then
      report+=("$name: FAILED (${builds[$i]})")
      failed=1
    elif [ "${result[0]}" -eq 0 ]; then
      report+=("$name: passed (${builds[$i]}, tests ${result[1]} s)")
    else
      report+=("$name: FAILED (${builds[$i]}, tests FAILED after ${result[1]} s)")
      failed=1
    fi
  done
  for name in "${names[@]}"; do slowest_tests "$name"; done
  echo "=== results (whole run: $SECONDS s)"
  printf '  %s\n' "${report[@]}"
  if [ "$failed" -ne 0 ]; then
    echo "=== some configurations FAILED"
    return 1
  fi
  echo "=== all tests passed"
}

# Load check, like a machine busy compiling other work: stress-ng keeps the
# CPUs busy (3 workers per core), takes memory (2 workers writing 10% of
# it each) and the disk (2 workers syncing, 1 writing files under
# build/stress-load), with the tests not pinned; each configuration's tests
# run ROUNDS times under it. Reports each test that failed in any round;
# stress-ng is stopped on exit. Not part of CI.
#   scripts/test.sh stress [CONFIG...]  configurations (default: default)
#   STRESS_CPUS  CPU workers (default 3 x $(nproc --all))
#   STRESS_VM    memory workers (default 2)       STRESS_VM_BYTES (10%)
#   STRESS_IO    sync workers (default 2)         STRESS_HDD disk writers (1)
#   TEST_CPUS    cores to pin the tests to with taskset (e.g. 0,1; default: none)
#   TEST_JOBS    tests at once (default: for the cores they run on, as above)
#   ROUNDS       rounds per configuration (default 3)
#   STRESS_TESTS ctest -R regex to run fewer tests (default: all)
run_stress() {
  command -v stress-ng >/dev/null || { echo "stress: stress-ng is missing (scripts/setup.sh installs it)"; exit 1; }
  local configs=("$@")
  [ ${#configs[@]} -gt 0 ] || configs=(default)
  local name
  for name in "${configs[@]}"; do
    echo "=== build: $name"
    build "$name"
  done
  local rounds=${ROUNDS:-3} cpus=${STRESS_CPUS:-$(( 3 * $(nproc --all) ))} pin=() ctest_jobs=$TEST_JOBS
  local vm=${STRESS_VM:-2} vmBytes=${STRESS_VM_BYTES:-10%} io=${STRESS_IO:-2} hdd=${STRESS_HDD:-1}
  if [ -n "${TEST_CPUS:-}" ]; then
    pin=(taskset -c "$TEST_CPUS")
    ctest_jobs=${TEST_JOBS_GIVEN:-$(test_jobs_for "$(taskset -c "$TEST_CPUS" nproc)")}
  fi
  local load=build/stress-load
  mkdir -p "$load"
  local stress=(stress-ng --cpu "$cpus" --vm "$vm" --vm-bytes "$vmBytes" --io "$io"
                --hdd "$hdd" --hdd-bytes 256M --temp-path "$load" --timeout 0 --quiet)
  echo "=== stress: ${stress[*]}; tests on ${TEST_CPUS:-every core}, -j $ctest_jobs, $rounds rounds each"
  setsid "${stress[@]}" &
  STRESS_PID=$!
  # Its own process group: the workers end with it.
  trap 'kill -TERM -- "-$STRESS_PID" 2>/dev/null; wait "$STRESS_PID" 2>/dev/null; rm -rf "'"$load"'"' EXIT
  sleep 2  # the workers get going before the first round
  local r failed=0 report=()
  for name in "${configs[@]}"; do
    # The tests of the configuration, without the fuzz targets' bounded
    # runs (the fuzz configuration has nothing else).
    selection "$name"
    local select=("${SELECT[@]}")
    [ "$name" = fuzz ] || select=(-LE 'bench|fuzz' "${select[@]:2}")
    if [ -n "${STRESS_TESTS:-}" ]; then select+=(-R "$STRESS_TESTS"); fi
    local logs=build/$name/stress
    rm -rf "$logs" && mkdir -p "$logs"
    for r in $(seq 1 "$rounds"); do
      echo "=== stress $name round $r/$rounds (load: $(cut -d' ' -f1-3 /proc/loadavg))"
      local start=$SECONDS
      if (cd "build/$name" && "${pin[@]}" ctest --output-on-failure -j "$ctest_jobs" "${select[@]}") \
          >"$logs/round$r.log" 2>&1; then
        echo "$name round $r: passed ($((SECONDS - start)) s)"
        report+=("$name round $r: passed")
      else
        failed=1
        echo "$name round $r: FAILED ($((SECONDS - start)) s), log in $logs/round$r.log"
        report+=("$name round $r: FAILED")
        # The ctest tests that failed, and the test cases inside them.
        sed -n 's/^[[:space:]]*[0-9][0-9]* - \(.*\)$/  test: \1/p' "$logs/round$r.log"
        sed -n 's/^\[  FAILED  \] \([A-Za-z_][A-Za-z_0-9/.]*\).*/  case: \1/p' "$logs/round$r.log" | sort -u
      fi
    done
  done
  echo "=== stress results"
  printf '  %s\n' "${report[@]}"
  if [ "$failed" -ne 0 ]; then
    echo "=== stress: failures above (logs in build/<config>/stress/)"
    exit 1
  fi
  echo "=== stress: every round passed"
}

only=${1:-all}
case $only in
  stress) shift; run_stress "$@" ;;
  all) run_configs "${CONFIGS[@]}" ;;
  default | asan | tsan | fuzz) run_configs "$only" ;;
  *) echo "usage: scripts/test.sh [all|default|asan|tsan|fuzz|stress [CONFIG...]]"; exit 2 ;;
esac
