#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test three ways: a warning-free build
# (warnings are errors), a build under AddressSanitizer + UndefinedBehaviorSanitizer, and the
# concurrency tests under ThreadSanitizer; then runs the fuzzers for a minute each.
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

# --- The other deflate engine ----------------------------------------------------------------
# The suites above inflate (and deflate levels 1 and 2) with ISA-L, which CMake chooses where it
# is found. The tests that read or write deflated data (label "engine": the codec room, the
# reader's, the writer's and their interop with the peer tools) run again on the same fixtures
# with zlib alone, as a build without ISA-L has it; only their programs are built.
engine_dir=build/test-zlib
cmake -S . -B "$engine_dir" -G Ninja -DTESSIM_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTESSIM_BUILD_BENCH=OFF -DTESSIM_INFLATE=zlib -DTESSIM_DEFLATE=zlib
cmake --build "$engine_dir" -j "$jobs" --target ArchiveRoomsTest ZipReaderTest ZipReaderInteropTest \
  ZipReaderHostileTest ZipReaderZip64Test ZipWriterTest ZipWriterInteropTest FaultSweepTest FuzzFindingsTest
ctest --test-dir "$engine_dir" --output-on-failure -j "$jobs" -L engine

# --- Fuzzing --------------------------------------------------------------------------------------
# The fuzzers (clang, libFuzzer, ASan + UBSan) replay their corpora and regressions, then run a
# minute each on the committed corpus (README.md, "Fuzzing", for runs of hours).
fuzz/run-fuzzers.sh 60

# --- The package, as someone who builds on the library meets it -------------------------------
# Installs the release build into a temporary prefix; checks the installed layout, that each
# public header compiles alone and includes no internal one, and that libtessim exports its
# public classes and nothing internal; builds examples/ (find_package) and the README snippets
# (pkg-config) against the prefix alone and checks what they print.
scripts/check-package.sh build/test-release
# The API reference of the public headers builds without a single Doxygen warning.
scripts/check-docs.sh build/test-release

# --- Benchmarks, as a smoke test ---------------------------------------------------------------
# bench/compare on small corpora, one round, with the release build above: every command of the
# comparison runs (tessim and the references and peers), extraction with -j N must give the same
# files as one worker, and tessim's archives must pass unzip -t. Timings are written to
# build/test-release/bench-quick/RESULTS-quick.md and never fail the run; the figures that count
# come from full runs (bench/RESULTS.md).
bench/compare --quick --build-dir build/test-release --work build/test-release/bench-quick
