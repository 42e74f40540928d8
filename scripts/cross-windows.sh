#!/usr/bin/env bash
# The Windows job: cross-builds vesk.dll, tessim.dll (with their import libraries), the tool and
# the tests for Windows x64 with Debian's MinGW-w64, with warnings as errors, and runs the tests
# under Wine without a display. Prints "N passed, N failed" and fails on any failure.
#
# Everything comes from Debian's archive: the cross compiler, Wine and the cross zlib as binary
# packages (scripts/install-deps.sh), minizip, wxBase and googletest built here from Debian's
# source packages into a prefix outside the checkout, kept between runs and rebuilt when missing
# or when this script or cmake/windows/ changes.
#
# usage: scripts/cross-windows.sh
# TESSIM_WINDOWS_CACHE  where the prefix lives (default ~/.cache/tessim-mingw)
# TESSIM_JOBS           parallel jobs (default: every core)
# TESSIM_WINDOWS_BUILD  the build tree (default build/windows)
# TESSIM_LINUX_BUILD    the Linux tree for the round trip (default build/test-release, that of
#                       scripts/test.sh; configured here when missing)
# TESSIM_WINDOWS_LARGE  1 runs the large tests (archives of several GiB) too
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

scripts/install-deps.sh

host=x86_64-w64-mingw32
jobs=${TESSIM_JOBS:-$(nproc)}
cache=${TESSIM_WINDOWS_CACHE:-$HOME/.cache/tessim-mingw}
toolchain=$source_dir/cmake/windows/mingw-w64-x86_64.cmake
build=${TESSIM_WINDOWS_BUILD:-$source_dir/build/windows}
# Debian 12's wine64 package puts no wine64 command on PATH; its loader sits here.
wine=/usr/lib/wine/wine64
sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo
export DEBIAN_FRONTEND=noninteractive

step_start=0
step() { step_name=$1; step_start=$(date +%s); echo "== windows: $1"; }
step_done() { echo "== windows: $step_name took $(( $(date +%s) - step_start )) s"; }
job_start=$(date +%s)

# --- The dependencies: Debian's sources, built into the cached prefix -----------------------
# The prefix is named after what builds it (the part of this script between the two "recipe"
# lines, the files it uses, the compiler's and zlib's versions), so that a change to the recipe
# builds a new one and nothing else does.
recipe=$(cat <(sed -n '/^# --- recipe begins/,/^# --- recipe ends/p' "$0") \
           cmake/windows/mingw-w64-x86_64.cmake cmake/windows/minizip/CMakeLists.txt \
           <(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix libz-mingw-w64-dev) \
         | sha256sum | cut -c1-12)
prefix=$cache/prefix-$recipe
sources=$cache/src
export TESSIM_WINDOWS_PREFIX=$prefix

# apt-get source needs a deb-src stanza; the machine's own Debian sources are mirrored by one.
ensure_source_stanza() {
  if grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then return; fi
  local list=/etc/apt/sources.list.d/debian.sources
  [ -f "$list" ] || { echo "cross-windows: no deb-src source and no $list to derive one from" >&2; exit 1; }
  echo "cross-windows: adding a deb-src stanza for the machine's Debian sources" >&2
  sed 's/^Types: deb$/Types: deb-src/' "$list" | $sudo tee /etc/apt/sources.list.d/debian-src.sources >/dev/null
  $sudo apt-get update -q >&2
}

# fetch PACKAGE: unpacks PACKAGE's Debian source into $sources and prints its directory. The
# security suite's newest version can be missing from the archive (404); then the versions the
# other suites name are tried, newest first.
fetch() {
  local package=$1 dir version
  dir=$(find "$sources" -maxdepth 1 -type d -name "$package-*" -print -quit 2>/dev/null || true)
  if [ -z "$dir" ]; then
    ensure_source_stanza
    mkdir -p "$sources"
    if ! (cd "$sources" && apt-get source -q "$package" >&2); then
      local fetched=false
      for version in $(apt-cache showsrc "$package" | sed -n 's/^Version: //p' | sort -Vr | uniq); do
        echo "cross-windows: apt-get source $package failed; trying $package=$version" >&2
        if (cd "$sources" && apt-get source -q "$package=$version" >&2); then fetched=true; break; fi
      done
      $fetched || { echo "cross-windows: cannot get the source of $package" >&2; exit 1; }
    fi
    dir=$(find "$sources" -maxdepth 1 -type d -name "$package-*" -print -quit)
  fi
  echo "$dir"
}

