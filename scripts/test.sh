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
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

run_config() {
  local name=$1; shift
  echo "=== build: $name"
  cmake -S . -B "build/$name" "${GEN[@]}" "$@" >/dev/null
  cmake --build "build/$name" -j "$JOBS"
  echo "=== test: $name"
  (cd "build/$name" && ctest --output-on-failure -j "$JOBS" -LE bench)
}

only=${1:-all}
if [ "$only" = all ] || [ "$only" = default ]; then run_config default; fi
if [ "$only" = all ] || [ "$only" = asan ]; then run_config asan -DTIDELINK_SANITIZE=address; fi
if [ "$only" = all ] || [ "$only" = tsan ]; then run_config tsan -DTIDELINK_SANITIZE=thread; fi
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
