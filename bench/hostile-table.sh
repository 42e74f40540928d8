#!/usr/bin/env bash
# bench/hostile-table.sh [TESSIM]
#
# Time and peak memory of the tessim tool (default build/release/tools/tessim) on the hostile
# archives of tests/hostile/make_hostile.py at full size: `tessim list` walks the directory,
# `tessim test` walks it and reads every entry to its end. Prints a Markdown table: the case,
# the archive's size, and for each command its exit status, wall time and peak resident memory
# (from /usr/bin/time). The nested bomb's inner level is measured too: reading it inflates
# 25.8 GB, so expect tens of seconds there.
set -euo pipefail
cd "$(dirname "$0")/.."
tool=${1:-build/release/tools/tessim}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 tests/hostile/make_hostile.py "$work"
# The bomb's inner level, as reading the outer one gives it: 6 entries of 2^32 - 1 zero bytes.
"$tool" cat "$work/nested-bomb.zip" inner.zip > "$work/nested-bomb-inner.zip"

measure() { # COMMAND ARCHIVE: "status | seconds | peak MB"
  /usr/bin/time -f '%x %e %M' "$tool" "$1" "$2" > /dev/null 2> "$work/stderr" || true
  tail -n 1 "$work/stderr" | awk '{ printf "%s | %s s | %.1f MB", $1, $2, $3 / 1024 }'
}

echo "| case | size | list: exit, time, peak | test: exit, time, peak | test says |"
echo "|---|---|---|---|---|"
for archive in "$work"/*.zip; do
  name=$(basename "$archive" .zip)
  size=$(stat -c %s "$archive")
  list=$(measure list "$archive")
  test=$(measure test "$archive")
  said=$("$tool" test "$archive" 2>&1 | tail -n 1 | sed "s|$work/||g" | cut -c1-100 || true)
  echo "| $name | $size B | $list | $test | $said |"
done