cmake_dependency() { # SOURCE_DIR CMAKE_ARGS...
  local dir=$1; shift
  cmake -S "$dir" -B "$dir/build-mingw" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >"$dir/build-mingw.log" 2>&1 \
    && ninja -C "$dir/build-mingw" -j "$jobs" install >>"$dir/build-mingw.log" 2>&1 \
    || { tail -40 "$dir/build-mingw.log" >&2; echo "cross-windows: building $dir failed" >&2; exit 1; }
}

# --- recipe begins
if [ ! -f "$prefix/.complete" ]; then
  step "dependencies into $prefix"
  rm -rf "$prefix"
  mkdir -p "$prefix"

  minizip_dir=$(fetch minizip)
  cp cmake/windows/minizip/CMakeLists.txt "$minizip_dir/CMakeLists.txt"
  rm -rf "$minizip_dir/build-mingw"
  cmake_dependency "$minizip_dir"

  googletest_dir=$(fetch googletest)
  rm -rf "$googletest_dir/build-mingw"
  cmake_dependency "$googletest_dir" -DBUILD_SHARED_LIBS=OFF -Dgtest_disable_pthreads=OFF

  # wxBase alone, Unicode, as a DLL; Debian's +dfsg sources carry no zlib or expat of their own,
  # so the cross zlib is used and XML is left out (nothing here needs it).
  wx_dir=$(fetch wxwidgets3.2)
  rm -rf "$wx_dir/build-mingw" && mkdir -p "$wx_dir/build-mingw"
  (cd "$wx_dir/build-mingw" \
     && ../configure --host=$host --build=x86_64-pc-linux-gnu --prefix="$prefix" \
          --disable-gui --enable-shared --enable-unicode --with-zlib=sys --with-regex=builtin \
          --without-expat --without-libcurl --disable-precomp-headers \
          CC=$host-gcc-posix CXX=$host-g++-posix \
          CPPFLAGS=-I/usr/$host/include LDFLAGS=-L/usr/$host/lib \
     && make -j"$jobs" && make install) >"$wx_dir/build-mingw.log" 2>&1 \
    || { tail -40 "$wx_dir/build-mingw.log" >&2; echo "cross-windows: building wxBase failed" >&2; exit 1; }
  touch "$prefix/.complete"
  step_done
fi
# --- recipe ends

# --- The project ---------------------------------------------------------------------------------
step "build"
# CLI11 and nlohmann-json are header-only and their Debian packages serve every architecture,
# but their CMake files name /usr/include, which would bring glibc's headers into this build:
# the tool's CMake file finds their folders alone here (tools/CMakeLists.txt).
header_only=$prefix/header-only/include
mkdir -p "$header_only"
ln -sfn /usr/include/CLI "$header_only/CLI"
ln -sfn /usr/include/nlohmann "$header_only/nlohmann"
# A tree configured against another prefix would keep that prefix's paths in its cache.
if [ -f "$build/CMakeCache.txt" ] && ! grep -qx "TESSIM_WINDOWS_PREFIX:[A-Z]*=$prefix" "$build/CMakeCache.txt"; then
  rm -rf "$build"
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DTESSIM_WINDOWS_PREFIX="$prefix" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSIM_WERROR=ON -DTESSIM_BUILD_BENCH=OFF \
  -DTESSIM_BUILD_TOOL=ON -DWX_CONFIG="$prefix/bin/wx-config" >/dev/null
cmake --build "$build" -j "$jobs"
step_done

# --- The tests under Wine -------------------------------------------------------------------------
step "tests under wine, and archives across the platforms"
# Wine of its own, headless: no display, no Mono or Gecko installer, no debug channels. The
# temporary directory is on Z: (the Unix root), so that the test programs and the Unix tools that
# they start name the same files.
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
wine_temp=$build/wine-temp
# What a test program could not remove (a Unix symbolic link that a peer tool extracted, which
# Wine's DeleteFileW leaves) goes before the next run.
rm -rf "$wine_temp"
mkdir -p "$wine_temp"
if [ ! -f "$WINEPREFIX/.initialised" ]; then
  "$wine" wineboot --init >/dev/null 2>&1 || true
  "$wine" reg add 'HKCU\Environment' /v TEMP /t REG_SZ /d "$(winpath "$wine_temp")" /f >/dev/null 2>&1
  "$wine" reg add 'HKCU\Environment' /v TMP /t REG_SZ /d "$(winpath "$wine_temp")" /f >/dev/null 2>&1
  touch "$WINEPREFIX/.initialised"
