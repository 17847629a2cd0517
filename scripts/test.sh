#!/usr/bin/env bash
# Sets up the machine and runs every test: a normal build, an
# AddressSanitizer + UndefinedBehaviorSanitizer build, a ThreadSanitizer
# build and the fuzz targets for a bounded time. Any failure or sanitizer
# report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

JOBS=${JOBS:-$(nproc)}
# ccache keys on paths relative to the checkout, so any clone hits the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
GEN=(-G Ninja)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:detect_deadlocks=1}

# run_config NAME [CMAKE OPTION...]: builds and runs every test but the
# benchmarks; with LABELS set (a ctest -L pattern), builds only the tests of
# those labels (and what they depend on) and runs only them.
run_config() {
  local name=$1; shift
  local select=(-LE bench)
  echo "=== build: $name"
  cmake -S . -B "build/$name" "${GEN[@]}" "$@" >/dev/null
  if [ -n "${LABELS:-}" ]; then
    select+=(-L "$LABELS")
    local targets
    mapfile -t targets < <(cd "build/$name" && ctest -N "${select[@]}" | sed -n 's/^ *Test *#[0-9]*: //p')
    cmake --build "build/$name" -j "$JOBS" --target "${targets[@]}"
  else
    cmake --build "build/$name" -j "$JOBS"
  fi
  echo "=== test: $name"
  (cd "build/$name" && ctest --output-on-failure -j "$JOBS" "${select[@]}")
}

# Load check: the tests of the default build (all but the benchmarks and
# the fuzz targets), ROUNDS times, while stress-ng keeps every core busy.
# Reports each test that failed in any round; stress-ng is stopped on exit.
# Not part of CI.
#   STRESS_CPUS  stress-ng CPU workers (default: every core, $(nproc --all))
#   TEST_CPUS    cores the tests are pinned to with taskset (e.g. 0,1; default: all)
#   ROUNDS       rounds (default 3)
#   STRESS_TESTS ctest -R regex to run fewer tests (default: all)
run_stress() {
  command -v stress-ng >/dev/null || { echo "stress: stress-ng is missing (scripts/setup.sh installs it)"; exit 1; }
  echo "=== build: default"
  cmake -S . -B build/default "${GEN[@]}" >/dev/null
  cmake --build build/default -j "$JOBS"
  local rounds=${ROUNDS:-3} cpus=${STRESS_CPUS:-$(nproc --all)} pin=() ctest_jobs=$JOBS
  if [ -n "${TEST_CPUS:-}" ]; then
    pin=(taskset -c "$TEST_CPUS")
    ctest_jobs=$(taskset -c "$TEST_CPUS" nproc)
  fi
  local select=(-LE 'bench|fuzz')
  if [ -n "${STRESS_TESTS:-}" ]; then select+=(-R "$STRESS_TESTS"); fi
  local logs=build/default/stress
  rm -rf "$logs" && mkdir -p "$logs"
  echo "=== stress: stress-ng --cpu $cpus; tests on ${TEST_CPUS:-every core}, -j $ctest_jobs, $rounds rounds"
  setsid stress-ng --cpu "$cpus" --timeout 0 --quiet &
  STRESS_PID=$!
  # Its own process group: the workers end with it.
  trap 'kill -TERM -- "-$STRESS_PID" 2>/dev/null; wait "$STRESS_PID" 2>/dev/null' EXIT
  sleep 2
  local r failed=0
  for r in $(seq 1 "$rounds"); do
    echo "=== stress round $r/$rounds (load: $(cut -d' ' -f1-3 /proc/loadavg))"
    local start=$SECONDS
    if (cd build/default && "${pin[@]}" ctest --output-on-failure -j "$ctest_jobs" "${select[@]}") \
        >"$logs/round$r.log" 2>&1; then
      echo "round $r: passed ($((SECONDS - start)) s)"
    else
      failed=1
      echo "round $r: FAILED ($((SECONDS - start)) s), log in $logs/round$r.log"
      # The ctest tests that failed, and the test cases inside them.
      sed -n 's/^[[:space:]]*[0-9][0-9]* - \(.*\)$/  test: \1/p' "$logs/round$r.log"
      sed -n 's/^\[  FAILED  \] \([A-Za-z_][A-Za-z_0-9/.]*\).*/  case: \1/p' "$logs/round$r.log" | sort -u
    fi
  done
  if [ "$failed" -ne 0 ]; then
    echo "=== stress: failures above (logs in $logs)"
    exit 1
  fi
  echo "=== stress: $rounds rounds passed"
}

only=${1:-all}
if [ "$only" = stress ]; then run_stress; exit 0; fi
if [ "$only" = all ] || [ "$only" = default ]; then run_config default; fi
# The sanitizer builds leave out the programs no test runs. ThreadSanitizer
# builds and runs the tests that run threads (labels threads and gui); the
# single-threaded ones run in the default and the asan build.
LEAN=(-DTIDELINK_BENCH=OFF -DTIDELINK_DEMOS=OFF)
if [ "$only" = all ] || [ "$only" = asan ]; then run_config asan -DTIDELINK_SANITIZE=address "${LEAN[@]}"; fi
if [ "$only" = all ] || [ "$only" = tsan ]; then LABELS='threads|gui' run_config tsan -DTIDELINK_SANITIZE=thread "${LEAN[@]}"; fi
if [ "$only" = all ] || [ "$only" = fuzz ]; then
  echo "=== build: fuzz"
  CC=clang CXX=clang++ cmake -S . -B build/fuzz "${GEN[@]}" -DTIDELINK_FUZZ=ON >/dev/null
  # Only the fuzz targets (named fuzz_*) and what they link are built here.
  mapfile -t FUZZ_TARGETS < <(ninja -C build/fuzz -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)
  cmake --build build/fuzz -j "$JOBS" --target "${FUZZ_TARGETS[@]}"
  echo "=== fuzz"
  (cd build/fuzz && ctest --output-on-failure -j "$JOBS" -L fuzz)
fi
echo "=== all tests passed"
