#!/usr/bin/env bash
# A release built on Windows is the release built on Linux: kv_update_builder.exe under Wine and
# kv_update_builder for Linux (built here from the same sources, kept in the Windows build folder
# between runs) build two releases of the same trees, the second with --previous, on different
# worker counts. Their payloads, their zstd and suffix-array deltas, their catalogues and offline
# archives must be the same bytes. The trees: the SDK's Qt5Core.dll (several suffix-array windows)
# and libgcc_s_seh-1.dll (one), each against a rebuild of itself with code inserted and words
# moved, two builds of a program by the compiler (tests/packages/x86pair.cpp: an x86-64 delta), a
# text with a few lines changed (a zstd delta only) and an unchanged DLL (no delta).
#   samerelease.sh <source folder> <Windows build folder>
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
source "$source_dir/tools/lib/common.sh"
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
fail() { echo "FAIL: $*"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kv_samerelease.XXXXXX")
trap 'rm -rf "$work"' EXIT
sdk=$(sed -n 's/^KV_WINDOWS_SDK:PATH=//p' "$build_dir/CMakeCache.txt")

step "kv_update_builder for Linux from the same sources"
linux_build="$build_dir/linux-builder"
# Nothing of the cross build's settings may reach the Linux one.
(unset KV_WINDOWS_SDK PKG_CONFIG_LIBDIR PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR
 cmake -S "$source_dir" -B "$linux_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
     >"$work/linux-configure.log" 2>&1 &&
 cmake --build "$linux_build" --target kv_update_builder -j "$(jobs_count)" >"$work/linux-build.log" 2>&1) ||
    { tail -30 "$work/linux-configure.log" "$work/linux-build.log"; fail "the Linux kv_update_builder did not build"; }
linux_builder="$linux_build/bin/kv_update_builder"
windows_builder="$build_dir/bin/kv_update_builder.exe"

step "two releases of the same trees"
# One entry per folder: the walk takes the file system's own order, which Wine gives sorted and
# Linux's file systems in an order of their own, so a folder of several entries could be listed
# in two orders; each group's folder holds one entry, and the catalogue's order is the groups'.
python3 - "$sdk/bin" "$work" "$build_dir/tests" <<'PY'
import os, random, struct, sys
sdk, work, tests = sys.argv[1], sys.argv[2], sys.argv[3]

def rebuilt(body):
    # What a second build of a program looks like: 240 bytes of code inserted at a third, and
    # every 64th word after it moved by as much, as addresses are.
    at = len(body) // 3
    out = bytearray(body[:at] + b'\x90' * 240 + body[at:])
    for i in range(at + 240, len(out) - 4, 64):
        struct.pack_into('<I', out, i, (struct.unpack_from('<I', out, i)[0] + 240) & 0xffffffff)
    return bytes(out)

words = 'Buchung Konto Beleg Steuer Betrag Datum Kunde Rechnung Saldo Jahr Monat Summe'.split()
rng = random.Random(35)
lines = ['%05d %s' % (i, ' '.join(rng.choice(words) for _ in range(8))) for i in range(4000)]
text1 = '\n'.join(lines) + '\n'
for i in (100, 2000, 3900):
    lines[i] = '%05d geaendert in Version 2' % i
text2 = '\n'.join(lines) + '\n'

def read(name):
    with open(os.path.join(sdk, name), 'rb') as f:
        return f.read()

files = {
    'programm/bin/Qt5Core.dll': (read('Qt5Core.dll'), rebuilt(read('Qt5Core.dll'))),
    'laufzeit/libgcc_s_seh-1.dll': (read('libgcc_s_seh-1.dll'), rebuilt(read('libgcc_s_seh-1.dll'))),
    'hilfe/liesmich.txt': (text1.encode(), text2.encode()),
    'gleich/libwinpthread-1.dll': (read('libwinpthread-1.dll'), read('libwinpthread-1.dll')),
    'werkzeug/werkzeug.exe': tuple(open(os.path.join(tests, 'kv_x86pair_v%d.exe' % v), 'rb').read() for v in (1, 2)),
}
for version in (1, 2):
    for path, bodies in files.items():
        target = os.path.join(work, 'v%d' % version, path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, 'wb') as f:
            f.write(bodies[version - 1])
PY
# The catalogue holds each entry's creation, change and read times. Linux reports the file's birth
# time as its creation time, Wine its change time: the change time is set to the birth time. The
# read time is set after now, which reading the trees leaves alone (relatime, noatime).
later=$(( $(date +%s) + 7 * 86400 ))
while IFS= read -r -d '' entry; do
    born=$(stat -c %W "$entry")
    if [ "$born" = 0 ] || [ "$born" = - ]; then
        echo "SKIP: this file system tells no birth time (Linux's creation time)"
        exit 77
    fi
    touch -m -d "@$born" "$entry"
    touch -a -d "@$later" "$entry"
done < <(find "$work/v1" "$work/v2" -mindepth 1 -depth -print0)
for version in 1 2; do
    cat >"$work/v$version.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<updater_document year="2027" version="2027.$version">
  <main_info os="">Version $version</main_info>
  <group name="Programm" version="2027.$version" type="exec" subtype="3" os="" bit64="1" srcdir="v$version/programm"/>
  <group name="Laufzeit" version="2027.$version" type="exec" srcdir="v$version/laufzeit"/>
  <group name="Hilfe" version="2027.$version" type="help" srcdir="v$version/hilfe"/>
  <group name="Gleich" version="2027.$version" srcdir="v$version/gleich"/>
  <group name="Werkzeug" version="2027.$version" type="exec" srcdir="v$version/werkzeug"/>
</updater_document>
XML
done

# build SIDE VERSION [--previous FOLDER]: the release into SIDE-VERSION/, its archive into
# SIDE-VERSION.archive/.
build() {
    local side=$1 version=$2 previous=${4:-} status=0
    mkdir -p "$work/$side-$version.archive"
    if [ "$side" = linux ]; then
        (cd "$work" && "$linux_builder" --conf "v$version.xml" --workers 1 --target "$work/$side-$version" \
            --archive "$work/$side-$version.archive/kontovia.dat" ${previous:+--previous "$work/$side-$previous"}) \
            >"$work/$side-$version.log" 2>&1 || status=$?
    else
        (cd "$work" && "$source_dir/tools/lib/wine-run" "$sdk" "$windows_builder" --conf "v$version.xml" --workers 4 \
            --target "$(windows_path "$work/$side-$version")" \
            --archive "$(windows_path "$work/$side-$version.archive/kontovia.dat")" \
            ${previous:+--previous "$(windows_path "$work/$side-$previous")"}) >"$work/$side-$version.log" 2>&1 || status=$?
    fi
    [ "$status" = 0 ] || { cat "$work/$side-$version.log"; fail "the $side builder failed on release $version (status $status)"; }
}

# same VERSION: the two sides' releases are the same bytes, file for file.
same() {
    local version=$1
    if ! diff -r "$work/linux-$version" "$work/windows-$version" >"$work/diff.txt"; then
        cat "$work/diff.txt"
        fail "release $version: the Windows builder's update files differ from the Linux builder's"
    fi
    cmp "$work/linux-$version.archive/kontovia.dat" "$work/windows-$version.archive/kontovia.dat" ||
        fail "release $version: the offline archives differ"
    echo "PASS: release $version: $(find "$work/linux-$version" -type f | wc -l) update files and the offline archive are the same bytes"
}

step "release 1 on both sides"
build linux 1
build windows 1
same 1

step "release 2 with --previous on both sides"
build linux 2 --previous 1
build windows 2 --previous 1
# Each changed DLL and the program have their suffix-array delta and a zstd delta, the text its
# zstd delta alone; the program, two real builds, its x86-64 delta too.
count() { find "$work/windows-2" -name "*.$1.*.bin" | wc -l; }
[ "$(count sadiff)" = 3 ] || { ls -l "$work/windows-2"; fail "the Windows builder made $(count sadiff) suffix-array deltas, not 3"; }
[ "$(count from)" = 4 ] || { ls -l "$work/windows-2"; fail "the Windows builder made $(count from) zstd deltas, not 4"; }
[ "$(count x86diff)" -ge 1 ] || { ls -l "$work/windows-2"; fail "the Windows builder made no x86-64 delta"; }
same 2
echo "PASS: the Windows builder makes the Linux builder's release, its $(count x86diff) x86-64, $(count sadiff) suffix-array and $(count from) zstd deltas included"
