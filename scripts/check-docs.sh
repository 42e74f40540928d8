#!/usr/bin/env bash
# Builds the API reference of the public headers with Doxygen and fails on any warning: an
# undocumented public class or member, a broken reference or a malformed comment.
#
# usage: scripts/check-docs.sh BUILD_DIR    (a build tree configured while doxygen was installed)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build_dir=$1
if [ ! -f "$build_dir/docs/Doxyfile" ]; then
  # Configured before doxygen was there: configure again, so that the docs target appears.
  cmake "$build_dir" >/dev/null
fi
if [ ! -f "$build_dir/docs/Doxyfile" ]; then
  echo "check-docs: $build_dir has no docs target; is doxygen installed (scripts/install-deps.sh)?" >&2
  exit 1
fi

log=$build_dir/docs/warnings.log
status=0
cmake --build "$build_dir" --target docs || status=$?
if [ -s "$log" ]; then
  echo "check-docs: Doxygen warns about the public headers:" >&2
  sed "s|$PWD/||" "$log" | sort -u >&2
  exit 1
fi
if [ $status -ne 0 ]; then
  echo "check-docs: building the reference failed" >&2
  exit 1
fi
echo "check-docs: the reference of the public headers builds without warnings ($build_dir/docs/html)"
