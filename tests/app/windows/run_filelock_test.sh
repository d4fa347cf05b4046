#!/usr/bin/env bash
# Cross-builds the Windows lock of the run lock with its test program and runs it under Wine,
# headless, in a throw-away Wine prefix. Exits 77 (skipped) when a tool is missing.
#   run_filelock_test.sh <source folder> <build folder>
set -euo pipefail
source_dir=$1
build_dir=$2

compiler=$(command -v x86_64-w64-mingw32-g++ || true)
wine=$(command -v wine64 || command -v wine || true)
if [ -z "$compiler" ] || [ -z "$wine" ]; then
    echo "SKIPPED: needs the Windows cross compiler (g++-mingw-w64-x86-64) and Wine (wine64 / wine);" \
         "tools/test installs both"
    exit 77
fi

mkdir -p "$build_dir"
program="$build_dir/filelock_test.exe"
# Static run time: the prefix then needs no MinGW libraries beside the program.
"$compiler" -std=c++17 -municode -static -O1 -Wall -Wextra -Werror \
    -I"$source_dir" \
    "$source_dir/core/filelockapi_win.cpp" "$source_dir/tests/app/windows/filelock_test.cpp" \
    -o "$program"

prefix=$(mktemp -d "${TMPDIR:-/tmp}/kv_wineprefix.XXXXXX")
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$prefix"
}
trap cleanup EXIT

"$wine" wineboot -i >/dev/null 2>&1
wineserver -w

"$wine" "$program"
