#!/usr/bin/env bash
# Installs a built tree into a temporary prefix and checks the package as someone who builds on
# the library meets it:
#   - the layout: both libraries with their SONAME, every public header and none of the
#     internal *_p.h ones, the CMake package and tessim.pc;
#   - every installed header compiles alone in a translation unit of its own (with warnings as
#     errors), and none includes an internal header or one that is not installed;
#   - examples/ builds against the prefix with find_package(tessim) alone, and its output for
#     archives made by Info-ZIP zip is checked (listing, copying an entry out, writing an
#     archive that unzip and Python's zipfile accept, the error text for a non-archive);
#   - the snippets of README.md's "Using the library" compile against tessim.pc and run;
#   - the installed tool prints the project version;
#   - libtessim exports its public classes and nothing internal (scripts/check-exports.py).
#
# usage: scripts/check-package.sh BUILD_DIR    (a configured build tree, Release or RelWithDebInfo;
#                                               not a sanitizer build)
# Set TESSIM_KEEP_PACKAGE_WORK=1 to keep the temporary directory.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build_dir=$(cd "$1" && pwd)
jobs=$(nproc)

work=$(mktemp -d "${TMPDIR:-/tmp}/tessim-package.XXXXXX")
cleanup() {
  if [ "${TESSIM_KEEP_PACKAGE_WORK:-0}" = 1 ]; then
    echo "check-package: kept $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
prefix=$work/prefix

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "check-package: ok: $*"; }
fail() { failed=$((failed + 1)); echo "check-package: FAILED: $*" >&2; }
# check NAME COMMAND...: runs COMMAND in a subshell that stops at its first failing command,
# counts it, and shows its output only when it fails. (Not under `if`, where bash would ignore
# errexit inside the function.)
check() {
  local name=$1; shift
  local log=$work/log.$((passed + failed)) status=0
  set +e
  (set -e; "$@") >"$log" 2>&1
  status=$?
  set -e
  if [ $status -eq 0 ]; then pass "$name"; else cat "$log" >&2; fail "$name"; fi
}

if ! cmake --build "$build_dir" -j "$jobs" >"$work/build.log" 2>&1; then
  cat "$work/build.log" >&2
  echo "check-package: building $build_dir failed" >&2
  exit 1
fi
if ! cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  echo "check-package: installing $build_dir into $prefix failed" >&2
  exit 1
fi

version=$(sed -nE 's/^#define TESSIM_VERSION_STRING "(.*)"$/\1/p' "$prefix/include/tessim/archive/Version.h")
major=${version%%.*}
libdir=$prefix/lib

