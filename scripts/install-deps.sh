#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks and the fuzzers use.
# This is the one list: nothing else in the project may rely on a package that is not named here.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config
  # libraries the code links against
  zlib1g-dev libminizip-dev libwxgtk3.2-dev liburiparser-dev
  # AES (archive/crypto/CryptoOpenSSL.cpp); without it the build leaves AES out
  libssl-dev
  libcli11-dev nlohmann-json3-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # bench/compare: peak memory of every command (/usr/bin/time)
  time
  # third-party ZIP tools the interoperability tests run
  zip unzip 7zip libarchive-tools python3
  # the fuzzers (fuzz/): clang with libFuzzer and the sanitizer runtimes
  clang-14 libclang-rt-14-dev
  # the API reference (scripts/check-docs.sh)
  doxygen
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
