#!/usr/bin/env bash
# Cross-builds the Windows lock of the run lock with its test program and runs it under Wine,
# headless, in a throw-away Wine prefix. Exits 77 (skipped) when a tool is missing.
#   run_filelock_test.sh <source folder> <build folder>
set -euo pipefail
source_dir=$1
build_dir=$2
source "$source_dir/tests/common/windows/wineprogram.sh"

program="$build_dir/filelock_test.exe"
build_windows_program "$program" \
    "$source_dir/core/filelockapi_win.cpp" "$source_dir/tests/app/windows/filelock_test.cpp"
start_wine_prefix
WINEDEBUG=-all "$wine" "$program"
