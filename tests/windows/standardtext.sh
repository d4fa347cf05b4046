#!/usr/bin/env bash
# German letters in what the Windows programs print: UTF-8 into a file or pipe, the characters
# themselves on a console (here Wine's console on a pseudo-terminal, which shows them in the
# terminal's UTF-8). Both the builder's lines and the command line's help.
#   standardtext.sh <wine-run> <sdk folder> <Windows build folder>
set -euo pipefail
wine_run=$1
sdk=$2
bin=$3/bin
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
fail() { echo "FAIL: $*"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kv_standardtext.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/release"
echo Lizenz > "$work/release/lizenz.txt"
cat > "$work/builder.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<updater_document trgdir="$(windows_path "$work/update")" year="2027" version="2027.1">
  <group name="Hilfe" version="2027.1" type="" srcdir="$(windows_path "$work/release")"/>
</updater_document>
XML
builder=("$wine_run" "$sdk" "$bin/kv_update_builder.exe" --conf "$(windows_path "$work/builder.xml")" --no-archive)
cli=("$wine_run" "$sdk" "$bin/kv_updater_2_cli.exe" --help)
builder_line='Komponente 0 "Hilfe": 1 Einträge'
help_line='sucht, lädt und installiert Updates'

status=0
"${builder[@]}" >"$work/builder.out" 2>&1 || status=$?
[ "$status" = 0 ] || fail "the builder ended with $status: $(cat "$work/builder.out")"
grep -qF "$builder_line" "$work/builder.out" || fail "the builder's line is not UTF-8 in a file: $(grep -a Komponente "$work/builder.out" | cat -v)"
status=0
"${cli[@]}" >"$work/help.out" 2>&1 || status=$?
[ "$status" = 0 ] || fail "the command line's help ended with $status: $(cat "$work/help.out")"
grep -qF "$help_line" "$work/help.out" || fail "the help is not UTF-8 in a file"
echo "PASS: UTF-8 into a file"

# script(1) gives the program a pseudo-terminal, which Wine makes its console. wine-run would put a
# file in between, so Wine is called directly, with the SDK's DLLs on its path.
wine=$(command -v wine64 || command -v wine)
on_console() { # OUTPUT PROGRAM ARGUMENTS...
    local output=$1; shift
    WINEPATH="$(windows_path "$sdk/bin")" LANG=C.UTF-8 LC_ALL=C.UTF-8 \
        script -qec "$(printf '%q ' "$wine" "$@")" "$output" </dev/null >/dev/null 2>&1 || true
}
rm -rf "$work/update"
on_console "$work/builder.tty" "${builder[@]:2}"
grep -qF "Einträge" "$work/builder.tty" || fail "the builder's line is garbled on a console: $(grep -a Komponente "$work/builder.tty" | cat -v)"
on_console "$work/help.tty" "${cli[@]:2}"
grep -qF "lädt" "$work/help.tty" || fail "the help is garbled on a console: $(grep -a 'sucht' "$work/help.tty" | cat -v)"
echo "PASS: the characters themselves on a console"
