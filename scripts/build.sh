#!/usr/bin/env bash
# Installs what is missing, builds everything (Release) and runs the main job: the tessim tool
# listing a real archive that Info-ZIP zip makes from this checkout's own sources.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release

sample=build/release/sample.zip
rm -f "$sample"
zip -q -r "$sample" README.md framework archive
build/release/tools/tessim list "$sample"