fi
# The DLLs: ours, the prefix's, the compiler's runtime (libstdc++, libgcc, winpthread), zlib.
gcc_runtime=$(dirname "$($host-g++-posix -print-file-name=libstdc++-6.dll)")
winepath_dirs=()
for dir in "$build/framework" "$build/archive" "$prefix/bin" "$gcc_runtime" /usr/$host/lib /usr/$host/bin; do
  winepath_dirs+=("$(winpath "$dir")")
done
WINEPATH=$(IFS=';'; echo "${winepath_dirs[*]}")
export WINEPATH

results=$build/wine-results
rm -rf "$results" && mkdir -p "$results"
# Each test program is run whole (gtest, not ctest: starting Wine per test case would cost more
# than the cases); the programs run side by side, as many as there are jobs.
# The archives of several GiB (the large tests) only with TESSIM_WINDOWS_LARGE=1, as the Linux
# suites leave them out too.
programs=()
while IFS= read -r exe; do
  case $(basename "$exe") in *LargeTest.exe) [ "${TESSIM_WINDOWS_LARGE:-0}" = 1 ] || continue ;; esac
  programs+=("$exe")
done < <(find "$build/tests" -maxdepth 2 -name '*Test.exe' | sort)
run_program() {
  local exe=$1 name
  name=$(basename "$exe" .exe)
  (cd "$source_dir" && timeout 1200 "$wine" "$exe" --gtest_filter="${TESSIM_WINDOWS_FILTER:-*}" \
     >"$results/$name.log" 2>&1) || true
  # Wine's console ends lines with CR LF.
  sed -i 's/\r$//' "$results/$name.log"
}
running=0
for exe in "${programs[@]}"; do
  run_program "$exe" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then wait -n; running=$((running - 1)); fi
done
wait

passed=0
failed=0
for exe in "${programs[@]}"; do
  name=$(basename "$exe" .exe)
  log=$results/$name.log
  p=$(sed -nE 's/^\[  PASSED  \] ([0-9]+) tests?\.$/\1/p' "$log" | head -1)
  f=$(sed -nE 's/^\[  FAILED  \] ([0-9]+) tests?, listed below:$/\1/p' "$log" | head -1)
  if ! grep -q '^\[==========\] [0-9]* tests\? from .* ran\.' "$log"; then
    echo "windows: $name did not finish; its log ends:"
    tail -20 "$log" | sed 's/^/  /'
    f=$(( ${f:-0} + 1 ))
  fi
  passed=$((passed + ${p:-0}))
  failed=$((failed + ${f:-0}))
  grep '^\[  FAILED  \] [A-Za-z]' "$log" | sed -E 's/ \([0-9]+ ms\)$//' | sort -u | sed "s/^/windows: $name: /" || true
done

# --- The tool's own cases under Wine ------------------------------------------------------------
# Each case runs the Windows tessim.exe through Wine (run_case.py --wine); a case that needs what
# only Unix has says so (not-under-wine) and is skipped with its reason.
skipped=0
case_results=$results/cases
mkdir -p "$case_results"
run_tool_case() {
  local case=$1 name
  name=$(basename "$case" .test)
  timeout 600 python3 tests/tool/run_case.py --wine "$wine" --tool "$build/tools/tessim.exe" "$case" \
    >"$case_results/$name.log" 2>&1 || true
}
running=0
while IFS= read -r case; do
  run_tool_case "$case" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then wait -n; running=$((running - 1)); fi
done <"$build/tests/tool/tool-cases.txt"
wait
while IFS= read -r case; do
  name=$(basename "$case" .test)
  log=$case_results/$name.log
  case $(head -c 5 "$log") in
    "PASS ") passed=$((passed + 1)) ;;
    "SKIP ") skipped=$((skipped + 1)); sed -n '1s/^SKIP .*cases\//windows: case skipped: /p' "$log" ;;
    *) failed=$((failed + 1)); echo "windows: case $name FAILED; its log begins:"; head -20 "$log" | sed 's/^/  /' ;;
  esac
done <"$build/tests/tool/tool-cases.txt"

# --- Archives across the platforms --------------------------------------------------------------
# The Linux build reads what the Windows build wrote and the other way round, and the peer tools
# test the Windows build's archives; each check counts as one test.
linux_build=${TESSIM_LINUX_BUILD:-$source_dir/build/test-release}
if [ ! -f "$linux_build/build.ninja" ]; then
  cmake -S . -B "$linux_build" -G Ninja -DTESSIM_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$linux_build" -j "$jobs" --target CrossPlatformArchives tessim_tool >/dev/null
