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
    "$source_dir/core/filelockapi_win.cpp" "$source_dir/tests/core/windows/filelock_test.cpp"
start_wine_prefix
# Links at the lock's name, made here because Wine cannot make them.
fixture=$(mktemp -d "${TMPDIR:-/tmp}/kv_lockfixture.XXXXXX")
trap 'WINEDEBUG=-all wineserver -k >/dev/null 2>&1 || true; rm -rf "$prefix" "$fixture"' EXIT
mkdir -p "$fixture/filelink" "$fixture/dirlink" "$fixture/linked"
echo target >"$fixture/target.txt"
echo inside >"$fixture/linked/inside.txt"
ln -s ../target.txt "$fixture/filelink/kv_updater_2.lock"
ln -s ../linked "$fixture/dirlink/kv_updater_2.lock"
KV_LOCK_FIXTURE="Z:${fixture//\//\\}" WINEDEBUG=-all "$wine" "$program"
# The link itself was replaced: a regular file of the updater's stands at its name.
if [ -L "$fixture/filelink/kv_updater_2.lock" ] || [ ! -f "$fixture/filelink/kv_updater_2.lock" ]; then
    echo "FAIL: the link to a file at the lock's name is still there" >&2
    exit 1
fi
echo "PASS: the link to a file at the lock's name was replaced by a regular file"
