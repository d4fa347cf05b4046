#!/usr/bin/env bash
# The zip's programs and DLLs are stripped, and their debug information is in the debug archive
# beside it: every <file>.debug matches the .gnu_debuglink (name and CRC) of the packed file, our
# own programs have one each, and unpacked over the updater's folder it turns an address in the
# stripped kv_updater_2.exe into its function and source line again.
#   packagedebug.sh <source folder> <Windows build folder>
set -euo pipefail
source_dir=$1
build_dir=$2
fail() { echo "FAIL: $*"; exit 1; }
output=$(KV_WINDOWS_BUILD_DIR="$build_dir" "$source_dir/tools/package-windows" --test-build)
zip=$(tail -1 <<<"$output")
debug_zip=$(sed -n 's/^debug information: //p' <<<"$output")
[ -f "$debug_zip" ] || fail "no debug archive named in the output: $output"
work=$(mktemp -d "${TMPDIR:-/tmp}/kv_debug_test.XXXXXX")
trap 'rm -rf "$work"' EXIT
unzip -q "$zip" -d "$work/zip"
unzip -q "$debug_zip" -d "$work/debug"
folder="$work/zip/Kontovia/Updater"

checked=0
while IFS= read -r -d '' file; do
    relative=${file#"$folder/"}
    sections=$(x86_64-w64-mingw32-objdump -h "$file")
    ! grep -q '\.debug_' <<<"$sections" || fail "$relative keeps debug sections"
    x86_64-w64-mingw32-objdump -t "$file" | grep -q 'no symbols' || fail "$relative keeps its symbol table"
    debug="$work/debug/Kontovia/Updater/$relative.debug"
    if [ -f "$debug" ]; then
        # .gnu_debuglink: the debug file's name, zero-padded to 4 bytes, then its CRC-32.
        python3 - "$file" "$debug" <<'PY' || fail "$relative: its debug link does not name $relative.debug"
import os, subprocess, sys, zlib
stripped, debug = sys.argv[1], sys.argv[2]
dump = subprocess.run(['x86_64-w64-mingw32-objdump', '-s', '-j', '.gnu_debuglink', stripped],
                      capture_output=True, text=True, check=True).stdout
lines = dump.split('Contents of section .gnu_debuglink:', 1)[1].strip().splitlines()
# Each line: the address, up to four groups of hex, two spaces, the text.
link = b''.join(bytes.fromhex(''.join(line.strip().split('  ', 1)[0].split()[1:])) for line in lines)
name = link[:link.index(b'\0')].decode()
crc = int.from_bytes(link[-4:], 'little')
with open(debug, 'rb') as f:
    actual = zlib.crc32(f.read())
ok = name == os.path.basename(debug) and crc == actual
print('%s: link %s, CRC %08x, debug file CRC %08x' % (os.path.basename(stripped), name, crc, actual))
sys.exit(0 if ok else 1)
PY
        checked=$((checked + 1))
    fi
done < <(find "$folder" -type f \( -name '*.exe' -o -name '*.dll' \) -print0)
for program in kv_updater_2.exe kv_updater_2_cli.exe kv_update_builder.exe; do
    [ -f "$work/debug/Kontovia/Updater/$program.debug" ] || fail "no debug information for $program"
done
echo "PASS: stripped; $checked debug files match their links"

# As docs/vendors.md has it: the debug archive unpacked over the folder, addr2line on the stripped program.
cp -r "$work/debug/Kontovia/Updater/." "$folder/"
address=$(x86_64-w64-mingw32-nm "$folder/kv_updater_2.exe.debug" | sed -n 's/^\([0-9a-f]*\) T main$/\1/p')
[ -n "$address" ] || fail "no symbol main in kv_updater_2.exe.debug"
where=$(x86_64-w64-mingw32-addr2line -f -e "$folder/kv_updater_2.exe" "0x$address")
echo "$where"
grep -q 'app/main/main\.cpp:[0-9]' <<<"$where" || fail "the stripped kv_updater_2.exe does not find its source line"
echo "PASS: an address in the stripped kv_updater_2.exe resolves to app/main/main.cpp"
