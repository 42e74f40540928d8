#!/usr/bin/env bash
# fuzz/run-fuzzers.sh [SECONDS] [WORKDIR]
#
# Builds the fuzzers in build/fuzz (clang-14, libFuzzer, ASan + UBSan), replays the committed
# corpus and every regression under fuzz/regressions/, then runs fuzz_reader, fuzz_names,
# fuzz_writer and fuzz_directory side by side for SECONDS each (default 60) on working copies of their corpora in
# WORKDIR (default: a temporary directory, removed afterwards). A crash, leak, timeout (10 s) or
# allocation beyond 2 GB stops that fuzzer; the script then prints its log and exits with 1,
# and the input is left as WORKDIR/<target>/crash-* (or leak-*, timeout-*, oom-*).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-60}
work=${2:-}

CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTESSIM_WERROR=ON -DTESSIM_BUILD_FUZZERS=ON -DTESSIM_BUILD_TESTS=OFF -DTESSIM_BUILD_BENCH=OFF
cmake --build build/fuzz -j "$(nproc)"
ctest --test-dir build/fuzz --output-on-failure

if [ -z "$work" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
pids=()
targets=(fuzz_reader fuzz_names fuzz_writer fuzz_directory)
for target in "${targets[@]}"; do
  mkdir -p "$work/$target/corpus"
  cp -n "fuzz/corpus/$target/"* "$work/$target/corpus/"
  (cd "$work/$target" && exec "$root/build/fuzz/fuzz/$target" -max_total_time="$seconds" \
     -rss_limit_mb=2048 -timeout=10 -dict="$root/fuzz/zip.dict" -artifact_prefix="$work/$target/" \
     -print_final_stats=1 corpus > "$work/$target/fuzz.log" 2>&1) &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "$target: $(grep -E '^#[0-9]+[[:space:]]+DONE' "$work/$target/fuzz.log" | tail -1)"
  else
    status=1
    echo "$target: FAILED; its log:"
    tail -n 60 "$work/$target/fuzz.log"
  fi
done
exit $status
