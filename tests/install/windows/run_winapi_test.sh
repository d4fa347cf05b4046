#!/usr/bin/env bash
# Cross-builds the Windows system-call layer of the platform helpers with its test program and runs
# it under Wine, headless, in a throw-away Wine prefix. Exits 77 (skipped) when a tool is missing.
#   run_winapi_test.sh <source folder> <build folder>
set -euo pipefail
source_dir=$1
build_dir=$2
source "$source_dir/tests/common/windows/wineprogram.sh"

program="$build_dir/winapi_test.exe"
build_windows_program "$program" \
    "$source_dir/install/winapi_win.cpp" "$source_dir/tests/install/windows/winapi_test.cpp"
start_wine_prefix
WINEDEBUG=-all "$wine" "$program"