# --- layout ------------------------------------------------------------------------------------
check_layout() {
  local status=0 lib
  for lib in tessim vesk; do
    [ -f "$libdir/lib$lib.so.$version" ] || { echo "missing lib/lib$lib.so.$version"; status=1; continue; }
    [ "$(readlink "$libdir/lib$lib.so.$major")" = "lib$lib.so.$version" ] \
      || { echo "lib/lib$lib.so.$major does not link to lib$lib.so.$version"; status=1; }
    [ -L "$libdir/lib$lib.so" ] || { echo "missing the link lib/lib$lib.so"; status=1; }
    readelf -d "$libdir/lib$lib.so.$version" | grep -q "Library soname: \[lib$lib.so.$major\]" \
      || { echo "lib$lib.so.$version has not the SONAME lib$lib.so.$major"; status=1; }
  done
  local f
  for f in lib/cmake/tessim/tessimConfig.cmake lib/cmake/tessim/tessimConfigVersion.cmake \
           lib/pkgconfig/tessim.pc bin/tessim include/tessim/archive/Version.h; do
    [ -f "$prefix/$f" ] || { echo "missing $f"; status=1; }
  done
  # Exactly the public headers: each non-internal header of the tree, none of the internal ones.
  local expected actual
  expected=$( (cd "$source_dir" && ls framework/*.h archive/*.h | grep -v '_p\.h$'; echo archive/Version.h) | sort -u)
  actual=$(cd "$prefix/include/tessim" && find . -type f | sed 's|^\./||' | sort)
  if [ "$expected" != "$actual" ]; then
    echo "installed headers differ from the public headers of the tree:"
    diff <(echo "$expected") <(echo "$actual") || true
    status=1
  fi
  if find "$prefix" -name '*_p.h' | grep -q .; then
    echo "internal headers installed:"; find "$prefix" -name '*_p.h'; status=1
  fi
  return $status
}
check "layout: libraries with SONAME $major, public headers only, CMake and pkg-config files" check_layout

# --- headers -----------------------------------------------------------------------------------
mapfile -t installed_headers < <(cd "$prefix/include/tessim" && find . -name '*.h' | sed 's|^\./||' | sort)

check_includes() {
  local status=0 h line target
  for h in "${installed_headers[@]}"; do
    while IFS= read -r line; do
      target=$(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^>"]+)[>"].*/\1/p' <<<"$line")
      [ -n "$target" ] || continue
      case "$target" in
        *_p.h) echo "$h includes the internal header $target"; status=1 ;;
        archive/*|framework/*)
          [ -f "$prefix/include/tessim/$target" ] || { echo "$h includes $target, which is not installed"; status=1; } ;;
        *.h)
          # A quoted or bare name would be looked up beside the header or in the system.
          case "$line" in *\"*) echo "$h includes \"$target\" by a relative name"; status=1 ;; esac ;;
      esac
    done < <(grep -E '^[[:space:]]*#[[:space:]]*include' "$prefix/include/tessim/$h")
  done
  return $status
}
check "headers: none includes an internal or uninstalled header" check_includes

check_headers_alone() {
  local dir=$work/headers i=0 h
  mkdir -p "$dir"
  {
    echo 'cmake_minimum_required(VERSION 3.25)'
    echo 'project(tessim_headers LANGUAGES CXX)'
    echo 'set(CMAKE_CXX_STANDARD 17)'
    echo 'set(CMAKE_CXX_EXTENSIONS OFF)'
    echo 'find_package(tessim CONFIG REQUIRED)'
    echo 'file(GLOB units ${CMAKE_CURRENT_SOURCE_DIR}/unit_*.cpp)'
    echo 'add_library(headers OBJECT ${units})'
    echo 'target_compile_options(headers PRIVATE -Wall -Wextra -Wpedantic -Werror)'
    echo 'target_link_libraries(headers PRIVATE tessim::tessim)'
    # tessim's own include directory is not a system directory here, so that warnings in its
    # headers count; the dependencies' headers stay system headers.
    echo 'set_target_properties(tessim::tessim tessim::vesk PROPERTIES SYSTEM OFF)'
  } >"$dir/CMakeLists.txt"
  for h in "${installed_headers[@]}"; do
    i=$((i + 1))
    # Twice: the second inclusion must be harmless.
    printf '#include <%s>\n#include <%s>\n' "$h" "$h" >"$dir/unit_$i.cpp"
  done
  cmake -S "$dir" -B "$dir/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" &&
    cmake --build "$dir/build" -j "$jobs"
}
check "headers: each of the ${#installed_headers[@]} installed headers compiles alone" check_headers_alone

# --- the example, through find_package ---------------------------------------------------------
example_build=$work/example
example=$example_build/tessim-example
check "example: builds with find_package(tessim) from the prefix" \
  bash -c 'cmake -S "$1/examples" -B "$2" -G Ninja -DCMAKE_PREFIX_PATH="$3" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON &&
           cmake --build "$2"' _ "$source_dir" "$example_build" "$prefix"

run_example() {
  local dir=$work/run
  mkdir -p "$dir/docs" && cd "$dir"
  printf 'Hello, tessim!\n' >hello.txt
  seq 1 20000 >docs/numbers.txt
  printf 'a file whose name has a blank\n' >'docs/read me.txt'
  zip -q -X infozip.zip hello.txt docs/numbers.txt 'docs/read me.txt'

  # The listing: sizes, compressed sizes, times and names as Python's zipfile sees them.
  python3 - infozip.zip >expected.txt <<'PY'
import sys, zipfile
for i in zipfile.ZipFile(sys.argv[1]).infolist():
    y, mo, d, h, mi, s = i.date_time
    print(f"{i.file_size:10d} {i.compress_size:10d}  {y:04d}-{mo:02d}-{d:02d} {h:02d}:{mi:02d}:{s:02d}  {i.filename}")
PY
  "$example" list infozip.zip >listed.txt
  diff -u expected.txt listed.txt

  # An entry copied out is the file that went in.
  "$example" copy infozip.zip docs/numbers.txt copied.txt
  cmp docs/numbers.txt copied.txt
  "$example" copy infozip.zip 'docs/read me.txt' copied2.txt
  cmp 'docs/read me.txt' copied2.txt

  # An archive written by the example is read by Info-ZIP and Python with the same contents.
  "$example" write written.zip hello.txt docs/numbers.txt 'docs/read me.txt'
  unzip -tq written.zip
  python3 - written.zip <<'PY'
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
names = [i.filename for i in z.infolist()]
assert names == ["hello.txt", "docs/numbers.txt", "docs/read me.txt"], names
for name in names:
    assert z.read(name) == open(name, "rb").read(), name
PY
  "$example" list written.zip | awk '{print $1, $NF}' >written-list.txt
  printf '15 hello.txt\n%s docs/numbers.txt\n30 me.txt\n' "$(stat -c %s docs/numbers.txt)" >written-expected.txt
  diff -u written-expected.txt written-list.txt

  # Failures: the framework error's what(), with the file's URI; nothing left behind.
  local status=0
  "$example" list hello.txt 2>err.txt || status=$?
  [ "$status" = 1 ]
  printf 'tessim-example: vesk::CError: File is not a valid ZIP archive. (uri=file://%s/hello.txt)\n' "$dir" >err-expected.txt
  diff -u err-expected.txt err.txt
  status=0
  "$example" copy infozip.zip no/such/entry out.txt 2>err.txt || status=$?
  [ "$status" = 1 ]
  [ ! -e out.txt ]
  grep -qxF "tessim-example: 'infozip.zip' has no entry 'no/such/entry'" err.txt

  # The program runs with the installed libraries, not with those of the build tree.
  ldd "$example" | grep -F libtessim.so | grep -qF "$libdir/"
  "$example" --version | grep -qxF "tessim-example: built with tessim $version, running with libtessim $version"
}
if [ -x "$example" ]; then
  check "example: lists, copies and writes archives, reports errors" run_example
else
  fail "example: not built, not run"
fi

# --- the README snippets, through pkg-config ---------------------------------------------------
run_readme_snippets() {
  local dir=$work/readme
  mkdir -p "$dir" && cd "$dir"
  # Every C++ block of the section, in order, is one program.
  awk '/^## Using the library/ {inside = 1; next}
       inside && /^## / {inside = 0}
       inside && /^```cpp/ {code = 1; next}
       code && /^```/ {code = 0; next}
       code {print}' "$source_dir/README.md" >demo.cpp
  grep -q 'int main' demo.cpp
  export PKG_CONFIG_PATH=$libdir/pkgconfig
  pkg-config --exists --print-errors tessim
  [ "$(pkg-config --modversion tessim)" = "$version" ]
  # shellcheck disable=SC2046
  g++ -std=c++17 -Wall -Wextra -Wpedantic -Werror demo.cpp -o demo $(pkg-config --cflags --libs tessim) \
    -Wl,-rpath,"$(pkg-config --variable=libdir tessim)"
  ./demo notes.zip >out.txt
  printf 'notes.txt: 18 bytes\nHello from tessim\n' >expected.txt
  diff -u expected.txt out.txt
  [ "$(unzip -p notes.zip notes.txt)" = "Hello from tessim" ]
  # The failures that the README shows, character for character.
  local status=0
  ./demo "$dir/no/such/dir/notes.zip" 2>err.txt || status=$?
  [ "$status" = 1 ]
  printf 'vesk::CFileSystemError (problem 1 NotFound): Cannot open file: No such file or directory (uri=file://%s/no/such/dir/notes.zip)\n' "$dir" >expected.txt
  diff -u expected.txt err.txt
  printf 'not an archive\n' >notes.txt
  status=0
  ./demo notes.txt 2>err.txt || status=$?
  [ "$status" = 1 ]
  [ "$(cat notes.txt)" = "not an archive" ]
  printf 'vesk::CError: zipOpen2_64 failed (uri=file://%s/notes.txt)\n' "$dir" >expected.txt
  diff -u expected.txt err.txt
  grep -qF 'vesk::CFileSystemError (problem 1 NotFound): Cannot open file: No such file or directory (uri=' "$source_dir/README.md"
  grep -qF 'vesk::CError: zipOpen2_64 failed (uri=' "$source_dir/README.md"
  grep -qF 'vesk::CError: File is not a valid ZIP archive. (uri=' "$source_dir/README.md"
}
check "README: the snippets build with pkg-config, run, and fail as the README says" run_readme_snippets

# --- the tool and the exported symbols ----------------------------------------------------------
check "tool: bin/tessim --version prints $version" \
  bash -c '[ "$("$1/bin/tessim" --version)" = "tessim $2" ]' _ "$prefix" "$version"
check "exports: libtessim exports its public classes and nothing internal" \
  scripts/check-exports.py "$libdir/libtessim.so.$version" "$prefix/include/tessim/archive"

echo "package: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
