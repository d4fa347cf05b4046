#!/usr/bin/env bash
# The zip a customer gets runs by itself: unpacked into a folder of its own, with nothing of the
# build machine on the DLL or plugin path, the unattended updater starts and answers --help; and
# it holds exactly the files docs/vendors.md lists.
#   packagedprogram.sh <source folder> <Windows build folder>
set -euo pipefail
source_dir=$1
build_dir=$2
zip=$(KV_WINDOWS_BUILD_DIR="$build_dir" "$source_dir/tools/package-windows" --test-build | tail -1)
work=$(mktemp -d "${TMPDIR:-/tmp}/kv_package_test.XXXXXX")
trap 'rm -rf "$work"' EXIT
unzip -q "$zip" -d "$work"
unset WINEPATH QT_PLUGIN_PATH QT_QPA_PLATFORM_PLUGIN_PATH
status=0
"$(command -v wine64 || command -v wine)" "$work/Kontovia/Updater/kv_updater_2_cli.exe" --help \
    </dev/null >"$work/out.txt" 2>&1 || status=$?
cat "$work/out.txt"
[ "$status" = 0 ] || { echo "FAIL: the packed kv_updater_2_cli.exe exited with $status"; exit 1; }
grep -q -- "--help" "$work/out.txt" || { echo "FAIL: no help text from the packed kv_updater_2_cli.exe"; exit 1; }
echo "PASS: the packed kv_updater_2_cli.exe runs from $zip alone"

# docs/vendors.md lists the folder file by file: the list and the zip agree.
listed=$(sed -n '/^| File | For |$/,/^$/p' "$source_dir/docs/vendors.md" | grep -o '`[^`]*\.\(exe\|dll\|qm\)`' | tr -d '`' | sort -u)
packed=$(cd "$work/Kontovia/Updater" && find . -type f | sed 's|^\./||' | sort)
[ -n "$listed" ] || { echo "FAIL: no file list found in docs/vendors.md"; exit 1; }
if [ "$listed" != "$packed" ]; then
    echo "FAIL: docs/vendors.md and the zip differ (< listed only, > packed only):"
    diff <(echo "$listed") <(echo "$packed") | grep '^[<>]'
    exit 1
fi
echo "PASS: docs/vendors.md lists the $(wc -l <<<"$packed") files of the zip"
