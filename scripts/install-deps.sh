#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks and the fuzzers use.
# This is the one list: nothing else in the project may rely on a package that is not named here.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config
  # libraries the code links against
  zlib1g-dev libminizip-dev libwxgtk3.2-dev
  # the compression methods beyond deflate (archive/codec/): bzip2, LZMA and xz, zstd
  libbz2-dev liblzma-dev libzstd-dev
  # ISA-L: the faster inflate, deflate at the fast levels and CRC (optional: CMake falls back
  # to zlib without it)
  libisal-dev
  # AES (archive/crypto/CryptoOpenSSL.cpp); without it the build leaves AES out
  libssl-dev
  libcli11-dev nlohmann-json3-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # bench/compare: peak memory of every command (/usr/bin/time); igzip (ISA-L's own tool) and
  # pigz, the references for what ISA-L and zlib reach on a gzip file
  time isal pigz
  # third-party ZIP tools the interoperability tests run
  zip unzip 7zip libarchive-tools python3
  # the zstd entries of the interoperability tests: Python writes them with the zstd tool
  zstd
  # the fuzzers (fuzz/): clang with libFuzzer and the sanitizer runtimes
  clang-14 libclang-rt-14-dev
  # the API reference (scripts/check-docs.sh)
  doxygen
  # the Windows job (scripts/cross-windows.sh): MinGW-w64 with posix threads, its zlib, Wine to
  # run the tests, and what apt-get source needs to unpack Debian's sources of the other
  # dependencies
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  libz-mingw-w64-dev wine64 dpkg-dev xz-utils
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
