#!/usr/bin/env bash
# The programs in the customer's zip carry their version resource, manifest and icon: read back
# from the files by programresources.py, and the version fields and icons once more as Windows
# (Wine's version and shell functions) reads them.
#   programresources.sh <source folder> <Windows build folder> <version> <company> <versionreader_win.exe>
set -euo pipefail
source_dir=$1
build_dir=$2
version=$3
company=$4
reader=$5
wine=$(command -v wine64 || command -v wine)
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
zip=$(KV_WINDOWS_BUILD_DIR="$build_dir" "$source_dir/tools/package-windows" --test-build | tail -1)
work=$(mktemp -d "${TMPDIR:-/tmp}/kv_resources_test.XXXXXX")
trap 'rm -rf "$work"' EXIT
unzip -q "$zip" -d "$work"
folder="$work/Kontovia/Updater"
icon="$source_dir/resources/icons/kontovia-exe.ico"
failed=0
for program in kv_updater_2.exe kv_updater_2_cli.exe kv_update_builder.exe; do
    echo "== $program"
    options=(--version "$version" --company "$company" --icon "$icon")
    case "$program" in
        kv_updater_2.exe) options+=(--window) ;;
        kv_update_builder.exe) options+=(--no-icon) ;;
    esac
    python3 "$source_dir/tests/windows/programresources.py" "${options[@]}" "$folder/$program" || failed=1
    "$wine" "$reader" "$(windows_path "$folder/$program")" </dev/null >"$work/read.txt" 2>"$work/read.err" || true
    cat "$work/read.txt"
    value() { sed -n "s/^$1=//p" "$work/read.txt" | tr -d '\r'; }
    expect() {
        [ "$(value "$1")" = "$2" ] || { echo "FAIL: $program: Windows reads $1 as '$(value "$1")', not '$2'"; failed=1; }
    }
    expect FixedFileVersion "$version"
    for table in 040704b0 040904b0; do
        expect "$table.FileVersion" "$version"
        expect "$table.ProductVersion" "$version"
        expect "$table.CompanyName" "$company"
        expect "$table.OriginalFilename" "$program"
    done
    icons=$(value icons)
    if [ "$program" = kv_update_builder.exe ]; then
        [ "$icons" = 0 ] || { echo "FAIL: $program: $icons icons"; failed=1; }
    else
        [ "${icons:-0}" -ge 1 ] || { echo "FAIL: $program: Windows finds no icon"; failed=1; }
    fi
done
[ "$failed" = 0 ] || exit 1
echo "PASS: version, manifest and icon of the packed programs"