crossing=$build/crossing
rm -rf "$crossing" && mkdir -p "$crossing/from-linux" "$crossing/from-windows"
crossing_log=$results/crossing.log
: >"$crossing_log"
check() { # NAME COMMAND...
  local name=$1; shift
  echo "== $name" >>"$crossing_log"
  if "$@" >>"$crossing_log" 2>&1; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "windows: crossing: FAILED $name (see $crossing_log)"
  fi
}
linux_archives=$linux_build/tests/CrossPlatformArchives
windows_archives=$build/tests/CrossPlatformArchives.exe
password="cross platform"
bsdtar_reads() { bsdtar -xOf "$1" --passphrase "$password" >/dev/null; }
check "the Linux build writes" "$linux_archives" write "$crossing/from-linux"
check "the Windows build reads the Linux build's archives" "$wine" "$windows_archives" check "$crossing/from-linux"
check "the Windows build writes" "$wine" "$windows_archives" write "$crossing/from-windows"
check "the Linux build reads the Windows build's archives" "$linux_archives" check "$crossing/from-windows"
for archive in "$crossing"/from-windows/*.zip; do
  name=$(basename "$archive")
  check "unzip -t $name" unzip -P "$password" -tq "$archive"
  check "7zz t $name" 7zz t -p"$password" "$archive"
  check "python3 zipfile $name" python3 -c '
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as archive:
    archive.setpassword(sys.argv[2].encode())
    sys.exit(archive.testzip() is not None)' "$archive" "$password"
  check "bsdtar -x $name" bsdtar_reads "$archive"
done

# The tools: what tessim.exe creates under Wine the peers test and the Linux tool extracts, and
# what the Linux tool creates tessim.exe extracts; the trees must come back as they went in.
tool_crossing=$crossing/tool
tree=$tool_crossing/tree
mkdir -p "$tree/docs/Grüße" "$tree/empty"
cp -r "$source_dir/tools/platform" "$tree/platform"
printf 'café ✓\n' >"$tree/docs/Grüße/naïve.txt"
head -c 300000 /dev/urandom >"$tree/docs/random.bin"
linux_tool=$linux_build/tools/tessim
windows_tool=$build/tools/tessim.exe
same_tree() { diff -r "$tree" "$1/tree"; }
in_dir() { (cd "$1" && shift && "$@"); }
for kind in plain encrypted; do
  if [ "$kind" = encrypted ]; then export TESSIM_PASSWORD="$password"; else unset TESSIM_PASSWORD; fi
  from_windows=$tool_crossing/from-windows-$kind.zip
  from_linux=$tool_crossing/from-linux-$kind.zip
  check "tessim.exe create ($kind)" in_dir "$tool_crossing" "$wine" "$windows_tool" create -q "$from_windows" tree
  check "unzip -t tessim.exe's archive ($kind)" unzip -P "$password" -tq "$from_windows"
  check "7zz t tessim.exe's archive ($kind)" 7zz t -p"$password" "$from_windows"
  check "python3 zipfile tessim.exe's archive ($kind)" python3 -c '
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as archive:
    archive.setpassword(sys.argv[2].encode())
    sys.exit(archive.testzip() is not None)' "$from_windows" "$password"
  check "bsdtar -x tessim.exe's archive ($kind)" bsdtar_reads "$from_windows"
  rm -rf "$tool_crossing/linux-out-$kind"
  check "the Linux tool extracts tessim.exe's archive ($kind)" \
    sh -c '"$1" extract -q -d "$2" "$3" && diff -r "$4" "$2/tree"' sh "$linux_tool" "$tool_crossing/linux-out-$kind" "$from_windows" "$tree"
  # The Windows build has no crypto library, so no AES: the Linux tool encrypts traditionally.
  encryption=()
  [ "$kind" = encrypted ] && encryption=(--encryption zipcrypto)
  check "the Linux tool creates ($kind)" in_dir "$tool_crossing" "$linux_tool" create -q "${encryption[@]}" "$from_linux" tree
  rm -rf "$tool_crossing/windows-out-$kind"
  check "tessim.exe extracts the Linux tool's archive ($kind)" \
    "$wine" "$windows_tool" extract -q -d "$tool_crossing/windows-out-$kind" "$from_linux"
  check "tessim.exe's extraction is the tree ($kind)" same_tree "$tool_crossing/windows-out-$kind"
  check "tessim.exe tests the Linux tool's archive ($kind)" "$wine" "$windows_tool" test -q "$from_linux"
done
unset TESSIM_PASSWORD
step_done
echo "== windows: the whole job took $(( $(date +%s) - job_start )) s"
echo "$passed passed, $failed failed ($skipped tool cases skipped under Wine, each with its reason above)"
[ "$failed" -eq 0 ]
