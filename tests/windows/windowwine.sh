#!/usr/bin/env bash
# The window customers see: the packed kv_updater_2.exe from an unpacked zip, in a fresh Wine
# prefix with a German locale, against nginx. Driven by keys as a person would: Tab to the "Hilfe"
# component and Space to check it, Tab to "Nach Updates suchen" and Space, Enter on the result
# boxes, Shift+Tab to "Update starten" and Space, Alt+J on the confirmation, Enter on the success
# box, Alt+F4. Every box is read back with Ctrl+C. The release must then be installed byte-exact,
# its file with umlauts in the name included. Screenshots are kept in <build>/artifacts/.
#   windowwine.sh <source folder> <Windows build folder> <windowdriver_win.exe>
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
driver=$3
source "$source_dir/tools/lib/common.sh"
source "$source_dir/tools/lib/serve.sh"
wine=$(command -v wine64 || command -v wine)
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
fail() { echo "FAIL: $*"; shot failed; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kv_windowwine.XXXXXX")
chmod 755 "$work"
artifacts="$build_dir/artifacts"
mkdir -p "$artifacts"
window_pid=
xvfb_pid=
cleanup() {
    [ -z "$window_pid" ] || kill "$window_pid" 2>/dev/null || true
    WINEPREFIX="$work/prefix" wineserver -k >/dev/null 2>&1 || true
    [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
    serve_stop "$work/server"
    rm -rf "$work"
}
trap cleanup EXIT
# A display of its own: the keys go to the front window, which no other suite's window may take.
exec {display_fd}<> <(:)
Xvfb -displayfd "$display_fd" -screen 0 1280x1024x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
read -r -u "$display_fd" display_number
export DISPLAY=":$display_number"
year=$(( $(date +%Y) + 1 ))
started=$(date +%s)

# A fresh prefix, German: Wine takes its user locale from the Unix one.
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LANG=de_DE.UTF-8 LC_ALL=de_DE.UTF-8
drive() { "$wine" "$driver" "$@" </dev/null; }
shot() { # <name>: the screen as <build>/artifacts/window-wine-<name>.png
    drive screenshot "$(windows_path "$work/screen.bmp")" >/dev/null 2>&1 || return 0
    python3 - "$work/screen.bmp" "$artifacts/window-wine-$1.png" <<'PY' || true
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
offset = struct.unpack_from('<I', data, 10)[0]
width, height = struct.unpack_from('<ii', data, 18)
height = abs(height)
rows = []
for y in range(height):
    row = data[offset + y * width * 4:offset + (y + 1) * width * 4]
    rows.append(b'\0' + bytes(b for i in range(0, len(row), 4) for b in (row[i + 2], row[i + 1], row[i])))
def chunk(kind, body):
    return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body))
open(sys.argv[2], 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0))
                             + chunk(b'IDAT', zlib.compress(b''.join(rows), 6)) + chunk(b'IEND', b''))
PY
    echo "screenshot: $artifacts/window-wine-$1.png"
}
step "a fresh Wine prefix with a German locale"
"$wine" wineboot -i >/dev/null 2>&1
locale_name=$(drive locale | tr -d '\r')
[ "$locale_name" = de-DE ] || fail "Wine's user locale is '$locale_name', not de-DE"

step "the sample release served by nginx; an older installation with the packed updater"
sdk=$(sed -n 's/^KV_WINDOWS_SDK:PATH=//p' "$build_dir/CMakeCache.txt")
sed "s/year=\"[0-9]*\"/year=\"$year\"/" "$source_dir/examples/sample/builder.xml" > "$work/builder.xml"
(cd "$source_dir" && timeout 300 "$source_dir/tools/lib/wine-run" "$sdk" "$build_dir/bin/kv_update_builder.exe" \
    --conf "$(windows_path "$work/builder.xml")" --target "$(windows_path "$work/update")" --no-archive \
    >"$work/builder.log" 2>&1) || { cat "$work/builder.log"; fail "kv_update_builder.exe failed"; }
serve_start "$work/server"
mkdir -p "$SERVE_ROOT/kvb_update/$year"
cp "$work/update/"*.bin "$SERVE_ROOT/kvb_update/$year/"
release="$source_dir/examples/sample/release"
umlauts="Übersicht.txt"
[ -f "$release/docs/$umlauts" ] || fail "the sample has no $umlauts"
install="$work/Kontovia"
mkdir -p "$install"
cp -rp "$release/program/." "$release/docs/." "$install/"
printf 'alte Version\n' >> "$install/kontovia.exe"
printf 'alte Lizenz\n' > "$install/settings.ini"
rm "$install/$umlauts"
zip=$(KV_WINDOWS_BUILD_DIR="$build_dir" "$source_dir/tools/package-windows" --test-build | tail -1)
unzip -q "$zip" -d "$work/unpacked"
cp -r "$work/unpacked/Kontovia/Updater" "$install/Updater"

step "kv_updater_2.exe, started as Kontovia starts it"
(unset WINEPATH QT_PLUGIN_PATH QT_QPA_PLATFORM
 KV_UPDATE_SERVER_HOST="127.0.0.1:$SERVE_PORT" KV_EXTRA_CA_BUNDLE="$(windows_path "$SERVE_CA")" \
    exec "$wine" "$install/Updater/kv_updater_2.exe" --product 3 --bit 64 </dev/null >"$work/window.log" 2>&1) &
window_pid=$!
title="Kontovia Aktualisierung Version 2.0"
box() { # <title> <text expected in it>: reads the box, checks it
    local text
    text=$(drive box "$1" 120) || { echo "$text"; fail "no box '$1'"; }
    echo "$text"
    grep -qF -- "$2" <<<"$text" || fail "the box '$1' does not say '$2'"
}
drive window "$title" 120 || fail "the window did not appear"
# The focus starts in the notice; Tab goes to the "Hilfe" component, then the edition list, the
# 64-bit box and "Nach Updates suchen".
drive keys tab space
shot list
drive keys tab tab tab space
box "Ergebnis:" "Es sind keine Fehler aufgetreten."
drive keys enter
box "Ergebnis:" "können aktualisiert werden."
drive keys enter
# The search leaves the focus on "Beenden": one back is "Update starten".
drive window "$title" 60 || fail "the window is gone after the search"
drive keys shift+tab space
box "Bestätigung:" "Wollen Sie den Vorgang fortsetzen?"
drive keys alt+j
box "Ergebnis:" "Die Aktualisierung wurde erfolgreich durchgeführt."
shot success
drive keys enter
drive window "$title" 60 || fail "the window is gone after the success box"
drive keys alt+f4
status=0
wait "$window_pid" || status=$?
window_pid=
[ "$status" = 0 ] || { cat "$work/window.log"; fail "kv_updater_2.exe ended with $status"; }

step "the release, byte-exact with its times"
checked=0
while IFS= read -r -d '' released; do
    relative=${released#"$release/"}
    relative=${relative#*/}
    cmp -s "$released" "$install/$relative" || fail "$relative differs from the release"
    [ "$(stat -c %Y "$released")" = "$(stat -c %Y "$install/$relative")" ] || fail "$relative: modification time"
    checked=$((checked + 1))
done < <(find "$release" -type f -print0)
[ -f "$install/$umlauts" ] || fail "$umlauts was not installed"
echo "PASS: the packed window, driven by keys under Wine, installed $checked files byte-exact ($umlauts among them) in $(( $(date +%s) - started )) s"
