#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test three ways: a warning-free build
# (warnings are errors), a build under AddressSanitizer + UndefinedBehaviorSanitizer, and the
# concurrency tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc)

run_suite() {
  local dir=$1; shift
  local ctest_args=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do ctest_args+=("$1"); shift; done
  [ "${1:-}" = "--" ] && shift
  cmake -S . -B "$dir" -G Ninja -DTESSIM_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${ctest_args[@]}"
}

run_suite build/test-release -LE large -- -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build/test-asan -LE large -- -DCMAKE_BUILD_TYPE=Debug -DTESSIM_SANITIZE=address,undefined -DTESSIM_BUILD_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_suite build/test-tsan -L concurrency -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSIM_SANITIZE=thread -DTESSIM_BUILD_BENCH=OFF
